// The root context's signal handling. While a SignalWatcher lives, SIGINT and SIGTERM no longer
// end the process: the first one cancels the context, later ones are absorbed, so a command can
// always finish its clean-up. Construct it on the main thread before any other thread starts,
// because the signals are blocked in the constructing thread and every thread started after it
// inherits that mask; a dedicated thread then receives them.
#pragma once

#include <thread>

#include "base/context.h"

namespace ostrel::cli {

class SignalWatcher {
public:
  explicit SignalWatcher(base::Context ctx);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Stops watching. The signals stay blocked in the constructing thread, so one that arrives
  // while the process winds down is discarded instead of killing it half-way through exit.
  void stop();

private:
  void watch();

  base::Context ctx_;
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
};

} // namespace ostrel::cli
