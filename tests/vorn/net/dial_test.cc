// Dialling: addresses, hooks, the first byte, TLS verification against a local CA, and the
// outbound proxies against real servers (tinyproxy, microsocks) and scripted ones (https, NTLM).
#include "vorn/net/dial.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/certs.h"
#include "vorn/mux/run.h"
#include "vorn/net/peer.h"
#include "vorn/net/proxy.h"
#include "vorn/net/tls.h"

namespace vorn::net {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using testing::runCoro;

// An echo server (plain TCP) on 127.0.0.1:0.
struct EchoServer {
  // Binds to port 0 so the system picks a free port, then spawns the accept loop on `io`; nothing
  // is accepted until the test runs that io_context.
  explicit EchoServer(asio::io_context& io)
      : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io, run(), asio::detached);
  }
  // Closing the acceptor makes a pending async_accept complete with an error, which ends run();
  // echo coroutines already spawned keep their own sockets.
  ~EchoServer() { acceptor.close(); }
  // Accept loop: each connection gets its own detached echo coroutine, so several clients are
  // served at once.
  asio::awaitable<void> run() {
    for (;;) {
      // as_tuple turns failures into values, so a closed acceptor ends the loop by co_return
      // rather than by an exception thrown into a detached coroutine.
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor.get_executor(), echo(std::move(sock)), asio::detached);
    }
  }
  // Writes back exactly the n bytes each read returned, in order; any error, including end of
  // stream when the client closes, ends the coroutine.
  static asio::awaitable<void> echo(tcp::socket s) {
    char buf[4096];
    for (;;) {
      auto [ec, n] =
          co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto [wec, wn] =
          co_await asio::async_write(s, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }
  std::string addr() const {
    return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }
  tcp::acceptor acceptor;
};

// Sends "ping" and expects it back.
asio::awaitable<std::string> roundTrip(ConnPtr& conn) {
  // Returns "ping" on success, or the error text prefixed with "write: " or "read: ", so tests can
  // tell where a failure surfaced by comparing strings. TLS verification errors show up on the
  // write, since the handshake starts with the first write.
  std::string msg = "ping";
  auto [ec, n] =
      co_await asio::async_write(*conn, asio::buffer(msg), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return "write: " + ec.message();
  // The buffer is exactly four bytes and async_read fills it completely, so an echo split across
  // several segments still comes back as one string.
  char buf[4];
  auto [rec, rn] =
      co_await asio::async_read(*conn, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  if (rec) co_return "read: " + rec.message();
  co_return std::string(buf, rn);
}

// An empty string on success lets a single string comparison check both success and the exact
// error.
std::string errText(const Result<ConnPtr>& r) {
  return r.ok() ? "" : r.error().message();
}

TEST(DialTest, AddressesAndOptionErrors) {
  // Only IPv6 literals get brackets; a host name or IPv4 address is joined with a bare colon.
  EXPECT_EQ(JoinHostPort("::1", 7000), "[::1]:7000");
  EXPECT_EQ(JoinHostPort("relay.example.com", 443), "relay.example.com:443");
  EXPECT_EQ(JoinHostPort("127.0.0.1", 7000), "127.0.0.1:7000");
  auto hp = SplitHostPort("[::1]:7000");
  ASSERT_TRUE(hp.ok());
  EXPECT_EQ(hp->first, "::1");
  // Input without a port is rejected.
  EXPECT_FALSE(SplitHostPort("nohost").ok());

  asio::io_context io;
  EchoServer echo(io);
  // The echo server's accept loop and this test coroutine share one io_context.
  runCoro(io, [&]() -> asio::awaitable<void> {
    struct Case {
      const char* name;
      std::vector<DialOption> opts;
      std::string addr;
      std::string want;
    };
    std::vector<Case> cases;
    // socks4 is not among the accepted proxy types, and the error names the four that are.
    cases.push_back({"socks4 proxy",
                     {WithProxy("socks4", "127.0.0.1:1080")},
                     echo.addr(),
                     "ProxyType must be http, https, socks5 or ntlm, not [socks4]"});
    // Only the protocol is wrong here; the address is a live echo server.
    cases.push_back({"udp", {WithProtocol("udp")}, echo.addr(), "unsupport protocol: udp"});
    // Nothing is expected to listen on loopback port 1, so the connect is refused, and the text
    // has the form "dial tcp <addr>: connect: <reason>".
    cases.push_back(
        {"refused", {}, "127.0.0.1:1", "dial tcp 127.0.0.1:1: connect: connection refused"});
    for (auto& c : cases) {
      auto r = co_await DialContext(ostrel::base::Context::Background(), c.addr, c.opts);
      EXPECT_EQ(errText(r), c.want) << c.name;
    }
    // A plain dial with a local address that does not parse (ignored) and keep-alive.
    std::vector<DialOption> plain;
    plain.push_back(WithLocalAddr("not-an-ip"));
    plain.push_back(WithKeepAlive(std::chrono::seconds(7200)));
    // The dial must still succeed despite the bad local address, and the round trip below checks
    // that data actually flows.
    auto ok = co_await DialContext(ostrel::base::Context::Background(), echo.addr(), plain);
    EXPECT_TRUE(ok.ok()) << errText(ok);
    // Guards the dereference, so a failed dial reports through the expectation above instead of
    // crashing.
    if (ok.ok()) {
      EXPECT_EQ(co_await roundTrip(*ok), "ping");
    }
  });
}

TEST(DialTest, AfterHooksRunByPriorityAndAFailureClosesTheConnection) {
  asio::io_context io;
  EchoServer echo(io);
  runCoro(io, [&]() -> asio::awaitable<void> {
    std::string order;
    // Each hook appends its tag to `order` when it runs, then either fails or hands the connection
    // on unchanged.
    auto hook = [&](std::uint64_t prio, char tag, bool fail) {
      return WithAfterHook(
          AfterHook{prio,
                    [&order, tag, fail](HookContext&, ConnPtr c,
                                        const std::string&) -> asio::awaitable<Result<ConnPtr>> {
                      order.push_back(tag);
                      if (fail) co_return Error::New("hook failed");
                      co_return std::move(c);
                    }});
    };
    std::vector<DialOption> opts;
    // ~0ull is the largest uint64 priority: this hook is registered first yet must run last, so
    // hooks are ordered by priority and not by registration.
    opts.push_back(hook(~0ull, 'c', false));
    opts.push_back(hook(10, 'b', false));
    opts.push_back(hook(0, 'a', false));
    opts.push_back(hook(10, 'B', false)); // equal priorities keep their order
    auto r = co_await DialContext(ostrel::base::Context::Background(), echo.addr(), opts);
    EXPECT_TRUE(r.ok());
    // Trace: priorities 0 (a), 10 (b), 10 (B), max (c) give "abBc"; b comes before B only because
    // it was added first.
    EXPECT_EQ(order, "abBc");

    order.clear();
    std::vector<DialOption> failing;
    // The priority-0 hook fails, so the priority-1 hook never runs; the dial returns the hook's
    // error text unchanged.
    failing.push_back(hook(0, 'a', true));
    failing.push_back(hook(1, 'b', false));
    auto f = co_await DialContext(ostrel::base::Context::Background(), echo.addr(), failing);
    EXPECT_EQ(errText(f), "hook failed");
    EXPECT_EQ(order, "a");
  });
}

// --- TLS ---------------------------------------------------------------------------------------

struct TlsFixture {
  // One CA signs the server, client and v4-only certificates; other_ca signs none of them, which
  // is what the untrusted-CA case relies on.
  ostrel::testing::TestCA ca = ostrel::testing::makeTestCA();
  ostrel::testing::TestCA other_ca = ostrel::testing::makeTestCA("other ca");
  ostrel::testing::TestCert server =
      ostrel::testing::makeTestCert(ca, "relay", {"DNS:localhost", "IP:127.0.0.1", "IP:::1"});
  ostrel::testing::TestCert client =
      ostrel::testing::makeTestCert(ca, "client", {"DNS:client"}, true);
  ostrel::testing::TestCert v4_only = ostrel::testing::makeTestCert(ca, "v4", {"IP:127.0.0.1"});
};

// A function-local static is built once on first use and shared by all TLS tests, so the CA and
// certificates are generated once per process.
TlsFixture& tlsFixture() {
  static TlsFixture f;
  return f;
}

// A TLS echo server; with require_client_cert it asks for and checks a client certificate.
struct TlsServer {
  // `cert` defaults to the fixture's server certificate. The context is fully configured before
  // run() is spawned, so every accepted connection sees the final settings.
  TlsServer(asio::io_context& io, const std::string& host, bool require_client_cert = false,
            const ostrel::testing::TestCert* cert = nullptr)
      : ctx(ssl::context::tls_server), acceptor(io, {asio::ip::make_address(host), 0}) {
    auto& f = tlsFixture();
    if (cert == nullptr) cert = &f.server;
    ctx.use_certificate_chain_file(cert->cert);
    ctx.use_private_key_file(cert->key, ssl::context::pem);
    // Trusts only the fixture CA for client certificates; verify_fail_if_no_peer_cert makes the
    // handshake fail when the client presents none.
    if (require_client_cert) {
      ctx.load_verify_file(f.ca.ca_cert);
      ctx.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    }
    asio::co_spawn(io, run(), asio::detached);
  }
  ~TlsServer() { acceptor.close(); }
  asio::awaitable<void> run() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor.get_executor(), serve(std::move(sock)), asio::detached);
    }
  }
  // Echoes a single four-byte message and then returns, dropping the stream; that is all roundTrip
  // needs.
  asio::awaitable<void> serve(tcp::socket sock) {
    ssl::stream<tcp::socket> s(std::move(sock), ctx);
    auto [hec] =
        co_await s.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    // A failed handshake ends quietly here, and the client observes the failure on its side.
    if (hec) co_return;
    char buf[4];
    auto [rec, n] =
        co_await asio::async_read(s, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    co_await asio::async_write(s, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
  }
  int port() const { return acceptor.local_endpoint().port(); }
  ssl::context ctx;
  tcp::acceptor acceptor;
};

TEST(TlsTest, VerifiesTheServerByNameOrAddress) {
  auto& f = tlsFixture();
  asio::io_context io;
  TlsServer v4(io, "127.0.0.1");
  TlsServer v6(io, "::1");
  TlsServer mutual(io, "127.0.0.1", true);
  TlsServer v4_only(io, "127.0.0.1", false, &f.v4_only);
  struct Case {
    const char* name;
    std::string addr;
    // Positionally: server name, client certificate, client key, CA file, and in one case a
    // trailing flag that adds system roots.
    TLSClientOptions opts;
    std::string want_error; // empty: the round trip works
  } cases[] = {
      {"host name",
       "127.0.0.1:" + std::to_string(v4.port()),
       {"localhost", "", "", f.ca.ca_cert},
       ""},
      {"IPv4 literal",
       "127.0.0.1:" + std::to_string(v4.port()),
       {"127.0.0.1", "", "", f.ca.ca_cert},
       ""},
      {"IPv6 literal", "[::1]:" + std::to_string(v6.port()), {"::1", "", "", f.ca.ca_cert}, ""},
      {"wrong name",
       "127.0.0.1:" + std::to_string(v4.port()),
       {"relay.example.com", "", "", f.ca.ca_cert},
       "tls: failed to verify certificate: hostname mismatch"},
      {"wrong IP",
       "127.0.0.1:" + std::to_string(v4.port()),
       {"10.1.2.3", "", "", f.ca.ca_cert},
       "tls: failed to verify certificate: IP address mismatch"},
      {"untrusted CA",
       "127.0.0.1:" + std::to_string(v4.port()),
       {"localhost", "", "", f.other_ca.ca_cert},
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"CA file plus system roots",
       "127.0.0.1:" + std::to_string(v4.port()),
       {"localhost", "", "", f.ca.ca_cert, true},
       ""},
      {"client certificate",
       "127.0.0.1:" + std::to_string(mutual.port()),
       {"localhost", f.client.cert, f.client.key, f.ca.ca_cert},
       ""},
      // Names OpenSSL cannot check must fail rather than leave the identity unchecked: the
      // certificate is valid for 127.0.0.1 only, and neither name is that.
      {"scoped IPv6 literal",
       "127.0.0.1:" + std::to_string(v4_only.port()),
       {"::ffff:127.0.0.1%1", "", "", f.ca.ca_cert},
       "tls: invalid server name"},
      {"bracketed scoped IPv6 literal",
       "127.0.0.1:" + std::to_string(v4_only.port()),
       {"[::ffff:127.0.0.1%1]", "", "", f.ca.ca_cert},
       "tls: invalid server name"},
      {"empty name",
       "127.0.0.1:" + std::to_string(v4_only.port()),
       {"", "", "", f.ca.ca_cert},
       "tls: invalid server name"},
  };
  // Every case runs its own coroutine on the same io_context and reuses the four servers started
  // above.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    runCoro(io, [&]() -> asio::awaitable<void> {
      auto cfg = NewClientTLSConfig(c.opts);
      EXPECT_TRUE(cfg.ok()) << (cfg.ok() ? "" : cfg.error().message());
      if (!cfg.ok()) co_return;
      std::vector<DialOption> opts;
      opts.push_back(WithAfterHook(TLSHook(*cfg)));
      auto conn = co_await DialContext(ostrel::base::Context::Background(), c.addr, opts);
      // The dial itself succeeds even when verification will fail, because the TLS hook only wraps
      // the connection; the failure appears on the first write, hence the "write: " prefix
      // expected below.
      EXPECT_TRUE(conn.ok());
      if (!conn.ok()) co_return;
      std::string got = co_await roundTrip(*conn);
      if (c.want_error.empty()) {
        EXPECT_EQ(got, "ping");
      } else {
        EXPECT_EQ(got, "write: " + c.want_error);
      }
    });
  }
  // Without a client certificate the server refuses the handshake.
  runCoro(io, [&]() -> asio::awaitable<void> {
    // No client certificate or key is given, so the mutual server's verify_fail_if_no_peer_cert
    // rejects the handshake; only the absence of "ping" is checked, not the exact error.
    TLSClientOptions o{"localhost", "", "", f.ca.ca_cert};
    std::vector<DialOption> opts;
    opts.push_back(WithAfterHook(TLSHook(*NewClientTLSConfig(o))));
    auto conn = co_await DialContext(ostrel::base::Context::Background(),
                                     "127.0.0.1:" + std::to_string(mutual.port()), opts);
    EXPECT_NE(co_await roundTrip(*conn), "ping");
  });
}

