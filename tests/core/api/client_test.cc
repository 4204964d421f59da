/*
 * Tests api::Client against TestServer, a local plain-HTTP server on its own thread. The tests
 * cover the shape of each request (method, target, body, headers), decoding of answers, how
 * statuses map to errors, the cap on answer size, and failure by an unreachable host, a timeout or
 * cancellation. The server records each request under its mutex, and tests read the record through
 * seen() after the synchronous client call returns. StalledServer uses hold and release to keep a
 * request unanswered until the client gives up.
 */
#include "core/api/client.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace ostrel::api {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

struct Seen {
  std::string method, target, body;
  // Names are lower-cased when stored, so lookups do not depend on the case the client sends.
  std::map<std::string, std::string> headers; // lower-case names
};

struct Reply {
  int status = 200;
  std::string body;
};

// A plain HTTP server on 127.0.0.1:0 answering each request with a handler, one connection at
// a time, on its own thread. It records every request it saw.
class TestServer {
public:
  using Handler = std::function<Reply(const Seen&)>;
  // Port 0 lets the system pick a free port. The acceptor is bound in the initializer list, before
  // the thread starts, so url() is valid as soon as construction ends.
  explicit TestServer(Handler h)
      : handler_(std::move(h)),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { loop(); });
  }
  // release() lets a handler blocked in hold() return first. Setting stop_ and then connecting to
  // the server itself wakes the blocking accept, so loop sees stop_ and returns, and join cannot
  // hang.
  ~TestServer() {
    release();
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    boost::system::error_code ec;
    tcp::socket s(io_);
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // Makes handlers that call hold() wait until release().
  void hold() {
    std::unique_lock lk(mu_);
    holding_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_; });
  }
  void waitHolding() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return holding_; });
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

private:
  // Serves one connection at a time, and a read error drops that connection silently. The request
  // is recorded before the handler runs, so a test waiting on a held handler already sees it.
  // Replies are HTTP/1.1 with keep-alive off, followed by a shutdown, so the client sees where the
  // body ends.
  void loop() {
    for (;;) {
      tcp::socket sock(io_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      {
        std::lock_guard lk(mu_);
        if (ec || stop_) return;
      }
      boost::beast::flat_buffer buf;
      http::request<http::string_body> req;
      http::read(sock, buf, req, ec);
      if (ec) continue;
      Seen s{std::string(req.method_string()), std::string(req.target()), req.body(), {}};
      for (const auto& f : req) {
        std::string name(f.name_string());
        // The cast to unsigned char keeps tolower defined for bytes above 127.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        s.headers[name] = std::string(f.value());
      }
      {
        std::lock_guard lk(mu_);
        seen_.push_back(s);
      }
      Reply r = handler_(s);
      http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
      res.body() = r.body;
      res.prepare_payload();
      res.keep_alive(false);
      http::write(sock, res, ec);
      sock.shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  Handler handler_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  bool stop_ = false, holding_ = false, released_ = false;
};

TEST(ClientTest, NewTrimsEveryTrailingSlash) {
  EXPECT_EQ(New("https://api.example.com//", "t").Server, "https://api.example.com");
  EXPECT_EQ(New("https://api.example.com", "").Server, "https://api.example.com");
  EXPECT_EQ(New("https://api.example.com", "tok").Token, "tok");
}

TEST(ClientTest, MeURL) {
  Me me;
  me.BaseDomain = "ostrel.test";
  EXPECT_EQ(me.URL("myapp"), "https://myapp.ostrel.test");
}

TEST(ClientTest, HeadersWithAndWithoutToken) {
  TestServer srv([](const Seen&) { return Reply{200, ""}; });
  auto ctx = base::Context::Background();
  // The first URL ends in "/" and has an empty token, so this checks that no Authorization header
  // is sent. The second checks the "Bearer" form.
  ASSERT_FALSE(New(srv.url() + "/", "").RequestCode(ctx, "a@b.c"));
  ASSERT_FALSE(New(srv.url(), "secret-token").Logout(ctx));
  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.headers.at("content-type"), "application/json");
    EXPECT_EQ(s.headers.at("user-agent"), "ostrel-client");
  }
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
  EXPECT_EQ(seen[1].headers.at("authorization"), "Bearer secret-token");
}

