#include "core/inspect/inspect.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/strings.h"
#include "core/inspect/headers.h"

namespace ostrel::inspect {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using net::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// Body bytes are passed on in pieces of this size; one buffer per direction and connection.
constexpr std::size_t kChunk = 32 * 1024;
// A request header may be this large; a streaming proxy caps headers, never bodies.
constexpr std::uint32_t kRequestHeaderLimit = (1u << 20) + 4096;
constexpr std::uint32_t kResponseHeaderLimit = 10u << 20;
// Kept-alive connections to the local server.
constexpr std::size_t kMaxIdleConns = 32;
constexpr auto kIdleConnTimeout = std::chrono::seconds(90);
constexpr auto kDialTimeout = std::chrono::seconds(30);

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
  return s;
}

// The text of a failure towards the local server, for the "nothing is answering" page.
std::string upstreamErrorText(const beast::error_code& ec) {
  if (ec == http::error::end_of_stream || ec == net::error::eof) return "EOF";
  if (ec == http::error::partial_message) return "unexpected EOF";
  if (ec.category() == http::make_error_code(http::error::bad_method).category())
    return "malformed HTTP response: " + ec.message();
  return lowerFirst(ec.message());
}

std::string httpDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool printableASCII(std::string_view s) {
  for (char c : s)
    if (c < ' ' || c > '~') return false;
  return true;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// True when the peer has closed its side (or the connection failed): readable with nothing to
// read. Data waiting to be read means the peer is still there.
bool peerClosed(tcp::socket& s) {
  char b;
  ssize_t r = ::recv(s.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (r > 0) return false;
  if (r == 0) return true;
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// A one-shot signal between two coroutines of the I/O thread.
class Event {
public:
  explicit Event(const net::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}
  void set() {
    set_ = true;
    timer_.cancel();
  }
  bool isSet() const { return set_; }
  awaitable<void> wait() {
    while (!set_) co_await timer_.async_wait(kTuple);
  }

private:
  net::steady_timer timer_;
  bool set_ = false;
};

// One connection to the local server with what was read beyond the last response.
struct Conn {
  explicit Conn(tcp::socket s) : sock(std::move(s)) { buf.reserve(kChunk); }
  tcp::socket sock;
  beast::flat_buffer buf;
  Clock::time_point idleSince;
};

void closeSocket(tcp::socket& s) {
  beast::error_code ignored;
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.close(ignored);
}

// The visitor's side of one response. The header goes out together with the first piece of body
// (one write for small responses), or on its own when Flush is called before any body.
class ResponseWriter {
public:
  explicit ResponseWriter(tcp::socket& s) : sock_(s) {}

  http::response_header<>& Header() { return msg_.base(); }
  bool headerWritten() const { return sr_.has_value(); }
  bool done() const { return sr_ && sr_->is_done(); }

  void WriteHeader(bool hasBody) {
    msg_.body().data = nullptr;
    msg_.body().size = 0;
    msg_.body().more = hasBody;
    sr_.emplace(msg_);
  }

  // Sends data (and the header, if still pending) at once. more=false ends the body.
  awaitable<beast::error_code> Write(char* data, std::size_t n, bool more) {
    if (n == 0 && more) co_return beast::error_code{};
    msg_.body().data = n ? data : nullptr;
    msg_.body().size = n;
    msg_.body().more = more;
    auto [ec, written] = co_await http::async_write(sock_, *sr_, kTuple);
    if (ec == http::error::need_buffer) ec = {};
    co_return ec;
  }

  // Sends the header when no body has gone out yet.
  awaitable<beast::error_code> Flush() {
    if (sr_->is_header_done()) co_return beast::error_code{};
    auto [ec, written] = co_await http::async_write_header(sock_, *sr_, kTuple);
    co_return ec;
  }

  tcp::socket& Unwrap() { return sock_; }

private:
  tcp::socket& sock_;
  http::response<http::buffer_body> msg_;
  std::optional<http::response_serializer<http::buffer_body>> sr_;
};

// The response writer handed to the reverse proxy for one request: remembers the status that
// was sent (200 until one is written) and passes everything else through.
class statusRecorder {
public:
  explicit statusRecorder(ResponseWriter& w) : w_(w) {}

  int status() const { return status_; }
  http::response_header<>& Header() { return w_.Header(); }
  void WriteHeader(int code, bool hasBody) {
    status_ = code;
    w_.Header().result(static_cast<unsigned>(code));
    w_.WriteHeader(hasBody);
  }
  awaitable<beast::error_code> Write(char* data, std::size_t n, bool more) {
    return w_.Write(data, n, more);
  }
  awaitable<beast::error_code> Flush() { return w_.Flush(); }
  ResponseWriter& Unwrap() { return w_; }

private:
  ResponseWriter& w_;
  int status_ = 200;
};

} // namespace

class Session;

struct Proxy::Impl {
  std::string targetHost; // host and port as the URL has it ("[::1]:3000")
  std::string dialHost;   // without brackets
  std::uint16_t dialPort = 0;
  std::optional<net::ip::address> dialAddress; // set when dialHost is an IP literal
  std::string hostHeader;
  RequestFunc onRequest;
  Limits limits;
  int port = 0;

  // Owned by the I/O thread while it runs.
  bool closing = false;
  std::unordered_set<Session*> sessions;
  std::vector<std::unique_ptr<Conn>> idle;
  std::promise<void> drained;
  bool drainedSet = false;

  std::atomic<bool> silent{false};
  std::mutex closeMu;
  bool closed = false;
  base::Error closeErr;
  std::thread thread;

  // Last, so that it goes first: destroying it destroys suspended coroutines, whose sessions
  // still reach the members above.
  net::io_context io{1};
  tcp::acceptor acceptor{io};

  void report(const Entry& e) {
    if (silent.load() || !onRequest) return;
    try {
      onRequest(e);
    } catch (...) {
      // A failing callback must not take the inspector down with it.
    }
  }

  void sessionEnded(Session* s) {
    sessions.erase(s);
    checkDrained();
  }

  void checkDrained() {
    if (closing && sessions.empty() && !drainedSet) {
      drainedSet = true;
      drained.set_value();
    }
  }

  awaitable<void> acceptLoop();
  void beginShutdown();
  void closeEverything();

  awaitable<base::Result<std::unique_ptr<Conn>>> acquire(bool& reused);
  awaitable<base::Result<std::unique_ptr<Conn>>> dial();
  void release(std::unique_ptr<Conn> c);
};

namespace {

using base::Error;
using base::Result;

using RequestParser = http::request_parser<http::buffer_body>;
using ResponseParser = http::response_parser<http::buffer_body>;
using UpRequest = http::request<http::buffer_body>;

} // namespace

class Session : public std::enable_shared_from_this<Session> {
public:
  Session(Proxy::Impl* px, tcp::socket s)
      : px_(px), visitor_(std::move(s)), headerTimer_(visitor_.get_executor()),
        down_(new char[kChunk]), up_(new char[kChunk]) {
    // Reads are sized by the buffer's free capacity: keep room for a whole piece of body.
    vbuf_.reserve(kChunk);
    px_->sessions.insert(this);
  }
  ~Session() { px_->sessionEnded(this); }

  awaitable<void> run();

  // Shutdown: connections between requests, and upgraded ones, end now; requests in progress
  // finish first.
  void shutdownIdle() {
    if (state_ == State::Idle || state_ == State::Upgraded) closeAll();
  }
  void closeAll() {
    closeSocket(visitor_);
    if (conn_) closeSocket(conn_->sock);
  }

private:
  enum class State { Idle, Reading, Active, Upgraded };

  // Progress of sending the request to the local server, shared with the response side.
  struct Pump {
    explicit Pump(const net::any_io_executor& ex) : done(ex) {}
    Event done;
    bool bodyRead = false;    // the visitor's body has been read completely
    bool sent = false;        // the whole request reached the local server
    bool watching = false;    // waiting to see whether the visitor goes away
    bool visitorGone = false; // the visitor closed or failed before the response
    bool finalHeader = false; // the final response header has arrived
    beast::error_code upErr;  // writing to the local server failed
  };

  void startHeaderTimer() {
    headerTimer_.expires_after(px_->limits.headerTimeout);
    headerTimer_.async_wait([w = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto s = w.lock()) closeSocket(s->visitor_);
    });
  }

  awaitable<bool> handle(RequestParser& p);
  awaitable<bool> proxy(RequestParser& p, statusRecorder& rec);
  awaitable<void> pump(RequestParser& p, UpRequest& out, Conn& c, Pump& ps);
  awaitable<void> stopPump(Pump& ps);
  awaitable<bool> errorPage(statusRecorder& rec, const http::request_header<>& req, int code,
                            const std::string& msg, bool bodyRead);
  awaitable<void> splice(Conn& c);
  awaitable<void> writeRaw(std::string_view text) {
    co_await net::async_write(visitor_, net::buffer(text), kTuple);
  }

  Proxy::Impl* px_;
  tcp::socket visitor_;
  beast::flat_buffer vbuf_;
  net::steady_timer headerTimer_;
  std::unique_ptr<char[]> down_; // local server -> visitor
  std::unique_ptr<char[]> up_;   // visitor -> local server
  Conn* conn_ = nullptr;         // the local-server connection of the request in progress
  State state_ = State::Idle;
};

awaitable<void> Session::run() {
  auto self = shared_from_this();
  bool first = true;
  while (true) {
    state_ = State::Idle;
    // The header limit runs from the accept for the first request, and from the first byte for
    // later ones: an idle kept-alive connection has no limit.
    if (first) startHeaderTimer();
    if (vbuf_.size() == 0) {
      auto [ec] = co_await visitor_.async_wait(tcp::socket::wait_read, kTuple);
      if (ec || px_->closing) break;
    }
    if (!first) startHeaderTimer();
    state_ = State::Reading;

    RequestParser p;
    p.header_limit(kRequestHeaderLimit);
    p.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(visitor_, vbuf_, p, kTuple);
    headerTimer_.cancel();
    if (ec) {
      // A timed-out or closed connection is dropped silently; a malformed request is told so.
      if (ec == http::error::header_limit) {
        co_await writeRaw(
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
      } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await writeRaw(
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
            "close\r\n\r\n400 Bad Request");
      }
      break;
    }
    const auto& req = p.get();
    if (req.version() >= 11 && req.find(http::field::host) == req.end() &&
        targetAuthority(req.target()).empty()) {
      co_await writeRaw(
          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
          "close\r\n\r\n400 Bad Request: missing required Host header");
      break;
    }
    state_ = State::Active;
    bool keep = co_await handle(p);
    if (!keep || px_->closing) break;
    first = false;
  }
  headerTimer_.cancel();
  closeSocket(visitor_);
}

awaitable<bool> Session::handle(RequestParser& p) {
  const auto startWall = std::chrono::system_clock::now();
  const auto start = Clock::now();
  ResponseWriter w(visitor_);
  statusRecorder rec(w);

  bool keep = co_await proxy(p, rec);

  const auto& req = p.get();
  Entry e;
  e.Time = startWall;
  e.Method = std::string(req.method_string());
  e.Path = requestPath(req.target());
  e.Status = rec.status();
  e.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  e.DurationMS = e.Duration.count() / 1'000'000;
  e.Remote = firstForwardedFor(req);
  px_->report(e);
  co_return keep;
}

awaitable<void> Session::pump(RequestParser& p, UpRequest& out, Conn& c, Pump& ps) {
  http::request_serializer<http::buffer_body> sr(out);
  out.body().data = nullptr;
  out.body().size = 0;
  out.body().more = !p.is_done();
  while (!p.is_done()) {
    // A visitor that waits for "100 Continue" sends nothing until the local server asks for the
    // body, so the header must not wait for body bytes that are not already here.
    if (!sr.is_header_done() && vbuf_.size() == 0) {
      auto [ec, n] = co_await http::async_write_header(c.sock, sr, kTuple);
      if (ec) {
        ps.upErr = ec;
        co_return;
      }
    }
    p.get().body().data = up_.get();
    p.get().body().size = kChunk;
    auto [rec, rn] = co_await http::async_read_some(visitor_, vbuf_, p, kTuple);
    if (rec == http::error::need_buffer) rec = {};
    if (rec) {
      // The visitor went away (or sent garbage) mid-body: the local server's answer is moot.
      ps.visitorGone = true;
      c.sock.cancel();
      co_return;
    }
    const std::size_t got = kChunk - p.get().body().size;
    if (got == 0 && !p.is_done()) continue;
    out.body().data = got ? up_.get() : nullptr;
    out.body().size = got;
    out.body().more = !p.is_done();
    auto [wec, wn] = co_await http::async_write(c.sock, sr, kTuple);
    if (wec == http::error::need_buffer) wec = {};
    if (wec) {
      ps.upErr = wec;
      co_return;
    }
  }
  ps.bodyRead = true;
  if (!sr.is_done()) {
    out.body().data = nullptr;
    out.body().size = 0;
    out.body().more = false;
    auto [wec, wn] = co_await http::async_write(c.sock, sr, kTuple);
    if (wec == http::error::need_buffer) wec = {};
    if (wec) {
      ps.upErr = wec;
      co_return;
    }
  }
  ps.sent = true;

  // Until the answer starts, notice a visitor that leaves, so that the local server's work is
  // abandoned and the request is reported as cancelled.
  if (!ps.finalHeader && vbuf_.size() == 0) {
    ps.watching = true;
    auto [ec] = co_await visitor_.async_wait(tcp::socket::wait_read, kTuple);
    ps.watching = false;
    if (!ec && !ps.finalHeader && peerClosed(visitor_)) {
      ps.visitorGone = true;
      c.sock.cancel();
    }
  }
}

awaitable<void> Session::stopPump(Pump& ps) {
  if (!ps.done.isSet()) {
    beast::error_code ignored;
    visitor_.cancel(ignored);
    if (conn_) conn_->sock.cancel(ignored);
  }
  co_await ps.done.wait();
}

awaitable<bool> Session::errorPage(statusRecorder& rec, const http::request_header<>& req, int code,
                                   const std::string& msg, bool bodyRead) {
  std::string body = fmt::format("Ostrel: nothing is answering on {} on this computer ({})\n",
                                 px_->targetHost, msg);
  auto& h = rec.Header();
  h.version(req.version() >= 11 ? 11 : 10);
  if (code == 499) h.reason("status code 499");
  h.set(http::field::content_type, "text/plain; charset=utf-8");
  h.set(http::field::date, httpDate(std::chrono::system_clock::now()));
  h.set(http::field::content_length, std::to_string(body.size()));
  const bool keep = wantsKeepAlive(req) && bodyRead && !px_->closing;
  setKeepAlive(h, keep);
  const bool head = req.method() == http::verb::head;
  rec.WriteHeader(code, !head);
  auto ec = co_await rec.Write(head ? nullptr : body.data(), head ? 0 : body.size(), false);
  co_return keep && !ec;
}

awaitable<void> Session::splice(Conn& c) {
  using namespace net::experimental::awaitable_operators;
  // Bytes that arrived behind the headers belong to the new protocol.
  if (vbuf_.size() > 0) {
    auto [ec, n] = co_await net::async_write(c.sock, vbuf_.data(), kTuple);
    if (ec) co_return;
    vbuf_.consume(vbuf_.size());
  }
  if (c.buf.size() > 0) {
    auto [ec, n] = co_await net::async_write(visitor_, c.buf.data(), kTuple);
    if (ec) co_return;
    c.buf.consume(c.buf.size());
  }
  auto copy = [](tcp::socket& from, tcp::socket& to, char* buf) -> awaitable<void> {
    while (true) {
      auto [ec, n] = co_await from.async_read_some(net::buffer(buf, kChunk), kTuple);
      if (n > 0) {
        auto [wec, wn] = co_await net::async_write(to, net::buffer(buf, n), kTuple);
        if (wec) co_return;
      }
      if (ec) co_return;
    }
  };
  // Either side ending ends the connection.
  co_await (copy(visitor_, c.sock, up_.get()) || copy(c.sock, visitor_, down_.get()));
}

// Forwards one request and its answer. Returns whether the visitor's connection can carry
// another request.
awaitable<bool> Session::proxy(RequestParser& p, statusRecorder& rec) {
  const auto& req = p.get();
  const std::string reqUp = upgradeType(req);
  if (!printableASCII(reqUp)) {
    co_return co_await errorPage(
        rec, req, 502,
        fmt::format("client tried to switch to invalid protocol {}", base::quote(reqUp)),
        p.is_done());
  }

  UpRequest out;
  outgoingRequestHeader(req, requestPath(req.target()), px_->hostHeader, px_->targetHost,
                        out.base());
  if (!p.is_done()) {
    if (p.chunked())
      out.chunked(true);
    else if (auto cl = p.content_length())
      out.content_length(*cl);
  }
  const bool head = req.method() == http::verb::head;
  const bool replayable = p.is_done();

  std::unique_ptr<Conn> conn;
  std::optional<ResponseParser> rp;
  std::optional<Pump> ps;
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    auto got = co_await px_->acquire(reused);
    if (!got) co_return co_await errorPage(rec, req, 502, got.error().message(), p.is_done());
    conn = std::move(*got);
    conn_ = conn.get();

    ps.emplace(visitor_.get_executor());
    net::co_spawn(visitor_.get_executor(), pump(p, out, *conn, *ps),
                  [pp = &*ps, self = shared_from_this()](std::exception_ptr) { pp->done.set(); });

    rp.emplace();
    rp->header_limit(kResponseHeaderLimit);
    rp->body_limit(boost::none);
    if (head) rp->skip(true);
    beast::error_code ec;
    // Interim answers (such as "100 Continue") are passed on; the final one follows.
    while (true) {
      std::size_t n;
      std::tie(ec, n) = co_await http::async_read_header(conn->sock, conn->buf, *rp, kTuple);
      if (ec) break;
      const int code = rp->get().result_int();
      if (code < 100 || code >= 200 || code == 101) break;
      if (req.version() >= 11) {
        http::response<http::empty_body> interim;
        interim.version(11);
        outgoingResponseHeader(rp->get().base(), interim.base());
        auto [wec, wn] = co_await http::async_write(visitor_, interim, kTuple);
        if (wec) {
          ps->visitorGone = true;
          ec = wec;
          break;
        }
      }
      rp.emplace();
      rp->header_limit(kResponseHeaderLimit);
      rp->body_limit(boost::none);
      if (head) rp->skip(true);
    }
    if (!ec) {
      ps->finalHeader = true;
      if (ps->watching) visitor_.cancel();
      break;
    }

    const bool gone = ps->visitorGone;
    const bool staleConn = reused && attempt == 0 && replayable && !rp->got_some() && !gone &&
                           (ec == http::error::end_of_stream ||
                            ec == net::error::connection_reset || ec == net::error::broken_pipe);
    const beast::error_code upErr = ps->upErr;
    closeSocket(conn->sock);
    co_await stopPump(*ps);
    conn_ = nullptr;
    conn.reset();
    // A kept-alive connection that the local server closed just as it was reused: try once more
    // on a fresh one, which is safe only while nothing of the request was lost.
    if (staleConn) continue;
    if (gone) co_return co_await errorPage(rec, req, 499, "context canceled", false);
    if (ec == net::error::operation_aborted && upErr) ec = upErr;
    co_return co_await errorPage(rec, req, 502, upstreamErrorText(ec), ps->bodyRead);
  }

  auto& in = rp->get();
  const int code = in.result_int();
  bool keepVisitor = wantsKeepAlive(req) && !px_->closing;

  if (code == 101) {
    const std::string resUp = upgradeType(in);
    Error bad;
    if (!printableASCII(resUp))
      bad = base::errorf("backend tried to switch to invalid protocol {}", base::quote(resUp));
    else if (!equalFold(reqUp, resUp))
      bad = base::errorf("backend tried to switch protocol {} when {} was requested",
                         base::quote(resUp), base::quote(reqUp));
    if (bad) {
      closeSocket(conn->sock);
      co_await stopPump(*ps);
      conn_ = nullptr;
      co_return co_await errorPage(rec, req, 502, bad.message(), ps->bodyRead);
    }
    co_await stopPump(*ps);
    // The switch is answered as the local server wrote it, and the two connections are joined.
    auto& h = rec.Header();
    h.version(11);
    h.reason(in.reason());
    for (const auto& f : in) h.insert(f.name_string(), f.value());
    rec.WriteHeader(101, false);
    auto wec = co_await rec.Flush();
    if (!wec) {
      state_ = State::Upgraded;
      if (px_->closing)
        closeAll();
      else
        co_await splice(*conn);
    }
    closeSocket(conn->sock);
    conn_ = nullptr;
    co_return false;
  }

  auto& h = rec.Header();
  h.version(req.version() >= 11 ? 11 : 10);
  outgoingResponseHeader(in.base(), h);
  if (!rp->is_done() && !rp->content_length()) {
    // No length known: chunks for a visitor that understands them, else the end of the body is
    // the end of the connection.
    if (req.version() >= 11)
      h.set(http::field::transfer_encoding, "chunked");
    else
      keepVisitor = false;
  }
  setKeepAlive(h, keepVisitor);
  rec.WriteHeader(code, !rp->is_done());

  bool upstreamOK = true;
  bool visitorOK = true;
  // A body that is not already waiting may take a while: the header goes first on its own.
  if (!rp->is_done() && conn->buf.size() == 0) visitorOK = !co_await rec.Flush();
  while (visitorOK && !rp->is_done()) {
    rp->get().body().data = down_.get();
    rp->get().body().size = kChunk;
    auto [ec, n] = co_await http::async_read_some(conn->sock, conn->buf, *rp, kTuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      upstreamOK = false;
      break;
    }
    const std::size_t got = kChunk - rp->get().body().size;
    if (got == 0 && !rp->is_done()) continue;
    // Every piece goes out as soon as it arrives: streamed answers are never held back.
    visitorOK = !co_await rec.Write(down_.get(), got, !rp->is_done());
  }
  if (visitorOK && upstreamOK && !rec.Unwrap().done())
    visitorOK = !co_await rec.Write(nullptr, 0, false);

  co_await stopPump(*ps);
  conn_ = nullptr;
  if (upstreamOK && visitorOK && ps->sent && rp->keep_alive() && rp->is_done())
    px_->release(std::move(conn));
  else
    closeSocket(conn->sock);
  // A body cut short by the local server must look cut short to the visitor too, and a visitor
  // still sending a body that the local server did not wait for cannot be kept.
  co_return upstreamOK&& visitorOK&& keepVisitor && ps->bodyRead;
}

