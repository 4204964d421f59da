// Retry timing shared by the login loops and the heartbeat sender: a back-off manager that turns
// "how did the last run end" into the next delay (exponential growth, jitter, a ceiling and an
// optional burst of quick retries), and loops that run a function and wait between runs until a
// stop context ends.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace vorn::wait {

using Nanos = std::chrono::nanoseconds;

// Options of the fast back-off manager. Zero values switch the matching feature off.
struct FastBackoffOptions {
  Nanos Duration{0};           // delay after a good run, and the very first answer
  double Factor = 0;           // growth after a failure; 0 means none
  double Jitter = 0;           // extra random fraction after a failure; <= 0 means none
  Nanos MaxDuration{0};        // ceiling after a failure; <= 0 means none
  Nanos InitDurationIfFail{0}; // base for the first failure of a series; 0 means none
  int FastRetryCount = 0;      // quick retries per window; 0 turns them off
  Nanos FastRetryDelay{0};
  double FastRetryJitter = 0;
  Nanos FastRetryWindow{0};
};

// A source of the current time; tests replace it.
class Clock {
public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};
std::shared_ptr<Clock> RealClock();

// Uniform random numbers in [0, 1); tests replace it with a fixed value.
using RandomSource = std::function<double()>;
RandomSource DefaultRandom();

// d plus a random part of f*d; f <= 0 counts as 1.
Nanos Jitter(Nanos d, double f, const RandomSource& rnd = DefaultRandom());

// Anything that answers the next delay from the previous one and whether the last run failed.
class BackoffManager {
public:
  virtual ~BackoffManager() = default;
  virtual Nanos Backoff(Nanos previous, bool previousFailed) = 0;
};

// A plain function serving as a manager.
class BackoffFunc : public BackoffManager {
public:
  explicit BackoffFunc(std::function<Nanos(Nanos, bool)> fn) : fn_(std::move(fn)) {}
  Nanos Backoff(Nanos previous, bool previousFailed) override {
    return fn_(previous, previousFailed);
  }

private:
  std::function<Nanos(Nanos, bool)> fn_;
};

// The manager of the three retry loops. Used by one task only; no lock.
class FastBackoffManager : public BackoffManager {
public:
  explicit FastBackoffManager(FastBackoffOptions opts, std::shared_ptr<Clock> clock = RealClock(),
                              RandomSource rnd = DefaultRandom());
  Nanos Backoff(Nanos previous, bool previousFailed) override;

private:
  FastBackoffOptions opts_;
  std::shared_ptr<Clock> clock_;
  RandomSource rnd_;
  std::optional<Clock::TimePoint> last_request_;
  int consecutive_failures_ = 0;
  std::optional<Clock::TimePoint> fast_window_end_;
  int fast_retry_count_ = 1; // starts at 1, so one fewer quick retry in the first window
};

std::unique_ptr<BackoffManager> NewFastBackoffManager(FastBackoffOptions opts);

// One run of a retried function: done ends the loop; an error marks the run as failed.
struct RunResult {
  bool done = false;
  ostrel::base::Error err;
};
using RunFunc = std::function<boost::asio::awaitable<RunResult>()>;

// Waits for d unless stop ends first; answers false on stop. Tests replace it to skip real time.
using Sleeper = std::function<boost::asio::awaitable<bool>(ostrel::base::Context stop, Nanos d)>;
Sleeper DefaultSleeper();

// Runs f until it reports done or stop ends, waiting between runs as the manager says. With
// sliding set the delay is computed after the run from how it ended, and every wait is measured
// from the end of the run. Stop is noticed before each run and during each wait, not during a run.
boost::asio::awaitable<void> BackoffUntil(RunFunc f, BackoffManager& m, bool sliding,
                                          ostrel::base::Context stop,
                                          Sleeper sleep = DefaultSleeper());

// Runs f at once and then again period after each run returns, until stop ends.
boost::asio::awaitable<void> Until(std::function<boost::asio::awaitable<void>()> f, Nanos period,
                                   ostrel::base::Context stop, Sleeper sleep = DefaultSleeper());

} // namespace vorn::wait
