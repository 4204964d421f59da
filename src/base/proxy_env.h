// The proxy that an outgoing HTTP(S) request of ours goes through, taken from the environment
// with the rules that HTTP clients of the Go world apply (the service API client, the release
// check and the download behave as such a client would on the same machine):
// - HTTPS_PROXY or https_proxy for https URLs, HTTP_PROXY or http_proxy for http URLs; the
//   upper-case name wins, and an empty value counts as unset;
// - a value without a scheme means http://; http, https and socks5 proxies are understood;
// - NO_PROXY or no_proxy lists exceptions: "*", host names (matching the name and its
//   subdomains; a leading "." or "*." matches subdomains only), IP addresses, CIDR ranges, each
//   optionally with a port;
// - "localhost" and loopback addresses always go direct;
// - when REQUEST_METHOD is set (a CGI program, whose HTTP_* variables come from the visitor's
//   request headers) the upper-case HTTP_PROXY is not trusted.
//
// The relay dialler has a rule of its own (only http_proxy) and does not use this.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::base {

// The proxy settings, read once per request from the environment.
struct ProxyEnv {
  std::string http_proxy;  // for http URLs
  std::string https_proxy; // for https URLs
  std::string no_proxy;

  // From this process's environment.
  static ProxyEnv fromEnvironment();
  // From a lookup that gives a variable's value, or "" when it is unset.
  static ProxyEnv fromLookup(const std::function<std::string(const char*)>& getenv);
};

struct ProxyURL {
  std::string scheme; // "http", "https" or "socks5"
  std::string host;   // a name or an IP address, without brackets
  std::string port;   // always set: the scheme's default when the value names none
  bool has_userinfo = false;
  std::string user;     // decoded
  std::string password; // decoded

  // "scheme://host:port", without credentials (for messages and tests).
  std::string display() const;
};

// The proxy for a request to url, or nullopt when the request goes direct. A proxy value that
// cannot be used fails with "invalid proxy address %q: reason" rather than silently going
// direct. URLs other than http and https always go direct.
Result<std::optional<ProxyURL>> proxyFor(const ProxyEnv& env, std::string_view url);

} // namespace ostrel::base
