// What a hostile visitor sends the inspector: framing that could smuggle a second request past
// it, and inputs built to make it hold memory. Each case is the raw bytes such a visitor sends.
#include <gtest/gtest.h>

#include "core/inspect/inspect.h"
#include "core/inspect/local_server.h"

namespace ostrel::inspect {
namespace {

using namespace testing;

// reserve sizes the string once, so even the largest input (20000 repeats of four bytes) is built
// without reallocating.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Everything the inspector sends back until it closes the connection.
std::string readAll(Visitor& v) {
  // Any error, end of stream included, ends the loop. Bytes from the last read are appended before
  // the error is checked, so a read that returns data together with an error loses nothing.
  std::string out;
  char b[4096];
  beast::error_code ec;
  while (true) {
    std::size_t n = v.socket().read_some(net::buffer(b), ec);
    out.append(b, n);
    if (ec) return out;
  }
}

struct Hostile {
  const char* name;
  std::string raw;
  std::string wantStart; // the answer starts with this
  std::string wantBody;  // and ends with this ("" for any)
  bool reachesServer;    // whether the local server sees a request
};

TEST(InspectorHostile, FramingAndLimits) {
  const std::string post = "POST /up HTTP/1.1\r\nHost: app.example\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: app.example\r\n\r\n";
  // The whole 501 answer is compared byte for byte, so its status line, headers and text must
  // match what the inspector writes exactly.
  const std::string fiveOhOne =
      "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
      "close\r\n\r\nUnsupported transfer encoding";
  // The limit cases bracket the chunk-size line limit. 1250 repeats of ";a=b" after "5" make a
  // 5001-byte line, which is rejected, while 1000 repeats make 4001 bytes, which pass. Twenty
  // thousand empty "a:" fields make 80000 bytes, enough for a 431 whether they sit in the header
  // or in the trailer section.
  const std::vector<Hostile> cases = {
      {"transfer coding other than chunked",
       post + "Transfer-Encoding: gzip\r\nContent-Length: " + std::to_string(smuggled.size()) +
           "\r\n\r\n" + smuggled,
       fiveOhOne, "", false},
      {"chunked then another coding", post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + smuggled,
       fiveOhOne, "", false},
      {"two transfer-encoding fields",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       fiveOhOne, "", false},
      {"two host fields", "GET / HTTP/1.1\r\nHost: a.example\r\nHost: b.example\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
       "close\r\n\r\n400 Bad Request",
       "", false},
      {"chunk-size line of endless extensions", chunked + "5" + repeat(";a=b", 1250),
       "HTTP/1.1 400 Bad Request\r\n", "400 Bad Request", false},
      {"endless trailer section", chunked + "0\r\n" + repeat("a:\r\n", 20000),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", "431 Request Header Fields Too Large",
       false},
      {"header of many tiny fields", "GET / HTTP/1.1\r\nHost: a\r\n" + repeat("a:\r\n", 20000),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", "431 Request Header Fields Too Large",
       false},
      // Within the limits everything passes as before.
      {"chunk extensions below the line limit",
       chunked + "5" + repeat(";a=b", 1000) + "\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 200 OK\r\n", "ok",
       true},
      {"a few trailers", chunked + "5\r\nhello\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", "ok", true},
      {"chunked in any letter case", post + "Transfer-Encoding: Chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", "ok", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh local server and inspector for each case keep a connection broken by one case from
    // affecting the next, and let waitRequests count only this case's requests.
    LocalServer server(
        [](tcp::socket& s, beast::flat_buffer&, auto&) { return respond(s, 200, "ok"); });
    Entries entries;
    auto p = Start("127.0.0.1", server.port(), "", entries.callback());
    ASSERT_TRUE(p) << p.error().message();
    auto& px = *p;
    Visitor v(px->Port());
    v.send(c.raw);
    // Accepted cases are read as one ordinary response. The server's body is "hello" only where
    // the raw bytes carried that chunk; the others end at the zero chunk with an empty body.
    if (c.reachesServer) {
      auto res = v.read();
      EXPECT_EQ(res.result_int(), 200);
      EXPECT_EQ(res.body(), c.wantBody);
      auto got = server.waitRequests(1);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].req.body(), c.raw.find("hello") == std::string::npos ? "" : "hello");
      continue;
    }
    // Rejected cases are read as raw bytes until the inspector closes, because the answer is
    // expected to end the connection and is compared as text rather than parsed.
    const std::string got = readAll(v);
    EXPECT_EQ(got.substr(0, c.wantStart.size()), c.wantStart) << got.substr(0, 300);
    if (!c.wantBody.empty()) {
      // std::min keeps the start index from wrapping below zero when the answer is shorter than
      // wantBody.
      EXPECT_EQ(got.substr(got.size() - std::min(got.size(), c.wantBody.size())), c.wantBody);
    }
    // Close must succeed before the server's record is checked, so the check runs after the
    // inspector has stopped forwarding anything.
    ASSERT_FALSE(px->Close());
    EXPECT_TRUE(server.waitRequests(0).empty()) << "nothing reaches the local server";
  }
}

} // namespace
} // namespace ostrel::inspect
