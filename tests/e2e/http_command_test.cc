// "ostrel http" as a user meets it: the built program against a running ostrel-sandbox (service
// API, relay and public edge), a small local web server, and visitors that come in through the
// edge. Each test has its own sandbox and state directory.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>

#include "core/inspect/local_server.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using inspect::testing::LocalServer;
using inspect::testing::respond;
using testing::Env;
using testing::Process;
using testing::ProcessOptions;
using testing::SandboxProcess;

// The local web server: answers every path with 200 and "hello from <path>".
LocalServer::Handler helloHandler() {
  return [](inspect::testing::tcp::socket& s, auto&, auto& req) {
    return respond(s, 200, "hello from " + std::string(req.target()));
  };
}

// A loopback port on which nothing listens.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class HttpE2E : public ::testing::Test {
protected:
  void SetUp() override { startSandbox({}); }

  void startSandbox(std::vector<std::string> extra) {
    sandbox_.reset();
    sandbox_ = std::make_unique<SandboxProcess>(tmp_.file("sandbox"), std::move(extra));
    ASSERT_TRUE(sandbox_->ok()) << sandbox_->errors();
    home_ = tmp_.file("home");
  }

  Env env() const {
    Env e = testing::currentEnv();
    e["OSTREL_HOME"] = home_;
    e["OSTREL_SERVER"] = sandbox_->addr().api;
    e["SSL_CERT_FILE"] = sandbox_->addr().ca;
    e["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + tmp_.file("no-bus");
    e["NO_COLOR"] = "1";
    e.erase("OSTREL_VORNS_ADDR");
    return e;
  }

  std::unique_ptr<Process> start(std::vector<std::string> args, Env e = {}) {
    ProcessOptions o;
    // The inspection page on a port of the system's choosing, never a fixed one.
    o.args = {"http", "--inspect-addr=127.0.0.1:0"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = e.empty() ? env() : e;
    return std::make_unique<Process>(o);
  }

  testing::RunResult ostrel(std::vector<std::string> args, std::string input = "") {
    ProcessOptions o;
    o.args = std::move(args);
    o.env = env();
    o.input = std::move(input);
    return testing::run(o);
  }

  void signIn(const std::string& email) {
    ASSERT_EQ(sandbox_->signIn(env(), email, email.substr(0, email.find('@'))), "");
  }

  static bool waitOnline(Process& p) { return p.waitForOut("● online   https://"); }

  // The banner's line for the inspection page.
  static std::string inspectLine(const std::string& out) {
    std::smatch m;
    std::regex re(R"(\n(   Inspect: http://127\.0\.0\.1:\d+\n))");
    return std::regex_search(out, m, re) ? m[1].str() : "<no inspect line>";
  }

  // The name of the address in the banner.
  static std::string bannerName(const std::string& out) {
    std::smatch m;
    std::regex re(R"(   https://([a-z0-9-]+)\.)");
    return std::regex_search(out, m, re) ? m[1].str() : "";
  }

  std::string record(const std::string& name) const { return home_ + "/run/" + name + ".pid"; }

  testing::TempDir tmp_;
  std::unique_ptr<SandboxProcess> sandbox_;
  std::string home_;
};

TEST_F(HttpE2E, TemporaryAddressServesVisitorsAndEndsCleanlyOnCtrlC) {
  LocalServer web(helloHandler());
  auto p = start({std::to_string(web.port())});
  ASSERT_TRUE(waitOnline(*p)) << p->out() << p->err();
  std::string name = bannerName(p->out());
  ASSERT_FALSE(name.empty()) << p->out();

  EXPECT_EQ(p->out().substr(0, p->out().find("  ○ connecting") - 8),
            "Not signed in: using a temporary address. Run ostrel login to reserve your own "
            "name.\n"
            "⚠  This makes your local server public. Anyone with the address can open it.\n"
            "   https://" +
                name + ".localhost  →  http://127.0.0.1:" + std::to_string(web.port()) +
                "\n"
                "   Temporary: this address ends for good when you stop. Visitors see a short "
                "warning first.\n" +
                inspectLine(p->out()) + "   Press Ctrl+C to stop.\n");
  EXPECT_EQ(testing::readFile(record(name)), std::to_string(p->pid()));

  auto answer = sandbox_->visit(name, "/hello?x=1");
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, "hello from /hello?x=1");
  ASSERT_TRUE(p->waitFor([](const std::string& out, const std::string&, const std::string&) {
    return std::regex_search(out, std::regex(R"(\n\d\d:\d\d:\d\d  GET    200 +\d+ms  /hello\?x=1\n)"));
  })) << p->out();

  p->signal(SIGINT);
  ASSERT_TRUE(p->wait());
  EXPECT_EQ(p->exitCode(), 0) << p->err();
  EXPECT_EQ(p->err(), "");
  EXPECT_FALSE(fs::exists(record(name)));
}

