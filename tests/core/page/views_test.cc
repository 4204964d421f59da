// The JSON the page's API serves: hostile captured text stays inert, bodies come as text or
// base64, compressed bodies are decoded within a limit, and the list's filters.
#include "core/page/views.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/page/body.h"
#include "core/page/deflate.h"

namespace ostrel::page {
namespace {

using json = nlohmann::ordered_json;

// Thin wrapper over testing::deflateWith. windowBits follows zlib's convention: 31 (15 + 16) wraps
// the stream in a gzip header, 15 gives a zlib stream, and -15 gives raw deflate with no header.
// These are the three containers the decoded cases below expect.
std::string compress(const std::string& s, int windowBits) {
  return testing::deflateWith(s, windowBits);
}

// The target, one header and the body each carry markup. The serialized detail must hold no raw
// '<', '>', '&' or the E2 80 A8 byte sequence, so the text can sit inside a page without closing a
// script block. Parsing it back must still restore the original strings.
TEST(PageJSON, CapturedMarkupCannotBreakOutOrBeSniffed) {
  Exchange x;
  x.id = 1;
  x.request.method = "GET";
  x.request.target = "/<script>alert(1)</script>?a=<img src=x onerror=alert(2)>";
  x.request.headers = {{"X-Evil", "</script><script>alert(3)</script>&amp;\xe2\x80\xa8"},
                       {"X-Bytes", "\xff\xfe not utf-8"}};
  x.requestBody.data = "<svg onload=alert(4)>";
  x.requestBody.size = x.requestBody.data.size();
  // The time argument plays no part in any check below; only the serialized text is examined.
  const std::string text = jsonText(detailJSON(x, std::chrono::steady_clock::now()));
  for (auto bad : {"<", ">", "&", "\xe2\x80\xa8"})
    EXPECT_EQ(text.find(bad), std::string::npos) << bad << " in " << text;
  // Still the same data once parsed; invalid UTF-8 becomes U+FFFD instead of failing.
  auto back = json::parse(text);
  EXPECT_EQ(back["path"], x.request.target);
  EXPECT_EQ(back["request"]["headers"][0][1], x.request.headers[0].second);
  // Each of the two invalid bytes 0xFF and 0xFE becomes its own EF BF BD replacement, so the
  // result has two replacements and then the untouched ASCII tail.
  EXPECT_EQ(back["request"]["headers"][1][1], "\xef\xbf\xbd\xef\xbf\xbd not utf-8");
  // The body comes back as plain text although it held markup, so the escaping lives only in the
  // serialized form.
  EXPECT_EQ(back["request"]["body"]["text"], "<svg onload=alert(4)>");
}

// In each row, data is the captured prefix, size is the full length of the original body (0 means
// "same as captured"), and encoding is the Content-Encoding. want lists only the keys to check.
// "Deflate" shows that the encoding name is matched without regard to case, and "caf\xc3" shows
// that a trailing partial character is dropped from the text.
TEST(PageJSON, BodiesAsTextOrBase64AndDecoded) {
  const std::string page(5000, 'x');
  struct Case {
    const char* name;
    std::string data;
    std::uint64_t size;
    const char* encoding;
    json want;
  } cases[] = {
      {"text", "h\xc3\xa9llo", 6, "", json{{"text", "h\xc3\xa9llo"}}},
      {"binary", std::string("\x00\x01\xff", 3), 3, "", json{{"base64", "AAH/"}}},
      // Cut in the middle of "é": the whole characters are still text.
      {"cut inside a character", "caf\xc3", 50, "", json{{"text", "caf"}}},
      {"gzip", compress(page, 31), 0, "gzip",
       json{{"decoded", {{"size", 5000}, {"complete", true}, {"text", page}}}}},
      {"zlib deflate", compress(page, 15), 0, "deflate",
       json{{"decoded", {{"size", 5000}, {"complete", true}, {"text", page}}}}},
      {"raw deflate", compress(page, -15), 0, "Deflate",
       json{{"decoded", {{"size", 5000}, {"complete", true}, {"text", page}}}}},
      {"gzip cut short", compress(page, 31).substr(0, 12), 40, "gzip",
       json{{"decode_error", "the captured body ends before the compressed stream does"}}},
      {"not gzip at all", "plain", 5, "gzip",
       json{{"decode_error", "zlib: incorrect header check"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With size 0 the whole body counts as captured. For example, "binary" has size 3 with 3 bytes
    // captured, so truncated is false, while "gzip cut short" has size 40 against 12 captured
    // bytes, so truncated is true.
    CapturedBody b{c.data, c.size ? c.size : c.data.size()};
    json j = bodyJSON(b, "text/plain", c.encoding);
    EXPECT_EQ(j["size"], b.size);
    EXPECT_EQ(j["captured"], c.data.size());
    EXPECT_EQ(j["truncated"], b.size > c.data.size());
    // Only the keys named in want are compared, so any other keys bodyJSON emits are ignored.
    for (auto& [k, v] : c.want.items()) EXPECT_EQ(j[k], v) << k << ": " << j.dump();
  }
}

// kDecodedLimit * 4 zero bytes gzip down to a small input. decodeContent must cut the output at
// exactly kDecodedLimit and flag it incomplete, rather than failing or growing past the limit.
TEST(PageJSON, DecodingStopsAtTheLimit) {
  // A small body that inflates to far more than the page shows.
  const std::string bomb = compress(std::string(kDecodedLimit * 4, '\0'), 31);
  auto d = decodeContent("gzip", bomb, kDecodedLimit);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->data.size(), kDecodedLimit);
  EXPECT_FALSE(d->complete);
  // An unsupported encoding ("br") or an empty one yields an empty result, not a decoded body.
  EXPECT_FALSE(decodeContent("br", "x", 10));
  EXPECT_FALSE(decodeContent("", "x", 10));
}

// Lengths 0 to 3 hit every padding case ("" gives no output, 1 byte gives "==", 2 bytes give "=",
// 3 bytes give none). The last input adds a NUL and bytes with the high bit set.
TEST(PageJSON, Base64RoundTripAndRejects) {
  for (std::string s : {std::string(""), std::string("a"), std::string("ab"), std::string("abc"),
                        std::string("\x00\xff\x10\x80", 4)})
    EXPECT_EQ(base64Decode(base64Encode(s)), s);
  // These inputs are rejected: a length that is not a multiple of four, padding in the middle,
  // three padding characters, characters outside the alphabet, and a trailing newline.
  for (auto bad : {"abc", "ab=c", "a===", "!!!!", "YWJj\n"}) EXPECT_FALSE(base64Decode(bad)) << bad;
}

// done has a finished Entry with status 404. waiting has only a 200 response head and no Entry.
// Text matching ignores case ("users" finds "/api/Users"), can span method and target ("post
// /api"), and covers the status and the remote address. "pending" matches only the unfinished
// exchange, waiting's class comes from its response head, and unknown classes match nothing.
TEST(PageJSON, ListFilters) {
  Exchange done;
  done.request.method = "POST";
  done.request.target = "/api/Users";
  done.request.remote = "203.0.113.7";
  done.finished = inspect::Entry{};
  done.finished->Status = 404;
  Exchange waiting;
  waiting.request.method = "GET";
  waiting.request.target = "/events";
  waiting.response = inspect::ResponseHead{200, "OK", {}};
  struct Case {
    const Exchange& x;
    const char* text;
    const char* cls;
    bool want;
  } cases[] = {
      {done, "", "", true},          {done, "users", "", true},      {done, "post /api", "", true},
      {done, "404", "4xx", true},    {done, "203.0.113", "", true},  {done, "", "2xx", false},
      {done, "", "pending", false},  {waiting, "", "pending", true}, {waiting, "", "2xx", true},
      {waiting, "users", "", false}, {done, "", "9xx", false},       {done, "", "bogus", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matches(c.x, c.text, c.cls), c.want)
        << c.x.request.target << " " << c.text << " " << c.cls;
}

} // namespace
} // namespace ostrel::page
