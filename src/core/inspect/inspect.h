// The request inspector: a reverse proxy in front of the user's local server. It forwards every
// request it is given, passes streamed responses and protocol upgrades straight through, and
// reports one Entry per finished request. Requests reach it two ways: the tunnel's work
// connections, handed over in process (Serve), and connections to its own loopback port. The
// tunnel runner owns one per exposed port, on the runner's I/O loop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/stream.h"
#include "core/inspect/entry.h"
#include "core/inspect/observer.h"

namespace boost::asio {
class io_context;
}

namespace ostrel::inspect {

// Called once per finished request, on the inspector's I/O thread. Callbacks of inspectors that
// run on different loops may run at the same time.
using RequestFunc = std::function<void(const Entry&)>;

// Limits of a running inspector. The defaults are what the program uses; tests shorten them.
struct Limits {
  // How long a request's header may take to arrive; bodies and idle connections have no limit.
  std::chrono::steady_clock::duration headerTimeout = std::chrono::seconds(30);
  // How long Close waits for requests in progress before cutting them off.
  std::chrono::steady_clock::duration shutdownGrace = std::chrono::seconds(2);
};

// What an inspector is started with besides its loop.
struct Settings {
  std::string localHost; // an IPv6 literal is bracketed in URLs
  int localPort = 0;
  // When not empty, replaces the visitor's Host towards the local server.
  std::string hostHeader;
  RequestFunc onRequest; // may be empty
  // Side copy of every exchange for the inspection page; may be empty.
  std::shared_ptr<Observer> observer;
  Limits limits;
};

class Proxy {
public:
  struct Impl;
  struct OwnLoop;
  explicit Proxy(std::shared_ptr<Impl> impl, std::unique_ptr<OwnLoop> own = nullptr);
  ~Proxy(); // closes when Close was not called
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // The loopback port that the system gave the listener.
  int Port() const;

  // Serves one connection handed over in process (a tunnel work connection after its proxy's
  // wrapping) until it ends. peer is the connection's far end for the capture ("" when unknown).
  // On the inspector's loop only.
  boost::asio::awaitable<void> Serve(base::StreamPtr conn, std::string peer);

  // Stops accepting, closes idle connections, waits up to the shutdown grace for requests in
  // progress and then cuts off the rest. Returns "context deadline exceeded" when requests were
  // still running at the deadline. No callback runs after it has returned. On the inspector's
  // loop only; for an inspector started on a caller's loop.
  boost::asio::awaitable<base::Error> Shutdown();

  // The same from another thread, for an inspector with a loop of its own (blocks until done).
  // Safe to call twice.
  base::Error Close();

private:
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<OwnLoop> own_; // only when started with a loop of its own
};

// Starts an inspector on the caller's loop: the listener is open when this returns, and
// everything else happens on that loop.
base::Result<std::unique_ptr<Proxy>> Start(boost::asio::io_context& loop, Settings settings);

// Starts an inspector with a loop and thread of its own (tests and benchmarks).
base::Result<std::unique_ptr<Proxy>> Start(std::string_view localHost, int localPort,
                                           std::string hostHeader, RequestFunc onRequest,
                                           Limits limits = {},
                                           std::shared_ptr<Observer> observer = nullptr);

} // namespace ostrel::inspect
