// What the client's session tests share: the sandbox relay and public edge in process over real
// TLS and a real multiplexed connection, a small local web server behind the tunnel, a visitor's
// HTTP helpers, and the client's log lines captured for inspection. Everything runs on one
// io_context driven by the test thread.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <functional>
#include <mutex>

#include "sandbox/edge.h"
#include "sandbox/relay.h"
#include "support/certs.h"
#include "vorn/client/service.h"
#include "vorn/config/log.h"
#include "vorn/io/tcp_stream.h"

namespace vorn::client::relaytest {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using ostrel::base::Context;
using ostrel::base::Error;

// Authority the sandbox relay consults. login maps a token to an account or to an error. canUse
// returns an empty string when the account may take the subdomain, and otherwise the refusal
// reason.
class TestAuthority final : public ostrel::sandbox::RelayAuthority {
public:
  ostrel::base::Result<std::string> login(const std::string& token) override {
    // Only the token "good" logs in, as account "acct:1". "temp-ended" and every other token fail,
    // each with its own message.
    if (token == "good") return std::string("acct:1");
    if (token == "temp-ended") return Error::New("temporary address demo has ended");
    return Error::New("invalid token");
  }
  std::string canUse(const std::string& owner, const std::string& sub) override {
    // A subdomain listed in refused is turned down with its stored reason before ownership is
    // checked. A test can therefore refuse a name even to acct:1, then clear the entry to let it
    // through.
    if (refused.count(sub)) return refused[sub];
    return owner == "acct:1" ? "" : "name " + sub + " is not yours";
  }
  // Subdomain to refusal reason. Tests fill and clear it while the relay runs.
  std::map<std::string, std::string> refused;
};

inline std::span<const std::byte> bytes(const std::string& s) {
  // Views the string's characters as bytes without copying, so the view is only valid while s
  // lives unchanged.
  return std::as_bytes(std::span(s.data(), s.size()));
}

// Lowercase hex of the SHA-256 digest, always 64 characters. The /sum answer and the tests'
// expectations are both built this way, so they compare as plain text.
inline std::string sha256hex(const std::string& s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  std::string out;
  // "{:02x}" keeps the leading zero, so byte 0x0a becomes "0a" and every byte takes two
  // characters.
  for (auto c : md) out += fmt::format("{:02x}", c);
  return out;
}

inline std::string base64(const std::string& in) {
  // Room for the padded encoding: every 3 input bytes become 4 characters and a partial group
  // rounds up. For example, 7 bytes give 4*((7+2)/3) = 12.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  // EVP_EncodeBlock returns the number of characters written, and the string is cut to that
  // length.
  out.resize(static_cast<size_t>(n));
  return out;
}

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
inline std::string webSocketAccept(const std::string& key) {
  // The key is joined with the handshake's fixed GUID, hashed with SHA-1 and Base64-encoded.
  std::string s = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  return base64(std::string(reinterpret_cast<const char*>(md), sizeof md));
}

// One WebSocket frame (FIN set); masked as a client must send it when mask is given.
inline std::string wsFrame(int opcode, const std::string& payload,
                           std::optional<std::array<unsigned char, 4>> mask = std::nullopt) {
  std::string f;
  // The top bit is FIN and the opcode fills the low four bits; the tests use 1 for text, 2 for
  // binary and 8 for close.
  f += static_cast<char>(0x80 | opcode);
  unsigned char m = mask ? 0x80 : 0;
  // Lengths under 126 fit in the seven low bits of the second byte. Code 126 means a 16-bit
  // big-endian length follows, and 127 means a 64-bit one. For example, a masked 300-byte payload
  // gives 0xFE, 0x01, 0x2C.
  if (payload.size() < 126) {
    f += static_cast<char>(m | payload.size());
  } else if (payload.size() < 65536) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  } else {
    f += static_cast<char>(m | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
  }
  // The payload is copied, so the caller's string stays unmasked. Byte i is XORed with mask byte i
  // % 4, and the four mask bytes sit between the length and the payload.
  std::string p = payload;
  if (mask) {
    f.append(reinterpret_cast<const char*>(mask->data()), 4);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(p[i] ^ (*mask)[i % 4]);
  }
  return f + p;
}

// Parses one whole frame from the front of buf (removing it); nullopt when incomplete.
struct WsFrame {
  int opcode = 0;
  std::string payload;
};
// Each length form first checks that its extended length bytes are buffered. The whole frame must
// be present before anything is taken, so a short buffer leaves buf untouched for more reads to be
// appended.
inline std::optional<WsFrame> wsTakeFrame(std::string& buf) {
  if (buf.size() < 2) return std::nullopt;
  auto b = [&](size_t i) { return static_cast<unsigned char>(buf[i]); };
  size_t pos = 2;
  // For example, a second byte of 0xFE means masked with length code 126: the length comes from
  // bytes 2–3 and the mask starts at byte 4.
  uint64_t len = b(1) & 0x7f;
  if (len == 126) {
    if (buf.size() < 4) return std::nullopt;
    len = (uint64_t{b(2)} << 8) | b(3);
    pos = 4;
  } else if (len == 127) {
    if (buf.size() < 10) return std::nullopt;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | b(2 + i);
    pos = 10;
  }
  bool masked = b(1) & 0x80;
  // maskAt marks the four mask bytes; the payload then starts after them.
  size_t maskAt = pos;
  if (masked) pos += 4;
  if (buf.size() < pos + len) return std::nullopt;
  // FIN and the reserved bits are not examined; each frame is returned on its own.
  WsFrame f{b(0) & 0x0f, buf.substr(pos, len)};
  if (masked)
    for (size_t i = 0; i < f.payload.size(); ++i)
      f.payload[i] = static_cast<char>(f.payload[i] ^ buf[maskAt + i % 4]);
  // Only this frame is removed, so bytes of a following frame stay at the front for the next call.
  buf.erase(0, pos + len);
  return f;
}

// A small local HTTP server standing for the user's own server.
//   GET /hello         -> "hello xff=<X-Forwarded-For>"
//   POST /sum          -> sha256 of the body (Content-Length bodies)
//   GET /big/<n>       -> n bytes of a fixed pattern, then the connection closes
//   GET /ws            -> WebSocket upgrade, then every data frame is echoed
//   GET /events/<n>    -> server-sent events "data: <i>" in chunked encoding; event i+1 is only
//                         written once the test has acknowledged event i (sseAcked)
//   GET /cut           -> promises a body of 1000000 bytes, sends 1000, closes
class LocalServer {
public:
  explicit LocalServer(asio::any_io_executor ex)
      : acc_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ex, loop(), asio::detached);
  }
  // Read back from the bound socket, so this is the real port rather than 0.
  unsigned short port() const { return acc_.local_endpoint().port(); }
  void close() {
    boost::system::error_code ec;
    // Closing the acceptor fails the pending accept, which ends loop(). Connections already being
    // served carry on.
    acc_.close(ec);
  }
  // Request heads parsed across all connections, keep-alive repeats and upgrades included. Tests
  // use it to show that a request never reached this server.
  int requests = 0;
  // Connections being served right now.
  int active = 0;
  // Highest server-sent event the visitor has seen.
  int sseAcked = 0;