TEST_F(HttpE2E, NothingListeningLocallyStillComesOnlineAndVisitorsGet502) {
  auto p = start({std::to_string(closedPort())});
  ASSERT_TRUE(waitOnline(*p)) << p->out() << p->err();
  auto answer = sandbox_->visit(bannerName(p->out()), "/");
  EXPECT_EQ(answer.status, 502);
  ASSERT_TRUE(p->waitFor([](const std::string& out, const std::string&, const std::string&) {
    return std::regex_search(out, std::regex(R"(\n\d\d:\d\d:\d\d  GET    502 +\d+ms  /\n)"));
  })) << p->out();
  p->signal(SIGTERM);
  ASSERT_TRUE(p->wait());
  EXPECT_EQ(p->exitCode(), 0);
}

TEST_F(HttpE2E, ReservedNameIsClaimedOnTheSpotAndStoppedFromAnotherTerminal) {
  signIn("ann@example.com");
  LocalServer web(helloHandler());
  auto p = start({"--name", "  MyApp ", std::to_string(web.port()), "--auth", "u:p:q"});
  ASSERT_TRUE(waitOnline(*p)) << p->out() << p->err();
  EXPECT_EQ(p->out().substr(0, p->out().find("   Inspect: ")),
            "Reserved https://myapp.localhost\n"
            "⚠  This makes your local server public. Anyone with the address can open it.\n"
            "   https://myapp.localhost  →  http://127.0.0.1:" +
                std::to_string(web.port()) + "\n");
  EXPECT_TRUE(fs::exists(record("myapp")));

  EXPECT_EQ(sandbox_->visit("myapp", "/").status, 401);
  // "u:p:q" splits at the first colon: the password keeps the second.
  auto answer = sandbox_->visit("myapp", "/in", "GET", {{"Authorization", "Basic dTpwOnE="}});
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, "hello from /in");

  auto stop = ostrel({"stop", "MyApp"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out, "Stopped MyApp\n");
  ASSERT_TRUE(p->wait());
  EXPECT_EQ(p->exitCode(), 0) << p->err();
  EXPECT_FALSE(fs::exists(record("myapp")));

  // The name is now the account's own: used again without claiming it.
  auto again = start({std::to_string(web.port()), "--name=myapp"});
  ASSERT_TRUE(waitOnline(*again)) << again->out() << again->err();
  EXPECT_EQ(again->out().find("Reserved"), std::string::npos);
  again->signal(SIGINT);
  ASSERT_TRUE(again->wait());
}

TEST_F(HttpE2E, WithoutATerminalTheFirstReservedNameIsUsed) {
  signIn("bobby@example.com");
  ASSERT_EQ(ostrel({"domains", "add", "first-one"}).exit_code, 0);
  ASSERT_EQ(ostrel({"domains", "add", "second-one"}).exit_code, 0);
  LocalServer web(helloHandler());
  auto p = start({std::to_string(web.port())});
  ASSERT_TRUE(waitOnline(*p)) << p->out() << p->err();
  EXPECT_EQ(bannerName(p->out()), "first-one");
  EXPECT_EQ(p->out().find("Which address?"), std::string::npos);
  p->signal(SIGINT);
  ASSERT_TRUE(p->wait());
}

