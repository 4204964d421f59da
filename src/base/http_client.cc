/*
 * Performs one blocking HTTP/1.1 exchange on a private single-threaded io_context. httpDo spawns
 * exchange, which parses the URL, builds a request and calls exchangeOnce for each redirect hop.
 * exchangeOnce picks a direct, SOCKS5 or HTTP-proxy route, dials through a detached getaddrinfo
 * thread, adds TLS where needed, then hands the stream to roundTrip. roundTrip reads the head by
 * hand and the body with Beast's parser. A shared Loop lets the context's stop callback and the
 * lookup threads reach the io_context only while it exists; a time-out, a cancel or completion
 * each end the exchange by stopping it.
 */
#include "base/http_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/proxy_env.h"
#include "base/strings.h"

namespace ostrel::base {

// A sentinel compared by identity: roundTrip returns this exact record, so callers can find it
// with is() through any wrapping.
const Error& ErrBodyTooLarge() {
  static const Error* e = new Error(Error::New("response body too large"));
  return *e;
}

// Linear search of a fixed table; an unlisted code gives an empty view, and roundTrip then falls
// back to the bare number.
std::string_view statusPhrase(int status) {
  struct Row {
    int code;
    std::string_view text;
  };
  static constexpr Row kRows[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& r : kRows)
    if (r.code == status) return r.text;
  return {};
}

namespace {

// The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string lower(std::string_view s) {
  std::string o(s);
  std::transform(o.begin(), o.end(), o.begin(), [](unsigned char c) { return std::tolower(c); });
  return o;
}

} // namespace

// The first header whose name equalFold accepts wins; an absent header and an empty value both
// give an empty string.
std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return {};
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
// Each awaited operation yields its error_code in a tuple instead of throwing, so every step below
// checks ec itself.
constexpr auto use = asio::as_tuple(asio::use_awaitable);

// exchange refuses when redirects equals this, so ten redirects are followed and an eleventh
// redirect answer becomes an error.
constexpr int kMaxRedirects = 10;
// Larger answer heads than this are not an answer of any server we talk to.
constexpr std::size_t kMaxHead = 1 << 20;

