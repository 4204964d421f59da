/*
 * Exercises the io layer: the size-classed buffer pool, Join's two-way copy between streams, the
 * rate Limiter and the LimitedStream that wraps a stream with it, and JoinHostPort. The Join tests
 * use real loopback TCP sockets built by tcpPair, and each coroutine test runs inside its own
 * io_context through runIo. FailingStream and RecordingStream are minimal Stream implementations:
 * one fails every call, the other records write sizes, so results can be checked without a
 * network. Limiter tests pass explicit time points instead of waiting, so they run in no real
 * time.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <numeric>

#include "vorn/io/buffer_pool.h"
#include "vorn/io/join.h"
#include "vorn/io/rate_limiter.h"
#include "vorn/io/tcp_stream.h"

namespace vorn::io {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ostrel::base::Error;
using ostrel::base::IoResult;
using tcp = asio::ip::tcp;

// A pooled buffer is handed back only when its size class matches and its capacity covers the
// request; otherwise GetBuf allocates a new one.
TEST(BufferPoolTest, ReusesOnlyBuffersLargeEnough) {
  Buffer a = GetBuf(16384);
  EXPECT_EQ(a.size(), 16384u);
  auto* p = a.data();
  PutBuf(std::move(a));
  Buffer b = GetBuf(20000); // same class, pooled buffer too small: a new one
  EXPECT_EQ(b.size(), 20000u);
  EXPECT_NE(b.data(), p);
  Buffer c = GetBuf(16384); // the pooled one again
  EXPECT_EQ(c.data(), p);
  c[0] = std::byte{1};
  PutBuf(std::move(c));
  Buffer d = GetBuf(100); // another class never hands out the 16 KiB buffer
  EXPECT_EQ(d.size(), 100u);
  EXPECT_NE(d.data(), p);
  // 16000 + 384 is exactly 16384, so the buffer written to and returned just above is handed out
  // again.
  Buffer e = GetBuf(16000 + 384);
  EXPECT_EQ(e.data(), p);
  // Every buffer taken in this test is returned before it ends.
  PutBuf(std::move(b));
  PutBuf(std::move(d));
  PutBuf(std::move(e));
}

// With a larger buffer in the pool, a smaller request still reports the requested size, while
// capacity may stay larger.
TEST(BufferPoolTest, TrimsToTheRequestedLength) {
  Buffer a = GetBuf(8000);
  PutBuf(std::move(a));
  Buffer b = GetBuf(6000);
  EXPECT_EQ(b.size(), 6000u);
  EXPECT_GE(b.capacity(), 6000u);
  PutBuf(std::move(b));
}

// A connected pair of loopback TCP streams.
struct TcpPair {
  ostrel::base::StreamPtr a, b;
};

// Binding to port 0 lets the OS choose a free port, and local_endpoint reports it. The connect can
// finish before the accept because the listen backlog holds the pending connection.
asio::awaitable<TcpPair> tcpPair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(ex);
  co_await client.async_connect(acc.local_endpoint(), asio::use_awaitable);
  tcp::socket server = co_await acc.async_accept(asio::use_awaitable);
  // Field a is the client end and b is the accepted server end of the same connection.
  co_return TcpPair{std::make_shared<TcpStream>(std::move(client)),
                    std::make_shared<TcpStream>(std::move(server))};
}

// Byte i is (i * 31 + seed) mod 256; for example, seed 1 gives 1, 32, 63, so the two directions of
// a test carry different data.
std::vector<std::byte> pattern(std::size_t n, int seed) {
  std::vector<std::byte> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::byte(static_cast<unsigned char>(i * 31 + seed));
  return v;
}

// Reads in 7000-byte pieces until the first error, such as EOF or close, and returns everything
// received.
asio::awaitable<std::vector<std::byte>> readAll(ostrel::base::Stream& s) {
  std::vector<std::byte> out;
  std::vector<std::byte> buf(7000);
  for (;;) {
    auto r = co_await s.read(buf);
    // Bytes that come with an error result are kept before the loop stops.
    out.insert(out.end(), buf.begin(), buf.begin() + r.n);
    if (r.err) break;
  }
  co_return out;
}

// The completion handler rethrows so an exception from the coroutine escapes io.run() and fails
// the test. `finished` catches the case where the loop runs out of work while the coroutine is
// still suspended.
template <class F> void runIo(F f) {
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(io, f(), [&](std::exception_ptr e) {
    finished = true;
    if (e) std::rethrow_exception(e);
  });
  io.run();
  ASSERT_TRUE(finished);
}

// left <-> (A  Join  B) <-> right: what the left peer sends arrives at the right peer and back.
TEST(JoinTest, CopiesBothWaysUntilOneSideEnds) {
  // The payloads are far larger than socket buffers, so each peer's write can only finish while
  // Join and the other peer are reading concurrently.
  runIo([]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto p1 = co_await tcpPair(); // left peer = p1.a, A = p1.b
    auto p2 = co_await tcpPair(); // B = p2.a, right peer = p2.b
    auto toRight = pattern(3 << 20, 1);
    auto toLeft = pattern(1 << 20, 2);

    auto left = [&]() -> asio::awaitable<std::vector<std::byte>> {
      auto w = co_await p1.a->write(toRight);
      EXPECT_FALSE(w.err);
      // Keep reading until the join closes us, after the right peer has finished.
      co_return co_await readAll(*p1.a);
    };
    auto right = [&]() -> asio::awaitable<std::vector<std::byte>> {
      auto w = co_await p2.b->write(toLeft);
      EXPECT_FALSE(w.err);
      std::vector<std::byte> got(toRight.size());
      // readFull waits for exactly toRight.size() bytes, so the right peer closes only after all
      // of the left peer's data has crossed the join.
      auto r = co_await ostrel::base::readFull(*p2.b, got);
      EXPECT_FALSE(r.err);
      p2.b->close(); // the right peer ends: the join must close the left one too
      co_return got;
    };
    // The && operator runs the join and both peers concurrently and finishes when all three have
    // finished, yielding their results as a tuple.
    auto [res, gotLeft, gotRight] = co_await (Join(p1.b, p2.a) && left() && right());
    EXPECT_EQ(gotRight, toRight);
    EXPECT_EQ(gotLeft, toLeft);
    // inA counts the bytes the join wrote into A, which came from B (toLeft); inB counts the bytes
    // written into B (toRight).
    EXPECT_EQ(res.inA, static_cast<std::int64_t>(toLeft.size()));
    EXPECT_EQ(res.inB, static_cast<std::int64_t>(toRight.size()));
    p1.a->close();
  });
}

// A stream whose reads fail at once, to check that a failed direction is reported.
class FailingStream final : public ostrel::base::Stream {
public:
  // Reads fail with "connection reset" until close() is called, and with ErrClosed after that.
  asio::awaitable<IoResult> read(std::span<std::byte>) override {
    co_return IoResult{0, closed ? ostrel::base::ErrClosed() : Error::New("connection reset")};
  }
  asio::awaitable<IoResult> write(std::span<const std::byte> b) override {
    co_return IoResult{0, Error::New("broken pipe")};
  }
  void close() override { closed = true; }
  bool closed = false;
};

// The TCP side is healthy, so the failure comes from the other stream, and Join must still close
// both ends and report an error per failed direction.
TEST(JoinTest, ReportsFailedDirectionsAndClosesBoth) {
  runIo([]() -> asio::awaitable<void> {
    auto p = co_await tcpPair();
    auto bad = std::make_shared<FailingStream>();
    auto res = co_await Join(p.a, bad);
    EXPECT_TRUE(bad->closed);
    EXPECT_EQ(res.errors.size(), 2u);
    if (!res.errors.empty()) {
      // The failing stream's first read error is reported first.
      EXPECT_EQ(res.errors.front().message(), "connection reset");
    }
    // The TCP side was closed by the join: its peer sees the end.
    std::vector<std::byte> buf(16);
    auto r = co_await p.b->read(buf);
    EXPECT_TRUE(r.err);
    p.b->close();
  });
}

TEST(LimiterTest, StartsFullThenPacesAtTheRate) {
  // A fixed time point an hour past the clock's epoch makes the test independent of the real
  // clock; the Limiter takes the rate, the burst and the start time.
  auto t0 = Limiter::Clock::time_point{} + 1h;
  Limiter l(10240, 10240, t0);
  // A 100 KiB upload in 10 KiB pieces: the first burst is free, the rest take nine seconds.
  Limiter::Clock::duration total{};
  // At 10240 bytes per second with a 10240-byte burst, the first reservation takes the full bucket
  // at no wait, and each later one waits one more second: 0, 1, ..., 9 s.
  for (int i = 0; i < 10; ++i) {
    auto w = l.Reserve(10240, t0);
    ASSERT_TRUE(w.ok());
    // The waits are cumulative, so the largest one is the time at which the whole upload is paced
    // out.
    total = std::max(total, *w);
  }
  EXPECT_NEAR(std::chrono::duration<double>(total).count(), 9.0, 1e-6);
}

TEST(LimiterTest, RefillsWithTimeUpToOneBurst) {
  auto t0 = Limiter::Clock::time_point{} + 1h;
  // Rate 1000/s, burst 500: the first 500 empties the bucket, and 250 ms later exactly 250 have
  // come back.
  Limiter l(1000, 500, t0);
  EXPECT_EQ(*l.Reserve(500, t0), Limiter::Clock::duration::zero());
  EXPECT_EQ(*l.Reserve(250, t0 + 250ms), Limiter::Clock::duration::zero());
  // An hour idle still leaves only one burst.
  EXPECT_EQ(*l.Reserve(500, t0 + 1h), Limiter::Clock::duration::zero());
  // After the hour the bucket was capped at 500, and the 500 just taken empty it again; 100 more
  // at 1000/s need 0.1 s.
  EXPECT_NEAR(std::chrono::duration<double>(*l.Reserve(100, t0 + 1h)).count(), 0.1, 1e-6);
}

TEST(LimiterTest, RequestAboveBurstFails) {
  Limiter l(1000, 500);
  // A request larger than the burst can never be met, so Reserve fails at once instead of
  // returning a wait.
  auto w = l.Reserve(501, Limiter::Clock::now());
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "rate: Wait(n=501) exceeds limiter's burst 500");
}

// Records each write's size.
class RecordingStream final : public ostrel::base::Stream {
public:
  // Reads always report a full buffer, so the limiter alone decides how much a read may take.
  asio::awaitable<IoResult> read(std::span<std::byte> b) override {
    co_return IoResult{b.size(), Error()};
  }
  asio::awaitable<IoResult> write(std::span<const std::byte> b) override {
    writes.push_back(b.size());
    co_return IoResult{b.size(), Error()};
  }
  void close() override { closed = true; }
  std::vector<std::size_t> writes;
  bool closed = false;
};

TEST(LimitedStreamTest, WritesInPiecesOfOneBurstAndReadsAtMostOne) {
  runIo([]() -> asio::awaitable<void> {
    auto inner = std::make_shared<RecordingStream>();
    // The rate is high enough that waits are negligible; the 4096 burst sets the piece size.
    LimitedStream s(inner, std::make_shared<Limiter>(1e9, 4096));
    std::vector<std::byte> data(10000);
    auto w = co_await s.write(data);
    EXPECT_FALSE(w.err);
    EXPECT_EQ(w.n, 10000u);
    // 10000 bytes become two full bursts and 10000 - 8192 = 1808 bytes.
    EXPECT_EQ(inner->writes, (std::vector<std::size_t>{4096, 4096, 1808}));
    auto r = co_await s.read(data);
    // A read is capped at one burst even though the buffer holds 10000 bytes.
    EXPECT_EQ(r.n, 4096u);
    auto empty = co_await s.write({});
    EXPECT_EQ(empty.n, 0u);
    // The empty write returned 0 without reaching the inner stream.
    EXPECT_TRUE(inner->writes.size() == 3);
    s.close();
    EXPECT_TRUE(inner->closed);
  });
}

TEST(LimitedStreamTest, ZeroBurstFailsNonEmptyOperations) {
  runIo([]() -> asio::awaitable<void> {
    // A zero burst cannot admit any byte, so every non-empty operation fails, while an empty read
    // needs no reservation and succeeds.
    LimitedStream s(std::make_shared<RecordingStream>(), std::make_shared<Limiter>(100, 0));
    std::vector<std::byte> data(10);
    auto w = co_await s.write(data);
    EXPECT_EQ(w.err.message(), "invalid limiter burst: 0");
    auto r = co_await s.read(data);
    EXPECT_EQ(r.err.message(), "invalid limiter burst: 0");
    auto e = co_await s.read({});
    EXPECT_FALSE(e.err);
  });
}

TEST(JoinHostPortTest, BracketsIPv6) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", 80), "127.0.0.1:80");
  // A host containing colons is bracketed so that the port separator stays unambiguous; names and
  // IPv4 addresses are joined as they stand.
  EXPECT_EQ(JoinHostPort("::1", 7000), "[::1]:7000");
  EXPECT_EQ(JoinHostPort("example.com", 443), "example.com:443");
}

} // namespace
} // namespace vorn::io