awaitable<Result<std::unique_ptr<Conn>>> Proxy::Impl::acquire(bool& reused) {
  const auto now = Clock::now();
  while (!idle.empty()) {
    auto c = std::move(idle.back());
    idle.pop_back();
    if (now - c->idleSince < kIdleConnTimeout && !peerClosed(c->sock)) {
      reused = true;
      co_return std::move(c);
    }
    closeSocket(c->sock);
  }
  reused = false;
  co_return co_await dial();
}

awaitable<Result<std::unique_ptr<Conn>>> Proxy::Impl::dial() {
  using namespace net::experimental::awaitable_operators;
  auto ex = co_await net::this_coro::executor;
  std::vector<tcp::endpoint> eps;
  if (dialAddress) {
    eps.emplace_back(*dialAddress, dialPort);
  } else {
    tcp::resolver resolver(ex);
    // Named, not a temporary of the co_await: g++ 12 can destroy such temporaries twice.
    const std::string service = std::to_string(dialPort);
    auto [ec, results] = co_await resolver.async_resolve(dialHost, service, kTuple);
    if (ec) co_return base::errorf("dial tcp: lookup {}: {}", dialHost, lowerFirst(ec.message()));
    for (const auto& r : results) eps.push_back(r.endpoint());
  }
  Error first;
  for (const auto& ep : eps) {
    tcp::socket s(ex);
    net::steady_timer timer(ex, kDialTimeout);
    auto res = co_await (s.async_connect(ep, kTuple) || timer.async_wait(kTuple));
    beast::error_code ec = res.index() == 0 ? std::get<0>(std::get<0>(res)) : net::error::timed_out;
    if (!ec) {
      s.set_option(tcp::no_delay(true), ec);
      co_return std::make_unique<Conn>(std::move(s));
    }
    std::string where = ep.address().is_v6()
                            ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                            : fmt::format("{}:{}", ep.address().to_string(), ep.port());
    if (!first) first = base::errorf("dial tcp {}: connect: {}", where, lowerFirst(ec.message()));
  }
  if (!first) first = base::errorf("dial tcp: lookup {}: no such host", dialHost);
  co_return first;
}