// System texts start with a capital ("Connection refused"); ours are lower case.
std::string ecText(const error_code& ec) {
  std::string s = ec.message();
  // Only the first letter is lowered, and only when the second is not also a capital: "Connection
  // refused" becomes "connection refused" while an all-capital word like "EOF" is kept.
  if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
      !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1]))))
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The 16-byte buffer fits either an IPv4 or an IPv6 address.
bool isIP(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// "host:port" with brackets around an IPv6 address.
std::string joinHostPort(const std::string& host, const std::string& port) {
  // Any colon means an IPv6 literal, since Target hosts carry no brackets: "::1" and "443" give
  // "[::1]:443".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// One request URL taken apart.
struct Target {
  std::string url;
  std::string scheme;      // "http" or "https"
  std::string host;        // name or address, without brackets
  std::string port;        // explicit or the scheme's default
  std::string authority;   // the Host header: host, and the port when the URL names one
  std::string origin_form; // path and query
  bool https() const { return scheme == "https"; }
};

Result<Target> parseTarget(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return errorf("parse {}: {}", quote(url), u.error().message());
  Target t;
  t.url = std::string(url);
  t.scheme = lower(u->scheme());
  if (t.scheme != "http" && t.scheme != "https")
    return errorf("unsupported protocol scheme {}", quote(u->scheme()));
  t.host = u->host_address();
  if (t.host.empty()) return Error::New("no host in request URL");
  t.port = u->has_port() && !u->port().empty() ? std::string(u->port())
                                               : std::string(t.https() ? "443" : "80");
  // The length test comes first: "70000" passes it and fails the range check, while "123456" fails
  // the length test.
  if (t.port.size() > 5 || std::stoul(t.port) > 65535)
    return errorf("invalid port {} in {}", quote(t.port), quote(url));
  // Keeps the URL's own encoding and IPv6 brackets, and carries a port only when the URL names
  // one.
  t.authority = u->encoded_host_and_port();
  // An empty path becomes "/" because a request line needs a target; the fragment is never
  // included.
  t.origin_form = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) t.origin_form += "?" + std::string(u->encoded_query());
  return t;
}

// Shared between the calling thread, the thread that cancels the context and the name lookup
// threads: who may still touch the exchange's io_context. Cleared before it is destroyed.
struct Loop {
  std::mutex mu;
  // Points at httpDo's stack io_context while io.run() is under way; other threads read it only
  // under mu.
  asio::io_context* io = nullptr;

  // Called from the context's stop callback on the cancelling thread; holding mu keeps httpDo from
  // clearing io and destroying it during the call.
  void stop() {
    std::lock_guard lk(mu);
    if (io != nullptr) io->stop();
  }
};

// getaddrinfo on a thread of its own: a lookup that hangs must not hold up a cancelled
// exchange, and Asio's resolver joins its thread when the io_context goes away. An abandoned
// lookup finishes on its own and its answer is dropped.
awaitable<Result<std::vector<tcp::endpoint>>> lookup(std::shared_ptr<Loop> loop, std::string host,
                                                     std::string port) {
  // Address literals skip the lookup thread and become a single endpoint.
  if (isIP(host)) {
    co_return std::vector<tcp::endpoint>{
        tcp::endpoint(asio::ip::make_address(host), static_cast<unsigned short>(std::stoi(port)))};
  }
  // Shared with the detached thread, which may outlive this coroutine; the mutex orders its write
  // against the read after the wake-up.
  struct Answer {
    std::mutex mu;
    Result<std::vector<tcp::endpoint>> result = Error();
  };
  auto exec = co_await asio::this_coro::executor;
  // A timer that never expires on its own serves as the wake-up signal: the lookup thread cancels
  // it when the answer is ready.
  auto wake = std::make_shared<asio::steady_timer>(exec, asio::steady_timer::time_point::max());
  auto answer = std::make_shared<Answer>();
  // The thread holds the timer only weakly, so an abandoned coroutine's timer is freed and the
  // later wake-up does nothing.
  std::thread([loop, answer, weak = std::weak_ptr(wake), host, port, exec] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV takes the port as a number with no service lookup; AI_ADDRCONFIG drops
    // address families the machine has no address for.
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    Result<std::vector<tcp::endpoint>> r = Error();
    if (rc != 0) {
      r = errorf("lookup {}: {}", host, lower(gai_strerror(rc)));
    } else {
      std::vector<tcp::endpoint> eps;
      for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
        tcp::endpoint ep;
        // An address larger than the endpoint's storage is skipped rather than truncated.
        if (a->ai_addrlen > ep.capacity()) continue;
        std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
        ep.resize(a->ai_addrlen);
        eps.push_back(ep);
      }
      freeaddrinfo(res);
      r = std::move(eps);
    }
    {
      std::lock_guard lk(answer->mu);
      answer->result = std::move(r);
    }
    // Checking loop->io under its lock keeps the post away from an io_context that httpDo has
    // already destroyed.
    std::lock_guard lk(loop->mu);
    if (loop->io != nullptr) {
      // The cancel is posted rather than made here, so it runs on the io thread, and only after
      // the coroutine has suspended in the wait below.
      if (auto w = weak.lock()) asio::post(exec, [w = std::move(w)] { w->cancel(); });
    }
  }).detach();
  // The wait ends with operation_aborted when the thread wakes it; that error is ignored because
  // the answer carries the outcome.
  co_await wake->async_wait(use);
  std::lock_guard lk(answer->mu);
  co_return std::move(answer->result);
}

