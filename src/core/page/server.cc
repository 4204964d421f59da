// The page's HTTP server: the page and its assets, the JSON API, the event stream, replays,
// /metrics and /healthz. Everything here runs on the I/O thread of the tunnel runner.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/async.h"
#include "base/build_config.h"
#include "base/strings.h"
#include "core/inspect/headers.h"
#include "core/page/assets.h"
#include "core/page/body.h"
#include "core/page/curl.h"
#include "core/page/guard.h"
#include "core/page/har.h"
#include "core/page/metrics.h"
#include "core/page/page.h"
#include "core/page/views.h"

namespace ostrel::page {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using net::awaitable;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

// Awaiting with this yields the error code in a tuple instead of throwing it.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// A request to the page (header and body) must arrive within this time.
constexpr auto kReadTimeout = std::chrono::seconds(30);
// Largest request header the parser accepts, in bytes.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// An edited replay carries a body of up to the capture limit, base64 in JSON.
constexpr std::uint64_t kBodyLimit = 4u << 20;
// Connections accepted beyond this many are closed at once.
constexpr std::size_t kMaxConnections = 64;
// Live updates of running exchanges are sent at most this often.
constexpr auto kProgressInterval = std::chrono::milliseconds(250);
// A quiet event stream sends a comment this often, so that a closed page is noticed.
constexpr auto kPingInterval = std::chrono::seconds(20);
// A page that does not read its events is dropped (its browser reconnects and reloads).
constexpr std::size_t kMaxQueued = 8u << 20;
// Replays whose answers are still being drained; more are refused with 429.
constexpr std::size_t kMaxReplays = 16;
constexpr auto kReplayTimeout = std::chrono::seconds(10);
// Requests listed when the query gives no limit.
constexpr std::size_t kDefaultListLimit = 200;

// For the page's own HTML: scripts, styles and fetches only from the page's origin.
constexpr std::string_view kPageCSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// For everything else: nothing may load or run, and a document opened directly is sandboxed.
constexpr std::string_view kDataCSP = "default-src 'none'; frame-ancestors 'none'; sandbox";

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Completion handler of every co_spawn: an exception that escapes a coroutine is printed instead
// of ending the program.
void logEscape(std::exception_ptr ep) {
  if (!ep) return;
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "inspection page: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "inspection page: unknown failure\n");
  }
}

Response respond(http::status status, std::string body, std::string_view type,
                 std::string_view csp = kDataCSP) {
  // Version 11 is HTTP/1.1; session() replaces it with the request's version.
  Response r{status, 11};
  r.set(http::field::content_type, type);
  r.set(http::field::cache_control, "no-store");
  r.set("X-Content-Type-Options", "nosniff");
  r.set("Referrer-Policy", "no-referrer");
  r.set("X-Frame-Options", "DENY");
  r.set("Cross-Origin-Resource-Policy", "same-origin");
  r.set("Cross-Origin-Opener-Policy", "same-origin");
  r.set("Content-Security-Policy", csp);
  r.body() = std::move(body);
  return r;
}

Response jsonResponse(http::status status, const json& j) {
  return respond(status, jsonText(j), "application/json; charset=utf-8");
}

Response apiError(http::status status, std::string message) {
  return jsonResponse(status, json{{"error", std::move(message)}});
}

Response textResponse(http::status status, std::string body) {
  return respond(status, std::move(body), "text/plain; charset=utf-8");
}

// The token characters of HTTP; method and header names must consist of them.
bool tchar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!tchar(c)) return false;
  return true;
}