void Proxy::Impl::release(std::unique_ptr<Conn> c) {
  if (closing || idle.size() >= kMaxIdleConns || c->buf.size() > 0) {
    closeSocket(c->sock);
    return;
  }
  c->idleSince = Clock::now();
  idle.push_back(std::move(c));
}

awaitable<void> Proxy::Impl::acceptLoop() {
  auto delay = std::chrono::milliseconds(0);
  while (true) {
    auto [ec, sock] = co_await acceptor.async_accept(kTuple);
    if (closing || ec == net::error::operation_aborted || ec == net::error::bad_descriptor)
      co_return;
    if (ec) {
      // Out of descriptors or similar: wait a little instead of spinning.
      delay = delay == delay.zero() ? std::chrono::milliseconds(5)
                                    : std::min(delay * 2, std::chrono::milliseconds(1000));
      net::steady_timer t(acceptor.get_executor(), delay);
      co_await t.async_wait(kTuple);
      continue;
    }
    delay = delay.zero();
    beast::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto s = std::make_shared<Session>(this, std::move(sock));
    net::co_spawn(io, s->run(), [s](std::exception_ptr) {});
  }
}

void Proxy::Impl::beginShutdown() {
  closing = true;
  beast::error_code ignored;
  acceptor.close(ignored);
  for (auto& c : idle) closeSocket(c->sock);
  idle.clear();
  // Copy first: closing a socket never destroys a session here, but stay safe anyway.
  std::vector<Session*> all(sessions.begin(), sessions.end());
  for (auto* s : all) s->shutdownIdle();
  checkDrained();
}

