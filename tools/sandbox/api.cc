/*
 * Serves the sandbox's JSON HTTP API on a plain listener and on a TLS listener. Each accepted
 * connection gets its own coroutine session. The session reads requests in a loop, passes each to
 * a Router that answers from the shared Sandbox records, and writes the reply, with a 30-second
 * timer around every read and write. The Router picks credentials by path group: admin paths use
 * the admin token, a few paths use a sign-in session, and the remaining /api/ paths use an account
 * token. listen must succeed before start spawns one accept loop per listener, and stop closes
 * both listeners.
 */
#include "api.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <cstdio>

namespace ostrel::sandbox {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using nlohmann::json;
using nlohmann::ordered_json;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

namespace {

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Keep-alive follows the request, and prepare_payload sets Content-Length from the dumped body, so
// a client on a kept-alive connection can find where the reply ends.
Response reply(const Request& req, http::status status, const ordered_json& body) {
  Response res{status, req.version()};
  res.set(http::field::content_type, "application/json");
  res.keep_alive(req.keep_alive());
  res.body() = body.dump();
  res.prepare_payload();
  return res;
}

// Every error has the same shape: a JSON object with a single error field.
Response error(const Request& req, http::status status, const std::string& message) {
  return reply(req, status, ordered_json{{"error", message}});
}

ordered_json userJSON(const Account& a) {
  return {
      {"id", a.id}, {"handle", a.handle}, {"name", a.name}, {"email", a.email}, {"role", a.role}};
}

// Works byte by byte; the unsigned char cast keeps tolower defined for bytes above 127.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Names and user names: lower-case letters, digits and inner dashes, 3 to 32 characters.
bool validName(const std::string& s) {
  if (s.size() < 3 || s.size() > 32 || s.front() == '-' || s.back() == '-') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

const char* kNameRule = "names are 3 to 32 lower-case letters, digits or dashes";

// Returns the text after an exact "Bearer " prefix; a missing header or any other scheme yields an
// empty string.
std::string bearer(const Request& req) {
  auto it = req.find(http::field::authorization);
  if (it == req.end()) return "";
  std::string v(it->value());
  if (v.rfind("Bearer ", 0) != 0) return "";
  return v.substr(7);
}

// One request of the API, answered from the sandbox's records.
class Router {
public:
  // Holds only references, so sb and admin must outlive the router, which lives for one
  // connection.
  Router(Sandbox& sb, const std::string& admin) : sb_(sb), admin_(admin) {}

  // Parses the target and an optional JSON-object body, then dispatches on method and path in a
  // fixed order: admin paths, the open login and temp paths, session paths, then token paths.
  Response handle(const Request& req) {
    auto url = boost::urls::parse_origin_form(req.target());
    if (!url) return error(req, http::status::bad_request, "bad request target");
    std::string path(url->path());
    std::string method(req.method_string());
    json body = json::object();
    if (!req.body().empty()) {
      // Parsing with exceptions off yields a discarded value on bad JSON instead of throwing; an
      // empty body stays an empty object, so lookups simply miss.
      body = json::parse(req.body(), nullptr, false);
      if (body.is_discarded() || !body.is_object())
        return error(req, http::status::bad_request, "body must be a JSON object");
    }
    // Missing keys and non-string values both read as an empty string.
    auto text = [&](const char* key) {
      auto it = body.find(key);
      return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // Returns the value of the first query parameter with that key, or empty when there is none.
    auto query = [&](const char* key) {
      auto params = url->params();
      auto it = params.find(key);
      return it == params.end() ? std::string() : std::string((*it).value);
    };

    if (path.rfind("/admin/", 0) == 0) return admin(req, method, path, text, query);

    if (method == "POST" && path == "/api/login/code") {
      std::string email = text("email");
      // Only a minimal shape check: an @ and no space.
      if (email.find('@') == std::string::npos || email.find(' ') != std::string::npos)
        return error(req, http::status::bad_request, "enter a valid email address");
      std::string code = sb_.newCode(email);
      // Printed and flushed at once, so anyone reading stdout sees the code immediately.
      std::printf("sign-in code for %s: %s\n", email.c_str(), code.c_str());
      std::fflush(stdout);
      return reply(req, http::status::ok, ordered_json::object());
    }
    if (method == "POST" && path == "/api/login/verify") {
      std::string email = text("email"), code = text("code");
      if (!sb_.checkCode(email, code))
        return error(req, http::status::unauthorized, "wrong or expired code");
      Account& a = sb_.accountFor(email);
      return reply(req, http::status::ok,
                   ordered_json{{"session", sb_.newSession(a.id)}, {"user", userJSON(a)}});
    }
    // Needs no credentials; the url puts the temp name under the configured base domain with
    // https.
    if (method == "POST" && path == "/api/temp") {
      auto& t = sb_.newTemp();
      const auto& cfg = sb_.config();
      return reply(req, http::status::ok,
                   ordered_json{{"name", t.name},
                                {"url", "https://" + t.name + "." + cfg.base_domain},
                                {"ticket", t.ticket},
                                {"vorns_host", cfg.vorns_host},
                                {"vorns_port", cfg.vorns_port}});
    }

    // Paths for the sign-in session.
    if (path == "/api/me/profile" || path == "/api/tokens" || path == "/api/logout") {
      // Session paths check the session taken from the bearer header; a missing or ended session
      // gets 401 before the method is looked at.
      Account* a = sb_.bySession(bearer(req));
      if (a == nullptr) return error(req, http::status::unauthorized, "sign-in session expired");
      if (method == "POST" && path == "/api/me/profile") {
        std::string handle = text("handle");
        if (!validName(handle))
          return error(req, http::status::bad_request,
                       "usernames are 3 to 32 lower-case letters, digits or dashes");
        // An account may set its own current handle again; only a different owner is a conflict.
        if (Account* other = sb_.accountByHandle(handle); other != nullptr && other != a)
          return error(req, http::status::conflict, "username " + handle + " is taken");
        a->handle = handle;
        // The name is changed only when a non-empty one is sent.
        if (!text("name").empty()) a->name = text("name");
        return reply(req, http::status::ok, userJSON(*a));
      }
      if (method == "POST" && path == "/api/tokens") {
        if (a->handle.empty())
          return error(req, http::status::forbidden, "choose a username first");
        auto [tok, info] = sb_.newToken(a->id, text("label"));
        return reply(
            req, http::status::ok,
            ordered_json{
                {"token", tok},
                {"info", {{"id", info->id}, {"label", info->label}, {"hint", info->hint}}}});
      }
      if (method == "POST" && path == "/api/logout") {
        sb_.endSession(bearer(req));
        return reply(req, http::status::ok, ordered_json::object());
      }
      // Any other method on a session path, for example GET /api/logout, answers 405.
      return error(req, http::status::method_not_allowed, "method not allowed");
    }

    // Paths for account tokens.
    if (path.rfind("/api/", 0) != 0) return error(req, http::status::not_found, "not found");
    // Every remaining /api/ path needs an account token rather than a session.
    Account* a = sb_.byToken(bearer(req));
    if (a == nullptr) return error(req, http::status::unauthorized, "token not valid");

    if (method == "GET" && path == "/api/me") return me(req, *a);
    // For "/api/tokens/42/revoke" (21 characters) the id is substr(12, 21 - 19), which is "42";
    // the size check keeps the id non-empty. stoll throws when there is no leading number, which
    // leaves t null and answers 404.
    if (method == "POST" && path.rfind("/api/tokens/", 0) == 0 && path.size() > 19 &&
        path.substr(path.size() - 7) == "/revoke") {
      std::string id = path.substr(12, path.size() - 19);
      AccountToken* t = nullptr;
      try {
        t = sb_.token(std::stoll(id));
      } catch (const std::exception&) {
      }
      // A token owned by another account gets the same 404 as a missing one.
      if (t == nullptr || t->account != a->id)
        return error(req, http::status::not_found, "no such token");
      t->revoked = true;
      return reply(req, http::status::ok, ordered_json::object());
    }
    if (method == "POST" && path == "/api/subdomains") {
      std::string name = text("name");
      if (!validName(name)) return error(req, http::status::bad_request, kNameRule);
      // Claiming a name the account already holds returns it unchanged, with its original
      // created_at.
      if (Name* n = sb_.name(name)) {
        if (n->account != a->id) return error(req, http::status::conflict, name + " is taken");
        return reply(req, http::status::ok,
                     ordered_json{{"name", n->name}, {"created_at", n->created_at}});
      }
      auto max = sb_.config().max_subdomains;
      // The limit counts names already held, so with max 3 a fourth claim is refused.
      if (static_cast<std::int64_t>(sb_.namesOf(a->id).size()) >= max)
        return error(req, http::status::forbidden,
                     fmt::format("you can reserve at most {} names", max));
      Name& n = sb_.claim(name, a->id);
      return reply(req, http::status::ok,
                   ordered_json{{"name", n.name}, {"created_at", n.created_at}});
    }
    if (method == "GET" && path == "/api/subdomains/check") {
      // Lower-cased before validation, unlike the POST claim, which validates the name as sent.
      std::string name = lower(query("name"));
      bool available = false;
      std::string reason;
      if (!validName(name)) {
        reason = kNameRule;
      } else if (Name* n = sb_.name(name)) {
        reason = n->account == a->id ? "already yours" : "already taken";
      } else {
        available = true;
      }
      return reply(req, http::status::ok,
                   ordered_json{{"name", name}, {"available", available}, {"reason", reason}});
    }
    if (method == "DELETE" && path.rfind("/api/subdomains/", 0) == 0) {
      // The name is everything after the 16-character prefix, so "/api/subdomains/demo" releases
      // demo; unknown names and names held by another account both answer 404.
      std::string name = path.substr(16);
      Name* n = sb_.name(name);
      if (n == nullptr || n->account != a->id)
        return error(req, http::status::not_found, name + " is not one of your names");
      sb_.release(name);
      return reply(req, http::status::ok, ordered_json::object());
    }
    return error(req, http::status::not_found, "not found");
  }

private:
  // Lists only this account's names and tunnels; needs_profile stays true until a handle is set.
  Response me(const Request& req, const Account& a) {
    const auto& cfg = sb_.config();
    ordered_json subs = ordered_json::array(), tunnels = ordered_json::array();
    for (const Name* n : sb_.namesOf(a.id))
      subs.push_back({{"name", n->name}, {"created_at", n->created_at}});
    for (const auto& t : sb_.tunnels())
      if (t.account == a.id)
        tunnels.push_back({{"run_id", t.run_id},
                           {"proxy_name", t.proxy_name},
                           {"subdomain", t.subdomain},
                           {"hostname", t.hostname},
                           {"started_at", t.started_at}});
    return reply(req, http::status::ok,
                 ordered_json{{"user", userJSON(a)},
                              {"subdomains", subs},
                              {"tunnels", tunnels},
                              {"max_subdomains", cfg.max_subdomains},
                              {"base_domain", cfg.base_domain},
                              {"vorns_host", cfg.vorns_host},
                              {"vorns_port", cfg.vorns_port},
                              {"needs_profile", a.handle.empty()}});
  }

  // GET /admin/code?email=E: the last sign-in code of E.
  // POST /admin/tunnels {"email","subdomain","hostname","started_at"}: a tunnel seen running.
  template <class Text, class Query>
  Response admin(const Request& req, const std::string& method, const std::string& path, Text text,
                 Query query) {
    // Every admin path needs the admin token, and the comparison is exact.
    if (bearer(req) != admin_) return error(req, http::status::unauthorized, "admin token");
    if (method == "GET" && path == "/admin/code") {
      std::string code = sb_.lastCode(query("email"));
      if (code.empty()) return error(req, http::status::not_found, "no code for that address");
      return reply(req, http::status::ok, ordered_json{{"code", code}});
    }
    if (method == "POST" && path == "/admin/tunnels") {
      Account& a = sb_.accountFor(text("email"));
      RunningTunnel t;
      // Each recorded tunnel gets a fresh random run id; proxy_name copies the subdomain, and
      // started_at is the current Unix time in seconds.
      t.run_id = Sandbox::randomHex(8);
      t.subdomain = text("subdomain");
      t.proxy_name = t.subdomain;
      t.hostname = text("hostname");
      t.started_at = nowSeconds();
      t.account = a.id;
      sb_.tunnels().push_back(t);
      return reply(req, http::status::ok, ordered_json{{"run_id", t.run_id}});
    }
    return error(req, http::status::not_found, "not found");
  }

  Sandbox& sb_;
  const std::string& admin_;
};

// Each request gets a new parser, because a request_parser handles one message; bodies are capped
// at 64 KiB. The timer on tcp, the lowest layer of stream, is rearmed before each read and write,
// so an idle or stalled client is dropped after 30 seconds.
template <class Stream>
asio::awaitable<void> serve(Stream& stream, beast::tcp_stream& tcp, Router& router) {
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024);
    tcp.expires_after(std::chrono::seconds(30));
    auto [ec, n] =
        co_await http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
    // Any read failure ends the session without a reply, whether end of stream, timeout or an
    // oversized body.
    if (ec) co_return;
    Request req = parser.release();
    Response res;
    // An exception from the router becomes a 500 carrying its message instead of ending the
    // coroutine.
    try {
      res = router.handle(req);
    } catch (const std::exception& e) {
      res = error(req, http::status::internal_server_error, e.what());
    }
    bool keep = res.keep_alive();
    tcp.expires_after(std::chrono::seconds(30));
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    // Ends after a failed write, or when the reply does not keep the connection alive.
    if (wec || !keep) co_return;
  }
}

// After serving, only the send half is shut down, and the error is ignored because the peer may
// already be gone.
asio::awaitable<void> plainSession(tcp::socket sock, Sandbox& sb, const std::string& admin) {
  beast::tcp_stream stream(std::move(sock));
  Router router(sb, admin);
  co_await serve(stream, stream, router);
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// The handshake runs under the same 30-second timer; if it fails, the session ends without
// serving.
asio::awaitable<void> tlsSession(tcp::socket sock, asio::ssl::context& ssl, Sandbox& sb,
                                 const std::string& admin) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), ssl);
  auto& tcp = beast::get_lowest_layer(stream);
  tcp.expires_after(std::chrono::seconds(30));
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                              asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  Router router(sb, admin);
  co_await serve(stream, tcp, router);
  // A client that closes without close_notify ends with stream_truncated; nothing to do then.
  tcp.expires_after(std::chrono::seconds(5));
  // The shutdown result is ignored; the 5-second timer limits how long a silent peer can hold it
  // open.
  co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
}

