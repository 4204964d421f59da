/*
 * Checks how inspector entries turn instants into RFC 3339 text and themselves into JSON. The
 * tests build fixed instants with at() and pass them to formatTime, either with an explicit zone
 * offset or with TZ switched by ScopedTZ so that the local zone supplies it. toJSON is then
 * checked for its key order and for the fields it leaves out.
 */
#include "core/inspect/entry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

namespace ostrel::inspect {
namespace {

using namespace std::chrono;

// Adds the nanoseconds to the whole seconds and casts the sum to the clock's own tick. A negative
// second count with a positive fraction, such as -1 and 250 ms, gives -750 ms.
system_clock::time_point at(std::int64_t unixSeconds, std::int64_t nanos) {
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(unixSeconds) + nanoseconds(nanos)));
}

TEST(FormatTime, FractionAndZoneRules) {
  // 2024-02-29 12:34:56 UTC
  constexpr std::int64_t kSecs = 1709210096;
  struct Case {
    std::int64_t nanos;
    long offset;
    const char* want;
  } cases[] = {
      {0, 0, "2024-02-29T12:34:56Z"},
      {500'000'000, 0, "2024-02-29T12:34:56.5Z"},
      {123'456'789, 0, "2024-02-29T12:34:56.123456789Z"},
      {120'000'000, 0, "2024-02-29T12:34:56.12Z"},
      {1'000, 0, "2024-02-29T12:34:56.000001Z"},
      {0, 2 * 3600, "2024-02-29T14:34:56+02:00"},
      {0, 5 * 3600 + 1800, "2024-02-29T18:04:56+05:30"},
      {0, -(3 * 3600 + 1800), "2024-02-29T09:04:56-03:30"},
      {0, -12 * 3600, "2024-02-29T00:34:56-12:00"},
      {0, 14 * 3600, "2024-03-01T02:34:56+14:00"},
      // An offset with seconds keeps only whole minutes.
      {0, 3600 + 90, "2024-02-29T13:36:26+01:01"},
  };
  // With offset 3600+90 the label keeps only whole minutes, so 3690 s becomes +01:01. The clock
  // reading still moves by the full 3690 s, taking 12:34:56 to 13:36:26.
  for (const auto& c : cases) {
    EXPECT_EQ(formatTime(at(kSecs, c.nanos), c.offset), c.want) << c.nanos << " " << c.offset;
  }
  // Before 1970 the fraction still counts forward from the whole second.
  EXPECT_EQ(formatTime(at(-1, 250'000'000), 0), "1969-12-31T23:59:59.25Z");
}

// Sets TZ for one test and puts it back afterwards.
class ScopedTZ {
public:
  explicit ScopedTZ(const char* tz) {
    // old_ copies the value because the pointer that getenv returns may be overwritten by the
    // setenv that follows. had_ records whether TZ was set at all, so the destructor can unset a
    // variable that did not exist before.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    // tzset makes the C library read TZ again, so local-time conversions that follow use the new
    // zone.
    tzset();
  }
  ~ScopedTZ() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

private:
  std::string old_;
  bool had_ = false;
};

TEST(FormatTime, UsesTheLocalZone) {
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC0", "2024-02-29T12:34:56.5Z"},
      {"IST-5:30", "2024-02-29T18:04:56.5+05:30"},
      {"NST3:30", "2024-02-29T09:04:56.5-03:30"},
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    // No offset is passed here, so formatTime takes it from the local zone. POSIX TZ strings
    // invert the sign, so IST-5:30 yields +05:30. ScopedTZ is destroyed at the end of each
    // iteration, so one case's zone never reaches the next.
    EXPECT_EQ(formatTime(at(1709210096, 500'000'000)), c.want) << c.tz;
  }
}

// Both Duration (1.999999 ms) and DurationMS (1) are set, yet only duration_ms is written. Keys
// come out in the order shown rather than sorted, and the path is written without escaping its <,
// > and %.
TEST(EntryJSON, KeysInOrderWithoutDuration) {
  ScopedTZ tz("UTC0");
  Entry e;
  e.Time = at(1709210096, 7'000'000);
  e.Method = "POST";
  e.Path = "/a%20b?x=1&y=<2>";
  e.Status = 502;
  e.Duration = nanoseconds(1'999'999);
  e.DurationMS = 1;
  e.Remote = "203.0.113.9";
  EXPECT_EQ(toJSON(e),
            R"({"time":"2024-02-29T12:34:56.007Z","method":"POST","path":"/a%20b?x=1&y=<2>",)"
            R"("status":502,"duration_ms":1,"remote":"203.0.113.9"})");

  // A default Entry still writes remote as an empty string. The zero instant has no fraction, so
  // its time has no decimal point.
  Entry empty;
  empty.Time = at(0, 0);
  auto j = nlohmann::json::parse(toJSON(empty));
  EXPECT_EQ(j["remote"], "");
  EXPECT_EQ(j["time"], "1970-01-01T00:00:00Z");
  EXPECT_FALSE(j.contains("duration"));
}

} // namespace
} // namespace ostrel::inspect
