/*
 * Checks the backoff helpers: the delay sequences of FastBackoffManager, the Jitter function, and
 * the BackoffUntil and Until loops. A FakeClock and a fixed random draw make every delay exact. A
 * recording Sleeper replaces real waiting, so the loops' wait sequences and stop handling can be
 * compared without time passing. Each schedule case lists run outcomes and the delay expected
 * after each one.
 */
#include "vorn/wait/backoff.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <vector>

namespace vorn::wait {
namespace {

using namespace std::chrono_literals;
using ostrel::base::Context;
using ostrel::base::Error;

// Time moves only when a test adds to t; each schedule step adds 1ms, well inside the 60s
// fast-retry window.
class FakeClock : public Clock {
public:
  TimePoint now() const override { return t; }
  TimePoint t{};
};

// Converts fractional milliseconds for jittered expectations, e.g. ms(2200) is 2.2e9 ns, which is
// 2.2s.
Nanos ms(double v) {
  return Nanos(static_cast<Nanos::rep>(v * 1e6));
}

struct Schedule {
  const char* name;
  FastBackoffOptions opts;
  double random;
  std::vector<bool> failed; // how each run ended
  std::vector<Nanos> want;  // the delay answered after each run
};

class ScheduleTest : public ::testing::TestWithParam<Schedule> {};

TEST_P(ScheduleTest, DelaysFollowTheOptions) {
  const auto& c = GetParam();
  auto clock = std::make_shared<FakeClock>();
  // The fixed draw makes jitter either zero (random 0) or almost its full fraction (kAlmostOne).
  FastBackoffManager m(c.opts, clock, [&] { return c.random; });
  EXPECT_EQ(m.Backoff(0ns, false), c.opts.Duration); // first request only starts the clock
  Nanos d = 0ns;
  for (size_t i = 0; i < c.failed.size(); ++i) {
    clock->t += 1ms;
    d = m.Backoff(d, c.failed[i]);
    // Jitter is truncated to whole nanoseconds, so a random value just below 1 lands a hair
    // under the upper bound.
    EXPECT_LE(d, c.want[i]) << "run " << i;
    EXPECT_GE(d, c.want[i] - 1us) << "run " << i;
  }
}

// With draw 0, each failure doubles the previous delay: 2s, 4s, 8s, then 16s capped at 10s. With a
// draw near 1, 10% is added before the cap and the next step doubles the jittered value: 2.2s,
// 4.4s*1.1 = 4.84s, 9.68s*1.1 = 10.648s capped to 10s.
const FastBackoffOptions kLogin{.Duration = 1s, .Factor = 2, .Jitter = 0.1, .MaxDuration = 10s};
// The quick delay of 200ms plus its full 0.5 jitter gives the 300ms expected by
// relogin_fast_jitter.
const FastBackoffOptions kRelogin{.Duration = 1s,
                                  .Factor = 2,
                                  .Jitter = 0.1,
                                  .MaxDuration = 20s,
                                  .FastRetryCount = 3,
                                  .FastRetryDelay = 200ms,
                                  .FastRetryJitter = 0.5,
                                  .FastRetryWindow = 60s};
// A success answers Duration 5s; the next failure starts from InitDurationIfFail doubled to 2s,
// then 4s, then 8s capped at 5s.
const FastBackoffOptions kHeartbeat{
    .Duration = 5s, .Factor = 2, .Jitter = 0.1, .MaxDuration = 5s, .InitDurationIfFail = 1s};
constexpr double kAlmostOne = 0.999999999;

INSTANTIATE_TEST_SUITE_P(
    Backoff, ScheduleTest,
    ::testing::Values(
        Schedule{"login_lowest", kLogin, 0, {true, true, true, true, true}, {2s, 4s, 8s, 10s, 10s}},
        Schedule{"login_highest",
                 kLogin,
                 kAlmostOne,
                 {true, true, true, true},
                 {ms(2200), ms(4840), 10s, 10s}},
        // A good run answers Duration; the next failure doubles that Duration.
        Schedule{"success_resets", kLogin, 0, {true, true, false, true}, {2s, 4s, 1s, 2s}},
        // The counter starts at 1: two quick retries, then the window opens and doubling
        // resumes from the last delay, then three quick retries per window.
        Schedule{"relogin_fast_retries",
                 kRelogin,
                 0,
                 {true, true, true, true, true, true, true, true},
                 {200ms, 200ms, 400ms, 200ms, 200ms, 200ms, 400ms, 800ms}},
        Schedule{"relogin_fast_jitter", kRelogin, kAlmostOne, {true, true}, {ms(300), ms(300)}},
        Schedule{
            "heartbeat", kHeartbeat, 0, {false, true, true, true, false}, {5s, 2s, 4s, 5s, 5s}},
        Schedule{
            "no_factor_no_base", FastBackoffOptions{.Duration = 3s}, 0, {true, true}, {1s, 1s}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BackoffTest, QuickRetryWindowReopensAfterItExpires) {
  auto clock = std::make_shared<FakeClock>();
  FastBackoffManager m(kRelogin, clock, [] { return 0.0; });
  m.Backoff(0ns, false);
  Nanos d = 0ns;
  for (int i = 0; i < 3; ++i) d = m.Backoff(d, true); // 200, 200, 400 (window opens)
  for (int i = 0; i < 4; ++i) d = m.Backoff(d, true); // 200 x3, then 400
  EXPECT_EQ(d, 400ms);
  clock->t += 61s; // the window has passed: the count starts again
  // Past the window, this failure doubles the last 400ms to 800ms and restarts the count, so the
  // next failure is a quick 200ms again.
  d = m.Backoff(d, true);
  EXPECT_EQ(d, 800ms);
  EXPECT_EQ(m.Backoff(d, true), 200ms);
}

TEST(JitterTest, AddsAFractionOfTheDuration) {
  // The added part is duration times fraction times draw: 1s * 0.5 * 0.5 adds 250ms.
  EXPECT_EQ(Jitter(1s, 0.5, [] { return 0.5; }), 1250ms);
  EXPECT_EQ(Jitter(1s, 0, [] { return 0.5; }), 1500ms); // 0 counts as 1
  EXPECT_EQ(Jitter(1s, -2, [] { return 0.0; }), 1s);
  // With the default random source and fraction 0.1, every result must land in [1s, 1100ms).
  for (int i = 0; i < 100; ++i) {
    auto j = Jitter(1s, 0.1);
    EXPECT_GE(j, 1s);
    EXPECT_LT(j, 1100ms);
  }
}

// Drives BackoffUntil with a sleeper that records the waits instead of taking them.
struct LoopFixture {
  boost::asio::io_context io;
  std::vector<Nanos> waits;
  int runs = 0;
  // The stop context handed to the loops; tests cancel it up front, or the sleeper cancels it.
  Context stop = Context::WithCancel(Context::Background());

  // Records each requested delay. When the number of waits reaches stop_after_waits, it cancels
  // the context it was given and returns false, which tells the loop to stop. The default of -1
  // never matches.
  Sleeper sleeper(int stop_after_waits = -1) {
    return [this, stop_after_waits](Context s, Nanos d) -> boost::asio::awaitable<bool> {
      waits.push_back(d);
      if (static_cast<int>(waits.size()) == stop_after_waits) s.cancel();
      co_return !s.done();
    };
  }

  // io.run returns once the coroutine ends, because the recording sleeper schedules no timers;
  // finished shows the completion handler ran, and exceptions are rethrown to fail the test.
  void run(boost::asio::awaitable<void> a) {
    bool finished = false;
    boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e) {
      finished = true;
      if (e) std::rethrow_exception(e);
    });
    io.run();
    EXPECT_TRUE(finished);
  }
};

TEST(BackoffUntilTest, DoneOnFirstRunWaitsNothing) {
  LoopFixture fx;
  FastBackoffManager m(kLogin);
  fx.run(BackoffUntil(
      [&]() -> boost::asio::awaitable<RunResult> {
        ++fx.runs;
        co_return RunResult{true, {}};
      },
      m, true, fx.stop, fx.sleeper()));
  EXPECT_EQ(fx.runs, 1);
  EXPECT_TRUE(fx.waits.empty());
}

// Runs 1, 2 and 4 fail with an error, while run 3 fails without one and counts as good. That gives
// waits of 2s and 4s, then Duration 1s, then 2s; run 5 reports done and ends the loop with no
// wait.
TEST(BackoffUntilTest, SlidingDelaysFollowEachRun) {
  LoopFixture fx;
  FastBackoffManager m(kLogin, std::make_shared<FakeClock>(), [] { return 0.0; });
  fx.run(BackoffUntil(
      [&]() -> boost::asio::awaitable<RunResult> {
        ++fx.runs;
        if (fx.runs == 5) co_return RunResult{true, {}};
        co_return RunResult{false, fx.runs == 3 ? Error() : Error::New("refused")};
      },
      m, true, fx.stop, fx.sleeper()));
  EXPECT_EQ(fx.runs, 5);
  EXPECT_EQ(fx.waits, (std::vector<Nanos>{2s, 4s, 1s, 2s}));
}

TEST(BackoffUntilTest, NonSlidingComputesBeforeTheRun) {
  LoopFixture fx;
  FastBackoffManager m(kLogin, std::make_shared<FakeClock>(), [] { return 0.0; });
  fx.run(BackoffUntil(
      [&]() -> boost::asio::awaitable<RunResult> {
        ++fx.runs;
        co_return RunResult{fx.runs == 3, Error::New("refused")};
      },
      m, false, fx.stop, fx.sleeper()));
  // The delay before a run is known before it: the first uses no failure, so Duration.
  EXPECT_EQ(fx.waits, (std::vector<Nanos>{1s, 2s}));
}

// The second wait cancels and returns false, so the loop ends after two runs instead of starting a
// third.
TEST(BackoffUntilTest, StopDuringAWaitEndsWithoutAnotherRun) {
  LoopFixture fx;
  FastBackoffManager m(kLogin);
  fx.run(BackoffUntil(
      [&]() -> boost::asio::awaitable<RunResult> {
        ++fx.runs;
        co_return RunResult{false, Error::New("refused")};
      },
      m, true, fx.stop, fx.sleeper(2)));
  EXPECT_EQ(fx.runs, 2);
  EXPECT_EQ(fx.waits.size(), 2u);
}

// A context cancelled before the call stops the loop before its first run.
TEST(BackoffUntilTest, StoppedBeforeStartRunsNothing) {
  LoopFixture fx;
  fx.stop.cancel();
  FastBackoffManager m(kLogin);
  fx.run(BackoffUntil(
      [&]() -> boost::asio::awaitable<RunResult> {
        ++fx.runs;
        co_return RunResult{};
      },
      m, true, fx.stop, fx.sleeper()));
  EXPECT_EQ(fx.runs, 0);
}

// The first run comes with no wait before it; the third wait cancels, giving three runs and three
// 1s waits.
TEST(UntilTest, RunsAtOnceThenEveryPeriod) {
  LoopFixture fx;
  fx.run(Until(
      [&]() -> boost::asio::awaitable<void> {
        ++fx.runs;
        co_return;
      },
      1s, fx.stop, fx.sleeper(3)));
  EXPECT_EQ(fx.runs, 3);
  EXPECT_EQ(fx.waits, (std::vector<Nanos>{1s, 1s, 1s}));
}

// Uses the default sleeper with a 1ms period. Cancelling inside the second run must end the loop
// before a third, and io.run returning shows that no timer is left pending.
TEST(UntilTest, RealSleeperEndsPromptlyWhenStopped) {
  boost::asio::io_context io;
  auto stop = Context::WithCancel(Context::Background());
  int runs = 0;
  bool finished = false;
  boost::asio::co_spawn(io,
                        Until(
                            [&]() -> boost::asio::awaitable<void> {
                              if (++runs == 2) stop.cancel();
                              co_return;
                            },
                            1ms, stop),
                        [&](std::exception_ptr) { finished = true; });
  io.run();
  EXPECT_TRUE(finished);
  EXPECT_EQ(runs, 2);
}

} // namespace
} // namespace vorn::wait