private:
  // Increments the referenced counter on construction and decrements it on destruction, so active
  // drops on every exit from serve.
  struct Active {
    explicit Active(int& n) : n(n) { ++n; }
    ~Active() { --n; }
    int& n;
  };

  asio::awaitable<void> loop() {
    for (;;) {
      // as_tuple turns an accept failure into ec instead of an exception.
      auto [ec, sock] = co_await acc_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each connection runs in its own detached coroutine that owns the stream through the
      // shared_ptr.
      asio::co_spawn(acc_.get_executor(), serve(std::make_shared<io::TcpStream>(std::move(sock))),
                     asio::detached);
    }
  }

  static std::string pattern(size_t n) {
    std::string block(n, '\0');
    // Byte i is i*7 truncated to a char; the large-body test rebuilds the same 64 KiB block to
    // check downloads.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
    return block;
  }

  // Results of co_await are kept in named values: g++ 12 miscompiles some co_await expressions
  // used directly in conditions.
  asio::awaitable<void> serve(std::shared_ptr<io::TcpStream> c) {
    Active counted(active);
    bool ok = true;
    std::string buf;
    std::vector<std::byte> chunk(65536);
    // Appends whatever arrived, even alongside an error, then reports whether the stream can
    // continue.
    auto readMore = [&]() -> asio::awaitable<bool> {
      auto r = co_await c->read(chunk);
      buf.append(reinterpret_cast<const char*>(chunk.data()), r.n);
      co_return !r.err;
    };
    auto send = [&](const std::string& s) -> asio::awaitable<bool> {
      auto w = co_await c->write(bytes(s));
      co_return !w.err;
    };
    // One request per pass: bytes left in buf after a request belong to the next one on this
    // connection.
    for (;;) {
      size_t end;
      // Reads until a whole head is buffered; a closed or failing connection ends serving.
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ok = co_await readMore();
        if (!ok) co_return;
      }
      ++requests;
      std::string head = buf.substr(0, end);
      // The head and its blank line are removed, so buf now starts at the body, if there is one.
      buf.erase(0, end + 4);
      auto headerValue = [&](const std::string& name) {
        // Searching for "\r\nName: " skips the request line and matches names case-sensitively,
        // and a missing header gives "". The last header has no CRLF after it, so find returns
        // npos and substr takes the rest of the head.
        auto p = head.find("\r\n" + name + ": ");
        if (p == std::string::npos) return std::string();
        // Skips the leading CRLF, the name and ": ", which is 4 characters plus the name.
        p += name.size() + 4;
        return head.substr(p, head.find("\r\n", p) - p);
      };
      std::string body;
      if (head.rfind("POST /sum", 0) == 0) {
        size_t n = std::stoull(headerValue("Content-Length"));
        // Waits for exactly n body bytes and answers with their hash. Any bytes past n stay in buf
        // for the next request.
        while (buf.size() < n) {
          ok = co_await readMore();
          if (!ok) co_return;
        }
        body = sha256hex(buf.substr(0, n));
        buf.erase(0, n);
      } else if (head.rfind("GET /big/", 0) == 0) {
        // The size is the text between "GET /big/" (9 characters) and the next space; for example,
        // "GET /big/1024 HTTP/1.1" gives 1024.
        size_t n = std::stoull(head.substr(9, head.find(' ', 9) - 9));
        std::string h = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", n);
        ok = co_await send(h);
        if (!ok) co_return;
        std::string block = pattern(65536);
        // Sends 64 KiB pieces of the same block. A failed write ends serving, which the
        // early-close tests observe through active.
        for (size_t sent = 0; sent < n;) {
          size_t k = std::min(block.size(), n - sent);
          std::string piece = block.substr(0, k);
          ok = co_await send(piece);
          if (!ok) co_return;
          sent += k;
        }
        // The connection closes after the body whether or not the request asked for it.
        c->close();
        co_return;
      } else if (head.rfind("GET /ws ", 0) == 0) {
        // The accept value is derived from the visitor's key. After this answer the connection
        // carries only frames.
        std::string h = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                        webSocketAccept(headerValue("Sec-WebSocket-Key")) + "\r\n\r\n";
        ok = co_await send(h);
        if (!ok) co_return;
        for (;;) {
          // A frame may already sit in buf, read together with the head.
          auto f = wsTakeFrame(buf);
          if (!f) {
            ok = co_await readMore();
            if (!ok) co_return;
            continue;
          }
          if (f->opcode == 8) { // close: answer it and end
            // The close reply is unmasked like every server frame. Its write result does not
            // matter because the connection closes next.
            std::string closeFrame = wsFrame(8, f->payload);
            (void)co_await send(closeFrame);
            c->close();
            co_return;
          }
          // Echoed with the same opcode and payload, unmasked.
          std::string echo = wsFrame(f->opcode, f->payload);
          ok = co_await send(echo);
          if (!ok) co_return;
        }
      } else if (head.rfind("GET /events/", 0) == 0) {
        // The count comes from the path after "GET /events/" (12 characters).
        int n = std::stoi(head.substr(12, head.find(' ', 12) - 12));
        std::string h = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                        "Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n";
        ok = co_await send(h);
        if (!ok) co_return;
        asio::steady_timer t(acc_.get_executor());
        for (int i = 1; i <= n; ++i) {
          std::string ev = fmt::format("data: {}\n\n", i);
          // Each event is one chunk: hex size, CRLF, data, CRLF. For example, "data: 1\n\n" is 9
          // bytes and becomes "9\r\ndata: 1\n\n\r\n".
          std::string piece = fmt::format("{:x}\r\n{}\r\n", ev.size(), ev);
          ok = co_await send(piece);
          if (!ok) co_return;
          // Polls every 10 ms until the test has set sseAcked to at least i.
          for (int waited = 0; sseAcked < i; ++waited) {
            if (waited > 6000) co_return; // the visitor never saw it: give up after ~60 s
            t.expires_after(10ms);
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
          }
        }
        // The zero-size chunk ends the body; the connection then waits for another request.
        std::string last = "0\r\n\r\n";
        ok = co_await send(last);
        if (!ok) co_return;
        continue;
      } else if (head.rfind("GET /cut ", 0) == 0) {
        // Content-Length promises far more than the 1000 pattern bytes that follow, so the visitor
        // can only learn the answer is over when the connection closes.
        std::string h = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + pattern(1000);
        (void)co_await send(h);
        c->close();
        co_return;
      } else {
        // Any other request, /hello included, echoes X-Forwarded-For, which is empty when the
        // header is absent.
        body = "hello xff=" + headerValue("X-Forwarded-For");
      }
      std::string resp =
          fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
      ok = co_await send(resp);
      if (!ok) co_return;
      // Closes only when the request asked for it; otherwise the loop waits for the next head.
      if (head.find("\r\nConnection: close") != std::string::npos) {
        c->close();
        co_return;
      }
    }
  }
  tcp::acceptor acc_;
};