// Connects to the first address of host that answers.
awaitable<Result<tcp::socket>> dial(std::shared_ptr<Loop> loop, const std::string& host,
                                    const std::string& port) {
  auto eps = co_await lookup(loop, host, port);
  if (!eps) co_return eps.error();
  auto exec = co_await asio::this_coro::executor;
  // Returned only when the lookup gave an empty list; otherwise each failure below replaces it, so
  // the last address's error is reported.
  Error last = errorf("dial tcp {}: no addresses", joinHostPort(host, port));
  for (const auto& ep : *eps) {
    tcp::socket s(exec);
    auto [ec] = co_await s.async_connect(ep, use);
    if (!ec) {
      // Turns off Nagle's algorithm; the error from setting it is not checked again.
      s.set_option(tcp::no_delay(true), ec);
      co_return std::move(s);
    }
    last = errorf("dial tcp {}: {}",
                  joinHostPort(ep.address().to_string(), std::to_string(ep.port())), ecText(ec));
  }
  co_return last;
}

// Verifies the peer as host (a name or an IP address) and names it in the handshake.
template <class Next> awaitable<Error> handshake(ssl::stream<Next>& s, const std::string& host) {
  SSL* ssl = s.native_handle();
  // A name OpenSSL cannot take would leave the peer unchecked: refuse it instead.
  bool named = isIP(host) ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1
                          : SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
                                SSL_set1_host(ssl, host.c_str()) == 1;
  if (!named) co_return Error::New("tls: invalid server name");
  static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  // The return value of the ALPN call is not checked, so a failure to set it does not stop the
  // handshake.
  SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn);
  auto [ec] = co_await s.async_handshake(ssl::stream_base::client, use);
  if (!ec) co_return Error();
  // When certificate verification failed, its reason is reported in place of the handshake's
  // generic error.
  if (long v = SSL_get_verify_result(ssl); v != X509_V_OK)
    co_return errorf("tls: failed to verify certificate: {}", X509_verify_cert_error_string(v));
  co_return errorf("tls handshake with {}: {}", host, ecText(ec));
}

// EVP_EncodeBlock writes 4 bytes per 3 input bytes, rounded up, plus a terminating NUL that n
// leaves out: "u:p" needs 4 + 1 bytes and n is 4.
std::string basicAuth(const ProxyURL& p) {
  std::string plain = p.user + ":" + p.password;
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

using Parser = http::response_parser<http::string_body>;

// Reads an answer's head into the parser, leaving what follows it in buf. Done by hand so that
// a status line without a reason phrase ("HTTP/1.1 404"), which some small servers send and
// other clients accept, can be given to the parser in the form it insists on.
template <class Stream> awaitable<Error> readHead(Stream& s, beast::flat_buffer& buf, Parser& p) {
  for (;;) {
    std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
    // The whole buffer is searched again after each read; the head ends at the first blank line.
    if (auto end = data.find("\r\n\r\n"); end != std::string_view::npos) {
      std::string head(data.substr(0, end + 4));
      auto eol = head.find("\r\n");
      // A status line of exactly 12 characters is "HTTP/x.y" plus a code and no reason; a space
      // after the digits turns "HTTP/1.1 404" into "HTTP/1.1 404 ", which the parser accepts.
      if (eol == 12 && hasPrefix(head, "HTTP/") && head[8] == ' ' &&
          std::all_of(head.begin() + 9, head.begin() + 12, ::isdigit))
        head.insert(12, " ");
      error_code ec;
      // Only the head goes to the parser; body bytes stay in buf for the body reads that follow.
      p.put(asio::buffer(head), ec);
      // The announced length is checked against the cap before any of the body is read.
      if (ec == http::error::body_limit) co_return ErrBodyTooLarge();
      if (ec) co_return errorf("malformed HTTP response: {}", ecText(ec));
      // Consumes the bytes as received, whose length is end + 4 even when the copy gained a space.
      buf.consume(end + 4);
      co_return Error();
    }
    // Checked before each read, so buf can pass kMaxHead by at most one 16 KiB read.
    if (buf.size() > kMaxHead) co_return Error::New("server answer head too large");
    auto [ec, n] = co_await s.async_read_some(buf.prepare(16 * 1024), use);
    buf.commit(n);
    // stream_truncated is a TLS peer closing without the closing message; either way the head is
    // incomplete, and an empty buffer means nothing arrived at all.
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated)
      co_return Error::New(buf.size() == 0 ? "server closed the connection without answering"
                                           : "unexpected EOF in the answer's head");
    if (ec) co_return errorf("read: {}", ecText(ec));
  }
}