// Every operation: method, path, request body, and the decoded answer.
TEST(ClientTest, OperationsSendTheirRequestsAndDecodeAnswers) {
  std::string answer;
  // answer is captured by reference and set before each call. The call blocks until the reply
  // arrives, so the server thread reads the current value.
  TestServer srv([&](const Seen&) { return Reply{200, answer}; });
  auto ctx = base::Context::Background();
  Client c = New(srv.url(), "tok");
  struct Case {
    std::string answer;
    std::function<void()> call;
    std::string method, target, body;
  } cases[] = {
      {"", [&] { EXPECT_FALSE(c.RequestCode(ctx, "ann@example.com")); }, "POST", "/api/login/code",
       R"({"email":"ann@example.com"})"},
      {R"({"session":"s1","user":{"id":3,"handle":"","name":"Ann","email":"ann@example.com","role":"user"}})",
       [&] {
         auto v = c.VerifyCode(ctx, "ann@example.com", "123456");
         ASSERT_TRUE(v.ok()) << v.error().message();
         EXPECT_EQ(v->Session, "s1");
         EXPECT_EQ(v->User, (User{3, "", "Ann", "ann@example.com", "user"}));
       },
       "POST", "/api/login/verify", R"({"code":"123456","email":"ann@example.com"})"},
      {R"({"id":3,"handle":"ann","name":"Ann A","email":"e","role":"user"})",
       [&] {
         auto u = c.CompleteProfile(ctx, "ann", "Ann A");
         ASSERT_TRUE(u.ok());
         EXPECT_EQ(u->Handle, "ann");
       },
       "POST", "/api/me/profile", R"({"handle":"ann","name":"Ann A"})"},
      {R"({"token":"tk","info":{"id":77,"label":"cli box","hint":"tk…"}})",
       [&] {
         auto t = c.CreateToken(ctx, "cli box");
         ASSERT_TRUE(t.ok());
         EXPECT_EQ(t->Token, "tk");
         EXPECT_EQ(t->Info, (TokenInfo{77, "cli box", "tk…"}));
       },
       "POST", "/api/tokens", R"({"label":"cli box"})"},
      {"", [&] { EXPECT_FALSE(c.RevokeToken(ctx, 77)); }, "POST", "/api/tokens/77/revoke", ""},
      {"", [&] { EXPECT_FALSE(c.Logout(ctx)); }, "POST", "/api/logout", ""},
      {R"({"user":{"id":1,"handle":"ann"},"subdomains":[{"name":"a","created_at":5},{"name":"b"}],
          "tunnels":[{"run_id":"r","proxy_name":"p","subdomain":"a","hostname":"h","started_at":9}],
          "max_subdomains":3,"base_domain":"ostrel.test","vorns_host":"relay","vorns_port":7000,
          "needs_profile":true,"future_member":{}})",
       [&] {
         auto m = c.Me(ctx);
         ASSERT_TRUE(m.ok()) << m.error().message();
         EXPECT_EQ(m->User.Handle, "ann");
         EXPECT_EQ(m->Subdomains, (std::vector<Subdomain>{{"a", 5}, {"b", 0}}));
         EXPECT_EQ(m->Tunnels, (std::vector<Tunnel>{{"r", "p", "a", "h", 9}}));
         EXPECT_EQ(m->MaxSubdomains, 3);
         EXPECT_EQ(m->BaseDomain, "ostrel.test");
         EXPECT_EQ(m->VornsHost, "relay");
         EXPECT_EQ(m->VornsPort, 7000);
         EXPECT_TRUE(m->NeedsProfile);
       },
       "GET", "/api/me", ""},
      {R"({"name":"myapp","created_at":12})",
       [&] {
         auto s = c.Claim(ctx, "myapp");
         ASSERT_TRUE(s.ok());
         EXPECT_EQ(*s, (Subdomain{"myapp", 12}));
       },
       "POST", "/api/subdomains", R"({"name":"myapp"})"},
      {R"({"name":"a b&c","available":false,"reason":"taken"})",
       [&] {
         auto a = c.CheckName(ctx, "a b&c");
         ASSERT_TRUE(a.ok());
         EXPECT_EQ(*a, (Availability{"a b&c", false, "taken"}));
       },
       "GET", "/api/subdomains/check?name=a+b%26c", ""},
      {"", [&] { EXPECT_FALSE(c.Release(ctx, "x/y z")); }, "DELETE", "/api/subdomains/x%2Fy%20z",
       ""},
      {R"({"name":"brisk-fox","url":"https://brisk-fox.t","ticket":"tt","vorns_host":"r","vorns_port":7001})",
       [&] {
         auto t = c.NewTemp(ctx);
         ASSERT_TRUE(t.ok());
         EXPECT_EQ(*t, (TempTicket{"brisk-fox", "https://brisk-fox.t", "tt", "r", 7001}));
       },
       "POST", "/api/temp", "{}"},
  };
  // Every operation must send exactly one request. The newest record is checked against the row.
  for (const auto& tc : cases) {
    answer = tc.answer;
    size_t before = srv.seen().size();
    tc.call();
    auto seen = srv.seen();
    ASSERT_EQ(seen.size(), before + 1) << tc.target;
    EXPECT_EQ(seen.back().method, tc.method);
    EXPECT_EQ(seen.back().target, tc.target);
    EXPECT_EQ(seen.back().body, tc.body) << tc.target;
  }
}

