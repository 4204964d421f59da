#include "base/strings.h"

#include <fmt/format.h>

namespace ostrel::base {

std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t n;
  char32_t cp, min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (i + n > s.size()) return {0xFFFD, 1};
  for (size_t k = 1; k < n; k++) {
    if ((b(k) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, n};
}

namespace {

// Code points that are not printable: controls, non-ASCII spaces, format characters, surrogates,
// private use and non-characters. A coarse table of the ranges that matter in practice.
bool isPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kNot[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
      {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
      {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x1D173, 0x1D17A},
      {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
  };
  for (auto [lo, hi] : kNot)
    if (r >= lo && r <= hi) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

// Appends the backslash escape of one code point the way %q writes it; invalid_byte marks a
// byte that is not UTF-8, written as \xhh.
void appendEscape(std::string& out, char32_t r, bool invalid_byte) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (invalid_byte || r < 0x80) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
  }
}

// Calls f(code point, length, invalid byte) for each code point of s; an invalid byte comes as
// itself with length 1.
template <class F>
void forEachRune(std::string_view s, F f) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    const bool invalid = r == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80;
    f(invalid ? static_cast<unsigned char>(s[i]) : r, i, n, invalid);
    i += n;
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  forEachRune(s, [&](char32_t r, size_t i, size_t n, bool invalid) {
    if (invalid) {
      appendEscape(out, r, true);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrint(r)) {
      out.append(s.substr(i, n));
    } else {
      appendEscape(out, r, false);
    }
  });
  out.push_back('"');
  return out;
}

std::string escapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  forEachRune(s, [&](char32_t r, size_t i, size_t n, bool invalid) {
    // C0 controls, DEL and the C1 controls (which some terminals also take as 8-bit bytes).
    const bool control = r < 0x20 || (r >= 0x7F && r <= 0x9F);
    if (invalid || control) {
      appendEscape(out, r, invalid);
    } else {
      out.append(s.substr(i, n));
    }
  });
  return out;
}

std::string redactURL(std::string_view url) {
  // The authority starts after "scheme://" (or "//", or at the start for a value without a
  // scheme) and ends where the path, query or fragment begins, as a URL parser splits it.
  size_t start = 0;
  const size_t sep = url.find("://");
  if (sep != std::string_view::npos && url.find_first_of("/?#") == sep + 1) {
    start = sep + 3;
  } else if (hasPrefix(url, "//")) {
    start = 2;
  }
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  const std::string_view authority = url.substr(start, end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out.append(url.substr(start + at));
  return out;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) i += decodeRune(s, i).second;
  return n;
}

std::string padRight(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = runeCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string padLeft(std::string_view s, size_t width) {
  size_t n = runeCount(s);
  std::string out;
  if (n < width) out.append(width - n, ' ');
  out.append(s);
  return out;
}

std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool hasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

bool equalFold(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace ostrel::base
