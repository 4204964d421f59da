// The local inspection page of "ostrel http" as a user and a supervisor meet it: the built program
// against a running ostrel-sandbox, a local web server, visitors through the public edge, and
// the page's address from the banner.
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <regex>

#include <nlohmann/json.hpp>

#include "base/http_client.h"
#include "core/inspect/local_server.h"
#include "core/page/event_stream.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using inspect::testing::LocalServer;
using inspect::testing::respond;
using inspect::testing::setReceiveTimeout;
using testing::Process;
using testing::ProcessOptions;
using testing::SandboxProcess;
using json = nlohmann::json;
namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

struct Answer {
  int status = 0;
  std::string body;
};

Answer call(const std::string& method, const std::string& url,
            std::vector<std::pair<std::string, std::string>> headers = {},
            const std::string& body = "") {
  base::HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers = std::move(headers);
  req.body = body;
  req.timeout = std::chrono::seconds(30);
  auto res = base::httpDo(base::Context::Background(), req);
  if (!res) return {0, res.error().message()};
  return {res->status, res->body};
}

class InspectPageE2E : public ::testing::Test {
protected:
  void SetUp() override {
    sandbox_ = std::make_unique<SandboxProcess>(tmp_.file("sandbox"));
    ASSERT_TRUE(sandbox_->ok()) << sandbox_->errors();
  }

  std::unique_ptr<Process> start(int port, std::vector<std::string> extra = {}) {
    ProcessOptions o;
    o.args = {"http", std::to_string(port)};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.env = testing::currentEnv();
    o.env["OSTREL_HOME"] = tmp_.file("home");
    o.env["OSTREL_SERVER"] = sandbox_->addr().api;
    o.env["SSL_CERT_FILE"] = sandbox_->addr().ca;
    o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + tmp_.file("no-bus");
    o.env["NO_COLOR"] = "1";
    o.env.erase("OSTREL_VORNS_ADDR");
    return std::make_unique<Process>(o);
  }

