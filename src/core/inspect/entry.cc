/*
 * Renders a finished request for reporting. formatTime turns a time point and a zone offset into
 * RFC 3339 text: it splits whole seconds from the fraction, converts the day count with
 * civilFromDays, then appends the fraction and the offset. to_json and toJSON use it for the
 * entry's time.
 */
#include "core/inspect/entry.h"

#include <fmt/format.h>

#include <ctime>

#include <nlohmann/json.hpp>

namespace ostrel::inspect {

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian), valid for every year.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Days are counted in years that begin in March, so the leap day is the last day of a year;
  // January and February are moved back into their own year at the end.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

long localOffset(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // When the local time cannot be found, the offset is 0 and the time is written with "Z".
  if (localtime_r(&secs, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

} // namespace

std::string formatTime(std::chrono::system_clock::time_point t, long offsetSeconds) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Floor division so that times before 1970 keep a non-negative fraction.
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Example: one nanosecond before 1970 gives secs 0 and frac -1. That becomes frac 999999999 and
  // secs -1, then days -1 and rem 86399, written as 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  secs += offsetSeconds;
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t year;
  unsigned month, day;
  civilFromDays(days, year, month, day);

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, rem / 3600,
                                rem / 60 % 60, rem % 60);
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  if (offsetSeconds == 0) {
    out += 'Z';
    return out;
  }
  // Whole minutes, truncated toward zero like the offset itself is written.
  long zone = offsetSeconds / 60;
  char sign = '+';
  if (zone < 0) {
    sign = '-';
    zone = -zone;
  }
  out += fmt::format("{}{:02}:{:02}", sign, zone / 60, zone % 60);
  return out;
}

std::string formatTime(std::chrono::system_clock::time_point t) {
  return formatTime(t, localOffset(t));
}

void to_json(nlohmann::ordered_json& j, const Entry& e) {
  // Assigning an empty object first discards whatever j held. Duration itself is not written, only
  // DurationMS.
  j = nlohmann::ordered_json::object();
  j["time"] = formatTime(e.Time);
  j["method"] = e.Method;
  j["path"] = e.Path;
  j["status"] = e.Status;
  j["duration_ms"] = e.DurationMS;
  j["remote"] = e.Remote;
}

std::string toJSON(const Entry& e) {
  nlohmann::ordered_json j;
  to_json(j, e);
  // Paths and header values are not guaranteed to be UTF-8; replace rather than fail.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace ostrel::inspect
