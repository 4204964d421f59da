// Session and stream behaviour over an in-memory pipe: both roles of our own implementation
// against each other, and a hand-played raw peer for protocol faults.
#include "vorn/mux/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "vorn/mux/pipe.h"
#include "vorn/mux/run.h"

namespace ostrel::base {
// Prints an Error through its fmt formatter, so that assertion messages such as `<< err` show the
// error's text.
inline std::ostream& operator<<(std::ostream& o, const Error& e) {
  return o << fmt::format("{}", e);
}
} // namespace ostrel::base

// Fatal assertion inside a coroutine.
#define CO_ASSERT_TRUE(x)                                                                          \
  do {                                                                                             \
    EXPECT_TRUE(x);                                                                                \
    if (!(x)) co_return;                                                                           \
  } while (0)

namespace vorn::mux {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ostrel::base::Error;
using testing::Pipe;
using testing::PipeEnd;
using testing::runCoro;

using Bytes = std::vector<std::uint8_t>;

// Deterministic filler: each byte is the low eight bits of one mt19937 draw, so the same size and
// seed always give the same bytes. Sender and receiver can then compare against one copy, and
// distinct seeds keep two payloads from matching by chance.
Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// The header's length is written as given and is not checked against the payload, so a test can
// declare more than it sends. A Data frame declaring 100 bytes with only 10 attached lets a test
// cut a frame in the middle.
Bytes frame(FrameType t, std::uint16_t flags, std::uint32_t id, std::uint32_t len,
            const Bytes& payload = {}) {
  // The buffer starts as exactly one header; encodeHeader fills those kHeaderSize bytes and the
  // payload is appended after them.
  Bytes b(kHeaderSize);
  encodeHeader(Header::make(t, flags, id, len), b.data());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Keeps only the error from one write call and drops the byte count. An empty Error tests false,
// which is why callers write EXPECT_FALSE(co_await wr(...)) for success.
asio::awaitable<Error> wr(std::shared_ptr<Stream> s, std::span<const std::uint8_t> b) {
  auto r = co_await s->write(std::as_bytes(b));
  co_return r.err;
}
// Turns the stream's IoResult into a Result holding either the error or the number of bytes read.
asio::awaitable<ostrel::base::Result<std::size_t>> rd(std::shared_ptr<Stream> s,
                                                      std::span<std::uint8_t> b) {
  auto r = co_await s->read(std::as_writable_bytes(b));
  if (r.err) co_return r.err;
  co_return r.n;
}

// Reads everything until EOF (or an error) from a stream.
asio::awaitable<std::pair<Bytes, Error>> readAll(std::shared_ptr<Stream> s) {
  // The result grows across reads, while the 32 KiB scratch buffer is reused for each one.
  Bytes out;
  Bytes buf(32 * 1024);
  // The loop leaves only on an error. EOF is reported as an error too, so a clean end returns all
  // bytes together with ErrEOF, and callers check is(err, ErrEOF()).
  for (;;) {
    auto r = co_await rd(s, buf);
    if (!r.ok()) co_return std::pair{out, r.error()};
    // Only the *r bytes that this read filled are appended; the rest of buf is stale data from
    // earlier reads.
    out.insert(out.end(), buf.begin(), buf.begin() + *r);
  }
}

// Both sessions of one connection, plus a view of the pipe ends they run on.
struct Pair {
  std::shared_ptr<Session> client;
  std::shared_ptr<Session> server;
  // These pointers do not own anything. The PipeEnds are moved into the sessions, and the pointers
  // are there only so a test can set faults on an end.
  PipeEnd* client_end;
  PipeEnd* server_end;
};

// reads_now: both ends offer readNow (as TLS does), so the sessions read frame by frame with
// payloads straight into their readers' buffers.
Pair makePair(asio::io_context& io, Config cc = DefaultConfig(), Config sc = DefaultConfig(),
              bool reads_now = false) {
  // Both ends share one Pipe, so bytes the client session writes are what the server session
  // reads.
  auto [a, b] = Pipe::make(io.get_executor());
  // PipeEnd::readNow returns 0 unless reads_now is set, so with the default false each session
  // reads only through readSome.
  a->reads_now = b->reads_now = reads_now;
  Pair p;
  // The raw pointers must be taken before the moves below, since a and b are empty afterwards.
  p.client_end = a.get();
  p.server_end = b.get();
  // The client takes end 0 and the server end 1, with separate configs so a test can change just
  // one side.
  p.client = Session::Client(std::move(a), cc).value();
  p.server = Session::Server(std::move(b), sc).value();
  return p;
}

// The expected bytes spell out the wire layout: version 0, type 1 for WindowUpdate, 16-bit flags
// 0x0005 for SYN|FIN, then stream id and length, each big-endian. Decoding the same bytes must
// give back every field.
TEST(HeaderTest, EncodesBigEndianFields) {
  std::uint8_t b[kHeaderSize];
  encodeHeader(Header::make(FrameType::WindowUpdate, flag::SYN | flag::FIN, 0x01020304, 0xA0B0C0D0),
               b);
  const std::uint8_t want[] = {0, 1, 0, 5, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0};
  EXPECT_EQ(0, std::memcmp(b, want, sizeof want));
  auto h = decodeHeader(b);
  EXPECT_EQ(h.frameType(), FrameType::WindowUpdate);
  EXPECT_EQ(h.flags, flag::SYN | flag::FIN);
  EXPECT_EQ(h.stream_id, 0x01020304u);
  EXPECT_EQ(h.length, 0xA0B0C0D0u);
}

// Each case changes one field of a default Config and expects VerifyConfig to name that field in
// its message.
TEST(ConfigTest, RejectsInvalidSettings) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    const char* want;
  } cases[] = {
      {"backlog", [](Config& c) { c.accept_backlog = 0; }, "backlog must be positive"},
      {"keepalive", [](Config& c) { c.keep_alive_interval = {}; },
       "keep-alive interval must be positive"},
      {"window", [](Config& c) { c.max_stream_window_size = 1000; },
       "MaxStreamWindowSize must be larger than 262144"},
      {"write timeout", [](Config& c) { c.connection_write_timeout = {}; },
       "connection write timeout must be positive"},
  };
  // A fresh Config for each case, so one case's change cannot hide the error another case expects.
  for (const auto& c : cases) {
    Config cfg;
    c.change(cfg);
    EXPECT_EQ(VerifyConfig(cfg).message(), c.want) << c.name;
  }
  // The defaults pass: an empty Error tests false.
  EXPECT_FALSE(VerifyConfig(DefaultConfig()));
  asio::io_context io;
  auto [a, b] = Pipe::make(io.get_executor());
  Config bad;
  bad.accept_backlog = -1;
  // A session is refused at construction when its config is invalid; a negative backlog is enough
  // for that.
  EXPECT_FALSE(Session::Client(std::move(a), bad).ok());
}

