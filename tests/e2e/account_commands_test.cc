// The account, address and stop commands as a user meets them: the built ostrel run as a
// subprocess against a real ostrel-sandbox on loopback, each test with its own state directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/build_config.h"
#include "base/context.h"
#include "base/http_client.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::Env;
using testing::Process;
using testing::ProcessOptions;
using testing::RunResult;
using testing::TempDir;

// One running ostrel-sandbox and a state directory for the program under test.
class AccountE2E : public ::testing::Test {
protected:
  void SetUp() override {
    sandbox_ = std::make_unique<testing::SandboxProcess>(
        tmp_.file("sandbox"), std::vector<std::string>{"--base-domain", "ostrel.test"});
    ASSERT_TRUE(sandbox_->ok()) << sandbox_->errors();
    api_ = sandbox_->addr().api;
    admin_ = sandbox_->addr().admin;
    apiHTTPS_ = sandbox_->addr().apiHTTPS;
    ca_ = sandbox_->addr().ca;
    // Only a path is chosen here. Tests that need files in it before ostrel runs create the
    // directory themselves.
    home_ = tmp_.file("home");
  }

  // The environment of ostrel: its own state directory, the sandbox as server, and no secret
  // service, so the token goes to the owner-only file.
  Env env() const {
    // Starts from the current environment so the rest of it carries over, then points the state
    // directory and server at this test's own.
    Env e = testing::currentEnv();
    e["OSTREL_HOME"] = home_;
    e["OSTREL_SERVER"] = api_;
    e["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + tmp_.file("no-bus");
    // Removing NO_COLOR keeps an inherited setting from turning colour off. The terminal case in
    // WelcomeScreenAccountLines expects colour.
    e.erase("NO_COLOR");
    return e;
  }

  // Runs ostrel once to completion with input fed to stdin, e.g. the three wrong codes of
  // ThreeWrongCodes.
  RunResult ostrel(std::vector<std::string> args, std::string input = "") const {
    ProcessOptions o;
    o.args = std::move(args);
    o.env = env();
    o.input = std::move(input);
    return testing::run(o);
  }

  // A call to the sandbox; gives (status, body).
  std::pair<int, std::string> call(const std::string& method, const std::string& path,
                                   const std::string& bearer, const std::string& body = "") const {
    base::HttpRequest req;
    req.method = method;
    req.url = api_ + path;
    req.body = body;
    req.headers = {{"Content-Type", "application/json"}};
    // Admin and API routes both take their credential as a bearer token: admin_ for /admin paths
    // and the user's token for /api paths. An empty bearer sends no Authorization header.
    if (!bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + bearer);
    req.timeout = std::chrono::seconds(20);
    auto resp = base::httpDo(base::Context::Background(), req);
    // A request that never got a response comes back as status 0 with the error text as body, so a
    // comparison against 200 or 401 fails with a readable message.
    if (!resp) return {0, resp.error().message()};
    return {resp->status, resp->body};
  }

  // Reads the sign-in code the sandbox issued for email through its admin endpoint. The result is
  // an empty string if the JSON has no code field.
  std::string code(const std::string& email) const {
    auto [status, body] = call("GET", "/admin/code?email=" + email, admin_);
    EXPECT_EQ(status, 200) << body;
    return nlohmann::json::parse(body).value("code", "");
  }

  // "ostrel login" with answers typed as the questions appear.
  std::unique_ptr<Process> startLogin(std::vector<std::string> args = {"login"}) const {
    ProcessOptions o;
    o.args = std::move(args);
    o.env = env();
    // Stdin stays open so each answer can be written after its prompt appears, and closeInput can
    // later end the input at a chosen question.
    o.keep_input_open = true;
    return std::make_unique<Process>(o);
  }

  // Signs in email; a first-time account chooses handle.
  void signIn(const std::string& email, const std::string& handle) {
    // Waits for the line announcing the code, since the code exists on the sandbox only after it
    // was sent.
    auto p = startLogin({"login", "-email", email});
    ASSERT_TRUE(p->waitForOut("a 6-digit code is on its way.\n")) << p->out() << p->err();
    p->write(code(email) + "\n");
    // A returning account skips the profile questions and goes straight to the welcome, so either
    // text means the code was accepted.
    ASSERT_TRUE(p->waitFor([](const std::string& out, const std::string&, const std::string&) {
      return out.find("Username: ") != std::string::npos ||
             out.find("Welcome") != std::string::npos;
    }));
    // The handle, then an empty line that accepts the offered default display name.
    if (p->out().find("Username: ") != std::string::npos) p->write(handle + "\n\n");
    ASSERT_TRUE(p->wait());
    ASSERT_EQ(p->exitCode(), 0) << p->out() << p->err();
  }

  std::string storedToken() const { return testing::readFile(home_ + "/token"); }

  // A long-running process whose executable is named ostrel (a copy of sleep), as a stand-in
  // for a running http command.
  std::unique_ptr<Process> fakeTunnel() {
    // The copy is named ostrel so a check on the recorded process's executable name matches it,
    // while it only sleeps for 600 seconds. It is copied once per test directory.
    std::string bin = tmp_.file("bin");
    fs::create_directories(bin);
    if (!fs::exists(bin + "/ostrel")) fs::copy_file("/bin/sleep", bin + "/ostrel");
    ProcessOptions o;
    o.program = bin + "/ostrel";
    o.args = {"600"};
    return std::make_unique<Process>(o);
  }

  // Writes run/<name>.pid, the record that list and stop read. Content is whatever the case needs,
  // including text that is not a number or an empty file.
  void writeRecord(const std::string& name, const std::string& content) {
    fs::create_directories(home_ + "/run");
    std::ofstream(home_ + "/run/" + name + ".pid") << content;
  }
  bool recordExists(const std::string& name) const {
    return fs::exists(home_ + "/run/" + name + ".pid");
  }

  // tmp_ is declared first, so it is destroyed after the sandbox process that uses files inside
  // it.
  TempDir tmp_;
  std::unique_ptr<testing::SandboxProcess> sandbox_;
  std::string api_, admin_, home_, apiHTTPS_, ca_;
};

// Answers each prompt only after it appears. It then checks state.json, the token file's mode,
// that the token works against /api/me, and whoami.
TEST_F(AccountE2E, FirstLoginAsksForProfileAndStoresTheToken) {
  auto p = startLogin();
  ASSERT_TRUE(p->waitForOut("Email: "));
  p->write("ann@example.com\n");
  ASSERT_TRUE(p->waitForOut("If ann@example.com may sign in, a 6-digit code is on its way.\n"));
  p->write(code("ann@example.com") + "\n");
  ASSERT_TRUE(p->waitForOut("Username: ")) << p->out();
  EXPECT_NE(p->out().find("\nFirst sign-in: choose a username. It identifies you; addresses are "
                          "names you reserve separately.\n"),
            std::string::npos);
  p->write("ann\n");
  // The display-name question offers the username as its default, and the empty line below accepts
  // it.
  ASSERT_TRUE(p->waitForOut("Your name [ann]: "));
  p->write("\n");
  ASSERT_TRUE(p->wait());
  ASSERT_EQ(p->exitCode(), 0) << p->out() << p->err();
  EXPECT_NE(p->out().find("\n  ✓ Welcome to Ostrel, ann!\n  Signed in as ann@example.com. "
                          "This computer's token is ost_…"),
            std::string::npos)
      << p->out();
  EXPECT_NE(p->out().find("  Share a port:  ostrel http 3000\n  Check a name:  ostrel domains "
                          "check myapp\n\n"),
            std::string::npos);

  auto st = nlohmann::json::parse(testing::readFile(home_ + "/state.json"));
  EXPECT_EQ(st["server"], api_);
  EXPECT_EQ(st["email"], "ann@example.com");
  EXPECT_EQ(st["handle"], "ann");
  EXPECT_TRUE(st["token_in_file"].get<bool>());
  struct stat sb {};
  ASSERT_EQ(::stat((home_ + "/token").c_str(), &sb), 0);
  // Masking off the file type leaves the permission bits, which must be exactly 0600: owner read
  // and write only.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(call("GET", "/api/me", storedToken()).first, 200);

  // whoami ignores the extra argument and prints handle, email, server and the role in
  // parentheses.
  auto who = ostrel({"whoami", "extra"});
  EXPECT_EQ(who.exit_code, 0) << who.err;
  EXPECT_EQ(who.out, "ann <ann@example.com> on " + api_ + " (user)\n");
}

TEST_F(AccountE2E, ServerOptionWinsAndLosesItsTrailingSlash) {
  // The trailing slash given to -server is dropped before storing, so state.json holds api_
  // exactly. Code, handle and name are written in one go.
  auto p = startLogin({"login", "-server", api_ + "/", "-email", "bo@example.com"});
  ASSERT_TRUE(p->waitForOut("code is on its way.\n"));
  p->write(code("bo@example.com") + "\nbo-handle\nBo\n");
  ASSERT_TRUE(p->wait());
  ASSERT_EQ(p->exitCode(), 0) << p->err();
  auto st = nlohmann::json::parse(testing::readFile(home_ + "/state.json"));
  EXPECT_EQ(st["server"], api_);
}

TEST_F(AccountE2E, SignInOverHTTPSTrustingTheSandboxCA) {
  ProcessOptions o;
  o.args = {"login", "-server", apiHTTPS_, "-email", "tls@example.com"};
  o.env = env();
  // The sandbox's HTTPS API uses a certificate from its own CA, and SSL_CERT_FILE points ostrel at
  // that CA file.
  o.env["SSL_CERT_FILE"] = ca_;
  o.keep_input_open = true;
  Process p(o);
  ASSERT_TRUE(p.waitForOut("code is on its way.\n")) << p.err();
  p.write(code("tls@example.com") + "\ntls-user\n\n");
  ASSERT_TRUE(p.wait());
  ASSERT_EQ(p.exitCode(), 0) << p.err();
  o.args = {"whoami"};
  o.keep_input_open = false;
  auto who = testing::run(o);
  EXPECT_EQ(who.out, "tls-user <tls@example.com> on " + apiHTTPS_ + " (user)\n") << who.err;

  // Without the CA the certificate is refused.
  o.env.erase("SSL_CERT_FILE");
  who = testing::run(o);
  EXPECT_EQ(who.exit_code, 1);
  // rfind(prefix, 0) == 0 checks that stderr starts with the prefix, whatever detail follows it.
  EXPECT_EQ(who.err.rfind("error: cannot reach " + apiHTTPS_ + ": ", 0), 0u) << who.err;
}

TEST_F(AccountE2E, UnreachableServiceFailsBeforeTheCodeQuestion) {
  // Port 1 on loopback is expected to refuse the connection. Login fails before asking for the
  // code, and nothing reaches stdout.
  auto r = ostrel({"login", "-server", "http://127.0.0.1:1", "-email", "x@example.com"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("error: cannot reach http://127.0.0.1:1: ", 0), 0u) << r.err;
}

TEST_F(AccountE2E, ThreeWrongCodes) {
  // Three bad codes on stdin. Each failure is echoed after its Code prompt, the third ends the
  // program with exit 1, and no state file is written.
  auto r = ostrel({"login", "-email", "cy@example.com"}, "abc\nabc\nabc\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "If cy@example.com may sign in, a 6-digit code is on its way.\n"
                   "Code: wrong or expired code\nCode: wrong or expired code\nCode: ");
  EXPECT_EQ(r.err, "error: wrong or expired code\n");
  EXPECT_FALSE(fs::exists(home_ + "/state.json"));
}

// The cases end stdin at the email, code, username and display-name questions in turn. Each must
// exit 1 with "no input" and leave no state.json.
TEST_F(AccountE2E, EndOfInputAtEveryQuestion) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    bool typeCode;
  } cases[] = {
      {{"login"}, "", false},
      {{"login", "-email", "di@example.com"}, "", false},
      {{"login", "-email", "di@example.com"}, "CODE\n", true},       // at "Username: "
      {{"login", "-email", "di@example.com"}, "CODE\nname\n", true}, // at "Your name"
  };
  for (const auto& c : cases) {
    auto p = startLogin(c.args);
    if (c.typeCode) {
      ASSERT_TRUE(p->waitForOut("code is on its way.\n"));
      std::string in = c.input;
      // The literal CODE in the input is swapped for the code the sandbox issued, fetched once the
      // sent-code line has appeared.
      in.replace(in.find("CODE"), 4, code("di@example.com"));
      p->write(in);
    } else {
      p->write(c.input);
    }
    p->closeInput();
    ASSERT_TRUE(p->wait());
    EXPECT_EQ(p->exitCode(), 1) << c.input;
    EXPECT_EQ(p->err(), "error: no input\n") << c.input;
    EXPECT_FALSE(fs::exists(home_ + "/state.json"));
  }
}