// One request and its answer over an established stream.
template <class Stream>
awaitable<Result<HttpResponse>> roundTrip(Stream& s, http::request<http::string_body>& req,
                                          const HttpRequest& opts) {
  if (auto [ec, n] = co_await http::async_write(s, req, use); ec)
    co_return errorf("write: {}", ecText(ec));

  beast::flat_buffer buf;
  // On the heap so that an interim answer can be replaced by a fresh parser, since a Beast parser
  // takes one message.
  auto p = std::make_unique<Parser>();
  for (;;) {
    // Set on every parser because a replacement starts with default limits.
    p->header_limit(kMaxHead);
    p->body_limit(opts.max_body);
    // An answer to HEAD announces a length but carries no body, so the parser is told not to
    // expect one.
    if (req.method() == http::verb::head) p->skip(true);
    if (auto err = co_await readHead(s, buf, *p)) co_return err;
    int status = p->get().result_int();
    // Interim answers (100 Continue, 103 Early Hints) precede the real one.
    if (status >= 200 || status == 101) break;
    p = std::make_unique<Parser>();
  }

  // Empty for chunked or close-delimited bodies, which are then reported to progress with a total
  // of -1.
  auto total = p->content_length();
  std::size_t reported = 0;
  while (!p->is_done()) {
    auto [ec, n] = co_await http::async_read_some(s, buf, *p, use);
    if (ec == http::error::body_limit) co_return ErrBodyTooLarge();
    // need_eof holds only for a body with neither a length nor chunking, whose end is the close
    // itself.
    if (ec == ssl::error::stream_truncated && p->need_eof()) {
      // A body that ends with the connection: a peer that closes without TLS's closing
      // message still ended it, as other clients take it.
      error_code eof_ec;
      p->put_eof(eof_ec);
      if (eof_ec) co_return errorf("read: {}", ecText(eof_ec));
      break;
    }
    // Any other end of stream before the parser is done means the body was cut short.
    if (ec == http::error::partial_message || ec == ssl::error::stream_truncated ||
        ec == asio::error::eof)
      co_return Error::New("unexpected EOF");
    if (ec) co_return errorf("read: {}", ecText(ec));
    std::size_t got = p->get().body().size();
    // Called only when the body grew, so a read that delivered only framing bytes adds no call.
    if (opts.progress && got > reported) {
      reported = got;
      opts.progress(got, total ? static_cast<std::int64_t>(*total) : -1);
    }
  }

  auto msg = p->release();
  HttpResponse r;
  r.status = msg.result_int();
  std::string_view phrase = msg.reason();
  // A phrase missing on the wire comes from the table: "HTTP/1.1 404" gives "404 Not Found", while
  // an unlisted code such as 299 gives just "299".
  if (phrase.empty()) phrase = statusPhrase(r.status);
  r.status_text =
      phrase.empty() ? std::to_string(r.status) : fmt::format("{} {}", r.status, phrase);
  // Headers keep wire order and repeated names.
  for (const auto& f : msg) r.headers.emplace_back(f.name_string(), f.value());
  r.body = std::move(msg.body());
  co_return r;
}

