// The runner against the sandbox relay and edge in this process: the statuses a user sees when
// a tunnel comes online, when the relay turns the login or the name down, and the requests that
// reach the caller.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/http_client.h"
#include "core/inspect/observer.h"
#include "core/tunnel/tunnel.h"
#include "sandbox/edge.h"
#include "sandbox/relay.h"
#include "statuses.h"
#include "support/certs.h"

namespace ostrel::tunnel {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Only the token "good" logs in, as "acct:1"; every other token is refused with "invalid token".
// canUse returns an empty string to allow a name and a message to refuse it, and it refuses only
// "taken".
class Authority final : public sandbox::RelayAuthority {
public:
  base::Result<std::string> login(const std::string& token) override {
    if (token == "good") return std::string("acct:1");
    return base::Error::New("invalid token");
  }
  std::string canUse(const std::string&, const std::string& sub) override {
    return sub == "taken" ? "name taken is not reserved by this account" : "";
  }
};

using testing::Statuses;

// A one-shot local web server on a thread: answers every request with "local says hi".
class TinyServer {
public:
  // Binds loopback port 0 so the kernel picks a free port, which getsockname then reports. The
  // loop reads only until the end of the headers (or EOF), ignores any body, writes the fixed
  // reply and closes, so each connection serves one request.
  TinyServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // accept fails once the destructor shuts down and closes the listening socket, and that
        // failure ends the thread.
        if (c < 0) return;
        char buf[4096];
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
          auto n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        // Content-Length 13 is the length of "local says hi".
        const std::string resp =
            "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nConnection: close\r\n\r\nlocal says hi";
        (void)!::write(c, resp.data(), resp.size());
        ::close(c);
      }
    });
  }
  // shutdown wakes the blocked accept so that join does not hang.
  ~TinyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The relay and edge on an I/O thread of their own, trusted through SSL_CERT_FILE.
class RunnerWithRelay : public ::testing::Test {
protected:
  void SetUp() override {
    ca_ = ostrel::testing::makeTestCA();
    auto cert = ostrel::testing::makeTestCert(ca_, "relay", {"DNS:localhost", "IP:127.0.0.1"});
    ::setenv("SSL_CERT_FILE", ca_.ca_cert.c_str(), 1);
    auto tls = sandbox::serverTLS(cert.cert, cert.key);
    ASSERT_TRUE(tls.ok()) << tls.error().message();
    relay_ =
        std::make_shared<sandbox::Relay>(io_.get_executor(), *tls, std::make_shared<Authority>());
    auto p = relay_->listen("127.0.0.1");
    ASSERT_TRUE(p.ok());
    relayPort_ = *p;
    edge_ = std::make_shared<sandbox::Edge>(io_.get_executor(), relay_);
    auto e = edge_->listen("127.0.0.1");
    ASSERT_TRUE(e.ok());
    edgePort_ = *e;
    thread_ = std::thread([this] { io_.run(); });
  }
  // Closing is posted so it runs on the I/O thread that owns relay and edge. The guard is then
  // dropped, and the 50 ms sleep gives pending handlers time to finish before stop and join.
  void TearDown() override {
    asio::post(io_, [this] {
      if (edge_) edge_->close();
      if (relay_) relay_->close();
    });
    work_.reset();
    io_.run_for(0ms);
    std::this_thread::sleep_for(50ms);
    io_.stop();
    if (thread_.joinable()) thread_.join();
    ::unsetenv("SSL_CERT_FILE");
  }

  Options options(const std::string& token, const std::string& name, int localPort) {
    Options o;
    o.ServerAddr = "127.0.0.1";
    o.ServerPort = relayPort_;
    o.Token = token;
    o.Tunnels = {Spec{name, name, "127.0.0.1", localPort}};
    o.OnStatus = [this](const Status& s) { statuses_.add(s); };
    o.backoff = Backoff{.Base = 10ms, .Max = 40ms, .random = [](std::int64_t) { return 0; }};
    return o;
  }

  asio::io_context io_;
  // Declared after io_ because the guard is built from it during member initialisation.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  ostrel::testing::TestCA ca_;
  std::shared_ptr<sandbox::Relay> relay_;
  std::shared_ptr<sandbox::Edge> edge_;
  unsigned short relayPort_ = 0, edgePort_ = 0;
  std::thread thread_;
  Statuses statuses_;
};

