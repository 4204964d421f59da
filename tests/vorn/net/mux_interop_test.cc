// Our multiplexer against the reference implementation (a Go program built from Debian
// packages): our client against its server, and its client against our server.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>

#include "vorn/mux/run.h"
#include "vorn/mux/session.h"
#include "vorn/net/conn.h"
#include "vorn/net/peer.h"

namespace vorn::mux {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using ostrel::base::Error;
using testing::Child;
using testing::runCoro;

// SHA-256 over a stream of chunks.
class Sha256 {
public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string hex() {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    std::string s;
    for (unsigned i = 0; i < len; ++i) s += fmt::format("{:02x}", md[i]);
    return s;
  }

private:
  EVP_MD_CTX* ctx_;
};

// Writes `size` pseudo-random bytes (then FIN) while reading the echo; compares digests.
asio::awaitable<Error> echoCheck(std::shared_ptr<Stream> s, std::size_t size, std::uint32_t seed) {
  std::vector<std::byte> chunk(64 * 1024);
  std::mt19937 rng(seed);
  for (auto& b : chunk) b = static_cast<std::byte>(rng());
  Sha256 sent, got;
  Error write_err;
  bool write_done = false;
  asio::co_spawn(
      s->get_executor(),
      [&, s]() -> asio::awaitable<void> {
        std::size_t left = size, off = 0;
        while (left > 0) {
          std::size_t n = std::min(left, chunk.size() - off % 997);
          std::span<const std::byte> part(chunk.data() + off % 997, n);
          sent.update(part.data(), part.size());
          auto r = co_await s->write(part);
          if (r.err) {
            write_err = r.err;
            break;
          }
          left -= n;
          off += 13;
        }
        s->closeWrite();
        write_done = true;
      },
      asio::detached);
  std::vector<std::byte> buf(64 * 1024);
  std::size_t total = 0;
  Error read_err;
  for (;;) {
    auto r = co_await s->read(buf);
    got.update(buf.data(), r.n);
    total += r.n;
    if (r.err) {
      if (!is(r.err, ostrel::base::ErrEOF())) read_err = r.err;
      break;
    }
  }
  // The writer works on this frame's locals, so it has to be done before we return.
  while (!write_done) co_await asio::post(s->get_executor(), asio::use_awaitable);
  if (read_err) co_return read_err;
  if (write_err) co_return write_err;
  if (total != size)
    co_return ostrel::base::errorf("echo of {} bytes came back as {}", size, total);
  if (sent.hex() != got.hex()) co_return Error::New("echo differs from what was sent");
  co_return Error();
}

// Our side's echo of every stream (the server role for the reference client).
asio::awaitable<void> echoAll(std::shared_ptr<Session> session) {
  for (;;) {
    auto s = co_await session->acceptStream();
    if (!s.ok()) co_return;
    asio::co_spawn(
        session->get_executor(),
        [st = *s]() -> asio::awaitable<void> {
          std::vector<std::byte> buf(64 * 1024);
          for (;;) {
            auto r = co_await st->read(buf);
            if (r.n > 0 && (co_await st->write(std::span(buf.data(), r.n))).err) break;
            if (r.err) break;
          }
          st->closeWrite();
        },
        asio::detached);
  }
}

class MuxInteropTest : public ::testing::Test {
protected:
  void SetUp() override {
    peer_ = testing::yamuxPeer();
    REQUIRE_PEER(!peer_.empty(), "the reference yamux program (golang-go, "
                                 "golang-github-hashicorp-yamux-dev)");
  }

  // Starts the reference server and returns our client session connected to it.
  asio::awaitable<std::shared_ptr<Session>> clientToReference(std::vector<std::string> args,
                                                              Config cfg = DefaultConfig()) {
    std::vector<std::string> argv;
    for (const char* a : {"-mode", "server", "-window", "6291456"}) argv.push_back(a);
    argv.insert(argv.begin(), peer_);
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = std::make_unique<Child>(argv);
    int port = std::atoi(child_->line().c_str());
    EXPECT_GT(port, 0);
    tcp::socket sock(io_);
    co_await sock.async_connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
        asio::use_awaitable);
    cfg.max_stream_window_size = 6 * 1024 * 1024;
    co_return Session::Client(std::make_unique<net::TcpConn>(std::move(sock)), cfg).value();
  }

  asio::io_context io_;
  std::string peer_;
  std::unique_ptr<Child> child_;
};

TEST_F(MuxInteropTest, ClientAgainstReferenceServer) {
  runCoro(io_, [&]() -> asio::awaitable<void> {
    auto session = co_await clientToReference(std::vector<std::string>());

    // 1000 streams at once.
    std::vector<std::shared_ptr<Stream>> streams;
    for (int i = 0; i < 1000; ++i) streams.push_back((co_await session->openStream()).value());
    int done = 0, failed = 0;
    for (int i = 0; i < 1000; ++i) {
      asio::co_spawn(
          io_,
          [&, s = streams[i], i]() -> asio::awaitable<void> {
            if (co_await echoCheck(s, 1000 + i, i)) ++failed;
            ++done;
          },
          asio::detached);
    }
    while (done < 1000) co_await asio::post(io_, asio::use_awaitable);
    EXPECT_EQ(failed, 0);

    // 256 MiB through one stream (both ways: the echo comes back).
    auto big = (co_await session->openStream()).value();
    auto err = co_await echoCheck(big, std::size_t(256) << 20, 7);
    EXPECT_FALSE(err) << err.message();

    // 64 MiB through each of 8 streams at once.
    done = failed = 0;
    for (int i = 0; i < 8; ++i) {
      auto s = (co_await session->openStream()).value();
      asio::co_spawn(
          io_,
          [&, s, i]() -> asio::awaitable<void> {
            if (co_await echoCheck(s, std::size_t(64) << 20, 100 + i)) ++failed;
            ++done;
          },
          asio::detached);
    }
    while (done < 8) co_await asio::post(io_, asio::use_awaitable);
    EXPECT_EQ(failed, 0);
    EXPECT_FALSE(session->isClosed()) << session->closeError().message();
    session->close();
  });
}

