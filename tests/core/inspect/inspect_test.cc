/*
 * Runs the inspecting proxy end to end. Each test starts a LocalServer whose handler plays the
 * user's program, starts the proxy with Start pointed at that server's port, and talks to it
 * through a Visitor socket. The test then compares what the server received (waitRequests,
 * accepted), what the visitor got back, and what the Entries callback reported. The cases cover
 * header rewriting, streaming, large bodies in every framing, upgrades, 502 and 499 answers,
 * timeouts, connection reuse and Close. A handler returns whether the local server keeps its
 * connection for another request.
 */
#include "core/inspect/inspect.h"

#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "base/context.h"
#include "core/inspect/local_server.h"

namespace ostrel::inspect {
namespace {

using namespace testing;
namespace websocket = beast::websocket;

// Failure is recorded with ADD_FAILURE because gtest's fatal assertions only work in functions
// returning void. Callers then ASSERT_TRUE on the result, which is null on failure.
std::unique_ptr<Proxy> startOrDie(int port, Entries& entries, std::string hostHeader = "",
                                  Limits limits = {}, const char* host = "127.0.0.1") {
  auto p = Start(host, port, std::move(hostHeader), entries.callback(), limits);
  if (!p) ADD_FAILURE() << p.error().message();
  return p ? std::move(*p) : nullptr;
}

std::string fieldOr(const http::fields& h, std::string_view name, std::string dflt = "<none>") {
  auto it = h.find(name);
  return it == h.end() ? dflt : std::string(it->value());
}

// Collects every value of a repeated field in the order received. An empty vector means the field
// is absent, matching the empty lists in RequestHeaderRules.
std::vector<std::string> allValues(const http::fields& h, std::string_view name) {
  std::vector<std::string> out;
  for (auto [it, end] = h.equal_range(name); it != end; ++it) out.emplace_back(it->value());
  return out;
}

TEST(Inspector, ForwardsRequestAndReportsEntry) {
  LocalServer server([](tcp::socket& s, beast::flat_buffer&, auto&) {
    return respond(s, 201, "made", {{"X-Answer", "42"}});
  });
  Entries entries;
  auto px = startOrDie(server.port(), entries);
  ASSERT_TRUE(px);
  ASSERT_GT(px->Port(), 0);

  const auto before = std::chrono::system_clock::now();
  Visitor v(px->Port());
  // The target carries an encoded slash and space, so both the forwarded target and the reported
  // Path must keep it byte for byte rather than decode it. X-Forwarded-For supplies the entry's
  // Remote.
  auto res = v.get("/items/a%2Fb?q=1&x=%20", "shop.example", {{"X-Forwarded-For", "203.0.113.7"}});
  EXPECT_EQ(res.result_int(), 201);
  EXPECT_EQ(res.body(), "made");
  EXPECT_EQ(fieldOr(res, "X-Answer"), "42");

  auto got = server.waitRequests(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].req.target(), "/items/a%2Fb?q=1&x=%20");
  EXPECT_EQ(got[0].req.method(), http::verb::get);

  auto e = entries.wait(1);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Method, "GET");
  EXPECT_EQ(e[0].Path, "/items/a%2Fb?q=1&x=%20");
  EXPECT_EQ(e[0].Status, 201);
  EXPECT_EQ(e[0].Remote, "203.0.113.7");
  EXPECT_GE(e[0].Time, before);
  EXPECT_LE(e[0].Time, std::chrono::system_clock::now());
  // DurationMS is Duration in whole milliseconds, rounded down; 1999999 ns gives 1.
  EXPECT_EQ(e[0].DurationMS, e[0].Duration.count() / 1'000'000);
  EXPECT_GE(e[0].Duration.count(), 0);
}