TEST_F(RunnerWithRelay, ComesOnlineServesRequestsAndEndsWithStopped) {
  TinyServer local;
  Options o = options("good", "demo", local.port());
  std::mutex mu;
  std::vector<std::pair<std::string, inspect::Entry>> requests;
  o.OnRequest = [&](const std::string& name, const inspect::Entry& e) {
    std::lock_guard l(mu);
    requests.emplace_back(name, e);
  };
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // Run blocks until its context is cancelled, so it runs on its own thread; the test waits for
  // "running" before sending anything.
  auto done = std::async(std::launch::async, [&] { return tunnel::Run(ctx, o); });
  ASSERT_TRUE(statuses_.has("running"));

  base::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(edgePort_) + "/path?q=1";
  // The Host header names the tunnel "demo" under localhost, and the edge routes the request to
  // this tunnel by it.
  req.headers = {{"Host", "demo.localhost"}};
  req.timeout = 30s;
  auto resp = base::httpDo(base::Context::Background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "local says hi");

  // Cancelling ends Run, and a falsy result means it ended without error.
  ctx.cancel();
  EXPECT_FALSE(done.get());
  auto all = statuses_.all();
  // "connecting" from the attempt, possibly once more from the first poll, then "running"; the
  // last report is "stopped"; nothing is reported twice in a row.
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all.front(), (Status{"demo", "connecting", ""}));
  EXPECT_EQ(all.back(), (Status{"demo", "stopped", ""}));
  EXPECT_EQ(all[all.size() - 2], (Status{"demo", "running", ""}));
  // Every status between the first and the second-to-last must be "connecting". With exactly three
  // statuses the condition 2 < 2 fails at once and nothing is checked.
  for (size_t i = 1; i + 1 < all.size() - 1; ++i) EXPECT_EQ(all[i].Phase, "connecting");

  // OnRequest appended from the run's thread, so the vector is read under the same mutex.
  std::lock_guard l(mu);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].first, "demo");
  EXPECT_EQ(requests[0].second.Method, "GET");
  EXPECT_EQ(requests[0].second.Path, "/path?q=1");
  EXPECT_EQ(requests[0].second.Status, 200);
  // The entry carries the method, the path with its query, the status returned by TinyServer and
  // the loopback remote address.
  EXPECT_EQ(requests[0].second.Remote, "127.0.0.1");
}

