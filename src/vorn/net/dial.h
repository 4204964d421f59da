// Dialling with options: an optional outbound proxy, local address, connect time-out, TCP
// keep-alive, and hooks. Before-hooks run first and may change the dial's context; after-hooks
// run on the connected stream in order of priority (lowest first, stable), each returning the
// stream the next one works on: the proxy handshake (0), the first byte (10), TLS (max).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vorn/net/conn.h"

namespace vorn::net {

using ostrel::base::Context;
using ostrel::base::Error;
using ostrel::base::Result;

// Credentials for an outbound proxy, from the user information of its URL.
struct ProxyAuth {
  std::string username;
  std::string passwd;
};

// The context of one dial with a key-value store for the hooks ("proxyAuth" -> ProxyAuth).
struct HookContext {
  Context ctx;
  std::map<std::string, std::any, std::less<>> values;

  const ProxyAuth* proxyAuth() const;
};

using BeforeHook = std::function<void(HookContext&)>;

struct AfterHook {
  std::uint64_t priority = 0;
  std::function<boost::asio::awaitable<Result<ConnPtr>>(HookContext&, ConnPtr,
                                                        const std::string& addr)>
      hook;
};

struct DialOptions {
  std::string proxy_type;
  std::string proxy_addr;
  std::string protocol = "tcp";
  std::string local_addr;
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  std::chrono::seconds keep_alive{0}; // zero: the system default
  std::vector<AfterHook> after_hooks;
  std::vector<BeforeHook> before_hooks;
};

using DialOption = std::function<void(DialOptions&)>;

DialOption WithProxy(std::string type, std::string addr);
DialOption WithProxyAuth(std::optional<ProxyAuth> auth);
DialOption WithProtocol(std::string protocol);
DialOption WithLocalAddr(std::string addr);
DialOption WithTimeout(std::chrono::milliseconds timeout);
DialOption WithKeepAlive(std::chrono::seconds period);
DialOption WithAfterHook(AfterHook hook);
DialOption WithBeforeHook(BeforeHook hook);

// "host:port", with the host in square brackets when it contains a colon (an IPv6 literal).
std::string JoinHostPort(const std::string& host, int port);
// Splits "host:port" or "[v6]:port"; fails with a clear error.
Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& addr);

// Connects to addr ("host:port") through the proxy when one is set and runs the hooks. The
// time-out covers name resolution and the TCP connect; ctx cancels the whole dial.
boost::asio::awaitable<Result<ConnPtr>> DialContext(Context ctx, std::string addr,
                                                    std::vector<DialOption> opts);

} // namespace vorn::net
