// The entry point as users meet it: command words, the "error:" line, exit statuses, the
// welcome screen and colour on a terminal versus a pipe.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using testing::Env;
using testing::ProcessOptions;
using testing::RunResult;

class Dispatch : public ::testing::Test {
protected:
  // A private state directory, no colour opt-outs, and a download host that refuses at once so
  // that the version command's release check ends quickly.
  ProcessOptions options(std::vector<std::string> args) const {
    ProcessOptions o;
    o.args = std::move(args);
    o.env["OSTREL_HOME"] = home_.path();
    o.env["XDG_CONFIG_HOME"] = home_.file("config");
    o.env["OSTREL_DOWNLOAD_URL"] = "https://127.0.0.1:1";
    o.env.erase("NO_COLOR");
    o.env.erase("OSTREL_SERVER");
    o.env["TERM"] = "xterm";
    return o;
  }
  RunResult run(std::vector<std::string> args) const {
    return testing::run(options(std::move(args)));
  }
  testing::TempDir home_;
};

// Each word is followed by "extra", so the error must name only the first argument and ignore the
// rest. The shown form puts the word in double quotes with quote, backslash and tab escaped: a"b\c
// appears as "a\"b\\c", and the empty word appears as "".
TEST_F(Dispatch, UnknownWordsFailWithOneErrorLine) {
  struct Case {
    std::string word, shown;
  } cases[] = {
      {"HTTP", R"("HTTP")"},       {"Login", R"("Login")"},
      {"VERSION", R"("VERSION")"}, {"--Version", R"("--Version")"},
      {"-V", R"("-V")"},           {"hel", R"("hel")"}, // no abbreviations
      {"helpme", R"("helpme")"},                        // no prefix matching
      {"help ", R"("help ")"},     {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"}, {"tab\there", R"("tab\there")"},
  };
  for (const auto& c : cases) {
    // Standard output must stay empty and the whole message goes to standard error as a single
    // line ending in a newline.
    RunResult r = run({c.word, "extra"});
    EXPECT_EQ(r.exit_code, 1) << c.word;
    EXPECT_EQ(r.out, "") << c.word;
    EXPECT_EQ(r.err,
              "error: unknown command " + c.shown + " (run \"ostrel\" to see all commands)\n")
        << c.word;
  }
}

TEST_F(Dispatch, HelpWordsPrintTheWelcomeScreen) {
  // The run with no arguments is the reference screen that every help word must reproduce byte for
  // byte.
  RunResult plain = run({});
  ASSERT_EQ(plain.exit_code, 0);
  EXPECT_EQ(plain.err, "");
  EXPECT_NE(plain.out.find("Ostrel v0.3.0"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("\n  Commands\n"), std::string::npos) << plain.out;
  // Words after "help" or "-h", even an unknown flag, are ignored rather than treated as a topic
  // or an error.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"help"}, {"--help"}, {"-h"}, {"help", "http"}, {"-h", "--bogus"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.exit_code, 0) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
    EXPECT_EQ(r.out, plain.out) << args[0];
  }
}

TEST_F(Dispatch, VersionWordsPrintTheVersionAndSucceed) {
  for (std::string word : {"version", "--version", "-v"}) {
    RunResult r = run({word, "ignored"});
    EXPECT_EQ(r.exit_code, 0) << word;
    // Only the first line is compared, because what follows is the release check's report against
    // the refusing download host.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "ostrel 0.3.0\n") << word;
  }
}

TEST_F(Dispatch, WelcomeShowsTheConfiguredServer) {
  struct Case {
    std::string server; // "<unset>" leaves OSTREL_SERVER out
    std::string host;
  } cases[] = {
      {"https://api.example.test:8443/", "api.example.test:8443"},
      {"http://localhost:9000", "localhost:9000"},
  };
  for (const auto& c : cases) {
    ProcessOptions o = options({});
    o.env["OSTREL_SERVER"] = c.server;
    RunResult r = testing::run(o);
    ASSERT_EQ(r.exit_code, 0);
    for (std::string want :
         {"your address myapp." + c.host + " (reserved if free)\n",
          "see if <name>." + c.host + " is free\n", "reserve <name>." + c.host + "\n",
          "\n  Docs and downloads: https://" + c.host + "\n\n"})
      EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  }
  // An empty OSTREL_SERVER counts as unset.
  ProcessOptions empty = options({});
  empty.env["OSTREL_SERVER"] = "";
  // run({}) has OSTREL_SERVER removed, so both screens must be the same default.
  EXPECT_EQ(testing::run(empty).out, run({}).out);
}

TEST_F(Dispatch, DescriptionsStartInOneColumn) {
  RunResult r = run({});
  ASSERT_EQ(r.exit_code, 0);
  std::string screen = r.out;
  size_t rows = 0;
  // 12 is the length of "\n  Commands\n", so the scan starts at the first command row and stops at
  // the first empty line.
  for (size_t at = screen.find("\n  Commands\n") + 12; at < screen.size();) {
    size_t end = screen.find('\n', at);
    std::string line = screen.substr(at, end - at);
    at = end + 1;
    if (line.empty()) break;
    ++rows;
    // Every row is indented four spaces and has at least two spaces before column 44, where the
    // description must start. A length of at least 46 keeps the index 44 and the two-character
    // substring at 42 inside the line.
    ASSERT_GE(line.size(), 46u) << line;
    EXPECT_EQ(line.substr(0, 4), "    ") << line;
    EXPECT_NE(line[44], ' ') << line;
    EXPECT_EQ(line.substr(42, 2), "  ") << line;
  }
  // The row count pins the number of commands listed, so adding or removing a command means
  // changing this number.
  EXPECT_EQ(rows, 17u);
}

std::string stripEscapes(const std::string& s) {
  // Removes only SGR sequences of the form ESC [ digits-and-semicolons m.
  return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), "");
}

