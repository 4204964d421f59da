/*
 * Tests commandRow, which lays out one line of the command list. Output is compared as plain text,
 * so the test runs only when colour is off.
 */
#include "cli/welcome.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/style.h"

namespace ostrel::cli {
namespace {

// The left text is padded to 40 characters after a 4-space indent, with at least 2 spaces before
// the description. So 37 characters get 3 spaces and 38 or more get 2. "<domain>" is filled in
// only in the description.
TEST(CommandRow, PadsToOneColumnButNeverBelowTwoSpaces) {
  if (colorSupported()) GTEST_SKIP() << "expects plain output; run with standard output redirected";
  struct Case {
    std::string left, description, want;
  } cases[] = {
      {"login", "sign in", fmt::format("    login{:35}sign in\n", "")},
      {std::string(37, 'x'), "d", fmt::format("    {:x<37}   d\n", "")},
      {std::string(38, 'x'), "d", fmt::format("    {:x<38}  d\n", "")},
      {std::string(45, 'x'), "d", fmt::format("    {:x<45}  d\n", "")},
      {"   --temp", "option row", fmt::format("       --temp{:31}option row\n", "")},
      {"domains add <name>", "reserve <name>.<domain> at <domain>",
       fmt::format("    domains add <name>{:22}reserve <name>.example.test:8443 at "
                   "example.test:8443\n",
                   "")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(commandRow(c.left, c.description, "example.test:8443"), c.want) << c.left;
}

} // namespace
} // namespace ostrel::cli
