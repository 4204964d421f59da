// The capture hooks: what the inspection page is told about each exchange, in which order, and
// that a replay is recognised only on the inspector's own port.
#include <gtest/gtest.h>

#include <boost/beast/websocket.hpp>

#include "core/inspect/inspect.h"
#include "core/inspect/local_server.h"

namespace ostrel::inspect {
namespace {

using namespace testing;

// Writes every call as one line of text, in order.
class Recorder final : public Observer {
public:
  // Turns each per-exchange callback into a line on the owning Recorder, except body and upgrade
  // bytes, which are joined into its public strings so the expected lines do not depend on how
  // many pieces the bytes arrive in.
  class Exchange final : public ExchangeObserver {
  public:
    explicit Exchange(Recorder* r) : r_(r) {}
    void requestBody(std::string_view b) override { r_->add("requestBody " + std::string(b)); }
    void response(const ResponseHead& h) override {
      // Only Content-Length and X-Answer are added, in the order the head lists them, so an
      // expected line such as "response 201 Created X-Answer=42 Content-Length=10" ignores every
      // other header.
      std::string line = fmt::format("response {} {}", h.status, h.reason);
      for (const auto& [k, v] : h.headers)
        if (k == "Content-Length" || k == "X-Answer") line += fmt::format(" {}={}", k, v);
      r_->add(line);
    }
    void responseBody(std::string_view b) override { r_->body += b; }
    void upgraded() override { r_->add("upgraded"); }
    // fromVisitor picks the string, so each direction is kept whole and in arrival order.
    void upgradeBytes(bool fromVisitor, std::string_view b) override {
      (fromVisitor ? r_->upFromVisitor : r_->upToVisitor) += b;
    }
    void finished(const Entry& e) override {
      r_->add(fmt::format("finished {} {}", e.Status, e.Path));
    }

  private:
    Recorder* r_;
  };

  void listening(int port) override { add(fmt::format("listening {}", port)); }
  // Each exchange gets a new Exchange holding a raw pointer back here, so the Recorder must
  // outlive every exchange; Started keeps it in a shared_ptr for that.
  std::shared_ptr<ExchangeObserver> begin(const RequestHead& h) override {
    std::string line = fmt::format("begin {} {} HTTP/{}.{} replay={} remote={}", h.method, h.target,
                                   h.versionMajor, h.versionMinor, h.replayOf, h.remote);
    // Only Host and the replay header are listed, which lets a test see whether the replay mark is
    // still among the headers when begin is called.
    for (const auto& [k, v] : h.headers)
      if (k == "Host" || k == "Ostrel-Replay-Of") line += fmt::format(" {}={}", k, v);
    add(line);
    return std::make_shared<Exchange>(this);
  }

  // Waits until a line starting with prefix has been recorded.
  std::vector<std::string> waitFor(std::string_view prefix) {
    std::unique_lock l(mu_);
    // rfind(prefix, 0) == 0 is a starts-with test; after kWait the lines are returned anyway, so a
    // missing line fails the comparison instead of hanging the test.
    cv_.wait_for(l, kWait, [&] {
      for (const auto& s : lines_)
        if (s.rfind(prefix, 0) == 0) return true;
      return false;
    });
    return lines_;
  }
  void add(std::string s) {
    std::lock_guard l(mu_);
    lines_.push_back(std::move(s));
    cv_.notify_all();
  }

  // Only touched on the inspector's thread until finished has been seen.
  std::string body, upFromVisitor, upToVisitor;

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Starts the inspector in front of the given local port with both the entry collector and the
// recorder attached; on failure px stays null, so the ASSERT_TRUE(st.px) that follows ends the
// test.
struct Started {
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  Entries entries;
  std::unique_ptr<Proxy> px;
  explicit Started(int port) {
    auto p = Start("127.0.0.1", port, "", entries.callback(), {}, rec);
    if (!p) ADD_FAILURE() << p.error().message();
    if (p) px = std::move(*p);
  }
};

TEST(InspectorObserver, SeesEachExchangeInOrder) {
  LocalServer server([](tcp::socket& s, beast::flat_buffer&, auto& req) {
    // The body echoes the request body, so "hello" becomes "made:hello", 10 bytes, which is the
    // Content-Length=10 the recorder must report.
    return respond(s, 201, "made:" + req.body(), {{"X-Answer", "42"}});
  });
  Started st(server.port());
  ASSERT_TRUE(st.px);
  Visitor v(st.px->Port());
  v.send("POST /items?x=1 HTTP/1.1\r\nHost: shop.example\r\nX-Forwarded-For: 203.0.113.7\r\n"
         "Content-Length: 5\r\n\r\nhello");
  EXPECT_EQ(v.read().body(), "made:hello");
  // Waiting for "finished" is needed because the hooks run on the inspector's thread and may still
  // be running after the visitor has read its answer.
  auto lines = st.rec->waitFor("finished");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       fmt::format("listening {}", st.px->Port()),
                       "begin POST /items?x=1 HTTP/1.1 replay=0 remote=203.0.113.7 "
                       "Host=shop.example",
                       "requestBody hello",
                       "response 201 Created X-Answer=42 Content-Length=10",
                       "finished 201 /items?x=1",
                   }));
  EXPECT_EQ(st.rec->body, "made:hello");
}

