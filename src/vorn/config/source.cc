/*
 * Holds the runner's proxies and visitors by name and merges sources into one name-sorted list.
 * ConfigSource guards two name-keyed maps with a shared mutex. ReplaceAll builds new maps and
 * swaps them in only after every entry passes its checks, while Load clones the enabled entries
 * under a shared lock. Aggregator copies its config and store pointers under its own lock, loads
 * each source in that order and merges by name, so a store entry replaces a config entry of the
 * same name. FilterClientConfigurers narrows a loaded set by the start list and the enabled flag.
 */
#include "vorn/config/source.h"

#include <algorithm>
#include <mutex>

namespace vorn::config {

Error ConfigSource::ReplaceAll(const std::vector<ProxyConfigurerPtr>& proxies,
                               const std::vector<VisitorConfigurerPtr>& visitors) {
  std::unique_lock lock(mu_);
  std::map<std::string, ProxyConfigurerPtr> next_proxies;
  for (const auto& p : proxies) {
    if (!p) return Error::New("proxy cannot be nil");
    const auto& name = p->GetBaseConfig().name;
    if (name.empty()) return Error::New("proxy name cannot be empty");
    // Assignment, not insert, so of two proxies named "web" the later one is kept.
    next_proxies[name] = p;
  }
  std::map<std::string, VisitorConfigurerPtr> next_visitors;
  for (const auto& v : visitors) {
    if (!v) return Error::New("visitor cannot be nil");
    if (v->name.empty()) return Error::New("visitor name cannot be empty");
    next_visitors[v->name] = v;
  }
  // Reached only when every entry passed, so a failed call leaves the previous maps untouched.
  proxies_ = std::move(next_proxies);
  visitors_ = std::move(next_visitors);
  return Error();
}

Result<Loaded> ConfigSource::Load() const {
  std::shared_lock lock(mu_);
  Loaded out;
  for (const auto& [name, p] : proxies_) {
    if (!p) return Error::New("proxy cannot be nil");
    const auto& enabled = p->GetBaseConfig().enabled;
    // An unset enabled counts as enabled; only an explicit false is skipped.
    if (!enabled.has_value() || *enabled) out.proxies.push_back(p->Clone());
  }
  for (const auto& [name, v] : visitors_) {
    if (!v) return Error::New("visitor cannot be nil");
    if (!v->enabled.has_value() || *v->enabled) out.visitors.push_back(v->Clone());
  }
  return out;
}

Aggregator::Aggregator(ConfigSourcePtr config_source) : config_(std::move(config_source)) {}

void Aggregator::SetStoreSource(ConfigSourcePtr store) {
  std::unique_lock lock(mu_);
  store_ = std::move(store);
}

Result<Loaded> Aggregator::Load() const {
  std::vector<ConfigSourcePtr> sources;
  {
    std::shared_lock lock(mu_);
    // The pointers are copied out so that each source's Load runs without holding this lock.
    if (config_) sources.push_back(config_);
    if (store_) sources.push_back(store_);
  }
  if (sources.empty()) return Error::New("no sources configured");
  std::map<std::string, ProxyConfigurerPtr> proxies;
  std::map<std::string, VisitorConfigurerPtr> visitors;
  for (const auto& s : sources) {
    auto loaded = s->Load();
    if (!loaded) return ostrel::base::wrap(loaded.error(), "load source");
    for (auto& p : loaded->proxies) proxies[p->GetBaseConfig().name] = std::move(p);
    for (auto& v : loaded->visitors) visitors[v->name] = std::move(v);
  }
  Loaded out; // std::map iterates names in ascending byte order
  for (auto& [name, p] : proxies) out.proxies.push_back(std::move(p));
  for (auto& [name, v] : visitors) out.visitors.push_back(std::move(v));
  return out;
}

AggregatorPtr NewAggregator(ConfigSourcePtr config_source) {
  if (!config_source) config_source = NewConfigSource();
  return std::make_shared<Aggregator>(std::move(config_source));
}

Loaded FilterClientConfigurers(const ClientCommonConfig& common, Loaded in) {
  auto listed = [&](const std::string& name) {
    // An empty start list keeps every name; otherwise only exact matches are kept, e.g. start =
    // {"ssh"} keeps "ssh" but drops "ssh2".
    return common.start.empty() ||
           std::find(common.start.begin(), common.start.end(), name) != common.start.end();
  };
  auto disabled = [](const std::optional<bool>& e) { return e.has_value() && !*e; };
  Loaded out;
  for (auto& p : in.proxies)
    if (p && listed(p->GetBaseConfig().name) && !disabled(p->GetBaseConfig().enabled))
      out.proxies.push_back(std::move(p));
  for (auto& v : in.visitors)
    if (v && listed(v->name) && !disabled(v->enabled)) out.visitors.push_back(std::move(v));
  return out;
}

} // namespace vorn::config
