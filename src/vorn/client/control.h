// Control runs the conversation on one logged-in control stream: registers the proxies through
// its proxy manager, answers ReqWorkConn by opening one work connection per request, hands the
// relay server's answers to the manager, sends heartbeats and drops the session when the server
// falls silent. One Control per login; it is never restarted.
//
// Everything runs on the executor given at creation (the I/O thread); Done and the manager's
// status lookups may be used from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "vorn/client/logger.h"
#include "vorn/client/session_context.h"
#include "vorn/client/transporter.h"
#include "vorn/msg/dispatcher.h"
#include "vorn/proxy/manager.h"

namespace vorn::client {

// Heartbeat timing; tests shorten it. Unset values come from transport.heartbeatInterval and
// transport.heartbeatTimeout (seconds).
struct ControlTiming {
  std::optional<std::chrono::steady_clock::duration> heartbeatInterval;
  std::optional<std::chrono::steady_clock::duration> heartbeatTimeout;
  std::chrono::steady_clock::duration heartbeatCheckPeriod = std::chrono::seconds(1);
  proxy::Timing proxy;
};

class Control : public std::enable_shared_from_this<Control> {
public:
  static Result<std::shared_ptr<Control>> NewControl(boost::asio::any_io_executor ex,
                                                     ostrel::base::Context ctx, const Logger& xl,
                                                     SessionContext sc, ControlTiming timing = {});

  // Starts the worker, then registers the proxies.
  void Run(const std::vector<config::ProxyConfigurerPtr>& proxies,
           const std::vector<config::VisitorConfigurerPtr>& visitors);
  // Ends once the session has ended and been cleaned up.
  const ostrel::base::Context& Done() const { return done_; }
  boost::asio::awaitable<void> WaitDone() const;
  void Close() { GracefulClose(std::chrono::steady_clock::duration::zero()); }
  // Closes the proxies, waits d, then closes the session.
  void GracefulClose(std::chrono::steady_clock::duration d);
  void SetInWorkConnCallback(proxy::WorkConnCallback cb) {
    pm_->SetInWorkConnCallback(std::move(cb));
  }
  void UpdateAllConfigurer(const std::vector<config::ProxyConfigurerPtr>& proxies,
                           const std::vector<config::VisitorConfigurerPtr>& visitors);

  const proxy::ManagerPtr& pm() const { return pm_; }
  const MessageTransporterPtr& msgTransporter() const { return msgTransporter_; }
  const std::string& runID() const { return sessionCtx_.runID; }

  Control(boost::asio::any_io_executor ex, ostrel::base::Context ctx, const Logger& xl,
          SessionContext sc, ControlTiming timing);

private:
  boost::asio::awaitable<void> worker();
  boost::asio::awaitable<void> heartbeatSender(std::chrono::steady_clock::duration interval);
  boost::asio::awaitable<void> heartbeatChecker(std::chrono::steady_clock::duration timeout);
  boost::asio::awaitable<void> handleReqWorkConn();
  void handleNewProxyResp(const msg::NewProxyResp& m);
  void handlePong(const msg::Pong& m);
  void handleNatHoleResp(msg::NatHoleResp m);
  void closeSession();
  std::string stripUser(const std::string& name) const;

  boost::asio::any_io_executor ex_;
  ostrel::base::Context ctx_;
  Logger xl_;
  SessionContext sessionCtx_;
  ControlTiming timing_;
  proxy::ManagerPtr pm_;
  ostrel::base::Context done_;
  std::atomic<std::int64_t> lastPong_; // steady clock ticks
  msg::DispatcherPtr msgDispatcher_;
  MessageTransporterPtr msgTransporter_;
  std::atomic<bool> sessionClosed_{false};
};

using ControlPtr = std::shared_ptr<Control>;

} // namespace vorn::client