// A 401 from Me becomes ErrUnauthorized with a fixed hint and is not an APIError. A 401 from
// VerifyCode stays an APIError carrying the server's text. A missing, empty or non-string "error"
// falls back to the status line.
TEST(ClientTest, StatusHandling) {
  Reply reply;
  TestServer srv([&](const Seen&) { return reply; });
  auto ctx = base::Context::Background();
  Client c = New(srv.url(), "tok");
  struct Case {
    Reply reply;
    std::function<Error()> call;
    std::string want;  // exact message
    int apiStatus = 0; // 0: not an APIError
    bool unauthorized = false;
  } cases[] = {
      {{401, R"({"error":"token revoked"})"},
       [&] { return c.Me(ctx).error(); },
       "not signed in or token revoked; run: ostrel login",
       0,
       true},
      {{401, R"({"error":"wrong code"})"},
       [&] { return c.VerifyCode(ctx, "e", "000000").error(); },
       "wrong code",
       401},
      {{401, ""}, [&] { return c.VerifyCode(ctx, "e", "1").error(); }, "401 Unauthorized", 401},
      {{409, ""}, [&] { return c.Claim(ctx, "x").error(); }, "409 Conflict", 409},
      {{409, R"({"error":"name is taken"})"},
       [&] { return c.Claim(ctx, "x").error(); },
       "name is taken",
       409},
      {{500, R"({"error":""})"}, [&] { return c.Logout(ctx); }, "500 Internal Server Error", 500},
      {{404, "not json"}, [&] { return c.Release(ctx, "x"); }, "404 Not Found", 404},
      {{400, R"({"error":5})"}, [&] { return c.Release(ctx, "x"); }, "400 Bad Request", 400},
  };
  for (const auto& tc : cases) {
    reply = tc.reply;
    Error err = tc.call();
    ASSERT_TRUE(err) << tc.want;
    EXPECT_EQ(err.message(), tc.want);
    EXPECT_EQ(err.is(ErrUnauthorized()), tc.unauthorized) << tc.want;
    auto* api = err.as<APIError>();
    if (tc.apiStatus == 0) {
      EXPECT_EQ(api, nullptr);
    } else {
      ASSERT_NE(api, nullptr) << tc.want;
      EXPECT_EQ(api->Status, tc.apiStatus);
    }
  }
}

