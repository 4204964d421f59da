/*
 * Decides, from proxy variables read into a ProxyEnv, whether a URL goes through a proxy and which
 * one. proxyFor picks the https or http value by the URL's scheme and lets goesDirect exempt
 * localhost, loopback addresses and NO_PROXY matches. Only after that does it parse the proxy
 * value into a ProxyURL with a resolved port. NO_PROXY is reparsed on each call into entries that
 * match CIDR ranges, exact IPs or domain suffixes, each optionally tied to one port.
 */
#include "base/proxy_env.h"

#include <arpa/inet.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/strings.h"

namespace ostrel::base {

namespace {

std::string firstSet(const std::function<std::string(const char*)>& getenv,
                     std::initializer_list<const char*> names) {
  // Returns the first non-empty value, so an upper-case variable set to "" falls through to its
  // lower-case twin.
  for (const char* n : names)
    if (auto v = getenv(n); !v.empty()) return v;
  return {};
}

std::string lower(std::string_view s) {
  std::string o(s);
  std::transform(o.begin(), o.end(), o.begin(), [](unsigned char c) { return std::tolower(c); });
  return o;
}

// parseProxy treats only these three schemes as known; an empty result marks a scheme it rejects.
std::string_view defaultPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  if (scheme == "socks5") return "1080";
  return {};
}

// "host:port" or "[v6]:port" split as Go's net.SplitHostPort does; nullopt without a port or
// with stray colons or brackets.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view s) {
  std::string_view host, port;
  // "[::1]:8080" gives ("::1", "8080"), while "[::1]" fails because no ":" follows the bracket.
  if (!s.empty() && s.front() == '[') {
    auto end = s.find(']');
    if (end == std::string_view::npos || end + 1 >= s.size() || s[end + 1] != ':')
      return std::nullopt;
    host = s.substr(1, end - 1);
    port = s.substr(end + 2);
    if (host.find('[') != std::string_view::npos) return std::nullopt;
  } else {
    // The last colon is taken, so "a:b:80" gives host "a:b", which the check below rejects as an
    // unbracketed IPv6 address.
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  }
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(host), std::string(port));
}

// An IP address in its 16-byte form: IPv4 addresses as IPv4-mapped IPv6, so that "1.2.3.4"
// and "::ffff:1.2.3.4" are the same address, as they are to the kernel.
using IP = std::array<unsigned char, 16>;

bool isV4(const IP& ip) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kPrefix, sizeof kPrefix) == 0;
}

// Dotted IPv4 without leading zeros, or IPv6 without a zone.
std::optional<IP> parseIP(const std::string& s) {
  IP ip{};
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

bool isLoopback(const IP& ip) {
  if (isV4(ip)) return ip[12] == 127;
  static constexpr IP kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == kV6Loopback;
}

bool samePrefix(const IP& a, const IP& b, int bits) {
  int bytes = bits / 8, rest = bits % 8;
  if (std::memcmp(a.data(), b.data(), bytes) != 0) return false;
  if (rest == 0) return true;
  // With bits 20, two whole bytes are compared, then the third is masked with 0xf0.
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[bytes] & mask) == (b[bytes] & mask);
}

struct Cidr {
  IP net;
  int bits; // of the 128
  bool v4;  // an IPv4 range, which only IPv4 addresses fall in (and the reverse)
};

std::optional<Cidr> parseCidr(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string addr(s.substr(0, slash));
  std::string_view len = s.substr(slash + 1);
  // At most three digits, so the atoi below cannot overflow.
  if (len.empty() || len.size() > 3 || !std::all_of(len.begin(), len.end(), ::isdigit))
    return std::nullopt;
  int bits = std::atoi(std::string(len).c_str());
  auto ip = parseIP(addr);
  if (!ip) return std::nullopt;
  bool dotted = addr.find(':') == std::string::npos;
  if (dotted ? bits > 32 : bits > 128) return std::nullopt;
  if (dotted) bits += 96;
  Cidr c{*ip, bits, false};
  for (int i = 0; i < 128; ++i)
    if (i >= bits) c.net[i / 8] &= static_cast<unsigned char>(~(0x80 >> (i % 8)));
  c.v4 = isV4(c.net);
  return c;
}

// One entry of NO_PROXY.
struct Exception {
  enum Kind { kAll, kCidr, kIP, kDomain } kind;
  Cidr cidr{};
  IP ip{};
  std::string domain;      // with a leading "."
  bool match_bare = false; // the entry also matches the domain itself, not only subdomains
  std::string port;        // "" for any port

  bool matches(const std::string& host, const std::string& req_port,
               const std::optional<IP>& ip_host) const {
    switch (kind) {
    case kAll:
      return true;
    case kCidr:
      // An IPv4 address never falls in an IPv6 range or the reverse, even ::/0; CIDR entries
      // ignore the port.
      return ip_host && isV4(*ip_host) == cidr.v4 && samePrefix(*ip_host, cidr.net, cidr.bits);
    case kIP:
      return ip_host && *ip_host == ip && (port.empty() || port == req_port);
    case kDomain:
      // With domain ".example.com", "a.example.com" matches by suffix, and "example.com" matches
      // only when the entry had no leading dot.
      if (hasSuffix(host, domain) || (match_bare && host == std::string_view(domain).substr(1)))
        return port.empty() || port == req_port;
      return false;
    }
    return false;
  }
};

