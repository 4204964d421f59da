// Outbound proxies: tinyproxy (HTTP CONNECT, basic credentials) and microsocks (SOCKS5, user and
// password) started on free ports, and scripted https and NTLM proxies.
#include "vorn/net/proxy.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <thread>

#include "support/certs.h"
#include "vorn/mux/run.h"
#include "vorn/net/peer.h"
#include "vorn/net/tls.h"

namespace vorn::net {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using testing::Child;
using testing::runCoro;
using Bytes = std::vector<std::uint8_t>;

int freePort() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Waits (with a generous deadline) until something accepts connections on the port.
bool waitListening(int port) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

asio::awaitable<void> echo(tcp::socket s) {
  char buf[4096];
  for (;;) {
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await asio::async_write(s, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
  }
}

struct EchoServer {
  explicit EchoServer(asio::io_context& io)
      : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(acceptor.get_executor(), echo(std::move(sock)), asio::detached);
          }
        },
        asio::detached);
  }
  ~EchoServer() { acceptor.close(); }
  std::string addr() const {
    return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }
  tcp::acceptor acceptor;
};

// Dials target through the proxy and round-trips "ping"; the error text or "ping".
asio::awaitable<std::string> viaProxy(std::string type, std::string proxy, std::string target,
                                      std::optional<ProxyAuth> auth) {
  std::vector<DialOption> opts;
  opts.push_back(WithProxy(type, proxy));
  opts.push_back(WithProxyAuth(auth));
  auto conn = co_await DialContext(ostrel::base::Context::Background(), target, opts);
  if (!conn.ok()) co_return conn.error().message();
  std::string msg = "ping";
  auto [ec, n] =
      co_await asio::async_write(**conn, asio::buffer(msg), asio::as_tuple(asio::use_awaitable));
  char buf[4];
  auto [rec, rn] =
      co_await asio::async_read(**conn, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  if (ec || rec) co_return "i/o failed";
  co_return std::string(buf, rn);
}

TEST(ProxyTest, ParsesProxyURLs) {
  auto p = ParseProxyURL("http://user:p%40ss@127.0.0.1:3128");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->type, "http");
  EXPECT_EQ(p->addr, "127.0.0.1:3128");
  ASSERT_TRUE(p->auth.has_value());
  EXPECT_EQ(p->auth->username, "user");
  EXPECT_EQ(p->auth->passwd, "p@ss");
  auto v6 = ParseProxyURL("socks5://[::1]:1080");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->addr, "[::1]:1080");
  EXPECT_FALSE(v6->auth.has_value());
}

