// The session logger: a list of named prefixes, each with a value and a priority, written before
// every line in ascending priority order as "[value] ". The service adds the prefix "runID" after
// each login, so every line of a session starts with its run id.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vorn/config/log.h"

namespace vorn::client {

class Logger {
public:
  struct Prefix {
    std::string name;
    std::string value;
    int priority = 10;
  };

  Logger() = default;
  // Adds a prefix, or replaces the value of one with the same name. A priority below 1 counts
  // as 10.
  Logger& AddPrefix(std::string name, std::string value, int priority = 10);
  const std::vector<Prefix>& Prefixes() const { return prefixes_; }

  // The line writer with the prefixes applied; use it for every call:
  //   xl.L().Info("login to server success, get run id [{}]", id);
  const config::Logger& L() const { return rendered_; }

private:
  void render();
  std::vector<Prefix> prefixes_; // kept sorted by priority, stable
  config::Logger rendered_;
};

} // namespace vorn::client
