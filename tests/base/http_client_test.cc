#include "base/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <optional>
#include <thread>

#include "support/certs.h"
#include "support/proxy_peers.h"

namespace ostrel::base {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A scripted HTTPS (or plain HTTP) server on 127.0.0.1:0, one connection at a time, on its own
// thread.
class ScriptedServer {
public:
  explicit ScriptedServer(bool tls = true)
      : tls_(tls), ca_(testing::makeTestCA()),
        cert_(testing::makeTestCert(ca_, "server", {"DNS:localhost", "IP:127.0.0.1"})),
        ssl_(asio::ssl::context::tls_server),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    ssl_.use_certificate_chain_file(cert_.cert);
    ssl_.use_private_key_file(cert_.key, asio::ssl::context::pem);
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { loop(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket s(io_);
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url(const std::string& path, const std::string& host = "localhost") const {
    return (tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
  }
  unsigned short port() const { return port_; }
  const std::string& caFile() const { return ca_.ca_cert; }
  std::string lastRequest() {
    std::lock_guard lk(mu_);
    return last_request_;
  }

private:
  void loop() {
    while (!stop_) {
      tcp::socket sock(io_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec || stop_) return;
      if (!tls_) {
        serve(sock);
        continue;
      }
      asio::ssl::stream<tcp::socket> s(std::move(sock), ssl_);
      s.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;
      serve(s);
      s.shutdown(ec);
    }
  }

  template <class Stream> void serve(Stream& s) {
    boost::system::error_code ec;
    asio::streambuf buf;
    asio::read_until(s, buf, "\r\n\r\n", ec);
    if (ec) return;
    std::string req(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    {
      std::lock_guard lk(mu_);
      last_request_ = req;
    }
    std::string path = req.substr(req.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    // A request through an HTTP proxy names the whole URL.
    if (path.rfind("http://", 0) == 0) path = path.substr(path.find('/', 7));
    asio::write(s, asio::buffer(answer(path)), ec);
  }

  std::string answer(const std::string& path) {
    auto reply = [](const std::string& status, const std::string& body,
                    const std::string& extra = "") {
      return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\nConnection: close\r\n" + extra + "\r\n" + body;
    };
    if (path == "/ok") return reply("200 OK", "hello", "X-Test: yes\r\n");
    if (path == "/missing") return reply("404 Not Found", "no");
    if (path == "/bare") return reply("404", "no reason phrase");
    if (path == "/teapot") return reply("418 Short And Stout", "");
    if (path == "/big") return reply("200 OK", std::string(2 << 20, 'x'));
    if (path == "/redirect") return reply("302 Found", "", "Location: /ok\r\n");
    if (path == "/loop") return reply("302 Found", "", "Location: /loop\r\n");
    if (path == "/slow") {
      std::this_thread::sleep_for(3s);
      return reply("200 OK", "late");
    }
    return reply("500 Internal Server Error", "");
  }

  bool tls_;
  testing::TestCA ca_;
  testing::TestCert cert_;
  asio::io_context io_;
  asio::ssl::context ssl_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stop_ = false;
  std::mutex mu_;
  std::string last_request_;
  std::thread thread_;
};

class HttpClientTest : public ::testing::Test {
protected:
  void SetUp() override { setenv("SSL_CERT_FILE", server_.caFile().c_str(), 1); }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }
  Result<HttpResponse> get(const std::string& path, HttpRequest req = {}) {
    req.url = server_.url(path);
    return httpDo(Context::Background(), req);
  }
  ScriptedServer server_;
};

TEST_F(HttpClientTest, StatusTextsAndBodies) {
  struct Case {
    std::string path;
    int status;
    std::string text, body;
  } cases[] = {
      {"/ok", 200, "200 OK", "hello"},
      {"/missing", 404, "404 Not Found", "no"},
      {"/bare", 404, "404 Not Found", "no reason phrase"},
      {"/teapot", 418, "418 Short And Stout", ""},
      {"/redirect", 200, "200 OK", "hello"},
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->status_text, c.text) << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
  }
  auto r = get("/ok");
  EXPECT_EQ(r->header("x-test"), "yes");
}

TEST_F(HttpClientTest, SendsMethodHeadersAndBody) {
  HttpRequest req;
  req.method = "POST";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}};
  req.body = R"({"a":1})";
  auto r = get("/ok", req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto sent = server_.lastRequest();
  EXPECT_EQ(sent.rfind("POST /ok HTTP/1.1\r\n", 0), 0u) << sent;
  EXPECT_NE(sent.find("Authorization: Bearer t\r\n"), std::string::npos);
  EXPECT_NE(sent.find("Content-Length: 7\r\n"), std::string::npos);
  EXPECT_EQ(sent.find("Expect:"), std::string::npos);
}

TEST_F(HttpClientTest, CapsTheBody) {
  HttpRequest req;
  req.max_body = 1 << 20;
  auto r = get("/big", req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), ErrBodyTooLarge()));
  req.max_body = 4 << 20;
  EXPECT_EQ(get("/big", req)->body.size(), 2u << 20);
}

TEST_F(HttpClientTest, StopsAfterTenRedirects) {
  auto r = get("/loop");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("redirect"), std::string::npos) << r.error().message();
}

