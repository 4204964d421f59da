/*
 * Checks the parts of the tunnel runner that need no network. These are Backoff's retry delays,
 * the JSON encodings of Spec and Status, and the decoding done by specFromJSON. They also include
 * how configDocument and buildConfig turn Options and a list of ports into the client
 * configuration. The configuration test then passes the built config to proxyConfigurers, which
 * must accept it.
 */
#include "core/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/tunnel/internal.h"

namespace ostrel::tunnel {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(Backoff, DoublesToTheCeilingPlusAFifth) {
  struct Case {
    int attempt;
    seconds base;
  } cases[] = {{0, 1s}, {1, 2s}, {2, 4s}, {3, 8s}, {4, 16s}, {5, 30s}, {6, 30s}, {40, 30s}};
  for (const auto& c : cases) {
    // random is handed the jitter span in nanoseconds. Returning 0 yields the bare base; returning
    // the whole span adds one fifth of the base, e.g. 8s becomes 9.6s.
    Backoff low{.random = [](std::int64_t) { return std::int64_t{0}; }};
    Backoff high{.random = [](std::int64_t n) { return n; }};
    EXPECT_EQ(low.Delay(c.attempt), c.base) << c.attempt;
    EXPECT_EQ(high.Delay(c.attempt), nanoseconds(c.base) + nanoseconds(c.base) / 5) << c.attempt;
  }
  // With the default random source, attempt 0 must land between 1s and 1.2s on every one of 50
  // draws.
  Backoff real;
  for (int i = 0; i < 50; ++i) {
    auto d = real.Delay(0);
    EXPECT_GE(d, 1s);
    EXPECT_LE(d, 1200ms);
  }
}

TEST(Records, JSONFormsLeaveOutEmptyOptionals) {
  // Empty host header and basic-auth strings are left out. ordered_json keeps insertion order, so
  // the dump also pins the field order.
  nlohmann::ordered_json j = Spec{"app", "app", "localhost", 3000, "", "", ""};
  EXPECT_EQ(j.dump(),
            R"({"name":"app","subdomain":"app","local_host":"localhost","local_port":3000})");
  j = Spec{"a", "b", "::1", 8080, "h.test", "u", "p"};
  EXPECT_EQ(j.dump(), R"({"name":"a","subdomain":"b","local_host":"::1","local_port":8080,)"
                      R"("host_header":"h.test","basic_user":"u","basic_pass":"p"})");
  // A Status with an empty Err has no error key at all.
  j = Status{"app", "running", ""};
  EXPECT_EQ(j.dump(), R"({"name":"app","phase":"running"})");
  j = Status{"app", "error", "boom"};
  EXPECT_EQ(j.dump(), R"({"name":"app","phase":"error","error":"boom"})");

  Spec s;
  // A falsy return means success here. A key spelled Name still fills Name, and a missing
  // local_host is accepted.
  ASSERT_FALSE(specFromJSON(
      nlohmann::json::parse(R"({"Name":"x","subdomain":"y","local_port":81,"host_header":"h"})"),
      s));
  EXPECT_EQ(s.Name, "x");
  EXPECT_EQ(s.LocalPort, 81);
  EXPECT_EQ(s.HostHeader, "h");
  // A port given as a JSON string is refused, so the return is truthy.
  EXPECT_TRUE(specFromJSON(nlohmann::json::parse(R"({"local_port":"81"})"), s));
}

TEST(Config, DocumentNamesTheInspectorNotTheLocalServer) {
  struct Case {
    const char* name;
    std::string user, pass;
    bool wantAuth;
  } cases[] = {
      {"user and password", "u", "p", true},
      {"user without password", "u", "", true},
      {"password without user", "", "p", false},
  };
  // Auth appears only when a user is set. A user with an empty password yields both fields, while
  // a password without a user yields neither.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.ServerAddr = "relay.example";
    o.ServerPort = 7000;
    o.Token = "tok";
    o.ExitOnLoginFail = true;
    o.Tunnels = {Spec{"app", "app-sub", "192.0.2.10", 3000, "h.test", c.user, c.pass}};
    auto doc = nlohmann::json::parse(configDocument(o, {41234}));
    EXPECT_EQ(doc["serverAddr"], "relay.example");
    EXPECT_EQ(doc["serverPort"], 7000);
    EXPECT_EQ(doc["loginFailExit"], true);
    EXPECT_EQ(doc["metadatas"], nlohmann::json({{"token", "tok"}}));
    EXPECT_EQ(doc["transport"]["heartbeatInterval"], 5);
    EXPECT_EQ(doc["transport"]["heartbeatTimeout"], 20);
    EXPECT_EQ(doc["transport"]["tls"]["enable"], true);
    EXPECT_EQ(doc["log"]["level"], "error");
    ASSERT_EQ(doc["proxies"].size(), 1u);
    auto p = doc["proxies"][0];
    EXPECT_EQ(p["name"], "app");
    EXPECT_EQ(p["type"], "http");
    EXPECT_EQ(p["subdomain"], "app-sub");
    EXPECT_EQ(p["localIP"], "127.0.0.1");
    EXPECT_EQ(p["localPort"], 41234);
    EXPECT_EQ(p.contains("httpUser"), c.wantAuth);
    EXPECT_EQ(p.contains("httpPassword"), c.wantAuth);
    if (c.wantAuth) {
      EXPECT_EQ(p["httpUser"], c.user);
      EXPECT_EQ(p["httpPassword"], c.pass);
    }
    EXPECT_FALSE(p.contains("hostHeaderRewrite"));

    // buildConfig takes the same inputs and returns a typed config or an error whose message is
    // printed on failure.
    auto cfg = buildConfig(o, {41234});
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->common.serverAddr, "relay.example");
    ASSERT_EQ(cfg->proxies.size(), 1u);
    EXPECT_EQ(cfg->proxies[0].type, "http");
    auto source = proxyConfigurers(*cfg);
    ASSERT_TRUE(source) << source.error().message();
  }
}

} // namespace
} // namespace ostrel::tunnel
