// Where the client service gets its proxies: a ConfigSource holding the runner's list, wrapped in
// an Aggregator. Both are safe for concurrent use; Load hands out deep copies.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "base/error.h"
#include "vorn/config/types.h"

namespace vorn::config {

struct Loaded {
  std::vector<ProxyConfigurerPtr> proxies;
  std::vector<VisitorConfigurerPtr> visitors;
};

class ConfigSource {
public:
  // Replaces everything, or nothing on an error ("proxy cannot be nil", "proxy name cannot be
  // empty", and the same for visitors). A later entry replaces an earlier one of the same name.
  Error ReplaceAll(const std::vector<ProxyConfigurerPtr>& proxies,
                   const std::vector<VisitorConfigurerPtr>& visitors);
  // Deep copies of the enabled entries.
  Result<Loaded> Load() const;

private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ProxyConfigurerPtr> proxies_;
  std::map<std::string, VisitorConfigurerPtr> visitors_;
};

using ConfigSourcePtr = std::shared_ptr<ConfigSource>;

inline ConfigSourcePtr NewConfigSource() {
  return std::make_shared<ConfigSource>();
}

class Aggregator {
public:
  explicit Aggregator(ConfigSourcePtr config_source);
  // The store source (proxies added at run time); never set by this client.
  void SetStoreSource(ConfigSourcePtr store);
  const ConfigSourcePtr& ConfigSourceOf() const { return config_; }
  // Every source's entries, later sources replacing earlier ones by name, sorted by name.
  // "no sources configured" without any source; "load source: <inner>" when one fails.
  Result<Loaded> Load() const;

private:
  mutable std::shared_mutex mu_;
  ConfigSourcePtr config_;
  ConfigSourcePtr store_;
};

using AggregatorPtr = std::shared_ptr<Aggregator>;

// Around config_source, or around a new, empty source when none is given.
AggregatorPtr NewAggregator(ConfigSourcePtr config_source);

// Keeps the entries named in common.start (when it is not empty), then drops disabled ones.
Loaded FilterClientConfigurers(const ClientCommonConfig& common, Loaded in);

} // namespace vorn::config