TEST_F(HttpClientTest, TimeOutWrapsDeadlineExceeded) {
  HttpRequest req;
  req.timeout = 200ms;
  auto r = get("/slow", req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded())) << r.error().message();
}

TEST_F(HttpClientTest, CancelledContextEndsTheExchangeWithItsCause) {
  auto ctx = Context::WithCancel(Context::Background());
  Error why = Error::New("interrupted");
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel(why);
  });
  HttpRequest req;
  req.url = server_.url("/slow");
  auto r = httpDo(ctx, req);
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), why);
}

TEST_F(HttpClientTest, RejectsAnUntrustedCertificate) {
  unsetenv("SSL_CERT_FILE");
  setenv("SSL_CERT_DIR", "/nonexistent", 1);
  setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
  auto r = get("/ok");
  unsetenv("SSL_CERT_DIR");
  ASSERT_FALSE(r.ok());
}

TEST(HttpClient, UnreachableServerIsAnError) {
  HttpRequest req;
  req.url = "http://127.0.0.1:1/";
  auto r = httpDo(Context::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().message().empty());
}

// Sets environment variables for the scope of a test and puts the earlier values back.
class ScopedEnv {
public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::string>> vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k);
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      setenv(k, v.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
  }

private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// No proxy variable of the machine running the tests leaks into these.
ScopedEnv noProxyVars() {
  return ScopedEnv{{"HTTPS_PROXY", ""}, {"https_proxy", ""}, {"HTTP_PROXY", ""},
                   {"http_proxy", ""},  {"NO_PROXY", ""},    {"no_proxy", ""}};
}