// Control characters other than tab, and DEL, are refused; CR and LF are among them, so a value
// cannot begin another field.
bool fieldValue(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// Either "*" or a path starting with '/'; bytes of 0x80 and above pass.
bool requestTarget(std::string_view s) {
  if (s == "*") return true;
  if (s.empty() || s[0] != '/') return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

// Fields of the captured request that must not be sent again as they were: they describe the
// visitor's connection, or the new message's framing.
bool replaySkips(std::string_view name) {
  static constexpr std::string_view kSkip[] = {"content-length", "transfer-encoding", "connection",
                                               "keep-alive",     "proxy-connection",  "te",
                                               "trailer",        "upgrade",           "expect"};
  for (auto s : kSkip)
    if (base::equalFold(name, s)) return true;
  // The replay marker is skipped here because replay() sets a fresh one.
  return base::equalFold(name, inspect::kReplayHeader);
}

std::optional<std::uint64_t> parseID(std::string_view s) {
  // At most 19 digits fit below 2^64, so stoull cannot overflow; an empty or signed text gives
  // nullopt.
  if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != s.npos)
    return std::nullopt;
  return std::stoull(std::string(s));
}

// A one-page client of the event stream: what is waiting to be written, and the writer's wake-up.
struct Subscriber {
  // Holds a reference to the socket, which must outlive the subscriber; events() erases it before
  // the socket goes.
  Subscriber(tcp::socket& s) : sock(s), wake(s.get_executor()) {}
  tcp::socket& sock;
  net::steady_timer wake;
  std::deque<std::string> queue;
  std::size_t bytes = 0;
  bool closed = false;

  // bytes counts what waits since the last write; the event that pushes it over kMaxQueued closes
  // the subscriber instead of being sent.
  void push(std::string event) {
    if (closed) return;
    bytes += event.size();
    queue.push_back(std::move(event));
    if (bytes > kMaxQueued) {
      close();
      return;
    }
    // Cancelling the timer wakes a writer waiting for its ping interval.
    wake.cancel();
  }
  // Idempotent; shutdown and close end both the writer and the watcher.
  void close() {
    if (closed) return;
    closed = true;
    beast::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    wake.cancel();
  }
};

std::string event(std::string_view name, const json& data) {
  // The event-stream format: a named event, one data line, then a blank line.
  return fmt::format("event: {}\ndata: {}\n\n", name, jsonText(data));
}

} // namespace

// State shared by the Page and its server; tunnels, store and health need no lock of their own
// here.
struct Page::Shared {
  std::vector<TunnelInfo> tunnels;
  std::shared_ptr<Store> store;
  Health health;

  std::mutex mu; // guards what follows: the runner reports from its own thread
  std::map<std::string, int, std::less<>> inspectorPorts;
  net::io_context* io = nullptr;       // while a server runs
  std::function<void()> statusChanged; // the running server's, called on io

  Shared(std::vector<TunnelInfo> t, CaptureLimits limits)
      : tunnels(t), store(Store::create(limits)), health([&] {
          std::vector<std::string> names;
          for (const auto& x : t) names.push_back(x.name);
          return names;
        }()) {}

  // Linear search; an unknown tunnel gives "", which harLog replaces with the visitor's Host.
  std::string publicURL(const std::string& tunnel) const {
    for (const auto& t : tunnels)
      if (t.name == tunnel) return t.publicURL;
    return "";
  }
  // 0 when the tunnel's inspector has not reported a port; replay() answers 503 then.
  int inspectorPort(const std::string& tunnel) {
    std::lock_guard lock(mu);
    auto it = inspectorPorts.find(tunnel);
    return it == inspectorPorts.end() ? 0 : it->second;
  }
};

namespace {

// Kept alive by the shared_ptr that each coroutine and callback holds through shared_from_this or
// a locked weak_ptr.
class Server : public std::enable_shared_from_this<Server> {
public:
  Server(net::io_context& io, std::shared_ptr<Page::Shared> sh, tcp::acceptor acceptor,
         std::vector<std::string> allowed)
      : io_(io), sh_(std::move(sh)), acceptor_(std::move(acceptor)), allowed_(std::move(allowed)),
        flush_(io) {}

  ~Server() {
    std::lock_guard lock(sh_->mu);
    // Unhooks only when the shared state still points at this server's io, so a later server on
    // another io stays hooked.
    if (sh_->io == &io_) {
      sh_->io = nullptr;
      sh_->statusChanged = nullptr;
    }
  }

  void start(base::Context ctx) {
    auto self = shared_from_this();
    std::weak_ptr<Server> weak = self;
    // Weak pointers keep the store and the runner's thread from holding the server alive after
    // stop().
    sh_->store->setListener([weak](Store::Change c, const Exchange* x) {
      if (auto s = weak.lock()) s->onChange(c, x);
    });
    {
      std::lock_guard lock(sh_->mu);
      sh_->io = &io_;
      sh_->statusChanged = [weak] {
        if (auto s = weak.lock()) s->broadcast(event("status", s->statusJSON()));
      };
    }
    // The accept loop and the context watcher both run on io_, the one thread that touches the
    // sets below.
    net::co_spawn(io_, acceptLoop(), logEscape);
    // The run's end closes the page; waiting on the context keeps the server alive until then.
    net::co_spawn(
        io_,
        [self, ctx]() -> awaitable<void> {
          co_await base::waitDone(ctx);
          self->stop();
        },
        logEscape);
  }