// Half-close in both directions on one stream, plus the id rule: client-opened streams are odd and
// server-opened streams are even.
TEST(SessionTest, EchoAndHalfCloseBothWays) {
  asio::io_context io;
  runCoro(io, [&]() -> asio::awaitable<void> {
    auto p = makePair(io);
    auto c = (co_await p.client->openStream()).value();
    EXPECT_EQ(c->id(), 1u);
    // The accepted stream reports the same id the client chose, here 1.
    auto s = (co_await p.server->acceptStream()).value();
    EXPECT_EQ(s->id(), 1u);

    Bytes hello = pattern(1000, 1);
    EXPECT_FALSE(co_await wr(c, hello));
    c->closeWrite(); // FIN after the data
    // readAll ends only at EOF, so this also checks that the FIN reaches the server after all 1000
    // bytes.
    auto [got, err] = co_await readAll(s);
    EXPECT_EQ(got, hello);
    EXPECT_TRUE(is(err, ostrel::base::ErrEOF()));
    // The client's sending side is closed, its reading side is not.
    EXPECT_TRUE(is(co_await wr(c, hello), errorOf(Errc::StreamClosed)));

    // The server's write cannot finish until the client reads and sends window updates. It
    // therefore runs in its own coroutine while this one drains the client side; awaiting it here
    // first would stall the test.
    Bytes answer = pattern(300000, 2); // more than the initial window
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          EXPECT_FALSE(co_await wr(s, answer));
          // The shutdown is awaited after the write, so the client sees EOF only after all 300000
          // bytes.
          co_await s->async_shutdown_write(asio::as_tuple(asio::use_awaitable));
        },
        asio::detached);
    auto [back, err2] = co_await readAll(c);
    EXPECT_EQ(back, answer);
    EXPECT_TRUE(is(err2, ostrel::base::ErrEOF()));
    // Each stream here is closed in both directions and fully read, so neither session still
    // counts it.
    EXPECT_EQ(p.client->numStreams(), 0u);
    EXPECT_EQ(p.server->numStreams(), 0u);

    // Server-opened streams use even ids.
    auto s2 = (co_await p.server->openStream()).value();
    EXPECT_EQ(s2->id(), 2u);
    auto c2 = (co_await p.client->acceptStream()).value();
    EXPECT_EQ(c2->id(), 2u);
    p.client->close();
    p.server->close();
  });
}

// Runs body once for each way a session may read its connection: through its own read buffer,
// and frame by frame from what the connection has at hand (as over TLS).
void inEachReadMode(
    const std::function<asio::awaitable<void>(asio::io_context&, bool reads_now)>& body) {
  // Each mode gets a fresh io_context, so no handler left over from one run can touch the other.
  // SCOPED_TRACE labels any failure with its mode.
  for (bool reads_now : {false, true}) {
    SCOPED_TRACE(reads_now ? "frame by frame" : "through the read buffer");
    asio::io_context io;
    runCoro(io, [&] { return body(io, reads_now); });
  }
}

// 8 MiB + 7 bytes through a 6 MiB window, with the server's connection reads capped at 1000 bytes.
// Frame headers and payloads are cut at places that do not line up with frame edges, and the odd
// size leaves a short last frame.
TEST(SessionTest, BulkTransferAcrossSplitReadsKeepsBytesInOrder) {
  inEachReadMode([&](asio::io_context& io, bool reads_now) -> asio::awaitable<void> {
    Config big;
    // Raised on both sides alike, since makePair passes the same config to each.
    big.max_stream_window_size = 6 * 1024 * 1024;
    auto p = makePair(io, big, big, reads_now);
    // PipeEnd applies this cap in readSome (through the direction's max_read) and in readNow
    // alike, so both read modes see split frames.
    p.server_end->faults.max_read = 1000; // headers and payloads split at odd places
    Bytes data = pattern(8 * 1024 * 1024 + 7, 3);
    auto c = (co_await p.client->openStream()).value();
    auto writer = [&]() -> asio::awaitable<void> {
      EXPECT_FALSE(co_await wr(c, data));
      // Closing after the write gives the reader its EOF, which readAll needs in order to finish.
      c->close();
    };
    asio::co_spawn(io, writer(), asio::detached);
    auto s = (co_await p.server->acceptStream()).value();
    auto [got, err] = co_await readAll(s);
    // Comparing with == inside EXPECT_TRUE prints only the sizes on failure, not two 8 MiB
    // vectors.
    EXPECT_TRUE(got == data) << "received " << got.size() << " of " << data.size();
    EXPECT_TRUE(is(err, ostrel::base::ErrEOF()));
    p.client->close();
  });
}