// One HTTP/1.1 exchange with Connection: close; returns the whole response text.
inline asio::awaitable<std::string> httpGet(unsigned short port, std::string host,
                                            std::string target, std::string extra = "",
                                            std::string body = "", std::string method = "GET") {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  // Connects straight to the port on loopback. A failure comes back as text instead of a response,
  // which then fails the test's comparison.
  auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return "connect: " + ec.message();
  io::TcpStream c(std::move(s));
  // The Host header picks the proxy at the edge. Each line in extra must end with CRLF.
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n{}", method,
                                target, host, extra);
  // POST always carries Content-Length, even 0, because /sum reads it; a GET carries it only with
  // a body.
  if (!body.empty() || method == "POST") req += fmt::format("Content-Length: {}\r\n", body.size());
  req += "\r\n";
  (void)co_await c.write(bytes(req));
  if (!body.empty()) (void)co_await c.write(bytes(body));
  std::string out;
  std::vector<std::byte> chunk(65536);
  // With Connection: close the answer ends when the peer closes. Everything read until the error
  // or end of stream is returned, partial data included.
  for (;;) {
    auto r = co_await c.read(chunk);
    out.append(reinterpret_cast<const char*>(chunk.data()), r.n);
    if (r.err) break;
  }
  co_return out;
}

