// The manual page as man shows it: it renders without a warning, and it has an entry for every
// word of the command table and every option of "ostrel http", so a command or an option added
// to the program without a word in the manual fails here.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "base/build_config.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/http.h"
#include "support/temp_dir.h"

namespace ostrel::cli {
namespace {

struct Rendered {
  int status = -1;
  std::string text, warnings;
};

// groff with the man macros as man runs it, on one very long line per paragraph so that no word
// is broken, without bold or underline.
Rendered render(const std::string& page) {
  testing::TempDir tmp;
  std::string cmd =
      "groff -man -Tutf8 -ww -rLL=5000n -P-cbou '" + page + "' 2>'" + tmp.file("warnings") + "'";
  Rendered r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.text.append(buf, n);
  r.status = ::pclose(p);
  r.warnings = testing::readFile(tmp.file("warnings"));
  return r;
}

bool haveGroff() {
  return std::system("command -v groff >/dev/null 2>&1") == 0;
}

// The lines of a section (from its heading at the margin to the next one) that are entry tags:
// indented by the paragraph indent alone, not by the deeper indent of an entry's text.
std::vector<std::string> tags(const std::string& text, const std::string& section) {
  std::vector<std::string> out;
  std::istringstream in(text);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != ' ') {
      inside = line == section;
      continue;
    }
    if (inside && line.rfind("       ", 0) == 0 && line.size() > 7 && line[7] != ' ')
      out.push_back(line.substr(7));
  }
  return out;
}

// The words of the tag lines: split at spaces and the punctuation of synopses.
std::set<std::string> words(const std::vector<std::string>& lines) {
  std::set<std::string> out;
  for (const auto& line : lines) {
    std::string w;
    for (char c : line + " ") {
      if (c == ' ' || c == ',' || c == '|' || c == '[' || c == ']' || c == '=') {
        if (!w.empty()) out.insert(w);
        w.clear();
      } else {
        w += c;
      }
    }
  }
  return out;
}

class Manual : public ::testing::Test {
protected:
  void SetUp() override {
    if (!haveGroff()) {
      if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
        FAIL() << "groff is missing (scripts/install-deps installs groff-base)";
      GTEST_SKIP() << "groff is missing; install groff-base";
    }
    page_ = render(std::string(build::kSourceDir) + "/docs/ostrel.1");
    ASSERT_EQ(page_.status, 0) << page_.warnings;
  }
  Rendered page_;
};

TEST_F(Manual, RendersWithoutWarnings) {
  EXPECT_EQ(page_.warnings, "");
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "HTTP OPTIONS",
                              "ENVIRONMENT", "FILES", "EXIT STATUS", "EXAMPLES"})
    EXPECT_NE(page_.text.find(std::string("\n") + section + "\n"), std::string::npos) << section;
}

TEST_F(Manual, HasAnEntryForEveryWordOfTheCommandTable) {
  auto documented = words(tags(page_.text, "COMMANDS"));
  ASSERT_FALSE(documented.empty()) << page_.text;
  for (const Command& c : commands())
    for (const char* w : c.words)
      if (w != nullptr) {
        EXPECT_TRUE(documented.count(w)) << "no entry for the command " << w;
      }
}

TEST_F(Manual, HasAnEntryForEveryOptionOfHttp) {
  auto documented = words(tags(page_.text, "HTTP OPTIONS"));
  FlagSet flags("http");
  defineHTTPFlags(flags);
  auto options = flags.describe();
  ASSERT_FALSE(options.empty());
  for (const auto& o : options)
    EXPECT_TRUE(documented.count("--" + o.name)) << "no entry for the http option --" << o.name;
}

} // namespace
} // namespace ostrel::cli
