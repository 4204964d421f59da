/*
 * Checks the Dispatcher, which reads frames from a Conn and hands each to the handler registered
 * for its kind, while queued outgoing messages are written by one writer. The fixture puts one end
 * of an in-memory stream pair under a Conn and a Dispatcher on a single io_context; inject feeds
 * packed frames to the local end's read side. runUntil steps the loop until a condition holds, so
 * tests observe ordering, stopping, write and read failures, send-queue back-pressure and handlers
 * that keep running in their own coroutine.
 */
#include "vorn/msg/dispatcher.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "vorn/msg/conn.h"
#include "vorn/msg/mem_stream.h"

namespace vorn::msg {
namespace {

namespace asio = boost::asio;
using testing::MemStream;
using testing::runCo;

class DispatcherTest : public ::testing::Test {
protected:
  // `local` is the end the dispatcher owns; `peer` is used to close the connection or check that
  // it was closed.
  DispatcherTest() {
    auto [a, b] = testing::memPair(io.get_executor());
    local = a;
    peer = b;
    conn = NewConn(local, std::make_shared<V1ReadWriter>(local));
    d = NewDispatcher(io.get_executor(), conn);
  }

  void inject(const Message& m) { local->inject(*Pack(m)); }

  // Runs the loop until pred holds (or the deadline passes).
  template <class Pred> bool runUntil(Pred pred) {
    // The 20 s deadline keeps a stuck condition from hanging the test. restart is needed because
    // an earlier run leaves the context stopped.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    io.restart();
    while (!pred() && std::chrono::steady_clock::now() < until) io.run_one_until(until);
    return pred();
  }

  asio::io_context io;
  std::shared_ptr<MemStream> local, peer;
  ConnPtr conn;
  DispatcherPtr d;
};

// NatHoleSid has no handler and is dropped, while the other three arrive in order and the
// dispatcher keeps running.
TEST_F(DispatcherTest, RoutesByKindInOrderAndDropsKindsWithoutHandler) {
  std::vector<std::string> seen;
  d->RegisterHandler<Pong>([&](Pong p) -> asio::awaitable<void> {
    seen.push_back("pong:" + p.Error);
    co_return;
  });
  d->RegisterHandler<NewProxyResp>([&](NewProxyResp r) -> asio::awaitable<void> {
    seen.push_back("resp:" + r.ProxyName);
    co_return;
  });
  d->Run();
  inject(Pong{"a"});
  inject(NatHoleSid{.Sid = "dropped"});
  inject(NewProxyResp{.ProxyName = "web"});
  inject(Pong{"b"});
  ASSERT_TRUE(runUntil([&] { return seen.size() == 3; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"pong:a", "resp:web", "pong:b"}));
  EXPECT_FALSE(d->Stopped());
}

TEST_F(DispatcherTest, SendsInQueueOrderThroughOneWriter) {
  d->Run();
  runCo(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      Message m = NewWorkConn{.RunID = std::to_string(i)};
      Error err = co_await d->Send(std::move(m));
      EXPECT_FALSE(err);
    }
  }());
  // Each Send becomes one write, in the order the messages were queued.
  ASSERT_TRUE(runUntil([&] { return local->written.size() == 5; }));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(local->written[static_cast<std::size_t>(i)],
              *Pack(NewWorkConn{.RunID = std::to_string(i)}));
}

// Closing the peer ends the read loop with EOF. This stops the dispatcher, wakes Done() awaiters
// and runs the OnDone callback once.
TEST_F(DispatcherTest, PeerCloseStopsAndFiresDoneOnce) {
  int done_callbacks = 0;
  d->OnDone([&] { ++done_callbacks; });
  d->Run();
  bool awaited = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await d->Done();
        awaited = true;
      },
      asio::detached);
  peer->close();
  ASSERT_TRUE(runUntil([&] { return awaited && done_callbacks == 1; }));
  EXPECT_TRUE(d->Stopped());
  EXPECT_TRUE(d->IsDone());
  // Send after the stop answers EOF at once.
  Message ping = Ping{};
  auto err = runCo(io, d->Send(ping));
  // After the stop, Send answers EOF at once instead of queueing.
  EXPECT_TRUE(is(err, ostrel::base::ErrEOF()));
  EXPECT_EQ(err.message(), "EOF");
  // A callback registered after the end still runs.
  d->OnDone([&] { ++done_callbacks; });
  ASSERT_TRUE(runUntil([&] { return done_callbacks == 2; }));
}