// Completion handler for detached coroutines: it prints a std::exception to stderr, and a normal
// end passes a null pointer and prints nothing.
void logEscaped(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "sandbox api: %s\n", ex.what());
  }
}

} // namespace

// The TLS context is created here but gets its certificate and key only in listen.
ApiServer::ApiServer(asio::io_context& io, Sandbox& sandbox, std::string admin_token)
    : io_(io), sandbox_(sandbox), admin_token_(std::move(admin_token)),
      ssl_(asio::ssl::context::tls_server) {}

// Splits at the last colon, so a trailing ":8080" gives port 8080, and the host part must be a
// literal IP address. Each socket step runs only if the previous one succeeded. out is set only on
// success, and the return is empty on success or an error message otherwise.
static std::string bindTo(asio::io_context& io, const std::string& addr,
                          std::unique_ptr<tcp::acceptor>& out) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return "listen address " + addr + " has no port";
  beast::error_code ec;
  auto ip = asio::ip::make_address(addr.substr(0, colon), ec);
  if (ec) return "listen address " + addr + ": " + ec.message();
  unsigned port = 0;
  try {
    port = static_cast<unsigned>(std::stoul(addr.substr(colon + 1)));
  } catch (const std::exception&) {
    return "listen address " + addr + ": bad port";
  }
  // stoul accepts values above 65535, which cannot be a port.
  if (port > 65535) return "listen address " + addr + ": bad port";
  auto acc = std::make_unique<tcp::acceptor>(io);
  tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "listen on " + addr + ": " + ec.message();
  out = std::move(acc);
  return "";
}