TEST_F(MuxInteropTest, SlowReaderDoesNotStallOtherStreams) {
  runCoro(io_, [&]() -> asio::awaitable<void> {
    auto session = co_await clientToReference(std::vector<std::string>());
    // The echo of `slow` piles up unread: the reference server's writer stalls on our window.
    auto slow = (co_await session->openStream()).value();
    std::vector<std::byte> data(16 << 20, std::byte{7});
    bool slow_written = false;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          co_await slow->write(data);
          slow->closeWrite();
          slow_written = true;
        },
        asio::detached);
    // Meanwhile another stream moves far more than the windows hold.
    auto fast = (co_await session->openStream()).value();
    auto err = co_await echoCheck(fast, std::size_t(64) << 20, 3);
    EXPECT_FALSE(err) << err.message();
    EXPECT_FALSE(slow_written); // 16 MiB do not fit into the two 6 MiB windows
    // Reading the slow stream now drains everything.
    std::vector<std::byte> buf(1 << 16);
    std::size_t total = 0;
    for (;;) {
      auto r = co_await slow->read(buf);
      total += r.n;
      if (r.err) break;
    }
    EXPECT_EQ(total, data.size());
    EXPECT_TRUE(slow_written);
    session->close();
  });
}

TEST_F(MuxInteropTest, KeepAliveAndGoAway) {
  runCoro(io_, [&]() -> asio::awaitable<void> {
    Config cfg;
    cfg.keep_alive_interval = std::chrono::milliseconds(20);
    std::vector<std::string> args;  // not a braced list: it trips g++ 12 inside coroutines
    args.push_back("-goaway");
    args.push_back("-keepalive");
    args.push_back("20ms");
    auto session = co_await clientToReference(args, cfg);
    EXPECT_TRUE((co_await session->ping()).ok());
    auto first = (co_await session->openStream()).value();
    EXPECT_FALSE(co_await echoCheck(first, 1000, 1));
    // The Go Away came before the echo on the same connection.
    EXPECT_TRUE(is((co_await session->openStream()).error(), errorOf(Errc::RemoteGoAway)));
    // Both sides keep pinging; the session stays up.
    asio::steady_timer t(io_, std::chrono::milliseconds(300));
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_FALSE(session->isClosed()) << session->closeError().message();
    EXPECT_TRUE((co_await session->ping()).ok());
    session->close();
  });
}

TEST_F(MuxInteropTest, PeerVanishingMidTransferWakesEveryWaiter) {
  runCoro(io_, [&]() -> asio::awaitable<void> {
    auto session = co_await clientToReference(std::vector<std::string>());
    int woke = 0;
    for (int i = 0; i < 4; ++i) {
      auto s = (co_await session->openStream()).value();
      asio::co_spawn(
          io_,
          [&, s, i]() -> asio::awaitable<void> {
            auto err = co_await echoCheck(s, std::size_t(1) << 30, i);
            EXPECT_TRUE(err);
            ++woke;
          },
          asio::detached);
    }
    Error accept_err;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          accept_err = (co_await session->acceptStream()).error();
          ++woke;
        },
        asio::detached);
    // Let data flow, then the peer dies.
    asio::steady_timer t(io_, std::chrono::milliseconds(100));
    co_await t.async_wait(asio::use_awaitable);
    child_->kill();
    while (woke < 5) co_await asio::post(io_, asio::use_awaitable);
    EXPECT_TRUE(session->isClosed());
    EXPECT_TRUE(accept_err);
  });
}

TEST_F(MuxInteropTest, ReferenceClientAgainstOurServer) {
  tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
  int port = acceptor.local_endpoint().port();
  std::shared_ptr<Session> server;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          Config cfg;
          cfg.max_stream_window_size = 6 * 1024 * 1024;
          auto s = Session::Server(std::make_unique<net::TcpConn>(std::move(sock)), cfg).value();
          asio::co_spawn(io_, echoAll(s), asio::detached);
        }
      },
      asio::detached);
  struct Case {
    const char* streams;
    const char* size;
  } cases[] = {{"1000", "1000"}, {"1", "268435456"}, {"8", "67108864"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.streams) + " x " + c.size);
    Child client({peer_, "-mode", "client", "-addr", "127.0.0.1:" + std::to_string(port),
                  "-streams", c.streams, "-size", c.size});
    std::string out;
    std::atomic<int> code = -2;
    std::thread waiter([&] {
      out = client.line();
      code = client.wait();
    });
    while (code == -2) io_.run_for(std::chrono::milliseconds(50));
    waiter.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "ok");
  }
  acceptor.close();
  io_.run_for(std::chrono::milliseconds(50));
}

} // namespace
} // namespace vorn::mux
