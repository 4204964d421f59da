// "ostrel completion" as a shell meets it: the scripts the built program prints are loaded into
// real bash and fish and asked for completions the way the shells ask (COMP_WORDS/COMP_CWORD
// for bash, `complete -C` for fish); zsh is checked for syntax. Running tunnels and reserved
// names come from a signed-in account on the sandbox and a live `ostrel http`.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>

#include "base/build_config.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/http.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using testing::Env;
using testing::Process;
using testing::ProcessOptions;
using testing::RunResult;

bool inCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// The program's full path from PATH, or "" when it is not installed.
std::string programPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string file = dir + "/" + name;
    if (!dir.empty() && ::access(file.c_str(), X_OK) == 0) return file;
  }
  return "";
}

#define REQUIRE_SHELL(name)                                                                        \
  do {                                                                                             \
    if (programPath(name).empty()) {                                                               \
      if (inCI()) FAIL() << name << " is missing (scripts/install-deps installs it)";              \
      GTEST_SKIP() << name << " is missing; install it to run this test";                          \
    }                                                                                              \
  } while (0)

std::string shQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Sorted and joined by single spaces.
std::string joined(std::vector<std::string> words) {
  std::sort(words.begin(), words.end());
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The command words that do or do not start with a dash.
std::string commandWords(bool dashed) {
  std::vector<std::string> out;
  for (const auto& c : cli::commands())
    for (const char* w : c.words)
      if (w != nullptr && (w[0] == '-') == dashed) out.emplace_back(w);
  return joined(out);
}

std::string httpOptions() {
  cli::FlagSet flags("http");
  cli::defineHTTPFlags(flags);
  std::vector<std::string> out;
  for (const auto& f : flags.describe()) out.push_back("--" + f.name);
  return joined(out);
}

class Completion : public ::testing::Test {
protected:
  virtual Env env() const {
    Env e = testing::currentEnv();
    e["OSTREL_HOME"] = home_;
    e["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + tmp_.file("no-bus");
    e["NO_COLOR"] = "1";
    e["LC_ALL"] = "C";
    // The scripts call the program by the name the user typed.
    e["PATH"] = std::string(build::kBinaryDir) + ":" + e["PATH"];
    return e;
  }

  RunResult ostrel(std::vector<std::string> args) const {
    ProcessOptions o;
    o.args = std::move(args);
    o.env = env();
    return testing::run(o);
  }

  // The script the program prints for a shell, saved to a file.
  std::string script(const std::string& shell) const {
    RunResult r = ostrel({"completion", shell});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return tmp_.write("completion." + shell, r.out);
  }

  RunResult shell(const std::string& program, std::vector<std::string> args) const {
    ProcessOptions o;
    o.program = programPath(program);
    o.args = std::move(args);
    o.env = env();
    return testing::run(o);
  }

  testing::TempDir tmp_;
  std::string home_ = tmp_.file("home");
};

TEST_F(Completion, EveryScriptIsValidForItsShell) {
  struct Case {
    std::string shell;
    std::vector<std::string> check; // before the file name
  } cases[] = {
      {"bash", {"-n"}},
      {"zsh", {"-n"}},
      {"fish", {"--no-execute"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    REQUIRE_SHELL(c.shell);
    std::string file = script(c.shell);
    auto args = c.check;
    args.push_back(file);
    RunResult r = shell(c.shell, args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err << testing::readFile(file);
  }
}

TEST_F(Completion, OtherWordsAreAUsageError) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"completion"}, {"completion", "tcsh"}, {"completion", "Bash"}}) {
    RunResult r = ostrel(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: usage: ostrel completion bash|zsh|fish\n");
  }
}

// A service that accepts the connection and never answers: the names lookup must give up on its
// own instead of freezing the shell's prompt.
TEST_F(Completion, NamesFromAServiceThatDoesNotAnswerEndWithAnError) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string server = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  std::filesystem::create_directories(home_);
  tmp_.write(
      "home/state.json",
      R"({"server": ")" + server +
          R"(", "email": "a@example.com", "handle": "a", "token_id": 1, "token_in_file": true})",
      0600);
  tmp_.write("home/token", "tok", 0600);

  RunResult r = ostrel({"completion", "--list", "names"});
  ::close(fd);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "");
}

// A signed-in account with two reserved names, a tunnel running on one of them, and a record
// left behind by a process that has ended.
class CompletionWithAccount : public Completion {
protected:
  void SetUp() override {
    sandbox_ = std::make_unique<testing::SandboxProcess>(tmp_.file("sandbox"));
    ASSERT_TRUE(sandbox_->ok()) << sandbox_->errors();
    signIn("cora@example.com");
    for (const char* name : {"alpha", "beta"})
      ASSERT_EQ(ostrel({"domains", "add", name}).exit_code, 0) << name;

    ProcessOptions o;
    o.args = {"http", "--name", "alpha", "1"};
    o.env = env();
    tunnel_ = std::make_unique<Process>(o);
    ASSERT_TRUE(tunnel_->waitForOut("Press Ctrl+C to stop.")) << tunnel_->out() << tunnel_->err();

    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    tmp_.write("home/run/gone.pid", std::to_string(gone), 0600);
  }

  void TearDown() override {
    if (tunnel_) {
      tunnel_->signal(SIGINT);
      tunnel_->wait();
    }
  }