// Two streams share one session. One writer fills its stream's window while nobody reads that
// stream, yet the other stream's 4 MiB still flows.
TEST(SessionTest, SlowReaderBackPressuresOnlyItsOwnStream) {
  inEachReadMode([&](asio::io_context& io, bool reads_now) -> asio::awaitable<void> {
    auto p = makePair(io, DefaultConfig(), DefaultConfig(), reads_now);
    auto slow = (co_await p.client->openStream()).value();
    auto fast = (co_await p.client->openStream()).value();
    auto slow_in = (co_await p.server->acceptStream()).value();
    auto fast_in = (co_await p.server->acceptStream()).value();

    // Fill the slow stream's window: the writer stalls with part of its data taken.
    Bytes big = pattern(1024 * 1024, 4);
    bool slow_done = false;
    // The 1 MiB write cannot finish while slow_in is unread, so slow_done stays false until the
    // reader drains it.
    auto slow_writer = [&]() -> asio::awaitable<void> {
      EXPECT_FALSE(co_await wr(slow, big));
      slow_done = true;
    };
    asio::co_spawn(io, slow_writer(), asio::detached);

    Bytes data = pattern(4 * 1024 * 1024, 5);
    auto fast_writer = [&]() -> asio::awaitable<void> {
      EXPECT_FALSE(co_await wr(fast, data));
      fast->close();
    };
    asio::co_spawn(io, fast_writer(), asio::detached);
    // The fast stream finishes even though the slow stream's writer is stalled on the same
    // connection.
    auto [got, err] = co_await readAll(fast_in);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_FALSE(slow_done);
    // The server holds exactly one initial window of the slow stream's bytes. The rest waits for
    // window updates that only reading can send.
    EXPECT_EQ(slow_in->buffered(), kInitialStreamWindow);

    // Reading the slow stream releases its writer.
    Bytes all(big.size());
    // async_read keeps reading until all 1 MiB has arrived. Each read frees window, which releases
    // the stalled writer bit by bit.
    co_await asio::async_read(*slow_in, asio::buffer(all), asio::use_awaitable);
    EXPECT_EQ(all, big);
    // The writer hears back once the connection write carrying its last bytes is over.
    while (!slow_done) co_await asio::post(io, asio::use_awaitable);
    p.client->close();
  });
}

// A thousand streams open at once on one session. Each is echoed once by its own server coroutine
// and then closed by both sides.
TEST(SessionTest, ManyConcurrentStreams) {
  asio::io_context io;
  runCoro(io, [&]() -> asio::awaitable<void> {
    auto p = makePair(io);
    constexpr int kStreams = 1000;
    int echoed = 0;
    // Every accepted stream gets its own detached echo coroutine, so slow streams do not hold up
    // the accept loop.
    auto server = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kStreams; ++i) {
        auto s = (co_await p.server->acceptStream()).value();
        asio::co_spawn(
            io,
            [s]() -> asio::awaitable<void> {
              // One read of up to 64 bytes is echoed back. The messages are the decimal indices,
              // at most three characters each.
              Bytes buf(64);
              auto n = co_await rd(s, buf);
              if (n.ok()) co_await wr(s, std::span(buf.data(), *n));
              // Closing sends the FIN that ends the client's readAll for this stream.
              s->close();
            },
            asio::detached);
      }
    };
    asio::co_spawn(io, server(), asio::detached);
    std::vector<std::shared_ptr<Stream>> streams;
    // Every stream is opened before any data is sent, so all thousand are live together when the
    // count is checked.
    for (int i = 0; i < kStreams; ++i) streams.push_back((co_await p.client->openStream()).value());
    EXPECT_EQ(p.client->numStreams(), std::size_t(kStreams));
    for (int i = 0; i < kStreams; ++i) {
      std::string msg = std::to_string(i);
      co_await streams[i]->write(std::as_bytes(std::span(msg.data(), msg.size())));
    }
    for (int i = 0; i < kStreams; ++i) {
      auto [got, err] = co_await readAll(streams[i]);
      // A stream counts only if exactly its own index comes back, which catches crossed streams as
      // well as lost bytes.
      if (std::string(got.begin(), got.end()) == std::to_string(i)) ++echoed;
      streams[i]->close();
    }
    EXPECT_EQ(echoed, kStreams);
    // Both halves of every stream are closed by now, so the client session has dropped them all.
    EXPECT_EQ(p.client->numStreams(), 0u);
    p.client->close();
  });
}

// Three operations block on the client: a read, a write and an accept. One closeWith must wake
// them all, each with the error its kind reports.
TEST(SessionTest, CloseWakesEveryWaiterWithItsReason) {
  asio::io_context io;
  runCoro(io, [&]() -> asio::awaitable<void> {
    auto p = makePair(io);
    auto c = (co_await p.client->openStream()).value();
    auto s = (co_await p.server->acceptStream()).value();
    // The server fills the client's window so that a client write also waits.
    Bytes fill(kInitialStreamWindow);
    // The client writes one whole initial window that the server never reads. Its send window is
    // now used up, so the 10-byte write below has to wait.
    co_await wr(c, fill);

    Error read_err, write_err, accept_err;
    int woke = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          Bytes b(10);
          read_err = (co_await rd(c, b)).error();
          ++woke;
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          write_err = co_await wr(c, Bytes(10));
          ++woke;
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          accept_err = (co_await p.client->acceptStream()).error();
          ++woke;
        },
        asio::detached);
    // One yield lets the three spawned coroutines start and block before the session is closed.
    co_await asio::post(io, asio::use_awaitable);
    // The reason reaches accept and closeError unchanged, while stream reads and writes report
    // SessionShutdown.
    p.client->closeWith(Error::New("test reason"));
    // Because the second close changes nothing, closeError below still holds the first reason.
    p.client->close(); // second close changes nothing
    while (woke < 3) co_await asio::post(io, asio::use_awaitable);
    EXPECT_TRUE(is(read_err, errorOf(Errc::SessionShutdown))) << read_err;
    EXPECT_TRUE(is(write_err, errorOf(Errc::SessionShutdown))) << write_err;
    EXPECT_EQ(accept_err.message(), "test reason");
    EXPECT_EQ(p.client->closeError().message(), "test reason");
    // Opening after close fails at once instead of waiting.
    EXPECT_TRUE(is((co_await p.client->openStream()).error(), errorOf(Errc::SessionShutdown)));
    // The peer sees the Go Away and the connection end; its stream fails instead of hanging.
    co_await p.server->waitClosed();
    auto [got, err] = co_await readAll(s);
    EXPECT_TRUE(is(err, errorOf(Errc::SessionShutdown))) << err;
  });
}