// Real proxies between the client and the scripted servers, reached under a name that the
// rules send through the proxy.
class HttpClientProxy : public ::testing::Test {
protected:
  void SetUp() override {
    name_ = testing::proxiedLoopbackName();
    if (name_.empty()) {
      if (testing::inCI()) FAIL() << "the host table maps no other name to 127.0.0.1";
      GTEST_SKIP() << "*** the host table maps no other name to 127.0.0.1: test NOT run ***";
    }
    setenv("SSL_CERT_FILE", https_.caFile().c_str(), 1);
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  Result<HttpResponse> get(const std::string& url) {
    HttpRequest req;
    req.url = url;
    return httpDo(Context::Background(), req);
  }

  std::string name_;
  ScopedEnv clean_ = noProxyVars();
  ScriptedServer https_{true};
  ScriptedServer http_{false};
};

TEST_F(HttpClientProxy, CallsGoThroughTheProxyOfTheirScheme) {
  REQUIRE_PROGRAM("tinyproxy");
  REQUIRE_PROGRAM("microsocks");
  struct Case {
    const char* name;
    testing::ProxyPeer::Kind kind;
    std::string user, password;
    bool https;
    std::string seen; // the request line the HTTP proxy served; {} for the target's port
  };
  const Case cases[] = {
      {"https through a CONNECT tunnel", testing::ProxyPeer::kTinyproxy, "", "", true,
       "CONNECT {}:{} HTTP/1.1"},
      {"http as a whole URL", testing::ProxyPeer::kTinyproxy, "", "", false,
       "GET http://{}:{}/ok HTTP/1.1"},
      {"https with proxy credentials", testing::ProxyPeer::kTinyproxy, "alice", "s3cret", true,
       "CONNECT {}:{} HTTP/1.1"},
      {"http with proxy credentials", testing::ProxyPeer::kTinyproxy, "alice", "s3cret", false,
       "GET http://{}:{}/ok HTTP/1.1"},
      {"https through SOCKS5", testing::ProxyPeer::kMicrosocks, "", "", true, ""},
      {"http through SOCKS5", testing::ProxyPeer::kMicrosocks, "", "", false, ""},
      {"SOCKS5 with a password", testing::ProxyPeer::kMicrosocks, "alice", "s3cret", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ProxyPeer proxy(c.kind, c.user, c.password);
    ASSERT_TRUE(proxy.ok());
    ScriptedServer& target = c.https ? https_ : http_;
    ScopedEnv env{{c.https ? "https_proxy" : "http_proxy", proxy.url()}};
    auto r = get(target.url("/ok", name_));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, "hello");
    if (c.kind == testing::ProxyPeer::kTinyproxy) {
      EXPECT_EQ(proxy.requests(),
                std::vector<std::string>{fmt::format(fmt::runtime(c.seen), name_, target.port())});
    }
  }
}

TEST_F(HttpClientProxy, LoopbackAndExceptionsGoDirect) {
  REQUIRE_PROGRAM("tinyproxy");
  testing::ProxyPeer proxy(testing::ProxyPeer::kTinyproxy);
  ASSERT_TRUE(proxy.ok());
  ScopedEnv env{{"HTTPS_PROXY", proxy.url()},
                {"https_proxy", proxy.url()},
                {"HTTP_PROXY", proxy.url()},
                {"http_proxy", proxy.url()},
                {"NO_PROXY", "example.invalid," + name_ + ":" + std::to_string(https_.port())}};
  for (const auto& url :
       {https_.url("/ok"), https_.url("/ok", "127.0.0.1"), http_.url("/ok", "127.0.0.1"),
        http_.url("/ok"), https_.url("/ok", name_)}) {
    auto r = get(url);
    ASSERT_TRUE(r.ok()) << url << ": " << r.error().message();
    EXPECT_EQ(r->body, "hello") << url;
  }
  EXPECT_EQ(proxy.requests(), std::vector<std::string>{});
}

TEST_F(HttpClientProxy, RefusedOrUnusableProxyIsAnError) {
  REQUIRE_PROGRAM("tinyproxy");
  REQUIRE_PROGRAM("microsocks");
  testing::ProxyPeer http_proxy(testing::ProxyPeer::kTinyproxy, "alice", "s3cret");
  testing::ProxyPeer socks(testing::ProxyPeer::kMicrosocks, "alice", "s3cret");
  ASSERT_TRUE(http_proxy.ok() && socks.ok());
  auto without_password = [](std::string url) {
    return url.replace(url.find(":s3cret@"), 8, ":wrong@");
  };
  struct Case {
    const char* name;
    std::string proxy;
  } cases[] = {
      {"HTTP proxy refuses the credentials", without_password(http_proxy.url())},
      {"SOCKS5 proxy refuses the credentials", without_password(socks.url())},
      {"nothing listens there", "http://127.0.0.1:1"},
      {"not a proxy address", "http://proxy.example:port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env{{"https_proxy", c.proxy}};
    auto r = get(https_.url("/ok", name_));
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().message().empty());
  }
  ScopedEnv env{{"https_proxy", "http://proxy.example:port"}};
  auto r = get(https_.url("/ok", name_));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("invalid proxy address"), std::string::npos)
      << r.error().message();
}

} // namespace
} // namespace ostrel::base
