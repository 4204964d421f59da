// The program's own HTTPS calls behind a proxy named in the environment: a real tinyproxy carries
// the release check to a download host it should reach, and sees nothing of the calls to a
// service on this machine, whichever proxy variables are set.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/https_server.h"
#include "support/process.h"
#include "support/proxy_peers.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using testing::ProcessOptions;
using testing::ProxyPeer;

class ServiceProxy : public ::testing::Test {
protected:
  void SetUp() override {
    REQUIRE_PROGRAM("tinyproxy");
    ASSERT_TRUE(proxy_.ok());
    server_.route("/ostrel-app/latest.yml", testing::Reply{"200 OK", "version: 0.0.1\n"});
  }

  // ostrel with its own state directory, no secret service and no proxy variables but those
  // given.
  ProcessOptions options(std::vector<std::string> args, const testing::Env& vars) const {
    ProcessOptions o;
    o.args = std::move(args);
    for (const char* k :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"})
      o.env.erase(k);
    testing::Env mine = {
        {"OSTREL_HOME", tmp_.file("home")},
        {"DBUS_SESSION_BUS_ADDRESS", fmt::format("unix:path={}", tmp_.file("no-bus"))},
        {"SSL_CERT_FILE", server_.caFile()},
        {"NO_COLOR", "1"}};
    for (const auto& [k, v] : vars) mine.insert_or_assign(k, v);
    for (const auto& [k, v] : mine) o.env.insert_or_assign(k, v);
    return o;
  }

  std::string port() const { return server_.base().substr(server_.base().rfind(':') + 1); }

  testing::TempDir tmp_;
  testing::HttpsServer server_;
  ProxyPeer proxy_{ProxyPeer::kTinyproxy};
};

TEST_F(ServiceProxy, ReleaseCheckGoesThroughTheProxy) {
  std::string name = testing::proxiedLoopbackName();
  if (name.empty()) {
    if (testing::inCI()) FAIL() << "the host table maps no other name to 127.0.0.1";
    GTEST_SKIP() << "*** the host table maps no other name to 127.0.0.1: test NOT run ***";
  }
  auto r = testing::run(
      options({"version"}, {{"OSTREL_DOWNLOAD_URL", fmt::format("https://{}:{}", name, port())},
                            {"https_proxy", proxy_.url()}}));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "ostrel 0.3.0\nup to date\n") << r.err;
  EXPECT_EQ(proxy_.requests(),
            std::vector<std::string>{fmt::format("CONNECT {}:{} HTTP/1.1", name, port())});
}

TEST_F(ServiceProxy, LoopbackServiceIsNeverProxied) {
  testing::SandboxProcess sandbox(tmp_.file("sandbox"));
  ASSERT_TRUE(sandbox.ok()) << sandbox.errors();
  testing::Env every_proxy = {{"HTTPS_PROXY", proxy_.url()},
                              {"https_proxy", proxy_.url()},
                              {"HTTP_PROXY", proxy_.url()},
                              {"http_proxy", proxy_.url()}};

  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto vars = every_proxy;
    vars["OSTREL_DOWNLOAD_URL"] = fmt::format("https://{}:{}", host, port());
    auto r = testing::run(options({"version"}, vars));
    EXPECT_EQ(r.out, "ostrel 0.3.0\nup to date\n") << host << ": " << r.err;
  }

  // The sign-in's first call, to the service API over plain HTTP and over HTTPS.
  for (const auto& [api, ca] : {std::pair{sandbox.addr().api, std::string()},
                                std::pair{sandbox.addr().apiHTTPS, sandbox.addr().ca}}) {
    auto vars = every_proxy;
    vars["OSTREL_SERVER"] = api;
    ProcessOptions o = options({"login", "-email", "someone@example.test"}, vars);
    if (!ca.empty()) o.env.insert_or_assign("SSL_CERT_FILE", ca);
    auto r = testing::run(o);
    EXPECT_NE(r.out.find("a 6-digit code is on its way."), std::string::npos)
        << api << ": " << r.out << r.err;
  }
  EXPECT_EQ(proxy_.requests(), std::vector<std::string>{});
}

} // namespace
} // namespace ostrel