// Opens a tunnel to target through an HTTP proxy with CONNECT.
template <class Stream>
awaitable<Error> connectTunnel(Stream& s, const Target& t, const ProxyURL& proxy) {
  // Names the target's host and port, with IPv6 brackets, rather than the URL's authority, so a
  // default port is spelled out.
  std::string authority = joinHostPort(t.host, t.port);
  std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (proxy.has_userinfo) head += "Proxy-Authorization: " + basicAuth(proxy) + "\r\n";
  head += "\r\n";
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(head), use); ec)
    co_return errorf("write: {}", ecText(ec));
  // No byte of the tunnel can arrive before our TLS hello, so whatever is read here is the
  // proxy's answer alone.
  beast::flat_buffer buf;
  Parser p;
  // The proxy's answer carries no body to read; the bytes after a 200 belong to the tunnel.
  p.skip(true);
  if (auto err = co_await readHead(s, buf, p)) co_return err;
  int status = p.get().result_int();
  // Only 200 opens the tunnel; a refusal names the status and a phrase, from the table when the
  // proxy sent none.
  if (status != 200) {
    std::string_view reason = p.get().reason();
    co_return errorf("proxy refused the tunnel: {} {}", status,
                     reason.empty() ? statusPhrase(status) : reason);
  }
  co_return Error();
}

// A close mid-handshake reads as "unexpected EOF" rather than the system text.
Error ioErr(const error_code& ec) {
  if (ec == asio::error::eof) return Error::New("unexpected EOF");
  return Error::New(ecText(ec));
}

awaitable<Error> socks5Connect(tcp::socket& s, const Target& t, const ProxyURL& proxy) {
  // A userinfo whose user name and password are both empty picks the shorter greeting, as if none
  // were given.
  bool with_password = proxy.has_userinfo && !(proxy.user.empty() && proxy.password.empty());
  std::string greeting =
      with_password ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(greeting), use); ec)
    co_return ioErr(ec);
  unsigned char choice[2];
  if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(choice), use); ec)
    co_return ioErr(ec);
  if (choice[0] != 5) co_return Error::New("socks5: unexpected protocol version");
  // The credential sub-exchange runs only when the proxy chose the method tested here and
  // credentials were offered; any other nonzero choice ends the connect.
  if (choice[1] == 2 && with_password) {
    // Each length is sent in a single byte, so 255 is the limit.
    if (proxy.user.size() > 255 || proxy.password.size() > 255)
      co_return Error::New("socks5: user name or password too long");
    std::string auth = "\x01";
    auth += static_cast<char>(proxy.user.size());
    auth += proxy.user;
    auth += static_cast<char>(proxy.password.size());
    auth += proxy.password;
    if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(auth), use); ec)
      co_return ioErr(ec);
    unsigned char ok[2];
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(ok), use); ec) co_return ioErr(ec);
    // Only the status byte of the two-byte answer is checked.
    if (ok[1] != 0) co_return Error::New("socks5: user name or password refused");
  } else if (choice[1] != 0) {
    co_return Error::New("socks5: no acceptable authentication methods");
  }

  // The name goes to the proxy unresolved: it may see names that we cannot.
  std::string req("\x05\x01\x00", 3);
  unsigned char addr[16];
  // The address type follows from the host's form: an IPv4 literal, an IPv6 literal, or else a
  // length-prefixed name.
  if (inet_pton(AF_INET, t.host.c_str(), addr) == 1) {
    req += '\x01';
    req.append(reinterpret_cast<char*>(addr), 4);
  } else if (inet_pton(AF_INET6, t.host.c_str(), addr) == 1) {
    req += '\x04';
    req.append(reinterpret_cast<char*>(addr), 16);
  } else {
    if (t.host.size() > 255) co_return Error::New("socks5: host name too long");
    req += '\x03';
    req += static_cast<char>(t.host.size());
    req += t.host;
  }
  int port = std::stoi(t.port);
  // Network byte order, high byte first: 443 is sent as 0x01 then 0xBB.
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(req), use); ec) co_return ioErr(ec);

  // reply[1] is the outcome and reply[3] decides how long the bound address that follows is.
  unsigned char reply[4];
  if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(reply), use); ec)
    co_return ioErr(ec);
  if (reply[1] != 0) {
    static constexpr std::string_view kReplies[] = {"succeeded",
                                                    "general SOCKS server failure",
                                                    "connection not allowed by ruleset",
                                                    "network unreachable",
                                                    "host unreachable",
                                                    "connection refused",
                                                    "TTL expired",
                                                    "command not supported",
                                                    "address type not supported"};
    // Index 0 is never used here because a zero outcome skipped this branch; codes past the
    // table's end get a generic text.
    std::string_view why = reply[1] < std::size(kReplies) ? kReplies[reply[1]] : "unknown error";
    co_return errorf("socks5: {}", why);
  }
  // The bound address that follows is of no use to us, but must be read past.
  std::size_t rest = reply[3] == 1 ? 4 : reply[3] == 4 ? 16 : 0;
  if (reply[3] == 3) {
    unsigned char len = 0;
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(&len, 1), use); ec)
      co_return ioErr(ec);
    rest = len;
  } else if (rest == 0) {
    co_return Error::New("socks5: unexpected address type in the answer");
  }
  // 257 covers the largest case: a 255-byte name plus 2 port bytes.
  unsigned char bound[257];
  if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(bound, rest + 2), use); ec)
    co_return ioErr(ec);
  co_return Error();
}

