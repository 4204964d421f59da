// The client service against the sandbox relay and edge, in process, over real TLS and a real
// multiplexed connection: login, proxy registration, public traffic, and every way a session
// can fail and recover. Timing constants are shortened; the behaviour is the same.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/sha.h>

#include <functional>

#include "support/certs.h"
#include "vorn/client/service.h"
#include "vorn/io/tcp_stream.h"

// The relay and edge are the sandbox program's own sources.
#include "../../../tools/sandbox/edge.cc"
#include "../../../tools/sandbox/relay.cc"

namespace vorn::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using ostrel::base::Context;
using ostrel::base::Error;

class TestAuthority final : public ostrel::sandbox::RelayAuthority {
public:
  ostrel::base::Result<std::string> login(const std::string& token) override {
    if (token == "good") return std::string("acct:1");
    if (token == "temp-ended") return Error::New("temporary address demo has ended");
    return Error::New("invalid token");
  }
  std::string canUse(const std::string& owner, const std::string& sub) override {
    if (refused.count(sub)) return refused[sub];
    return owner == "acct:1" ? "" : "name " + sub + " is not yours";
  }
  std::map<std::string, std::string> refused;
};

std::span<const std::byte> bytes(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

std::string sha256hex(const std::string& s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  std::string out;
  for (auto c : md) out += fmt::format("{:02x}", c);
  return out;
}

// A small local HTTP server: answers every request with a body that says what it got.
//   GET /hello       -> "hello xff=<X-Forwarded-For>"
//   POST /sum        -> sha256 of the body (Content-Length bodies)
//   GET /big/<n>     -> n bytes of a fixed pattern
class LocalServer {
public:
  explicit LocalServer(asio::any_io_executor ex)
      : acc_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ex, loop(), asio::detached);
  }
  unsigned short port() const { return acc_.local_endpoint().port(); }
  void close() {
    boost::system::error_code ec;
    acc_.close(ec);
  }
  int requests = 0;

private:
  asio::awaitable<void> loop() {
    for (;;) {
      auto [ec, sock] = co_await acc_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acc_.get_executor(), serve(std::make_shared<io::TcpStream>(std::move(sock))),
                     asio::detached);
    }
  }
  asio::awaitable<void> serve(std::shared_ptr<io::TcpStream> c) {
    std::string buf;
    std::vector<std::byte> chunk(65536);
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        auto r = co_await c->read(chunk);
        buf.append(reinterpret_cast<const char*>(chunk.data()), r.n);
        if (r.err) co_return;
      }
      ++requests;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      auto headerValue = [&](const std::string& name) {
        auto p = head.find("\r\n" + name + ": ");
        if (p == std::string::npos) return std::string();
        p += name.size() + 4;
        return head.substr(p, head.find("\r\n", p) - p);
      };
      std::string body;
      if (head.rfind("POST /sum", 0) == 0) {
        size_t n = std::stoull(headerValue("Content-Length"));
        while (buf.size() < n) {
          auto r = co_await c->read(chunk);
          buf.append(reinterpret_cast<const char*>(chunk.data()), r.n);
          if (r.err) co_return;
        }
        body = sha256hex(buf.substr(0, n));
        buf.erase(0, n);
      } else if (head.rfind("GET /big/", 0) == 0) {
        size_t n = std::stoull(head.substr(9, head.find(' ', 9) - 9));
        std::string h = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", n);
        if ((co_await c->write(bytes(h))).err) co_return;
        std::string block(65536, '\0');
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
        for (size_t sent = 0; sent < n;) {
          size_t k = std::min(block.size(), n - sent);
          if ((co_await c->write(bytes(block.substr(0, k)))).err) co_return;
          sent += k;
        }
        c->close();
        co_return;
      } else {
        body = "hello xff=" + headerValue("X-Forwarded-For");
      }
      std::string resp =
          fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
      if ((co_await c->write(bytes(resp))).err) co_return;
      if (head.find("\r\nConnection: close") != std::string::npos) {
        c->close();
        co_return;
      }
    }
  }
  tcp::acceptor acc_;
};

// One HTTP/1.1 exchange with Connection: close; returns the whole response text.
asio::awaitable<std::string> httpGet(unsigned short port, std::string host, std::string target,
                                     std::string extra = "", std::string body = "",
                                     std::string method = "GET") {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return "connect: " + ec.message();
  io::TcpStream c(std::move(s));
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n{}", method,
                                target, host, extra);
  if (!body.empty() || method == "POST") req += fmt::format("Content-Length: {}\r\n", body.size());
  req += "\r\n";
  (void)co_await c.write(bytes(req));
  if (!body.empty()) (void)co_await c.write(bytes(body));
  std::string out;
  std::vector<std::byte> chunk(65536);
  for (;;) {
    auto r = co_await c.read(chunk);
    out.append(reinterpret_cast<const char*>(chunk.data()), r.n);
    if (r.err) break;
  }
  co_return out;
}

