#include "base/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <thread>

#include "support/certs.h"

namespace ostrel::base {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A scripted HTTPS server on 127.0.0.1:0, one connection at a time, on its own thread.
class ScriptedServer {
 public:
  ScriptedServer()
      : ca_(testing::makeTestCA()),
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
  std::string url(const std::string& path) const {
    return "https://localhost:" + std::to_string(port_) + path;
  }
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
      asio::ssl::stream<tcp::socket> s(std::move(sock), ssl_);
      s.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;
      asio::streambuf buf;
      asio::read_until(s, buf, "\r\n\r\n", ec);
      if (ec) continue;
      std::string req(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      {
        std::lock_guard lk(mu_);
        last_request_ = req;
      }
      std::string path = req.substr(req.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      asio::write(s, asio::buffer(answer(path)), ec);
      s.shutdown(ec);
    }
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

}  // namespace
}  // namespace ostrel::base
