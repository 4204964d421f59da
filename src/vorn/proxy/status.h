// The phases a proxy passes through while its registration with the relay server is driven, and
// the status record that lookups return.
#pragma once

#include <string>
#include <string_view>

#include "vorn/config/types.h"

namespace vorn::proxy {

inline constexpr std::string_view ProxyPhaseNew = "new";
inline constexpr std::string_view ProxyPhaseWaitStart = "wait start";
inline constexpr std::string_view ProxyPhaseStartErr = "start error";
inline constexpr std::string_view ProxyPhaseRunning = "running";
inline constexpr std::string_view ProxyPhaseCheckFailed = "check failed";
inline constexpr std::string_view ProxyPhaseClosed = "closed";

// A copy of one proxy's state; Cfg is the wrapper's own configuration record (never modified).
struct WorkingStatus {
  std::string Name;
  std::string Type;
  std::string Phase;
  std::string Err;
  config::ProxyConfigurerPtr Cfg;
  std::string RemoteAddr;
};

} // namespace vorn::proxy