  // Starts the command with its page on a free port and waits until the tunnel is online.
  void startOnline(int localPort) {
    ostrel_ = start(localPort, {"--inspect-addr", "127.0.0.1:0"});
    ASSERT_TRUE(ostrel_->waitForOut("● online   https://")) << ostrel_->out() << ostrel_->err();
    std::smatch m;
    const std::string out = ostrel_->out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(   https://([a-z0-9-]+)\.)"))) << out;
    name_ = m[1];
    ASSERT_TRUE(
        std::regex_search(out, m, std::regex(R"(\n   Inspect: (http://127\.0\.0\.1:(\d+))\n)")))
        << out;
    page_ = m[1];
    pagePort_ = std::stoi(m[2]);
  }

  void TearDown() override {
    if (ostrel_ && !ostrel_->exited()) {
      ostrel_->signal(SIGINT);
      EXPECT_TRUE(ostrel_->wait());
      EXPECT_EQ(ostrel_->exitCode(), 0) << ostrel_->err();
    }
  }

  Answer visit(const std::string& method, const std::string& path, const std::string& body = "",
               std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Host", name_ + "." + sandbox_->addr().baseDomain);
    return call(method, sandbox_->addr().edge + path, std::move(headers), body);
  }

  json api(const std::string& path) {
    auto a = call("GET", page_ + path);
    EXPECT_EQ(a.status, 200) << path << ": " << a.body;
    return json::parse(a.body, nullptr, false);
  }

  // Waits until the page lists n entries that have finished, woken by its event stream.
  json waitFinished(std::size_t n) {
    page::testing::EventStream events(pagePort_, "127.0.0.1:" + std::to_string(pagePort_));
    events.until("event: status\n"); // subscribed: no change can slip by from here on
    json list;
    while (true) {
      list = api("/api/requests");
      std::size_t done = 0;
      for (const auto& r : list["requests"]) done += r["state"] == "done";
      if (done >= n) return list;
      if (events.until("event: entry\n").empty()) break;
    }
    ADD_FAILURE() << "the page never listed " << n << " finished requests: " << list.dump();
    return list;
  }

  testing::TempDir tmp_;
  std::unique_ptr<SandboxProcess> sandbox_;
  std::unique_ptr<Process> ostrel_;
  std::string name_;
  std::string page_;
  int pagePort_ = 0;
};

LocalServer::Handler echo() {
  return [](tcp::socket& s, auto&, auto& req) {
    return respond(s, 201, "got " + req.body(), {{"Content-Type", "text/plain"}});
  };
}

TEST_F(InspectPageE2E, BannerNamesThePageJustBeforeCtrlC) {
  LocalServer web(echo());
  startOnline(web.port());
  EXPECT_NE(ostrel_->out().find("\n   Inspect: " + page_ + "\n   Press Ctrl+C to stop.\n"),
            std::string::npos)
      << ostrel_->out();

  // Switched off: no page and no line, the banner as it always was.
  auto off = start(web.port(), {"--inspect=false"});
  ASSERT_TRUE(off->waitForOut("● online   https://")) << off->out();
  EXPECT_EQ(off->out().find("Inspect:"), std::string::npos) << off->out();
  off->signal(SIGINT);
  ASSERT_TRUE(off->wait());

  // A chosen address that can't be had ends the command before anything else.
  auto taken = start(web.port(), {"--inspect-addr", "127.0.0.1:" + std::to_string(pagePort_)});
  ASSERT_TRUE(taken->wait());
  EXPECT_EQ(taken->exitCode(), 1);
  EXPECT_EQ(taken->err(), "error: inspect: listen tcp 127.0.0.1:" + std::to_string(pagePort_) +
                              ": address already in use\n");
  EXPECT_EQ(taken->out(), "");
  auto bad = start(web.port(), {"--inspect-addr", "nowhere"});
  ASSERT_TRUE(bad->wait());
  EXPECT_EQ(bad->err(), "error: --inspect-addr must be HOST:PORT, e.g. 127.0.0.1:4040\n");
}

TEST_F(InspectPageE2E, AVisitorsRequestAppearsWithItsBodiesAndReplaysReachTheLocalServer) {
  LocalServer web(echo());
  startOnline(web.port());
  auto a = visit("POST", "/hooks/in?id=9", "{\"event\":\"push\"}",
                 {{"Content-Type", "application/json"}});
  ASSERT_EQ(a.status, 201) << a.body;

  json list = waitFinished(1);
  ASSERT_EQ(list["requests"].size(), 1u) << list.dump();
  const json& row = list["requests"][0];
  EXPECT_EQ(row["method"], "POST");
  EXPECT_EQ(row["path"], "/hooks/in?id=9");
  EXPECT_EQ(row["status"], 201);
  EXPECT_EQ(row["tunnel"], name_);
  const int id = row["id"];
  json one = api("/api/requests/" + std::to_string(id));
  EXPECT_EQ(one["request"]["body"]["text"], "{\"event\":\"push\"}");
  EXPECT_EQ(one["response"]["body"]["text"], "got {\"event\":\"push\"}");
  EXPECT_FALSE(one["remote"].get<std::string>().empty()) << one.dump();

  // Replay: the local server gets the request again, and the page lists it as a replay.
  auto r = call("POST", page_ + "/api/requests/" + std::to_string(id) + "/replay",
                {{"Content-Type", "application/json"}}, "{}");
  ASSERT_EQ(r.status, 202) << r.body;
  auto got = web.waitRequests(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].req.target(), "/hooks/in?id=9");
  EXPECT_EQ(got[1].req.body(), "{\"event\":\"push\"}");
  EXPECT_EQ(got[1].req.count("Ostrel-Replay-Of"), 0u); // the marker stays with the inspector
  list = waitFinished(2);
  ASSERT_EQ(list["requests"].size(), 2u);
  EXPECT_EQ(list["requests"][0]["replay_of"], id);
  EXPECT_EQ(list["requests"][0]["status"], 201);
  // A replay goes to the local server only; the terminal still shows each request.
  ASSERT_TRUE(ostrel_->waitFor([](const std::string& out, const std::string&, const std::string&) {
    std::ptrdiff_t n = 0;
    for (auto at = out.find("POST   201"); at != std::string::npos;
         at = out.find("POST   201", at + 1))
      ++n;
    return n == 2;
  })) << ostrel_->out();
}

TEST_F(InspectPageE2E, AForeignHostIsRefused) {
  LocalServer web(echo());
  startOnline(web.port());
  const std::string port = std::to_string(pagePort_);
  struct Case {
    std::string host;
    int status;
  } cases[] = {{"127.0.0.1:" + port, 200},
               {"localhost:" + port, 200},
               {"attacker.example:" + port, 403},
               {"attacker.example", 403}};
  for (const auto& c : cases)
    EXPECT_EQ(call("GET", page_ + "/api/requests", {{"Host", c.host}}).status, c.status) << c.host;
}

