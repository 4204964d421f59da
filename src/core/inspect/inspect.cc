#include "core/inspect/inspect.h"

// Once Asio's coroutine frame allocator is inlined into the larger coroutines below, GCC pairs
// the frame's class operator new with the free() of the aligned block it really comes from and
// reports a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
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
#include "core/inspect/conn.h"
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
// A response body that fills a whole piece is read on in pieces of this size, the most one read
// of the HTTP parser takes from the socket: half the reads, writes and wake-ups per byte of a
// large download, and only responses that large hold the larger buffer.
constexpr std::size_t kLargeChunk = 64 * 1024;
// A request header may be this large; a streaming proxy caps headers, never bodies.
constexpr std::size_t kRequestHeaderLimit = (1u << 20) + 4096;
// Every header field costs a node of its own once parsed (list and set links, offsets, and the
// allocator's own bookkeeping) beside its text. Charging that against the limit keeps what a
// header holds within twice the limit however short its fields are.
constexpr std::size_t kFieldCost = 64;
// A chunk-size line, extensions included, must be shorter than this.
constexpr std::size_t kMaxChunkLine = 4096;
constexpr std::uint32_t kResponseHeaderLimit = 10u << 20;
// Kept-alive connections to the local server.
constexpr std::size_t kMaxIdleConns = 32;
constexpr auto kIdleConnTimeout = std::chrono::seconds(90);
constexpr auto kDialTimeout = std::chrono::seconds(30);
// Session buffers kept for the next connection.
constexpr std::size_t kMaxPooledBuffers = 64;

// Not the coding itself: echoing it back would be a way to script the visitor's page.
constexpr std::string_view kBadCoding = "Unsupported transfer encoding";
constexpr std::string_view kErrorHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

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

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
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

// The buffers of one visitor connection, pooled by the inspector: a work connection per request
// would otherwise allocate them for every request.
struct Buffers {
  Buffers() {
    in.max_size(kRequestHeaderLimit);
    in.reserve(kChunk);
  }
  beast::flat_buffer in;                          // visitor bytes not yet parsed
  std::unique_ptr<char[]> down{new char[kChunk]}; // local server -> visitor
  std::unique_ptr<char[]> up{new char[kChunk]};   // visitor -> local server
};

HeaderList headerList(const http::fields& h) {
  HeaderList out;
  out.reserve(16);
  for (const auto& f : h) out.emplace_back(f.name_string(), f.value());
  return out;
}

// The visitor's side of one response. The header goes out together with the first piece of body
// (one write for small responses), or on its own when Flush is called before any body.
class ResponseWriter {
public:
  explicit ResponseWriter(base::AnyStream& s) : sock_(s) {}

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

  base::AnyStream& Unwrap() { return sock_; }

private:
  base::AnyStream& sock_;
  http::response<http::buffer_body> msg_;
  std::optional<http::response_serializer<http::buffer_body>> sr_;
};

// The response writer handed to the reverse proxy for one request: remembers the status that
// was sent (200 until one is written) and passes everything else through, with a side copy to
// the exchange's capture when there is one.
class statusRecorder {
public:
  statusRecorder(ResponseWriter& w, ExchangeObserver* xo) : w_(w), xo_(xo) {}

  int status() const { return status_; }
  http::response_header<>& Header() { return w_.Header(); }
  void WriteHeader(int code, bool hasBody) {
    status_ = code;
    auto& h = w_.Header();
    h.result(static_cast<unsigned>(code));
    w_.WriteHeader(hasBody);
    if (xo_) {
      ResponseHead rh;
      rh.status = code;
      rh.reason = h.reason().empty() ? std::string(http::obsolete_reason(h.result()))
                                     : std::string(h.reason());
      rh.headers = headerList(h);
      xo_->response(rh);
    }
  }
  awaitable<beast::error_code> Write(char* data, std::size_t n, bool more) {
    auto ec = co_await w_.Write(data, n, more);
    if (xo_ && n > 0 && !ec) xo_->responseBody(std::string_view(data, n));
    co_return ec;
  }
  awaitable<beast::error_code> Flush() { return w_.Flush(); }
  ResponseWriter& Unwrap() { return w_; }

private:
  ResponseWriter& w_;
  ExchangeObserver* xo_;
  int status_ = 200;
};

} // namespace