// Only a server name is given, so trust comes from the system roots; pointing SSL_CERT_FILE at the
// fixture CA must make the test server trusted.
TEST(TlsTest, SystemRootsHonourSslCertFile) {
  auto& f = tlsFixture();
  asio::io_context io;
  TlsServer server(io, "127.0.0.1");
  std::string addr = "127.0.0.1:" + std::to_string(server.port());
  const char* old = std::getenv("SSL_CERT_FILE");
  // The value is copied before setenv, which may invalidate the pointer returned by getenv; it is
  // used to restore the environment at the end.
  std::string saved = old ? old : "";
  // The untrusted pass runs first because the variable, once set, stays set until after the loop.
  for (bool trusted : {false, true}) {
    if (trusted) setenv("SSL_CERT_FILE", f.ca.ca_cert.c_str(), 1);
    runCoro(io, [&]() -> asio::awaitable<void> {
      // The config is built inside each pass, after any setenv, so the trusted pass sees the
      // variable.
      auto cfg = NewClientTLSConfig({"localhost"});
      EXPECT_TRUE(cfg.ok());
      std::vector<DialOption> opts;
      opts.push_back(WithAfterHook(TLSHook(*cfg)));
      auto conn = co_await DialContext(ostrel::base::Context::Background(), addr, opts);
      std::string got = co_await roundTrip(*conn);
      // The round trip must fail without the variable and succeed with it.
      EXPECT_EQ(got == "ping", trusted) << got;
    });
  }
  // Restores the original value, or removes the variable if there was none, so later tests see the
  // environment unchanged.
  if (old)
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
}