void Proxy::Impl::closeEverything() {
  beast::error_code ignored;
  acceptor.close(ignored);
  for (auto& c : idle) closeSocket(c->sock);
  idle.clear();
  for (auto* s : sessions) s->closeAll();
}

Proxy::Proxy(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Proxy::~Proxy() {
  Close();
}

int Proxy::Port() const {
  return impl_->port;
}

base::Error Proxy::Close() {
  std::lock_guard lock(impl_->closeMu);
  if (impl_->closed) return impl_->closeErr;
  impl_->closed = true;
  auto drained = impl_->drained.get_future();
  net::post(impl_->io, [impl = impl_.get()] { impl->beginShutdown(); });
  if (drained.wait_for(impl_->limits.shutdownGrace) != std::future_status::ready) {
    impl_->closeErr = base::ErrDeadlineExceeded();
  }
  // Requests still running at the deadline are cut off without a report.
  impl_->silent = true;
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // The I/O thread has stopped: its objects can be touched from here.
  impl_->closeEverything();
  return impl_->closeErr;
}

Result<std::unique_ptr<Proxy>> Start(std::string_view localHost, int localPort,
                                     std::string hostHeader, RequestFunc onRequest, Limits limits) {
  auto impl = std::make_shared<Proxy::Impl>();
  const bool v6 = localHost.find(':') != std::string_view::npos;
  impl->targetHost = v6 ? fmt::format("[{}]:{}", localHost, localPort)
                        : fmt::format("{}:{}", localHost, localPort);
  const std::string url = "http://" + impl->targetHost;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return base::errorf("parse {}: {}", base::quote(url), parsed.error().message());
  // Whatever parses but does not stay the host (a "/" or "@" in it) is not a host either.
  if (parsed->encoded_host_and_port() != impl->targetHost || !parsed->encoded_path().empty() ||
      parsed->has_userinfo())
    return base::errorf("parse {}: invalid host {}", base::quote(url), base::quote(localHost));
  if (localPort < 0 || localPort > 65535)
    return base::errorf("parse {}: invalid port {}", base::quote(url),
                        base::quote(fmt::format(":{}", localPort)));
  impl->dialHost = std::string(localHost);
  impl->dialPort = static_cast<std::uint16_t>(localPort);
  beast::error_code ec;
  auto addr = net::ip::make_address(impl->dialHost, ec);
  if (!ec) impl->dialAddress = addr;
  impl->hostHeader = std::move(hostHeader);
  impl->onRequest = std::move(onRequest);
  impl->limits = limits;

  const tcp::endpoint loopback(net::ip::address_v4::loopback(), 0);
  auto listenErr = [&](const beast::error_code& e) {
    return base::errorf("listen tcp 127.0.0.1:0: {}", lowerFirst(e.message()));
  };
  impl->acceptor.open(loopback.protocol(), ec);
  if (ec) return listenErr(ec);
  impl->acceptor.bind(loopback, ec);
  if (ec) return listenErr(ec);
  impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return listenErr(ec);
  impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return listenErr(ec);

  net::co_spawn(impl->io, impl->acceptLoop(), [](std::exception_ptr) {});
  auto* raw = impl.get();
  impl->thread = std::thread([raw] {
    while (true) {
      try {
        raw->io.run();
        return;
      } catch (...) {
        // A handler that threw must not stop the other connections.
      }
    }
  });
  return std::make_unique<Proxy>(std::move(impl));
}

} // namespace ostrel::inspect