  void stop() {
    // Idempotent: the context watcher calls it once, and a second call does nothing.
    if (stopped_) return;
    stopped_ = true;
    sh_->store->setListener(nullptr);
    beast::error_code ignored;
    acceptor_.close(ignored);
    // Cancelling the progress timer drops any flush that is due; closing every socket makes its
    // pending operation end, so each coroutine finishes and releases the server.
    flush_.cancel();
    for (auto* s : conns_) {
      s->shutdown(tcp::socket::shutdown_both, ignored);
      s->close(ignored);
    }
    for (const auto& sub : subs_) sub->close();
    for (auto* s : replays_) s->close(ignored);
  }

private:
  awaitable<void> acceptLoop();
  awaitable<void> session(tcp::socket sock);
  awaitable<Response> handle(Request& req, const std::string& local);
  awaitable<void> events(tcp::socket& sock);
  awaitable<Response> replay(std::uint64_t id, const json& edits);
  awaitable<void> drain(std::shared_ptr<beast::tcp_stream> s);

  Response list(const boost::urls::url_view& u);
  Response one(std::uint64_t id, std::string_view what);
  json infoJSON();
  json statusJSON();
  Response health();

  void onChange(Store::Change c, const Exchange* x);
  void broadcast(const std::string& ev) {
    // Copy: a subscriber that is too far behind is closed (and removed) while we go.
    auto subs = subs_;
    for (const auto& s : subs) s->push(ev);
  }
  void flushProgress();

