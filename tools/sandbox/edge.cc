/*
 * Serves the sandbox's public HTTP edge: each visitor connection is routed by its Host subdomain
 * to a running tunnel. listen spawns acceptLoop, which spawns one serve coroutine per connection.
 * serve reads and parses the request head and may answer admin knobs that drive the relay. It
 * checks the route's Basic credentials, rewrites X-Forwarded-For, takes a work connection from the
 * relay, writes the rebuilt head and any body bytes already read, then joins the two streams.
 * Refusals are short plain-text replies that close the connection, and each coroutine holds
 * shared_from_this so the Edge outlives it.
 */
#include "edge.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <vector>

#include <openssl/evp.h>

#include "vorn/io/join.h"
#include "vorn/io/tcp_stream.h"

namespace ostrel::sandbox {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::Error;

namespace edge_detail {

struct Head {
  std::string requestLine;
  std::vector<std::pair<std::string, std::string>> headers;
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

// Needs a request line with at least two spaces. Header names are kept as sent, values are
// trimmed, and parsing stops at the first empty line. A line with no colon, or one starting with a
// colon, rejects the whole head; "Host: a.localhost" yields {"Host", "a.localhost"}.
bool parseHead(std::string_view text, Head& h) {
  size_t pos = text.find("\r\n");
  if (pos == std::string_view::npos) return false;
  h.requestLine = std::string(text.substr(0, pos));
  if (std::count(h.requestLine.begin(), h.requestLine.end(), ' ') < 2) return false;
  text.remove_prefix(pos + 2);
  while (!text.empty()) {
    pos = text.find("\r\n");
    if (pos == std::string_view::npos) break;
    auto line = text.substr(0, pos);
    text.remove_prefix(pos + 2);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    h.headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return true;
}

// Compares the lower-cased stored name with name, so callers pass name in lower case; the first
// match wins.
const std::string* header(const Head& h, std::string_view name) {
  for (const auto& [k, v] : h.headers)
    if (lower(k) == name) return &v;
  return nullptr;
}

std::string base64(std::string_view in) {
  // Output is 4 characters per started 3-byte group, '=' padded and without newlines: "u:p" (3
  // bytes) becomes "dTpw".
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// extra must be complete header lines, each ending in CRLF; they go just before the blank line.
std::string simpleResponse(int code, std::string_view reason, std::string_view body,
                           std::string_view extra = {}) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n{}\r\n{}",
      code, reason, body.size(), extra, body);
}

// Completion handler for co_spawn: a null pointer means the task ended normally, and
// std::exception types are logged to stderr.
void edgeLogEscape(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    fmt::print(stderr, "sandbox edge: task ended by an exception: {}\n", ex.what());
  }
}

// Returns the first key=value part with %XX decoded and '+' turned into a space: "text=a%20b+c"
// gives "a b c". A '%' without two hex digits stays literal, and a missing key gives "".
std::string queryValue(const std::string& query, const std::string& key) {
  size_t pos = 0;
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    auto part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (part.rfind(key + "=", 0) == 0) {
      std::string v = part.substr(key.size() + 1), out;
      for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '%' && i + 2 < v.size() &&
            std::isxdigit(static_cast<unsigned char>(v[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(v[i + 2]))) {
          out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          out += v[i] == '+' ? ' ' : v[i];
        }
      }
      return out;
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

// Writes a complete answer and closes the visitor's connection.
// Callers pass a named string: a temporary built inside a co_await operand is destroyed twice by
// this compiler.
asio::awaitable<void> replyAndClose(vorn::io::TcpStream& conn, std::string text) {
  (void)co_await conn.write(std::as_bytes(std::span(text.data(), text.size())));
  conn.close();
}

} // namespace edge_detail

using namespace edge_detail;

// The relay's failure knobs for tests (POST, with the admin token as a bearer token):
//   /__relay/pings?on=0|1            stop or resume answering Ping
//   /__relay/pong-error?text=T       answer Ping with a Pong carrying T (empty to stop)
//   /__relay/close-controls          close every control stream
//   /__relay/drop-connections        drop every client connection
//   /__relay/refuse-logins?text=T    refuse logins with T (empty to stop)
//   /__relay/refuse-proxies?text=T   refuse NewProxy with T (empty to stop)
//   /__relay/start-error?text=T      send StartWorkConn with error T (empty to stop)
//   /__relay/start-proxy?text=P      name proxy P in every StartWorkConn (empty to stop)
//   /__relay/silent-proxies?on=0|1   stop or resume answering NewProxy
//   /__relay/end-temp?name=N         end temporary address N
std::optional<std::string> Edge::admin(const std::string& requestLine) {
  auto sp1 = requestLine.find(' ');
  auto sp2 = requestLine.find(' ', sp1 + 1);
  std::string method = requestLine.substr(0, sp1);
  std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  // Any other target returns nullopt, so serve goes on to tunnel routing.
  if (target.rfind("/__relay/", 0) != 0) return std::nullopt;
  if (method != "POST") return simpleResponse(405, "Method Not Allowed", "use POST\n");
  auto q = target.find('?');
  // 9 is the length of "/__relay/"; the action runs up to '?' or to the end.
  std::string action = target.substr(9, q == std::string::npos ? std::string::npos : q - 9);
  std::string query = q == std::string::npos ? "" : target.substr(q + 1);
  auto text = queryValue(query, "text");
  if (action == "pings") {
    // Any value except "0", including a missing one, turns pings on; silent-proxies below turns on
    // only for "1".
    relay_->setAnswerPings(queryValue(query, "on") != "0");
  } else if (action == "pong-error") {
    relay_->setPongError(text);
  } else if (action == "close-controls") {
    relay_->closeControls();
  } else if (action == "drop-connections") {
    relay_->dropConnections();
  } else if (action == "refuse-logins") {
    relay_->refuseLogins(text);
  } else if (action == "refuse-proxies") {
    relay_->refuseProxies(text);
  } else if (action == "start-error") {
    relay_->setStartWorkConnError(text);
  } else if (action == "start-proxy") {
    relay_->setStartWorkConnProxy(text);
  } else if (action == "silent-proxies") {
    relay_->setSilentProxies(queryValue(query, "on") == "1");
  } else if (action == "end-temp" && end_temp_) {
    end_temp_(queryValue(query, "name"));
  } else {
    return simpleResponse(404, "Not Found", "unknown relay action\n");
  }
  return simpleResponse(200, "OK", "ok\n");
}

Edge::Edge(asio::any_io_executor ex, std::shared_ptr<Relay> relay, EdgeOptions opts)
    : ex_(std::move(ex)), relay_(std::move(relay)), opts_(std::move(opts)) {}

// Port 0 lets the OS choose; the bound port is returned. The accept loop starts only after listen
// succeeds.
base::Result<unsigned short> Edge::listen(const std::string& host, unsigned short port) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return base::errorf("edge listen address {}: {}", host, ec.message());
  acceptor_ = std::make_unique<tcp::acceptor>(ex_);
  tcp::endpoint ep(addr, port);
  acceptor_->open(ep.protocol(), ec);
  if (!ec) acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_->bind(ep, ec);
  if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::errorf("edge listen {}:{}: {}", host, port, ec.message());
  asio::co_spawn(ex_, acceptLoop(), edgeLogEscape);
  return acceptor_->local_endpoint().port();
}

// Closing makes the pending accept fail, and acceptLoop then sees the acceptor closed and ends.
void Edge::close() {
  if (acceptor_) {
    boost::system::error_code ec;
    acceptor_->close(ec);
  }
}

// Port and trailing dot are dropped, then exactly one label before ".baseDomain" must remain:
// "Demo.Localhost:8080" with "localhost" gives "demo", while "a.b.localhost", "localhost" and
// "[::1]:80" give "".
std::string Edge::subdomainOf(std::string host, const std::string& baseDomain) {
  host = lower(host);
  if (!host.empty() && host.front() == '[') return ""; // an IP literal names no tunnel
  if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  if (!host.empty() && host.back() == '.') host.pop_back();
  auto suffix = lower(baseDomain);
  suffix.insert(suffix.begin(), '.');
  if (host.size() <= suffix.size() ||
      host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0)
    return "";
  auto sub = host.substr(0, host.size() - suffix.size());
  if (sub.find('.') != std::string::npos) return "";
  return sub;
}

asio::awaitable<void> Edge::acceptLoop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, sock] = co_await acceptor_->async_accept(asio::as_tuple(asio::use_awaitable));
    // Accept errors are retried while the acceptor is open, so only close ends the loop.
    if (ec) {
      if (!acceptor_->is_open()) co_return;
      continue;
    }
    asio::co_spawn(ex_, serve(std::move(sock)), edgeLogEscape);
  }
}