// What one exchange needs besides the request.
struct Call {
  // Refers to the caller's request, which outlives the exchange because httpDo blocks until
  // io.run() returns.
  const HttpRequest& opts;
  ProxyEnv env;
  ssl::context& tls;
  std::shared_ptr<Loop> loop;
};

// wrap returns an empty err as it is, so success stays success.
Error viaProxy(const ProxyURL& proxy, const Error& err) {
  return wrap(err, "proxy {}", proxy.display());
}

// One request to t and its answer, without following redirects.
awaitable<Result<HttpResponse>> exchangeOnce(Call& c, const Target& t,
                                             http::request<http::string_body>& req) {
  // A failure, no proxy (go direct) or a proxy; the target is reset on each call because an http
  // request through a proxy replaces it with the full URL.
  auto proxy = proxyFor(c.env, t.url);
  if (!proxy) co_return proxy.error();
  req.target(t.origin_form);

  // Direct and SOCKS5 share one path: only the dialled address and the SOCKS step differ, and TLS
  // is verified against the target host.
  if (!*proxy || (*proxy)->scheme == "socks5") {
    const ProxyURL* socks = *proxy ? &**proxy : nullptr;
    auto sock = co_await dial(c.loop, socks ? socks->host : t.host, socks ? socks->port : t.port);
    if (!sock) co_return socks ? viaProxy(*socks, sock.error()) : sock.error();
    if (socks) {
      if (auto err = co_await socks5Connect(*sock, t, *socks)) co_return viaProxy(*socks, err);
    }
    if (!t.https()) co_return co_await roundTrip(*sock, req, c.opts);
    ssl::stream<tcp::socket&> tls(*sock, c.tls);
    if (auto err = co_await handshake(tls, t.host)) co_return err;
    co_return co_await roundTrip(tls, req, c.opts);
  }

  // An HTTP proxy, reached in the clear or over TLS: a tunnel for https, the whole URL as the
  // request target for http.
  const ProxyURL& px = **proxy;
  auto sock = co_await dial(c.loop, px.host, px.port);
  if (!sock) co_return viaProxy(px, sock.error());
  // Generic over the stream to the proxy, so the same steps run over a plain socket or over TLS to
  // the proxy; it is awaited before exchangeOnce returns, so its reference captures stay valid.
  auto through = [&](auto& to_proxy) -> awaitable<Result<HttpResponse>> {
    if (!t.https()) {
      // Plain http through a proxy sends the absolute URL without its fragment as the target, with
      // the proxy's credentials on the request itself.
      req.target(t.url.substr(0, t.url.find('#')));
      if (px.has_userinfo) req.set(http::field::proxy_authorization, basicAuth(px));
      co_return co_await roundTrip(to_proxy, req, c.opts);
    }
    if (auto err = co_await connectTunnel(to_proxy, t, px)) co_return viaProxy(px, err);
    using Next = std::remove_reference_t<decltype(to_proxy)>&;
    ssl::stream<Next> tls(to_proxy, c.tls);
    if (auto err = co_await handshake(tls, t.host)) co_return err;
    co_return co_await roundTrip(tls, req, c.opts);
  };
  // Any other HTTP-proxy scheme gets TLS to the proxy, verified against the proxy's own host.
  if (px.scheme == "http") co_return co_await through(*sock);
  ssl::stream<tcp::socket&> proxy_tls(*sock, c.tls);
  if (auto err = co_await handshake(proxy_tls, px.host)) co_return viaProxy(px, err);
  co_return co_await through(proxy_tls);
}