TEST_F(HttpE2E, MenuAtATerminalAsksUntilTheAnswerIsValid) {
  signIn("cyril@example.com");
  ASSERT_EQ(ostrel({"domains", "add", "cy-app"}).exit_code, 0);
  LocalServer web(helloHandler());
  ProcessOptions o;
  o.args = {"http", std::to_string(web.port()), "--inspect=false"};
  o.env = env();
  o.allOnTty();
  o.keep_input_open = true;
  Process p(o);
  ASSERT_TRUE(p.waitForTty("Choose [1]: ")) << p.tty();
  EXPECT_NE(p.tty().find("Which address?\n  1) https://cy-app.localhost\n  t) temporary random "
                         "address\n"),
            std::string::npos)
      << p.tty();
  p.write("99\n");
  ASSERT_TRUE(p.waitForTty("Type a number from the list, or t."));
  p.write("T\n");
  ASSERT_TRUE(p.waitForTty("● online   https://")) << p.tty();
  EXPECT_NE(p.tty().find("Temporary: this address ends for good"), std::string::npos);
  p.signal(SIGINT);
  ASSERT_TRUE(p.wait());
  EXPECT_EQ(p.exitCode(), 0);
}

// Answers typed at the menu, and what they lead to.
TEST_F(HttpE2E, MenuAnswers) {
  signIn("dora@example.com");
  ASSERT_EQ(ostrel({"domains", "add", "dora-one"}).exit_code, 0);
  ASSERT_EQ(ostrel({"domains", "add", "dora-two"}).exit_code, 0);
  LocalServer web(helloHandler());
  struct Case {
    std::string typed;    // written once the question is asked; "" closes the input instead
    std::string address;  // the address served; "" for an error
    std::string err;
  } cases[] = {
      {"\n", "https://dora-one.localhost", ""},
      {"2\n", "https://dora-two.localhost", ""},
      {"t\n", "temporary", ""},
      {"x\n0\n2\n", "https://dora-two.localhost", ""},
      {"", "", "error: no input\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    ProcessOptions o;
    o.args = {"http", std::to_string(web.port()), "--inspect=false"};
    o.env = env();
    o.tty_stdin = o.tty_stdout = true;
    o.keep_input_open = true;
    Process p(o);
    ASSERT_TRUE(p.waitForTty("Choose [1]: ")) << p.tty();
    if (c.typed.empty()) {
      p.closeInput();
      ASSERT_TRUE(p.wait());
      EXPECT_EQ(p.exitCode(), 1);
      EXPECT_EQ(p.err(), c.err);
      continue;
    }
    p.write(c.typed);
    ASSERT_TRUE(p.waitForTty("● online   https://")) << p.tty();
    if (c.address == "temporary")
      EXPECT_NE(p.tty().find("Temporary: this address"), std::string::npos);
    else
      EXPECT_NE(p.tty().find("   " + c.address + "  →"), std::string::npos) << p.tty();
    EXPECT_EQ(p.tty().find("Not signed in"), std::string::npos);
    p.signal(SIGINT);
    ASSERT_TRUE(p.wait());
    EXPECT_EQ(p.exitCode(), 0);
  }
}

TEST_F(HttpE2E, SignedInTempWinsOverNameAndListShowsThisComputer) {
  signIn("eve@example.com");
  LocalServer web(helloHandler());
  auto p = start({"--temp", "--name", "ignored-name", std::to_string(web.port())});
  ASSERT_TRUE(waitOnline(*p)) << p->out() << p->err();
  EXPECT_EQ(p->out().find("Not signed in"), std::string::npos);
  EXPECT_EQ(p->out().find("ignored-name"), std::string::npos);
  EXPECT_NE(p->out().find("Temporary: this address"), std::string::npos);
  p->signal(SIGINT);
  ASSERT_TRUE(p->wait());

  ASSERT_EQ(ostrel({"domains", "add", "eve-app"}).exit_code, 0);
  auto q = start({std::to_string(web.port()), "--name", "eve-app"});
  ASSERT_TRUE(waitOnline(*q)) << q->out() << q->err();
  auto list = ostrel({"list"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_NE(list.out.find("(this computer)"), std::string::npos) << list.out;
  q->signal(SIGINT);
  ASSERT_TRUE(q->wait());
}

TEST_F(HttpE2E, HostHeaderVerboseLogsAndAWideMethod) {
  LocalServer web(helloHandler());
  auto p = start({std::to_string(web.port()), "--host-header", "myapp.local", "--verbose"});
  ASSERT_TRUE(waitOnline(*p)) << p->out() << p->err();
  EXPECT_NE(p->out().find("\n   Host header: myapp.local\n" + inspectLine(p->out()) +
                          "   Press Ctrl+C to stop.\n"),
            std::string::npos)
      << p->out();
  // The tunnel client's own log lines, at level info.
  EXPECT_NE(p->out().find(" [I] ["), std::string::npos) << p->out();
  EXPECT_NE(p->out().find("login to server success"), std::string::npos);

  auto answer = sandbox_->visit(bannerName(p->out()), "/opt", "OPTIONS");
  EXPECT_EQ(answer.status, 200) << answer.body;
  auto got = web.waitRequests(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].req[boost::beast::http::field::host], "myapp.local");
  ASSERT_TRUE(p->waitFor([](const std::string& out, const std::string&, const std::string&) {
    return std::regex_search(out, std::regex(R"(\n\d\d:\d\d:\d\d  OPTIONS 200 +\d+ms  /opt\n)"));
  })) << p->out();
  p->signal(SIGINT);
  ASSERT_TRUE(p->wait());
  EXPECT_EQ(p->exitCode(), 0);
}

TEST_F(HttpE2E, AnEndedTemporaryAddressEndsTheCommand) {
  LocalServer web(helloHandler());
  auto p = start({std::to_string(web.port())});
  ASSERT_TRUE(waitOnline(*p)) << p->out() << p->err();
  std::string name = bannerName(p->out());
  ASSERT_TRUE(sandbox_->relayKnob("end-temp?name=" + name));
  ASSERT_TRUE(p->wait());
  EXPECT_EQ(p->exitCode(), 1);
  EXPECT_NE(p->out().find("  ✕ "), std::string::npos) << p->out();
  EXPECT_NE(p->out().find("has ended"), std::string::npos) << p->out();
  EXPECT_EQ(p->err(),
            "error: this temporary address has ended; run the command again for a new one\n");
  EXPECT_FALSE(fs::exists(record(name)));
}

// A relay's refusal is shown in its status line with its control characters escaped: it can
// neither print a forged "online" line of its own nor clear the screen.
TEST_F(HttpE2E, RelayTextsCannotForgeLinesOrDriveTheTerminal) {
  // "taken", a newline, a made-up online line and the escape sequence that clears the screen.
  ASSERT_TRUE(sandbox_->relayKnob(
      "refuse-proxies?text=taken%0A12:00:00++%E2%97%8F+online+++https://evil.example%1B%5B2J"));
  LocalServer web(helloHandler());
  auto p = start({std::to_string(web.port())});
  ASSERT_TRUE(p->waitForOut(R"(taken\n12:00:00  ● online   https://evil.example\x1b[2J)"))
      << p->out();
  p->signal(SIGINT);
  ASSERT_TRUE(p->wait());
  EXPECT_EQ(p->exitCode(), 0);
  EXPECT_EQ(p->out().find('\x1b'), std::string::npos) << p->out();
  EXPECT_EQ(p->out().find("\n12:00:00  ● online   https://evil"), std::string::npos) << p->out();
}

// A proxy URL that does not parse is shown without its password, in the status line and in
// the tunnel client's log lines.
TEST_F(HttpE2E, AProxyURLThatDoesNotParseIsShownWithoutItsPassword) {
  LocalServer web(helloHandler());
  Env e = env();
  e["http_proxy"] = "http://alice:top secret@127.0.0.1:3128";
  e["no_proxy"] = "127.0.0.1"; // the service calls go straight to the sandbox
  auto p = start({std::to_string(web.port()), "--verbose"}, e);
  ASSERT_TRUE(p->waitForOut(R"(parse "http://alice:xxxxx@127.0.0.1:3128": )")) << p->out();
  ASSERT_TRUE(p->waitForOut("  ✕ ")) << p->out();
  p->signal(SIGINT);
  ASSERT_TRUE(p->wait());
  EXPECT_EQ(p->out().find("secret"), std::string::npos) << p->out();
  EXPECT_EQ(p->err().find("secret"), std::string::npos) << p->err();
}

TEST_F(HttpE2E, ALostRelayConnectionComesBackWithoutARestart) {
  LocalServer web(helloHandler());
  auto p = start({std::to_string(web.port())});
  ASSERT_TRUE(waitOnline(*p)) << p->out() << p->err();
  std::string name = bannerName(p->out());
  // The relay goes away (and turns logins down while it is away), then comes back.
  ASSERT_TRUE(sandbox_->relayKnob("refuse-logins?text=down+for+maintenance"));
  ASSERT_TRUE(sandbox_->relayKnob("drop-connections"));
  ASSERT_TRUE(p->waitFor([](const std::string& out, const std::string&, const std::string&) {
    return out.find("  ○ connecting…", out.find("● online")) != std::string::npos;
  })) << p->out();
  ASSERT_TRUE(sandbox_->relayKnob("refuse-logins?text="));
  ASSERT_TRUE(p->waitFor([](const std::string& out, const std::string&, const std::string&) {
    auto first = out.find("● online");
    return out.find("● online", first + 1) != std::string::npos;
  })) << p->out();
  EXPECT_EQ(sandbox_->visit(name, "/back").body, "hello from /back");
  p->signal(SIGINT);
  ASSERT_TRUE(p->wait());
  EXPECT_EQ(p->exitCode(), 0);
}

TEST_F(HttpE2E, RelayHostFromTheEnvironmentReplacesTheServicesHost) {
  startSandbox({"--vorns-host", "relay.invalid"});
  LocalServer web(helloHandler());
  Env e = env();
  e["OSTREL_VORNS_ADDR"] = "127.0.0.1";
  auto p = start({std::to_string(web.port())}, e);
  ASSERT_TRUE(waitOnline(*p)) << p->out() << p->err();
  p->signal(SIGINT);
  ASSERT_TRUE(p->wait());
}

// Failures before the tunnel starts: an error line, status 1, and no record left behind.
TEST_F(HttpE2E, BadInputEndsWithAClearError) {
  struct Case {
    std::vector<std::string> args;
    std::string err; // what standard error starts with
  } cases[] = {
      {{}, "error: usage: ostrel http <port> [--name myapp] [--host-header myapp.local]\n"},
      {{"--temp", "3000"}, "error: usage: ostrel http"},
      {{"0"}, "error: port must be 1-65535\n"},
      {{"65536"}, "error: port must be 1-65535\n"},
      {{"-5"}, "error: port must be 1-65535\n"},
      {{"3000", "--auth", "nocolon"}, "error: --auth must be user:pass\n"},
      {{"3000", "--auth", ":pass"}, "error: --auth must be user:pass\n"},
      {{"3000", "--auth", "user:"}, "error: --auth must be user:pass\n"},
      {{"3000", "--name", "myapp"},
       "error: reserved addresses need an account: run ostrel login (or drop --name for a "
       "temporary address)\n"},
      {{"3000", "--bogus"}, "flag provided but not defined: -bogus\n"},
      {{"3000", "--host", "bad host"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ProcessOptions o;
    o.args = {"http"};
    o.args.insert(o.args.end(), c.args.begin(), c.args.end());
    o.args.push_back("--inspect=false"); // no page on a fixed port
    o.env = env();
    auto r = testing::run(o);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
    EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
    EXPECT_TRUE(!fs::exists(home_ + "/run") || fs::is_empty(home_ + "/run"));
  }
}

} // namespace
} // namespace ostrel
