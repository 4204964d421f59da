// Steps of the tunnel runner shared between its source files and their tests.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "core/tunnel/tunnel.h"
#include "vorn/config/source.h"
#include "vorn/config/types.h"

namespace ostrel::tunnel {

// The configured log level, "error" when none was given.
std::string logLevel(const Options& o);

// Loads configDocument strictly and completes the common part's defaults. A loader error reads
// "client config: <loader message>".
base::Result<vorn::config::ClientConfig> buildConfig(const Options& o,
                                                     const std::vector<int>& inspectorPorts);

// Completes each proxy's defaults and puts them, in order and without visitors, into a new
// configuration source.
base::Result<vorn::config::ConfigSourcePtr> proxyConfigurers(vorn::config::ClientConfig& cfg);

} // namespace ostrel::tunnel
