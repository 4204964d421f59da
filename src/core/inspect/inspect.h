// The request inspector: a reverse proxy on a fresh loopback port that forwards every request to
// the user's local server, passes streamed responses and protocol upgrades straight through, and
// reports one Entry per finished request. The tunnel runner owns one per exposed port.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/inspect/entry.h"

namespace ostrel::inspect {

// Called once per finished request, from the inspector's own thread. Callbacks of different
// inspectors may run at the same time.
using RequestFunc = std::function<void(const Entry&)>;

// Limits of a running inspector. The defaults are what the program uses; tests shorten them.
struct Limits {
  // How long a request's header may take to arrive; bodies and idle connections have no limit.
  std::chrono::steady_clock::duration headerTimeout = std::chrono::seconds(30);
  // How long Close waits for requests in progress before cutting them off.
  std::chrono::steady_clock::duration shutdownGrace = std::chrono::seconds(2);
};

class Proxy {
public:
  struct Impl;
  explicit Proxy(std::shared_ptr<Impl> impl);
  ~Proxy(); // closes when Close was not called
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // The loopback port that the system gave the listener.
  int Port() const;
  // Stops accepting, closes idle connections, waits up to the shutdown grace for requests in
  // progress and then cuts off the rest. Returns "context deadline exceeded" when requests were
  // still running at the deadline. No callback runs after Close returns. Safe to call twice.
  base::Error Close();

private:
  std::shared_ptr<Impl> impl_;
};

// Starts an inspector in front of localHost:localPort (an IPv6 literal is bracketed). hostHeader,
// when not empty, replaces the visitor's Host towards the local server. onRequest may be empty.
base::Result<std::unique_ptr<Proxy>> Start(std::string_view localHost, int localPort,
                                           std::string hostHeader, RequestFunc onRequest,
                                           Limits limits = {});

} // namespace ostrel::inspect