// Certificates are ensured and loaded before either bind. The plain listener is bound first, so a
// failed https bind leaves http_ bound. An empty return means success.
std::string ApiServer::listen() {
  const auto& cfg = sandbox_.config();
  if (auto err = ensureCertificates(cfg.dir); !err.empty()) return err;
  beast::error_code ec;
  ssl_.use_certificate_chain_file(cfg.dir + "/server.pem", ec);
  if (!ec) ssl_.use_private_key_file(cfg.dir + "/server-key.pem", asio::ssl::context::pem, ec);
  if (ec) return "load the sandbox certificate: " + ec.message();
  if (auto err = bindTo(io_, cfg.http_listen, http_); !err.empty()) return err;
  return bindTo(io_, cfg.https_listen, https_);
}

// Needs a successful listen, because both loops dereference the acceptors. Each accepted socket
// gets its own detached session, and an accept error, such as the one stop causes, ends its loop.
void ApiServer::start() {
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, sock] = co_await http_->async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          // Sessions take the sandbox and admin token by reference, so the ApiServer must outlive
          // every open session.
          asio::co_spawn(io_, plainSession(std::move(sock), sandbox_, admin_token_), logEscaped);
        }
      },
      logEscaped);
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, sock] = co_await https_->async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          asio::co_spawn(io_, tlsSession(std::move(sock), ssl_, sandbox_, admin_token_),
                         logEscaped);
        }
      },
      logEscaped);
}

// Closing the acceptors cancels pending accepts, which ends both loops; sessions already running
// go on.
void ApiServer::stop() {
  beast::error_code ec;
  if (http_) http_->close(ec);
  if (https_) https_->close(ec);
}

// Reports the port actually bound, which matters when the listen address asks for port 0; valid
// only after listen.
std::string ApiServer::httpURL() const {
  return fmt::format("http://127.0.0.1:{}", http_->local_endpoint().port());
}

// Names localhost, while the http URL uses the numeric loopback address.
std::string ApiServer::httpsURL() const {
  return fmt::format("https://localhost:{}", https_->local_endpoint().port());
}

} // namespace ostrel::sandbox
