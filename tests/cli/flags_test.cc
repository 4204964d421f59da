#include "cli/flags.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace ostrel::cli {
namespace {

// Reads back what the parser wrote.
std::string contents(std::FILE* f) {
  std::fflush(f);
  std::string s(static_cast<size_t>(std::ftell(f)), '\0');
  std::rewind(f);
  s.resize(std::fread(s.data(), 1, s.size(), f));
  return s;
}

// Options shaped like the http command's, plus a number.
struct Options {
  explicit Options(FlagSet& fs)
      : name(fs.stringVar("name", "", "use your reserved address <name>.<domain>")),
        temp(fs.boolVar("temp", false, "use a temporary random address")),
        host(fs.stringVar("host", "127.0.0.1", "local host")),
        verbose(fs.boolVar("verbose", false, "show vorn logs")),
        count(fs.intVar("count", 0, "how many")) {}
  std::string& name;
  bool& temp;
  std::string& host;
  bool& verbose;
  std::int64_t& count;
};

const char kUsage[] = "Usage of http:\n"
                      "  -count int\n"
                      "    \thow many\n"
                      "  -host string\n"
                      "    \tlocal host (default \"127.0.0.1\")\n"
                      "  -name string\n"
                      "    \tuse your reserved address <name>.<domain>\n"
                      "  -temp\n"
                      "    \tuse a temporary random address\n"
                      "  -verbose\n"
                      "    \tshow vorn logs\n";

TEST(FlagSet, ParsesArgumentVectors) {
  struct Case {
    std::vector<std::string> args;
    std::string error; // "" for success
    std::string name = "";
    bool temp = false;
    std::string host = "127.0.0.1";
    std::int64_t count = 0;
    std::vector<std::string> rest = {};
  } cases[] = {
      {{}, ""},
      {{"-name", "app"}, "", "app"},
      {{"--name", "app"}, "", "app"},
      {{"--name=app", "x"}, "", "app", false, "127.0.0.1", 0, {"x"}},
      {{"-name=a=b"}, "", "a=b"},
      {{"--name="}, "", ""},
      {{"--name", "--temp"}, "", "--temp"}, // a text option takes the next word, whatever it is
      {{"--temp"}, "", "", true},
      {{"-temp", "3000"}, "", "", true, "127.0.0.1", 0, {"3000"}}, // a switch takes no word
      {{"--temp=false", "--temp=true"}, "", "", true},
      {{"--temp=0"}, "", "", false},
      {{"--temp=T"}, "", "", true},
      {{"--temp=yes"}, "invalid boolean value \"yes\" for -temp: parse error"},
      {{"--temp="}, "invalid boolean value \"\" for -temp: parse error"},
      {{"-host", "::1", "-host", "10.0.0.2"}, "", "", false, "10.0.0.2"},
      {{"-count", "12"}, "", "", false, "127.0.0.1", 12},
      {{"-count=-3"}, "", "", false, "127.0.0.1", -3},
      {{"-count=x"}, "invalid value \"x\" for flag -count: parse error"},
      {{"-count=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -count: value out of range"},
      {{"--name"}, "flag needs an argument: -name"},
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"--Name", "x"}, "flag provided but not defined: -Name"},
      {{"---name"}, "bad flag syntax: ---name"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--", "-temp"}, "", "", false, "127.0.0.1", 0, {"-temp"}},
      {{"-", "-temp"}, "", "", false, "127.0.0.1", 0, {"-", "-temp"}},
      {{"3000", "--name", "app"}, "", "", false, "127.0.0.1", 0, {"3000", "--name", "app"}},
      {{"-name", "app", "rest", "-temp"}, "", "app", false, "127.0.0.1", 0, {"rest", "-temp"}},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    FlagSet fs("http");
    std::FILE* out = std::tmpfile();
    fs.setOutput(out);
    Options o(fs);
    base::Error err = fs.parse(c.args);
    std::string written = contents(out);
    std::fclose(out);
    if (!c.error.empty()) {
      EXPECT_EQ(err.message(), c.error) << joined;
      EXPECT_EQ(written, c.error + "\n" + kUsage) << joined;
      continue;
    }
    ASSERT_FALSE(err) << joined << ": " << err.message();
    EXPECT_EQ(written, "") << joined;
    EXPECT_EQ(o.name, c.name) << joined;
    EXPECT_EQ(o.temp, c.temp) << joined;
    EXPECT_EQ(o.host, c.host) << joined;
    EXPECT_EQ(o.count, c.count) << joined;
    EXPECT_EQ(fs.args(), c.rest) << joined;
  }
}

TEST(FlagSet, HelpRequestPrintsOnlyTheUsage) {
  for (std::string word : {"-h", "-help", "--help", "--h"}) {
    FlagSet fs("http");
    std::FILE* out = std::tmpfile();
    fs.setOutput(out);
    Options o(fs);
    base::Error err = fs.parse({"-name", "x", word, "-temp"});
    EXPECT_EQ(err, ErrHelp()) << word;
    EXPECT_EQ(err.message(), "flag: help requested");
    EXPECT_EQ(contents(out), kUsage) << word;
    EXPECT_FALSE(o.temp) << "parsing stops at the help request";
    std::fclose(out);
  }
}

TEST(FlagSet, DefinedHelpOptionIsAnOrdinaryOption) {
  FlagSet fs("x");
  bool& h = fs.boolVar("h", false, "hosts");
  EXPECT_FALSE(fs.parse({"-h"}));
  EXPECT_TRUE(h);
}

TEST(FlagSet, UsageListsTypesDefaultsAndValueNames) {
  FlagSet fs("login");
  fs.stringVar("server", "https://api.example.test", "Ostrel server");
  fs.stringVar("email", "", "your `address`\nsecond line");
  fs.boolVar("v", false, "short");
  fs.boolVar("on", true, "on by default");
  fs.intVar("n", 7, "n");
  fs.stringVar("q", "a\"b", "quoted");
  EXPECT_EQ(fs.usage(), "Usage of login:\n"
                        "  -email address\n"
                        "    \tyour address\n"
                        "    \tsecond line\n"
                        "  -n int\n"
                        "    \tn (default 7)\n"
                        "  -on\n"
                        "    \ton by default (default true)\n"
                        "  -q string\n"
                        "    \tquoted (default \"a\\\"b\")\n"
                        "  -server string\n"
                        "    \tOstrel server (default \"https://api.example.test\")\n"
                        "  -v\tshort\n");
}

TEST(FlagSet, RemembersWhichOptionsWereGiven) {
  FlagSet fs("x");
  Options o(fs);
  ASSERT_FALSE(fs.parse({"--name=", "-temp=false"}));
  EXPECT_TRUE(fs.isSet("name"));
  EXPECT_TRUE(fs.isSet("temp"));
  EXPECT_FALSE(fs.isSet("host"));
}

} // namespace
} // namespace ostrel::cli
