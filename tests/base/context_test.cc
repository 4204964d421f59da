#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/async.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace ostrel::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenWithFirstCause) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent);
  Error why = Error::New("shutting down");
  parent.cancel(why);
  parent.cancel(Error::New("later"));
  EXPECT_TRUE(child.done());
  EXPECT_EQ(child.err(), ErrCanceled());
  EXPECT_EQ(child.cause(), why);
  EXPECT_EQ(parent.cause(), why);
}

TEST(Context, ChildCancelDoesNotReachParent) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent);
  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(parent.done());
  EXPECT_EQ(child.cause(), ErrCanceled());
}

TEST(Context, ChildOfDoneParentIsDone) {
  auto parent = Context::WithCancel(Context::Background());
  parent.cancel();
  EXPECT_TRUE(Context::WithCancel(parent).done());
  EXPECT_TRUE(Context::WithTimeout(parent, 1h).done());
}

TEST(Context, DeadlinePasses) {
  auto ctx = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(ctx.waitFor(10s));
  EXPECT_EQ(ctx.err(), ErrDeadlineExceeded());
  EXPECT_EQ(ctx.cause(), ErrDeadlineExceeded());
}

TEST(Context, WithoutCancelIgnoresParent) {
  auto parent = Context::WithCancel(Context::Background());
  auto detached = Context::WithoutCancel(parent);
  parent.cancel();
  EXPECT_FALSE(detached.done());
}

TEST(Context, StopCallbacksRunOnceAndCanBeRemoved) {
  auto ctx = Context::WithCancel(Context::Background());
  int ran = 0, removed = 0;
  ctx.onDone([&] { ran++; });
  {
    StopCallback cb(ctx, [&] { removed++; });
  }
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed, 0);
  ctx.onDone([&] { ran++; });  // already done: runs at once
  EXPECT_EQ(ran, 2);
}

// Whatever a callback touches (an event loop it posts to) may be destroyed once removeCallback
// returns, so removing one that another thread is running waits for it to finish.
TEST(Context, RemovingACallbackWhileItRunsWaitsForIt) {
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<bool> started = false, finished = false;
  auto id = ctx.onDone([&] {
    started = true;
    std::this_thread::sleep_for(100ms); // slow work, such as a post to a busy loop
    finished = true;
  });
  std::thread canceller([&] { ctx.cancel(); });
  while (!started) std::this_thread::yield();
  EXPECT_FALSE(ctx.removeCallback(id));
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(Context, ACallbackMayRemoveItselfAndOnesNotRunYet) {
  auto ctx = Context::WithCancel(Context::Background());
  int ran = 0;
  Context::CallbackId first = 0, second = 0;
  first = ctx.onDone([&] {
    ran += 1;
    EXPECT_FALSE(ctx.removeCallback(first));
    EXPECT_TRUE(ctx.removeCallback(second));
  });
  second = ctx.onDone([&] { ran += 10; });
  ctx.cancel();
  EXPECT_EQ(ran, 1);
}

TEST(Context, CoroutineWakesWhenAnotherThreadCancels) {
  boost::asio::io_context io;
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<bool> woke = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await waitDone(ctx);
        woke = true;
      },
      boost::asio::detached);
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ctx.cancel();
  });
  io.run_for(10s);
  t.join();
  EXPECT_TRUE(woke);
}

TEST(Context, SleepEndsEarlyOnCancel) {
  boost::asio::io_context io;
  auto ctx = Context::WithCancel(Context::Background());
  int slept = -1;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> { slept = co_await sleepFor(ctx, 1h); },
      boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await sleepFor(Context::Background(), 5ms);
        ctx.cancel();
      },
      boost::asio::detached);
  io.run_for(10s);
  EXPECT_EQ(slept, 0);
}

}  // namespace
}  // namespace ostrel::base
