// scripts/demo as a newcomer runs it at a terminal: once the tunnel is online it prints the
// exact address to open and the curl line, and that address really opens the page.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "base/build_config.h"
#include "base/context.h"
#include "base/http_client.h"
#include "support/process.h"

namespace ostrel {
namespace {

using testing::Process;
using testing::ProcessOptions;

TEST(Demo, PrintsTheAddressThatOpens) {
  ProcessOptions o;
  o.program = std::string(build::kSourceDir) + "/scripts/demo";
  o.env["NO_SETUP"] = "1"; // the programs of this build, as they are
  o.env["BUILD_DIR"] = build::kBinaryDir;
  o.env["EDGE_PORT"] = "0";
  o.env["WEB_PORT"] = "0";
  o.env["NO_COLOR"] = "1";
  for (const char* var : {"OSTREL_HOME", "OSTREL_SERVER", "OSTREL_VORNS_ADDR", "http_proxy"})
    o.env.erase(var);
  o.allOnTty();
  o.keep_input_open = true;
  Process p(o);
  // Whatever happens, the demo and what it started end with it.
  struct CtrlC {
    Process& p;
    ~CtrlC() {
      if (p.exited()) return;
      p.write("\x03");
      p.wait();
    }
  } ctrl_c{p};

  const std::regex curl(R"(\n      curl (http://([a-z0-9-]+)\.localhost:(\d+)/)\r?\n)");
  std::smatch m;
  ASSERT_TRUE(p.waitFor([&](const std::string&, const std::string&, const std::string& tty) {
    return std::regex_search(tty, m, curl);
  })) << p.tty();
  const std::string tty = p.tty();
  ASSERT_TRUE(std::regex_search(tty, m, curl));
  const std::string url = m[1], name = m[2], port = m[3];
  EXPECT_NE(tty.find("  Open " + url + " in a browser, or run:"), std::string::npos) << tty;
  // Printed once the tunnel is online, after its own lines, which stay as they are.
  EXPECT_LT(tty.find("● online   https://" + name + ".localhost"), tty.find("  Open " + url))
      << tty;

  // What the browser does with the address: *.localhost is this computer.
  base::HttpRequest req;
  req.url = "http://127.0.0.1:" + port + "/";
  req.headers = {{"Host", name + ".localhost:" + port}};
  req.timeout = std::chrono::seconds(30);
  auto resp = base::httpDo(base::Context::Background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_NE(resp->body.find("Hello from your own computer"), std::string::npos) << resp->body;

  p.write("\x03"); // Ctrl+C at the terminal stops everything
  ASSERT_TRUE(p.wait()) << p.tty();
  EXPECT_EQ(p.exitCode(), 0) << p.tty();
}

} // namespace
} // namespace ostrel
