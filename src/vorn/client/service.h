// Service is the tunnel client as the tunnel runner sees it: built from a completed common
// configuration and a proxy list, Run logs in to the relay server, keeps a control session alive
// (logging in again by itself after any loss) until its context ends, and getProxyStatus answers
// each proxy's phase for the runner's polling.
//
// Run is a coroutine for the I/O thread. Close, GracefulClose and getProxyStatus may be called
// from any thread. A Service is run once; the runner makes a new one for every restart.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vorn/client/auth.h"
#include "vorn/client/control.h"
#include "vorn/client/logger.h"
#include "vorn/client/session_context.h"
#include "vorn/config/source.h"
#include "vorn/config/types.h"
#include "vorn/proxy/status.h"
#include "vorn/wait/backoff.h"

namespace vorn::client {

using ConnectorCreator = std::function<std::shared_ptr<Connector>(
    const ostrel::base::Context&, const config::ClientCommonConfig&)>;

// Timing of login and reconnection; tests shorten it, the defaults are the client's behaviour.
struct ServiceTiming {
  // Read deadline for the relay server's answer to Login.
  std::chrono::steady_clock::duration loginReadTimeout = std::chrono::seconds(10);
  // Ceilings of the first login loop and of the loops after a lost session.
  wait::Nanos firstLoginMaxDelay = std::chrono::seconds(10);
  wait::Nanos reloginMaxDelay = std::chrono::seconds(20);
  // Base of every login loop; MaxDuration is replaced by the ceiling above.
  wait::FastBackoffOptions loginBackoff{
      .Duration = std::chrono::seconds(1), .Factor = 2, .Jitter = 0.1};
  // Pause between losing a control session and logging in again.
  wait::FastBackoffOptions reloginBackoff{.Duration = std::chrono::seconds(1),
                                          .Factor = 2,
                                          .Jitter = 0.1,
                                          .MaxDuration = std::chrono::seconds(20),
                                          .FastRetryCount = 3,
                                          .FastRetryDelay = std::chrono::milliseconds(200),
                                          .FastRetryJitter = 0.5,
                                          .FastRetryWindow = std::chrono::seconds(60)};
  ControlTiming control;
};

struct ServiceOptions {
  config::ClientCommonConfig common;
  config::AggregatorPtr configSource; // required: holds the proxy list
  std::string clientSpec;             // client kind sent in Login; empty here
  ConnectorCreator connectorCreator;  // default NewConnector
  proxy::WorkConnCallback handleWorkConnCb;
  // Serves work connections in process instead of dialling each proxy's local service.
  proxy::LocalHandler localHandler;
  // Told (on the I/O thread) whenever a proxy of the current or an ending session changes
  // phase, so status can be pushed instead of polled. Must not look the status up before
  // returning: post the lookup.
  proxy::PhaseListener onProxyPhase;
  ServiceTiming timing;
};

class Service;

// The runner's view of proxy status.
class StatusExporter {
public:
  explicit StatusExporter(std::weak_ptr<Service> s) : s_(std::move(s)) {}
  std::optional<proxy::WorkingStatus> GetProxyStatus(const std::string& name) const;

private:
  std::weak_ptr<Service> s_;
};

class Service : public std::enable_shared_from_this<Service> {
public:
  static Result<std::shared_ptr<Service>> NewService(ServiceOptions opts);

  // Logs in and keeps a session until ctx ends (no error), or returns the error of a failed
  // first login under loginFailExit.
  boost::asio::awaitable<Error> Run(ostrel::base::Context ctx);
  void Close() { GracefulClose(std::chrono::steady_clock::duration::zero()); }
  // Ends the service; d is a pause between closing the proxies and closing the connection.
  void GracefulClose(std::chrono::steady_clock::duration d);

  StatusExporter GetStatusExporter() { return StatusExporter(weak_from_this()); }
  std::optional<proxy::WorkingStatus> getProxyStatus(const std::string& name) const;

  // The run id of the last successful login (I/O thread).
  const std::string& runID() const { return runID_; }

  explicit Service(ServiceOptions opts, ClientAuth auth, config::Loaded loaded);

private:
  struct DialResult {
    std::shared_ptr<Connector> connector;
    SessionContext sc;
  };
  boost::asio::awaitable<void> loopLoginUntilSuccess(wait::Nanos maxDelay, bool exitOnFail);
  boost::asio::awaitable<Result<DialResult>> dial(std::string runID);
  boost::asio::awaitable<Result<msg::LoginResp>> exchangeLogin(ostrel::base::StreamPtr stream,
                                                               msg::Login login);
  boost::asio::awaitable<void> keepControllerWorking();
  ControlPtr currentControl() const;
  void stop();

  ServiceOptions opts_;
  ClientAuth auth_;
  config::ClientCommonConfig& common_ = opts_.common;

  mutable std::shared_mutex ctlMu_;
  ControlPtr ctl_;
  std::atomic<std::int64_t> gracefulShutdownDuration_{0}; // steady-clock ticks
  std::string runID_;

  mutable std::shared_mutex cfgMu_;
  std::vector<config::ProxyConfigurerPtr> proxyCfgs_;
  std::vector<config::VisitorConfigurerPtr> visitorCfgs_;

  std::mutex reloadMu_;
  std::mutex lifecycleMu_;
  bool closed_ = false;
  std::optional<ostrel::base::Context> ctx_; // set by Run

  Logger xl_;
  boost::asio::any_io_executor ex_;
};

// The text of a Login built for run id r (empty on the first login).
Result<msg::Login> BuildLogin(const config::ClientCommonConfig& common, const std::string& runID,
                              const std::string& clientSpec, Setter& setter);

} // namespace vorn::client