class Session;

struct Proxy::Impl {
  explicit Impl(net::io_context& loop) : io(loop), acceptor(std::in_place, loop) {}

  net::io_context& io;
  std::string targetHost; // host and port as the URL has it ("[::1]:3000")
  std::string dialHost;   // without brackets
  std::uint16_t dialPort = 0;
  std::optional<net::ip::address> dialAddress; // set when dialHost is an IP literal
  std::string hostHeader;
  RequestFunc onRequest;
  std::shared_ptr<Observer> observer;
  Limits limits;
  int port = 0;

  // Everything below belongs to the I/O thread.
  bool closing = false;
  bool shutDown = false;
  base::Error closeErr;
  std::unordered_set<Session*> sessions;
  std::vector<std::unique_ptr<Conn>> idle;
  std::vector<std::unique_ptr<Buffers>> freeBuffers;
  std::optional<net::steady_timer> drainTimer;
  // Set once Close or Shutdown has given up on the requests still running.
  std::atomic<bool> silent{false};
  std::optional<tcp::acceptor> acceptor;

  void report(const Entry& e) {
    if (silent.load() || !onRequest) return;
    try {
      onRequest(e);
    } catch (...) {
      // A failing callback must not take the inspector down with it.
    }
  }

  std::unique_ptr<Buffers> takeBuffers() {
    if (freeBuffers.empty()) return std::make_unique<Buffers>();
    auto b = std::move(freeBuffers.back());
    freeBuffers.pop_back();
    return b;
  }
  void giveBuffers(std::unique_ptr<Buffers> b) {
    // A buffer that grew for a large header goes back to the system, not to the pool.
    if (freeBuffers.size() >= kMaxPooledBuffers || b->in.capacity() > 2 * kChunk) return;
    b->in.clear();
    freeBuffers.push_back(std::move(b));
  }

  void sessionEnded(Session* s) {
    sessions.erase(s);
    if (closing && sessions.empty() && drainTimer) drainTimer->cancel();
  }

  awaitable<void> acceptLoop(std::shared_ptr<Impl> self);
  awaitable<base::Error> shutdown();
  void beginShutdown();
  void closeEverything();
  // Drops the I/O objects that belong to the loop, before the loop itself goes.
  void releaseIo() {
    closeEverything();
    acceptor.reset();
    drainTimer.reset();
  }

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

// How reading a request header ended.
enum class HeadRead { Ok, Drop, BadRequest, TooLarge, BadCoding };

} // namespace

class Session : public std::enable_shared_from_this<Session> {
public:
  Session(std::shared_ptr<Proxy::Impl> px, VisitorPtr visitor, std::string peer, bool loopback)
      : px_(std::move(px)), visitor_(std::move(visitor)), peer_(std::move(peer)),
        loopback_(loopback), headerTimer_(visitor_->get_executor()), bufs_(px_->takeBuffers()),
        vbuf_(bufs_->in), down_(bufs_->down.get()), up_(bufs_->up.get()) {
    px_->sessions.insert(this);
  }
  ~Session() {
    px_->giveBuffers(std::move(bufs_));
    px_->sessionEnded(this);
  }

  awaitable<void> run();

  // Shutdown: connections between requests, and upgraded ones, end now; requests in progress
  // finish first.
  void shutdownIdle() {
    if (state_ == State::Idle || state_ == State::Upgraded) closeAll();
  }
  void closeAll() {
    visitor_->close();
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
    int badBody = 0;          // the visitor's body broke its framing: the status to answer
    beast::error_code upErr;  // writing to the local server failed
  };

