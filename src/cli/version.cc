/*
 * Reads the release manifest on the download host and runs the version command. latestRelease
 * fetches the manifest and parseLatest turns its few known keys into a Release. printVersion
 * compares that release with the build through newer, shows its date through releasedSuffix and
 * lists its notes. At a terminal, askToUpdate then hands the chosen version to selfUpdate.
 * Everything is written with an immediate flush, so standard output and standard error keep their
 * order.
 */
#include "cli/version.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "base/build_config.h"
#include "base/http_client.h"
#include "base/strings.h"
#include "cli/helpers.h"
#include "cli/prompt.h"
#include "cli/style.h"
#include "cli/update.h"

namespace ostrel::cli {

namespace {

using namespace std::chrono_literals;

// The check of the version command; the update command has its own, longer limit.
constexpr auto kCheckLimit = 4s;

// Strips any run of quote characters from either end, not only a matching pair: "'1.2'" and "1.2'"
// both give 1.2.
std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
  return s;
}

void write(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

} // namespace

std::string userAgent() {
  return fmt::format("ostrel/{} ({}; {})", build::kVersion, kOS, kArch);
}

std::string downloadBase() {
  std::string base = envOr("OSTREL_DOWNLOAD_URL", build::kDownloadBase);
  while (base::hasSuffix(base, "/")) base.pop_back();
  return base;
}

std::string manifestURL() {
  return downloadBase() + "/ostrel-app/latest.yml";
}

base::Result<Release> latestRelease(const base::Context& ctx) {
  base::HttpRequest req;
  req.url = manifestURL();
  req.headers = {{"User-Agent", userAgent()}};
  auto resp = base::httpDo(ctx, req);
  if (!resp) return resp.error();
  if (resp->status != 200) return base::Error::New(base::escapeControls(resp->status_text));
  return parseLatest(resp->body, base::redactURL(req.url));
}

void appendNote(std::vector<std::string>& notes, std::string_view line) {
  std::string_view s = base::trimSpace(line);
  while (!s.empty() && (s.front() == '-' || s.front() == '*')) s.remove_prefix(1);
  s = base::trimSpace(s);
  if (s.empty() || notes.size() >= kMaxNotes) return;
  notes.emplace_back(s);
}

base::Result<Release> parseLatest(std::string_view text, std::string_view url) {
  Release r;
  bool block = false; // a "releaseNotes: |" block is open
  base::Error read_err;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The reader holds a line and its line feed in one buffer of kMaxManifestLine bytes.
    if (line.size() >= kMaxManifestLine) {
      read_err = base::errorf("read {}: line longer than {} bytes", url, kMaxManifestLine - 1);
      break;
    }
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Tolerates CRLF manifests by dropping the carriage return before the line is examined.
    if (base::hasSuffix(line, "\r")) line.remove_suffix(1);

    // While a block is open, each indented line is one note.
    if (block && !line.empty() && line.front() == ' ') {
      appendNote(r.notes, line);
      continue;
    }
    // Any line that is not indented closes the block, including an empty line, and is then read as
    // a key line.
    block = false;
    size_t colon = line.find(':');
    // Indented lines outside a block and lines without a colon are skipped.
    if (colon == std::string_view::npos || line.front() == ' ') continue;
    std::string_view key = line.substr(0, colon);
    std::string_view value = base::trimSpace(line.substr(colon + 1));
    if (key == "version") {
      r.version = trimQuotes(value);
    } else if (key == "releaseDate") {
      r.date = trimQuotes(value);
    } else if (key == "releaseNotes") {
      // A value of "|" or ">" opens a block of notes on the following indented lines.
      if (!value.empty() && (value.front() == '|' || value.front() == '>')) {
        block = true;
        continue;
      }
      std::string notes(trimQuotes(value));
      // A one-line value may hold literal backslash-n pairs, which become line feeds and so
      // separate notes.
      for (size_t at = 0; (at = notes.find("\\n", at)) != std::string::npos;)
        notes.replace(at, 2, 1, '\n');
      for (size_t start = 0;;) {
        size_t end = notes.find('\n', start);
        // On the last piece end is npos, so end - start overflows to a huge count and substr takes
        // the rest of the string.
        appendNote(r.notes, std::string_view(notes).substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
  }
  // A missing version is reported before a read error, so a long line that comes before the
  // version line yields "no version".
  if (r.version.empty()) return base::errorf("no version in {}", url);
  if (read_err) return read_err;
  return r;
}

namespace {

// The number of one version part: leading "v"s removed, a whole decimal number or 0.
long long versionPart(std::string_view p) {
  while (!p.empty() && p.front() == 'v') p.remove_prefix(1);
  // from_chars accepts no leading "+", so it is removed here; "v2" gives 2, and "3-rc1" gives 0
  // because the parse stops before the end.
  if (!p.empty() && p.front() == '+') p.remove_prefix(1);
  long long n = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size()) return 0;
  return n;
}

std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dot = s.find('.', start);
    // Empty parts are kept: "1..2" yields "1", "", "2", and the empty part counts as 0.
    parts.push_back(s.substr(start, dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool digits(std::string_view s, size_t at, size_t n, int& out) {
  // The bounds check comes first, so a short string fails instead of being read past its end.
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

} // namespace

bool newer(std::string_view a, std::string_view b) {
  auto pa = splitDots(a), pb = splitDots(b);
  for (size_t i = 0; i < 3; ++i) {
    long long x = i < pa.size() ? versionPart(pa[i]) : 0;
    long long y = i < pb.size() ? versionPart(pb[i]) : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::string releasedSuffix(std::string_view s) {
  // 2006-01-02T15:04:05[.fraction](Z|+07:00)
  int year, month, day, hour, min, sec, oh, om;
  // The year check does its own bounds test, and the later checks index up to s[18] only after
  // s.size() < 19 has been ruled out.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, min) || s[16] != ':' || !digits(s, 17, 2, sec))
    return "";
  size_t at = 19;
  if (at < s.size() && (s[at] == '.' || s[at] == ',')) {
    size_t start = ++at;
    while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) ++at;
    // A "." or "," with no digits after it makes the timestamp invalid.
    if (at == start) return "";
  }
  std::string_view zone = s.substr(at);
  // The offset is checked but never applied, so the day shown is the one written in the
  // timestamp's own zone.
  if (zone != "Z" &&
      !(zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(zone, 1, 2, oh) &&
        zone[3] == ':' && digits(zone, 4, 2, om) && oh < 24 && om < 60))
    return "";
  // February allows 29 here, and the leap test below rejects it in other years.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || min > 59 ||
      sec > 59)
    return "";
  // 2000 is a leap year and 2100 is not.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return "";
  // The day is not zero-padded: "2026-03-05T10:00:00Z" gives " (released 5 Mar 2026)".
  return fmt::format(" (released {} {} {:04d})", day, kMonths[month - 1], year);
}

void printVersion(const base::Context& ctx) {
  write(stdout, fmt::format("ostrel {}\n", build::kVersion));
  // The 4-second limit is derived from ctx, so cancelling ctx also ends the check.
  auto release = latestRelease(base::Context::WithTimeout(ctx, kCheckLimit));
  // A failed check is printed on standard output and the command still succeeds.
  if (!release) {
    write(stdout, fmt::format("could not check for updates: {}\n", release.error().message()));
    return;
  }
  std::string suffix = releasedSuffix(release->date);
  // A release equal to or older than this build counts as up to date.
  if (!newer(release->version, build::kVersion)) {
    write(stdout, "up to date" + suffix + "\n");
    return;
  }
  // The manifest is the download host's text: its control characters are shown, not obeyed.
  write(stdout,
        fmt::format("{} {}{}\n", teal("Update available:"),
                    bold(fmt::format("v{}", base::escapeControls(release->version))), suffix));
  if (!release->notes.empty()) {
    std::string s = dim("What's new:") + "\n";
    for (const auto& note : release->notes)
      s += fmt::format("  {} {}\n", green(kBullet), base::escapeControls(note));
    write(stdout, s);
  }
  // askToUpdate gets ctx, not the 4-second context, so an agreed download is not cut short by the
  // check's limit.
  askToUpdate(ctx, release->version);
}

void askToUpdate(const base::Context& ctx, std::string_view version) {
  // Only a person at a terminal can answer; /dev/null and other devices are not asked.
  if (isatty(STDIN_FILENO) != 1) return;
  auto answer = prompt(fmt::format("Update to v{} now? [Y/n] ", base::escapeControls(version)));
  // With no answer from prompt, a line feed ends the prompt line.
  if (!answer) {
    write(stdout, "\n");
    return;
  }
  std::string a = *answer;
  std::transform(a.begin(), a.end(), a.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // An empty answer means yes, as the capital Y in the prompt shows.
  if (a.empty() || a == "y" || a == "yes") {
    // A failed update goes to standard error with its control characters escaped.
    if (base::Error err = selfUpdate(ctx, version))
      write(stderr, fmt::format("{} {}\n", red("error:"), base::escapeControls(err.message())));
    return;
  }
  write(stdout, fmt::format("Later: run {}\n", bold("ostrel update")));
}

} // namespace ostrel::cli