std::vector<Exception> parseNoProxy(std::string_view list) {
  std::vector<Exception> out;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string p = lower(trimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (p.empty()) continue;
    // A "*" anywhere drops the earlier entries and sends every host direct.
    if (p == "*") return {Exception{Exception::kAll}};
    if (auto c = parseCidr(p)) {
      out.push_back({Exception::kCidr, *c});
      continue;
    }
    // A bare "example.com" or "::1" stays whole, because splitHostPort rejects it.
    std::string host = p, port;
    if (auto hp = splitHostPort(p)) {
      if (hp->first.empty()) continue; // ":80" names no host
      host = hp->first;
      port = hp->second;
    }
    if (auto ip = parseIP(host)) {
      Exception e{Exception::kIP};
      e.ip = *ip;
      e.port = port;
      out.push_back(e);
      continue;
    }
    if (host.empty()) continue;
    // "*.example.com" becomes ".example.com", which matches subdomains only.
    if (hasPrefix(host, "*.")) host.erase(0, 1);
    Exception e{Exception::kDomain};
    e.match_bare = host.front() != '.';
    e.domain = e.match_bare ? "." + host : host;
    e.port = port;
    out.push_back(e);
  }
  return out;
}

bool goesDirect(const ProxyEnv& env, const std::string& host, const std::string& port) {
  // localhost and loopback addresses bypass the proxy whatever NO_PROXY says.
  if (host == "localhost") return true;
  auto ip = parseIP(host);
  if (ip && isLoopback(*ip)) return true;
  // Lowered because parseNoProxy lowers every entry.
  std::string name = lower(trimSpace(host));
  for (const auto& e : parseNoProxy(env.no_proxy))
    if (e.matches(name, port, ip)) return true;
  return false;
}

Error invalidProxy(std::string_view value, std::string_view why) {
  return errorf("invalid proxy address {}: {}", quote(value), why);
}

Result<ProxyURL> parseProxy(const std::string& value) {
  // A value without one of the known schemes is a "host[:port]" of an HTTP proxy.
  auto u = boost::urls::parse_uri(value);
  bool known = u && !defaultPort(lower(u->scheme())).empty();
  std::string with_scheme;
  if (!known) {
    if (value.find("://") != std::string::npos) {
      std::string_view scheme = std::string_view(value).substr(0, value.find("://"));
      if (u) return invalidProxy(value, fmt::format("unsupported scheme {}", quote(scheme)));
      return invalidProxy(value, u.error().message());
    }
    with_scheme = "http://" + value;
    u = boost::urls::parse_uri(with_scheme);
    if (!u) return invalidProxy(value, u.error().message());
  }
  if (u->host_address().empty()) return invalidProxy(value, "no host");
  // The URL parser takes "host:junk" as a host followed by a path; a path after a host must
  // start with "/".
  if (!u->encoded_path().empty() && u->encoded_path().front() != '/')
    return invalidProxy(value, "invalid port");
  // The length check bounds the text before stoul; "99999" passes it and is then rejected by the
  // numeric bound.
  if (u->port().size() > 5 || (!u->port().empty() && std::stoul(std::string(u->port())) > 65535))
    return invalidProxy(value, "port out of range");
  ProxyURL p;
  p.scheme = lower(u->scheme());
  p.host = u->host_address();
  p.port = u->port().empty() ? std::string(defaultPort(p.scheme)) : std::string(u->port());
  if (u->has_userinfo()) {
    p.has_userinfo = true;
    p.user = u->user();
    p.password = u->password();
  }
  return p;
}

} // namespace

ProxyEnv ProxyEnv::fromLookup(const std::function<std::string(const char*)>& getenv) {
  ProxyEnv env;
  // A CGI program gets the visitor's "Proxy:" header as HTTP_PROXY; only the lower-case name,
  // which no request header can produce, is trusted there.
  bool cgi = !getenv("REQUEST_METHOD").empty();
  env.http_proxy = cgi ? getenv("http_proxy") : firstSet(getenv, {"HTTP_PROXY", "http_proxy"});
  env.https_proxy = firstSet(getenv, {"HTTPS_PROXY", "https_proxy"});
  env.no_proxy = firstSet(getenv, {"NO_PROXY", "no_proxy"});
  return env;
}

ProxyEnv ProxyEnv::fromEnvironment() {
  return fromLookup([](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  });
}

std::string ProxyURL::display() const {
  bool v6 = host.find(':') != std::string::npos;
  return scheme + "://" + (v6 ? "[" + host + "]" : host) + ":" + port;
}

Result<std::optional<ProxyURL>> proxyFor(const ProxyEnv& env, std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  // An unparsable URL, like any scheme other than http or https, goes direct without an error.
  if (!u) return std::optional<ProxyURL>();
  std::string scheme = lower(u->scheme());
  const std::string* value = nullptr;
  if (scheme == "https")
    value = &env.https_proxy;
  else if (scheme == "http")
    value = &env.http_proxy;
  if (value == nullptr || value->empty()) return std::optional<ProxyURL>();
  std::string port = u->port().empty() ? std::string(defaultPort(scheme)) : std::string(u->port());
  if (goesDirect(env, u->host_address(), port)) return std::optional<ProxyURL>();
  // The proxy value is parsed only after the bypass checks, so a malformed value fails only for
  // URLs that would use it.
  auto p = parseProxy(*value);
  if (!p) return p.error();
  return std::optional<ProxyURL>(std::move(*p));
}

} // namespace ostrel::base