// A reset fails both ends of the stream with ConnectionReset, yet leaves the session running.
TEST(SessionTest, ResetStreamFailsBothEnds) {
  asio::io_context io;
  runCoro(io, [&]() -> asio::awaitable<void> {
    auto p = makePair(io);
    auto c = (co_await p.client->openStream()).value();
    auto s = (co_await p.server->acceptStream()).value();
    // reset does not wait; the server learns of it through the frame it sends.
    c->reset();
    auto [got, err] = co_await readAll(s);
    EXPECT_TRUE(is(err, errorOf(Errc::ConnectionReset))) << err;
    EXPECT_TRUE(is(co_await wr(s, Bytes(5)), errorOf(Errc::ConnectionReset)));
    EXPECT_TRUE(is(co_await wr(c, Bytes(5)), errorOf(Errc::ConnectionReset)));
    EXPECT_FALSE(p.client->isClosed());
    p.client->close();
  });
}

// Races a read on an idle stream against a 1 ms timer. The read must give way when it is
// cancelled, and the stream must still work after that.
TEST(SessionTest, PendingReadIsCancellable) {
  inEachReadMode([&](asio::io_context& io, bool reads_now) -> asio::awaitable<void> {
    auto p = makePair(io, DefaultConfig(), DefaultConfig(), reads_now);
    auto c = (co_await p.client->openStream()).value();
    asio::steady_timer t(io, std::chrono::milliseconds(1));
    Bytes b(10);
    // The operator|| cancels whichever side is still pending when the other finishes. Index 1
    // means the timer won, so the read was cancelled.
    auto r = co_await (rd(c, b) || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);
    // The stream is still usable afterwards.
    auto s = (co_await p.server->acceptStream()).value();
    const Bytes three(3, 7);
    co_await wr(s, three);
    // The cancelled read left nothing behind, so this read takes the 3 bytes the server sent.
    auto n = co_await rd(c, b);
    EXPECT_EQ(n.value(), 3u);
    p.client->close();
  });
}

// Pings are answered both ways. After the server's Go Away, the client may open no more streams,
// yet its session stays open.
TEST(SessionTest, PingAndGoAway) {
  asio::io_context io;
  runCoro(io, [&]() -> asio::awaitable<void> {
    auto p = makePair(io);
    EXPECT_TRUE((co_await p.client->ping()).ok());
    EXPECT_TRUE((co_await p.server->ping()).ok());
    p.server->goAway();
    // The pipe delivers bytes in order, so once the pong arrives the Go Away sent before it has
    // been handled.
    co_await p.client->ping(); // the Go Away has arrived once the ping is answered
    EXPECT_TRUE(is((co_await p.client->openStream()).error(), errorOf(Errc::RemoteGoAway)));
    EXPECT_FALSE(p.client->isClosed());
    p.client->close();
  });
}

// --- A raw peer played by hand -----------------------------------------------------------------

struct RawPeer {
  // The session under test; the test plays its peer by hand through the pipe's other end.
  std::shared_ptr<Session> session;
  PipeEnd* peer; // the raw end the test reads and writes
  // Owning the raw end keeps it open. PipeEnd's destructor calls close, which the session would
  // read as the connection ending.
  std::unique_ptr<PipeEnd> peer_owner;

  asio::awaitable<void> send(const Bytes& b) {
    // The session may hang up before it has read everything; that is not the test's failure.
    co_await asio::async_write(*peer, asio::buffer(b), asio::as_tuple(asio::use_awaitable));
  }
  // Reads frames until one of type t arrives (or the connection ends).
  asio::awaitable<std::optional<Header>> expect(FrameType t) {
    // Headers are read one at a time. Only Data frames carry a payload here, so only theirs is
    // skipped to reach the next header.
    for (;;) {
      std::uint8_t h[kHeaderSize];
      auto [ec, n] =
          co_await asio::async_read(*peer, asio::buffer(h), asio::as_tuple(asio::use_awaitable));
      // Returns nullopt on EOF or error, so callers must check has_value before using the header.
      if (ec) co_return std::nullopt;
      Header hd = decodeHeader(h);
      if (hd.frameType() == FrameType::Data && hd.length > 0) {
        Bytes skip(hd.length);
        // The payload is read and thrown away; without this, its bytes would be decoded as the
        // next header.
        co_await asio::async_read(*peer, asio::buffer(skip), asio::as_tuple(asio::use_awaitable));
      }
      if (hd.frameType() == t) co_return hd;
    }
  }
};

RawPeer makeRaw(asio::io_context& io, bool client, Config cfg = DefaultConfig(),
                bool reads_now = false) {
  // The session runs on end a, and the test keeps end b. reads_now is set only on a, since it
  // affects only how the session reads.
  auto [a, b] = Pipe::make(io.get_executor());
  a->reads_now = reads_now;
  RawPeer r;
  r.peer = b.get();
  r.peer_owner = std::move(b);
  r.session = client ? Session::Client(std::move(a), cfg).value()
                     : Session::Server(std::move(a), cfg).value();
  return r;
}

