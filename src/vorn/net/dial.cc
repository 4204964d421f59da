/*
 * Builds a TCP connection from a list of option functions. DialContext applies them to
 * DialOptions, runs the before hooks on a HookContext, and checks the proxy type and protocol. It
 * then races connectTcp against the timeout timer and the context. The socket, wrapped as TcpConn,
 * goes through the after hooks in priority order; each hook takes ownership and returns the stream
 * to use next, so a proxy handshake hook can replace the raw socket. HookContext values such as
 * proxyAddr and proxyAuth carry state from before hooks to after hooks.
 */
#include "vorn/net/dial.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/async.h"
#include "vorn/net/proxy.h"

namespace vorn::net {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

const ProxyAuth* HookContext::proxyAuth() const {
  auto it = values.find("proxyAuth");
  if (it == values.end()) return nullptr;
  // any_cast on a pointer yields null when the stored value is not a ProxyAuth, so a wrongly typed
  // entry reads as no auth.
  return std::any_cast<ProxyAuth>(&it->second);
}

DialOption WithProxy(std::string type, std::string addr) {
  return [type = std::move(type), addr = std::move(addr)](DialOptions& o) {
    o.proxy_type = type;
    o.proxy_addr = addr;
    // The handshake hook gets priority 0; when no hook is returned only the fields are set, and
    // DialContext rejects an unknown type later.
    if (auto hook = proxyHandshakeHook(type)) o.after_hooks.push_back(AfterHook{0, hook});
  };
}

DialOption WithProxyAuth(std::optional<ProxyAuth> auth) {
  return [auth = std::move(auth)](DialOptions& o) {
    o.before_hooks.push_back([auth](HookContext& hc) {
      if (auth) hc.values["proxyAuth"] = *auth;
    });
  };
}

DialOption WithProtocol(std::string protocol) {
  return [p = std::move(protocol)](DialOptions& o) { o.protocol = p; };
}
DialOption WithLocalAddr(std::string addr) {
  return [a = std::move(addr)](DialOptions& o) { o.local_addr = a; };
}
DialOption WithTimeout(std::chrono::milliseconds timeout) {
  return [timeout](DialOptions& o) { o.timeout = timeout; };
}
DialOption WithKeepAlive(std::chrono::seconds period) {
  return [period](DialOptions& o) { o.keep_alive = period; };
}
DialOption WithAfterHook(AfterHook hook) {
  return [hook = std::move(hook)](DialOptions& o) { o.after_hooks.push_back(hook); };
}
DialOption WithBeforeHook(BeforeHook hook) {
  return [hook = std::move(hook)](DialOptions& o) { o.before_hooks.push_back(hook); };
}

std::string JoinHostPort(const std::string& host, int port) {
  // A host with a colon is taken as IPv6 and bracketed: ("::1", 443) gives "[::1]:443".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& addr) {
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos)
      return ostrel::base::errorf("address {}: missing ']' in address", addr);
    if (close + 1 >= addr.size() || addr[close + 1] != ':')
      return ostrel::base::errorf("address {}: missing port in address", addr);
    // For "[::1]:80", close is 4, so the host is "::1" and the port "80"; the port is not checked
    // and may be empty.
    return std::pair{addr.substr(1, close - 1), addr.substr(close + 2)};
  }
  auto colon = addr.rfind(':');
  if (colon == std::string::npos)
    return ostrel::base::errorf("address {}: missing port in address", addr);
  // A second colon outside brackets means an unbracketed IPv6 address, as in "::1:80", which is
  // refused.
  if (addr.find(':') != colon)
    return ostrel::base::errorf("address {}: too many colons in address", addr);
  return std::pair{addr.substr(0, colon), addr.substr(colon + 1)};
}