// The message of a proxy URL that does not parse reaches the terminal and agent events: the
// password in it is shown as xxxxx.
TEST(ProxyTest, UnparsableProxyURLIsQuotedWithoutItsPassword) {
  auto p = ParseProxyURL("http://alice:top secret@127.0.0.1:3128");
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().message().starts_with(R"(parse "http://alice:xxxxx@127.0.0.1:3128": )"))
      << p.error().message();
  EXPECT_EQ(p.error().message().find("secret"), std::string::npos) << p.error().message();
}

TEST(ProxyTest, HttpConnectThroughTinyproxy) {
  REQUIRE_PEER(testing::haveProgram("tinyproxy"), "tinyproxy");
  struct Case {
    const char* name;
    bool proxy_wants_auth;
    std::optional<ProxyAuth> auth;
    std::string want;
  } cases[] = {
      {"open proxy", false, std::nullopt, "ping"},
      {"credentials", true, ProxyAuth{"alice", "s3cret"}, "ping"},
      {"no credentials", true, std::nullopt, "DialTcpByHttpProxy error, StatusCode [407]"},
      // tinyproxy answers wrong credentials with 401.
      {"wrong credentials", true, ProxyAuth{"alice", "wrong"},
       "DialTcpByHttpProxy error, StatusCode [401]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = ostrel::testing::makeTempDir();
    int port = freePort();
    std::ofstream(dir + "/tinyproxy.conf")
        << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nLogLevel Critical\n"
        << "PidFile \"" << dir << "/tinyproxy.pid\"\n"
        << (c.proxy_wants_auth ? "BasicAuth alice s3cret\n" : "");
    Child proxy({"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"});
    ASSERT_TRUE(waitListening(port));
    asio::io_context io;
    EchoServer target(io);
    runCoro(io, [&]() -> asio::awaitable<void> {
      EXPECT_EQ(
          co_await viaProxy("http", "127.0.0.1:" + std::to_string(port), target.addr(), c.auth),
          c.want);
    });
  }
}

TEST(ProxyTest, Socks5ThroughMicrosocks) {
  REQUIRE_PEER(testing::haveProgram("microsocks"), "microsocks");
  struct Case {
    const char* name;
    bool proxy_wants_auth;
    std::optional<ProxyAuth> auth;
    bool want_ok;
  } cases[] = {
      {"no authentication", false, std::nullopt, true},
      {"user and password", true, ProxyAuth{"bob", "pw"}, true},
      {"missing password", true, std::nullopt, false},
      {"wrong password", true, ProxyAuth{"bob", "nope"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = freePort();
    std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (c.proxy_wants_auth) argv.insert(argv.end(), {"-u", "bob", "-P", "pw"});
    Child proxy(argv);
    ASSERT_TRUE(waitListening(port));
    asio::io_context io;
    EchoServer target(io);
    runCoro(io, [&]() -> asio::awaitable<void> {
      auto got =
          co_await viaProxy("socks5", "127.0.0.1:" + std::to_string(port), target.addr(), c.auth);
      if (c.want_ok) {
        EXPECT_EQ(got, "ping");
      } else {
        EXPECT_EQ(got.rfind("socks connect tcp 127.0.0.1:" + std::to_string(port) + "->", 0), 0u)
            << got;
      }
    });
  }
}

// Reads one request head.
asio::awaitable<std::string> readHead(auto& s) {
  asio::streambuf buf;
  auto [ec, n] =
      co_await asio::async_read_until(s, buf, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::string();
  std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
  co_return head;
}

std::string headerOf(const std::string& head, const std::string& name) {
  auto p = head.find("\r\n" + name + ": ");
  if (p == std::string::npos) return {};
  p += name.size() + 4;
  return head.substr(p, head.find("\r\n", p) - p);
}

std::string b64(const Bytes& in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), in.size()));
  return out;
}
Bytes unb64(const std::string& in) {
  Bytes out(in.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()), in.size());
  int pad = (in.size() > 0 && in.back() == '=') + (in.size() > 1 && in[in.size() - 2] == '=');
  out.resize(n - pad);
  return out;
}

TEST(ProxyTest, HttpsProxyTerminatesTlsThenConnects) {
  auto ca = ostrel::testing::makeTestCA();
  auto cert = ostrel::testing::makeTestCert(ca, "proxy", {"IP:127.0.0.1"});
  asio::io_context io;
  EchoServer target(io);
  ssl::context ctx(ssl::context::tls_server);
  ctx.use_certificate_chain_file(cert.cert);
  ctx.use_private_key_file(cert.key, ssl::context::pem);
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string head_seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          auto s = std::make_shared<ssl::stream<tcp::socket>>(std::move(sock), ctx);
          auto [hec] = co_await s->async_handshake(ssl::stream_base::server,
                                                   asio::as_tuple(asio::use_awaitable));
          if (hec) continue;
          head_seen = co_await readHead(*s);
          std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
          co_await asio::async_write(*s, asio::buffer(ok), asio::as_tuple(asio::use_awaitable));
          char buf[4];
          co_await asio::async_read(*s, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          co_await asio::async_write(*s, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        }
      },
      asio::detached);
  std::string proxy = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  const char* old = std::getenv("SSL_CERT_FILE");
  std::string saved = old ? old : "";
  runCoro(io, [&]() -> asio::awaitable<void> {
    // Not trusted by the platform's roots.
    unsetenv("SSL_CERT_FILE");
    setenv("SSL_CERT_FILE", "/nonexistent", 1);
    auto bad = co_await viaProxy("https", proxy, target.addr(), std::nullopt);
    EXPECT_EQ(bad.rfind("TLS handshake with HTTPS proxy: tls: failed to verify certificate", 0), 0u)
        << bad;
    setenv("SSL_CERT_FILE", ca.ca_cert.c_str(), 1);
    // Named, not a braced temporary: g++ 12 frees such coroutine arguments twice.
    std::optional<ProxyAuth> creds = ProxyAuth{"u", "p"};
    auto good = co_await viaProxy("https", proxy, target.addr(), creds);
    EXPECT_EQ(good, "ping");
    EXPECT_NE(head_seen.find("CONNECT " + target.addr() + " HTTP/1.1\r\n"), std::string::npos);
    EXPECT_EQ(headerOf(head_seen, "Host"), target.addr());
    EXPECT_EQ(headerOf(head_seen, "User-Agent"), "Mozilla/5.0");
    EXPECT_EQ(headerOf(head_seen, "Proxy-Authorization"), "Basic dTpw");
  });
  if (old)
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
  acceptor.close();
}

