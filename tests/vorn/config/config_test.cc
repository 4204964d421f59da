/*
 * Tests for the client configuration layer. LoadConfigure turns a JSON document into a
 * ClientConfig: common settings plus one typed configurer per proxy. The tests also check that
 * Complete fills defaults, that proxies marshal into msg::NewProxy, that bandwidth limits parse,
 * that ConfigSource, Aggregator and FilterClientConfigurers select proxies, and that the logger
 * formats lines and reads levels. Most tests are tables of cases run through the local load
 * helper. Tests that reach Complete guard http_proxy, because Complete can read it.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "vorn/config/load.h"
#include "vorn/config/log.h"
#include "vorn/config/source.h"

namespace vorn::config {
namespace {

// The document the tunnel runner writes for one tunnel with basic authentication.
const char* kRunnerDocument = R"({
  "serverAddr": "relay.example.net",
  "serverPort": 7443,
  "loginFailExit": false,
  "metadatas": {"token": "tok-123"},
  "transport": {"heartbeatInterval": 5, "heartbeatTimeout": 20, "tls": {"enable": true}},
  "log": {"level": "error"},
  "proxies": [
    {"name": "web", "type": "http", "subdomain": "demo", "localIP": "127.0.0.1",
     "localPort": 40123, "httpUser": "u", "httpPassword": "p"}
  ]
})";

// Runs with http_proxy unset, restoring it afterwards.
class EnvGuard {
public:
  // Records the variable's current value, if it has one, and then removes it so the test starts
  // without it.
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    unsetenv(name);
  }
  ~EnvGuard() {
    // A variable that was unset at construction is removed again, so values the test sets with
    // setenv do not leak into later tests.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

private:
  // Borrowed pointer: callers pass string literals, which outlive the guard.
  const char* name_;
  // Empty when the variable was not set at construction; the destructor uses this to choose
  // between restoring and unsetting.
  std::optional<std::string> old_;
};

// Loads with the third argument true and only the "json" format, and turns a returned error into a
// failed Result. In this mode the KeysAndFailures cases show that unknown keys are rejected.
Result<ClientConfig> load(std::string_view doc) {
  ClientConfig cfg;
  if (auto err = LoadConfigure(doc, cfg, true, {"json"})) return err;
  return cfg;
}

// The document leaves most transport settings out, so the expectations show the defaults that
// loading supplies. These include pool count 1, multiplexing on, protocol "tcp", wire protocol
// "v1" and console logging. Complete must return a false value here.
TEST(LoadConfigure, RunnerDocumentCompletes) {
  EnvGuard env("http_proxy");
  auto cfg = load(kRunnerDocument);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  auto& c = cfg->common;
  ASSERT_FALSE(c.Complete());
  EXPECT_EQ(c.serverAddr, "relay.example.net");
  EXPECT_EQ(c.serverPort, 7443);
  EXPECT_EQ(c.loginFailExit, false);
  EXPECT_EQ(c.metadatas, (StringMap{{"token", "tok-123"}}));
  EXPECT_EQ(c.transport.heartbeatInterval, 5);
  EXPECT_EQ(c.transport.heartbeatTimeout, 20);
  EXPECT_EQ(c.transport.tls.enable, true);
  // The document never sets this, yet it is expected true, so it comes from the defaults.
  EXPECT_EQ(c.transport.tls.disableCustomTLSFirstByte, true);
  EXPECT_EQ(c.transport.tcpMux, true);
  EXPECT_EQ(c.transport.poolCount, 1);
  EXPECT_EQ(c.transport.protocol, "tcp");
  EXPECT_EQ(c.transport.wireProtocol, "v1");
  EXPECT_EQ(c.transport.proxyURL, "");
  // The auth token stays empty: the document's "token" entry sits in the metadatas map, not under
  // auth.
  EXPECT_EQ(c.auth.method, "token");
  EXPECT_EQ(c.auth.token, "");
  EXPECT_EQ(c.log.level, "error");
  EXPECT_EQ(c.log.to, "console");

  ASSERT_EQ(cfg->proxies.size(), 1u);
  EXPECT_EQ(cfg->proxies[0].type, "http");
  // Each proxy entry is decoded into the concrete configurer named by its "type", so "http" must
  // yield HTTPProxyConfig.
  auto* http = dynamic_cast<HTTPProxyConfig*>(cfg->proxies[0].configurer.get());
  ASSERT_NE(http, nullptr);
  http->Complete();
  EXPECT_EQ(http->base.name, "web");
  EXPECT_EQ(http->base.backend.localPort, 40123);
  EXPECT_EQ(http->domain.subdomain, "demo");

  // Any field of want not set below keeps its default. The equality therefore also requires
  // MarshalToMsg to leave every other field at its default.
  msg::NewProxy m;
  http->MarshalToMsg(m);
  msg::NewProxy want;
  want.ProxyName = "web";
  want.ProxyType = "http";
  want.SubDomain = "demo";
  want.HTTPUser = "u";
  want.HTTPPwd = "p";
  EXPECT_EQ(m, want);
}

// Each case checks the values after one Complete call, then that a second call changes nothing.
TEST(Complete, DefaultsAndIdempotence) {
  EnvGuard env("http_proxy");
  struct Case {
    const char* name;
    const char* doc;
    std::int64_t interval, timeout;
    int port;
    const char* addr;
  };
  const Case cases[] = {
      {"multiplexing on disables heartbeats", "{}", -1, -1, 7000, "0.0.0.0"},
      {"without multiplexing", R"({"transport":{"tcpMux":false}})", 30, 90, 7000, "0.0.0.0"},
      {"explicit values stay",
       R"({"serverPort":0,"serverAddr":"","transport":{"heartbeatInterval":7}})", 7, -1, 7000,
       "0.0.0.0"},
  };
  for (const auto& c : cases) {
    auto cfg = load(c.doc);
    ASSERT_TRUE(cfg.ok()) << c.name << ": " << cfg.error().message();
    // Completing a copy leaves cfg untouched, and copies let the idempotence check compare two
    // values with operator==.
    auto once = cfg->common;
    once.Complete();
    EXPECT_EQ(once.transport.heartbeatInterval, c.interval) << c.name;
    EXPECT_EQ(once.transport.heartbeatTimeout, c.timeout) << c.name;
    EXPECT_EQ(once.serverPort, c.port) << c.name;
    EXPECT_EQ(once.serverAddr, c.addr) << c.name;
    auto twice = once;
    twice.Complete();
    EXPECT_EQ(twice, once) << c.name;
  }
}

TEST(Complete, ReadsLowerCaseHttpProxyOnly) {
  EnvGuard lower("http_proxy");
  EnvGuard upper("HTTP_PROXY");
  // With only the upper-case name set, c must come out with no proxy URL.
  setenv("HTTP_PROXY", "http://upper:1", 1);
  ClientCommonConfig c;
  c.Complete();
  EXPECT_EQ(c.transport.proxyURL, "");
  setenv("http_proxy", "http://lower:3128", 1);
  ClientCommonConfig d;
  d.Complete();
  EXPECT_EQ(d.transport.proxyURL, "http://lower:3128");
  // An explicit URL is kept even while http_proxy is set.
  ClientCommonConfig e;
  e.transport.proxyURL = "socks5://explicit:1080";
  e.Complete();
  EXPECT_EQ(e.transport.proxyURL, "socks5://explicit:1080");
}

// Each case pairs a document with the exact error expected, or nullptr when it must load. The
// table covers unknown keys at any depth and free keys inside maps. It also covers keys matched
// regardless of case, kind mismatches reported with dotted paths, and proxy and visitor errors
// naming the entry's index. The last two cases cover non-JSON and truncated input.
TEST(LoadConfigure, KeysAndFailures) {
  struct Case {
    const char* name;
    const char* doc;
    const char* err; // nullptr: loads
  };
  const Case cases[] = {
      {"misspelt top-level key", R"({"serverAdr":"x"})", R"(json: unknown field "serverAdr")"},
      {"unknown key deep inside", R"({"transport":{"tls":{"enabled":true}}})",
       R"(json: unknown field "enabled")"},
      {"any key inside a map", R"({"metadatas":{"serverAdr":"x"},"featureGates":{"A":true}})",
       nullptr},
      {"key that differs only in case", R"({"ServerAddr":"x","TRANSPORT":{"POOLCOUNT":2}})",
       nullptr},
      {"every common key is known",
       R"({"version":"v1","auth":{"method":"token","additionalScopes":["HeartBeats"],"token":"t",
           "tokenSource":{"type":"file","file":{"path":"/p"},"exec":{"command":"c","args":["a"],
           "env":[{"name":"n","value":"v"}]}},"oidc":{"clientID":"c","clientSecret":"s",
           "audience":"a","scope":"s","tokenEndpointURL":"u","additionalEndpointParams":{"k":"v"},
           "trustedCaFile":"f","insecureSkipVerify":true,"proxyURL":"p"}},
           "user":"u","clientID":"c","serverAddr":"a","serverPort":1,"natHoleStunServer":"s",
           "dnsServer":"d","loginFailExit":true,"start":["a"],
           "log":{"to":"t","level":"l","maxDays":1,"disablePrintColor":true},
           "webServer":{"addr":"a","port":1,"user":"u","password":"p","assetsDir":"d",
           "pprofEnable":true,"tls":{"certFile":"c","keyFile":"k","trustedCaFile":"t",
           "serverName":"s"}},
           "metricsServer":{"addr":"a","port":1,"user":"u","password":"p","pprofEnable":true},
           "transport":{"protocol":"tcp","wireProtocol":"v1","dialServerTimeout":1,
           "dialServerKeepalive":1,"connectServerLocalIP":"i","proxyURL":"p","poolCount":1,
           "tcpMux":true,"tcpMuxKeepaliveInterval":1,"quic":{"keepalivePeriod":1,
           "maxIdleTimeout":1,"maxIncomingStreams":1},"heartbeatInterval":1,"heartbeatTimeout":1,
           "tls":{"enable":true,"disableCustomTLSFirstByte":true,"certFile":"c","keyFile":"k",
           "trustedCaFile":"t","useSystemCa":true,"serverName":"s"}},
           "virtualNet":{"address":"a"},"featureGates":{"x":true},"udpPacketSize":1,
           "metadatas":{"a":"b"},"includes":["i"],"store":{"path":"p"},"visitors":[]})",
       nullptr},
      {"wrong kind in the common part", R"({"serverPort":"7000"})",
       R"(field "serverPort": cannot unmarshal string into int)"},
      {"wrong kind nested", R"({"transport":{"tls":{"enable":"yes"}}})",
       R"(field "transport.tls.enable": cannot unmarshal string into bool)"},
      {"record given as a number", R"({"transport":5})",
       R"(field "transport": cannot unmarshal number into v1.ClientTransportConfig)"},
      {"null proxy", R"({"proxies":[null]})", "decode proxy at index 0: type is required"},
      {"proxy without a type", R"({"proxies":[{"name":"a"}]})",
       "decode proxy at index 0: type is required"},
      {"unknown proxy type", R"({"proxies":[{"type":"http"},{"name":"a","type":"ftp"}]})",
       "decode proxy at index 1: unknown proxy type: ftp"},
      {"key of another proxy type", R"({"proxies":[{"name":"a","type":"http","remotePort":80}]})",
       R"(decode proxy at index 0: unmarshal ProxyConfig error: json: unknown field "remotePort")"},
      {"tcp proxies take remotePort", R"({"proxies":[{"name":"a","type":"tcp","remotePort":80}]})",
       nullptr},
      {"wrong kind inside a proxy", R"({"proxies":[{"name":"a","type":"http","localPort":"x"}]})",
       "decode proxy at index 0: unmarshal ProxyConfig error: json: cannot unmarshal string into "
       "Go struct field HTTPProxyConfig.localPort of type int"},
      {"bad bandwidth",
       R"({"proxies":[{"name":"a","type":"tcp","transport":{"bandwidthLimit":"10"}}]})",
       "decode proxy at index 0: unmarshal ProxyConfig error: unit not support"},
      {"plugin without a type", R"({"proxies":[{"name":"a","type":"tcp","plugin":{}}]})",
       "decode proxy at index 0: unmarshal proxy plugin error: plugin type is required"},
      {"unknown visitor type", R"({"visitors":[{"name":"v","type":"tcp"}]})",
       "decode visitor at index 0: unknown visitor type: tcp"},
      {"visitors are carried", R"({"visitors":[{"name":"v","type":"stcp","serverName":"s"}]})",
       nullptr},
      {"not JSON", "serverAddr = \"x\"",
       "configuration must be a JSON object: only JSON documents are accepted"},
      {"syntax error", R"({"serverAddr":)", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto cfg = load(c.doc);
    if (c.err == nullptr) {
      EXPECT_TRUE(cfg.ok()) << c.name << ": " << cfg.error().message();
    } else {
      ASSERT_FALSE(cfg.ok()) << c.name;
      EXPECT_EQ(cfg.error().message(), c.err) << c.name;
    }
  }
  // Confirms that a key differing only in case assigns the value, not merely that loading
  // succeeds.
  auto cfg = load(R"({"ServerAddr":"x"})");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->common.serverAddr, "x");
}

// Parse trims spaces, treats the empty string as zero, and rejects a bare number or GB with "unit
// not support". KB and MB use multiples of 1024: 10KB = 10 × 1024 = 10240, and 1.5MB = 1.5 ×
// 1048576 = 1572864.
TEST(BandwidthQuantity, Parse) {
  struct Case {
    const char* text;
    std::int64_t bytes;
    const char* err;
  };
  const Case cases[] = {
      {"1.5MB", 1572864, nullptr},
      {"10KB", 10240, nullptr},
      {" 2MB ", 2097152, nullptr},
      {"", 0, nullptr},
      {"10", 0, "unit not support"},
      {"10GB", 0, "unit not support"},
      {"xMB", 0, R"(strconv.ParseFloat: parsing "x": invalid syntax)"},
  };
  for (const auto& c : cases) {
    auto q = BandwidthQuantity::Parse(c.text);
    if (c.err) {
      ASSERT_FALSE(q.ok()) << c.text;
      EXPECT_EQ(q.error().message(), c.err) << c.text;
    } else {
      ASSERT_TRUE(q.ok()) << c.text;
      EXPECT_EQ(q->Bytes(), c.bytes) << c.text;
    }
  }
  // Inside a proxy, the limit reaches the message trimmed to "1.5MB".
  auto cfg =
      load(R"({"proxies":[{"name":"a","type":"tcp","transport":{"bandwidthLimit":" 1.5MB "}}]})");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  msg::NewProxy m;
  // Complete runs before MarshalToMsg, the same order as in the runner-document test.
  cfg->proxies[0].configurer->Complete();
  cfg->proxies[0].configurer->MarshalToMsg(m);
  EXPECT_EQ(m.BandwidthLimit, "1.5MB");
  EXPECT_EQ(m.BandwidthLimitMode, ""); // the default "client" is not sent
}

// Builds an http configurer with the given name. nullopt leaves enabled unset, and the filters
// keep such proxies, as "a" shows in FilterClientConfigurers.
ProxyConfigurerPtr proxy(const std::string& name, std::optional<bool> enabled = std::nullopt) {
  auto p = NewProxyConfigurerByType("http");
  p->GetBaseConfig().name = name;
  p->GetBaseConfig().enabled = enabled;
  return p;
}

// Two proxies share the name "web", and Load returns one of them: the later one, "second". The
// disabled proxy is left out.
TEST(ConfigSource, ReplaceAllAndLoad) {
  auto src = NewConfigSource();
  auto first = proxy("web");
  auto second = proxy("web");
  dynamic_cast<HTTPProxyConfig&>(*second).domain.subdomain = "second";
  ASSERT_FALSE(src->ReplaceAll({first, second, proxy("off", false)}, {}));
  auto loaded = src->Load();
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->proxies.size(), 1u); // the disabled one is left out
  auto& got = dynamic_cast<HTTPProxyConfig&>(*loaded->proxies[0]);
  EXPECT_EQ(got.domain.subdomain, "second");
  // A deep copy: changing it leaves the source alone.
  got.domain.subdomain = "changed";
  EXPECT_EQ(dynamic_cast<HTTPProxyConfig&>(*src->Load()->proxies[0]).domain.subdomain, "second");

  // Empty names and null entries are rejected, each with its own message.
  EXPECT_EQ(src->ReplaceAll({proxy("")}, {}).message(), "proxy name cannot be empty");
  EXPECT_EQ(src->ReplaceAll({proxy("x"), nullptr}, {}).message(), "proxy cannot be nil");
  EXPECT_EQ(src->Load()->proxies.size(), 1u) << "a failed ReplaceAll changed the source";
}

// Proxies given as "b", "a" come back from the aggregator ordered by name as "a", "b".
TEST(Aggregator, SortsByNameAndNeedsASource) {
  auto src = NewConfigSource();
  ASSERT_FALSE(src->ReplaceAll({proxy("b"), proxy("a")}, {}));
  auto agg = NewAggregator(src);
  auto loaded = agg->Load();
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->proxies.size(), 2u);
  EXPECT_EQ(loaded->proxies[0]->GetBaseConfig().name, "a");
  EXPECT_EQ(loaded->proxies[1]->GetBaseConfig().name, "b");

  // An Aggregator built directly with no source fails on Load, whereas one from
  // NewAggregator(nullptr) loads successfully.
  Aggregator empty(nullptr);
  EXPECT_EQ(empty.Load().error().message(), "no sources configured");
  EXPECT_TRUE(NewAggregator(nullptr)->Load().ok());
}

// Without a start list, only the disabled proxy "b" is dropped. With start set to {"c", "b"}, only
// names in the list survive, and "b" still drops because it is disabled. Output keeps the input
// order.
TEST(FilterClientConfigurers, StartListAndEnabled) {
  ClientCommonConfig common;
  Loaded in;
  in.proxies = {proxy("a"), proxy("b", false), proxy("c", true)};
  auto all = FilterClientConfigurers(common, in);
  ASSERT_EQ(all.proxies.size(), 2u);
  EXPECT_EQ(all.proxies[0]->GetBaseConfig().name, "a");
  EXPECT_EQ(all.proxies[1]->GetBaseConfig().name, "c");
  common.start = {"c", "b"};
  auto started = FilterClientConfigurers(common, in);
  ASSERT_EQ(started.proxies.size(), 1u);
  EXPECT_EQ(started.proxies[0]->GetBaseConfig().name, "c");
}

// A line is a 23-character timestamp with its separators at 4, 10 and 19, then a space. It
// continues with the bracketed level letter, the call site's path and line, the prefixes, the
// message and a newline. Checking positions pins the layout without depending on the clock.
TEST(Logger, LineFormat) {
  auto loc = std::source_location::current();
  std::string line = FormatLine(Level::Warn, loc, "[run1] [web] ", "heartbeat timeout");
  // "2006-01-02 15:04:05.000 [W] [config/config_test.cc:N] [run1] [web] heartbeat timeout\n"
  ASSERT_GT(line.size(), 24u);
  EXPECT_EQ(line[4], '-');
  EXPECT_EQ(line[10], ' ');
  EXPECT_EQ(line[19], '.');
  EXPECT_EQ(line[23], ' ');
  EXPECT_EQ(line.substr(24), fmt::format("[W] [config/config_test.cc:{}] [run1] [web] heartbeat "
                                         "timeout\n",
                                         loc.line()));
  // Each WithPrefix appends one bracketed tag followed by a space.
  Logger l = Logger().WithPrefix("run1").WithPrefix("web");
  EXPECT_EQ(l.Prefixes(), "[run1] [web] ");
}

TEST(Logger, Levels) {
  struct Case {
    const char* text;
    Level want;
  };
  // ParseLevel ignores case and falls back to Info for empty or unknown text.
  const Case cases[] = {{"trace", Level::Trace}, {"DEBUG", Level::Debug}, {"Info", Level::Info},
                        {"warn", Level::Warn},   {"error", Level::Error}, {"", Level::Info},
                        {"verbose", Level::Info}};
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text), c.want) << c.text;
  // InitLogger changes a global threshold, so the test sets info back at the end to keep later
  // tests unaffected.
  InitLogger("console", "error", 0, true);
  EXPECT_FALSE(LevelEnabled(Level::Warn));
  EXPECT_TRUE(LevelEnabled(Level::Error));
  InitLogger("console", "info", 0, true);
}

} // namespace
} // namespace vorn::config
