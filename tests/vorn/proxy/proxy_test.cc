/*
 * Exercises the proxy Manager, the per-proxy Wrapper, GeneralTCPProxy work connections, the PROXY
 * protocol header builder and the proxy factory. Manager tests drive a private io_context by
 * polling and record every control message through FakeSender. They answer registrations by
 * calling StartProxy the way the server side would. Work-connection tests wire a real loopback TCP
 * pair to a real local listener, so bytes travel from the visitor side to the local service and
 * back. Progress is observed through the phase strings that GetProxyStatus and GetStatus report.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

#include "vorn/io/tcp_stream.h"
#include "vorn/proxy/manager.h"
#include "vorn/proxy/proxy_protocol.h"

namespace vorn::proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using ostrel::base::Error;

// Records what the manager sends.
class FakeSender final : public MessageSender {
public:
  // Never fails and never suspends, so each message is in sent as soon as the manager's coroutine
  // reaches the send.
  asio::awaitable<Error> Send(msg::Message m) override {
    sent.push_back(std::move(m));
    co_return Error();
  }
  // Message log in send order; tests clear it so they count only what is produced after that
  // point.
  std::vector<msg::Message> sent;

  // Copies out, in order, the messages holding alternative T of the message variant, so one kind
  // can be counted while others are interleaved.
  template <class T> std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& m : sent)
      if (auto p = std::get_if<T>(&m)) out.push_back(*p);
    return out;
  }
};

// Builds an http proxy config whose backend is the loopback address at localPort, with sub as the
// requested subdomain; the default port is used only where no work connection is opened.
config::ProxyConfigurerPtr httpProxy(const std::string& name, const std::string& sub,
                                     int localPort = 1) {
  auto p = std::make_shared<config::HTTPProxyConfig>();
  p->base.name = name;
  p->base.type = "http";
  p->base.backend.localIP = "127.0.0.1";
  p->base.backend.localPort = localPort;
  p->domain.subdomain = sub;
  return p;
}

// Each test gets its own io_context and FakeSender; make must run before pm is used.
struct ManagerFixture : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<FakeSender> sender = std::make_shared<FakeSender>();
  ManagerPtr pm;
  // Short timings let the retry and resend paths fire within a few polling rounds instead of
  // waiting on the defaults.
  Timing fast{.statusCheckInterval = 10ms, .answerTimeout = 60ms, .startErrorRetry = 60ms};

  // The first test shows that user prefixes the proxy names sent on the wire, for example "u.web".
  void make(const std::string& user = "", Timing t = {}) {
    ProxyEnv env;
    env.ex = io.get_executor();
    env.common.user = user;
    env.sender = sender;
    pm = std::make_shared<Manager>(std::move(env), t);
  }
  // Runs the loop until pred holds; false after a generous deadline.
  bool runUntil(const std::function<bool()>& pred) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // run_for returns early once the loop runs out of work, which leaves the context stopped;
      // without restart every later run_for would return at once.
      io.run_for(5ms);
      io.restart();
    }
    return true;
  }
  std::string phase(const std::string& name) {
    auto s = pm->GetProxyStatus(name);
    return s ? s->Phase : "<none>";
  }
  // Closing the manager queues close work; the short run lets it execute while the io_context and
  // sender still exist.
  void TearDown() override {
    if (pm) pm->Close();
    io.run_for(20ms);
  }
};

TEST_F(ManagerFixture, RegistersThenRunsOnAcceptance) {
  make("u");
  pm->UpdateAll({httpProxy("web", "demo")});
  ASSERT_TRUE(runUntil([&] { return sender->all<msg::NewProxy>().size() == 1; }));
  auto np = sender->all<msg::NewProxy>()[0];
  EXPECT_EQ(np.ProxyName, "u.web"); // the wire name carries the user
  EXPECT_EQ(np.SubDomain, "demo");
  EXPECT_EQ(phase("web"), "wait start");

  // An empty Error converts to false, so EXPECT_FALSE means the start was accepted; the remote
  // address given here shows up in the status.
  EXPECT_FALSE(pm->StartProxy("web", "http://demo.example", ""));
  auto s = pm->GetProxyStatus("web");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Phase, "running");
  EXPECT_EQ(s->Err, "");
  EXPECT_EQ(s->RemoteAddr, "http://demo.example");
  EXPECT_EQ(s->Type, "http");

  // A second start answer is rejected and leaves the phase untouched; an unknown name yields a
  // not-found error and no status.
  Error again = pm->StartProxy("web", "x", "");
  EXPECT_EQ(again.message(), "status not wait start, ignore start message");
  EXPECT_EQ(phase("web"), "running");
  EXPECT_EQ(pm->StartProxy("nope", "", "").message(), "proxy [nope] not found");
  EXPECT_FALSE(pm->GetProxyStatus("nope"));
}

// A refusal moves the proxy to start error; after startErrorRetry (60ms) the manager sends a
// second NewProxy and goes back to wait start.
TEST_F(ManagerFixture, RefusedProxyIsOfferedAgainAfterTheRetryDelay) {
  make("", fast);
  pm->UpdateAll({httpProxy("web", "demo")});
  ASSERT_TRUE(runUntil([&] { return sender->all<msg::NewProxy>().size() == 1; }));
  Error err = pm->StartProxy("web", "", "name demo is taken");
  EXPECT_EQ(err.message(), "name demo is taken");
  auto s = pm->GetProxyStatus("web");
  EXPECT_EQ(s->Phase, "start error");
  EXPECT_EQ(s->Err, "name demo is taken");
  ASSERT_TRUE(runUntil([&] { return sender->all<msg::NewProxy>().size() == 2; }));
  EXPECT_EQ(phase("web"), "wait start");
}

TEST_F(ManagerFixture, UnansweredProxyIsSentAgain) {
  make("", fast);
  pm->UpdateAll({httpProxy("web", "demo")});
  // No start answer ever comes, so answerTimeout (60ms) makes the manager resend the registration;
  // waiting for three sends shows it keeps repeating rather than firing once.
  ASSERT_TRUE(runUntil([&] { return sender->all<msg::NewProxy>().size() >= 3; }));
  EXPECT_EQ(phase("web"), "wait start");
}

// UpdateAll matches proxies by name and content: identical entries cause no traffic, changed ones
// are closed and registered again, and entries left out are closed.
TEST_F(ManagerFixture, UpdateAllKeepsUnchangedAndReplacesChanged) {
  make();
  pm->UpdateAll({httpProxy("a", "one"), httpProxy("b", "two")});
  ASSERT_TRUE(runUntil([&] { return sender->all<msg::NewProxy>().size() == 2; }));
  sender->sent.clear();
  // The same list again; 30ms with an empty log shows nothing was resent.
  pm->UpdateAll({httpProxy("a", "one"), httpProxy("b", "two")});
  io.run_for(30ms);
  EXPECT_TRUE(sender->sent.empty());

  pm->UpdateAll({httpProxy("a", "one"), httpProxy("b", "changed")});
  ASSERT_TRUE(runUntil([&] {
    return sender->all<msg::CloseProxy>().size() == 1 && sender->all<msg::NewProxy>().size() == 1;
  }));
  EXPECT_EQ(sender->all<msg::CloseProxy>()[0].ProxyName, "b");
  EXPECT_EQ(sender->all<msg::NewProxy>()[0].SubDomain, "changed");

  // Dropping b closes it and removes its status, so only a is reported.
  pm->UpdateAll({httpProxy("a", "one")});
  ASSERT_TRUE(runUntil([&] { return sender->all<msg::CloseProxy>().size() == 2; }));
  EXPECT_FALSE(pm->GetProxyStatus("b"));
  EXPECT_EQ(pm->GetAllProxyStatus().size(), 1u);
}

TEST_F(ManagerFixture, CloseStopsEveryProxy) {
  make();
  pm->UpdateAll({httpProxy("a", "one")});
  ASSERT_TRUE(runUntil([&] { return sender->all<msg::NewProxy>().size() == 1; }));
  // Close sends CloseProxy for each registered proxy and forgets their statuses.
  pm->Close();
  ASSERT_TRUE(runUntil([&] { return sender->all<msg::CloseProxy>().size() == 1; }));
  EXPECT_FALSE(pm->GetProxyStatus("a"));
}

TEST_F(ManagerFixture, EventOfAnotherKindFails) {
  make();
  Error err;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // An empty variant alternative matches none of the payload kinds the manager handles.
        Event e = std::monostate{};
        err = co_await pm->HandleEvent(std::move(e));
      },
      asio::detached);
  io.run();
  EXPECT_EQ(err.message(), "error payload type");
}

// A stream that only records whether it was closed.
class ClosableStream final : public ostrel::base::Stream {
public:
  // Reads hit EOF at once and writes report every byte written, so the only observable effect is
  // whether the stream gets closed.
  asio::awaitable<ostrel::base::IoResult> read(std::span<std::byte>) override {
    co_return ostrel::base::IoResult{0, ostrel::base::ErrEOF()};
  }
  asio::awaitable<ostrel::base::IoResult> write(std::span<const std::byte> b) override {
    co_return ostrel::base::IoResult{b.size(), Error()};
  }
  void close() override { closed = true; }
  bool closed = false;
};

// Each check follows HandleWorkConn without running the io_context, so the stream must be closed
// synchronously for an unknown name, for a proxy in wait start and for one in start error.
TEST_F(ManagerFixture, WorkConnectionForUnknownOrIdleProxyIsClosed) {
  make();
  pm->UpdateAll({httpProxy("a", "one")});
  ASSERT_TRUE(runUntil([&] { return sender->all<msg::NewProxy>().size() == 1; }));
  auto unknown = std::make_shared<ClosableStream>();
  pm->HandleWorkConn("zzz", unknown, {});
  EXPECT_TRUE(unknown->closed);
  auto waiting = std::make_shared<ClosableStream>();
  pm->HandleWorkConn("a", waiting, {});
  EXPECT_TRUE(waiting->closed);
  (void)pm->StartProxy("a", "", "refused");
  auto refused = std::make_shared<ClosableStream>();
  pm->HandleWorkConn("a", refused, {});
  EXPECT_TRUE(refused->closed);
}

// Builds a Wrapper directly so its health can be toggled; its event callback copies NewProxy and
// CloseProxy payloads into the same log, which is why counts go on from the manager's first
// registration (2 after Start, 3 after recovery).
TEST_F(ManagerFixture, HealthFailureWithdrawsAndRecoveryOffersAgain) {
  make("", fast);
  pm->UpdateAll({httpProxy("a", "one")});
  ASSERT_TRUE(runUntil([&] { return sender->all<msg::NewProxy>().size() == 1; }));
  ASSERT_FALSE(pm->StartProxy("a", "", ""));
  // The wrapper is reached through the manager's routing; flip its health directly.
  auto w = std::make_shared<Wrapper>(
      ProxyEnv{io.get_executor(), {}, {}, {}, "", sender}, httpProxy("h", "hh"),
      [&](Event e) -> asio::awaitable<Error> {
        if (auto s = std::get_if<StartProxyPayload>(&e)) sender->sent.push_back(s->NewProxyMsg);
        if (auto c = std::get_if<CloseProxyPayload>(&e)) sender->sent.push_back(c->CloseProxyMsg);
        co_return Error();
      },
      fast);
  w->Start();
  ASSERT_TRUE(runUntil([&] { return sender->all<msg::NewProxy>().size() == 2; }));
  // Marks the wrapper running with no error, the way an accepted start answer would.
  ASSERT_FALSE(w->SetRunningStatus("", ""));
  // An unhealthy report moves a running wrapper to check failed and emits one CloseProxy; a
  // healthy report then offers the proxy again in wait start.
  w->SetHealth(false);
  ASSERT_TRUE(runUntil([&] { return w->GetStatus().Phase == "check failed"; }));
  EXPECT_EQ(sender->all<msg::CloseProxy>().size(), 1u);
  w->SetHealth(true);
  ASSERT_TRUE(runUntil([&] { return sender->all<msg::NewProxy>().size() == 3; }));
  EXPECT_EQ(w->GetStatus().Phase, "wait start");
  w->Stop();
  EXPECT_EQ(w->GetStatus().Phase, "closed");
}

// ---- work connections -------------------------------------------------------------------------

struct TcpPair {
  std::shared_ptr<io::TcpStream> a, b;
};

// Connects a loopback client to an ephemeral-port acceptor and then accepts it; the connect can
// finish before the accept because the kernel queues the connection. a is the client end and b the
// accepted end.
asio::awaitable<TcpPair> tcpPair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(ex);
  co_await client.async_connect(acc.local_endpoint(), asio::use_awaitable);
  tcp::socket server = co_await acc.async_accept(asio::use_awaitable);
  co_return TcpPair{std::make_shared<io::TcpStream>(std::move(client)),
                    std::make_shared<io::TcpStream>(std::move(server))};
}

std::string str(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}
// Returns a view into s, so s must outlive every use of the span.
std::span<const std::byte> bytes(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// The StartWorkConn sent for the connection, the configured proxyProtocolVersion, and the header
// the local service must read first.
struct WorkConnCase {
  const char* name;
  msg::StartWorkConn start;
  std::string proxyProtocol;
  std::string wantPrefix; // what the local service reads before the visitor's bytes
};

class WorkConnTest : public ::testing::TestWithParam<WorkConnCase> {};

// The acceptor local plays the local service, and the proxy config points at its ephemeral port.
// InWorkConn runs on end b, while the test writes as the visitor on end a.
TEST_P(WorkConnTest, LocalServiceGetsTheVisitorsBytes) {
  const auto& c = GetParam();
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        tcp::acceptor local(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        auto cfg = httpProxy("web", "demo", local.local_endpoint().port());
        cfg->GetBaseConfig().transport.proxyProtocolVersion = c.proxyProtocol;
        ProxyEnv env;
        env.ex = ex;
        GeneralTCPProxy proxy(env, cfg);
        auto pair = co_await tcpPair(); // a = relay side, b = work connection

        // Spawned rather than awaited because InWorkConn keeps relaying until one side closes, and
        // meanwhile the test has to act on both ends.
        asio::co_spawn(ex, proxy.InWorkConn(pair.b, c.start), asio::detached);
        auto sock = co_await local.async_accept(asio::use_awaitable);
        io::TcpStream svc(std::move(sock));
        std::string visitorBytes = "GET / HTTP/1.1\r\n\r\n";
        (void)co_await pair.a->write(bytes(visitorBytes));
        std::string want = c.wantPrefix + visitorBytes;
        std::vector<std::byte> got(want.size());
        // Reads exactly the header plus the request, so one extra or missing header byte fails the
        // comparison.
        auto r = co_await ostrel::base::readFull(svc, got);
        EXPECT_FALSE(r.err);
        EXPECT_EQ(str(got), want);
        // And back, then the visitor closes: the local service sees the end.
        (void)co_await svc.write(bytes("pong"));
        std::vector<std::byte> back(4);
        (void)co_await ostrel::base::readFull(*pair.a, back);
        EXPECT_EQ(str(back), "pong");
        // The close has to pass through the relay, so the service's next read fails instead of
        // blocking.
        pair.a->close();
        std::vector<std::byte> one(1);
        auto end = co_await svc.read(one);
        EXPECT_TRUE(end.err);
        finished = true;
      },
      [](std::exception_ptr e) {
        // Rethrowing in the completion handler makes a failure inside the coroutine escape
        // io.run_for rather than vanish.
        if (e) std::rethrow_exception(e);
      });
  // Only an upper bound: the loop returns once all work is done, and finished shows the coroutine
  // reached its end.
  io.run_for(20s);
  EXPECT_TRUE(finished);
}

msg::StartWorkConn start(std::string src, std::uint16_t sport, std::string dst,
                         std::uint16_t dport) {
  msg::StartWorkConn m;
  m.ProxyName = "web";
  m.SrcAddr = std::move(src);
  m.SrcPort = sport;
  m.DstAddr = std::move(dst);
  m.DstPort = dport;
  return m;
}

// No source means no header. A source and destination give a v1 line. A missing destination
// becomes the loopback address but keeps the given port. An empty proxyProtocolVersion writes no
// header even when a source is known.
INSTANTIATE_TEST_SUITE_P(
    Proxy, WorkConnTest,
    ::testing::Values(WorkConnCase{"no_source_no_header", start("", 0, "", 0), "v1", ""},
                      WorkConnCase{"v1_header", start("203.0.113.7", 51000, "10.0.0.1", 443), "v1",
                                   "PROXY TCP4 203.0.113.7 10.0.0.1 51000 443\r\n"},
                      WorkConnCase{"v1_default_destination", start("203.0.113.7", 51000, "", 80),
                                   "v1", "PROXY TCP4 203.0.113.7 127.0.0.1 51000 80\r\n"},
                      WorkConnCase{"source_without_setting", start("203.0.113.7", 51000, "", 80),
                                   "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The backend port was free a moment ago, so dialing the local service is refused; InWorkConn,
// awaited directly, must then close the work connection, which end a sees as a read error.
TEST(WorkConnFailureTest, RefusedLocalServiceClosesTheWorkConnection) {
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        unsigned short port;
        {
          tcp::acceptor probe(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
          port = probe.local_endpoint().port();
        } // closed again: nothing listens there now
        ProxyEnv env;
        env.ex = ex;
        GeneralTCPProxy proxy(env, httpProxy("web", "demo", port));
        auto pair = co_await tcpPair();
        msg::StartWorkConn none;
        co_await proxy.InWorkConn(pair.b, none);
        std::vector<std::byte> one(1);
        auto r = co_await pair.a->read(one);
        EXPECT_TRUE(r.err);
        finished = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run_for(20s);
  EXPECT_TRUE(finished);
}

// The v2 output for an IPv4 pair is compared with a fixed byte sequence, then length and one byte
// are checked for a mixed IPv6/IPv4 pair, and the v1 text line for an IPv6 pair.
TEST(ProxyProtocolTest, Version2BinaryHeader) {
  auto h = BuildProxyProtocolHeader("v2", tcp::endpoint(asio::ip::make_address("1.2.3.4"), 0x1234),
                                    tcp::endpoint(asio::ip::make_address("5.6.7.8"), 80));
  const unsigned char want[] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49,
                                0x54, 0x0A, 0x21, 0x11, 0x00, 0x0C, 1,    2,    3,    4,
                                5,    6,    7,    8,    0x12, 0x34, 0x00, 0x50};
  EXPECT_EQ(h, std::string(reinterpret_cast<const char*>(want), sizeof want));
  auto h6 = BuildProxyProtocolHeader("v2", tcp::endpoint(asio::ip::make_address("::1"), 1),
                                     tcp::endpoint(asio::ip::make_address("1.2.3.4"), 2));
  EXPECT_EQ(h6.size(), 16u + 36u);
  EXPECT_EQ(static_cast<unsigned char>(h6[13]), 0x21);
  // For v1 with IPv6 endpoints the line names TCP6 and prints compressed addresses followed by the
  // ports.
  auto v1 = BuildProxyProtocolHeader("v1", tcp::endpoint(asio::ip::make_address("::1"), 1),
                                     tcp::endpoint(asio::ip::make_address("::2"), 2));
  EXPECT_EQ(v1, "PROXY TCP6 ::1 ::2 1 2\r\n");
}

// Every type the config loader accepts must map to a proxy object; each config gets a
// one-character name first.
TEST(FactoryTest, EveryLoaderTypeHasAProxy) {
  for (auto t : {"tcp", "udp", "http", "https", "stcp", "sudp", "xtcp", "tcpmux"}) {
    auto cfg = config::NewProxyConfigurerByType(t);
    ASSERT_TRUE(cfg) << t;
    cfg->GetBaseConfig().name.assign(1, 'x');
    EXPECT_TRUE(NewProxy(ProxyEnv{}, cfg)) << t;
  }
  auto udp = config::NewProxyConfigurerByType("udp");
  // With an empty ProxyEnv the udp proxy's Run returns an error, and a set Error converts to true.
  EXPECT_TRUE(NewProxy(ProxyEnv{}, udp)->Run());
}

} // namespace
} // namespace vorn::proxy