TEST(ClientTest, EmptyAndMalformedAnswers) {
  Reply reply;
  TestServer srv([&](const Seen&) { return reply; });
  auto ctx = base::Context::Background();
  Client c = New(srv.url(), "tok");
  // Operations that do not read the answer succeed on any 2xx body.
  for (const char* body : {"", "garbage"}) {
    reply = {204, ""};
    reply.body = reply.status == 204 ? "" : body;
    EXPECT_FALSE(c.RevokeToken(ctx, 1));
    reply = {200, body};
    EXPECT_FALSE(c.Logout(ctx));
    EXPECT_FALSE(c.Release(ctx, "x"));
    EXPECT_FALSE(c.RequestCode(ctx, "e"));
  }
  // Operations that read it fail on an empty, malformed or mistyped body.
  for (const char* body : {"", "{", "[]", R"({"user":"ann"})", R"({"max_subdomains":"3"})"}) {
    reply = {200, body};
    auto m = c.Me(ctx);
    EXPECT_FALSE(m.ok()) << body;
  }
  reply = {200, R"({"session":7})"};
  EXPECT_FALSE(c.VerifyCode(ctx, "e", "c").ok());
}

TEST(ClientTest, AnswerOverTheCapFails) {
  TestServer srv([](const Seen&) {
    // The JSON wrapping adds 11 bytes, so the body is kMaxAnswer + 11 bytes and goes over the cap.
    return Reply{200, "{\"name\":\"" + std::string(kMaxAnswer, 'a') + "\"}"};
  });
  auto ctx = base::Context::Background();
  auto s = New(srv.url(), "t").Claim(ctx, "x");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("answer larger than 1048576 bytes"), std::string::npos)
      << s.error().message();
}

TEST(ClientTest, AnswerJustUnderTheCapIsRead) {
  // kMaxAnswer - 64 + 11 bytes stays under the cap.
  std::string name(kMaxAnswer - 64, 'n');
  TestServer srv([&](const Seen&) { return Reply{200, "{\"name\":\"" + name + "\"}"}; });
  auto s = New(srv.url(), "t").Claim(base::Context::Background(), "x");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->Name.size(), name.size());
}

TEST(ClientTest, UnreachableServer) {
  // A port that was just free: nothing listens there.
  std::string url;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The acceptor closes at the end of the block, so the port is free when the client tries it.
    // Another process could take the port in between.
    url = "http://127.0.0.1:" + std::to_string(a.local_endpoint().port());
  }
  auto m = New(url + "/", "t").Me(base::Context::Background());
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message().rfind("cannot reach " + url + ": ", 0), 0u) << m.error().message();
}

// A server that takes the request and never answers until the test ends.
struct StalledServer {
  std::atomic<TestServer*> self{nullptr};
  // The handler needs the server that owns it, so the pointer is filled in by the constructor
  // body. A handler runs only after a request arrives, which is after construction. ~TestServer
  // calls release, so a held handler returns at teardown.
  TestServer srv{[this](const Seen&) {
    self.load()->hold();
    return Reply{200, "{}"};
  }};
  StalledServer() { self = &srv; }
};

TEST(ClientTest, ExchangeTimeOut) {
  StalledServer s;
  Client c = New(s.srv.url(), "t");
  // The server holds its reply, so the 200 ms limit runs out. The error must be
  // ErrDeadlineExceeded and still start with the "cannot reach" prefix.
  c.Timeout = 200ms;
  auto m = c.Me(base::Context::Background());
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error().is(base::ErrDeadlineExceeded())) << m.error().message();
  EXPECT_EQ(m.error().message().rfind("cannot reach " + s.srv.url() + ": ", 0), 0u)
      << m.error().message();
}

TEST(ClientTest, CancellationAbortsTheExchange) {
  StalledServer s;
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    // Waits until the handler holds the request, so the cancel lands while the client is blocked
    // waiting for an answer.
    s.srv.waitHolding();
    ctx.cancel();
  });
  auto m = New(s.srv.url(), "t").Me(ctx);
  canceller.join();
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error().is(base::ErrCanceled())) << m.error().message();
  EXPECT_EQ(m.error().message().rfind("cannot reach ", 0), 0u) << m.error().message();
}

} // namespace
} // namespace ostrel::api