  net::io_context& io_;
  std::shared_ptr<Page::Shared> sh_;
  tcp::acceptor acceptor_;
  std::vector<std::string> allowed_;
  bool stopped_ = false;
  std::set<tcp::socket*> conns_;
  std::set<std::shared_ptr<Subscriber>> subs_;
  std::set<tcp::socket*> replays_;
  std::set<std::uint64_t> dirty_;
  net::steady_timer flush_;
  bool flushArmed_ = false;
};

awaitable<void> Server::acceptLoop() {
  auto self = shared_from_this();
  while (!stopped_) {
    auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
    // A closed acceptor ends the loop; other errors are retried.
    if (stopped_ || ec == net::error::operation_aborted || ec == net::error::bad_descriptor)
      co_return;
    if (ec) {
      // Out of descriptors or similar: a short pause instead of a busy loop.
      net::steady_timer t(io_, std::chrono::milliseconds(100));
      co_await t.async_wait(kTuple);
      continue;
    }
    // The accepted socket is destroyed at the end of this pass, which closes it.
    if (conns_.size() >= kMaxConnections) continue; // the socket closes as it goes
    net::co_spawn(io_, session(std::move(sock)), logEscape);
  }
}

awaitable<void> Server::session(tcp::socket sock) {
  auto self = shared_from_this();
  beast::error_code ec;
  // The socket's own address becomes one more allowed Host, so the page also answers when opened
  // by that address.
  const auto ep = sock.local_endpoint(ec);
  if (ec) co_return;
  const std::string local = localHost(ep.address().to_string(), ep.port(), ep.address().is_v6());
  beast::tcp_stream stream(std::move(sock));
  tcp::socket* raw = &stream.socket();
  conns_.insert(raw);
  // Removes the socket from conns_ on every way out of the coroutine, exceptions included, so
  // stop() never touches a freed socket.
  struct Unregister {
    std::set<tcp::socket*>& set;
    tcp::socket* s;
    ~Unregister() { set.erase(s); }
  } unregister{conns_, raw};

  beast::flat_buffer buf;
  while (!stopped_) {
    // A fresh parser per request; buf carries over bytes of a pipelined next request.
    http::request_parser<http::string_body> p;
    p.header_limit(kHeaderLimit);
    p.body_limit(kBodyLimit);
    stream.expires_after(kReadTimeout);
    auto [rec, rn] = co_await http::async_read(stream, buf, p, kTuple);
    if (rec) break;
    // No deadline while the request is handled, since a replay may wait for the inspector.
    stream.expires_never();
    Request req = p.release();
    // Only a GET of exactly /api/events with an allowed Host turns the connection into an event
    // stream; it closes when the stream ends.
    const bool isEvents = req.target() == "/api/events" && req.method() == http::verb::get &&
                          hostAllowed(req[http::field::host], allowed_);
    if (isEvents) {
      co_await events(stream.socket());
      break;
    }
    Response res = co_await handle(req, local);
    res.version(req.version());
    res.keep_alive(req.keep_alive() && !stopped_);
    // HEAD gets the length of the body that GET would send, and only the header is written.
    if (req.method() == http::verb::head) {
      res.content_length(res.body().size());
      res.body().clear();
      http::response_serializer<http::string_body> sr(res);
      stream.expires_after(kReadTimeout);
      auto [wec, wn] = co_await http::async_write_header(stream, sr, kTuple);
      if (wec) break;
    } else {
      res.prepare_payload();
      stream.expires_after(kReadTimeout);
      auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
      if (wec) break;
    }
    // Ends after an answer that does not keep the connection, including every answer given after
    // stop().
    if (!res.keep_alive()) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
}

awaitable<Response> Server::handle(Request& req, const std::string& local) {
  // The page answers only under its own name: a foreign Host is a web site reaching in through
  // a name that it points at this computer (DNS rebinding).
  auto allowed = allowed_;
  allowed.push_back(local);
  if (!hostAllowed(req[http::field::host], allowed))
    co_return textResponse(http::status::forbidden,
                           "forbidden: open the page at " + allowed_.front() + "\n");

  auto u = boost::urls::parse_origin_form(req.target());
  if (!u) co_return textResponse(http::status::bad_request, "bad request\n");
  const std::string path = u->path();
  const auto method = req.method();
  const bool get = method == http::verb::get || method == http::verb::head;
  const bool post = method == http::verb::post;

  auto wrongMethod = [&](const char* allow) {
    Response r = textResponse(http::status::method_not_allowed, "method not allowed\n");
    r.set(http::field::allow, allow);
    return r;
  };

  // Every POST, whatever its path, must pass both checks before routing.
  if (post) {
    // Changing actions come from the page itself: same origin, a JSON body (which a form of
    // another site cannot send without a preflight that is never answered).
    auto origin = req.find(http::field::origin);
    if (!originAllowed(origin == req.end() ? "" : origin->value(), origin != req.end(), allowed))
      co_return apiError(http::status::forbidden, "forbidden: foreign origin");
    auto type = req[http::field::content_type];
    // Compares the media type up to any ';' parameters, exactly and with case, so
    // "application/json; charset=utf-8" passes.
    if (type.substr(0, type.find(';')) != "application/json")
      co_return apiError(http::status::unsupported_media_type,
                         "send the request body as application/json");
  }

  // Assets come first, so an asset path takes precedence over any route below.
  if (auto a = findAsset(path)) {
    if (!get) co_return wrongMethod("GET, HEAD");
    co_return respond(http::status::ok, std::string(a->body), a->type,
                      a->page ? kPageCSP : kDataCSP);
  }
  if (path == "/healthz") {
    if (!get) co_return wrongMethod("GET, HEAD");
    co_return health();
  }
  if (path == "/metrics") {
    if (!get) co_return wrongMethod("GET, HEAD");
    co_return respond(http::status::ok,
                      prometheusText(sh_->store->metrics(), sh_->health.snapshot()),
                      "text/plain; version=0.0.4; charset=utf-8");
  }
  if (path == "/api/info") {
    if (!get) co_return wrongMethod("GET, HEAD");
    co_return jsonResponse(http::status::ok, infoJSON());
  }
  if (path == "/api/requests") {
    if (!get) co_return wrongMethod("GET, HEAD");
    co_return list(*u);
  }
  if (path == "/api/har") {
    if (!get) co_return wrongMethod("GET, HEAD");
    // A snapshot of the held exchanges; the shared pointers keep each one alive while the export
    // is built.
    std::vector<std::shared_ptr<const Exchange>> all(sh_->store->exchanges().begin(),
                                                     sh_->store->exchanges().end());
    auto har = harLog(
        all, [this](const std::string& t) { return sh_->publicURL(t); }, Clock::now());
    Response r = respond(http::status::ok, jsonText(har, 2), "application/json; charset=utf-8");
    r.set(http::field::content_disposition, "attachment; filename=\"ostrel-requests.har\"");
    co_return r;
  }
  if (path == "/api/clear") {
    if (!post) co_return wrongMethod("POST");
    sh_->store->clear();
    co_return jsonResponse(http::status::ok, json{{"cleared", true}});
  }
  constexpr std::string_view kOne = "/api/requests/";
  // /api/requests/ID, optionally followed by /curl, /har or /replay.
  if (path.rfind(kOne, 0) == 0) {
    std::string_view rest = std::string_view(path).substr(kOne.size());
    auto slash = rest.find('/');
    auto id = parseID(rest.substr(0, slash));
    std::string_view what = slash == rest.npos ? "" : rest.substr(slash + 1);
    if (id && what == "replay") {
      if (!post) co_return wrongMethod("POST");
      // Parses without throwing; bad JSON comes back as a discarded value.
      auto edits = json::parse(req.body(), nullptr, false);
      if (edits.is_discarded() || !edits.is_object())
        co_return apiError(http::status::bad_request, "the body must be a JSON object");
      co_return co_await replay(*id, edits);
    }
    if (id && (what.empty() || what == "curl" || what == "har")) {
      if (!get) co_return wrongMethod("GET, HEAD");
      co_return one(*id, what);
    }
  }
  // Unknown paths under /api/ get a JSON error, all others plain text.
  if (path.rfind("/api/", 0) == 0) co_return apiError(http::status::not_found, "not found");
  co_return textResponse(http::status::not_found, "not found\n");
}

Response Server::health() {
  const auto tunnels = sh_->health.snapshot();
  std::string body;
  for (const auto& t : tunnels) {
    // With a single tunnel only its phase is written, e.g. "running"; with several, each line
    // starts with the name, e.g. "web error: refused".
    body += tunnels.size() == 1 ? t.phase : t.name + " " + t.phase;
    if (!t.error.empty()) body += ": " + t.error;
    body += "\n";
  }
  // 200 only while every tunnel is running, 503 otherwise, including a run with no tunnels.
  return textResponse(sh_->health.online() ? http::status::ok : http::status::service_unavailable,
                      body);
}

json Server::statusJSON() {
  json a = json::array();
  for (const auto& t : sh_->health.snapshot()) {
    json j;
    j["name"] = t.name;
    j["public_url"] = sh_->publicURL(t.name);
    j["phase"] = t.phase;
    j["error"] = t.error;
    a.push_back(std::move(j));
  }
  return json{{"tunnels", std::move(a)}};
}

json Server::infoJSON() {
  json j = statusJSON();
  j["version"] = build::kVersion;
  const auto& l = sh_->store->limits();
  j["limits"] =
      json{{"body_bytes", l.bodyBytes}, {"requests", l.exchanges}, {"total_bytes", l.totalBytes}};
  return j;
}

Response Server::list(const boost::urls::url_view& u) {
  std::size_t limit = kDefaultListLimit;
  std::string text, status;
  for (auto p : u.params()) {
    if (p.key == "limit") {
      auto n = parseID(p.value);
      if (!n) return apiError(http::status::bad_request, "limit must be a whole number");
      // Capped at 100000; limit=0 returns only the counts.
      limit = static_cast<std::size_t>(std::min<std::uint64_t>(*n, 100000));
    } else if (p.key == "q") {
      text = p.value;
    } else if (p.key == "status") {
      status = p.value;
    }
  }
  const auto now = Clock::now();
  const auto& all = sh_->store->exchanges();
  json items = json::array();
  std::size_t matched = 0;
  // Newest first; matched counts every match, while items stops at limit.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (!matches(**it, text, status)) continue;
    ++matched;
    if (items.size() < limit) items.push_back(summaryJSON(**it, now));
  }
  json j;
  j["requests"] = std::move(items);
  j["matched"] = matched;
  // held and held_bytes describe the whole store, not just the matches.
  j["held"] = all.size();
  j["held_bytes"] = sh_->store->heldBytes();
  return jsonResponse(http::status::ok, j);
}

Response Server::one(std::uint64_t id, std::string_view what) {
  auto x = sh_->store->find(id);
  // An id that was never used and one already dropped from the store get the same 404.
  if (!x) return apiError(http::status::not_found, fmt::format("request #{} is not held", id));
  if (what == "curl")
    return textResponse(http::status::ok, curlCommand(*x, sh_->publicURL(x->tunnel)));
  if (what == "har") {
    auto har = harLog(
        {x}, [this](const std::string& t) { return sh_->publicURL(t); }, Clock::now());
    Response r = respond(http::status::ok, jsonText(har, 2), "application/json; charset=utf-8");
    r.set(http::field::content_disposition,
          fmt::format("attachment; filename=\"ostrel-request-{}.har\"", id));
    return r;
  }
  return jsonResponse(http::status::ok, detailJSON(*x, Clock::now()));
}

awaitable<void> Server::events(tcp::socket& sock) {
  using namespace net::experimental::awaitable_operators;
  auto self = shared_from_this();
  auto sub = std::make_shared<Subscriber>(sock);
  subs_.insert(sub);
  // The header is written by hand because the answer never ends; "retry: 2000" asks the browser to
  // reconnect after two seconds.
  sub->push(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
      "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n"
      "retry: 2000\n\n");
  sub->push(event("status", statusJSON()));

  auto writer = [](std::shared_ptr<Subscriber> s) -> awaitable<void> {
    while (!s->closed) {
      if (s->queue.empty()) {
        s->wake.expires_after(kPingInterval);
        auto [ec] = co_await s->wake.async_wait(kTuple);
        // A cancelled wait means new events; an expired one with nothing queued sends a comment
        // line, which the browser ignores.
        if (!ec && s->queue.empty()) s->queue.push_back(": ping\n\n");
        continue;
      }
      std::string out;
      // Batches everything queued into one write and resets the byte count for push().
      for (auto& e : s->queue) out += e;
      s->queue.clear();
      s->bytes = 0;
      auto [ec, n] = co_await net::async_write(s->sock, net::buffer(out), kTuple);
      if (ec) break;
    }
  };
  // The page never sends anything on this connection: a read that ends means it went away.
  auto watch = [](std::shared_ptr<Subscriber> s) -> awaitable<void> {
    char b[256];
    while (true) {
      auto [ec, n] = co_await s->sock.async_read_some(net::buffer(b), kTuple);
      if (ec) break;
    }
  };
  try {
    // Whichever side ends first cancels the other; a write error or the page going away both end
    // the stream.
    co_await (writer(sub) || watch(sub));
  } catch (const boost::system::system_error&) {
    // Cancelled by the other side of the race.
  }
  sub->close();
  // Runs after both sides are done, so neither uses the subscriber afterwards.
  subs_.erase(sub);
}

void Server::onChange(Store::Change c, const Exchange* x) {
  // With no one listening, pending progress is dropped; a later subscriber starts from the list
  // API anyway.
  if (subs_.empty()) {
    dirty_.clear();
    return;
  }
  switch (c) {
  case Store::Change::Added:
  case Store::Change::Finished:
    // An added or finished exchange is sent at once, which makes any queued progress for it moot.
    dirty_.erase(x->id);
    broadcast(event("entry", summaryJSON(*x, Clock::now())));
    break;
  case Store::Change::Progress:
    dirty_.insert(x->id);
    // Progress is coalesced: one timer per kProgressInterval, and every exchange marked in the
    // meantime is sent once when it fires.
    if (!flushArmed_) {
      flushArmed_ = true;
      flush_.expires_after(kProgressInterval);
      flush_.async_wait([weak = weak_from_this()](beast::error_code ec) {
        if (auto s = weak.lock()) {
          // Cleared even when stop() cancelled the wait, but only a timer that expired flushes.
          s->flushArmed_ = false;
          if (!ec) s->flushProgress();
        }
      });
    }
    break;
  case Store::Change::Removed:
    dirty_.erase(x->id);
    broadcast(event("removed", json{{"id", x->id}}));
    break;
  case Store::Change::Cleared:
    dirty_.clear();
    broadcast(event("cleared", json::object()));
    break;
  }
}

void Server::flushProgress() {
  const auto now = Clock::now();
  for (auto id : dirty_)
    if (auto x = sh_->store->find(id)) broadcast(event("entry", summaryJSON(*x, now)));
  dirty_.clear();
}

awaitable<Response> Server::replay(std::uint64_t id, const json& edits) {
  auto x = sh_->store->find(id);
  if (!x) co_return apiError(http::status::not_found, fmt::format("request #{} is not held", id));
  const int port = sh_->inspectorPort(x->tunnel);
  if (port == 0)
    co_return apiError(http::status::service_unavailable,
                       "replay is not available: the tunnel's inspector is not running");
  // Both an exchange that did switch protocols and a request that asked to (an Upgrade header) are
  // refused.
  if (x->upgraded || !inspect::upgradeType([&] {
                        http::fields f;
                        for (const auto& [k, v] : x->request.headers) f.insert(k, v);
                        return f;
                      }())
                          .empty())
    co_return apiError(http::status::conflict,
                       "a connection that switched protocols cannot be sent again");

  // A missing or null key keeps the captured value; a key of another type than string gives
  // nullopt, which the callers turn into 400.
  auto str = [&](const char* key, const std::string& def) -> std::optional<std::string> {
    auto it = edits.find(key);
    if (it == edits.end() || it->is_null()) return def;
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto method = str("method", x->request.method);
  auto target = str("path", x->request.target);
  if (!method || !token(*method))
    co_return apiError(http::status::bad_request, "method must be an HTTP token");
  if (!target || !requestTarget(*target))
    co_return apiError(http::status::bad_request,
                       "path must start with \"/\" and hold no spaces or control characters");

  inspect::HeaderList headers = x->request.headers;
  // A headers array replaces the captured headers entirely; an empty array sends none of them.
  if (auto it = edits.find("headers"); it != edits.end() && !it->is_null()) {
    if (!it->is_array())
      co_return apiError(http::status::bad_request, "headers must be [name, value] pairs");
    headers.clear();
    for (const auto& h : *it) {
      if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string())
        co_return apiError(http::status::bad_request, "headers must be [name, value] pairs");
      auto name = h[0].get<std::string>();
      auto value = h[1].get<std::string>();
      if (!token(name) || !fieldValue(value))
        co_return apiError(http::status::bad_request,
                           fmt::format("invalid header {}", base::quote(name)));
      headers.emplace_back(std::move(name), std::move(value));
    }
  }

  std::string body = x->requestBody.data;
  bool bodyEdited = false;
  // "body" wins when both "body" and "body_base64" are given.
  if (auto it = edits.find("body"); it != edits.end() && !it->is_null()) {
    if (!it->is_string()) co_return apiError(http::status::bad_request, "body must be a string");
    body = it->get<std::string>();
    bodyEdited = true;
  } else if (auto b64 = edits.find("body_base64"); b64 != edits.end() && !b64->is_null()) {
    auto d = b64->is_string() ? base64Decode(b64->get<std::string>()) : std::nullopt;
    if (!d) co_return apiError(http::status::bad_request, "body_base64 is not valid base64");
    body = std::move(*d);
    bodyEdited = true;
  }
  // A body cut at capture cannot be sent again unchanged; an edited one can.
  if (!bodyEdited && x->requestBody.truncated())
    co_return apiError(http::status::conflict,
                       fmt::format("only the first {} of {} bytes of the body were captured; "
                                   "edit the body to send it again",
                                   x->requestBody.data.size(), x->requestBody.size));
  // Checked after validation, so a bad edit gets 400 even while the limit is reached.
  if (replays_.size() >= kMaxReplays)
    co_return apiError(http::status::too_many_requests, "too many replays are still running");

  Request out;
  out.method_string(*method);
  out.target(*target);
  out.version(11);
  bool host = false;
  for (const auto& [k, v] : headers) {
    if (replaySkips(k)) continue;
    if (beast::iequals(k, "host")) host = true;
    out.insert(k, v);
  }
  // The captured Host is added only when the header list sent has none.
  if (!host) out.set(http::field::host, x->requestHeader("Host"));
  out.set(inspect::kReplayHeader, std::to_string(id));
  out.set(http::field::connection, "close");
  out.body() = std::move(body);
  // Content-Length is set when there is a body or the original had one, so an emptied body still
  // sends Content-Length: 0.
  if (!out.body().empty() || x->requestBody.size > 0) out.content_length(out.body().size());

  auto s = std::make_shared<beast::tcp_stream>(io_);
  // Registered before connecting so that stop() can close it while the connect or write waits.
  replays_.insert(&s->socket());
  // One ten-second deadline covers both the connect and the write.
  s->expires_after(kReplayTimeout);
  auto [cec] = co_await s->async_connect(
      tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port)), kTuple);
  beast::error_code wec = cec;
  if (!cec) std::tie(wec, std::ignore) = co_await http::async_write(*s, out, kTuple);
  // A failed connect skips the write and reports its own error here.
  if (wec) {
    replays_.erase(&s->socket());
    co_return apiError(http::status::bad_gateway,
                       fmt::format("cannot reach the inspector: {}", wec.message()));
  }
  net::co_spawn(io_, drain(s), logEscape);
  // Answers 202 without waiting for the local server; the replay shows up through the store as the
  // inspector records it.
  co_return jsonResponse(http::status::accepted, json{{"replay_of", id}});
}