bool isRedirect(int status) {
  // 300 and 304 are returned to the caller as ordinary answers.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Credentials go along on a redirect only to the same host and port or a subdomain of it.
bool sameSite(const Target& from, const Target& to) {
  // Compares lowercase host:port: from example.com:443, api.example.com:443 qualifies but
  // example.com:80 does not.
  std::string a = lower(joinHostPort(from.host, from.port));
  std::string b = lower(joinHostPort(to.host, to.port));
  return a == b || hasSuffix(b, "." + a);
}

bool isCredential(std::string_view name) {
  // These headers are dropped by buildRequest on any hop that leaves the first URL's site.
  return equalFold(name, "Authorization") || equalFold(name, "Www-Authenticate") ||
         equalFold(name, "Cookie") || equalFold(name, "Cookie2");
}

// Rebuilt for each hop and checked against the first URL rather than the previous hop, so
// credentials return when a chain comes back to the original site.
http::request<http::string_body>
buildRequest(const std::string& method, const Target& t, const Target& first,
             const std::vector<std::pair<std::string, std::string>>& headers,
             const std::string* body) {
  http::request<http::string_body> req;
  req.version(11);
  req.method_string(method);
  bool has_host = false;
  for (const auto& [k, v] : headers) {
    if (isCredential(k) && !sameSite(first, t)) continue;
    // A caller's Host header wins over the target's authority, even after a redirect to another
    // host.
    if (equalFold(k, "Host")) has_host = true;
    req.insert(k, v);
  }
  if (!has_host) req.set(http::field::host, t.authority);
  if (body != nullptr) {
    req.body() = *body;
    // Content-Length is set even for an empty body, so a POST with no body sends a length of 0.
    req.content_length(body->size());
  }
  return req;
}

awaitable<Result<HttpResponse>> exchange(Call& c) {
  const HttpRequest& opts = c.opts;
  auto first = parseTarget(opts.url);
  if (!first) co_return first.error();
  Target t = *first;
  std::string method = opts.method.empty() ? "GET" : opts.method;
  // POST, PUT and PATCH always carry a body, even an empty one; other methods carry one only when
  // it is non-empty.
  bool with_body = !opts.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  for (int redirects = 0;; ++redirects) {
    auto req = buildRequest(method, t, *first, opts.headers, with_body ? &opts.body : nullptr);
    auto resp = co_await exchangeOnce(c, t, req);
    // Transport errors and non-redirect answers end the loop.
    if (!resp || !isRedirect(resp->status)) co_return resp;

    std::string location = resp->header("Location");
    if (location.empty()) {
      // A 307 or 308 without Location goes to the caller as it is; 301, 302 and 303 without one
      // become errors.
      if (resp->status == 307 || resp->status == 308) co_return resp;
      co_return errorf("{} response missing Location header", resp->status);
    }
    if (redirects == kMaxRedirects) co_return errorf("stopped after {} redirects", kMaxRedirects);
    // A relative Location is resolved against the current hop's URL, not the first one.
    auto ref = boost::urls::parse_uri_reference(location);
    auto base = boost::urls::parse_uri(t.url);
    boost::urls::url next;
    if (!ref || !base || boost::urls::resolve(*base, *ref, next).has_error())
      co_return errorf("failed to parse Location header {}", quote(location));
    next.remove_fragment();
    auto nt = parseTarget(next.buffer());
    if (!nt) co_return nt.error();
    t = std::move(*nt);
    // As browsers do: a 301, 302 or 303 turns the request into a GET without a body; 307 and
    // 308 repeat it as it was.
    if (resp->status != 307 && resp->status != 308) {
      // HEAD stays HEAD and every other method becomes GET.
      if (method != "GET" && method != "HEAD") method = "GET";
      with_body = false;
    }
  }
}

// Whole seconds print as "30s", anything else in milliseconds, such as "1500ms".
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

} // namespace