inline std::string bodyOf(const std::string& resp) {
  auto p = resp.find("\r\n\r\n");
  // Everything after the first blank line. Chunked bodies are not decoded, so they keep their size
  // lines.
  return p == std::string::npos ? "" : resp.substr(p + 4);
}

// Each test gets a fresh relay, edge and local server on new ports. The service exists only after
// start().
struct SessionFixture : ::testing::Test {
  asio::io_context io;
  // Shared with the relay, so a test can change refusals while the session runs.
  std::shared_ptr<TestAuthority> authority = std::make_shared<TestAuthority>();
  std::shared_ptr<ostrel::sandbox::Relay> relay;
  std::shared_ptr<ostrel::sandbox::Edge> edge;
  std::unique_ptr<LocalServer> local;
  unsigned short relayPort = 0, edgePort = 0;
  std::string caFile;
  std::shared_ptr<Service> svc;
  // Cancelled in TearDown to stop Run.
  Context runCtx = Context::WithCancel(Context::Background());
  // Set by Run's completion handler in start(); runErr holds the error Run returned.
  bool runEnded = false;
  Error runErr;

  // The client's log lines, captured at trace level.
  std::mutex logMu;
  std::vector<std::string> logLines;

  void SetUp() override {
    // Trace level, so debug lines such as "control message dispatcher exited" are captured too.
    config::InitLogger("console", "trace", 3, true);
    // Every console line goes into logLines, under logMu like the readers logged and allLogs.
    config::SetConsoleWriter([this](std::string_view line) {
      std::lock_guard lock(logMu);
      logLines.emplace_back(line);
    });
    auto ca = ostrel::testing::makeTestCA();
    auto cert = ostrel::testing::makeTestCert(ca, "relay", {"DNS:localhost", "IP:127.0.0.1"});
    caFile = ca.ca_cert;
    auto tls = ostrel::sandbox::serverTLS(cert.cert, cert.key);
    ASSERT_TRUE(tls.ok()) << tls.error().message();
    ostrel::sandbox::RelayOptions ro;
    ro.workConnWait = 5s;
    relay = std::make_shared<ostrel::sandbox::Relay>(io.get_executor(), *tls, authority, ro);
    auto p = relay->listen("127.0.0.1");
    ASSERT_TRUE(p.ok()) << p.error().message();
    relayPort = *p;
    edge = std::make_shared<ostrel::sandbox::Edge>(io.get_executor(), relay);
    auto e = edge->listen("127.0.0.1");
    ASSERT_TRUE(e.ok());
    edgePort = *e;
    // Created last; httpProxy reads its port.
    local = std::make_unique<LocalServer>(io.get_executor());
  }