TEST_F(AccountE2E, TakenUsernameIsAskedAgain) {
  // Removing home_ forgets the first sign-in locally, so a different account can log in and try
  // the username eddy already holds.
  signIn("ed@example.com", "eddy");
  fs::remove_all(home_);
  auto p = startLogin({"login", "-email", "fa@example.com"});
  ASSERT_TRUE(p->waitForOut("code is on its way.\n"));
  p->write(code("fa@example.com") + "\neddy\n\n");
  // The taken name is reported and the username question comes back; the next answers then
  // complete the sign-in as fay.
  ASSERT_TRUE(p->waitForOut("username eddy is taken\nUsername: ")) << p->out();
  p->write("fay\nFay F\n");
  ASSERT_TRUE(p->wait());
  EXPECT_EQ(p->exitCode(), 0) << p->err();
  auto who = ostrel({"whoami"});
  EXPECT_EQ(who.out, "fay <fa@example.com> on " + api_ + " (user)\n");
}

TEST_F(AccountE2E, SigningInAgainRevokesTheEarlierToken) {
  signIn("gu@example.com", "gus");
  std::string first = storedToken();
  ASSERT_FALSE(first.empty());
  signIn("gu@example.com", "gus"); // no profile question the second time
  std::string second = storedToken();
  EXPECT_NE(first, second);
  // The first token now gets 401, so signing in again revokes the token it replaces.
  EXPECT_EQ(call("GET", "/api/me", first).first, 401);
  EXPECT_EQ(call("GET", "/api/me", second).first, 200);
}