Result<HttpResponse> httpDo(const Context& ctx, const HttpRequest& req) {
  // A context that is already done fails before any work, with the cause given to its first
  // cancel.
  if (ctx.done()) return ctx.cause();

  // Like other OpenSSL-based programs, SSL_CERT_FILE and SSL_CERT_DIR replace the system's
  // roots; OpenSSL reads them itself when it loads the default paths.
  ssl::context tls(ssl::context::tls_client);
  error_code ec;
  tls.set_default_verify_paths(ec);
  // With verify_peer the handshake fails on a certificate that does not verify, and handshake()
  // then reports the verification reason.
  tls.set_verify_mode(ssl::verify_peer);

  // Shared with the lookup threads and the stop callback, which may outlive this call.
  auto loop = std::make_shared<Loop>();
  Call call{req, ProxyEnv::fromEnvironment(), tls, loop};
  std::optional<Result<HttpResponse>> result;
  bool timed_out = false;
  {
    // Concurrency hint 1: only this thread runs the io_context.
    asio::io_context io(1);
    {
      std::lock_guard lk(loop->mu);
      // Published before any lookup thread can start or the stop callback be registered.
      loop->io = &io;
    }
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          auto r = co_await exchange(call);
          result.emplace(std::move(r));
        },
        [&](std::exception_ptr e) {
          // An exception becomes the result only when exchange did not finish; io.stop() ends
          // run() either way.
          if (e && !result) {
            try {
              std::rethrow_exception(e);
            } catch (const std::exception& x) {
              result.emplace(errorf("http client: {}", x.what()));
            }
          }
          // Stopping is needed because the pending time-out timer would otherwise keep run()
          // going.
          io.stop();
        });
    // The whole exchange, connect to last body byte, ends at the time-out; a cancelled context
    // ends it at once.
    asio::steady_timer timer(io);
    if (req.timeout.count() > 0) {
      timer.expires_after(req.timeout);
      timer.async_wait([&](error_code e) {
        // An error means the wait was cancelled rather than expired.
        if (e) return;
        timed_out = true;
        io.stop();
      });
    }
    // If ctx is already done, onDone runs stop() at once on this thread and run() returns at once;
    // destroyed before the io_context, and removal waits for a callback that is running.
    StopCallback wake(ctx, [loop] { loop->stop(); });
    io.run();
    std::lock_guard lk(loop->mu);
    // Cleared before io is destroyed at the closing brace, so later lookup threads skip their
    // post.
    loop->io = nullptr;
  }
  // A finished exchange wins even if the context ended or time ran out meanwhile.
  if (result) return std::move(*result);
  if (ctx.done()) return ctx.cause();
  if (timed_out)
    return wrap(ErrDeadlineExceeded(), "no complete answer within {}", durationText(req.timeout));
  // Reached only when run() stopped with no result, while ctx is not done and the time-out did not
  // fire.
  return Error::New("http client: exchange abandoned");
}

} // namespace ostrel::base
