#include "base/proxy_env.h"

#include <gtest/gtest.h>

#include <map>

#include "base/strings.h"

namespace ostrel::base {
namespace {

using Vars = std::map<std::string, std::string>;

ProxyEnv envOf(const Vars& vars) {
  return ProxyEnv::fromLookup([&](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  });
}

// want: "" for a direct connection, the proxy as scheme://host:port, or "error: " and a part of
// the message.
struct Case {
  const char* name;
  Vars vars;
  const char* url;
  std::string want;
};

void check(const Case& c) {
  SCOPED_TRACE(std::string(c.name) + ": " + c.url);
  auto got = proxyFor(envOf(c.vars), c.url);
  if (hasPrefix(c.want, "error: ")) {
    ASSERT_FALSE(got.ok()) << (got.ok() && *got ? (*got)->display() : "direct");
    EXPECT_NE(got.error().message().find(c.want.substr(7)), std::string::npos)
        << got.error().message();
    return;
  }
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got ? (*got)->display() : "", c.want);
}

TEST(ProxyEnv, PicksTheVariableByScheme) {
  const Case cases[] = {
      {"nothing set", {}, "https://api.example/", ""},
      {"https_proxy for https",
       {{"https_proxy", "http://p:1"}},
       "https://api.example/",
       "http://p:1"},
      {"upper case first",
       {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:2"}},
       "https://api.example/",
       "http://up:1"},
      {"empty upper case falls through",
       {{"HTTPS_PROXY", ""}, {"https_proxy", "http://low:2"}},
       "https://api.example/",
       "http://low:2"},
      {"http proxy is not for https", {{"http_proxy", "http://p:1"}}, "https://api.example/", ""},
      {"http_proxy for http", {{"http_proxy", "http://p:1"}}, "http://api.example/", "http://p:1"},
      {"HTTP_PROXY for http",
       {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:2"}},
       "http://api.example/",
       "http://up:1"},
      {"https proxy is not for http", {{"https_proxy", "http://p:1"}}, "http://api.example/", ""},
      {"other schemes go direct",
       {{"https_proxy", "http://p:1"}, {"http_proxy", "http://p:1"}},
       "ftp://files.example/",
       ""},
      {"scheme of the URL in capitals",
       {{"https_proxy", "http://p:1"}},
       "HTTPS://api.example/",
       "http://p:1"},
      {"CGI ignores HTTP_PROXY",
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://evil:1"}},
       "http://api.example/",
       ""},
      {"CGI keeps http_proxy",
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://evil:1"}, {"http_proxy", "http://p:2"}},
       "http://api.example/",
       "http://p:2"},
      {"CGI keeps HTTPS_PROXY",
       {{"REQUEST_METHOD", "GET"}, {"HTTPS_PROXY", "http://p:3"}},
       "https://api.example/",
       "http://p:3"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ProxyEnv, ParsesTheProxyValue) {
  auto https = [](const char* v) { return Vars{{"https_proxy", v}}; };
  const Case cases[] = {
      {"host and port", https("proxy.example:3128"), "https://a.example/",
       "http://proxy.example:3128"},
      {"IP and port", https("10.0.0.1:3128"), "https://a.example/", "http://10.0.0.1:3128"},
      {"host alone", https("proxy.example"), "https://a.example/", "http://proxy.example:80"},
      {"https proxy", https("https://proxy.example"), "https://a.example/",
       "https://proxy.example:443"},
      {"socks5 proxy", https("socks5://proxy.example"), "https://a.example/",
       "socks5://proxy.example:1080"},
      {"scheme in capitals", https("SOCKS5://proxy.example:9"), "https://a.example/",
       "socks5://proxy.example:9"},
      {"IPv6 proxy", https("http://[fd00::1]:3128"), "https://a.example/", "http://[fd00::1]:3128"},
      {"credentials", https("http://u:p@proxy.example:3128"), "https://a.example/",
       "http://proxy.example:3128"},
      {"credentials without scheme", https("u:p@proxy.example:3128"), "https://a.example/",
       "http://proxy.example:3128"},
      {"trailing slash", https("http://proxy.example:3128/"), "https://a.example/",
       "http://proxy.example:3128"},
      {"unknown scheme", https("ftp://proxy.example:21"), "https://a.example/",
       "error: invalid proxy address \"ftp://proxy.example:21\""},
      {"socks5h is not understood", https("socks5h://proxy.example"), "https://a.example/",
       "error: unsupported scheme \"socks5h\""},
      {"bad port", https("http://proxy.example:port"), "https://a.example/",
       "error: invalid proxy address"},
      {"space in host", https("http://a b"), "https://a.example/", "error: invalid proxy address"},
      {"no host", https("http://"), "https://a.example/", "error: no host"},
      {"a path is ignored", https("proxy.example/x"), "https://a.example/",
       "http://proxy.example:80"},
      {"an unusable value does not matter for a loopback call", https("http://a b"),
       "https://127.0.0.1/", ""},
  };
  for (const auto& c : cases) check(c);
}

TEST(ProxyEnv, LoopbackAlwaysGoesDirect) {
  Vars all = {{"https_proxy", "http://p:1"}, {"http_proxy", "http://p:1"}};
  const Case cases[] = {
      {"localhost", all, "http://localhost:8080/api", ""},
      {"localhost without port", all, "https://localhost/", ""},
      {"127.0.0.1", all, "http://127.0.0.1:41234/api/temp", ""},
      {"anywhere in 127/8", all, "https://127.9.8.7/", ""},
      {"IPv6 loopback", all, "http://[::1]:8080/", ""},
      {"IPv4-mapped loopback", all, "http://[::ffff:127.0.0.1]/", ""},
      // The comparison is exact, as the reference rules have it.
      {"LOCALHOST in capitals is a name like any", all, "https://LOCALHOST/", "http://p:1"},
      {"a name under localhost is a name like any", all, "https://app.localhost/", "http://p:1"},
      {"a private address is not loopback", all, "https://10.0.0.1/", "http://p:1"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ProxyEnv, NoProxyExceptions) {
  auto with = [](const char* no_proxy) {
    return Vars{{"https_proxy", "http://p:1"}, {"NO_PROXY", no_proxy}};
  };
  const Case cases[] = {
      {"star", with("*"), "https://a.example/", ""},
      {"star among others", with("b.example, *"), "https://a.example/", ""},
      {"name matches itself", with("a.example"), "https://a.example/", ""},
      {"name matches subdomains", with("a.example"), "https://x.y.a.example/", ""},
      {"name does not match a longer name", with("a.example"), "https://ba.example/", "http://p:1"},
      {"leading dot: subdomains only", with(".a.example"), "https://a.example/", "http://p:1"},
      {"leading dot matches a subdomain", with(".a.example"), "https://x.a.example/", ""},
      {"leading star-dot: subdomains only", with("*.a.example"), "https://a.example/",
       "http://p:1"},
      {"leading star-dot matches a subdomain", with("*.a.example"), "https://x.a.example/", ""},
      {"case and spaces", with("  A.Example  ,b.example"), "https://X.A.EXAMPLE/", ""},
      {"name with the matching port", with("a.example:443"), "https://a.example/", ""},
      {"name with another port", with("a.example:443"), "https://a.example:8443/", "http://p:1"},
      {"IP", with("10.1.2.3"), "https://10.1.2.3:9/", ""},
      {"another IP", with("10.1.2.3"), "https://10.1.2.4/", "http://p:1"},
      {"IP with port", with("10.1.2.3:443"), "https://10.1.2.3/", ""},
      {"IP with another port", with("10.1.2.3:80"), "https://10.1.2.3/", "http://p:1"},
      {"CIDR", with("10.0.0.0/8"), "https://10.200.3.4/", ""},
      {"CIDR with host bits", with("192.168.1.77/24"), "https://192.168.1.9/", ""},
      {"outside the CIDR", with("10.0.0.0/8"), "https://11.0.0.1/", "http://p:1"},
      {"CIDR does not match names", with("10.0.0.0/8"), "https://a.example/", "http://p:1"},
      {"IPv6", with("fd00::2"), "https://[fd00::2]/", ""},
      {"IPv6 with port", with("[fd00::2]:443"), "https://[fd00::2]/", ""},
      {"IPv6 with another port", with("[fd00::2]:80"), "https://[fd00::2]/", "http://p:1"},
      {"IPv6 CIDR", with("fd00::/8"), "https://[fd12::3]/", ""},
      {"IPv6 CIDR is not for IPv4", with("::/0"), "https://10.0.0.1/", "http://p:1"},
      {"empty entries are skipped", with(",,a.example,,"), "https://a.example/", ""},
      {"an entry without host is skipped", with(":443"), "https://a.example/", "http://p:1"},
      {"lower-case no_proxy", Vars{{"https_proxy", "http://p:1"}, {"no_proxy", "a.example"}},
       "https://a.example/", ""},
      {"upper case wins",
       Vars{{"https_proxy", "http://p:1"}, {"NO_PROXY", "b.example"}, {"no_proxy", "a.example"}},
       "https://a.example/", "http://p:1"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ProxyEnv, KeepsCredentials) {
  auto p = proxyFor(envOf({{"https_proxy", "http://al%40ice:s%3Acret@proxy:3128"}}),
                    "https://a.example/");
  ASSERT_TRUE(p.ok() && *p);
  EXPECT_TRUE((*p)->has_userinfo);
  EXPECT_EQ((*p)->user, "al@ice");
  EXPECT_EQ((*p)->password, "s:cret");
}

} // namespace
} // namespace ostrel::base