// Reads the replay's answer to its end: the inspector records it as it passes; the page only
// needs the connection to go on until the local server is done.
awaitable<void> Server::drain(std::shared_ptr<beast::tcp_stream> s) {
  auto self = shared_from_this();
  // The answer may take as long as the local server needs; only stop() or the connection's end
  // ends the read loop.
  s->expires_never();
  char buf[16384];
  while (!stopped_) {
    auto [ec, n] = co_await s->socket().async_read_some(net::buffer(buf), kTuple);
    if (ec) break;
  }
  replays_.erase(&s->socket());
  beast::error_code ignored;
  s->socket().close(ignored);
}

} // namespace

Page::Page(std::vector<TunnelInfo> tunnels, CaptureLimits limits)
    : shared_(std::make_shared<Shared>(std::move(tunnels), limits)) {}

Page::~Page() = default;

namespace {

// The capture hook of one tunnel, which also learns where its inspector listens.
class PageObserver final : public inspect::Observer {
public:
  // Members are initialised in declaration order, so tunnel_ copies the name before capture_'s
  // initialiser moves it away.
  PageObserver(std::shared_ptr<Page::Shared> sh, std::string tunnel)
      : sh_(std::move(sh)), tunnel_(tunnel), capture_(sh_->store->observer(std::move(tunnel))) {}
  // Records the inspector's port, as setInspectorPort does.
  void listening(int port) override {
    std::lock_guard lock(sh_->mu);
    sh_->inspectorPorts[tunnel_] = port;
  }
  std::shared_ptr<inspect::ExchangeObserver> begin(const inspect::RequestHead& head) override {
    // Every exchange goes on to the store's own capture hook for this tunnel.
    return capture_->begin(head);
  }

private:
  std::shared_ptr<Page::Shared> sh_;
  std::string tunnel_;
  std::shared_ptr<inspect::Observer> capture_;
};

} // namespace