  Env env() const override {
    Env e = Completion::env();
    if (sandbox_) {
      e["OSTREL_SERVER"] = sandbox_->addr().api;
      e["SSL_CERT_FILE"] = sandbox_->addr().ca;
    }
    e.erase("OSTREL_VORNS_ADDR");
    return e;
  }

  void signIn(const std::string& email) { ASSERT_EQ(sandbox_->signIn(env(), email, "cora"), ""); }

  // What the completion function of the bash script offers for each command line (the words
  // before the cursor, the last one being the word under it), sorted and joined by spaces.
  std::vector<std::string> bashOffers(const std::vector<std::vector<std::string>>& cases) {
    std::string driver = R"(source "$1" || exit 1
spec=$(complete -p ostrel) || exit 1
echo "$spec"
fn=${spec#*-F }
fn=${fn%% *}
offer() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="${COMP_WORDS[*]}"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$fn" ostrel "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
  echo
}
)";
    for (const auto& words : cases) {
      driver += "offer";
      for (const auto& w : words) {
        driver += ' ';
        driver += shQuote(w);
      }
      driver += "\n";
    }
    RunResult r =
        shell("bash", {"--norc", "--noprofile", tmp_.write("driver.sh", driver), script("bash")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto out = lines(r.out);
    EXPECT_EQ(out.empty() ? "" : out[0], "complete -F _ostrel ostrel");
    std::vector<std::string> offers;
    for (size_t i = 1; i < out.size(); ++i) {
      std::string s = out[i];
      while (!s.empty() && s.back() == ' ') s.pop_back();
      offers.push_back(s);
    }
    return offers;
  }

  std::unique_ptr<testing::SandboxProcess> sandbox_;
  std::unique_ptr<Process> tunnel_;
};

TEST_F(CompletionWithAccount, BashOffersCommandsOptionsRunningTunnelsAndReservedNames) {
  REQUIRE_SHELL("bash");
  // The program as the user typed it: the scripts ask it for the values that change.
  const std::string prog = testing::ostrelPath();
  struct Case {
    std::vector<std::string> words;
    std::string offered;
  } cases[] = {
      {{prog, ""}, commandWords(false)},
      {{prog, "-"}, commandWords(true)},
      {{prog, "do"}, "domain domains"},
      {{prog, "http", "--"}, httpOptions()},
      {{prog, "http", "3000", "--host-h"}, "--host-header"},
      {{prog, "http", "--name", ""}, "alpha beta"},
      {{prog, "http", "-name", "b"}, "beta"},
      {{prog, "http", "--name", "=", ""}, "alpha beta"}, // "=" is a word break of bash
      {{prog, "http", "--name", "="}, "alpha beta"},
      {{prog, "http", "--name=a"}, "--name=alpha"}, // without "=" among the word breaks
      {{prog, "http", "--auth", ""}, ""},
      {{prog, "http", "--temp", ""}, ""},
      {{prog, "stop", ""}, "alpha"}, // not the record of the ended process
      {{prog, "stop", "alpha", ""}, ""},
      {{prog, "domains", ""}, "add check list remove rm"},
      {{prog, "domain", "rm", ""}, "alpha beta"},
      {{prog, "domains", "remove", "b"}, "beta"},
      {{prog, "domains", "add", ""}, ""},
      {{prog, "completion", ""}, "bash fish zsh"},
      {{prog, "whoami", ""}, ""},
  };
  std::vector<std::vector<std::string>> words;
  for (const auto& c : cases) words.push_back(c.words);
  auto offers = bashOffers(words);
  ASSERT_EQ(offers.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string line;
    for (size_t j = 1; j < cases[i].words.size(); ++j) line += " [" + cases[i].words[j] + "]";
    EXPECT_EQ(offers[i], cases[i].offered) << "ostrel" << line;
  }
  EXPECT_FALSE(std::filesystem::exists(home_ + "/run/gone.pid"));
}

TEST_F(CompletionWithAccount, FishOffersTheSameValues) {
  REQUIRE_SHELL("fish");
  struct Case {
    std::string line;
    std::string offered;
  } cases[] = {
      {"ostrel stop ", "alpha"},
      {"ostrel http --name ", "alpha beta"},
      {"ostrel http --auth ", ""}, // no file names for a value
      {"ostrel domains rm ", "alpha beta"},
      {"ostrel domains ", "add check list remove rm"},
      {"ostrel completion ", "bash fish zsh"},
      {"ostrel http --", httpOptions()},
      {"ostrel ", commandWords(false)},
  };
  std::string cmds = "source " + shQuote(script("fish"));
  for (const auto& c : cases) cmds += "; complete -C " + shQuote(c.line) + "; echo '#'";
  RunResult r = shell("fish", {"--no-config", "-c", cmds});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::vector<std::string>> offers(1);
  for (const auto& l : lines(r.out)) {
    if (l == "#") {
      offers.emplace_back();
      continue;
    }
    offers.back().push_back(l.substr(0, l.find('\t'))); // the description follows a tab
  }
  ASSERT_GE(offers.size(), std::size(cases)) << r.out;
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(joined(offers[i]), cases[i].offered) << cases[i].line;
}

} // namespace
} // namespace ostrel
