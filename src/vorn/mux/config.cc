/*
 * Checks a session `Config` rule by rule, returning the error for the first rule broken, or an
 * empty `Error` when all pass.
 */
#include "vorn/mux/config.h"

namespace vorn::mux {

using ostrel::base::Error;

Error VerifyConfig(const Config& config) {
  if (config.accept_backlog <= 0) return Error::New("backlog must be positive");
  if (config.keep_alive_interval.count() <= 0)
    return Error::New("keep-alive interval must be positive");
  if (config.connection_write_timeout.count() <= 0)
    return Error::New("connection write timeout must be positive");
  // The default equals `kInitialStreamWindow` and passes, because only smaller values are refused.
  // Zero is accepted for both timeouts below, because zero turns that check off.
  if (config.max_stream_window_size < kInitialStreamWindow)
    return ostrel::base::errorf("MaxStreamWindowSize must be larger than {}", kInitialStreamWindow);
  if (config.stream_open_timeout.count() < 0)
    return Error::New("stream open timeout must not be negative");
  if (config.stream_close_timeout.count() < 0)
    return Error::New("stream close timeout must not be negative");
  return Error();
}

} // namespace vorn::mux