std::string bodyOf(const std::string& resp) {
  auto p = resp.find("\r\n\r\n");
  return p == std::string::npos ? "" : resp.substr(p + 4);
}

struct SessionFixture : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<TestAuthority> authority = std::make_shared<TestAuthority>();
  std::shared_ptr<ostrel::sandbox::Relay> relay;
  std::shared_ptr<ostrel::sandbox::Edge> edge;
  std::unique_ptr<LocalServer> local;
  unsigned short relayPort = 0, edgePort = 0;
  std::string caFile;
  std::shared_ptr<Service> svc;
  Context runCtx = Context::WithCancel(Context::Background());
  bool runEnded = false;
  Error runErr;

  void SetUp() override {
    auto ca = ostrel::testing::makeTestCA();
    auto cert = ostrel::testing::makeTestCert(ca, "relay", {"DNS:localhost", "IP:127.0.0.1"});
    caFile = ca.ca_cert;
    auto tls = ostrel::sandbox::serverTLS(cert.cert, cert.key);
    ASSERT_TRUE(tls.ok()) << tls.error().message();
    ostrel::sandbox::RelayOptions ro;
    ro.workConnWait = 5s;
    relay = std::make_shared<ostrel::sandbox::Relay>(io.get_executor(), *tls, authority, ro);
    auto p = relay->listen("127.0.0.1");
    ASSERT_TRUE(p.ok()) << p.error().message();
    relayPort = *p;
    edge = std::make_shared<ostrel::sandbox::Edge>(io.get_executor(), relay);
    auto e = edge->listen("127.0.0.1");
    ASSERT_TRUE(e.ok());
    edgePort = *e;
    local = std::make_unique<LocalServer>(io.get_executor());
  }

  void TearDown() override {
    if (svc) svc->Close();
    runCtx.cancel();
    runUntil([&] { return runEnded || !svc; }, 20s);
    relay->close();
    edge->close();
    local->close();
    io.run_for(50ms);
  }

  config::ClientCommonConfig common(std::string token = "good") {
    config::ClientCommonConfig c;
    c.serverAddr = "127.0.0.1";
    c.serverPort = relayPort;
    c.loginFailExit = false;
    c.transport.tls.enable = true;
    c.transport.tls.tls.trustedCaFile = caFile;
    c.transport.heartbeatInterval = 5;
    c.transport.heartbeatTimeout = 20;
    c.metadatas = {{"token", token}};
    return c;
  }

  ServiceTiming fastTiming() {
    ServiceTiming t;
    t.loginReadTimeout = 500ms;
    t.firstLoginMaxDelay = 200ms;
    t.reloginMaxDelay = 200ms;
    t.loginBackoff.Duration = 20ms;
    t.reloginBackoff.FastRetryDelay = 20ms;
    t.control.heartbeatInterval = 50ms;
    t.control.heartbeatTimeout = 400ms;
    t.control.heartbeatCheckPeriod = 20ms;
    t.control.proxy.statusCheckInterval = 20ms;
    t.control.proxy.answerTimeout = 300ms;
    t.control.proxy.startErrorRetry = 200ms;
    return t;
  }

  config::ProxyConfigurerPtr httpProxy(const std::string& name, const std::string& sub) {
    auto p = std::make_shared<config::HTTPProxyConfig>();
    p->base.name = name;
    p->base.type = "http";
    p->base.backend.localIP = "127.0.0.1";
    p->base.backend.localPort = local->port();
    p->domain.subdomain = sub;
    return p;
  }

  void start(config::ClientCommonConfig c, std::vector<config::ProxyConfigurerPtr> proxies,
             ServiceTiming t) {
    auto src = config::NewConfigSource();
    ASSERT_FALSE(src->ReplaceAll(proxies, {}));
    ServiceOptions o;
    o.common = std::move(c);
    o.configSource = config::NewAggregator(src);
    o.timing = t;
    auto s = Service::NewService(std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().message();
    svc = *s;
    asio::co_spawn(
        io, [this]() -> asio::awaitable<void> { runErr = co_await svc->Run(runCtx); },
        [this](std::exception_ptr e) {
          runEnded = true;
          if (e) std::rethrow_exception(e);
        });
  }

  bool runUntil(const std::function<bool()>& pred, std::chrono::seconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io.run_one_for(10ms);
    }
    return true;
  }

  std::string phase(const std::string& name) {
    auto s = svc->getProxyStatus(name);
    return s ? s->Phase : "<none>";
  }

  // Runs a coroutine to completion on the loop (the service keeps running beside it).
  template <class T> T await(asio::awaitable<T> a) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out = std::move(v);
    });
    EXPECT_TRUE(runUntil([&] { return out.has_value(); }, 120s));
    return out ? std::move(*out) : T{};
  }

  std::string get(const std::string& host, const std::string& target = "/hello",
                  const std::string& extra = "") {
    return await(httpGet(edgePort, host, target, extra));
  }
};