  void TearDown() override {
    // The service is closed and its run cancelled first. The loop then runs until Run has ended,
    // or no service was started.
    if (svc) svc->Close();
    runCtx.cancel();
    runUntil([&] { return runEnded || !svc; }, 20s);
    if (relay) relay->close();
    if (edge) edge->close();
    if (local) local->close();
    // After the listeners close, a short run lets their pending operations finish. The logger is
    // then restored so later tests neither write into this fixture nor log at trace.
    io.run_for(50ms);
    config::SetConsoleWriter({});
    config::InitLogger("console", "info", 3, true);
  }

  // The number of captured lines with the level tag ("[W]", ...) that contain text.
  size_t logged(std::string_view tag, std::string_view text) {
    // The tag must stand between spaces, as in " [W] ".
    std::lock_guard lock(logMu);
    size_t n = 0;
    for (const auto& l : logLines)
      if (l.find(std::string(" ") + std::string(tag) + " ") != std::string::npos &&
          l.find(text) != std::string::npos)
        ++n;
    return n;
  }
  std::string allLogs() {
    std::lock_guard lock(logMu);
    std::string out;
    for (const auto& l : logLines) out += l;
    return out;
  }

  // Points the client at the sandbox relay over TLS, trusting the test CA. The token travels in
  // metadata, where TestAuthority checks it. loginFailExit is false, so failed logins are retried
  // unless a test turns it on.
  config::ClientCommonConfig common(std::string token = "good") {
    config::ClientCommonConfig c;
    c.serverAddr = "127.0.0.1";
    c.serverPort = relayPort;
    c.loginFailExit = false;
    c.transport.tls.enable = true;
    c.transport.tls.tls.trustedCaFile = caFile;
    c.transport.heartbeatInterval = 5;
    c.transport.heartbeatTimeout = 20;
    c.metadatas = {{"token", token}};
    return c;
  }