TEST(TlsTest, ConfigurationErrors) {
  auto dir = ostrel::testing::makeTempDir();
  std::string empty = dir + "/empty.pem";
  // The file exists but holds no PEM, which exercises the parse error as distinct from the
  // missing-file error.
  std::ofstream(empty) << "not a certificate\n";
  struct Case {
    TLSClientOptions opts;
    std::string want;
  } cases[] = {
      {{"x", "", "", dir + "/missing.pem"},
       "open " + dir + "/missing.pem: no such file or directory"},
      {{"x", "", "", empty},
       "failed to parse CA certificate from file \"" + empty +
           "\": no valid PEM certificates found"},
  };
  for (const auto& c : cases) {
    auto r = NewClientTLSConfig(c.opts);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
  // The same non-PEM file is passed as both client certificate and key; only the failure is
  // checked, not its message.
  auto bad_key = NewClientTLSConfig({"x", empty, empty});
  EXPECT_FALSE(bad_key.ok());
}

// Records the first bytes a client sends.
// Our TLS client against Asio's own TLS stream as an independent server, over loopback, for one
// connection.
struct TlsPair {
  // Members are initialised in declaration order, acceptor then ctx, which matches this
  // initialiser list.
  explicit TlsPair(asio::io_context& io)
      : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}), ctx(ssl::context::tls_server) {
    ctx.use_certificate_chain_file(tlsFixture().server.cert);
    ctx.use_private_key_file(tlsFixture().server.key, ssl::context::pem);
  }
  // Runs serve(stream) on the one connection, after the handshake.
  template <class Serve> void serveOne(Serve serve) {
    // The coroutine captures `this`, so the TlsPair must outlive the io_context run that executes
    // it.
    asio::co_spawn(
        acceptor.get_executor(),
        [this, serve]() -> asio::awaitable<void> {
          auto sock = co_await acceptor.async_accept(asio::use_awaitable);
          ssl::stream<tcp::socket> s(std::move(sock), ctx);
          co_await s.async_handshake(ssl::stream_base::server, asio::use_awaitable);
          co_await serve(s);
        },
        asio::detached);
  }
  // Bypasses DialContext and its hooks: it connects plain TCP to the acceptor and wraps it with
  // WrapTLSClient, trusting the fixture CA under the name localhost, which the server certificate
  // covers.
  asio::awaitable<std::unique_ptr<TlsConn>> dial() {
    auto cfg = NewClientTLSConfig({"localhost", "", "", tlsFixture().ca.ca_cert});
    tcp::socket sock(acceptor.get_executor());
    co_await sock.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    co_return WrapTLSClient(std::make_unique<TcpConn>(std::move(sock)), *cfg);
  }
  tcp::acceptor acceptor;
  ssl::context ctx;
};

