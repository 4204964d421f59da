// The relay connector against a local TLS relay that speaks the multiplexer's server role.
#include "vorn/client/connector.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "sandbox/relay.h"

#include "support/certs.h"
#include "vorn/mux/run.h"
#include "vorn/mux/session.h"

namespace vorn::client {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using vorn::testing::runCoro;

using ServerTls = ostrel::sandbox::TlsServerStream;

// A relay: TLS, then (with mux) a server session whose accepted stream ids are recorded.
struct Relay {
  // Binding port 0 on loopback lets the system choose a free port, which config() reads back from
  // the acceptor.
  Relay(asio::io_context& io, bool mux)
      : ctx(ssl::context::tls_server), acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    ctx.use_certificate_chain_file(cert.cert);
    ctx.use_private_key_file(cert.key, ssl::context::pem);
    // The accept loop makes progress only while the test runs io, which runCoro does.
    asio::co_spawn(io, run(mux), asio::detached);
  }
  // Closing the acceptor makes the pending accept fail, so run leaves through its co_return.
  ~Relay() { acceptor.close(); }
  asio::awaitable<void> run(bool mux) {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Counted before the handshake, so connections whose TLS handshake fails are counted too.
      ++connections;
      auto conn = std::make_unique<ServerTls>(ssl::stream<tcp::socket>(std::move(sock), ctx));
      auto [hec] = co_await conn->stream().async_handshake(ssl::stream_base::server,
                                                           asio::as_tuple(asio::use_awaitable));
      // A failed handshake drops that connection, and the loop goes on accepting.
      if (hec) continue;
      if (!mux) {
        // Without multiplexing, the TLS stream is only stored, which keeps the client's connection
        // open for the rest of the test.
        conns.push_back(std::move(conn));
        continue;
      }
      auto session = mux::Session::Server(std::move(conn)).value();
      sessions.push_back(session);
      // Each session gets its own loop that records the streams in the order they are accepted,
      // and the loop ends once acceptStream fails.
      asio::co_spawn(
          acceptor.get_executor(),
          [this, session]() -> asio::awaitable<void> {
            for (;;) {
              auto s = co_await session->acceptStream();
              if (!s.ok()) co_return;
              accepted.push_back(*s);
            }
          },
          asio::detached);
    }
  }
  config::ClientCommonConfig config(const std::string& server_name = "") const {
    config::ClientCommonConfig c;
    c.serverAddr = "127.0.0.1";
    c.serverPort = acceptor.local_endpoint().port();
    c.transport.protocol = "tcp";
    c.transport.tcpMux = true;
    c.transport.tcpMuxKeepaliveInterval = 30;
    c.transport.dialServerTimeout = 10;
    c.transport.dialServerKeepalive = 7200;
    c.transport.tls.enable = true;
    // The relay begins a plain TLS handshake right after accept, with nothing read before it.
    c.transport.tls.disableCustomTLSFirstByte = true;
    c.transport.tls.tls.trustedCaFile = ca.ca_cert;
    c.transport.tls.tls.serverName = server_name;
    return c;
  }

  ostrel::testing::TestCA ca = ostrel::testing::makeTestCA();
  ostrel::testing::TestCert cert = ostrel::testing::makeTestCert(ca, "relay", {"IP:127.0.0.1"});
  ssl::context ctx;
  tcp::acceptor acceptor;
  int connections = 0;
  std::vector<std::shared_ptr<mux::Session>> sessions;
  std::vector<std::shared_ptr<mux::Stream>> accepted;
  std::vector<std::unique_ptr<ServerTls>> conns;
};

