/*
 * Process-wide log output. One Sink, guarded by its mutex, says whether lines go to the console or
 * to a file, and g_level filters them. Logger::Log checks the level and builds the line with
 * FormatLine. It then writes under the sink lock to the console writer if one is set, otherwise to
 * stdout (optionally colored) or to the day's file after rotateLocked. InitLogger may be called
 * again; it closes the open file, so the next line reopens it.
 */
#include "vorn/config/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "base/strings.h"

namespace vorn::config {

namespace {

struct Sink {
  std::mutex mu;
  std::string to = "console";
  bool color = false;
  std::int64_t max_days = 0;
  std::FILE* file = nullptr;
  std::string file_day; // the day the open file belongs to
};

Sink& sink() {
  static Sink s;
  return s;
}

std::atomic<int> g_level{static_cast<int>(Level::Info)};

// Indexed by the Level's integer value, as kColors is, so their order must follow Level's.
constexpr std::string_view kTags[] = {"[T]", "[D]", "[I]", "[W]", "[E]"};
constexpr std::string_view kColors[] = {"\x1b[90m", "\x1b[36m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

// Daily rotation: the file of a past day is renamed with its date, and dated files older than
// max_days are removed.
void rotateLocked(Sink& s) {
  std::string day = today();
  // The same day's file stays open. The first line of a new day, or the first after InitLogger
  // closed the file, goes on below.
  if (s.file != nullptr && s.file_day == day) return;
  if (s.file != nullptr) {
    std::fclose(s.file);
    s.file = nullptr;
    std::error_code ec;
    // For example, "app.log" becomes "app.log.<day it was opened>"; a failed rename is ignored.
    std::filesystem::rename(s.to, s.to + "." + s.file_day, ec);
  }
  if (s.max_days > 0) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path p(s.to);
    auto dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
    auto max_age = std::chrono::hours(24 * s.max_days);
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      auto name = e.path().filename().string();
      auto base = p.filename().string() + ".";
      // Only names that start with the log's name plus a dot qualify, so the live file itself is
      // never removed.
      if (name.rfind(base, 0) != 0) continue;
      auto mtime = fs::last_write_time(e.path(), ec);
      if (ec) continue;
      // For example, max_days 7 removes dated files not written for more than 168 hours.
      if (fs::file_time_type::clock::now() - mtime > max_age) fs::remove(e.path(), ec);
    }
  }
  // If fopen fails, file stays null: Log drops the line and the next call tries again.
  s.file = std::fopen(s.to.c_str(), "a");
  s.file_day = day;
}

} // namespace

Level ParseLevel(std::string_view level) {
  auto l = lowerASCII(level);
  if (l == "trace") return Level::Trace;
  if (l == "debug") return Level::Debug;
  if (l == "info") return Level::Info;
  if (l == "warn") return Level::Warn;
  if (l == "error") return Level::Error;
  // The match ignores case; an unknown name falls back to Info.
  return Level::Info;
}

Level CurrentLevel() {
  return static_cast<Level>(g_level.load(std::memory_order_relaxed));
}

bool LevelEnabled(Level l) {
  return static_cast<int>(l) >= g_level.load(std::memory_order_relaxed);
}

void InitLogger(std::string_view to, std::string_view level, std::int64_t max_days,
                bool disable_color) {
  auto& s = sink();
  std::lock_guard lock(s.mu);
  if (s.file != nullptr) {
    std::fclose(s.file);
    s.file = nullptr;
  }
  if (to == "console") {
    s.to = "console";
    s.color = !disable_color;
  } else {
    // An empty target means "default.log"; color is used only on the console.
    s.to = to.empty() ? "default.log" : std::string(to);
    s.color = false;
  }
  s.max_days = max_days;
  g_level.store(static_cast<int>(ParseLevel(level)), std::memory_order_relaxed);
}

std::string FormatLine(Level l, const std::source_location& loc, std::string_view prefixes,
                       std::string_view msg) {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  // The millisecond part, printed with three digits after the seconds.
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  char ts[32];
  std::strftime(ts, sizeof ts, "%Y-%m-%d %H:%M:%S", &tm);

  std::string_view file = loc.file_name();
  auto slash = file.rfind('/');
  // Keeps the last two path components, e.g. "src/vorn/client/service.cc" becomes
  // "client/service.cc"; a path with one slash or fewer is kept whole.
  if (slash != std::string_view::npos && slash > 0) {
    auto prev = file.rfind('/', slash - 1);
    file = file.substr(prev == std::string_view::npos ? 0 : prev + 1);
  }
  // Messages and prefixes carry texts from the relay (its errors, its run id): their control
  // characters are written as escapes so that they can't start a forged line or drive the
  // terminal.
  return fmt::format("{}.{:03d} {} [{}:{}] {}{}\n", ts, ms, kTags[static_cast<int>(l)], file,
                     loc.line(), ostrel::base::escapeControls(prefixes),
                     ostrel::base::escapeControls(msg));
}

Logger Logger::WithPrefix(std::string_view value) const {
  Logger l = *this;
  // Each call appends, so prefixes print in the order they were added.
  l.prefixes_ += fmt::format("[{}] ", value);
  return l;
}

namespace {
std::mutex console_writer_mu;
std::function<void(std::string_view)> console_writer;
} // namespace

void SetConsoleWriter(std::function<void(std::string_view line)> writer) {
  std::lock_guard lock(console_writer_mu);
  console_writer = std::move(writer);
}

void Logger::Log(Level l, const std::source_location& loc, std::string_view msg) const {
  // Checked before formatting, so filtered lines cost nothing to build.
  if (!LevelEnabled(l)) return;
  std::string line = FormatLine(l, loc, prefixes_, msg);
  auto& s = sink();
  std::lock_guard lock(s.mu);
  if (s.to == "console") {
    {
      // The lock order is the sink lock, then console_writer_mu; SetConsoleWriter takes only the
      // latter.
      std::lock_guard wl(console_writer_mu);
      if (console_writer) {
        console_writer(line);
        return;
      }
    }
    if (s.color) {
      std::string colored = std::string(kColors[static_cast<int>(l)]);
      // The trailing newline is cut and added back after the reset sequence, so the color does not
      // run onto the next line.
      colored += line.substr(0, line.size() - 1);
      colored += "\x1b[0m\n";
      std::fwrite(colored.data(), 1, colored.size(), stdout);
    } else {
      std::fwrite(line.data(), 1, line.size(), stdout);
    }
    std::fflush(stdout);
    return;
  }
  rotateLocked(s);
  if (s.file != nullptr) {
    std::fwrite(line.data(), 1, line.size(), s.file);
    std::fflush(s.file);
  }
}

} // namespace vorn::config
