// The tunnel runner: exposes a list of local servers through one tunnel-client session and keeps
// it running until its context ends. Each tunnel gets a request inspector in front of its local
// server; the client is restarted with a capped, jittered back-off whenever it stops, and phase
// changes and finished requests reach the caller through two callbacks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "core/inspect/entry.h"

namespace boost::asio {
class io_context;
}
namespace ostrel::inspect {
class Observer; // core/inspect/observer.h
}

namespace ostrel::tunnel {

// One tunnel to expose.
struct Spec {
  std::string Name;      // proxy name, inspector key, name in reports
  std::string Subdomain; // name under the service's base domain
  std::string LocalHost;
  int LocalPort = 0;
  std::string HostHeader; // empty: keep the visitor's Host
  std::string BasicUser;  // empty: no visitor authentication
  std::string BasicPass;
};

// "name", "subdomain", "local_host", "local_port", and "host_header", "basic_user",
// "basic_pass" only when not empty.
void to_json(nlohmann::ordered_json& j, const Spec& s);
// Reads the same keys (exact or differing in letter case); a value of the wrong kind is an error.
base::Error specFromJSON(const nlohmann::json& j, Spec& out);

using Phase = std::string;
inline constexpr std::string_view PhaseConnecting = "connecting";
inline constexpr std::string_view PhaseRunning = "running";
inline constexpr std::string_view PhaseError = "error";
inline constexpr std::string_view PhaseStopped = "stopped";

struct Status {
  std::string Name;
  std::string Phase; // one of the Phase texts above
  std::string Err;
  bool operator==(const Status&) const = default;
};

// "name", "phase", and "error" only when not empty.
void to_json(nlohmann::ordered_json& j, const Status& s);

// Waits between attempts: Base doubled per attempt while below Max, capped at Max, plus up to a
// fifth more at random.
struct Backoff {
  std::chrono::nanoseconds Base{std::chrono::seconds(1)};
  std::chrono::nanoseconds Max{std::chrono::seconds(30)};
  // A uniform draw from [0, n] nanoseconds; empty uses a process-wide generator.
  std::function<std::int64_t(std::int64_t n)> random;

  std::chrono::nanoseconds Delay(int attempt) const;
};

struct Options {
  std::string ServerAddr;
  int ServerPort = 0;
  std::string Token; // account token, or the ticket of a temporary address
  std::vector<Spec> Tunnels;
  std::string LogLevel; // empty: "error"
  bool ExitOnLoginFail = false;
  // Both are called on the run's I/O thread: statuses in order, one at a time.
  std::function<void(const Status&)> OnStatus;
  std::function<void(const std::string& name, const inspect::Entry&)> OnRequest;
  // Side copies of each tunnel's exchanges for the inspection page, by tunnel Name; called on
  // the run's I/O thread.
  std::map<std::string, std::shared_ptr<inspect::Observer>> Observers;
  // Called once on the run's I/O thread when its loop starts, before the tunnels start.
  // Whatever it starts on the loop must end when the run's context ends.
  std::function<void(boost::asio::io_context&)> OnLoop;

  // Restart timing; the default is the runner's (1 s doubling to 30 s).
  Backoff backoff;
};

// Runs until ctx ends, then reports "stopped" and returns no error. Everything of the run (the
// tunnel client, the inspectors, the status reports) happens on one I/O loop on the caller's
// thread. Returns early only with "no
// tunnels to start" or the error of an inspector that can't start.
base::Error Run(const base::Context& ctx, Options options);

// The tunnel client's configuration document for these options, with each tunnel's local side at
// the port of its inspector (inspectorPorts, in the order of Tunnels). Exposed for tests.
std::string configDocument(const Options& options, const std::vector<int>& inspectorPorts);

} // namespace ostrel::tunnel