TEST_F(DispatcherTest, StopClosesTheStreamAndEndsABlockedRead) {
  d->Run();
  // Waits until the read loop is parked on a read, so Stop must interrupt that blocked read.
  runUntil([&] { return local->reads > 0; }); // the read loop waits for a frame
  d->Stop();
  // A second Stop has no further effect.
  d->Stop(); // once only
  ASSERT_TRUE(runUntil([&] { return d->IsDone(); }));
  auto r = runCo(io, peer->write(testing::bytesOf("x")));
  // Stop closed the stream, so a write from the peer fails.
  EXPECT_TRUE(r.err) << "the stream was not closed";
}

TEST_F(DispatcherTest, WriteFailureStopsAndDropsTheQueue) {
  // The second write fails; the dispatcher then stops and the Pings still queued are never
  // written.
  local->faults.fail_write_at = 2;
  d->Run();
  runCo(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 4; ++i) {
      Message ping = Ping{};
      (void)co_await d->Send(std::move(ping));
    }
  }());
  ASSERT_TRUE(runUntil([&] { return d->IsDone(); }));
  EXPECT_EQ(local->written.size(), 1u);
}

TEST_F(DispatcherTest, ReadErrorStopsTheDispatcher) {
  d->Run();
  // 'x' is not a known type byte, so ReadMsg fails and the dispatcher stops.
  local->inject("x garbage");
  ASSERT_TRUE(runUntil([&] { return d->IsDone(); }));
  EXPECT_TRUE(d->Stopped());
}

TEST_F(DispatcherTest, SendWaitsWhileTheQueueIsFullAndAnswersEOFWhenStopped) {
  // Not running: nothing drains the queue.
  int queued = 0;
  Error last;
  bool last_returned = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Without Run nothing drains the queue; the condition below expects kSendQueueSize to be
        // 100.
        for (std::size_t i = 0; i < Dispatcher::kSendQueueSize; ++i) {
          Message ping = Ping{};
          Error err = co_await d->Send(std::move(ping));
          if (!err) ++queued;
        }
        Message ping = Ping{};
        last = co_await d->Send(std::move(ping));
        last_returned = true;
      },
      asio::detached);
  ASSERT_TRUE(runUntil([&] { return queued == 100; }));
  io.restart();
  // poll runs every ready handler without blocking; the 101st Send must still be suspended
  // afterwards.
  io.poll();
  EXPECT_FALSE(last_returned) << "the 101st message did not wait for room";
  // Stop wakes the waiting Send, which answers EOF.
  d->Stop();
  ASSERT_TRUE(runUntil([&] { return last_returned; }));
  EXPECT_TRUE(is(last, ostrel::base::ErrEOF()));
}

TEST_F(DispatcherTest, AsyncHandlerLetsTheReadLoopGoOn) {
  // The first handler waits for something that only a later message delivers; run inline it
  // would hold the read loop for ever.
  asio::steady_timer gate(io, asio::steady_timer::time_point::max());
  bool slow_finished = false;
  // AsyncHandler runs the handler in its own coroutine, so the read loop goes on to deliver the
  // Pong that releases it.
  d->RegisterHandler(kindIndex<ReqWorkConn>(), AsyncHandler([&](Message) -> asio::awaitable<void> {
                       (void)co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
                       slow_finished = true;
                     }));
  d->RegisterHandler<Pong>([&](Pong) -> asio::awaitable<void> {
    gate.cancel();
    co_return;
  });
  d->Run();
  inject(ReqWorkConn{});
  inject(Pong{});
  ASSERT_TRUE(runUntil([&] { return slow_finished; }));
}

} // namespace
} // namespace vorn::msg