// A server session is fed raw bytes. Each case must close the session with a given error, and some
// cases must also make it send a Go Away carrying ProtocolError.
TEST(SessionFaultTest, ProtocolErrorsEndTheSession) {
  struct Case {
    const char* name;
    Bytes input;
    std::string want_error;
    bool want_goaway; // a Go Away (protocol error) is sent to the peer
  } cases[] = {
      {"invalid version", Bytes{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, "invalid protocol version",
       true},
      {"unknown frame type", Bytes{0, 7, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, "invalid msg type", true},
      {"window overrun",
       [] {
         // Declares one byte more than the initial window on a new stream (SYN).
         auto b = frame(FrameType::Data, flag::SYN, 1, kInitialStreamWindow + 1);
         // The resize appends that many zero bytes as the payload, so the whole frame really
         // arrives and overruns the window.
         b.resize(b.size() + kInitialStreamWindow + 1);
         return b;
       }(),
       "recv window exceeded", true},
      {"duplicate stream",
       [] {
         // The same stream id opened twice with SYN.
         auto b = frame(FrameType::WindowUpdate, flag::SYN, 1, 0);
         auto c = frame(FrameType::WindowUpdate, flag::SYN, 1, 0);
         b.insert(b.end(), c.begin(), c.end());
         return b;
       }(),
       "duplicate stream initiated", true},
      {"double FIN",
       [] {
         // The first frame opens the stream and closes it at once with FIN; the second FIN for
         // that stream is the fault.
         auto b = frame(FrameType::WindowUpdate, flag::SYN | flag::FIN, 1, 0);
         auto c = frame(FrameType::WindowUpdate, flag::FIN, 1, 0);
         b.insert(b.end(), c.begin(), c.end());
         return b;
       }(),
       "unexpected flag", true},
      {"peer protocol error", frame(FrameType::GoAway, 0, 0, 1), "yamux protocol error", false},
      {"peer internal error", frame(FrameType::GoAway, 0, 0, 2), "remote yamux internal error",
       false},
      {"unknown go away code", frame(FrameType::GoAway, 0, 0, 9), "unexpected go away received",
       false},
      {"truncated header", Bytes{0, 0, 0}, "EOF", false},
  };
  // A fresh io_context and session for each case, so one case's shutdown cannot leak into the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    runCoro(io, [&]() -> asio::awaitable<void> {
      auto r = makeRaw(io, false);
      co_await r.send(c.input);
      // Three bytes alone are not a header, so without closing, the session would wait for more.
      // Closing marks the session's incoming direction write_closed, so its read ends with EOF.
      if (std::string(c.name) == "truncated header") r.peer->close();
      co_await r.session->waitClosed();
      EXPECT_EQ(r.session->closeError().message(), c.want_error);
      if (c.want_goaway) {
        // expect skips any frames sent before the Go Away.
        auto h = co_await r.expect(FrameType::GoAway);
        CO_ASSERT_TRUE(h.has_value());
        // A Go Away carries its code in the length field.
        EXPECT_EQ(h->length, static_cast<std::uint32_t>(GoAwayCode::ProtocolError));
      }
      // Nothing hangs afterwards: accept fails at once.
      EXPECT_FALSE((co_await r.session->acceptStream()).ok());
    });
  }
}

// Failures are injected on the client's own connection end, at the 1st or 3rd read or the 1st or
// 2nd write. Traffic must surface the error, and both sessions must then close without hanging.
TEST(SessionFaultTest, FailedConnectionIoEndsTheSession) {
  struct Case {
    const char* name;
    int fail_read_at;
    int fail_write_at;
  } cases[] = {
      {"first read", 1, 0},
      {"third read", 3, 0},
      {"first write", 0, 1},
      {"second write", 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    runCoro(io, [&]() -> asio::awaitable<void> {
      auto [a, b] = Pipe::make(io.get_executor());
      a->faults.fail_read_at = c.fail_read_at;
      a->faults.fail_write_at = c.fail_write_at;
      auto client = Session::Client(std::move(a)).value();
      auto server = Session::Server(std::move(b)).value();
      // Traffic until the fault hits; every operation ends with an error, none hangs. The echo
      // loop may outlive this coroutine, so it holds its own reference to the server.
      auto echo = [](std::shared_ptr<Session> server) -> asio::awaitable<void> {
        for (;;) {
          auto s = co_await server->acceptStream();
          // Accept fails once the server session ends, which stops the loop.
          if (!s.ok()) co_return;
          auto st = *s;
          Bytes buf(100);
          while (true) {
            auto n = co_await rd(st, buf);
            if (!n.ok()) break;
            // wr returns a non-empty Error on failure, so any failed write leaves this stream.
            if (co_await wr(st, std::span(buf.data(), *n))) break;
          }
        }
      };
      asio::co_spawn(io, echo(server), asio::detached);
      Error last;
      // Stops at the first error. Fifty open, write and read rounds give every fault case enough
      // connection I/O to reach its read or write.
      for (int i = 0; i < 50 && !last; ++i) {
        auto s = co_await client->openStream();
        if (!s.ok()) {
          last = s.error();
          break;
        }
        const Bytes ten(10, 1);
        if (auto e = co_await wr(*s, ten)) {
          last = e;
          break;
        }
        Bytes buf(10);
        auto n = co_await rd((*s), buf);
        if (!n.ok()) last = n.error();
      }
      EXPECT_TRUE(last) << "fault never surfaced";
      // Both sessions are awaited: the server ends too, since the client's failure cuts the
      // connection.
      co_await client->waitClosed();
      co_await server->waitClosed();
      EXPECT_TRUE(client->closeError());
    });
  }
}

// The connection ends halfway through a Data frame. The session and the stream must both be freed
// once runCoro is done.
TEST(SessionFaultTest, ConnectionLostInsideADataFrameReleasesSessionAndStream) {
  // The stream that was receiving the cut frame holds the session; neither may outlive the end.
  for (bool reads_now : {false, true}) {
    SCOPED_TRACE(reads_now ? "frame by frame" : "through the read buffer");
    asio::io_context io;
    std::weak_ptr<Session> session;
    std::weak_ptr<Stream> stream;
    runCoro(io, [&]() -> asio::awaitable<void> {
      auto r = makeRaw(io, false, DefaultConfig(), reads_now);
      const Bytes open = frame(FrameType::WindowUpdate, flag::SYN, 1, 0);
      co_await r.send(open);
      auto s = (co_await r.session->acceptStream()).value();
      // The header declares 100 bytes, but only 10 follow, so the session is left inside this
      // frame's payload.
      const Bytes part = frame(FrameType::Data, 0, 1, 100, Bytes(10, 7)); // 10 of 100 bytes
      co_await r.send(part);
      while (s->buffered() < 10) co_await asio::post(io, asio::use_awaitable);
      // Closing the raw end gives the session EOF in the middle of the frame.
      r.peer->close();
      co_await r.session->waitClosed();
      // The weak pointers are set last; the coroutine's own shared_ptrs r and s are released when
      // it ends.
      session = r.session;
      stream = s;
    });
    // Checked after runCoro, whose final poll lets the closed session's loops finish. Anything
    // still alive then is held by something outside the test.
    EXPECT_TRUE(stream.expired());
    EXPECT_TRUE(session.expired());
  }
}

// Data for a stream id that was never opened is dropped without harm. Later frames for a real
// stream still arrive intact.
TEST(SessionFaultTest, DataForUnknownStreamIsDiscarded) {
  inEachReadMode([&](asio::io_context& io, bool reads_now) -> asio::awaitable<void> {
    auto r = makeRaw(io, false, DefaultConfig(), reads_now);
    const Bytes five(5, 1), two(2, 8);
    // Stream 9 was never opened with SYN, so its 5 bytes must not appear anywhere.
    co_await r.send(frame(FrameType::Data, 0, 9, 5, five));
    co_await r.send(frame(FrameType::WindowUpdate, flag::SYN, 1, 0));
    co_await r.send(frame(FrameType::Data, 0, 1, 2, two));
    auto s = (co_await r.session->acceptStream()).value();
    Bytes b(10);
    auto n = co_await rd(s, b);
    CO_ASSERT_TRUE(n.ok());
    // Only the two bytes sent on stream 1 come back, not the five sent on stream 9.
    EXPECT_EQ(Bytes(b.begin(), b.begin() + *n), two);
    EXPECT_FALSE(r.session->isClosed());
    r.session->close();
  });
}

// With a backlog of 2 and nothing accepted, a third incoming SYN is refused with a reset, and the
// session stays up.
TEST(SessionFaultTest, BacklogOverflowIsRefusedWithReset) {
  asio::io_context io;
  runCoro(io, [&]() -> asio::awaitable<void> {
    Config cfg;
    cfg.accept_backlog = 2;
    auto r = makeRaw(io, false, cfg);
    // Streams 1 and 3 fill the backlog, so stream 5 is the one over the limit.
    for (std::uint32_t id : {1u, 3u, 5u})
      co_await r.send(frame(FrameType::WindowUpdate, flag::SYN, id, 0));
    // The first WindowUpdate the session sends is the refusal of stream 5, carrying RST.
    auto h = co_await r.expect(FrameType::WindowUpdate);
    CO_ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->stream_id, 5u);
    EXPECT_TRUE(h->has(flag::RST));
    r.session->close();
  });
}