TEST(InspectorObserver, SeesTheInspectorsOwnAnswers) {
  // Nothing listens on this port, so the 502 and its body can only come from the inspector itself.
  const int port = unusedPort();
  Started st(port);
  ASSERT_TRUE(st.px);
  Visitor v(st.px->Port());
  EXPECT_EQ(v.get("/gone").result_int(), 502);
  auto lines = st.rec->waitFor("finished");
  // Four lines: listening, begin, response, finished; a GET without a body produces no requestBody
  // line.
  ASSERT_EQ(lines.size(), 4u);
  // Only the first 20 characters are compared, so the Content-Length that follows does not have to
  // be known.
  EXPECT_EQ(lines[2].substr(0, 20), "response 502 Bad Gat");
  EXPECT_EQ(lines[3], "finished 502 /gone");
  EXPECT_EQ(st.rec->body.rfind("Ostrel: nothing is answering on", 0), 0u) << st.rec->body;
}

// A replay from the inspection page arrives on the loopback port marked with its number; the
// mark is taken off before the local server sees the request.
TEST(InspectorObserver, ReplayMarkOnTheLoopbackPort) {
  LocalServer server(
      [](tcp::socket& s, beast::flat_buffer&, auto&) { return respond(s, 200, "again"); });
  Started st(server.port());
  ASSERT_TRUE(st.px);
  Visitor v(st.px->Port());
  EXPECT_EQ(v.get("/again", "app.example", {{std::string(kReplayHeader), "17"}}).body(), "again");
  auto lines = st.rec->waitFor("finished");
  ASSERT_GE(lines.size(), 2u);
  // Without X-Forwarded-For the remote is the loopback address followed by the visitor's port,
  // which changes from run to run, hence the prefix match.
  EXPECT_EQ(lines[1].rfind("begin GET /again HTTP/1.1 replay=17 remote=127.0.0.1:", 0), 0u)
      << lines[1];
  EXPECT_EQ(lines[1].find("Ostrel-Replay-Of"), std::string::npos) << lines[1];
  auto got = server.waitRequests(1);
  ASSERT_EQ(got.size(), 1u);
  // The local server's parsed request must not carry the mark; the raw header is printed to show
  // what did arrive.
  EXPECT_EQ(got[0].req.find(kReplayHeader), got[0].req.end()) << got[0].rawHeader;
}

TEST(InspectorObserver, SeesBothDirectionsOfAnUpgrade) {
  namespace websocket = beast::websocket;
  LocalServer server(
      [](tcp::socket& s, beast::flat_buffer&, http::request<http::string_body>& req) {
        websocket::stream<tcp::socket&> ws(s);
        beast::error_code ec;
        ws.accept(req, ec);
        beast::flat_buffer msg;
        if (!ec) ws.read(msg, ec);
        if (!ec) ws.write(msg.data(), ec);
        if (!ec) ws.read(msg, ec);
        return false;
      });
  Started st(server.port());
  ASSERT_TRUE(st.px);
  Visitor v(st.px->Port());
  {
    websocket::stream<tcp::socket&> ws(v.socket());
    ws.handshake("app.example", "/ws");
    ws.write(net::buffer(std::string("ping-pong")));
    beast::flat_buffer got;
    ws.read(got);
    ws.close(websocket::close_code::normal);
  }
  auto lines = st.rec->waitFor("finished");
  // listening, begin, the 101 response, upgraded and finished; the frames themselves go to the
  // byte strings, not to lines.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2].substr(0, 12), "response 101");
  EXPECT_EQ(lines[3], "upgraded");
  EXPECT_EQ(lines[4], "finished 101 /ws");
  // Masked frames from the visitor, plain ones back: both carry at least the message.
  EXPECT_GE(st.rec->upFromVisitor.size(), 9u + 2u);
  // Frames from the local server are not masked, so the text appears verbatim in the bytes sent to
  // the visitor.
  EXPECT_NE(st.rec->upToVisitor.find("ping-pong"), std::string::npos);
}

} // namespace
} // namespace ostrel::inspect
