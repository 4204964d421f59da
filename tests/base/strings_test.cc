#include "base/strings.h"

#include <gtest/gtest.h>

namespace ostrel::base {
namespace {

TEST(Quote, EscapesLikeOurMessagesExpect) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"HTTP", R"("HTTP")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"héllo ✕ ●", "\"héllo ✕ ●\""},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc2\x80", R"("\u0080")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"😀", "\"😀\""},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Pad, WidensAndNeverCuts) {
  EXPECT_EQ(padRight("ab", 6), "ab    ");
  EXPECT_EQ(padRight("abcdefgh", 6), "abcdefgh");
  EXPECT_EQ(padRight("→x", 3), "→x ");
  EXPECT_EQ(padLeft("7", 3), "  7");
  EXPECT_EQ(padLeft("1234", 3), "1234");
}

TEST(TrimSpace, RemovesAsciiWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trimSpace("  a b \r\n"), "a b");
  EXPECT_EQ(trimSpace("\t\n"), "");
}

}  // namespace
}  // namespace ostrel::base