  ServiceTiming fastTiming() {
    // Shortened delays, so logins, retries, heartbeats and proxy re-checks happen within a few
    // hundred milliseconds.
    ServiceTiming t;
    t.loginReadTimeout = 500ms;
    t.firstLoginMaxDelay = 200ms;
    t.reloginMaxDelay = 200ms;
    t.loginBackoff.Duration = 20ms;
    t.reloginBackoff.FastRetryDelay = 20ms;
    t.control.heartbeatInterval = 50ms;
    t.control.heartbeatTimeout = 400ms;
    t.control.heartbeatCheckPeriod = 20ms;
    t.control.proxy.statusCheckInterval = 20ms;
    t.control.proxy.answerTimeout = 300ms;
    t.control.proxy.startErrorRetry = 200ms;
    return t;
  }

  // Heartbeats at their usual pace, for tests that may keep a loaded machine busy for seconds
  // or that count logins or log lines, which a session dropped by a late heartbeat would repeat.
  ServiceTiming slowHeartbeats() {
    auto t = fastTiming();
    // Left unset, the heartbeat values come from transport.heartbeatInterval and heartbeatTimeout
    // in common(): 5 and 20.
    t.control.heartbeatInterval.reset();
    t.control.heartbeatTimeout.reset();
    return t;
  }

  config::ProxyConfigurerPtr httpProxy(const std::string& name, const std::string& sub) {
    // HTTP proxy to the local server on its current port. Its subdomain is reached on the edge as
    // "<sub>.localhost".
    auto p = std::make_shared<config::HTTPProxyConfig>();
    p->base.name = name;
    p->base.type = "http";
    p->base.backend.localIP = "127.0.0.1";
    p->base.backend.localPort = local->port();
    p->domain.subdomain = sub;
    return p;
  }

  void start(config::ClientCommonConfig c, std::vector<config::ProxyConfigurerPtr> proxies,
             ServiceTiming t) {
    auto src = config::NewConfigSource();
    // ReplaceAll returns an error value, which must be empty.
    ASSERT_FALSE(src->ReplaceAll(proxies, {}));
    ServiceOptions o;
    o.common = std::move(c);
    o.configSource = config::NewAggregator(src);
    o.timing = t;
    auto s = Service::NewService(std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().message();
    svc = *s;
    // Run only makes progress while a test drives io through runUntil or await.
    asio::co_spawn(
        io, [this]() -> asio::awaitable<void> { runErr = co_await svc->Run(runCtx); },
        [this](std::exception_ptr e) {
          // runEnded is set even when Run threw; the exception is then rethrown out of the loop.
          runEnded = true;
          if (e) std::rethrow_exception(e);
        });
  }

  // Starts the service with one proxy "web" for demo.localhost and waits until it runs.
  void startRunning(ServiceTiming t) {
    start(common(), {httpProxy("web", "demo")}, t);
    ASSERT_TRUE(runUntil([&] { return phase("web") == "running"; })) << phase("web");
  }

  // Drives io one handler at a time, waiting up to 10 ms for each, until pred holds. Returns false
  // once the deadline passes; since everything runs on this thread, nothing moves between calls.
  bool runUntil(const std::function<bool()>& pred, std::chrono::seconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io.run_one_for(10ms);
    }
    return true;
  }

  std::string phase(const std::string& name) {
    auto s = svc->getProxyStatus(name);
    return s ? s->Phase : "<none>";
  }

  // Runs a coroutine to completion on the loop (the service keeps running beside it).
  template <class T> T await(asio::awaitable<T> a) {
    std::optional<T> out;
    // The handler stores the result; the loop runs until it is set, for at most 120 s. On timeout
    // the expectation fails and a default T is returned, "" for strings.
    asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out = std::move(v);
    });
    EXPECT_TRUE(runUntil([&] { return out.has_value(); }, 120s));
    return out ? std::move(*out) : T{};
  }

  std::string get(const std::string& host, const std::string& target = "/hello",
                  const std::string& extra = "") {
    return await(httpGet(edgePort, host, target, extra));
  }
};

} // namespace vorn::client::relaytest