  void startHeaderTimer() {
    headerTimer_.expires_after(px_->limits.headerTimeout);
    headerTimer_.async_wait([w = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto s = w.lock()) s->visitor_->close();
    });
  }

  // Reads what the visitor sends next into vbuf_, at most max bytes. Bytes count as success
  // even when an error came with them. cancelRead() ends a pending read early.
  awaitable<beast::error_code> readVisitor(std::size_t max) {
    max = std::min(max, vbuf_.max_size() - vbuf_.size());
    if (max == 0) co_return beast::error_code(http::error::buffer_overflow);
    auto [ec, n] = co_await visitor_->async_read_some(
        vbuf_.prepare(max), net::bind_cancellation_slot(cancelRead_.slot(), kTuple));
    vbuf_.commit(n);
    co_return n > 0 ? beast::error_code{} : ec;
  }
  void cancelRead() { cancelRead_.emit(net::cancellation_type::terminal); }

  awaitable<HeadRead> readHeader(RequestParser& p);
  std::string_view checkHeader(const http::request_header<>& req, int& code);
  struct Window {
    std::size_t size; // what the parser may see
    bool full;        // what waits has reached the limit
    bool trailers;    // the last chunk's trailer section, else a chunk-size line
  };
  Window chunkWindow() const;
  awaitable<std::pair<beast::error_code, std::size_t>> readBody(RequestParser& p, Pump& ps);
  awaitable<bool> handle(RequestParser& p);
  awaitable<bool> proxy(RequestParser& p, statusRecorder& rec);
  awaitable<void> pump(RequestParser& p, UpRequest& out, Conn& c, Pump& ps);
  awaitable<void> stopPump(Pump& ps);
  awaitable<bool> errorPage(statusRecorder& rec, const http::request_header<>& req, int code,
                            const std::string& msg, bool bodyRead);
  awaitable<bool> badRequestPage(statusRecorder& rec, const http::request_header<>& req, int code);
  awaitable<void> splice(Conn& c);
  awaitable<void> writeRaw(int code, std::string_view reason, std::string_view body) {
    const std::string text = fmt::format("HTTP/1.1 {} {}{}{}", code, reason, kErrorHeaders, body);
    co_await net::async_write(*visitor_, net::buffer(text), kTuple);
  }

  std::shared_ptr<Proxy::Impl> px_;
  VisitorPtr visitor_;
  std::string peer_;
  bool loopback_;
  net::steady_timer headerTimer_;
  net::cancellation_signal cancelRead_;
  std::unique_ptr<Buffers> bufs_;
  beast::flat_buffer& vbuf_;
  char* down_;                   // local server -> visitor
  char* up_;                     // visitor -> local server
  std::size_t headerCharge_ = 0; // what the request's header counted against the limit
  Conn* conn_ = nullptr;         // the local-server connection of the request in progress
  std::shared_ptr<ExchangeObserver> xo_;
  State state_ = State::Idle;
};

// Reads up to the end of the header and parses it. What the header costs is counted as it
// arrives (its bytes plus kFieldCost per line), so a header of many tiny fields is refused long
// before it is parsed into as many allocations.
awaitable<HeadRead> Session::readHeader(RequestParser& p) {
  std::size_t scanned = 0, lines = 0;
  while (true) {
    const char* data = static_cast<const char*>(vbuf_.data().data());
    const std::size_t size = vbuf_.size();
    std::size_t eom = 0;
    for (; scanned < size && eom == 0; ++scanned) {
      if (data[scanned] != '\n') continue;
      ++lines;
      if (scanned >= 3 && data[scanned - 1] == '\r' && data[scanned - 2] == '\n' &&
          data[scanned - 3] == '\r')
        eom = scanned + 1;
    }
    headerCharge_ = (eom ? eom : size) + lines * kFieldCost;
    if (headerCharge_ > kRequestHeaderLimit) co_return HeadRead::TooLarge;
    if (eom) {
      beast::error_code ec;
      const std::size_t used = p.put(net::buffer(data, eom), ec);
      vbuf_.consume(used);
      if (ec == http::error::header_limit) co_return HeadRead::TooLarge;
      // The parser's own refusal of a Transfer-Encoding (such as "chunked" twice).
      if (ec == http::error::bad_transfer_encoding) co_return HeadRead::BadCoding;
      if (ec || !p.is_header_done()) co_return HeadRead::BadRequest;
      co_return HeadRead::Ok;
    }
    if (size >= kRequestHeaderLimit) co_return HeadRead::TooLarge;
    if (co_await readVisitor(kChunk)) co_return HeadRead::Drop;
  }
}