TEST(ConnectorTest, StreamsShareOneConnectionAndCloseHappensOnce) {
  asio::io_context io;
  Relay relay(io, true);
  runCoro(io, [&]() -> asio::awaitable<void> {
    auto c = NewConnector(ostrel::base::Context::Background(), relay.config());
    auto err = co_await c->Open();
    EXPECT_FALSE(err) << err.message();
    auto a = co_await c->Connect();
    auto b = co_await c->Connect();
    EXPECT_TRUE(a.ok() && b.ok());
    // The two Connect calls must return distinct streams.
    EXPECT_NE(a->get(), b->get());
    // Data makes the relay see both streams.
    std::byte x{1};
    co_await (*a)->write(std::span(&x, 1));
    co_await (*b)->write(std::span(&x, 1));
    while (relay.accepted.size() < 2) co_await asio::post(io, asio::use_awaitable);
    // Both streams travel over a single TCP connection to the relay.
    EXPECT_EQ(relay.connections, 1);
    EXPECT_EQ(relay.accepted[0]->id(), 1u);
    // The client-opened streams get ids 1 and 3, in the order they were opened.
    EXPECT_EQ(relay.accepted[1]->id(), 3u);

    EXPECT_FALSE(c->Close());
    // A second Close also returns no error, and Connect fails once the connector is closed.
    EXPECT_FALSE(c->Close());
    EXPECT_FALSE((co_await c->Connect()).ok());
    // Closing the connector ends the streams on it.
    std::byte buf[4];
    auto r = co_await (*a)->read(std::span(buf, 4));
    // A read on a stream of the closed connector returns an error.
    EXPECT_TRUE(r.err);
  });
}

TEST(ConnectorTest, WrongServerNameFailsTheLogin) {
  asio::io_context io;
  Relay relay(io, true);
  runCoro(io, [&]() -> asio::awaitable<void> {
    // Open succeeds even with the mismatching name, because the handshake is put off until first
    // use.
    auto c = NewConnector(ostrel::base::Context::Background(), relay.config("relay.example.com"));
    EXPECT_FALSE(co_await c->Open()); // the handshake happens on first use
    auto s = co_await c->Connect();
    // Depending on when the handshake failure shows, Connect itself may fail, or the read on the
    // stream fails; the test accepts either.
    if (s.ok()) {
      std::byte buf[4];
      auto r = co_await (*s)->read(std::span(buf, 4));
      EXPECT_TRUE(r.err);
    }
    c->Close();
  });
}

TEST(ConnectorTest, WithoutMultiplexingEveryConnectDials) {
  asio::io_context io;
  Relay relay(io, false);
  runCoro(io, [&]() -> asio::awaitable<void> {
    auto cfg = relay.config();
    cfg.transport.tcpMux = false;
    auto mc = newMessageConnector(NewConnector(ostrel::base::Context::Background(), cfg), "v1");
    auto a = co_await mc->Connect();
    auto b = co_await mc->Connect();
    EXPECT_TRUE(a.ok() && b.ok());
    std::byte x{1};
    co_await (*a)->write(std::span(&x, 1));
    co_await (*b)->write(std::span(&x, 1));
    while (relay.conns.size() < 2) co_await asio::post(io, asio::use_awaitable);
    // Each Connect made its own TCP connection, so the relay counted two.
    EXPECT_EQ(relay.connections, 2);
    (*a)->close();
    (*b)->close();
    mc->Close();
  });
}

TEST(ConnectorTest, DialErrorsAreReturned) {
  asio::io_context io;
  runCoro(io, [&]() -> asio::awaitable<void> {
    config::ClientCommonConfig cfg;
    cfg.serverAddr = "127.0.0.1";
    cfg.serverPort = 7000;
    cfg.transport.tcpMux = true;
    cfg.transport.dialServerTimeout = 10;
    cfg.transport.tls.enable = true;
    cfg.transport.proxyURL = "socks4://127.0.0.1:1080";
    auto c = NewConnector(ostrel::base::Context::Background(), cfg);
    // The unsupported proxy scheme is reported by Open, and its message is compared exactly.
    EXPECT_EQ((co_await c->Open()).message(),
              "ProxyType must be http, https, socks5 or ntlm, not [socks4]");
    cfg.transport.proxyURL.clear();
    // With the proxy URL cleared, the next error Open meets is the unreadable CA file.
    cfg.transport.tls.tls.trustedCaFile = "/nonexistent/ca.pem";
    auto d = NewConnector(ostrel::base::Context::Background(), cfg);
    EXPECT_EQ((co_await d->Open()).message(),
              "open /nonexistent/ca.pem: no such file or directory");
  });
}

} // namespace
} // namespace vorn::client