// A gathered write mixes frame headers, small payloads copied together and large ones sealed in
// place; whatever the mix, the peer (Asio's own TLS stream here) reads the same bytes in order,
// also when the socket fills up and OpenSSL has to be asked again.
TEST(TlsTest, GatheredWritesArriveInOrder) {
  // The last case sends 64 × 132107 = 8,454,848 bytes, far more than one write gathers at once.
  struct Case {
    const char* name;
    std::vector<std::size_t> pieces; // sizes, repeated `times`
    int times;
  } cases[] = {
      {"headers around large payloads", {12, 65536, 12, 32768, 12, 4096}, 4},
      {"small pieces filling records", {12, 3000, 12, 4095, 1, 16372, 12, 9000}, 8},
      {"more pieces than one write gathers", {12, 100, 12, 7, 12, 5000, 12, 300}, 5},
      {"enough to fill the socket", {12, 65536, 12, 1000, 12, 65535}, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    TlsPair tls(io);
    std::vector<std::vector<std::uint8_t>> pieces;
    std::vector<std::uint8_t> want;
    std::uint8_t next = 0;
    // Each byte is next*7+3 truncated to uint8, and next jumps 13 between pieces. The first piece
    // starts 3, 10, 17, … and after twelve bytes next is 25, so the second piece starts at 178.
    // Reordered or repeated pieces therefore do not match `want`.
    for (int t = 0; t < c.times; ++t) {
      for (std::size_t n : c.pieces) {
        pieces.emplace_back(n);
        for (auto& b : pieces.back()) b = next++ * 7 + 3;
        next += 13;
        want.insert(want.end(), pieces.back().begin(), pieces.back().end());
      }
    }
    std::vector<std::uint8_t> got;
    bool server_done = false;
    // The server asks for exactly want.size() bytes, and async_read completes only when they have
    // all arrived or on an error.
    tls.serveOne([&](ssl::stream<tcp::socket>& s) -> asio::awaitable<void> {
      got.resize(want.size());
      auto [ec, n] =
          co_await asio::async_read(s, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
      EXPECT_FALSE(ec) << ec.message();
      // Shrinking to n makes a short read show up as a mismatch instead of as trailing zeros.
      got.resize(n);
      server_done = true;
    });
    runCoro(io, [&]() -> asio::awaitable<void> {
      auto conn = co_await tls.dial();
      std::vector<asio::const_buffer> seq;
      for (const auto& p : pieces) seq.push_back(asio::buffer(p));
      // All pieces go out as one buffer sequence, and the byte count returned must equal their
      // total.
      auto [ec, n] = co_await asio::async_write(*conn, seq, asio::as_tuple(asio::use_awaitable));
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(n, want.size());
      while (!server_done) co_await asio::post(io, asio::use_awaitable);
      conn->close();
    });
    // Checked after runCoro returns, once both sides have finished.
    EXPECT_TRUE(got == want);
  }
}

// readNow takes decrypted bytes at hand without waiting, and leaves the rest (and the end of the
// stream) to the next read, in order.
TEST(TlsTest, ReadNowTakesWhatIsAtHand) {
  asio::io_context io;
  TlsPair tls(io);
  // 3 << 20 is 3,145,728 bytes; the pattern i*31 + i/7 truncated to a byte does not repeat in
  // short cycles, so misplaced chunks are detected.
  std::vector<std::uint8_t> sent(3 << 20);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 31 + i / 7);
  tls.serveOne([&](ssl::stream<tcp::socket>& s) -> asio::awaitable<void> {
    co_await asio::async_write(s, asio::buffer(sent), asio::use_awaitable);
    // The TLS shutdown after the write gives the client a clean end of stream; as_tuple keeps a
    // shutdown error from throwing.
    co_await s.async_shutdown(asio::as_tuple(asio::use_awaitable));
  });
  runCoro(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await tls.dial();
    EXPECT_TRUE(conn->readsNow());
    std::uint8_t b[5000];
    EXPECT_EQ(conn->readNow(asio::buffer(b)), 0u) << "nothing at hand before the handshake";
    std::vector<std::uint8_t> got;
    std::size_t at_hand = 0;
    for (;;) {
      // The request size cycles from 1 to 5000 through 1 + got.size() % 5000: 1 byte when got is
      // empty, 5000 at 4999, back to 1 at 5000. This takes pieces of records of varying size.
      std::size_t n = conn->readNow(asio::buffer(b, 1 + got.size() % sizeof b));
      at_hand += n;
      // Zero means nothing decrypted is at hand, so a waiting read follows; it is also the only
      // way to see the end of the stream.
      if (n == 0) {
        auto [ec, m] =
            co_await conn->async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
        if (ec) {
          EXPECT_EQ(ec, asio::error::eof) << ec.message();
          break;
        }
        n = m;
      }
      got.insert(got.end(), b, b + n);
    }
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes";
    // A positive total proves readNow actually handed over data, rather than everything arriving
    // through async_read_some.
    EXPECT_GT(at_hand, 0u);
    // After end of stream nothing remains at hand.
    EXPECT_EQ(conn->readNow(asio::buffer(b)), 0u);
    conn->close();
  });
}