// Logout revokes the token on the server and deletes both state.json and the token file. A second
// logout finds no state and still exits 0.
TEST_F(AccountE2E, LogoutRevokesAndSecondLogoutIsNotSignedIn) {
  signIn("ha@example.com", "hal");
  std::string token = storedToken();
  auto r = ostrel({"logout"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Signed out of " + api_ + "; this computer's token is revoked.\n");
  EXPECT_EQ(call("GET", "/api/me", token).first, 401);
  EXPECT_FALSE(fs::exists(home_ + "/state.json"));
  EXPECT_FALSE(fs::exists(home_ + "/token"));
  r = ostrel({"logout"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Not signed in.\n");
}

TEST_F(AccountE2E, LogoutWithUnreadableOrUnreachableState) {
  // A record that is not JSON stays where it is.
  fs::create_directories(home_);
  // State that is not JSON counts as not signed in and is left in place rather than deleted.
  std::ofstream(home_ + "/state.json") << "{broken";
  auto r = ostrel({"logout"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Not signed in.\n");
  EXPECT_TRUE(fs::exists(home_ + "/state.json"));

  // A service that can't be reached: the local sign-in is forgotten anyway.
  std::ofstream(home_ + "/state.json")
      << R"({"server":"http://127.0.0.1:1","token_id":4,"token_in_file":true})";
  std::ofstream(home_ + "/token") << "t";
  r = ostrel({"logout"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Signed out of http://127.0.0.1:1; this computer's token is revoked.\n");
  EXPECT_FALSE(fs::exists(home_ + "/state.json"));
}

// Without state, every account command exits 1 with the same hint, even malformed ones such as
// domains add with no name. The sign-in check therefore comes before usage checks.
TEST_F(AccountE2E, NotSignedInAndRevokedToken) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"whoami"}, {"domains"}, {"domains", "add"}, {"domains", "bogus", "x"}, {"list"}}) {
    auto r = ostrel(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "error: not signed in; run: ostrel login\n") << args[0];
    EXPECT_EQ(r.out, "");
  }
  signIn("io@example.com", "ivo");
  // Revokes the stored token directly through the API, using the token_id kept in state.json. The
  // commands then report "not signed in or token revoked".
  auto [status, body] = call(
      "POST",
      "/api/tokens/" +
          std::to_string(nlohmann::json::parse(testing::readFile(home_ + "/state.json"))["token_id"]
                             .get<long>()) +
          "/revoke",
      storedToken());
  ASSERT_EQ(status, 200) << body;
  for (auto args : std::vector<std::vector<std::string>>{
           {"whoami"}, {"domains"}, {"domains", "add", "x1x"}, {"list"}}) {
    auto r = ostrel(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "error: not signed in or token revoked; run: ostrel login\n") << args[0];
  }
}

// Without OSTREL_HOME, the state directory comes from XDG_CONFIG_HOME or HOME. A relative XDG path
// fails even when HOME is set, as does having neither, and every command listed exits 1.
TEST_F(AccountE2E, StateDirectoryCannotBeDetermined) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string err;
  } cases[] = {
      {"relative/config", "/tmp", "error: path in $XDG_CONFIG_HOME is relative\n"},
      {std::nullopt, std::nullopt, "error: neither $XDG_CONFIG_HOME nor $HOME are defined\n"},
  };
  for (const auto& c : cases) {
    for (auto args : std::vector<std::vector<std::string>>{
             {"logout"}, {"whoami"}, {"stop", "x"}, {"login", "-email", "x@example.com"}}) {
      ProcessOptions o;
      o.args = args;
      o.env = env();
      o.env.erase("OSTREL_HOME");
      o.env.erase("XDG_CONFIG_HOME");
      o.env.erase("HOME");
      if (c.xdg) o.env["XDG_CONFIG_HOME"] = *c.xdg;
      if (c.home) o.env["HOME"] = *c.home;
      auto r = testing::run(o);
      EXPECT_EQ(r.exit_code, 1) << args[0];
      EXPECT_EQ(r.err, c.err) << args[0];
    }
  }
}

// The steps share one account and depend on the ones before them. Names are trimmed and
// lower-cased, and domain, rm and ls are accepted. The limit shown is 3, and the final ls lists
// the one name left, stopped, with an empty WHERE.
TEST_F(AccountE2E, DomainsAddCheckListRemove) {
  signIn("jo@example.com", "jo-user");
  struct Step {
    std::vector<std::string> args;
    int exit;
    std::string out, err;
  } steps[] = {
      {{"domains"}, 0, "Addresses (0 of 3):\n  none yet; run: ostrel domains add <name>\n", ""},
      {{"domains", "add", "  MyApp "}, 0, "Reserved https://myapp.ostrel.test\n", ""},
      {{"domain", "check", "MYAPP"}, 0, "✗ https://myapp.ostrel.test: already yours\n", ""},
      {{"domains", "check", "free-one"},
       0,
       "✓ https://free-one.ostrel.test is available. Reserve it: ostrel domains add free-one\n",
       ""},
      {{"domains", "check", "a b&c"},
       0,
       "✗ https://a b&c.ostrel.test: names are 3 to 32 lower-case letters, digits or dashes\n",
       ""},
      {{"domains", "add", "second"}, 0, "Reserved https://second.ostrel.test\n", ""},
      {{"domains", "list", "anything"},
       0,
       "Addresses (2 of 3):\n  https://myapp.ostrel.test\n  https://second.ostrel.test\n",
       ""},
      {{"domains", "add"}, 1, "", "error: usage: ostrel domains add|remove|check <name>\n"},
      {{"domains", "bogus", "name"},
       1,
       "",
       "error: usage: ostrel domains add|remove|check <name>\n"},
      {{"domains", "add", "-bad-"},
       1,
       "",
       "error: names are 3 to 32 lower-case letters, digits or dashes\n"},
      {{"domains", "rm", "Second"}, 0, "Released https://second.ostrel.test\n", ""},
      {{"domains", "remove", "nothere"}, 1, "", "error: nothere is not one of your names\n"},
      {{"ls"},
       0,
       "ADDRESS                                  STATUS     WHERE\n"
       "https://myapp.ostrel.test                stopped    \n",
       ""},
  };
  for (const auto& s : steps) {
    auto r = ostrel(s.args);
    // The joined arguments label each failing step so it can be found in the list.
    std::string what = fmt::format("{}", fmt::join(s.args, " "));
    EXPECT_EQ(r.exit_code, s.exit) << what << "\n" << r.err;
    EXPECT_EQ(r.out, s.out) << what;
    EXPECT_EQ(r.err, s.err) << what;
  }
}

TEST_F(AccountE2E, ListShowsWhereNamesRun) {
  signIn("ka@example.com", "kai");
  // Three names, within the limit of 3 shown by DomainsAddCheckListRemove.
  for (auto name : {"away", "here", "both"})
    ASSERT_EQ(ostrel({"domains", "add", name}).exit_code, 0);
  // "away" and "both" run according to the service; "here" and "both" have live records.
  for (auto name : {"away", "both"})
    ASSERT_EQ(call("POST", "/admin/tunnels", admin_,
                   nlohmann::json{
                       {"email", "ka@example.com"}, {"subdomain", name}, {"hostname", "otherbox"}}
                       .dump())
                  .first,
              200);
  auto live = fakeTunnel();
  writeRecord("here", std::to_string(live->pid()));
  // A trailing newline in the record must still parse as the same process ID.
  writeRecord("both", std::to_string(live->pid()) + "\n");
  pid_t dead;
  {
    // /bin/true exits at once, and after wait its process ID is reaped, so the stale record names
    // a process that no longer runs.
    ProcessOptions o;
    o.program = "/bin/true";
    Process p(o);
    dead = p.pid();
    p.wait();
  }
  writeRecord("stale", std::to_string(dead));

  // The service's start time as the program shows it: local hours and minutes.
  std::time_t now = std::time(nullptr);
  auto r = ostrel({"list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // e.g. 9:05 local time is expected as 09:05.
  std::string since = fmt::format("{:02d}:{:02d}", tm.tm_hour, tm.tm_min);
  // The address column is padded to 41 characters and the status column to 11, so every row lines
  // up under the header.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
            "ADDRESS                                  STATUS     WHERE\n");
  EXPECT_NE(r.out.find("https://away.ostrel.test                 running    otherbox, since " +
                       since + "\n"),
            std::string::npos)
      << r.out;
  // here has a live record but no tunnel on the service. It shows stopped, followed only by the
  // local marker.
  EXPECT_NE(r.out.find("https://here.ostrel.test                 stopped    (this computer)\n"),
            std::string::npos)
      << r.out;
  // A record whose process is gone is not listed and is deleted, while here's record is kept.
  EXPECT_EQ(r.out.find("stale"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("https://both.ostrel.test                 running    otherbox, since " +
                       since + " (this computer)\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(recordExists("stale"));
  EXPECT_TRUE(recordExists("here"));
}

// The record is named myapp while the argument is MyApp. stop matches regardless of case, sends
// SIGTERM and echoes the name as typed.
TEST_F(AccountE2E, StopSignalsTheTunnelTypedInAnyCase) {
  auto live = fakeTunnel();
  writeRecord("myapp", std::to_string(live->pid()));
  auto r = ostrel({"stop", "MyApp"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Stopped MyApp\n");
  ASSERT_TRUE(live->wait());
  EXPECT_EQ(live->termSignal(), SIGTERM);
}

TEST_F(AccountE2E, StopLeavesOtherProcessesAlone) {
  // A record whose process ID now belongs to a program that is not ostrel.
  ProcessOptions o;
  o.program = "/bin/sleep";
  o.args = {"600"};
  Process other(o);
  ProcessOptions t;
  t.program = "/bin/true";
  pid_t dead;
  {
    Process gone(t);
    dead = gone.pid();
    gone.wait();
  }
  struct Case {
    std::string content;
  } cases[] = {{std::to_string(other.pid())}, {std::to_string(dead)}, {"not-a-pid"}, {""}, {"-1"}};
  for (const auto& c : cases) {
    writeRecord("web", c.content);
    writeRecord("keep", "");
    fs::remove(home_ + "/run/keep.pid");
    // notes.txt in run/ must survive every case, so stop removes only the named record.
    std::ofstream(home_ + "/run/notes.txt") << "x";
    auto r = ostrel({"stop", "web"});
    EXPECT_EQ(r.exit_code, 1) << c.content;
    EXPECT_EQ(r.err, "error: no tunnel named \"web\" is running on this computer\n") << c.content;
    EXPECT_FALSE(recordExists("web")) << c.content;
    EXPECT_TRUE(fs::exists(home_ + "/run/notes.txt"));
  }
  // The unrelated sleep is still running, so no case signalled it. SIGKILL then ends it before the
  // test returns.
  EXPECT_FALSE(other.exited());
  other.signal(SIGKILL);
  other.wait();
}

// A record linked to /dev/zero, or a FIFO in its place, is a damaged record: stop neither reads
// without end nor waits for a writer, and removes both.
TEST_F(AccountE2E, StopTreatsLinksAndFIFOsAsDamagedRecords) {
  writeRecord("web", "");
  fs::remove(home_ + "/run/web.pid");
  fs::create_symlink("/dev/zero", home_ + "/run/web.pid");
  ASSERT_EQ(::mkfifo((home_ + "/run/pipe.pid").c_str(), 0600), 0);
  for (std::string name : {"web", "pipe"}) {
    auto r = ostrel({"stop", name});
    EXPECT_EQ(r.exit_code, 1) << name;
    EXPECT_EQ(r.err, "error: no tunnel named \"" + name + "\" is running on this computer\n");
  }
  // symlink_status looks at the link itself rather than following it to /dev/zero, so this checks
  // that the link was removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_ + "/run/web.pid")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_ + "/run/pipe.pid")));
}

TEST_F(AccountE2E, StopUsage) {
  // A missing name and an extra argument both print the usage line and exit 1.
  for (auto args : std::vector<std::vector<std::string>>{{"stop"}, {"stop", "a", "b"}}) {
    auto r = ostrel(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "error: usage: ostrel stop <name>\n");
  }
}

TEST_F(AccountE2E, WelcomeScreenAccountLines) {
  // With no arguments the welcome screen is printed, and for a signed-out user it points to
  // temporary addresses.
  auto out = ostrel({});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_NE(out.out.find("\n  ○ Not signed in. ostrel http 3000 works now with a temporary "
                         "address;\n    ostrel login to reserve your own names.\n"),
            std::string::npos)
      << out.out;
  signIn("lu@example.com", "lu-lu");
  // help prints the same screen, now with the signed-in line.
  out = ostrel({"help"});
  EXPECT_NE(out.out.find("\n  ● Signed in as lu-lu (lu@example.com)\n  Share a port: ostrel http "
                         "3000\n"),
            std::string::npos)
      << out.out;

  // With colour, on a terminal.
  ProcessOptions o;
  o.env = env();
  o.env.erase("TERM");
  o.env["TERM"] = "xterm";
  // TERM is xterm and the process's streams go to a terminal captured in tty. The account line
  // then carries ANSI codes: green for the dot and bold for the account.
  o.allOnTty();
  auto tty = testing::run(o);
  EXPECT_NE(tty.tty.find("  \x1b[32m●\x1b[0m Signed in as \x1b[1mlu-lu (lu@example.com)\x1b[0m"),
            std::string::npos)
      << tty.tty;

  // A token that can't be read any more shows the signed-out lines.
  fs::remove(home_ + "/token");
  out = ostrel({});
  EXPECT_NE(out.out.find("  ○ Not signed in."), std::string::npos) << out.out;
}

} // namespace
} // namespace ostrel
