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

// Text from a relay or a download host: control characters can neither end the line nor start
// an escape sequence; everything else, quotes and backslashes included, stays as it is.
TEST(EscapeControls, WritesControlCharactersAsEscapesAndKeepsTheRest) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"proxy [web] is already in use", "proxy [web] is already in use"},
      {R"(say "hi" \ C:\dir)", R"(say "hi" \ C:\dir)"},
      {"héllo ✕ ● 😀 \xc2\xa0", "héllo ✕ ● 😀 \xc2\xa0"},
      {"boom\n{\"id\":1,\"result\":{}}", R"(boom\n{"id":1,"result":{}})"},
      {"\x1b[2J\x1b]0;owned\x07", R"(\x1b[2J\x1b]0;owned\a)"},
      {"a\rb\tc\vd\fe\bf", R"(a\rb\tc\vd\fe\bf)"},
      {std::string("nul\000del\177", 8), R"(nul\x00del\x7f)"},
      {"csi\xc2\x9b\x33\x31m", R"(csi\u009b31m)"},
      {"raw\x9b\x62yte\xff", R"(raw\x9bbyte\xff)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeControls(c.in), c.want) << quote(c.in);
    EXPECT_EQ(escapeControls(escapeControls(c.in)), c.want) << "twice: " << quote(c.in);
  }
}

TEST(RedactURL, HidesThePasswordOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://alice:top secret@proxy.example:3128", "http://alice:xxxxx@proxy.example:3128"},
      {"http://alice:pw@proxy:3128/path?q=1#f", "http://alice:xxxxx@proxy:3128/path?q=1#f"},
      {"socks5://u:p@ss@h:1080", "socks5://u:xxxxx@h:1080"},
      {"http://alice:@proxy:3128", "http://alice:xxxxx@proxy:3128"},
      {"alice:secret@proxy:3128", "alice:xxxxx@proxy:3128"},
      {"//alice:secret@proxy", "//alice:xxxxx@proxy"},
      {"http://alice@proxy:3128", "http://alice@proxy:3128"},
      {"http://proxy:3128", "http://proxy:3128"},
      {"http://proxy:3128/a:b@c", "http://proxy:3128/a:b@c"},
      {"https://api.example.com", "https://api.example.com"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactURL(c.in), c.want) << c.in;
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
