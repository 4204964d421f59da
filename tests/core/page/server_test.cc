// The page's server over real loopback sockets: who it answers, its API and event stream,
// replays sent to the inspector's port, /healthz and /metrics, and its end with the run.
#include "core/page/page.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/inspect/local_server.h"
#include "core/page/event_stream.h"

namespace ostrel::page {
namespace {

using inspect::testing::LocalServer;
using inspect::testing::respond;
using inspect::testing::setReceiveTimeout;
using testing::EventStream;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using json = nlohmann::json;
using Fields = std::vector<std::pair<std::string, std::string>>;

// SetUp binds a system-chosen loopback port and serves the page on io_ from a background thread.
// work_ keeps io_.run from returning while idle. TearDown cancels the run's context, drops the
// guard and stops io_ so that run returns and the thread can be joined.
class PageServer : public ::testing::Test {
protected:
  void SetUp() override {
    auto l = listenOn("127.0.0.1", 0);
    ASSERT_TRUE(l) << l.error().message();
    port_ = l->port();
    self_ = "127.0.0.1:" + std::to_string(port_);
    page_.serve(io_, std::move(*l), ctx_);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    ctx_.cancel();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Runs fn on the I/O thread, as the inspector's hooks run, and waits for it.
  void onLoop(std::function<void()> fn) {
    // The posted lambda captures fn and done by reference. They stay valid because this call
    // blocks until set_value has run on the I/O thread.
    std::promise<void> done;
    net::post(io_, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  // One visitor request with its body and answer: what the inspector would report.
  void capture(const std::string& method, const std::string& target, const std::string& body,
               int status, const std::string& answer, std::uint64_t replayOf = 0) {
    // Drives the observer as the inspector does: begin, the request body only when non-empty,
    // response head, response body, then finished. Entries get ids in capture order starting at 1,
    // as the later tests expect.
    onLoop([&] {
      inspect::RequestHead h;
      h.time = std::chrono::system_clock::now();
      h.remote = "203.0.113.5";
      h.method = method;
      h.target = target;
      h.headers = {{"Host", "web.example"}, {"Content-Type", "text/plain"}};
      h.replayOf = replayOf;
      auto x = observer_->begin(h);
      if (!body.empty()) x->requestBody(body);
      x->response({status, "Whatever", {{"Content-Type", "text/plain"}}});
      x->responseBody(answer);
      inspect::Entry e;
      e.Method = method;
      e.Path = target;
      e.Status = status;
      x->finished(e);
    });
  }

  // Uses a new io_context and blocking socket per request, with the receive deadline so a missing
  // answer fails the test. An empty host sends no Host header at all, and prepare_payload sets
  // Content-Length from the body.
  http::response<http::string_body> call(http::verb method, const std::string& target,
                                         const std::string& host, Fields fields = {},
                                         std::string body = "") {
    net::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port_)));
    setReceiveTimeout(s);
    http::request<http::string_body> req{method, target, 11};
    if (!host.empty()) req.set(http::field::host, host);
    for (auto& [k, v] : fields) req.set(k, v);
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return res;
  }
  http::response<http::string_body> get(const std::string& target) {
    return call(http::verb::get, target, self_);
  }
  http::response<http::string_body> postJSON(const std::string& target, const std::string& body,
                                             Fields extra = {}) {
    extra.emplace_back("Content-Type", "application/json");
    return call(http::verb::post, target, self_, extra, body);
  }