TEST(NtlmTest, ResponseKeyMatchesThePublishedExample) {
  // The NTLMv2 example of the protocol documentation: user "User", domain "Domain", password
  // "Password".
  auto key = ntlm::NTOWFv2("User", "Password", "Domain");
  std::string hex;
  for (auto b : key) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(hex, "0c868a403bfd7a93a3001ef22ef02e3f");
}

// A scripted NTLM proxy: checks negotiate, sends a challenge, checks the authenticate message.
TEST(NtlmTest, ProxyExchange) {
  asio::io_context io;
  EchoServer target(io);
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const Bytes server_challenge{1, 2, 3, 4, 5, 6, 7, 8};
  bool accept_auth = true;
  std::string failure;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          std::string h1 = co_await readHead(s);
          std::string neg = headerOf(h1, "Proxy-Authorization");
          if (neg.rfind("Negotiate ", 0) != 0) failure = "no negotiate header";
          if (!headerOf(h1, "User-Agent").empty()) failure = "unexpected User-Agent";
          Bytes m1 = unb64(neg.substr(10));
          if (m1.size() < 12 || std::memcmp(m1.data(), "NTLMSSP\0", 8) != 0 || m1[8] != 1)
            failure = "bad negotiate message";
          // Challenge with a small target information block.
          Bytes ti{2, 0, 6, 0, 'D', 0, 'O', 0, 'M', 0, 0, 0, 0, 0};
          Bytes ch(48, 0);
          std::memcpy(ch.data(), "NTLMSSP\0", 8);
          ch[8] = 2;
          ch[20] = 0x05, ch[21] = 0x82, ch[22] = 0x89, ch[23] = 0xa2;
          std::copy(server_challenge.begin(), server_challenge.end(), ch.begin() + 24);
          ch[40] = ti.size(), ch[42] = ti.size(), ch[44] = 48;
          ch.insert(ch.end(), ti.begin(), ti.end());
          std::string r1 =
              "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate " +
              b64(ch) + "\r\nContent-Length: 5\r\n\r\ndeny.";
          co_await asio::async_write(s, asio::buffer(r1), asio::as_tuple(asio::use_awaitable));
          std::string h2 = co_await readHead(s);
          Bytes m3 = unb64(headerOf(h2, "Proxy-Authorization").substr(10));
          auto field = [&](std::size_t at) {
            std::size_t len = m3[at] | m3[at + 1] << 8;
            std::size_t off = m3[at + 4] | m3[at + 5] << 8;
            return Bytes(m3.begin() + off, m3.begin() + off + len);
          };
          bool valid = false;
          if (m3.size() >= 64 && m3[8] == 3) {
            Bytes nt = field(20);
            Bytes user = field(36), domain = field(28);
            Bytes temp(nt.begin() + 16, nt.end());
            Bytes data = server_challenge;
            data.insert(data.end(), temp.begin(), temp.end());
            auto proof = ntlm::HmacMD5(ntlm::NTOWFv2("carol", "pa55", "CORP"), data);
            valid = std::equal(proof.begin(), proof.end(), nt.begin()) &&
                    user == Bytes({'c', 0, 'a', 0, 'r', 0, 'o', 0, 'l', 0}) &&
                    domain == Bytes({'C', 0, 'O', 0, 'R', 0, 'P', 0});
          }
          std::string r2 = valid && accept_auth
                               ? "HTTP/1.1 200 OK\r\n\r\n"
                               : "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n";
          co_await asio::async_write(s, asio::buffer(r2), asio::as_tuple(asio::use_awaitable));
          if (valid && accept_auth) asio::co_spawn(io, echo(std::move(s)), asio::detached);
        }
      },
      asio::detached);
  std::string proxy = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  runCoro(io, [&]() -> asio::awaitable<void> {
    std::optional<ProxyAuth> good = ProxyAuth{"CORP\\carol", "pa55"};
    std::optional<ProxyAuth> bad = ProxyAuth{"CORP\\carol", "wrong"};
    EXPECT_EQ(co_await viaProxy("ntlm", proxy, target.addr(), good), "ping");
    EXPECT_EQ(failure, "");
    EXPECT_EQ(co_await viaProxy("ntlm", proxy, target.addr(), bad),
              "DialTcpByNTLMHttpProxy error, StatusCode [407]");
  });
  acceptor.close();
}

} // namespace
} // namespace vorn::net