// Openers beyond the backlog of unacknowledged streams wait their turn: each acknowledgement lets
// the oldest waiting opener through and no other, and a cancelled opener leaves the queue.
TEST(SessionTest, OpenersBeyondTheBacklogGetThroughInOrder) {
  // The raw peer never acknowledges on its own, so nothing leaves the backlog until the test sends
  // an ACK.
  asio::io_context io;
  runCoro(io, [&]() -> asio::awaitable<void> {
    Config cfg;
    // Keep-alive is off so that no Ping goes out and the session's only frames are the ones the
    // test expects.
    cfg.enable_keep_alive = false;
    cfg.accept_backlog = 2;
    auto r = makeRaw(io, true, cfg);
    std::vector<std::shared_ptr<Stream>> open;
    open.push_back((co_await r.session->openStream()).value());
    open.push_back((co_await r.session->openStream()).value());
    // The two streams opened first send SYNs 1 and 3. No ACK has come yet, so the backlog of 2 is
    // full.
    for (std::uint32_t id : {1u, 3u}) {
      auto syn = co_await r.expect(FrameType::WindowUpdate);
      CO_ASSERT_TRUE(syn.has_value());
      EXPECT_EQ(syn->stream_id, id);
    }

    constexpr int kWaiting = 5;
    constexpr int kCancelled = 2;
    std::vector<std::uint32_t> got(kWaiting, 0); // the id each opener received
    std::vector<Error> errs(kWaiting);
    int done = 0;
    // Records the id the opener received, or its error, in its own slot.
    auto opener = [&](int i) -> asio::awaitable<void> {
      auto s = co_await r.session->openStream();
      if (s.ok()) {
        got[i] = (*s)->id();
        open.push_back(*s);
      } else {
        errs[i] = s.error();
      }
      ++done;
    };
    asio::cancellation_signal cancel;
    for (int i = 0; i < kWaiting; ++i) {
      // Only opener 2 is bound to the cancellation signal; the others stay in the queue.
      if (i == kCancelled)
        asio::co_spawn(io, opener(i), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
      else
        asio::co_spawn(io, opener(i), asio::detached);
    }
    // Ten yields give every opener a chance to run. None may finish while the backlog is full.
    for (int i = 0; i < 10; ++i) co_await asio::post(io, asio::use_awaitable);
    EXPECT_EQ(done, 0) << "an opener went past a full backlog";
    // A terminal cancellation ends opener 2 with an error. It is the only one that can finish at
    // this point.
    cancel.emit(asio::cancellation_type::terminal);
    while (done < 1) co_await asio::post(io, asio::use_awaitable);
    EXPECT_TRUE(errs[kCancelled]);

    // Acknowledge one stream at a time; each lets exactly the next opener in line send its SYN.
    const std::vector<std::uint32_t> want = {5, 7, 0, 9, 11};
    std::uint32_t ack = 1;
    for (int i = 0; i < kWaiting; ++i) {
      if (i == kCancelled) continue;
      // ACKs follow the SYN order 1, 3, 5, 7, so each one acknowledges the oldest stream still
      // waiting.
      co_await r.send(frame(FrameType::WindowUpdate, flag::ACK, ack, 0));
      ack += 2;
      auto syn = co_await r.expect(FrameType::WindowUpdate);
      CO_ASSERT_TRUE(syn.has_value());
      EXPECT_TRUE(syn->has(flag::SYN));
      EXPECT_EQ(syn->stream_id, want[i]);
      while (got[i] == 0 && !errs[i]) co_await asio::post(io, asio::use_awaitable);
      // Every later opener still has nothing, which shows that one ACK released exactly one
      // opener.
      for (int j = i + 1; j < kWaiting; ++j) EXPECT_EQ(got[j], 0u) << "opener " << j;
    }
    // The cancelled opener's slot stays 0, matching the 0 in want.
    EXPECT_EQ(got, want);
    EXPECT_EQ(done, kWaiting);
    r.session->close();
  });
}

// With a backlog of 1 filled by an unacknowledged stream, four openers wait. Closing the session
// must fail all four with SessionShutdown.
TEST(SessionTest, CloseFailsEveryWaitingOpener) {
  asio::io_context io;
  runCoro(io, [&]() -> asio::awaitable<void> {
    Config cfg;
    cfg.enable_keep_alive = false;
    cfg.accept_backlog = 1;
    auto r = makeRaw(io, true, cfg);
    auto first = (co_await r.session->openStream()).value(); // never acknowledged
    constexpr int kWaiting = 4;
    std::vector<Error> errs(kWaiting);
    int done = 0;
    auto opener = [&](int i) -> asio::awaitable<void> {
      auto s = co_await r.session->openStream();
      // A success is recorded as an error with a different message, so it fails the check below as
      // well.
      errs[i] = s.ok() ? Error::New("opened") : s.error();
      ++done;
    };
    for (int i = 0; i < kWaiting; ++i) asio::co_spawn(io, opener(i), asio::detached);
    // The openers must still be waiting after ten yields, since the backlog is full.
    for (int i = 0; i < 10; ++i) co_await asio::post(io, asio::use_awaitable);
    EXPECT_EQ(done, 0);
    r.session->close();
    while (done < kWaiting) co_await asio::post(io, asio::use_awaitable);
    for (const auto& e : errs) EXPECT_TRUE(is(e, errorOf(Errc::SessionShutdown))) << e;
  });
}

// A message written as many small buffers (Beast writes a header as one buffer per field) goes
// out in one Data frame, not one frame per buffer; a sequence longer than one write takes
// carries on with the next write, every byte in order.
TEST(SessionTest, BufferSequenceGoesOutAsOneFrame) {
  struct Case {
    const char* name;
    std::size_t buffers;
    std::size_t max_frames;
  } cases[] = {
      {"a header", 12, 1},
      {"more buffers than one write gathers", 3 * ostrel::base::GatherBuffers::kMax + 1, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    runCoro(io, [&]() -> asio::awaitable<void> {
      Config cfg;
      cfg.enable_keep_alive = false;
      auto r = makeRaw(io, true, cfg);
      auto s = (co_await r.session->openStream()).value();
      std::vector<Bytes> pieces;
      std::vector<asio::const_buffer> seq;
      Bytes want;
      for (std::size_t i = 0; i < c.buffers; ++i) {
        // Each piece gets its own size, 10 + i bytes, and its own seed, so a piece out of place
        // breaks the comparison.
        pieces.push_back(pattern(10 + i, static_cast<std::uint32_t>(i)));
        want.insert(want.end(), pieces.back().begin(), pieces.back().end());
      }
      for (const auto& p : pieces) seq.push_back(asio::buffer(p));
      // async_write walks the whole sequence and returns only when every byte has been taken.
      auto [ec, n] = co_await asio::async_write(*s, seq, asio::as_tuple(asio::use_awaitable));
      EXPECT_FALSE(ec);
      EXPECT_EQ(n, want.size());

      Bytes got;
      std::size_t frames = 0;
      // Frames are read until all the expected bytes have come.
      while (got.size() < want.size()) {
        std::uint8_t h[kHeaderSize];
        auto [hec, hn] = co_await asio::async_read(*r.peer, asio::buffer(h),
                                                   asio::as_tuple(asio::use_awaitable));
        CO_ASSERT_TRUE(!hec);
        Header hd = decodeHeader(h);
        // Non-Data frames such as the stream's SYN carry no payload here, so skipping their header
        // is enough.
        if (hd.frameType() != FrameType::Data) continue;
        ++frames;
        Bytes payload(hd.length);
        co_await asio::async_read(*r.peer, asio::buffer(payload), asio::use_awaitable);
        got.insert(got.end(), payload.begin(), payload.end());
      }
      EXPECT_EQ(got, want);
      // Frames are counted, not sizes: the fewer frames, the more buffers each write gathered.
      EXPECT_LE(frames, c.max_frames);
      r.session->close();
    });
  }
}

// Large payloads go to the connection from the writer's own buffer, so a write may report only
// once the connection has taken them, whatever ends it: all taken, cancelled, the stream reset
// or closed. Whatever the writer does with its buffer after that must not reach the wire.
TEST(SessionTest, WriterBufferIsLeftAloneOnceTheWriteReports) {
  enum class End { Taken, Cancelled, Reset, Closed };
  struct Case {
    const char* name;
    End end;
  } cases[] = {
      {"all taken", End::Taken},
      {"cancelled while the connection is full", End::Cancelled},
      {"stream reset while the connection is full", End::Reset},
      {"stream closed while the connection is full", End::Closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    runCoro(io, [&]() -> asio::awaitable<void> {
      // A small pipe nobody reads at first: the session's connection write stalls.
      auto [a, b] = Pipe::make(io.get_executor(), 4096);
      PipeEnd* peer = b.get();
      Config cfg;
      cfg.enable_keep_alive = false;
      auto session = Session::Client(std::move(a), cfg).value();
      auto s = (co_await session->openStream()).value();

      // sent stays untouched as the reference. buf is the copy handed to the session, which the
      // handler overwrites.
      const Bytes sent = pattern(200 * 1024, 7);
      Bytes buf = sent;
      asio::cancellation_signal cancel;
      bool reported = false;
      std::size_t taken = 0;
      // This uses the bare async_write_some, so the completion handler can bind a cancellation
      // slot and act the moment the write reports.
      s->async_write_some(asio::buffer(buf),
                          asio::bind_cancellation_slot(
                              cancel.slot(), [&](boost::system::error_code, std::size_t n) {
                                reported = true;
                                taken = n;
                                // Overwriting buf at report time makes any later read of it by the
                                // session put 0xEE bytes on the wire, which the comparison below
                                // would catch.
                                std::fill(buf.begin(), buf.end(), std::uint8_t{0xEE});
                              }));
      // Twenty yields give the session every chance to report early. It must not, since the
      // connection write is still stalled on buf.
      for (int i = 0; i < 20; ++i) co_await asio::post(io, asio::use_awaitable);
      EXPECT_FALSE(reported) << "reported while the connection still reads the buffer";
      switch (c.end) {
      case End::Taken:
        break;
      case End::Cancelled:
        cancel.emit(asio::cancellation_type::terminal);
        break;
      case End::Reset:
        s->reset();
        break;
      case End::Closed:
        s->close();
        break;
      }
      // Even after cancel, reset or close, the report has to wait: the connection still holds buf
      // until the peer drains it.
      for (int i = 0; i < 20; ++i) co_await asio::post(io, asio::use_awaitable);
      if (c.end != End::Taken) {
        EXPECT_FALSE(reported);
      }

      // The peer drains the connection: every Data byte must be the writer's original.
      Bytes got;
      // The peer reads until the writer has reported. Each drained frame lets the stalled
      // connection write move on.
      while (!reported) {
        std::uint8_t h[kHeaderSize];
        auto [ec, n] =
            co_await asio::async_read(*peer, asio::buffer(h), asio::as_tuple(asio::use_awaitable));
        CO_ASSERT_TRUE(!ec);
        Header hd = decodeHeader(h);
        // Skips frames that carry no payload bytes, such as the SYN or a zero-length Data frame.
        if (hd.frameType() != FrameType::Data || hd.length == 0) continue;
        Bytes payload(hd.length);
        co_await asio::async_read(*peer, asio::buffer(payload), asio::use_awaitable);
        got.insert(got.end(), payload.begin(), payload.end());
        // The report follows the connection write's end by a few handlers.
        for (int i = 0; i < 10 && !reported; ++i) co_await asio::post(io, asio::use_awaitable);
      }
      EXPECT_GT(taken, 0u);
      // The wire carried exactly the number of bytes the write reported, and none after the
      // report.
      EXPECT_EQ(got.size(), taken);
      CO_ASSERT_TRUE(got.size() <= sent.size());
      // Every byte on the wire is from the original, so none came from buf after it was
      // overwritten.
      EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin()));
      session->close();
    });
  }
}

// Keep-alive runs every 20 ms, with a 50 ms connection write timeout. The raw peer reads the Ping
// but never answers it, so the session must close with KeepAliveTimeout.
TEST(SessionFaultTest, UnansweredKeepAliveEndsTheSession) {
  asio::io_context io;
  runCoro(io, [&]() -> asio::awaitable<void> {
    Config cfg;
    cfg.keep_alive_interval = std::chrono::milliseconds(20);
    cfg.connection_write_timeout = std::chrono::milliseconds(50);
    auto r = makeRaw(io, true, cfg);
    // A keep-alive request carries SYN; the session waits for the answering Ping.
    auto h = co_await r.expect(FrameType::Ping); // seen, never answered
    CO_ASSERT_TRUE(h.has_value());
    EXPECT_TRUE(h->has(flag::SYN));
    co_await r.session->waitClosed();
    EXPECT_TRUE(is(r.session->closeError(), errorOf(Errc::KeepAliveTimeout)));
  });
}

// The raw peer never acknowledges the stream's SYN. After the 20 ms open timeout, the session must
// end with Timeout.
TEST(SessionFaultTest, UnacknowledgedOpenEndsTheSession) {
  asio::io_context io;
  runCoro(io, [&]() -> asio::awaitable<void> {
    Config cfg;
    cfg.enable_keep_alive = false;
    cfg.stream_open_timeout = std::chrono::milliseconds(20);
    auto r = makeRaw(io, true, cfg);
    auto s = (co_await r.session->openStream()).value();
    Bytes b(1);
    // The stream read fails instead of waiting forever on the stream that was never acknowledged.
    auto n = co_await rd(s, b);
    EXPECT_FALSE(n.ok());
    co_await r.session->waitClosed();
    EXPECT_TRUE(is(r.session->closeError(), errorOf(Errc::Timeout))) << r.session->closeError();
  });
}

// After the local close, the peer never sends its FIN. Once the 20 ms close timeout passes, the
// session resets the stream and forgets it, but stays open itself.
TEST(SessionFaultTest, StreamNotClosedByPeerIsReset) {
  asio::io_context io;
  runCoro(io, [&]() -> asio::awaitable<void> {
    Config cfg;
    cfg.enable_keep_alive = false;
    cfg.stream_close_timeout = std::chrono::milliseconds(20);
    auto r = makeRaw(io, true, cfg);
    auto s = (co_await r.session->openStream()).value();
    auto syn = co_await r.expect(FrameType::WindowUpdate);
    EXPECT_TRUE(syn->has(flag::SYN));
    // The ACK completes the open, so only the missing FIN from the peer is left to time out.
    co_await r.send(frame(FrameType::WindowUpdate, flag::ACK, s->id(), 0));
    s->close();
    // Closing sends a FIN on a WindowUpdate frame before the timeout starts.
    auto fin = co_await r.expect(FrameType::WindowUpdate);
    EXPECT_TRUE(fin->has(flag::FIN));
    auto rst = co_await r.expect(FrameType::WindowUpdate);
    CO_ASSERT_TRUE(rst.has_value());
    EXPECT_TRUE(rst->has(flag::RST));
    EXPECT_EQ(rst->stream_id, s->id());
    // After the RST the stream no longer counts, even though the peer never closed its side.
    EXPECT_EQ(r.session->numStreams(), 0u);
    EXPECT_FALSE(r.session->isClosed());
    r.session->close();
  });
}

TEST(SessionFaultTest, StalledConnectionWriteEndsTheSession) {
  asio::io_context io;
  runCoro(io, [&]() -> asio::awaitable<void> {
    // Only 1024 bytes fit in the unread queue. b stays in scope, so the connection stays open but
    // stalled rather than closed.
    auto [a, b] = Pipe::make(io.get_executor(), 1024); // nobody reads b
    Config cfg;
    cfg.enable_keep_alive = false;
    // Keep-alive is off, so the write timeout is the only thing that can end this session.
    cfg.connection_write_timeout = std::chrono::milliseconds(30);
    auto session = Session::Client(std::move(a), cfg).value();
    auto s = (co_await session->openStream()).value();
    // The connection write carrying the data never ends; the writer is answered once the
    // session gives up on it.
    co_await wr(s, Bytes(100000));
    co_await session->waitClosed();
    // The session closes for the stalled write, not for any read-side error.
    EXPECT_TRUE(is(session->closeError(), errorOf(Errc::ConnectionWriteTimeout)))
        << session->closeError();
  });
}

} // namespace
} // namespace vorn::mux