TEST_F(InspectPageE2E, HealthFollowsTheRelay) {
  LocalServer web(echo());
  startOnline(web.port());
  auto h = call("GET", page_ + "/healthz");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "running\n");

  // The relay goes away (and turns logins down while it is away), then comes back. The page
  // hears each phase before the terminal prints it.
  ASSERT_TRUE(sandbox_->relayKnob("refuse-logins?text=down+for+maintenance"));
  ASSERT_TRUE(sandbox_->relayKnob("drop-connections"));
  ASSERT_TRUE(ostrel_->waitFor([](const std::string& out, const std::string&, const std::string&) {
    return out.find("  ○ connecting…", out.find("● online")) != std::string::npos;
  })) << ostrel_->out();
  h = call("GET", page_ + "/healthz");
  EXPECT_EQ(h.status, 503);
  EXPECT_NE(h.body, "running\n");
  auto metrics = call("GET", page_ + "/metrics");
  EXPECT_NE(metrics.body.find("ostrel_tunnel_up{tunnel=\"" + name_ + "\"} 0\n"), std::string::npos)
      << metrics.body;

  ASSERT_TRUE(sandbox_->relayKnob("refuse-logins?text="));
  ASSERT_TRUE(ostrel_->waitFor([](const std::string& out, const std::string&, const std::string&) {
    return out.find("● online", out.find("● online") + 1) != std::string::npos;
  })) << ostrel_->out();
  h = call("GET", page_ + "/healthz");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "running\n");
  metrics = call("GET", page_ + "/metrics");
  EXPECT_NE(metrics.body.find("ostrel_tunnel_reconnects_total{tunnel=\"" + name_ + "\"} 1\n"),
            std::string::npos)
      << metrics.body;
}

TEST_F(InspectPageE2E, ServerSentEventsArriveOneByOneWithThePageOn) {
  // The local server sends each event only when the test says so: the visitor must see one
  // before the next exists, so nothing on the way may hold them back.
  std::mutex mu;
  std::condition_variable cv;
  int allowed = 0;
  LocalServer web([&](tcp::socket& s, auto&, auto&) {
    net::write(s, net::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                          "Transfer-Encoding: chunked\r\n\r\n")));
    for (int i = 1; i <= 3; ++i) {
      std::unique_lock l(mu);
      if (!cv.wait_for(l, testing::kWaitDeadline, [&] { return allowed >= i; })) return false;
      l.unlock();
      const std::string ev = "data: event " + std::to_string(i) + "\n\n";
      net::write(s, net::buffer(fmt::format("{:x}\r\n{}\r\n", ev.size(), ev)));
    }
    net::write(s, net::buffer(std::string("0\r\n\r\n")));
    return false;
  });
  startOnline(web.port());

  net::io_context io;
  tcp::socket visitor(io);
  const std::string edge = sandbox_->addr().edge; // http://127.0.0.1:port
  visitor.connect(
      tcp::endpoint(net::ip::address_v4::loopback(),
                    static_cast<unsigned short>(std::stoi(edge.substr(edge.rfind(':') + 1)))));
  setReceiveTimeout(visitor);
  net::write(visitor,
             net::buffer("GET /events HTTP/1.1\r\nHost: " + name_ + "." +
                         sandbox_->addr().baseDomain + "\r\nAccept: text/event-stream\r\n\r\n"));
  std::string got;
  auto readUntil = [&](const std::string& text) {
    while (got.find(text) == std::string::npos) {
      char b[4096];
      boost::system::error_code ec;
      auto n = visitor.read_some(net::buffer(b), ec);
      if (ec) return false;
      got.append(b, n);
    }
    return true;
  };
  for (int i = 1; i <= 3; ++i) {
    {
      std::lock_guard l(mu);
      allowed = i;
    }
    cv.notify_all();
    ASSERT_TRUE(readUntil("data: event " + std::to_string(i) + "\n\n")) << got;
    EXPECT_EQ(got.find("event " + std::to_string(i + 1)), std::string::npos);
  }
  ASSERT_TRUE(readUntil("0\r\n\r\n")) << got;

  json list = waitFinished(1);
  json one = api("/api/requests/" + std::to_string(list["requests"][0]["id"].get<int>()));
  EXPECT_EQ(one["stream"], true);
  EXPECT_EQ(one["response"]["body"]["text"], "data: event 1\n\ndata: event 2\n\ndata: event 3\n\n");
}

} // namespace
} // namespace ostrel