// Refusals of a parsed header, as the platform's HTTP server answers them: returns the body
// text and sets code, or returns "" when the request may go on.
std::string_view Session::checkHeader(const http::request_header<>& req, int& code) {
  if (req.count(http::field::host) > 1) {
    code = 400;
    return "400 Bad Request";
  }
  // Only one Transfer-Encoding, exactly "chunked", is understood. Anything else would let the
  // body be taken for the next request.
  const auto te = req.count(http::field::transfer_encoding);
  if (te > 1 || (te == 1 && !base::equalFold(req[http::field::transfer_encoding], "chunked"))) {
    code = 501;
    return kBadCoding;
  }
  if (req.version() >= 11 && req.find(http::field::host) == req.end() &&
      targetAuthority(req.target()).empty()) {
    code = 400;
    return "400 Bad Request: missing required Host header";
  }
  return {};
}

awaitable<void> Session::run() {
  auto self = shared_from_this();
  bool first = true;
  while (true) {
    state_ = State::Idle;
    // The header limit runs from the accept for the first request, and from the first byte for
    // later ones: an idle kept-alive connection has no limit.
    if (first) startHeaderTimer();
    if (vbuf_.size() == 0) {
      auto ec = co_await readVisitor(kChunk);
      if (ec || px_->closing) break;
    }
    if (!first) startHeaderTimer();
    state_ = State::Reading;

    RequestParser p;
    p.header_limit(static_cast<std::uint32_t>(kRequestHeaderLimit + 1));
    p.body_limit(boost::none);
    const HeadRead r = co_await readHeader(p);
    headerTimer_.cancel();
    // A timed-out or closed connection is dropped silently; a malformed request is told so.
    if (r == HeadRead::TooLarge) {
      co_await writeRaw(431, "Request Header Fields Too Large",
                        "431 Request Header Fields Too Large");
      break;
    }
    if (r == HeadRead::BadRequest) {
      co_await writeRaw(400, "Bad Request", "400 Bad Request");
      break;
    }
    if (r == HeadRead::BadCoding) {
      co_await writeRaw(501, "Not Implemented", kBadCoding);
      break;
    }
    if (r == HeadRead::Drop) break;
    int code = 0;
    if (auto body = checkHeader(p.get(), code); !body.empty()) {
      co_await writeRaw(code, http::obsolete_reason(static_cast<http::status>(code)), body);
      break;
    }
    state_ = State::Active;
    bool keep = co_await handle(p);
    if (!keep || px_->closing) break;
    first = false;
  }
  headerTimer_.cancel();
  visitor_->close();
}

awaitable<bool> Session::handle(RequestParser& p) {
  const auto startWall = std::chrono::system_clock::now();
  const auto start = Clock::now();
  auto& req = p.get();

  std::uint64_t replayOf = 0;
  if (loopback_) {
    // Only the inspection page, on this computer, marks a request as a replay.
    if (auto it = req.find(kReplayHeader); it != req.end()) {
      const auto v = it->value();
      std::from_chars(v.data(), v.data() + v.size(), replayOf);
      req.erase(kReplayHeader);
    }
  }
  if (px_->observer) {
    RequestHead head;
    head.time = startWall;
    head.remote = firstForwardedFor(req);
    if (head.remote.empty()) head.remote = peer_;
    head.method = std::string(req.method_string());
    head.target = std::string(req.target());
    head.versionMajor = static_cast<int>(req.version() / 10);
    head.versionMinor = static_cast<int>(req.version() % 10);
    head.headers = headerList(req);
    head.replayOf = replayOf;
    try {
      xo_ = px_->observer->begin(head);
    } catch (...) {
      xo_ = nullptr;
    }
  }

  ResponseWriter w(*visitor_);
  statusRecorder rec(w, xo_.get());
  bool keep = co_await proxy(p, rec);

  Entry e;
  e.Time = startWall;
  e.Method = std::string(req.method_string());
  e.Path = requestPath(req.target());
  e.Status = rec.status();
  e.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  e.DurationMS = e.Duration.count() / 1'000'000;
  e.Remote = firstForwardedFor(req);
  if (auto xo = std::exchange(xo_, nullptr)) xo->finished(e);
  px_->report(e);
  co_return keep;
}