asio::awaitable<void> Edge::serve(tcp::socket sock) {
  auto self = shared_from_this();
  boost::system::error_code ec;
  auto visitor = sock.remote_endpoint(ec);
  auto publicEnd = sock.local_endpoint(ec);
  auto conn = std::make_shared<vorn::io::TcpStream>(std::move(sock));

  // Read the request head; what follows it is passed on untouched.
  std::string buf;
  size_t end = std::string::npos;
  std::vector<std::byte> chunk(16384);
  // The size limit is checked before each read, so buf may pass maxHeadBytes by up to one chunk
  // before the 431 is sent.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > opts_.maxHeadBytes) {
      {
        std::string text =
            simpleResponse(431, "Request Header Fields Too Large", "request head too large\n");
        co_await replyAndClose(*conn, std::move(text));
      }
      co_return;
    }
    auto r = co_await conn->read(chunk);
    // Bytes are kept before the error check; on any read error, end of stream included, the
    // connection just closes.
    buf.append(reinterpret_cast<const char*>(chunk.data()), r.n);
    if (r.err) {
      conn->close();
      co_return;
    }
  }
  Head head;
  // end + 2 keeps the last header's CRLF, which parseHead needs to read that line.
  if (!parseHead(std::string_view(buf).substr(0, end + 2), head)) {
    {
      std::string text = simpleResponse(400, "Bad Request", "malformed request\n");
      co_await replyAndClose(*conn, std::move(text));
    }
    co_return;
  }
  const std::string* host = header(head, "host");
  std::string sub = host ? subdomainOf(*host, opts_.baseDomain) : "";
  // Admin knobs are reachable only on a host naming no tunnel, and only when an admin token is
  // configured.
  if (sub.empty() && !opts_.adminToken.empty()) {
    const std::string* auth = header(head, "authorization");
    if (auth && *auth == "Bearer " + opts_.adminToken) {
      if (auto answer = admin(head.requestLine)) {
        std::string text = std::move(*answer);
        co_await replyAndClose(*conn, std::move(text));
        co_return;
      }
    }
  }
  auto route = sub.empty() ? std::nullopt : relay_->route(sub);
  if (!route) {
    std::string body = fmt::format("no tunnel is running at {}\n", host ? *host : "");
    std::string text = simpleResponse(404, "Not Found", body);
    co_await replyAndClose(*conn, std::move(text));
    co_return;
  }
  // Either credential being set demands Basic auth, compared as the exact header text: user "u"
  // with password "p" requires "Basic dTpw".
  if (!route->httpUser.empty() || !route->httpPwd.empty()) {
    const std::string* auth = header(head, "authorization");
    std::string want = "Basic " + base64(route->httpUser + ":" + route->httpPwd);
    if (!auth || *auth != want) {
      {
        std::string text = simpleResponse(401, "Unauthorized", "authorization required\n",
                                          "WWW-Authenticate: Basic realm=\"Restricted\"\r\n");
        co_await replyAndClose(*conn, std::move(text));
      }
      co_return;
    }
  }

  // Rebuild the head with the visitor's address appended to X-Forwarded-For.
  std::string out = head.requestLine + "\r\n";
  std::string xff = visitor.address().to_string();
  for (const auto& [k, v] : head.headers) {
    if (lower(k) == "x-forwarded-for") {
      xff = v + ", " + xff;
      continue;
    }
    out += k + ": " + v + "\r\n";
  }
  out += "X-Forwarded-For: " + xff + "\r\n\r\n";
  // Body bytes that arrived with the head are passed on unchanged after the rebuilt head.
  out.append(buf, end + 4, std::string::npos);

  // Failure to get a work connection is reported to the visitor as 502 with the relay's reason.
  auto wc = co_await relay_->takeWorkConn(sub, visitor, publicEnd);
  if (!wc) {
    std::string body = fmt::format("tunnel {} is not reachable: {}\n", sub, wc.error());
    std::string text = simpleResponse(502, "Bad Gateway", body);
    co_await replyAndClose(*conn, std::move(text));
    co_return;
  }
  auto w = co_await (*wc)->write(std::as_bytes(std::span(out.data(), out.size())));
  // If the head cannot be written, both sides are closed after the visitor gets a 502.
  if (w.err) {
    (*wc)->close();
    {
      std::string text = simpleResponse(502, "Bad Gateway", "tunnel closed\n");
      co_await replyAndClose(*conn, std::move(text));
    }
    co_return;
  }
  (void)co_await vorn::io::Join(conn, *wc);
}

} // namespace ostrel::sandbox
