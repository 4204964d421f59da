/*
 * Computes retry delays and runs functions repeatedly with them. FastBackoffManager gives the
 * configured base delay on success and, on failures, first a few short jittered retries and then a
 * growing delay that is scaled, jittered and capped. BackoffUntil asks its manager for a delay
 * before each run or after it and sleeps until the stop context ends the loop; Until is the same
 * loop with a fixed period.
 */
#include "vorn/wait/backoff.h"

#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <random>

#include "base/async.h"

namespace vorn::wait {

namespace {

class SteadyClock : public Clock {
public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

} // namespace

std::shared_ptr<Clock> RealClock() {
  // One clock instance is shared by every caller.
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

RandomSource DefaultRandom() {
  return [] {
    // Jitter needs no cryptographic strength; one generator per thread avoids a lock.
    thread_local std::mt19937_64 gen{std::random_device{}()};
    // Draws from [0, 1), so jitter only ever lengthens a delay.
    return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
  };
}

Nanos Jitter(Nanos d, double f, const RandomSource& rnd) {
  // A non-positive factor counts as 1; for example d = 2s, f = 0.5 and a draw of 0.4 give 2.4s.
  if (f <= 0) f = 1;
  double extra = rnd() * f * static_cast<double>(d.count());
  return d + Nanos(static_cast<Nanos::rep>(extra));
}

FastBackoffManager::FastBackoffManager(FastBackoffOptions opts, std::shared_ptr<Clock> clock,
                                       RandomSource rnd)
    : opts_(opts), clock_(std::move(clock)), rnd_(std::move(rnd)) {}

Nanos FastBackoffManager::Backoff(Nanos previous, bool failed) {
  auto now = clock_->now();
  // The first call only records the time and returns the base delay, whatever failed says.
  if (!last_request_) {
    last_request_ = now;
    return opts_.Duration;
  }
  last_request_ = now;
  consecutive_failures_ = failed ? consecutive_failures_ + 1 : 0;

  // With FastRetryCount 3, failures one to three get the short delay; the fourth opens a window
  // and resets the count, so the fifth is fast again, while a later excess inside that window
  // falls through to the growing delay.
  if (opts_.FastRetryCount > 0 && failed) {
    ++fast_retry_count_;
    if (fast_retry_count_ <= opts_.FastRetryCount)
      return Jitter(opts_.FastRetryDelay, opts_.FastRetryJitter, rnd_);
    if (!fast_window_end_ || now > *fast_window_end_) {
      fast_window_end_ = now + opts_.FastRetryWindow;
      fast_retry_count_ = 0;
    }
  }
  if (!failed) return opts_.Duration;

  // For example, with previous 0, no initial duration and Factor 2, the first failure gives 2s and
  // the next 4s, until MaxDuration caps it.
  Nanos b = previous;
  if (consecutive_failures_ == 1 && opts_.InitDurationIfFail != Nanos(0))
    b = opts_.InitDurationIfFail;
  if (b == Nanos(0)) b = std::chrono::seconds(1);
  if (opts_.Factor != 0)
    b = Nanos(static_cast<Nanos::rep>(static_cast<double>(b.count()) * opts_.Factor));
  if (opts_.Jitter > 0) b = Jitter(b, opts_.Jitter, rnd_);
  if (opts_.MaxDuration > Nanos(0) && b > opts_.MaxDuration) return opts_.MaxDuration;
  return b;
}

std::unique_ptr<BackoffManager> NewFastBackoffManager(FastBackoffOptions opts) {
  return std::make_unique<FastBackoffManager>(opts);
}

Sleeper DefaultSleeper() {
  return [](ostrel::base::Context stop, Nanos d) -> boost::asio::awaitable<bool> {
    co_return co_await ostrel::base::sleepFor(
        stop, std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
  };
}

boost::asio::awaitable<void> BackoffUntil(RunFunc f, BackoffManager& m, bool sliding,
                                          ostrel::base::Context stop, Sleeper sleep) {
  // Consumes the manager's first-call path, so the first real call already counts as a request.
  m.Backoff(Nanos(0), false); // only starts the manager's clock
  Nanos d{0};
  bool failed = false;
  for (;;) {
    if (stop.done()) co_return;
    // Without sliding the delay is chosen before the run from the previous run's result; with
    // sliding it is chosen after the run from this one.
    if (!sliding) d = m.Backoff(d, failed);
    RunResult r = co_await f();
    if (r.done) co_return;
    failed = static_cast<bool>(r.err);
    if (sliding) d = m.Backoff(d, failed);
    // A sleep that returns false, such as one cut short by stop, ends the loop.
    if (!co_await sleep(stop, d)) co_return;
  }
}

boost::asio::awaitable<void> Until(std::function<boost::asio::awaitable<void>()> f, Nanos period,
                                   ostrel::base::Context stop, Sleeper sleep) {
  // The delay is always period, whatever the previous delay or outcome.
  BackoffFunc m([period](Nanos, bool) { return period; });
  // A named function: temporaries built inside a co_await operand are destroyed twice by g++ 12.
  RunFunc run = [&f]() -> boost::asio::awaitable<RunResult> {
    co_await f();
    co_return RunResult{};
  };
  co_await BackoffUntil(run, m, true, std::move(stop), std::move(sleep));
}

} // namespace vorn::wait