// While a chunked body is read, the parser is shown at most this much of what waits: a
// chunk-size line must fit (after the previous chunk's CRLF), and the last chunk's trailer
// section, charged like header fields, must fit in what the header left of the header limit.
Session::Window Session::chunkWindow() const {
  const char* d = static_cast<const char*>(vbuf_.data().data());
  const std::size_t n = vbuf_.size();
  std::size_t i = (n >= 2 && d[0] == '\r' && d[1] == '\n') ? 2 : 0;
  const std::size_t lead = i;
  while (i < n && d[i] == '0') ++i;
  if (i > lead && i < n && !isHex(d[i])) {
    const std::size_t budget =
        kRequestHeaderLimit > headerCharge_ ? kRequestHeaderLimit - headerCharge_ : 0;
    std::size_t charge = 0, j = 0;
    for (; j < n; ++j) {
      charge += 1 + (d[j] == '\n' ? kFieldCost : 0);
      if (charge > budget) break;
    }
    return {j, j < n, true};
  }
  const std::size_t size = lead + kMaxChunkLine - 1;
  return {size, n >= size, false};
}

// Fills up_ with the next piece of the visitor's body. Returns the bytes got (0 with the body
// done), or an error; a body that breaks its framing or limits sets ps.badBody.
awaitable<std::pair<beast::error_code, std::size_t>> Session::readBody(RequestParser& p, Pump& ps) {
  auto& body = p.get().body();
  body.data = up_;
  body.size = kChunk;
  while (true) {
    while (vbuf_.size() > 0 && body.size > 0 && !p.is_done()) {
      const Window w = p.chunked() ? chunkWindow() : Window{vbuf_.size(), false, false};
      beast::error_code ec;
      const std::size_t used =
          p.put(net::buffer(vbuf_.data().data(), std::min(vbuf_.size(), w.size)), ec);
      vbuf_.consume(used);
      if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
      if (ec) {
        ps.badBody = 400;
        co_return std::pair{ec, std::size_t{0}};
      }
      if (used > 0) continue;
      // Nothing taken: an unfinished chunk-size line or trailer section waits. It may grow only
      // as far as its limit.
      if (w.full) {
        ps.badBody = w.trailers ? 431 : 400;
        co_return std::pair{beast::error_code(http::error::header_limit), std::size_t{0}};
      }
      break;
    }
    const std::size_t got = kChunk - body.size;
    if (got > 0 || p.is_done()) co_return std::pair{beast::error_code{}, got};
    if (auto ec = co_await readVisitor(kChunk)) co_return std::pair{ec, std::size_t{0}};
  }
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
    auto [rec, got] = co_await readBody(p, ps);
    if (rec) {
      // The visitor went away (or broke the body's framing) mid-body: the local server's answer
      // is moot.
      ps.visitorGone = ps.badBody == 0;
      c.sock.cancel();
      co_return;
    }
    if (got == 0 && !p.is_done()) continue;
    out.body().data = got ? up_ : nullptr;
    out.body().size = got;
    out.body().more = !p.is_done();
    auto [wec, wn] = co_await http::async_write(c.sock, sr, kTuple);
    if (wec == http::error::need_buffer) wec = {};
    if (wec) {
      ps.upErr = wec;
      co_return;
    }
    if (xo_ && got > 0) xo_->requestBody(std::string_view(up_, got));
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
  // abandoned and the request is reported as cancelled. Bytes that arrive instead belong to the
  // visitor's next request and wait in vbuf_.
  if (!ps.finalHeader && vbuf_.size() == 0) {
    ps.watching = true;
    auto ec = co_await readVisitor(kChunk);
    ps.watching = false;
    if (ec && ec != net::error::operation_aborted && !ps.finalHeader) {
      ps.visitorGone = true;
      c.sock.cancel();
    }
  }
}