// What the local server sees for what the visitor sends.
TEST(Inspector, RequestHeaderRules) {
  struct Case {
    const char* name;
    std::string hostHeader;
    std::vector<std::pair<std::string, std::string>> sent;
    std::map<std::string, std::vector<std::string>> want; // empty list: field absent
    std::string remote;
  };
  // With two X-Forwarded-For fields both reach the server unmerged, and Remote takes the first
  // field's value whole. A Connection header naming X-Forwarded-For does not get it removed. TE:
  // gzip is dropped while TE: trailers passes.
  const std::vector<Case> cases = {
      {"visitor host kept", "", {}, {{"Host", {"pub.example"}}, {"X-Forwarded-For", {}}}, ""},
      {"host header replaces", "localhost:3000", {}, {{"Host", {"localhost:3000"}}}, ""},
      {"forwarded-for passes exactly",
       "",
       {{"X-Forwarded-For", "198.51.100.1"}, {"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}},
       {{"X-Forwarded-For", {"198.51.100.1", "10.0.0.1, 10.0.0.2"}}},
       "198.51.100.1"},
      {"forwarded-for survives a Connection header naming it",
       "",
       {{"Connection", "X-Forwarded-For"}, {"X-Forwarded-For", "203.0.113.9"}},
       {{"X-Forwarded-For", {"203.0.113.9"}}, {"Connection", {}}},
       "203.0.113.9"},
      {"forwarding details dropped",
       "",
       {{"Forwarded", "for=1.2.3.4"},
        {"X-Forwarded-Host", "evil.example"},
        {"X-Forwarded-Proto", "http"}},
       {{"Forwarded", {}}, {"X-Forwarded-Host", {}}, {"X-Forwarded-Proto", {}}},
       ""},
      {"hop-by-hop dropped",
       "",
       {{"Connection", "keep-alive, X-Private"},
        {"X-Private", "secret"},
        {"Keep-Alive", "timeout=5"},
        {"Proxy-Connection", "keep-alive"},
        {"Proxy-Authorization", "Basic eDp5"},
        {"TE", "gzip"},
        {"Trailer", "X-Sum"},
        {"Upgrade", "h2c"}},
       {{"Connection", {}},
        {"X-Private", {}},
        {"Keep-Alive", {}},
        {"Proxy-Connection", {}},
        {"Proxy-Authorization", {}},
        {"TE", {}},
        {"Trailer", {}},
        {"Upgrade", {}}},
       ""},
      {"trailers wanted end to end", "", {{"TE", "trailers"}}, {{"TE", {"trailers"}}}, ""},
      {"other fields pass",
       "",
       {{"Cookie", "a=1"}, {"Authorization", "Bearer t"}, {"X-Custom", "v1"}, {"X-Custom", "v2"}},
       {{"Cookie", {"a=1"}}, {"Authorization", {"Bearer t"}}, {"X-Custom", {"v1", "v2"}}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case keeps waitRequests(1) to this case's single request.
    LocalServer server(
        [](tcp::socket& s, beast::flat_buffer&, auto&) { return respond(s, 200, "ok"); });
    Entries entries;
    auto px = startOrDie(server.port(), entries, c.hostHeader);
    ASSERT_TRUE(px);
    Visitor v(px->Port());
    // The visitor always sends Host pub.example followed by the case's fields in their listed
    // order.
    EXPECT_EQ(v.get("/h", "pub.example", c.sent).result_int(), 200);
    auto got = server.waitRequests(1);
    ASSERT_EQ(got.size(), 1u);
    for (const auto& [name, values] : c.want)
      EXPECT_EQ(allValues(got[0].req, name), values) << name << " in\n" << got[0].rawHeader;
    auto e = entries.wait(1);
    ASSERT_EQ(e.size(), 1u);
    // Remote comes only from X-Forwarded-For: without it Remote stays empty, even though the
    // visitor's socket has an address.
    EXPECT_EQ(e[0].Remote, c.remote);
  }
}

TEST(Inspector, ResponseHeaderRules) {
  LocalServer server([](tcp::socket& s, beast::flat_buffer&, auto&) {
    // The answer is written as raw bytes so the listed fields go out exactly as written, both
    // Set-Cookie lines included. Connection names X-Hop, so X-Hop must be dropped along with the
    // standard hop-by-hop fields.
    std::string raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: X-Hop\r\nX-Hop: 1\r\n"
                      "Keep-Alive: timeout=5\r\nProxy-Authenticate: Basic\r\nUpgrade: h2c\r\n"
                      "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\nok";
    net::write(s, net::buffer(raw));
    return true;
  });
  Entries entries;
  auto px = startOrDie(server.port(), entries);
  ASSERT_TRUE(px);
  Visitor v(px->Port());
  auto res = v.get("/");
  EXPECT_EQ(res.body(), "ok");
  EXPECT_EQ(allValues(res, "Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  for (const char* gone : {"X-Hop", "Keep-Alive", "Proxy-Authenticate", "Upgrade", "Connection"})
    EXPECT_EQ(fieldOr(res, gone), "<none>") << gone;
}

// Server-sent events reach the visitor one by one while the response is still open, whatever
// framing the local server uses.
TEST(Inspector, StreamsEventsAsTheyAreWritten) {
  struct Case {
    const char* name;
    bool chunked;
  } cases[] = {{"chunked", true}, {"until close", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One promise per event lets the test release each event only after the previous one has
    // arrived. If the proxy held data back, a read would stall here instead of the events arriving
    // later as a batch.
    std::promise<void> go[3], end;
    LocalServer server([&](tcp::socket& s, beast::flat_buffer&, auto&) {
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";
      // Without chunked framing the body ends only when the server closes, which is why the
      // handler returns false.
      head += c.chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Connection: close\r\n\r\n";
      net::write(s, net::buffer(head));
      for (int i = 0; i < 3; ++i) {
        go[i].get_future().wait();
        std::string ev = fmt::format("data: {}\n\n", i);
        // A chunk's size is written in hex: "data: 0\n\n" is 9 bytes, so its frame starts "9\r\n".
        if (c.chunked) ev = fmt::format("{:x}\r\n{}\r\n", ev.size(), ev);
        net::write(s, net::buffer(ev));
      }
      end.get_future().wait();
      if (c.chunked) net::write(s, net::buffer(std::string_view("0\r\n\r\n")));
      return false;
    });
    Entries entries;
    auto px = startOrDie(server.port(), entries);
    ASSERT_TRUE(px);
    Visitor v(px->Port());
    v.send("GET /events HTTP/1.1\r\nHost: app.example\r\n\r\n");
    auto& p = v.readHeader();
    EXPECT_EQ(p.get().result_int(), 200);
    EXPECT_EQ(fieldOr(p.get(), "Content-Type"), "text/event-stream");
    for (int i = 0; i < 3; ++i) {
      go[i].set_value();
      const std::string want = fmt::format("data: {}\n\n", i);
      std::string got;
      // An event may arrive in several pieces, so reading continues until its full length is in.
      while (got.size() < want.size()) {
        auto piece = v.readSome();
        ASSERT_FALSE(piece.empty()) << "stream ended early";
        got += piece;
      }
      EXPECT_EQ(got, want);
      // entries.now() reads what has been reported so far without waiting, so an entry sent before
      // the end of the response would show here.
      EXPECT_TRUE(entries.now().empty()) << "reported before the response ended";
    }
    end.set_value();
    // Once end is released the server finishes or closes the body, and the visitor sees its end as
    // an empty read.
    EXPECT_EQ(v.readSome(), "");
    auto e = entries.wait(1);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].Status, 200);
    EXPECT_EQ(e[0].Path, "/events");
  }
}

// Produces deterministic bytes, each the top byte of one linear congruential step from a
// seed-derived start. Bodies therefore hold arbitrary byte values, including NUL and CR LF, and a
// damaged copy is unlikely to match by chance; seeds 1, 2 and 3 give separate streams.
std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& ch : s) {
    x = x * 1664525u + 1013904223u;
    ch = static_cast<char>(x >> 24);
  }
  return s;
}

// Bodies are streamed, never held, so no size limit applies to them either way.
TEST(Inspector, LargeBodiesBothWays) {
  // 3 << 20 is 3 MiB up and 12 << 20 is 12 MiB down.
  const std::string upload = pattern(3 << 20, 1);
  const std::string download = pattern(12 << 20, 2);
  LocalServer server(
      [&](tcp::socket& s, beast::flat_buffer&, http::request<http::string_body>& req) {
        // The handler compares the whole upload it received. A mismatch answers 400, and its text
        // appears in the failure message below.
        if (req.body() != upload) return respond(s, 400, "upload damaged");
        return respond(s, 200, download);
      });
  Entries entries;
  auto px = startOrDie(server.port(), entries);
  ASSERT_TRUE(px);
  struct Case {
    const char* name;
    bool chunked;
  } cases[] = {{"content-length", false}, {"chunked", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses a new Visitor against the same proxy. accepted() == 1 at the end shows that
    // both requests reached the server over one local connection.
    Visitor v(px->Port());
    // The 11 is Beast's code for HTTP/1.1.
    http::request<http::string_body> req{http::verb::put, "/blob", 11};
    req.set(http::field::host, "app.example");
    req.body() = upload;
    // The two cases send the same body chunked and with Content-Length, which prepare_payload
    // sets.
    if (c.chunked)
      req.chunked(true);
    else
      req.prepare_payload();
    http::write(v.socket(), req);
    auto res = v.read();
    EXPECT_EQ(res.result_int(), 200) << res.body().substr(0, 100);
    // EXPECT_TRUE with == is used so that a mismatch prints only the size, not megabytes of body.
    EXPECT_TRUE(res.body() == download) << "download of " << res.body().size() << " bytes";
  }
  // A large answer is read in larger pieces; the connection stays fit for the next request.
  EXPECT_EQ(server.accepted(), 1);
}

// Large answers are read on in larger pieces, whatever frames their body: a length, chunks of
// odd sizes, or the end of the connection; one cut short stays cut short for the visitor.
TEST(Inspector, LargeAnswersInEveryFraming) {
  const std::string body = pattern(5 << 20, 3);
  auto chunked = [&body] {
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes grow as n*3+7: 1, 10, 37, 118 and so on. The last one is clipped to what remains
    // of the body.
    for (std::size_t at = 0, n = 1; at < body.size(); at += n, n = n * 3 + 7) {
      n = std::min(n, body.size() - at);
      out += fmt::format("{:x}\r\n", n) + body.substr(at, n) + "\r\n";
    }
    return out + "0\r\n\r\n";
  }();
  struct Case {
    const char* name;
    std::string answer;
    bool keep; // the local server keeps its connection
    // complete: whether the visitor should receive the whole body as a valid message.
    bool complete;
  } cases[] = {
      {"length", fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()) + body,
       true, true},
      {"chunks", chunked, true, true},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, false, true},
      {"length cut short",
       fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size() + 10) + body, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // /small is answered normally so the follow-up request after each case can check connection
    // reuse.
    LocalServer server([&](tcp::socket& s, beast::flat_buffer&, auto& req) {
      if (req.target() == "/small") return respond(s, 200, "small");
      net::write(s, net::buffer(c.answer));
      return c.keep;
    });
    Entries entries;
    auto px = startOrDie(server.port(), entries);
    ASSERT_TRUE(px);
    {
      Visitor v(px->Port());
      v.send("GET /large HTTP/1.1\r\nHost: app.example\r\n\r\n");
      if (c.complete) {
        auto res = v.read();
        EXPECT_EQ(res.result_int(), 200);
        EXPECT_TRUE(res.body() == body) << "got " << res.body().size() << " bytes";
      } else {
        v.readHeader();
        std::size_t got = 0;
        bool cut = false;
        try {
          // Reading stops at an empty piece or an exception. A cut body must surface as an error
          // rather than a clean end, and every byte that was sent must arrive before the cut.
          for (std::string piece; !(piece = v.readSome()).empty();) got += piece.size();
        } catch (const beast::system_error&) {
          cut = true;
        }
        EXPECT_TRUE(cut) << "a cut body must not look complete";
        EXPECT_EQ(got, body.size());
      }
    }
    // The first visitor is gone by now. Reaching the server again shows one connection (accepted
    // 1) when it was kept, or two when the server had closed.
    Visitor v(px->Port());
    EXPECT_EQ(v.get("/small").body(), "small");
    EXPECT_EQ(server.accepted(), c.keep ? 1 : 2);
  }
}

TEST(Inspector, HeadAndBodylessAnswersKeepTheConnection) {
  // The HEAD answer announces Content-Length 5 but sends no body, so the proxy must not wait for
  // those 5 bytes.
  LocalServer server([](tcp::socket& s, beast::flat_buffer&,
                        http::request<http::string_body>& req) {
    if (req.method() == http::verb::head) {
      net::write(s,
                 net::buffer(std::string_view(
                     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\n")));
      return true;
    }
    if (req.target() == "/none") return respond(s, 204, "");
    return respond(s, 200, "hello");
  });
  Entries entries;
  auto px = startOrDie(server.port(), entries);
  ASSERT_TRUE(px);
  Visitor v(px->Port());
  v.send("HEAD /x HTTP/1.1\r\nHost: a\r\n\r\n");
  auto head = v.read(true);
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(fieldOr(head, "Content-Length"), "5");
  auto none = v.get("/none");
  EXPECT_EQ(none.result_int(), 204);
  auto full = v.get("/x");
  EXPECT_EQ(full.body(), "hello");
  // All three requests share one visitor connection, so any framing mistake on the HEAD or 204
  // answer would break the requests after it. The entries arrive in request order.
  auto e = entries.wait(3);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].Method, "HEAD");
  EXPECT_EQ(e[1].Status, 204);
}

TEST(Inspector, HTTP10VisitorGetsBodyUntilClose) {
  LocalServer server([](tcp::socket& s, beast::flat_buffer&, auto&) {
    net::write(
        s, net::buffer(std::string_view(
               "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")));
    return true;
  });
  Entries entries;
  auto px = startOrDie(server.port(), entries);
  ASSERT_TRUE(px);
  Visitor v(px->Port());
  // An HTTP/1.0 request without Host gets a 1.0 answer with the chunked body decoded and ended by
  // close, since 1.0 has no chunked coding.
  v.send("GET /old HTTP/1.0\r\n\r\n");
  auto res = v.read();
  EXPECT_EQ(res.version(), 10);
  EXPECT_EQ(res.body(), "hello");
  EXPECT_EQ(fieldOr(res, "Transfer-Encoding"), "<none>");
  EXPECT_TRUE(v.closedByPeer());
  // Without a Host of its own, the local server is named by its address.
  auto got = server.waitRequests(1);
  ASSERT_EQ(got.size(), 1u);
  // The Host field is built as the local server's address and port.
  EXPECT_EQ(fieldOr(got[0].req, "Host"), fmt::format("127.0.0.1:{}", server.port()));
}

TEST(Inspector, WebSocketPassesThrough) {
  LocalServer server(
      [](tcp::socket& s, beast::flat_buffer& buf, http::request<http::string_body>& req) {
        // The handler echoes each message back as text or binary, the same type it received, until
        // the socket fails or closes.
        websocket::stream<tcp::socket&> ws(s);
        beast::error_code ec;
        ws.accept(req, ec);
        while (!ec) {
          beast::flat_buffer msg;
          ws.read(msg, ec);
          if (ec) break;
          ws.text(ws.got_text());
          ws.write(msg.data(), ec);
        }
        return false;
      });
  Entries entries;
  auto px = startOrDie(server.port(), entries);
  ASSERT_TRUE(px);

  Visitor v(px->Port());
  websocket::stream<tcp::socket&> ws(v.socket());
  ws.handshake("app.example", "/ws?room=1");
  // The 100000-byte message spans many reads, so the upgraded connection must pass raw bytes in
  // both directions.
  for (std::string text : {std::string("hello"), std::string(100000, 'x'), std::string("bye")}) {
    ws.write(net::buffer(text));
    beast::flat_buffer got;
    ws.read(got);
    EXPECT_EQ(beast::buffers_to_string(got.data()), text);
  }
  // An upgraded connection is reported only when it ends.
  EXPECT_TRUE(entries.now().empty());
  // The entry with status 101 appears only after the WebSocket close.
  ws.close(websocket::close_code::normal);
  auto e = entries.wait(1);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Status, 101);
  EXPECT_EQ(e[0].Path, "/ws?room=1");
  auto got = server.waitRequests(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(fieldOr(got[0].req, "Upgrade"), "websocket");
  EXPECT_EQ(fieldOr(got[0].req, "Connection"), "Upgrade");
}

TEST(Inspector, NothingListeningGives502) {
  const int port = unusedPort();
  Entries entries;
  auto px = startOrDie(port, entries);
  ASSERT_TRUE(px);
  Visitor v(px->Port());
  auto res = v.get("/");
  EXPECT_EQ(res.result_int(), 502);
  // The 502 text names the target and appends the connect error in brackets.
  EXPECT_EQ(res.body(),
            fmt::format("Ostrel: nothing is answering on 127.0.0.1:{0} on this computer (dial tcp "
                        "127.0.0.1:{0}: connect: connection refused)\n",
                        port));
  EXPECT_EQ(fieldOr(res, "Content-Type"), "text/plain; charset=utf-8");
  auto e = entries.wait(1);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Status, 502);
  // The visitor's connection stays usable.
  EXPECT_EQ(v.get("/again").result_int(), 502);
}

TEST(Inspector, LocalServerFailingMidRequestGives502) {
  // The handler closes without answering, which appears in the 502 text as EOF.
  LocalServer server([](tcp::socket& s, beast::flat_buffer&, auto&) { return false; });
  Entries entries;
  auto px = startOrDie(server.port(), entries);
  ASSERT_TRUE(px);
  Visitor v(px->Port());
  auto res = v.get("/");
  EXPECT_EQ(res.result_int(), 502);
  EXPECT_EQ(res.body(), fmt::format("Ostrel: nothing is answering on 127.0.0.1:{} on this "
                                    "computer (EOF)\n",
                                    server.port()));
}

TEST(Inspector, VisitorLeavingIsReportedAs499) {
  LocalServer server([](tcp::socket& s, beast::flat_buffer&, auto&) {
    // Works until the inspector gives up on the request.
    char b[16];
    beast::error_code ec;
    s.read_some(net::buffer(b), ec);
    return false;
  });
  Entries entries;
  auto px = startOrDie(server.port(), entries);
  ASSERT_TRUE(px);
  {
    Visitor v(px->Port());
    v.send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_EQ(server.waitRequests(1).size(), 1u);
    v.close();
  }
  auto e = entries.wait(1);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Status, 499);
  EXPECT_EQ(e[0].Path, "/slow");
  // The local server's connection is closed instead of left working for nobody.
  EXPECT_TRUE(server.waitPeerClosed());
}

TEST(Inspector, HeaderThatNeverCompletesIsDropped) {
  LocalServer server(
      [](tcp::socket& s, beast::flat_buffer&, auto&) { return respond(s, 200, "ok"); });
  Entries entries;
  Limits limits;
  // The header below lacks its final blank line, so it never completes and the 200 ms timeout
  // closes the visitor.
  limits.headerTimeout = std::chrono::milliseconds(200);
  auto px = startOrDie(server.port(), entries, "", limits);
  ASSERT_TRUE(px);
  Visitor v(px->Port());
  v.send("GET / HTTP/1.1\r\nHost: a\r\n");
  EXPECT_TRUE(v.closedByPeer());
  EXPECT_TRUE(entries.now().empty());
  // accepted() == 0 shows that no local connection is opened for a header that never completed.
  EXPECT_EQ(server.accepted(), 0);
}

TEST(Inspector, ReusesConnectionsToTheLocalServer) {
  LocalServer server(
      [](tcp::socket& s, beast::flat_buffer&, auto&) { return respond(s, 200, "ok"); });
  Entries entries;
  auto px = startOrDie(server.port(), entries);
  ASSERT_TRUE(px);
  // Three visitors, one after another, share one pooled connection to the local server.
  for (int i = 0; i < 3; ++i) {
    Visitor v(px->Port());
    EXPECT_EQ(v.get("/").body(), "ok");
  }
  EXPECT_EQ(server.accepted(), 1);
}

TEST(Inspector, LocalServerClosingKeptConnectionIsHarmless) {
  // Answers without announcing the close, then closes: the next request needs a new connection.
  LocalServer server([](tcp::socket& s, beast::flat_buffer&, auto&) {
    // The response is sent without Connection: close, and returning false then closes the
    // connection.
    respond(s, 200, "ok");
    return false;
  });
  Entries entries;
  auto px = startOrDie(server.port(), entries);
  ASSERT_TRUE(px);
  Visitor v(px->Port());
  EXPECT_EQ(v.get("/1").body(), "ok");
  // Waiting for the close ensures the second request meets a pooled connection the server has
  // already closed.
  ASSERT_TRUE(server.waitPeerClosed());
  EXPECT_EQ(v.get("/2").body(), "ok");
  EXPECT_EQ(server.accepted(), 2);
}

TEST(Inspector, IPv6LocalHost) {
  // Constructing the server throws where ::1 cannot be bound, and the test is then skipped.
  std::unique_ptr<LocalServer> server;
  try {
    server = std::make_unique<LocalServer>(
        [](tcp::socket& s, beast::flat_buffer&, auto&) { return respond(s, 200, "six"); }, "::1");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback on this machine: " << e.what();
  }
  Entries entries;
  auto px = startOrDie(server->port(), entries, "", {}, "::1");
  ASSERT_TRUE(px);
  Visitor v(px->Port());
  EXPECT_EQ(v.get("/").body(), "six");

  // IPv6 targets appear in brackets in the 502 text.
  const int port = unusedPort();
  auto dead = startOrDie(port, entries, "", {}, "::1");
  ASSERT_TRUE(dead);
  Visitor d(dead->Port());
  EXPECT_EQ(d.get("/").body(),
            fmt::format("Ostrel: nothing is answering on [::1]:{0} on this computer (dial tcp "
                        "[::1]:{0}: connect: connection refused)\n",
                        port));
}

TEST(Inspector, StartRejectsWhatIsNotAHost) {
  for (auto [host, port] :
       {std::pair{"bad host", 80}, std::pair{"a/b", 80}, std::pair{"127.0.0.1", 70000}}) {
    auto p = Start(host, port, "", nullptr);
    EXPECT_FALSE(p) << host << ":" << port;
  }
}

TEST(Inspector, CloseCutsOffRequestsAfterTheGrace) {
  LocalServer server([](tcp::socket& s, beast::flat_buffer&, auto&) {
    char b[16];
    beast::error_code ec;
    s.read_some(net::buffer(b), ec);
    return false;
  });
  Entries entries;
  Limits limits;
  // The 300 ms grace is short enough for the held request below to outlive it.
  limits.shutdownGrace = std::chrono::milliseconds(300);
  auto px = startOrDie(server.port(), entries, "", limits);
  ASSERT_TRUE(px);
  Visitor busy(px->Port());
  busy.send("GET /hold HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_EQ(server.waitRequests(1).size(), 1u);

  auto err = px->Close();
  // A request still running when the grace ends makes Close return ErrDeadlineExceeded and cuts
  // both its connections.
  EXPECT_TRUE(base::is(err, base::ErrDeadlineExceeded())) << err.message();
  EXPECT_TRUE(busy.closedByPeer());
  EXPECT_TRUE(server.waitPeerClosed());
  EXPECT_TRUE(entries.now().empty()) << "a request cut off by Close is not reported";
  // A second Close changes nothing.
  EXPECT_EQ(px->Close(), err);
}

TEST(Inspector, CloseEndsIdleConnectionsAtOnce) {
  LocalServer server(
      [](tcp::socket& s, beast::flat_buffer&, auto&) { return respond(s, 200, "ok"); });
  Entries entries;
  auto px = startOrDie(server.port(), entries);
  ASSERT_TRUE(px);
  Visitor idle(px->Port());
  EXPECT_EQ(idle.get("/").body(), "ok");
  // fresh has connected but sent nothing. Close must end it as well as idle, which has already
  // finished one request.
  Visitor fresh(px->Port());
  EXPECT_FALSE(px->Close());
  EXPECT_TRUE(idle.closedByPeer());
  EXPECT_TRUE(fresh.closedByPeer());
  // Only idle's finished request is reported.
  EXPECT_EQ(entries.now().size(), 1u);
  // Nothing listens any more.
  Visitor* late = nullptr;
  // Constructing a Visitor throws because nothing listens any more, so late stays null and
  // deleting it does nothing.
  EXPECT_ANY_THROW(late = new Visitor(px->Port()));
  delete late;
}

} // namespace
} // namespace ostrel::inspect
