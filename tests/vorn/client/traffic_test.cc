// Public traffic through the sandbox edge, relay and client service to a local server: what a
// visitor must see for upgrades, streamed answers, basic auth and connections that end early.
#include "relay_fixture.h"

namespace vorn::client {
namespace {

using namespace relaytest;

// A visitor's raw connection to the edge.
class Visitor {
public:
  explicit Visitor(tcp::socket s) : c_(std::move(s)) {}

  static asio::awaitable<std::unique_ptr<Visitor>> dial(unsigned short port) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                         asio::as_tuple(asio::use_awaitable));
    if (ec) co_return nullptr;
    co_return std::make_unique<Visitor>(std::move(s));
  }

  asio::awaitable<bool> send(const std::string& s) {
    auto w = co_await c_.write(bytes(s));
    co_return !w.err;
  }
  // Reads more into buf; false at end of stream or on an error.
  asio::awaitable<bool> readMore() {
    auto r = co_await c_.read(chunk_);
    buf.append(reinterpret_cast<const char*>(chunk_.data()), r.n);
    total += r.n;
    co_return !r.err;
  }
  // Reads until buf holds text; false when the stream ended first. (A view: callers pass
  // literals, and a temporary string inside a co_await operand is destroyed twice by g++ 12.)
  asio::awaitable<bool> readUntil(std::string_view text) {
    bool ok = true;
    while (buf.find(text) == std::string::npos) {
      ok = co_await readMore();
      if (!ok) co_return buf.find(text) != std::string::npos;
    }
    co_return true;
  }
  void close() { c_.close(); }

  std::string buf;
  size_t total = 0;

private:
  io::TcpStream c_;
  std::vector<std::byte> chunk_ = std::vector<std::byte>(65536);
};

using PublicTrafficTest = SessionFixture;