TEST_F(SessionFixture, LogsInRegistersAndServesPublicTraffic) {
  start(common(), {httpProxy("web", "demo")}, fastTiming());
  EXPECT_EQ(phase("web"), "<none>"); // before the first login nothing is known
  ASSERT_TRUE(runUntil([&] { return phase("web") == "running"; })) << phase("web");
  auto st = svc->getProxyStatus("web");
  EXPECT_EQ(st->RemoteAddr, "http://demo.localhost");
  ASSERT_EQ(relay->logins().size(), 1u);
  const auto& login = relay->logins()[0];
  EXPECT_EQ(login.RunID, "");
  EXPECT_EQ(login.Metas.at("token"), "good");
  EXPECT_EQ(login.PrivilegeKey, GetAuthKey("", login.Timestamp));

  auto resp = get("demo.localhost:" + std::to_string(edgePort));
  EXPECT_EQ(resp.rfind("HTTP/1.1 200 OK", 0), 0u) << resp;
  EXPECT_EQ(bodyOf(resp), "hello xff=127.0.0.1");
  // An unknown name is answered by the edge itself.
  EXPECT_EQ(get("other.localhost").rfind("HTTP/1.1 404", 0), 0u);
}

TEST_F(SessionFixture, LargeBodiesBothWaysKeepTheirBytes) {
  // Heartbeats at their usual pace: this transfer may keep a loaded machine busy for seconds.
  auto t = fastTiming();
  t.control.heartbeatInterval.reset();
  t.control.heartbeatTimeout.reset();
  start(common(), {httpProxy("web", "demo")}, t);
  ASSERT_TRUE(runUntil([&] { return phase("web") == "running"; }));
  std::string big(64 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 3);
  auto up = await(httpGet(edgePort, "demo.localhost", "/sum", "", big, "POST"));
  EXPECT_EQ(bodyOf(up), sha256hex(big));

  size_t n = 64 << 20;
  auto down = await(httpGet(edgePort, "demo.localhost", "/big/" + std::to_string(n)));
  auto body = bodyOf(down);
  ASSERT_EQ(body.size(), n);
  std::string block(65536, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
  std::string want;
  while (want.size() < n) want += block;
  EXPECT_TRUE(body == want.substr(0, n));
}

TEST_F(SessionFixture, ManyConcurrentRequests) {
  start(common(), {httpProxy("web", "demo")}, fastTiming());
  ASSERT_TRUE(runUntil([&] { return phase("web") == "running"; }));
  int ok = 0, finished = 0;
  for (int i = 0; i < 200; ++i)
    asio::co_spawn(io, httpGet(edgePort, "demo.localhost", "/hello"),
                   [&](std::exception_ptr, std::string r) {
                     ++finished;
                     if (bodyOf(r) == "hello xff=127.0.0.1") ++ok;
                   });
  ASSERT_TRUE(runUntil([&] { return finished == 200; }, 120s));
  EXPECT_EQ(ok, 200);
}

TEST_F(SessionFixture, BasicAuthIsEnforcedByTheEdge) {
  auto p = std::static_pointer_cast<config::HTTPProxyConfig>(httpProxy("web", "demo"));
  p->httpUser = "ann";
  p->httpPassword = "pw";
  start(common(), {p}, fastTiming());
  ASSERT_TRUE(runUntil([&] { return phase("web") == "running"; }));
  EXPECT_EQ(get("demo.localhost").rfind("HTTP/1.1 401", 0), 0u);
  // "ann:pw" in Base64.
  auto ok = get("demo.localhost", "/hello", "Authorization: Basic YW5uOnB3\r\n");
  EXPECT_EQ(bodyOf(ok), "hello xff=127.0.0.1");
}

TEST_F(SessionFixture, RefusedLoginWithLoginFailExitEndsRunAfterOneAttempt) {
  relay->refuseLogins("token revoked");
  auto c = common();
  c.loginFailExit = true;
  start(c, {httpProxy("web", "demo")}, fastTiming());
  ASSERT_TRUE(runUntil([&] { return runEnded; }));
  EXPECT_EQ(runErr.message(),
            "login to the server failed: token revoked. With loginFailExit enabled, no additional "
            "retries will be attempted");
  EXPECT_EQ(relay->logins().size(), 1u);
}

TEST_F(SessionFixture, RefusedLoginIsRetriedWithoutLoginFailExit) {
  start(common("bad"), {httpProxy("web", "demo")}, fastTiming());
  ASSERT_TRUE(runUntil([&] { return relay->logins().size() >= 3; }));
  EXPECT_FALSE(runEnded);
  EXPECT_EQ(phase("web"), "<none>");
}

TEST_F(SessionFixture, SilentRelayFailsTheAttemptAtTheReadDeadline) {
  relay->setSilentLogin(true);
  auto c = common();
  c.loginFailExit = true;
  start(c, {httpProxy("web", "demo")}, fastTiming());
  ASSERT_TRUE(runUntil([&] { return runEnded; }));
  EXPECT_NE(runErr.message().find("i/o timeout"), std::string::npos) << runErr.message();
}

struct LossCase {
  const char* name;
  std::function<void(ostrel::sandbox::Relay&)> provoke;
};

class SessionLossTest : public SessionFixture, public ::testing::WithParamInterface<LossCase> {};

TEST_P(SessionLossTest, LogsInAgainWithThePreviousRunID) {
  start(common(), {httpProxy("web", "demo")}, fastTiming());
  ASSERT_TRUE(runUntil([&] { return phase("web") == "running"; }));
  auto firstRun = svc->runID();
  ASSERT_FALSE(firstRun.empty());
  GetParam().provoke(*relay);
  ASSERT_TRUE(runUntil([&] { return relay->logins().size() >= 2; }));
  EXPECT_EQ(relay->logins()[1].RunID, firstRun);
  relay->setAnswerPings(true);
  relay->setPongError("");
  ASSERT_TRUE(runUntil([&] { return phase("web") == "running" && relay->sessionCount() == 1; }));
  auto resp = get("demo.localhost");
  EXPECT_EQ(bodyOf(resp), "hello xff=127.0.0.1") << resp;
  EXPECT_FALSE(runEnded);
}

INSTANTIATE_TEST_SUITE_P(
    Session, SessionLossTest,
    ::testing::Values(LossCase{"heartbeat_timeout", [](auto& r) { r.setAnswerPings(false); }},
                      LossCase{"pong_error", [](auto& r) { r.setPongError("server is draining"); }},
                      LossCase{"control_stream_closed", [](auto& r) { r.closeControls(); }},
                      LossCase{"connection_dropped", [](auto& r) { r.dropConnections(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionFixture, RefusedProxyIsOfferedAgainLater) {
  authority->refused["demo"] = "name demo is reserved";
  start(common(), {httpProxy("web", "demo")}, fastTiming());
  ASSERT_TRUE(runUntil([&] { return phase("web") == "start error"; }));
  EXPECT_EQ(svc->getProxyStatus("web")->Err, "name demo is reserved");
  authority->refused.clear();
  ASSERT_TRUE(runUntil([&] { return phase("web") == "running"; }));
  EXPECT_GE(relay->newProxies().size(), 2u);
}

TEST_F(SessionFixture, FailedWorkConnectionsLeaveTheSessionRunning) {
  start(common(), {httpProxy("web", "demo")}, fastTiming());
  ASSERT_TRUE(runUntil([&] { return phase("web") == "running"; }));
  relay->setStartWorkConnError("visitor went away");
  EXPECT_EQ(get("demo.localhost").rfind("HTTP/1.1 502", 0), 0u);
  relay->setStartWorkConnError("");
  // The local service goes away: the visitor's connection is closed without an answer.
  local->close();
  local = std::make_unique<LocalServer>(io.get_executor()); // on another port
  EXPECT_EQ(get("demo.localhost"), "");
  EXPECT_EQ(relay->logins().size(), 1u);
  EXPECT_EQ(phase("web"), "running");
}

TEST_F(SessionFixture, CloseBeforeRunReturnsAtOnce) {
  auto src = config::NewConfigSource();
  ServiceOptions o;
  o.common = common();
  o.configSource = config::NewAggregator(src);
  auto s = Service::NewService(std::move(o));
  ASSERT_TRUE(s.ok());
  (*s)->Close();
  Error err;
  bool done = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { err = co_await (*s)->Run(Context::Background()); },
      [&](std::exception_ptr) { done = true; });
  ASSERT_TRUE(runUntil([&] { return done; }));
  EXPECT_TRUE(err);
  EXPECT_TRUE(relay->logins().empty());
}

TEST(NewServiceTest, RequiresAConfigSource) {
  ServiceOptions o;
  auto s = Service::NewService(std::move(o));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "config source aggregator is required");
}

} // namespace
} // namespace vorn::client
