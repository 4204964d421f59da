/*
 * Keeps a list of named log prefixes ordered by priority and rebuilds the prefixed logger after
 * every change.
 */
#include "vorn/client/logger.h"

#include <algorithm>

namespace vorn::client {

Logger& Logger::AddPrefix(std::string name, std::string value, int priority) {
  // Priorities below 1 become 10.
  if (priority < 1) priority = 10;
  auto it = std::find_if(prefixes_.begin(), prefixes_.end(),
                         [&](const Prefix& p) { return p.name == name; });
  // A name that is already present keeps its priority and position; only its value changes.
  if (it != prefixes_.end()) {
    it->value = std::move(value);
  } else {
    prefixes_.push_back(Prefix{std::move(name), std::move(value), priority});
    // stable_sort keeps prefixes of equal priority in the order they were added.
    std::stable_sort(prefixes_.begin(), prefixes_.end(),
                     [](const Prefix& a, const Prefix& b) { return a.priority < b.priority; });
  }
  render();
  return *this;
}

void Logger::render() {
  config::Logger l;
  // Prefixes are applied from lowest priority number to highest.
  for (const auto& p : prefixes_) l = l.WithPrefix(p.value);
  rendered_ = l;
}

} // namespace vorn::client