TEST_F(PublicTrafficTest, WebSocketUpgradePassesAndFramesEchoBothWays) {
  startRunning(fastTiming());
  std::string bigBinary(200 * 1024, '\0');
  for (size_t i = 0; i < bigBinary.size(); ++i) bigBinary[i] = static_cast<char>(i * 13 + 1);
  struct Msg {
    int opcode;
    std::string payload;
  };
  const std::vector<Msg> messages = {
      {1, "hello through the tunnel"}, {1, std::string(300, 'x')}, {2, bigBinary}};

  auto run = [&]() -> asio::awaitable<std::string> {
    bool ok = true;
    auto v = co_await Visitor::dial(edgePort);
    if (!v) co_return "dial failed";
    std::string hs = "GET /ws HTTP/1.1\r\nHost: demo.localhost\r\nUpgrade: websocket\r\n"
                     "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     "Sec-WebSocket-Version: 13\r\n\r\n";
    ok = co_await v->send(hs);
    if (!ok) co_return "handshake write failed";
    ok = co_await v->readUntil("\r\n\r\n");
    if (!ok) co_return "no handshake answer: " + v->buf;
    auto end = v->buf.find("\r\n\r\n");
    std::string head = v->buf.substr(0, end);
    v->buf.erase(0, end + 4);
    if (head.rfind("HTTP/1.1 101 ", 0) != 0) co_return "not switched: " + head;
    // The key above is the handshake's published example; this is its published answer.
    if (head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") == std::string::npos)
      co_return "wrong accept: " + head;
    std::array<unsigned char, 4> mask{0x37, 0xfa, 0x21, 0x3d};
    for (const auto& m : messages) {
      std::string frame = wsFrame(m.opcode, m.payload, mask);
      ok = co_await v->send(frame);
      if (!ok) co_return "frame write failed";
      std::optional<WsFrame> got;
      while (!(got = wsTakeFrame(v->buf))) {
        ok = co_await v->readMore();
        if (!ok) co_return "stream ended before the echo";
      }
      if (got->opcode != m.opcode || got->payload != m.payload)
        co_return fmt::format("echo differs: opcode {} size {}", got->opcode, got->payload.size());
    }
    std::string closeFrame = wsFrame(8, "", mask);
    (void)co_await v->send(closeFrame);
    std::optional<WsFrame> got;
    while (!(got = wsTakeFrame(v->buf))) {
      ok = co_await v->readMore();
      if (!ok) co_return "stream ended before the close answer";
    }
    if (got->opcode != 8) co_return "no close answer";
    // The local server closed after its close frame: the visitor sees the end.
    do {
      ok = co_await v->readMore();
    } while (ok);
    co_return "ok";
  };
  EXPECT_EQ(await(run()), "ok");
}

TEST_F(PublicTrafficTest, ServerSentEventsArriveOneByOneBeforeTheResponseEnds) {
  startRunning(fastTiming());
  // The local server writes event i+1 only after the visitor has seen event i, so an answer held
  // back anywhere on the way until it is complete makes this exchange stall.
  constexpr int kEvents = 5;
  auto run = [&]() -> asio::awaitable<std::string> {
    bool ok = true;
    auto v = co_await Visitor::dial(edgePort);
    if (!v) co_return "dial failed";
    std::string req = fmt::format(
        "GET /events/{} HTTP/1.1\r\nHost: demo.localhost\r\nAccept: text/event-stream\r\n\r\n",
        kEvents);
    ok = co_await v->send(req);
    if (!ok) co_return "request write failed";
    for (int i = 1; i <= kEvents; ++i) {
      std::string ev = fmt::format("data: {}\n\n", i);
      ok = co_await v->readUntil(ev);
      if (!ok) co_return fmt::format("stream ended before event {}", i);
      if (v->buf.find("\r\n0\r\n\r\n") != std::string::npos)
        co_return fmt::format("response ended before event {} was acknowledged", i);
      local->sseAcked = i;
    }
    ok = co_await v->readUntil("\r\n0\r\n\r\n");
    if (!ok) co_return "no final chunk";
    if (v->buf.find("Content-Type: text/event-stream") == std::string::npos)
      co_return "wrong head: " + v->buf;
    co_return "ok";
  };
  EXPECT_EQ(await(run()), "ok");
}

TEST_F(PublicTrafficTest, VisitorClosingEarlyEndsTheLocalConnection) {
  startRunning(slowHeartbeats());
  // A 1 GiB answer that the visitor abandons after the first MiB.
  auto run = [&]() -> asio::awaitable<std::string> {
    bool ok = true;
    auto v = co_await Visitor::dial(edgePort);
    if (!v) co_return "dial failed";
    std::string req = "GET /big/1073741824 HTTP/1.1\r\nHost: demo.localhost\r\n\r\n";
    ok = co_await v->send(req);
    if (!ok) co_return "request write failed";
    while (v->total < (1u << 20)) {
      ok = co_await v->readMore();
      if (!ok) co_return "stream ended early";
    }
    v->close();
    co_return "ok";
  };
  ASSERT_EQ(await(run()), "ok");
  // The local server's writes fail once the tunnel has passed on the visitor's close.
  ASSERT_TRUE(runUntil([&] { return local->active == 0; }, 60s)) << local->active;
  EXPECT_EQ(bodyOf(get("demo.localhost")), "hello xff=127.0.0.1");
  EXPECT_EQ(relay->logins().size(), 1u);
  EXPECT_EQ(phase("web"), "running");
}

TEST_F(PublicTrafficTest, LocalServerClosingEarlyEndsTheVisitorsConnection) {
  startRunning(fastTiming());
  // The answer promises 1000000 bytes and stops after 1000: the visitor gets what was sent and
  // then the end of the connection, instead of waiting for the rest.
  auto resp = get("demo.localhost", "/cut");
  EXPECT_EQ(resp.rfind("HTTP/1.1 200 OK", 0), 0u) << resp.substr(0, 100);
  EXPECT_EQ(bodyOf(resp).size(), 1000u);
  EXPECT_EQ(bodyOf(get("demo.localhost")), "hello xff=127.0.0.1");
  EXPECT_EQ(phase("web"), "running");
}

TEST_F(PublicTrafficTest, LostSessionEndsItsOpenWorkConnections) {
  startRunning(slowHeartbeats());
  // A download in progress when the relay drops the client's connection: both the visitor's and
  // the local server's connections must end with the session, and the next login serves again.
  std::unique_ptr<Visitor> v;
  auto open = [&]() -> asio::awaitable<std::string> {
    bool ok = true;
    v = co_await Visitor::dial(edgePort);
    if (!v) co_return "dial failed";
    std::string req = "GET /big/1073741824 HTTP/1.1\r\nHost: demo.localhost\r\n\r\n";
    ok = co_await v->send(req);
    if (!ok) co_return "request write failed";
    while (v->total < (1u << 20)) {
      ok = co_await v->readMore();
      if (!ok) co_return "stream ended early";
    }
    co_return "ok";
  };
  ASSERT_EQ(await(open()), "ok");
  ASSERT_EQ(local->active, 1);
  relay->dropConnections();
  auto drain = [&]() -> asio::awaitable<std::string> {
    bool ok = true;
    do {
      ok = co_await v->readMore();
    } while (ok && v->total < (std::size_t{1} << 30));
    co_return ok ? "the whole answer arrived" : "ended";
  };
  EXPECT_EQ(await(drain()), "ended");
  ASSERT_TRUE(runUntil([&] { return local->active == 0; }, 60s)) << local->active;
  ASSERT_TRUE(runUntil([&] { return relay->logins().size() == 2 && phase("web") == "running"; }));
  EXPECT_EQ(bodyOf(get("demo.localhost")), "hello xff=127.0.0.1");
}

struct AuthCase {
  const char* name;
  std::string header; // extra request header lines
  const char* status; // expected status line start
};

class BasicAuthTest : public SessionFixture, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(BasicAuthTest, EdgeChecksTheProxyCredentials) {
  auto p = std::static_pointer_cast<config::HTTPProxyConfig>(httpProxy("web", "demo"));
  p->httpUser = "ann";
  p->httpPassword = "pw";
  start(common(), {p}, fastTiming());
  ASSERT_TRUE(runUntil([&] { return phase("web") == "running"; }));
  auto resp = get("demo.localhost", "/hello", GetParam().header);
  EXPECT_EQ(resp.rfind(GetParam().status, 0), 0u) << resp;
  if (std::string(GetParam().status) == "HTTP/1.1 401") {
    EXPECT_NE(resp.find("WWW-Authenticate: Basic"), std::string::npos) << resp;
    EXPECT_EQ(local->requests, 0); // a refused visitor never reaches the local server
  } else {
    EXPECT_EQ(bodyOf(resp), "hello xff=127.0.0.1");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Session, BasicAuthTest,
    ::testing::Values(
        AuthCase{"none", "", "HTTP/1.1 401"},
        AuthCase{"wrong_password", "Authorization: Basic " + base64("ann:nope") + "\r\n",
                 "HTTP/1.1 401"},
        AuthCase{"wrong_user", "Authorization: Basic " + base64("bob:pw") + "\r\n", "HTTP/1.1 401"},
        AuthCase{"not_basic", "Authorization: Bearer pw\r\n", "HTTP/1.1 401"},
        AuthCase{"right", "Authorization: Basic " + base64("ann:pw") + "\r\n", "HTTP/1.1 200"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vorn::client
