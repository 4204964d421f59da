// The tunnel client's logger. Lines go to standard output (or a daily-rotated file) as
//   2006-01-02 15:04:05.000 [I] [client/service.cc:120] [run-id] [proxy] message
// with the level tag, the source location of the call (last directory, file and line), the
// logger's context prefixes and the message. The level is process-wide and set by InitLogger.
//
// A Logger is a cheap value carrying its prefixes; WithPrefix returns a new one:
//   auto log = vorn::config::Logger().WithPrefix(run_id);
//   log.Info("login to server success, get run id [{}]", run_id);
// Writing is thread-safe; one line is written whole.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vorn::config {

enum class Level { Trace = 0, Debug, Info, Warn, Error };

// Sets up logging: destination "console" (standard output; coloured by level unless
// disable_color) or a file path ("" means "default.log") rotated daily and kept max_days days.
// The level text is matched without regard to case; empty or unknown texts give "info".
void InitLogger(std::string_view to, std::string_view level, std::int64_t max_days,
                bool disable_color);

// Replaces standard output as the console destination: every console line (newline included)
// is handed to writer whole. Agent mode uses it so that a log line can never land inside one of
// its JSON lines. An empty writer restores standard output.
void SetConsoleWriter(std::function<void(std::string_view line)> writer);

Level ParseLevel(std::string_view level);
Level CurrentLevel();
bool LevelEnabled(Level l);

// A format string that also captures where it was written.
template <class... Args> struct FormatAt {
  template <class S>
  consteval FormatAt(const S& s, std::source_location loc = std::source_location::current())
      : fmt(s), loc(loc) {}
  fmt::format_string<Args...> fmt;
  std::source_location loc;
};

class Logger {
public:
  Logger() = default;
  // A logger whose lines carry "[value] " after those of this one.
  Logger WithPrefix(std::string_view value) const;
  const std::string& Prefixes() const { return prefixes_; }

  template <class... Args>
  void Trace(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    write(Level::Trace, f.loc, f.fmt, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Debug(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    write(Level::Debug, f.loc, f.fmt, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Info(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    write(Level::Info, f.loc, f.fmt, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warn(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    write(Level::Warn, f.loc, f.fmt, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Error(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    write(Level::Error, f.loc, f.fmt, std::forward<Args>(args)...);
  }

  // Writes one already formatted message.
  void Log(Level l, const std::source_location& loc, std::string_view msg) const;

private:
  template <class... Args>
  void write(Level l, const std::source_location& loc, fmt::format_string<Args...> f,
             Args&&... args) const {
    if (!LevelEnabled(l)) return;
    Log(l, loc, fmt::format(f, std::forward<Args>(args)...));
  }
  std::string prefixes_;
};

// Formats one line as the logger writes it (without colour); exposed for tests.
std::string FormatLine(Level l, const std::source_location& loc, std::string_view prefixes,
                       std::string_view msg);

} // namespace vorn::config
