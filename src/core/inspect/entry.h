// One finished request as the request inspector reports it, and its JSON form.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace ostrel::inspect {

struct Entry {
  // When the inspector began handling the request (after its header arrived).
  std::chrono::system_clock::time_point Time;
  std::string Method;
  // The request target as received: escaped path, then "?" and the raw query.
  std::string Path;
  // The status sent to the visitor; 200 when the local server never chose one.
  int Status = 0;
  // From Time until the response was completely passed on or failed.
  std::chrono::nanoseconds Duration{0};
  // Duration in whole milliseconds, rounded toward zero.
  std::int64_t DurationMS = 0;
  // The first X-Forwarded-For value as it arrived from the tunnel; empty when there was none.
  std::string Remote;
};

// RFC 3339 in the local time zone: fractional seconds with up to nine digits and trailing zeros
// dropped (no fraction when it is zero), "Z" for a zero offset, else "+hh:mm" / "-hh:mm".
std::string formatTime(std::chrono::system_clock::time_point t);

// Same, for a given offset east of UTC in seconds (the local zone's offset is looked up by
// formatTime).
std::string formatTime(std::chrono::system_clock::time_point t, long offsetSeconds);

// {"time","method","path","status","duration_ms","remote"} in that order.
void to_json(nlohmann::ordered_json& j, const Entry& e);
// The compact JSON text of to_json.
std::string toJSON(const Entry& e);

} // namespace ostrel::inspect