TEST(TlsTest, FirstByteOnTheWire) {
  auto& f = tlsFixture();
  for (bool disable : {true, false}) {
    SCOPED_TRACE(disable ? "default (switch on)" : "switch off");
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::string seen;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // A plain TCP server, not TLS: it reads just two bytes and never replies, so the
          // client's handshake stalls after its first bytes.
          auto sock = co_await acceptor.async_accept(asio::use_awaitable);
          char b[2];
          co_await asio::async_read(sock, asio::buffer(b), asio::as_tuple(asio::use_awaitable));
          seen.assign(b, 2);
        },
        asio::detached);
    runCoro(io, [&]() -> asio::awaitable<void> {
      auto cfg = NewClientTLSConfig({"localhost", "", "", f.ca.ca_cert});
      std::vector<DialOption> opts;
      // The head-byte hook is added before the TLS hook; `disable` is its first argument.
      opts.push_back(WithAfterHook(CustomTLSHeadByteHook(disable, true)));
      opts.push_back(WithAfterHook(TLSHook(*cfg)));
      auto conn = co_await DialContext(
          ostrel::base::Context::Background(),
          "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()), opts);
      EXPECT_TRUE(conn.ok());
      // The handshake starts with the first write; the server never answers. The round trip
      // uses the connection by reference, so it has to end before the connection goes.
      bool finished = false;
      // roundTrip is spawned separately because it would wait forever for a reply; its completion
      // handler only sets `finished`.
      asio::co_spawn(io, roundTrip(*conn),
                     [&](std::exception_ptr, std::string) { finished = true; });
      while (seen.size() < 2) co_await asio::post(io, asio::use_awaitable);
      (*conn)->close();
      while (!finished) co_await asio::post(io, asio::use_awaitable);
    });
    // With disable set, the first byte is 0x16; without it, 0x17 comes first and 0x16 follows as
    // the second byte.
    if (disable) {
      EXPECT_EQ(static_cast<unsigned char>(seen[0]), 0x16);
    } else {
      EXPECT_EQ(static_cast<unsigned char>(seen[0]), 0x17);
      EXPECT_EQ(static_cast<unsigned char>(seen[1]), 0x16);
    }
  }
}

} // namespace
} // namespace vorn::net
