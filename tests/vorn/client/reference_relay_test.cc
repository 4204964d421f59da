// The client service against a minimal relay built on the reference yamux library
// (tests/peers/relay): login, proxy registration and one request on a work connection, so the
// session is proven against an independent multiplexer and an independent reading of the frames
// and the control stream's cipher.
#include <nlohmann/json.hpp>

#include <thread>

#include "relay_fixture.h"
#include "vorn/net/peer.h"

namespace vorn::client {
namespace {

using namespace relaytest;

// Builds the relay peer once per test process; empty on failure.
std::string relayPeer() {
  static const std::string path = [] {
    std::string dir = ostrel::build::kBinaryDir;
    std::string out = dir + "/relay-peer";
    std::string src = std::string(ostrel::build::kSourceDir) + "/tests/peers/relay/main.go";
    if (!vorn::testing::haveProgram("go")) return std::string();
    std::string cmd = "cd " + dir + " && GO111MODULE=off GOPATH=/usr/share/gocode GOCACHE=" + dir +
                      "/gocache go build -o " + out + " " + src + " >" + out + ".log 2>&1";
    if (std::system(cmd.c_str()) != 0) return std::string();
    return out;
  }();
  return path;
}

using ReferenceRelayTest = SessionFixture;

TEST_F(ReferenceRelayTest, LogsInRegistersAndServesOneRequest) {
  auto peer = relayPeer();
  REQUIRE_PEER(!peer.empty(), "go toolchain with golang-github-hashicorp-yamux-dev");
  auto ca = ostrel::testing::makeTestCA();
  auto cert = ostrel::testing::makeTestCert(ca, "relay", {"DNS:localhost", "IP:127.0.0.1"});
  std::string request =
      "GET /hello HTTP/1.1\r\nHost: demo.localhost\r\nX-Forwarded-For: 203.0.113.9\r\n"
      "Connection: close\r\n\r\n";
  vorn::testing::Child child(
      {peer, "-cert", cert.cert, "-key", cert.key, "-runid", "ref-run-7", "-request", request});
  std::string portLine = child.line();
  ASSERT_FALSE(portLine.empty()) << "the relay peer did not start";
  ASSERT_EQ(portLine.find("error"), std::string::npos) << portLine;

  // The peer's later lines arrive while the loop runs the client.
  std::mutex mu;
  std::vector<std::string> lines;
  bool ended = false;
  std::thread reader([&] {
    for (std::string l; !(l = child.line()).empty();) {
      std::lock_guard lock(mu);
      lines.push_back(l);
    }
    std::lock_guard lock(mu);
    ended = true;
  });
  // On every way out: the peer goes, so the reader sees the end of its output.
  struct Reaper {
    vorn::testing::Child& child;
    std::thread& reader;
    ~Reaper() {
      child.kill();
      reader.join();
    }
  } reaper{child, reader};
  auto find = [&](const std::string& prefix) -> std::optional<std::string> {
    std::lock_guard lock(mu);
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
    return std::nullopt;
  };

  auto c = common();
  c.serverPort = std::stoi(portLine);
  c.transport.tls.tls.trustedCaFile = ca.ca_cert;
  start(c, {httpProxy("web", "demo")}, slowHeartbeats());
  bool done = runUntil(
      [&] {
        std::lock_guard lock(mu);
        return ended || (!lines.empty() && lines.back() == "ok");
      },
      60s);
  std::string transcript;
  {
    std::lock_guard lock(mu);
    for (const auto& l : lines) transcript += l + "\n";
  }
  EXPECT_TRUE(done) << transcript;
  EXPECT_EQ(find("error"), std::nullopt) << transcript;

  auto login = find("login ");
  ASSERT_TRUE(login) << transcript;
  auto lj = nlohmann::json::parse(*login);
  EXPECT_EQ(lj.value("version", ""), "0.72.0");
  EXPECT_EQ(lj["metas"]["token"], "good");
  EXPECT_FALSE(lj.contains("run_id")); // empty on the first login, so omitted
  auto proxy = find("proxy ");
  ASSERT_TRUE(proxy) << transcript;
  auto pj = nlohmann::json::parse(*proxy);
  EXPECT_EQ(pj["proxy_name"], "web");
  EXPECT_EQ(pj["proxy_type"], "http");
  EXPECT_EQ(pj["subdomain"], "demo");
  auto wc = find("workconn ");
  ASSERT_TRUE(wc) << transcript;
  EXPECT_EQ(nlohmann::json::parse(*wc), nlohmann::json({{"run_id", "ref-run-7"}}));
  auto resp = find("response ");
  ASSERT_TRUE(resp) << transcript;
  std::string answer = nlohmann::json::parse(*resp).get<std::string>();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
  EXPECT_EQ(bodyOf(answer), "hello xff=203.0.113.9");

  EXPECT_EQ(phase("web"), "running");
  EXPECT_EQ(svc->getProxyStatus("web")->RemoteAddr, "http://demo.localhost");
  EXPECT_EQ(svc->runID(), "ref-run-7");
}

} // namespace
} // namespace vorn::client
