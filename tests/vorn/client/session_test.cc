// The client service against the sandbox relay and edge, in process, over real TLS and a real
// multiplexed connection: login, proxy registration, public traffic, and every way a session
// can fail and recover. Timing constants are shortened; the behaviour is the same.
#include "relay_fixture.h"

namespace vorn::client {
namespace {

using namespace relaytest;

// The full path: login, registration, then one request through the edge to the local server.
TEST_F(SessionFixture, LogsInRegistersAndServesPublicTraffic) {
  start(common(), {httpProxy("web", "demo")}, fastTiming());
  EXPECT_EQ(phase("web"), "<none>"); // before the first login nothing is known
  ASSERT_TRUE(runUntil([&] { return phase("web") == "running"; })) << phase("web");
  auto st = svc->getProxyStatus("web");
  EXPECT_EQ(st->RemoteAddr, "http://demo.localhost");
  // The relay records every login message; the first login of a run carries no RunID.
  ASSERT_EQ(relay->logins().size(), 1u);
  const auto& login = relay->logins()[0];
  EXPECT_EQ(login.RunID, "");
  EXPECT_EQ(login.Metas.at("token"), "good");
  // The relay's key must match GetAuthKey computed from an empty string and the login's own
  // timestamp.
  EXPECT_EQ(login.PrivilegeKey, GetAuthKey("", login.Timestamp));

  auto resp = get("demo.localhost:" + std::to_string(edgePort));
  EXPECT_EQ(resp.rfind("HTTP/1.1 200 OK", 0), 0u) << resp;
  // The visitor connects from loopback, so X-Forwarded-For is 127.0.0.1.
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
  // Position-dependent bytes over 64 MiB; the upload is checked by comparing the hashes taken at
  // both ends.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 3);
  auto up = await(httpGet(edgePort, "demo.localhost", "/sum", "", big, "POST"));
  EXPECT_EQ(bodyOf(up), sha256hex(big));

  size_t n = 64 << 20;
  auto down = await(httpGet(edgePort, "demo.localhost", "/big/" + std::to_string(n)));
  auto body = bodyOf(down);
  ASSERT_EQ(body.size(), n);
  // The same block that LocalServer::pattern builds, repeated and cut to n bytes.
  std::string block(65536, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
  std::string want;
  while (want.size() < n) want += block;
  // EXPECT_TRUE keeps 64 MiB strings out of the failure message.
  EXPECT_TRUE(body == want.substr(0, n));
}

TEST_F(SessionFixture, ManyConcurrentRequests) {
  start(common(), {httpProxy("web", "demo")}, fastTiming());
  ASSERT_TRUE(runUntil([&] { return phase("web") == "running"; }));
  int ok = 0, finished = 0;
  // 200 requests start at once on the loop, each on its own connection. Only exact bodies count as
  // ok, and exceptions are ignored.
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
  // The relay refuses every login with this reason.
  relay->refuseLogins("token revoked");
  auto c = common();
  c.loginFailExit = true;
  start(c, {httpProxy("web", "demo")}, fastTiming());
  ASSERT_TRUE(runUntil([&] { return runEnded; }));
  EXPECT_EQ(runErr.message(),
            "login to the server failed: token revoked. With loginFailExit enabled, no additional "
            "retries will be attempted");
  EXPECT_EQ(relay->logins().size(), 1u);
  // One attempt line and one warning show that no retry happened.
  EXPECT_EQ(logged("[I]", "try to connect to server..."), 1u);
  EXPECT_EQ(logged("[W]", "connect to server error: token revoked"), 1u) << allLogs();
}

TEST_F(SessionFixture, RefusedDialIsRetriedAndLogged) {
  // Nothing listens on the relay port any more.
  relay->close();
  start(common(), {httpProxy("web", "demo")}, fastTiming());
  // Without loginFailExit the client keeps dialling: three warnings mean at least three failed
  // attempts while Run continues.
  ASSERT_TRUE(runUntil([&] { return logged("[W]", "connect to server error: ") >= 3; }))
      << allLogs();
  EXPECT_GE(logged("[I]", "try to connect to server..."), 3u);
  EXPECT_FALSE(runEnded);
  // No login succeeded, so the service knows no proxy status.
  EXPECT_EQ(phase("web"), "<none>");
}

TEST_F(SessionFixture, RefusedDialWithLoginFailExitEndsRun) {
  relay->close();
  auto c = common();
  c.loginFailExit = true;
  start(c, {httpProxy("web", "demo")}, fastTiming());
  ASSERT_TRUE(runUntil([&] { return runEnded; }));
  // Only the start and the end of the message are fixed; the middle carries the dial error text.
  EXPECT_EQ(runErr.message().rfind("login to the server failed: ", 0), 0u) << runErr.message();
  EXPECT_NE(runErr.message().find(
                ". With loginFailExit enabled, no additional retries will be attempted"),
            std::string::npos);
  EXPECT_EQ(logged("[I]", "try to connect to server..."), 1u);
}

TEST_F(SessionFixture, RefusedLoginIsRetriedWithoutLoginFailExit) {
  // TestAuthority rejects "bad" on every attempt.
  start(common("bad"), {httpProxy("web", "demo")}, fastTiming());
  ASSERT_TRUE(runUntil([&] { return relay->logins().size() >= 3; }));
  EXPECT_FALSE(runEnded);
  EXPECT_EQ(phase("web"), "<none>");
}

TEST_F(SessionFixture, SilentRelayFailsTheAttemptAtTheReadDeadline) {
  // The relay never answers the login. loginReadTimeout (500 ms in fastTiming) ends the attempt
  // with an i/o timeout.
  relay->setSilentLogin(true);
  auto c = common();
  c.loginFailExit = true;
  start(c, {httpProxy("web", "demo")}, fastTiming());
  ASSERT_TRUE(runUntil([&] { return runEnded; }));
  EXPECT_NE(runErr.message().find("i/o timeout"), std::string::npos) << runErr.message();
  EXPECT_EQ(relay->logins().size(), 1u);
  EXPECT_EQ(logged("[W]", "connect to server error: "), 1u);
}

// provoke breaks the session on the relay side; tag and line name the log line expected to record
// the loss.
struct LossCase {
  const char* name;
  std::function<void(ostrel::sandbox::Relay&)> provoke;
  const char* tag; // the line that tells why the session ended
  const char* line;
};

class SessionLossTest : public SessionFixture, public ::testing::WithParamInterface<LossCase> {};

// After any loss the client logs in again, carrying the run ID of the first session, and the proxy
// serves again.
TEST_P(SessionLossTest, LogsInAgainWithThePreviousRunID) {
  start(common(), {httpProxy("web", "demo")}, fastTiming());
  ASSERT_TRUE(runUntil([&] { return phase("web") == "running"; }));
  auto firstRun = svc->runID();
  ASSERT_FALSE(firstRun.empty());
  GetParam().provoke(*relay);
  ASSERT_TRUE(runUntil([&] { return relay->logins().size() >= 2; }));
  EXPECT_EQ(relay->logins()[1].RunID, firstRun);
  EXPECT_GE(logged(GetParam().tag, GetParam().line), 1u) << allLogs();
  EXPECT_GE(logged("[D]", "control message dispatcher exited"), 1u);
  // Undoes every provocation, whichever case ran, so the new session stays up.
  relay->setAnswerPings(true);
  relay->setPongError("");
  // A session count of 1 means the old session is gone and only the new one remains.
  ASSERT_TRUE(runUntil([&] { return phase("web") == "running" && relay->sessionCount() == 1; }));
  auto resp = get("demo.localhost");
  EXPECT_EQ(bodyOf(resp), "hello xff=127.0.0.1") << resp;
  EXPECT_FALSE(runEnded);
}

INSTANTIATE_TEST_SUITE_P(
    Session, SessionLossTest,
    ::testing::Values(LossCase{"heartbeat_timeout", [](auto& r) { r.setAnswerPings(false); }, "[W]",
                               "heartbeat timeout"},
                      LossCase{"pong_error", [](auto& r) { r.setPongError("server is draining"); },
                               "[E]", "pong message contains error: server is draining"},
                      LossCase{"control_stream_closed", [](auto& r) { r.closeControls(); }, "[D]",
                               "control message dispatcher exited"},
                      LossCase{"connection_dropped", [](auto& r) { r.dropConnections(); }, "[D]",
                               "control message dispatcher exited"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionFixture, RefusedProxyIsOfferedAgainLater) {
  // The authority refuses "demo"; clearing the map lets a later offer succeed after
  // startErrorRetry (200 ms).
  authority->refused["demo"] = "name demo is reserved";
  start(common(), {httpProxy("web", "demo")}, slowHeartbeats());
  ASSERT_TRUE(runUntil([&] { return phase("web") == "start error"; }));
  EXPECT_EQ(svc->getProxyStatus("web")->Err, "name demo is reserved");
  EXPECT_GE(logged("[W]", "[web] start error: name demo is reserved"), 1u) << allLogs();
  authority->refused.clear();
  ASSERT_TRUE(runUntil([&] { return phase("web") == "running"; }));
  // At least the refused offer and the accepted one.
  EXPECT_GE(relay->newProxies().size(), 2u);
  // Success is logged exactly once, however many offers were made.
  EXPECT_EQ(logged("[I]", "[web] start proxy success"), 1u);
  EXPECT_EQ(svc->getProxyStatus("web")->Err, "");
}

TEST_F(SessionFixture, UnansweredProxyIsOfferedAgain) {
  // The relay never answers NewProxy. After answerTimeout (300 ms) the client offers the proxy
  // again.
  relay->setSilentProxies(true);
  start(common(), {httpProxy("web", "demo")}, slowHeartbeats());
  ASSERT_TRUE(runUntil([&] { return relay->newProxies().size() >= 2; }));
  EXPECT_EQ(phase("web"), "wait start");
  for (const auto& m : relay->newProxies()) {
    EXPECT_EQ(m.ProxyName, "web");
    EXPECT_EQ(m.SubDomain, "demo");
  }
  EXPECT_EQ(relay->logins().size(), 1u); // resent on the same session
  relay->setSilentProxies(false);
  ASSERT_TRUE(runUntil([&] { return phase("web") == "running"; }));
}

TEST_F(SessionFixture, FailedWorkConnectionsLeaveTheSessionRunning) {
  start(common(), {httpProxy("web", "demo")}, slowHeartbeats());
  ASSERT_TRUE(runUntil([&] { return phase("web") == "running"; }));
  // The relay puts an error into StartWorkConn. The visitor gets a 502 and the client logs it
  // once.
  relay->setStartWorkConnError("visitor went away");
  EXPECT_EQ(get("demo.localhost").rfind("HTTP/1.1 502", 0), 0u);
  ASSERT_TRUE(runUntil([&] {
    return logged("[E]", "StartWorkConn contains error: visitor went away") == 1;
  })) << allLogs();
  relay->setStartWorkConnError("");
  EXPECT_EQ(bodyOf(get("demo.localhost")), "hello xff=127.0.0.1");
  // The local service goes away: the visitor's connection is closed without an answer, and the
  // log line names the address and port that refused.
  auto oldPort = local->port();
  local->close();
  // A new server on another port, so the proxy's old port refuses connections.
  local = std::make_unique<LocalServer>(io.get_executor()); // on another port
  // The visitor's connection ends without any answer.
  EXPECT_EQ(get("demo.localhost"), "");
  auto refusedLine = fmt::format("[web] connect to local service [127.0.0.1:{}] error: ", oldPort);
  ASSERT_TRUE(runUntil([&] { return logged("[E]", refusedLine) == 1; })) << allLogs();
  // Neither failure ended the session or caused a new login.
  EXPECT_EQ(relay->logins().size(), 1u);
  EXPECT_EQ(phase("web"), "running");
}

TEST_F(SessionFixture, WorkConnectionForAnUnknownProxyIsClosed) {
  start(common(), {httpProxy("web", "demo")}, slowHeartbeats());
  ASSERT_TRUE(runUntil([&] { return phase("web") == "running"; }));
  // The relay names a proxy the client does not have. The client closes that work connection, so
  // the request never reaches the local server.
  relay->setStartWorkConnProxy("nosuch");
  EXPECT_EQ(get("demo.localhost"), "");
  EXPECT_EQ(local->requests, 0);
  relay->setStartWorkConnProxy("");
  EXPECT_EQ(bodyOf(get("demo.localhost")), "hello xff=127.0.0.1");
  EXPECT_EQ(relay->logins().size(), 1u);
  EXPECT_EQ(phase("web"), "running");
}

TEST(ServiceTimingTest, DefaultsAreTheClientsBehaviour) {
  // Tests shorten these; the client itself must keep them.
  ServiceTiming t;
  // Real delays: 10 s for the login read and first login, 20 s for relogin, then a relogin backoff
  // of 200 ms fast retries, three times.
  EXPECT_EQ(t.loginReadTimeout, std::chrono::seconds(10));
  EXPECT_EQ(t.firstLoginMaxDelay, std::chrono::seconds(10));
  EXPECT_EQ(t.reloginMaxDelay, std::chrono::seconds(20));
  EXPECT_EQ(t.reloginBackoff.FastRetryDelay, std::chrono::milliseconds(200));
  EXPECT_EQ(t.reloginBackoff.FastRetryCount, 3);
  EXPECT_FALSE(t.control.heartbeatInterval.has_value()); // from transport.heartbeatInterval
  EXPECT_FALSE(t.control.heartbeatTimeout.has_value());
  EXPECT_EQ(t.control.heartbeatCheckPeriod, std::chrono::seconds(1));
  EXPECT_EQ(t.control.proxy.statusCheckInterval, std::chrono::seconds(3));
  EXPECT_EQ(t.control.proxy.answerTimeout, std::chrono::seconds(20));
  EXPECT_EQ(t.control.proxy.startErrorRetry, std::chrono::seconds(30));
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
  // A truthy Error means Run returned a failure, and no login reached the relay.
  EXPECT_TRUE(err);
  EXPECT_TRUE(relay->logins().empty());
}

TEST(NewServiceTest, RequiresAConfigSource) {
  ServiceOptions o;
  // Options without a config source aggregator are rejected when the service is created.
  auto s = Service::NewService(std::move(o));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "config source aggregator is required");
}

} // namespace
} // namespace vorn::client