std::shared_ptr<inspect::Observer> Page::observer(const std::string& tunnel) {
  return std::make_shared<PageObserver>(shared_, tunnel);
}

void Page::report(const std::string& tunnel, const std::string& phase, const std::string& error) {
  // Health locks on its own; mu is taken only to read io and statusChanged.
  shared_->health.report(tunnel, phase, error);
  std::lock_guard lock(shared_->mu);
  // Posting runs statusChanged on the I/O thread, where the subscribers live; with no server
  // running only the health record changes.
  if (shared_->io && shared_->statusChanged) net::post(*shared_->io, shared_->statusChanged);
}

void Page::setInspectorPort(const std::string& tunnel, int port) {
  std::lock_guard lock(shared_->mu);
  shared_->inspectorPorts[tunnel] = port;
}

void Page::serve(net::io_context& io, Listener listener, base::Context ctx) {
  const auto protocol = listener.v6() ? tcp::v6() : tcp::v4();
  const std::string host = listener.host();
  const int port = listener.port();
  tcp::acceptor acceptor(io);
  beast::error_code ec;
  // The acceptor takes over the descriptor the Listener gave up.
  acceptor.assign(protocol, listener.release(), ec);
  if (ec) return;
  auto server =
      std::make_shared<Server>(io, shared_, std::move(acceptor), allowedHosts(host, port));
  server->start(std::move(ctx));
}

} // namespace ostrel::page
