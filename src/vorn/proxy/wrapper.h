// One configured proxy inside a control session's Manager: remembers the proxy's WorkingStatus
// and drives its registration (NewProxy until accepted, resent when unanswered, offered again
// after a refusal, CloseProxy when it goes away). A check task re-examines the phase on a timer.
//
// Tasks run on the session's executor (the I/O thread). The status is guarded by a mutex
// because status lookups come from the tunnel runner's polling thread.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "vorn/proxy/proxy.h"
#include "vorn/proxy/status.h"

namespace vorn::proxy {

// The timing of registration. Tests shorten them; the defaults are what the relay expects.
struct Timing {
  std::chrono::steady_clock::duration statusCheckInterval = std::chrono::seconds(3);
  std::chrono::steady_clock::duration answerTimeout = std::chrono::seconds(20);
  std::chrono::steady_clock::duration startErrorRetry = std::chrono::seconds(30);
  std::chrono::steady_clock::duration healthCheckHeadStart = std::chrono::milliseconds(500);
};

struct StartProxyPayload {
  msg::NewProxy NewProxyMsg;
};
struct CloseProxyPayload {
  msg::CloseProxy CloseProxyMsg;
};
// monostate stands for a record of any other kind.
using Event = std::variant<std::monostate, StartProxyPayload, CloseProxyPayload>;
using EventHandler = std::function<boost::asio::awaitable<Error>(Event)>;
// Told that a proxy's phase has changed (called with the wrapper's lock held: it must not look
// the status up before returning, only note or post that it should).
using PhaseListener = std::function<void()>;

// The name under which the relay server knows a proxy: user + "." + name when user is set.
std::string WireName(const std::string& user, const std::string& name);

class Wrapper : public std::enable_shared_from_this<Wrapper> {
public:
  // env.log must not carry the proxy's name yet; the wrapper adds it.
  Wrapper(ProxyEnv env, config::ProxyConfigurerPtr cfg, EventHandler handler, Timing timing = {});

  void Start();
  // Ends the check task, closes the proxy and sends CloseProxy. Once only.
  void Stop();
  // The relay server's answer to NewProxy.
  Error SetRunningStatus(const std::string& remoteAddr, const std::string& errText);
  // Hands a work connection to the proxy on a new task, or closes it when not running.
  void InWorkConn(StreamPtr conn, msg::StartWorkConn m);
  WorkingStatus GetStatus() const;

  const ProxyPtr& proxy() const { return proxy_; }
  const config::ProxyConfigurerPtr& config() const { return cfg_; }
  // What a health monitor reports (call on the I/O thread): failing moves a registered proxy to
  // "check failed", passing offers it again. Wakes the check task at once.
  void SetHealth(bool ok);
  // Before Start.
  void SetPhaseListener(PhaseListener l) { phase_ = std::move(l); }

private:
  boost::asio::awaitable<void> checkLoop();
  void sendEvent(Event e); // on its own task: Stop runs under the manager's lock
  void setPhase(std::string_view to);

  ProxyEnv env_;
  config::ProxyConfigurerPtr cfg_;
  EventHandler handler_;
  Timing timing_;
  std::string wireName_;
  ProxyPtr proxy_;
  config::Logger log_;
  PhaseListener phase_;

  mutable std::mutex mu_;
  WorkingStatus status_;
  std::chrono::steady_clock::time_point lastSendStartMsg_{};
  std::chrono::steady_clock::time_point lastStartErr_{};

  std::atomic<std::uint32_t> health_{0}; // 0 healthy, 1 failing
  bool stopped_ = false;                 // I/O thread only
  bool notified_ = false;                // I/O thread only: a wake-up not yet seen
  std::optional<boost::asio::steady_timer> wake_;
};

using WrapperPtr = std::shared_ptr<Wrapper>;

} // namespace vorn::proxy