  // The order of these members matters. work_ is built from io_, and observer_ is built from
  // page_, so each must follow what it uses.
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(io_);
  base::Context ctx_ = base::Context::WithCancel(base::Context::Background());
  Page page_{{{"web", "https://web.example"}}};
  std::shared_ptr<inspect::Observer> observer_ = page_.observer("web");
  int port_ = 0;
  std::string self_;
  std::thread thread_;
};

// Every route answers 403 under any Host that does not name the page's own address and port,
// including a missing port or an appended "0". Under an allowed Host, /healthz is 503 because no
// report has come yet.
TEST_F(PageServer, AnswersOnlyUnderItsOwnNameAndSendsNoCORS) {
  const std::string port = std::to_string(port_);
  struct Case {
    std::string host;
    unsigned status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},       {"localhost:" + port, 200}, {"[::1]:" + port, 200},
      {"rebound.example:" + port, 403}, {"127.0.0.1", 403},         {"", 403},
      {"127.0.0.1:" + port + "0", 403},
  };
  for (const auto& c : cases) {
    for (auto target : {"/", "/api/requests", "/metrics", "/healthz", "/api/events"}) {
      // For an allowed Host, /api/events is an open stream, so reading it to the end would block
      // until the deadline.
      if (c.status == 200 && std::string(target) == "/api/events") continue; // never ends
      auto res = call(http::verb::get, target, c.host);
      const unsigned want = c.status == 200 && std::string(target) == "/healthz" ? 503 : c.status;
      EXPECT_EQ(res.result_int(), want) << c.host << " " << target;
      for (const auto& f : res)
        EXPECT_NE(std::string(f.name_string()).rfind("Access-Control-", 0), 0u) << f.name_string();
    }
  }
  auto page = get("/");
  EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_NE(page["Content-Security-Policy"].find("script-src 'self'"), std::string::npos);
  EXPECT_NE(page.body().find("<script src=\"/app.js\""), std::string::npos);
  EXPECT_EQ(get("/app.js")[http::field::content_type], "text/javascript; charset=utf-8");
  EXPECT_EQ(get("/app.css").result_int(), 200);
  EXPECT_EQ(get("/nothing-here").result_int(), 404);
}

// /api/clear needs POST (405 otherwise), a JSON Content-Type (415 otherwise) and no Origin or the
// page's own (403 otherwise). held stays 1 through every refusal and drops to 0 only after the
// accepted call.
TEST_F(PageServer, ChangingActionsNeedPOSTWithJSONFromThePageItself) {
  capture("GET", "/a", "", 200, "x");
  struct Case {
    const char* name;
    http::verb method;
    Fields fields;
    unsigned status;
  } cases[] = {
      {"GET", http::verb::get, {}, 405},
      {"form post", http::verb::post, {{"Content-Type", "application/x-www-form-urlencoded"}}, 415},
      {"text post", http::verb::post, {{"Content-Type", "text/plain"}}, 415},
      {"foreign origin",
       http::verb::post,
       {{"Content-Type", "application/json"}, {"Origin", "http://attacker.example"}},
       403},
      {"null origin",
       http::verb::post,
       {{"Content-Type", "application/json"}, {"Origin", "null"}},
       403},
  };
  for (const auto& c : cases) {
    auto res = call(c.method, "/api/clear", self_, c.fields, "{}");
    EXPECT_EQ(res.result_int(), c.status) << c.name;
  }
  EXPECT_EQ(json::parse(get("/api/requests").body())["held"], 1);
  auto ok = postJSON("/api/clear", "{}", {{"Origin", "http://" + self_}});
  EXPECT_EQ(ok.result_int(), 200);
  EXPECT_EQ(json::parse(get("/api/requests").body())["held"], 0);
}

TEST_F(PageServer, ListsOneEntryExportsAndFilters) {
  // These three captures get ids 1, 2 and 3. bytes_in 16 is the length of {"event":"push"}.
  capture("POST", "/hook?x=1", "{\"event\":\"push\"}", 201, "created");
  capture("GET", "/missing", "", 404, "no");
  capture("GET", "/hook?x=1", "", 200, "again", 1);

  auto list = json::parse(get("/api/requests").body());
  ASSERT_EQ(list["requests"].size(), 3u);
  EXPECT_EQ(list["requests"][0]["id"], 3); // newest first
  EXPECT_EQ(list["requests"][0]["replay_of"], 1);
  EXPECT_EQ(list["requests"][2]["method"], "POST");
  EXPECT_EQ(list["requests"][2]["bytes_in"], 16);
  EXPECT_EQ(list["requests"][2]["remote"], "203.0.113.5");

  struct Case {
    const char* query;
    std::vector<int> ids;
  } cases[] = {{"?status=4xx", {2}},
               {"?q=hook", {3, 1}},
               {"?q=hook&limit=1", {3}},
               {"?status=2xx&q=post", {1}},
               {"?status=pending", {}}};
  for (const auto& c : cases) {
    auto j = json::parse(get(std::string("/api/requests") + c.query).body());
    std::vector<int> ids;
    for (const auto& r : j["requests"]) ids.push_back(r["id"]);
    EXPECT_EQ(ids, c.ids) << c.query;
  }
  // A limit that is not a number is refused with 400, not ignored.
  EXPECT_EQ(get("/api/requests?limit=x").result_int(), 400);

  auto one = json::parse(get("/api/requests/1").body());
  EXPECT_EQ(one["request"]["body"]["text"], "{\"event\":\"push\"}");
  EXPECT_EQ(one["response"]["body"]["text"], "created");
  EXPECT_EQ(one["response"]["status"], 201);
  EXPECT_EQ(get("/api/requests/99").result_int(), 404);

  auto curl = get("/api/requests/1/curl");
  EXPECT_EQ(curl[http::field::content_type], "text/plain; charset=utf-8");
  // The curl URL is the public base plus the captured target, single-quoted.
  EXPECT_NE(curl.body().find("'https://web.example/hook?x=1'"), std::string::npos) << curl.body();

  auto har = get("/api/requests/1/har");
  EXPECT_NE(har[http::field::content_disposition].find("ostrel-request-1.har"), std::string::npos);
  EXPECT_EQ(json::parse(har.body())["log"]["entries"].size(), 1u);
  EXPECT_EQ(json::parse(get("/api/har").body())["log"]["entries"].size(), 3u);
}

TEST_F(PageServer, HealthAndMetricsFollowTheTunnel) {
  // The page starts in connecting, which gives 503. running gives 200. error gives 503 with its
  // message after "error: ".
  auto h = get("/healthz");
  EXPECT_EQ(h.result_int(), 503);
  EXPECT_EQ(h.body(), "connecting\n");
  page_.report("web", "running", "");
  h = get("/healthz");
  EXPECT_EQ(h.result_int(), 200);
  EXPECT_EQ(h.body(), "running\n");
  page_.report("web", "error", "disconnected: EOF; retrying");
  h = get("/healthz");
  EXPECT_EQ(h.result_int(), 503);
  EXPECT_EQ(h.body(), "error: disconnected: EOF; retrying\n");

  // The 502 capture counts as a local error. The earlier running→error step is the one reconnect.
  capture("GET", "/", "", 502, "nothing is answering");
  auto m = get("/metrics");
  EXPECT_EQ(m[http::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(m.body().find("ostrel_local_errors_total{tunnel=\"web\"} 1\n"), std::string::npos);
  EXPECT_NE(m.body().find("ostrel_tunnel_reconnects_total{tunnel=\"web\"} 1\n"), std::string::npos);
}

TEST_F(PageServer, EventStreamCarriesNewEntriesProgressStatusAndClear) {
  EventStream es(port_, self_);
  // The stream starts with its response header, then a status event that carries a retry of 2000
  // ms. The rest of that event is skipped so the next read starts at a new event.
  EXPECT_NE(es.until("\r\n\r\n").find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(es.until("event: status\n").find("retry: 2000"), std::string::npos);
  es.until("\n\n");

  std::shared_ptr<inspect::ExchangeObserver> x;
  // Beginning an exchange alone emits an entry event in the waiting state, before any response.
  onLoop([&] {
    inspect::RequestHead h;
    h.method = "GET";
    h.target = "/stream";
    x = observer_->begin(h);
  });
  std::string ev = es.until("\n\n");
  EXPECT_NE(ev.find("event: entry\ndata: {\"id\":1,"), std::string::npos) << ev;
  EXPECT_NE(ev.find("\"state\":\"waiting\""), std::string::npos) << ev;

  // Body progress arrives coalesced, showing the bytes so far.
  onLoop([&] {
    x->response({200, "OK", {{"Content-Type", "text/event-stream"}}});
    x->responseBody("data: 1\n\n");
    x->responseBody("data: 2\n\n");
  });
  ev = es.until("\n\n");
  EXPECT_NE(ev.find("\"state\":\"streaming\""), std::string::npos) << ev;
  EXPECT_NE(ev.find("\"bytes_out\":18"), std::string::npos) << ev;
  EXPECT_NE(ev.find("\"stream\":true"), std::string::npos) << ev;

  page_.report("web", "running", "");
  ev = es.until("\n\n");
  EXPECT_NE(ev.find("event: status\ndata: {\"tunnels\":[{\"name\":\"web\","), std::string::npos);
  EXPECT_NE(ev.find("\"phase\":\"running\""), std::string::npos) << ev;

  postJSON("/api/clear", "{}");
  // Clearing emits an event with an empty JSON object as data.
  EXPECT_EQ(es.until("\n\n"), "event: cleared\ndata: {}\n\n");
}

TEST_F(PageServer, ReplaySendsTheRequestToTheInspectorMarked) {
  // Before setInspectorPort the page has nowhere to send a replay, so it answers 503. Afterwards
  // it answers 202 with replay_of. The request arrives with the captured method, target, Host and
  // body, plus an Ostrel-Replay-Of header.
  LocalServer inspector([](tcp::socket& s, auto&, auto&) { return respond(s, 200, "ok"); });
  capture("PUT", "/items/7?v=1", "payload", 200, "done");
  auto unavailable = postJSON("/api/requests/1/replay", "{}");
  EXPECT_EQ(unavailable.result_int(), 503) << unavailable.body();

  page_.setInspectorPort("web", inspector.port());
  auto res = postJSON("/api/requests/1/replay", "{}");
  EXPECT_EQ(res.result_int(), 202) << res.body();
  EXPECT_EQ(json::parse(res.body())["replay_of"], 1);
  auto got = inspector.waitRequests(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].req.method_string(), "PUT");
  EXPECT_EQ(got[0].req.target(), "/items/7?v=1");
  EXPECT_EQ(got[0].req["Host"], "web.example");
  EXPECT_EQ(got[0].req["Ostrel-Replay-Of"], "1");
  EXPECT_EQ(got[0].req.body(), "payload");

  // Given fields override the capture, and body_base64 replaces the body with its decoded bytes.
  // Host is kept from the capture.
  auto edited = postJSON("/api/requests/1/replay",
                         R"({"method":"POST","path":"/other","headers":[["X-Test","yes"]],)"
                         R"("body_base64":"AAEC"})");
  EXPECT_EQ(edited.result_int(), 202) << edited.body();
  got = inspector.waitRequests(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].req.method_string(), "POST");
  EXPECT_EQ(got[1].req.target(), "/other");
  EXPECT_EQ(got[1].req["X-Test"], "yes");
  EXPECT_EQ(got[1].req["Host"], "web.example"); // kept from the capture when not given
  EXPECT_EQ(got[1].req.body(), std::string("\x00\x01\x02", 3));

  // Each malformed edit is refused with 400. These include a CR/LF in a header value, a space in a
  // name or method, an absolute or spaced path, bad base64, headers not given as pairs, and JSON
  // that is not an object.
  struct Case {
    const char* body;
    unsigned status;
  } bad[] = {
      {R"({"headers":[["X-Evil","a\r\nInjected: 1"]]})", 400},
      {R"({"headers":[["Bad Name","x"]]})", 400},
      {R"({"method":"GE T"})", 400},
      {R"({"path":"/a b"})", 400},
      {R"({"path":"http://elsewhere.example/"})", 400},
      {R"({"body_base64":"%%%"})", 400},
      {R"({"headers":"X: 1"})", 400},
      {R"([1,2])", 400},
      {R"(not json)", 400},
  };
  for (const auto& c : bad)
    EXPECT_EQ(postJSON("/api/requests/1/replay", c.body).result_int(), c.status) << c.body;
  EXPECT_EQ(postJSON("/api/requests/42/replay", "{}").result_int(), 404);
  // Still 2 requests, so none of the refused replays reached the inspector.
  EXPECT_EQ(inspector.waitRequests(2).size(), 2u);
}

TEST_F(PageServer, ABodyCutAtCaptureIsNotReplayedAsIf) {
  LocalServer inspector([](tcp::socket& s, auto&, auto&) { return respond(s, 200, "ok"); });
  page_.setInspectorPort("web", inspector.port());
  // 1 MiB plus 10 bytes is captured, but only the first 1048576 bytes are held. An unchanged
  // replay therefore gets 409, while one that supplies its own body is accepted.
  capture("POST", "/big", std::string((1u << 20) + 10, 'b'), 200, "ok");
  auto res = postJSON("/api/requests/1/replay", "{}");
  EXPECT_EQ(res.result_int(), 409);
  EXPECT_NE(
      json::parse(res.body())["error"].get<std::string>().find("only the first 1048576 of 1048586"),
      std::string::npos);
  EXPECT_EQ(postJSON("/api/requests/1/replay", R"({"body":"smaller"})").result_int(), 202);
}

TEST_F(PageServer, EndsWithTheRunsContext) {
  EventStream es(port_, self_);
  es.until("event: status\n");
  // Cancelling the run's context closes the open event stream, so until returns "", and closes the
  // listener, so a new connection is refused.
  ctx_.cancel();
  // The open stream is closed and nothing new is accepted.
  EXPECT_EQ(es.until("never sent"), "");
  // The listener was closed before the stream, in the same step.
  net::io_context io;
  tcp::socket s(io);
  beast::error_code ec;
  s.connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port_)), ec);
  EXPECT_EQ(ec, net::error::connection_refused);
}

} // namespace
} // namespace ostrel::page