// Every painted piece is closed by its own reset before the next one opens.
void expectUnnested(const std::string& s) {
  // open records whether the last sequence started a colour. A colour while one is open, or a
  // reset while none is open, fails the expectation, and so does a colour left open at the end.
  // Only the parameter "0" counts as a reset, so a bare ESC [ m counts as opening a colour.
  std::regex esc("\x1b\\[([0-9;]*)m");
  bool open = false;
  for (auto it = std::sregex_iterator(s.begin(), s.end(), esc); it != std::sregex_iterator();
       ++it) {
    bool reset = (*it)[1] == "0";
    EXPECT_NE(open, !reset) << "at offset " << it->position();
    open = !reset;
  }
  EXPECT_FALSE(open);
}

// An empty NO_COLOR does not switch colour off, but any non-empty value does. TERM=dumb and a pipe
// also turn it off.
TEST_F(Dispatch, ColourOnlyOnATerminalWithoutOptOut) {
  struct Case {
    const char* name;
    bool on_tty;
    const char* no_color; // nullptr: unset
    const char* term;
    bool want_colour;
  } cases[] = {
      {"terminal", true, nullptr, "xterm", true},
      {"terminal with empty NO_COLOR", true, "", "xterm", true},
      {"terminal with NO_COLOR", true, "1", "xterm", false},
      {"terminal with TERM=dumb", true, nullptr, "dumb", false},
      {"pipe", false, nullptr, "xterm", false},
  };
  // The pipe form of the welcome screen is what every colour case must reduce to once its escapes
  // are removed.
  std::string plain_screen = run({}).out;
  for (const auto& c : cases) {
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"HTTP"}}) {
      ProcessOptions o = options(args);
      if (c.no_color) o.env["NO_COLOR"] = c.no_color;
      o.env["TERM"] = c.term;
      if (c.on_tty) o.allOnTty();
      RunResult r = testing::run(o);
      // On a pseudo-terminal both streams arrive mixed in r.tty. Otherwise standard output and
      // standard error are joined, so escapes in either one are noticed.
      std::string shown = c.on_tty ? r.tty : r.out + r.err;
      EXPECT_EQ(shown.find('\x1b') != std::string::npos, c.want_colour) << c.name;
      expectUnnested(shown);
      if (args.empty()) {
        EXPECT_EQ(r.exit_code, 0) << c.name;
        EXPECT_EQ(stripEscapes(shown), plain_screen) << c.name;
      } else {
        EXPECT_EQ(r.exit_code, 1) << c.name;
        // Only the "error:" label is painted, in red (SGR 31), and it is followed by its own
        // reset.
        std::string error = c.want_colour ? "\x1b[31merror:\x1b[0m" : "error:";
        EXPECT_EQ(shown, error + " unknown command \"HTTP\" (run \"ostrel\" to see all commands)\n")
            << c.name;
      }
    }
  }
}

} // namespace
} // namespace ostrel