namespace {

void setKeepAlive(tcp::socket& s, std::chrono::seconds period) {
  boost::system::error_code ec;
  s.set_option(asio::socket_base::keep_alive(true), ec);
  // A zero or negative period keeps the system's keep-alive timing; a positive one sets both the
  // idle time and the probe interval to it.
  if (period.count() <= 0) return;
  int secs = static_cast<int>(period.count());
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Resolves and connects, trying each address in turn.
asio::awaitable<Result<tcp::socket>> connectTcp(std::string addr, std::string local,
                                                std::chrono::seconds keep_alive) {
  auto ex = co_await asio::this_coro::executor;
  auto hp = SplitHostPort(addr);
  if (!hp.ok()) co_return ostrel::base::wrapText(hp.error(), "dial tcp " + hp.error().message());
  auto [host, port] = *hp;
  tcp::resolver resolver(ex);
  auto [rec, results] =
      co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return ostrel::base::errorf("dial tcp: lookup {}: {}", host, rec.message());

  std::optional<asio::ip::address> local_ip;
  if (!local.empty()) {
    boost::system::error_code lec;
    auto a = asio::ip::make_address(local, lec);
    if (!lec) local_ip = a; // a local address that does not parse is ignored
  }
  // Stays host_not_found only if resolving gave no entries; otherwise it holds the error of the
  // last address tried.
  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& entry : results) {
    auto ep = entry.endpoint();
    tcp::socket sock(ex);
    boost::system::error_code ec;
    sock.open(ep.protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    // The local address is bound only to endpoints of its own family; others connect unbound. Port
    // 0 lets the system pick.
    if (local_ip && local_ip->is_v4() == ep.address().is_v4()) {
      sock.bind(tcp::endpoint(*local_ip, 0), ec);
      // A bind failure ends the whole dial instead of moving on to the next address.
      if (ec) co_return ostrel::base::errorf("dial tcp {}: bind: {}", addr, ec.message());
    }
    auto [cec] = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (!cec) {
      sock.set_option(tcp::no_delay(true), ec);
      setKeepAlive(sock, keep_alive);
      co_return std::move(sock);
    }
    last = cec;
  }
  std::string why = last.message();
  // Lowercases the first letter of the system message so it reads within the wrapped error.
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  co_return ostrel::base::errorf("dial tcp {}: connect: {}", addr, why);
}

bool knownProxyType(const std::string& t) {
  return t == "http" || t == "https" || t == "socks5" || t == "ntlm";
}

} // namespace

asio::awaitable<Result<ConnPtr>> DialContext(Context ctx, std::string addr,
                                             std::vector<DialOption> opts) {
  DialOptions o;
  for (auto& opt : opts) opt(o);

  HookContext hc{ctx, {}};
  if (!o.proxy_addr.empty()) hc.values["proxyAddr"] = o.proxy_addr;
  for (auto& hook : o.before_hooks) hook(hc);

  // The checks come after the before hooks, so hooks run even for a dial that is then refused.
  if (!o.proxy_addr.empty() && !knownProxyType(o.proxy_type))
    co_return ostrel::base::errorf("ProxyType must be http, https, socks5 or ntlm, not [{}]",
                                   o.proxy_type);
  if (o.protocol != "tcp") co_return ostrel::base::errorf("unsupport protocol: {}", o.protocol);
  if (hc.ctx.done()) co_return hc.ctx.cause() ? hc.ctx.cause() : hc.ctx.err();

  // With a proxy, the TCP connection goes to the proxy, while the target addr is handed to the
  // after hooks.
  const std::string& dial_addr = o.proxy_addr.empty() ? addr : o.proxy_addr;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, o.timeout);
  // The first of the three to finish cancels the others; the variant index tells which: 0 connect,
  // 1 timer, 2 context.
  auto raced = co_await (connectTcp(dial_addr, o.local_addr, o.keep_alive) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                         ostrel::base::waitDone(hc.ctx));
  if (raced.index() == 1) co_return ostrel::base::errorf("dial tcp {}: i/o timeout", dial_addr);
  if (raced.index() == 2) co_return hc.ctx.cause() ? hc.ctx.cause() : hc.ctx.err();
  auto sock = std::move(std::get<0>(raced));
  if (!sock.ok()) co_return sock.error();

  ConnPtr conn = std::make_unique<TcpConn>(std::move(*sock));
  std::stable_sort(o.after_hooks.begin(), o.after_hooks.end(),
                   [](const AfterHook& a, const AfterHook& b) { return a.priority < b.priority; });
  for (auto& h : o.after_hooks) {
    // A failing hook has closed (destroyed) the stream it was given; so has a cancelled one.
    auto r = co_await (h.hook(hc, std::move(conn), addr) || ostrel::base::waitDone(hc.ctx));
    if (r.index() == 1) co_return hc.ctx.cause() ? hc.ctx.cause() : hc.ctx.err();
    auto next = std::move(std::get<0>(r));
    if (!next.ok()) co_return next.error();
    conn = std::move(*next);
  }
  co_return std::move(conn);
}

} // namespace vorn::net
