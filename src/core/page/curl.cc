#include "core/page/curl.h"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "core/inspect/headers.h"
#include "core/page/body.h"

namespace ostrel::page {

namespace {

// A single quoted argument stays well under the kernel's limit for one argument (128 KiB).
constexpr std::size_t kMaxQuotedBody = 64 * 1024;

// Fields that belong to the visitor's connection, that curl sets itself from the command, or
// that the relay adds on the way in.
constexpr std::array<std::string_view, 15> kSkipped = {"host",
                                                       "content-length",
                                                       "transfer-encoding",
                                                       "connection",
                                                       "keep-alive",
                                                       "proxy-connection",
                                                       "te",
                                                       "trailer",
                                                       "upgrade",
                                                       "x-forwarded-for",
                                                       "x-forwarded-proto",
                                                       "x-forwarded-host",
                                                       "x-forwarded-port",
                                                       "forwarded",
                                                       "x-real-ip"};

bool skipped(std::string_view name) {
  const std::string n = asciiLower(name);
  for (auto s : kSkipped)
    if (n == s) return true;
  return false;
}

bool bareWord(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == '/' || c == ':' || c == '@' ||
                    c == '%' || c == '+' || c == ',' || c == '=';
    if (!ok) return false;
  }
  return true;
}

// Printable UTF-8 lines only: what survives a paste into a terminal unchanged.
bool plainText(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 && c != '\n') return false;
  return isText(s);
}

// A printf format that prints exactly s: printable ASCII as it is (with % and \ escaped), valid
// multi-byte UTF-8 as it is, every other byte as a three-digit octal escape. Shell quoting is
// left to the caller.
std::string printfFormat(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      out += "%%";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c >= 0x80) {
      auto [r, n] = base::decodeRune(s, i);
      if (!(r == 0xFFFD && n == 1) && r >= 0xA0) {
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
      out += fmt::format("\\{:03o}", c);
    } else {
      out += fmt::format("\\{:03o}", c);
    }
    ++i;
  }
  return out;
}

// A here-document delimiter that no line of the body equals.
std::string delimiterFor(std::string_view body) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < body.size();) {
    auto nl = body.find('\n', start);
    if (nl == std::string_view::npos) nl = body.size();
    lines.push_back(body.substr(start, nl - start));
    start = nl + 1;
  }
  for (int n = 0;; ++n) {
    std::string d = n == 0 ? "OSTREL_BODY" : fmt::format("OSTREL_BODY_{}", n);
    bool used = false;
    for (auto l : lines) used = used || l == d;
    if (!used) return d;
  }
}

} // namespace

std::string shellQuote(std::string_view s) {
  if (bareWord(s)) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

std::string curlCommand(const Exchange& x, std::string_view publicURL) {
  const auto& req = x.request;
  const std::string_view body = x.requestBody.data;
  const bool hasBody = !body.empty();

  std::string head;
  if (x.requestBody.truncated())
    head += fmt::format("# The body was cut to its first {} of {} bytes when it was captured; "
                        "this sends only those.\n",
                        body.size(), x.requestBody.size);

  enum class Via { None, HereDoc, Argument, Printf } via = Via::None;
  if (hasBody) {
    if (plainText(body) && body.back() == '\n')
      via = Via::HereDoc;
    else if (plainText(body) && body.size() <= kMaxQuotedBody)
      via = Via::Argument;
    else
      via = Via::Printf;
  }
  if (via == Via::Printf) head += fmt::format("printf {} | ", shellQuote(printfFormat(body)));

  std::vector<std::string> args{"curl"};
  if (req.method == "HEAD" && !hasBody)
    args.push_back("--head");
  else if (!(req.method == "GET" && !hasBody) && !(req.method == "POST" && hasBody))
    args.push_back(fmt::format("-X {}", shellQuote(req.method)));

  const std::string target = req.target == "*" ? "/" : inspect::requestPath(req.target);
  const std::string url = std::string(publicURL) + target;
  if (url.find_first_of("[]{}") != std::string::npos) args.push_back("--globoff");
  if (req.target == "*") args.push_back("--request-target '*'");
  args.push_back(shellQuote(url));

  bool contentType = false;
  for (const auto& [name, value] : req.headers) {
    if (skipped(name)) continue;
    if (asciiLower(name) == "content-type") contentType = true;
    // curl sends "Name;" as the field with an empty value ("Name:" would remove it).
    args.push_back(
        fmt::format("-H {}", shellQuote(value.empty() ? name + ";" : name + ": " + value)));
  }
  // Without this curl labels the body as a submitted form.
  if (hasBody && !contentType) args.push_back("-H 'Content-Type:'");
  // The visitor accepted a compressed answer: let curl undo it as a browser would.
  const std::string accepts = asciiLower(x.requestHeader("Accept-Encoding"));
  if (accepts.find("gzip") != std::string::npos || accepts.find("deflate") != std::string::npos ||
      accepts.find("br") != std::string::npos)
    args.push_back("--compressed");

  std::string tail;
  switch (via) {
  case Via::None:
    break;
  case Via::HereDoc: {
    const std::string d = delimiterFor(body);
    args.push_back(fmt::format("--data-binary @- <<'{}'", d));
    tail = fmt::format("\n{}{}", body, d);
    break;
  }
  case Via::Argument:
    args.push_back(fmt::format("--data-binary {}", shellQuote(body)));
    break;
  case Via::Printf:
    args.push_back("--data-binary @-");
    break;
  }

  std::string cmd = head;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) cmd += " \\\n  ";
    cmd += args[i];
  }
  cmd += tail;
  cmd += "\n";
  return cmd;
}

} // namespace ostrel::page