// The capture hooks of a run: OnLoop, the observers, the statuses and the request reports all
// happen on the run's one thread, and a tunnel's requests reach the inspector in process, so a
// replay mark sent by a visitor is not taken for the inspection page's own.
TEST_F(RunnerWithRelay, HooksRunOnTheRunsThread) {
  // Seen implements both observer interfaces. note records the calling thread under the mutex so
  // every hook can later be checked against the thread that called Run.
  struct Seen final : inspect::Observer, inspect::ExchangeObserver {
    std::mutex mu;
    std::vector<std::thread::id> threads;
    std::vector<std::uint64_t> replays;
    std::vector<std::string> remotes;
    std::atomic<int> finishedCount{0};
    void note() {
      std::lock_guard l(mu);
      threads.push_back(std::this_thread::get_id());
    }
    std::shared_ptr<inspect::ExchangeObserver> begin(const inspect::RequestHead& h) override {
      note();
      std::lock_guard l(mu);
      replays.push_back(h.replayOf);
      remotes.push_back(h.remote);
      // An aliasing shared_ptr with an empty owner points at this same object, so handing it out
      // never affects the Seen's lifetime, which the outer shared_ptr holds.
      return std::shared_ptr<inspect::ExchangeObserver>(std::shared_ptr<void>(), this);
    }
    void requestBody(std::string_view) override {}
    void response(const inspect::ResponseHead&) override { note(); }
    void responseBody(std::string_view) override {}
    void upgraded() override {}
    void upgradeBytes(bool, std::string_view) override {}
    void finished(const inspect::Entry&) override {
      note();
      ++finishedCount;
    }
  };
  auto seen = std::make_shared<Seen>();
  TinyServer local;
  Options o = options("good", "demo", local.port());
  std::thread::id loopThread;
  boost::asio::io_context* loop = nullptr;
  // The run hands its io_context to OnLoop. Comparing the thread here with runThread shows the
  // loop runs on the thread that called Run.
  o.OnLoop = [&](boost::asio::io_context& io) {
    loopThread = std::this_thread::get_id();
    loop = &io;
  };
  // Observers are keyed by tunnel name.
  o.Observers["demo"] = seen;
  o.OnStatus = [this, seen](const Status& s) {
    seen->note();
    statuses_.add(s);
  };
  o.OnRequest = [seen](const std::string&, const inspect::Entry&) { seen->note(); };
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread::id runThread;
  auto done = std::async(std::launch::async, [&] {
    runThread = std::this_thread::get_id();
    return tunnel::Run(ctx, o);
  });
  ASSERT_TRUE(statuses_.has("running"));

  base::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(edgePort_) + "/r";
  // The request carries a replay mark of 5. The observer must see replayOf 0, because a mark
  // arriving through the tunnel is not taken as the inspection page's own.
  req.headers = {{"Host", "demo.localhost"}, {"Ostrel-Replay-Of", "5"}};
  req.timeout = 30s;
  auto resp = base::httpDo(base::Context::Background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body, "local says hi");

  ctx.cancel();
  EXPECT_FALSE(done.get());
  EXPECT_NE(loop, nullptr);
  EXPECT_EQ(loopThread, runThread);
  std::lock_guard l(seen->mu);
  EXPECT_EQ(seen->finishedCount.load(), 1);
  EXPECT_EQ(seen->replays, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(seen->remotes, (std::vector<std::string>{"127.0.0.1"}));
  ASSERT_FALSE(seen->threads.empty());
  // begin, response, finished, the statuses and the request reports all recorded the thread that
  // called Run.
  for (auto id : seen->threads) EXPECT_EQ(id, runThread);
}

// With ExitOnLoginFail a refused login ends the attempt: the runner reports it and tries again
// with a fresh client, for ever.
TEST_F(RunnerWithRelay, RefusedLoginIsReportedAndRetried) {
  // The local port is never reached, because the login is refused before any request.
  Options o = options("bad", "demo", 9);
  o.ExitOnLoginFail = true;
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto done = std::async(std::launch::async, [&] { return tunnel::Run(ctx, o); });
  // Two error statuses prove at least one new attempt after a refused login.
  ASSERT_TRUE(statuses_.waitUntil([](const auto& all) {
    int errors = 0;
    for (const auto& s : all) errors += s.Phase == "error";
    return errors >= 2;
  }));
  ctx.cancel();
  EXPECT_FALSE(done.get());
  // The relay's refusal is wrapped in the runner's text, which ends in "; retrying", and a fresh
  // "connecting" follows.
  const Status refused{"demo", "error",
                       "disconnected: login to the server failed: invalid token. With "
                       "loginFailExit enabled, no additional retries will be attempted; retrying"};
  auto all = statuses_.all();
  EXPECT_EQ(all[0], (Status{"demo", "connecting", ""}));
  EXPECT_EQ(all[1], refused);
  EXPECT_EQ(all[2], (Status{"demo", "connecting", ""}));
  // The first three statuses are fixed: connecting, refusal, connecting again. Cancellation still
  // ends with "stopped".
  EXPECT_EQ(all.back(), (Status{"demo", "stopped", ""}));
}

// A name the relay turns down is the tunnel's error with the relay's text.
TEST_F(RunnerWithRelay, RefusedNameIsTheTunnelsError) {
  // The login succeeds but the relay refuses the name "taken". Every error status must carry the
  // relay's text, and at least one must appear.
  Options o = options("good", "taken", 9);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto done = std::async(std::launch::async, [&] { return tunnel::Run(ctx, o); });
  ASSERT_TRUE(statuses_.has("error"));
  ctx.cancel();
  EXPECT_FALSE(done.get());
  auto all = statuses_.all();
  bool seen = false;
  for (const auto& s : all)
    if (s.Phase == "error") {
      EXPECT_NE(s.Err.find("name taken is not reserved by this account"), std::string::npos)
          << s.Err;
      seen = true;
    }
  EXPECT_TRUE(seen);
}

} // namespace
} // namespace ostrel::tunnel