awaitable<void> Session::stopPump(Pump& ps) {
  if (!ps.done.isSet()) {
    cancelRead();
    beast::error_code ignored;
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

// The answer to a body that broke its framing, when no response has gone out yet; the
// connection ends with it.
awaitable<bool> Session::badRequestPage(statusRecorder& rec, const http::request_header<>& req,
                                        int code) {
  std::string body =
      fmt::format("{} {}", code, http::obsolete_reason(static_cast<http::status>(code)));
  auto& h = rec.Header();
  h.version(req.version() >= 11 ? 11 : 10);
  h.set(http::field::content_type, "text/plain; charset=utf-8");
  h.set(http::field::content_length, std::to_string(body.size()));
  h.set(http::field::connection, "close");
  rec.WriteHeader(code, true);
  co_await rec.Write(body.data(), body.size(), false);
  co_return false;
}

awaitable<void> Session::splice(Conn& c) {
  using namespace net::experimental::awaitable_operators;
  ExchangeObserver* xo = xo_.get();
  // Bytes that arrived behind the headers belong to the new protocol.
  if (vbuf_.size() > 0) {
    auto [ec, n] = co_await net::async_write(c.sock, vbuf_.data(), kTuple);
    if (ec) co_return;
    if (xo)
      xo->upgradeBytes(
          true, std::string_view(static_cast<const char*>(vbuf_.data().data()), vbuf_.size()));
    vbuf_.consume(vbuf_.size());
  }
  if (c.buf.size() > 0) {
    auto [ec, n] = co_await net::async_write(*visitor_, c.buf.data(), kTuple);
    if (ec) co_return;
    if (xo)
      xo->upgradeBytes(
          false, std::string_view(static_cast<const char*>(c.buf.data().data()), c.buf.size()));
    c.buf.consume(c.buf.size());
  }
  auto up = [&](char* buf) -> awaitable<void> {
    while (true) {
      auto [ec, n] = co_await visitor_->async_read_some(net::buffer(buf, kChunk), kTuple);
      if (n > 0) {
        auto [wec, wn] = co_await net::async_write(c.sock, net::buffer(buf, n), kTuple);
        if (wec) co_return;
        if (xo) xo->upgradeBytes(true, std::string_view(buf, n));
      }
      if (ec) co_return;
    }
  };
  auto down = [&](char* buf) -> awaitable<void> {
    while (true) {
      auto [ec, n] = co_await c.sock.async_read_some(net::buffer(buf, kChunk), kTuple);
      if (n > 0) {
        auto [wec, wn] = co_await net::async_write(*visitor_, net::buffer(buf, n), kTuple);
        if (wec) co_return;
        if (xo) xo->upgradeBytes(false, std::string_view(buf, n));
      }
      if (ec) co_return;
    }
  };
  // Either side ending ends the connection.
  co_await (up(up_) || down(down_));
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

    ps.emplace(visitor_->get_executor());
    net::co_spawn(visitor_->get_executor(), pump(p, out, *conn, *ps),
                  [pp = &*ps, self = shared_from_this()](std::exception_ptr) { pp->done.set(); });

    rp.emplace();
    rp->header_limit(kResponseHeaderLimit);
    rp->body_limit(boost::none);
    if (head) rp->skip(true);
    beast::error_code ec;
    // The pump starts at once and may already have failed without waiting for anything (a body
    // that breaks its framing from its first bytes): then no answer will come.
    if (ps->badBody || ps->visitorGone || ps->upErr)
      ec = ps->upErr ? ps->upErr : beast::error_code(net::error::operation_aborted);
    // Interim answers (such as "100 Continue") are passed on; the final one follows.
    while (!ec) {
      std::size_t n;
      std::tie(ec, n) = co_await http::async_read_header(conn->sock, conn->buf, *rp, kTuple);
      if (ec) break;
      const int code = rp->get().result_int();
      if (code < 100 || code >= 200 || code == 101) break;
      if (req.version() >= 11) {
        http::response<http::empty_body> interim;
        interim.version(11);
        outgoingResponseHeader(rp->get().base(), interim.base());
        auto [wec, wn] = co_await http::async_write(*visitor_, interim, kTuple);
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
      if (ps->watching) cancelRead();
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
    if (ps->badBody) co_return co_await badRequestPage(rec, req, ps->badBody);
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
    else if (!base::equalFold(reqUp, resUp))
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
      if (xo_) xo_->upgraded();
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
  std::unique_ptr<char[]> large;
  char* piece = down_;
  std::size_t pieceSize = kChunk;
  while (visitorOK && !rp->is_done()) {
    rp->get().body().data = piece;
    rp->get().body().size = pieceSize;
    auto [ec, n] = co_await http::async_read_some(conn->sock, conn->buf, *rp, kTuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      upstreamOK = false;
      break;
    }
    const std::size_t got = pieceSize - rp->get().body().size;
    if (got == 0 && !rp->is_done()) continue;
    // Every piece goes out as soon as it arrives: streamed answers are never held back.
    visitorOK = !co_await rec.Write(piece, got, !rp->is_done());
    if (!large && got == kChunk && !rp->is_done()) {
      large.reset(new char[kLargeChunk]);
      piece = large.get();
      pieceSize = kLargeChunk;
      conn->buf.reserve(kLargeChunk);
    }
  }
  // An idle connection keeps no more than a small response needs.
  if (large && conn->buf.size() == 0) {
    conn->buf.shrink_to_fit();
    conn->buf.reserve(kChunk);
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

awaitable<void> Proxy::Impl::acceptLoop(std::shared_ptr<Impl> self) {
  auto delay = std::chrono::milliseconds(0);
  while (acceptor) {
    auto [ec, sock] = co_await acceptor->async_accept(kTuple);
    if (closing || ec == net::error::operation_aborted || ec == net::error::bad_descriptor)
      co_return;
    if (ec) {
      // Out of descriptors or similar: wait a little instead of spinning.
      delay = delay == delay.zero() ? std::chrono::milliseconds(5)
                                    : std::min(delay * 2, std::chrono::milliseconds(1000));
      net::steady_timer t(io, delay);
      co_await t.async_wait(kTuple);
      continue;
    }
    delay = delay.zero();
    beast::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto remote = sock.remote_endpoint(ignored);
    std::string peer = remote.address().is_v6()
                           ? fmt::format("[{}]:{}", remote.address().to_string(), remote.port())
                           : fmt::format("{}:{}", remote.address().to_string(), remote.port());
    auto s = std::make_shared<Session>(self, socketConn(std::move(sock)), std::move(peer), true);
    net::co_spawn(io, s->run(), [s](std::exception_ptr) {});
  }
}

void Proxy::Impl::beginShutdown() {
  closing = true;
  beast::error_code ignored;
  if (acceptor) acceptor->close(ignored);
  for (auto& c : idle) closeSocket(c->sock);
  idle.clear();
  // Copy first: closing a socket never destroys a session here, but stay safe anyway.
  std::vector<Session*> all(sessions.begin(), sessions.end());
  for (auto* s : all) s->shutdownIdle();
}

void Proxy::Impl::closeEverything() {
  closing = true;
  beast::error_code ignored;
  if (acceptor) acceptor->close(ignored);
  for (auto& c : idle) closeSocket(c->sock);
  idle.clear();
  std::vector<Session*> all(sessions.begin(), sessions.end());
  for (auto* s : all) s->closeAll();
}

awaitable<Error> Proxy::Impl::shutdown() {
  if (shutDown) co_return closeErr;
  shutDown = true;
  beginShutdown();
  if (!sessions.empty()) {
    drainTimer.emplace(io, limits.shutdownGrace);
    co_await drainTimer->async_wait(kTuple);
    if (!sessions.empty()) closeErr = base::ErrDeadlineExceeded();
  }
  // Requests still running at the deadline are cut off without a report.
  silent = true;
  closeEverything();
  co_return closeErr;
}

// The loop and thread of an inspector that has a loop of its own.
struct Proxy::OwnLoop {
  net::io_context io{1};
  std::mutex mu;
  bool closed = false;
  base::Error err;
  std::thread thread;
};

Proxy::Proxy(std::shared_ptr<Impl> impl, std::unique_ptr<OwnLoop> own)
    : impl_(std::move(impl)), own_(std::move(own)) {}

Proxy::~Proxy() {
  if (own_) {
    Close();
    // The loop has stopped: its objects can be touched from here.
    impl_->releaseIo();
    impl_.reset();
    own_.reset(); // destroys the sessions still suspended on the loop
    return;
  }
  // On the caller's loop (or after it has ended): whatever still runs is cut off.
  impl_->silent = true;
  impl_->releaseIo();
}

int Proxy::Port() const {
  return impl_->port;
}

awaitable<void> Proxy::Serve(base::StreamPtr conn, std::string peer) {
  auto impl = impl_;
  if (impl->closing) {
    conn->close();
    co_return;
  }
  auto ex = co_await net::this_coro::executor;
  auto s = std::make_shared<Session>(impl, streamConn(std::move(conn), ex), std::move(peer), false);
  co_await s->run();
}

awaitable<base::Error> Proxy::Shutdown() {
  auto impl = impl_;
  co_return co_await impl->shutdown();
}

base::Error Proxy::Close() {
  if (!own_) return impl_->closeErr;
  std::lock_guard lock(own_->mu);
  if (own_->closed) return own_->err;
  own_->closed = true;
  std::promise<base::Error> done;
  auto fut = done.get_future();
  net::co_spawn(own_->io, impl_->shutdown(), [&done](std::exception_ptr ep, base::Error err) {
    done.set_value(ep ? base::Error::New("inspector shutdown failed") : std::move(err));
  });
  own_->err = fut.get();
  own_->io.stop();
  if (own_->thread.joinable()) own_->thread.join();
  return own_->err;
}

namespace {

Result<std::shared_ptr<Proxy::Impl>> newImpl(net::io_context& loop, Settings s) {
  auto impl = std::make_shared<Proxy::Impl>(loop);
  const std::string_view localHost = s.localHost;
  const int localPort = s.localPort;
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
  impl->hostHeader = std::move(s.hostHeader);
  impl->onRequest = std::move(s.onRequest);
  impl->observer = std::move(s.observer);
  impl->limits = s.limits;

  const tcp::endpoint loopback(net::ip::address_v4::loopback(), 0);
  auto listenErr = [&](const beast::error_code& e) {
    return base::errorf("listen tcp 127.0.0.1:0: {}", lowerFirst(e.message()));
  };
  auto& acc = *impl->acceptor;
  acc.open(loopback.protocol(), ec);
  if (ec) return listenErr(ec);
  acc.bind(loopback, ec);
  if (ec) return listenErr(ec);
  acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return listenErr(ec);
  impl->port = acc.local_endpoint(ec).port();
  if (ec) return listenErr(ec);
  return impl;
}

void startServing(const std::shared_ptr<Proxy::Impl>& impl) {
  net::co_spawn(impl->io, impl->acceptLoop(impl), [](std::exception_ptr) {});
  if (impl->observer) {
    // Before the first request can be seen: the loop has not turned yet.
    net::post(impl->io, [impl] {
      try {
        impl->observer->listening(impl->port);
      } catch (...) {
      }
    });
  }
}

} // namespace

Result<std::unique_ptr<Proxy>> Start(net::io_context& loop, Settings settings) {
  auto impl = newImpl(loop, std::move(settings));
  if (!impl) return impl.error();
  startServing(*impl);
  return std::make_unique<Proxy>(std::move(*impl));
}

Result<std::unique_ptr<Proxy>> Start(std::string_view localHost, int localPort,
                                     std::string hostHeader, RequestFunc onRequest, Limits limits,
                                     std::shared_ptr<Observer> observer) {
  auto own = std::make_unique<Proxy::OwnLoop>();
  Settings s{std::string(localHost), localPort,           std::move(hostHeader),
             std::move(onRequest),   std::move(observer), limits};
  auto impl = newImpl(own->io, std::move(s));
  if (!impl) return impl.error();
  startServing(*impl);
  auto* io = &own->io;
  own->thread = std::thread([io] {
    while (true) {
      try {
        io->run();
        return;
      } catch (...) {
        // A handler that threw must not stop the other connections.
      }
    }
  });
  return std::make_unique<Proxy>(std::move(*impl), std::move(own));
}

} // namespace ostrel::inspect
