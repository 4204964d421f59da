// The runner's records, their JSON forms, the back-off and the tunnel client's configuration.
#include <nlohmann/json.hpp>

#include <mutex>
#include <random>

#include "base/json_fields.h"
#include "core/tunnel/internal.h"
#include "core/tunnel/tunnel.h"
#include "vorn/config/load.h"

namespace ostrel::tunnel {

// Name, subdomain and the local address are always written; the other three keys appear only when
// non-empty.
void to_json(nlohmann::ordered_json& j, const Spec& s) {
  j = nlohmann::ordered_json::object();
  j["name"] = s.Name;
  j["subdomain"] = s.Subdomain;
  j["local_host"] = s.LocalHost;
  j["local_port"] = s.LocalPort;
  if (!s.HostHeader.empty()) j["host_header"] = s.HostHeader;
  if (!s.BasicUser.empty()) j["basic_user"] = s.BasicUser;
  if (!s.BasicPass.empty()) j["basic_pass"] = s.BasicPass;
}

// Fields are read straight into out, so when an error is returned, members read before it may
// already have changed.
base::Error specFromJSON(const nlohmann::json& j, Spec& out) {
  if (!j.is_object())
    return base::errorf("json: cannot unmarshal {} into Go value of type tunnel.Spec",
                        base::jsonKind(j));
  // The port is read as 64-bit so that out-of-range values are rejected rather than truncated;
  // 4294967296, for example, fails the check below.
  std::int64_t port = out.LocalPort;
  for (auto [key, field] :
       {std::pair{"name", &out.Name}, std::pair{"subdomain", &out.Subdomain},
        std::pair{"local_host", &out.LocalHost}, std::pair{"host_header", &out.HostHeader},
        std::pair{"basic_user", &out.BasicUser}, std::pair{"basic_pass", &out.BasicPass}}) {
    if (auto err = base::readMember(j, key, *field)) return err;
  }
  if (auto err = base::readMember(j, "local_port", port)) return err;
  if (port < INT32_MIN || port > INT32_MAX)
    return base::Error::New("json: cannot unmarshal number into field local_port of type int");
  out.LocalPort = static_cast<int>(port);
  return {};
}

void to_json(nlohmann::ordered_json& j, const Status& s) {
  j = nlohmann::ordered_json::object();
  j["name"] = s.Name;
  j["phase"] = s.Phase;
  if (!s.Err.empty()) j["error"] = s.Err;
}

// Doubling stops once d reaches Max, so a large attempt cannot overflow. For example, Base 1s, Max
// 30s and attempt 3 give 8s; spread is 1.6s, so the result lies between 8s and 9.6s.
std::chrono::nanoseconds Backoff::Delay(int attempt) const {
  auto d = Base;
  for (int i = 0; i < attempt && d < Max; ++i) d *= 2;
  d = std::min(d, Max);
  const std::int64_t spread = d.count() / 5;
  std::int64_t extra = 0;
  // An injected random function receives the spread and supplies the extra delay; otherwise one
  // generator, shared by all calls, is used under a mutex.
  if (random) {
    extra = random(spread);
  } else {
    static std::mutex mu;
    static std::mt19937_64 gen{std::random_device{}()};
    std::lock_guard lock(mu);
    extra = std::uniform_int_distribution<std::int64_t>(0, spread)(gen);
  }
  return d + std::chrono::nanoseconds(extra);
}

std::string logLevel(const Options& o) {
  return o.LogLevel.empty() ? "error" : o.LogLevel;
}

// Tunnels[i] is paired with inspectorPorts[i] by index, and a tunnel without a port gets port 0.
// The document is dumped compact, with invalid UTF-8 replaced rather than thrown on.
std::string configDocument(const Options& o, const std::vector<int>& inspectorPorts) {
  nlohmann::ordered_json doc;
  doc["serverAddr"] = o.ServerAddr;
  doc["serverPort"] = o.ServerPort;
  doc["loginFailExit"] = o.ExitOnLoginFail;
  doc["metadatas"] = {{"token", o.Token}};
  // The heartbeat values and TLS are fixed here and not taken from Options.
  doc["transport"] = {
      {"heartbeatInterval", 5}, {"heartbeatTimeout", 20}, {"tls", {{"enable", true}}}};
  doc["log"] = {{"level", logLevel(o)}};
  auto proxies = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < o.Tunnels.size(); ++i) {
    const auto& s = o.Tunnels[i];
    nlohmann::ordered_json p;
    p["name"] = s.Name;
    p["type"] = "http";
    p["subdomain"] = s.Subdomain;
    // The client delivers to the inspector, which alone knows the local server.
    p["localIP"] = "127.0.0.1";
    p["localPort"] = i < inspectorPorts.size() ? inspectorPorts[i] : 0;
    // Basic auth is set only when a user is given, and the password is then written even if it is
    // empty.
    if (!s.BasicUser.empty()) {
      p["httpUser"] = s.BasicUser;
      p["httpPassword"] = s.BasicPass;
    }
    proxies.push_back(std::move(p));
  }
  doc["proxies"] = std::move(proxies);
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A loader error is wrapped with "client config", while an error from completing the common part
// is returned unwrapped.
base::Result<vorn::config::ClientConfig> buildConfig(const Options& o,
                                                     const std::vector<int>& inspectorPorts) {
  vorn::config::ClientConfig cfg;
  if (auto err =
          vorn::config::LoadConfigure(configDocument(o, inspectorPorts), cfg, true, {"json"}))
    return base::wrap(err, "client config");
  if (auto err = cfg.common.Complete()) return err;
  return cfg;
}

// Every proxy's configurer is completed before it is added, so the source receives the proxies in
// the same order as cfg.proxies.
base::Result<vorn::config::ConfigSourcePtr> proxyConfigurers(vorn::config::ClientConfig& cfg) {
  std::vector<vorn::config::ProxyConfigurerPtr> proxies;
  for (auto& p : cfg.proxies) {
    p.configurer->Complete();
    proxies.push_back(p.configurer);
  }
  auto source = vorn::config::NewConfigSource();
  if (auto err = source->ReplaceAll(proxies, {})) return err;
  return source;
}

} // namespace ostrel::tunnel
