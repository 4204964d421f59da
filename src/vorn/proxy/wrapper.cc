/*
 * Drives one proxy's registration with the relay server from a check task on the session's
 * executor. The task wakes on a timer or on SetHealth, decides under the lock whether to send
 * NewProxy or CloseProxy, and hands the event to the handler after releasing it. SetRunningStatus
 * takes the server's answer, runs the proxy and sets the phase, and InWorkConn admits work
 * connections only while that phase is running. Stop ends the task and sends CloseProxy from a
 * separate task.
 */
#include "vorn/proxy/wrapper.h"

#include "vorn/io/tcp_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorn::proxy {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// For example user "u" and name "web" give "u.web"; an empty user leaves the name as it is.
std::string WireName(const std::string& user, const std::string& name) {
  return user.empty() ? name : user + "." + name;
}

Wrapper::Wrapper(ProxyEnv env, config::ProxyConfigurerPtr cfg, EventHandler handler, Timing timing)
    : env_(std::move(env)), cfg_(std::move(cfg)), handler_(std::move(handler)), timing_(timing) {
  const auto& base = cfg_->GetBaseConfig();
  log_ = env_.log.WithPrefix(base.name);
  wireName_ = WireName(env_.common.user, base.name);
  status_ = WorkingStatus{base.name, base.type, std::string(ProxyPhaseNew), "", cfg_, ""};
  // Health monitors are not built by this client, so the flag starts healthy; SetHealth plays
  // the monitor's callbacks.
  ProxyEnv penv = env_;
  penv.log = log_;
  // NewProxy returns nullptr for a type without a factory; the wrapper is still built, and
  // SetRunningStatus then reports the type as unsupported.
  proxy_ = NewProxy(std::move(penv), cfg_);
}

void Wrapper::Start() {
  // The timer must exist before the task starts, since checkLoop waits on it and Stop and
  // SetHealth cancel it.
  wake_.emplace(env_.ex);
  asio::co_spawn(env_.ex, checkLoop(), [self = shared_from_this()](std::exception_ptr e) {
    if (e) self->log_.Error("status check task ended by an exception");
  });
}

void Wrapper::setPhase(std::string_view to) {
  log_.Trace("change status from [{}] to [{}]", status_.Phase, to);
  status_.Phase = std::string(to);
  // Every caller holds mu_, so the listener runs under the wrapper's lock.
  if (phase_) phase_();
}

asio::awaitable<void> Wrapper::checkLoop() {
  auto self = shared_from_this();
  for (;;) {
    if (stopped_) co_return;
    auto now = Clock::now();
    std::optional<Event> ev;
    {
      std::lock_guard lock(mu_);
      // A healthy proxy is offered when new or after a failed check at once, when waiting again
      // only after answerTimeout without an answer, and after a refusal only once startErrorRetry
      // has passed since it.
      if (health_.load() == 0) {
        const auto& p = status_.Phase;
        if (p == ProxyPhaseNew || p == ProxyPhaseCheckFailed ||
            (p == ProxyPhaseWaitStart && now > lastSendStartMsg_ + timing_.answerTimeout) ||
            (p == ProxyPhaseStartErr && now > lastStartErr_ + timing_.startErrorRetry)) {
          setPhase(ProxyPhaseWaitStart);
          msg::NewProxy m;
          cfg_->MarshalToMsg(m);
          m.ProxyName = wireName_;
          lastSendStartMsg_ = now;
          ev = StartProxyPayload{std::move(m)};
        }
      } else if (status_.Phase == ProxyPhaseRunning || status_.Phase == ProxyPhaseWaitStart) {
        ev = CloseProxyPayload{msg::CloseProxy{wireName_}};
        setPhase(ProxyPhaseCheckFailed);
      }
    }
    // The sender only queues, and the lock is released first: the runner's status poll never
    // waits behind a full send queue.
    if (ev) (void)co_await handler_(std::move(*ev));
    if (stopped_) co_return;
    // A SetHealth during the handler's send already cancelled a timer nobody waited on, so the
    // loop re-examines at once instead of sleeping.
    if (std::exchange(notified_, false)) continue;
    wake_->expires_after(timing_.statusCheckInterval);
    co_await wake_->async_wait(asio::as_tuple(asio::use_awaitable));
    // A cancel by SetHealth or Stop ends the wait early, and the flag it set is consumed here.
    notified_ = false;
  }
}

void Wrapper::sendEvent(Event e) {
  asio::co_spawn(
      env_.ex, [h = handler_, e = std::move(e)]() -> asio::awaitable<void> { (void)co_await h(e); },
      [](std::exception_ptr) {});
}

void Wrapper::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // Cancelling wakes the check task, which then sees stopped_ and returns.
  if (wake_) wake_->cancel();
  if (proxy_) proxy_->Close();
  {
    std::lock_guard lock(mu_);
    setPhase(ProxyPhaseClosed);
  }
  sendEvent(CloseProxyPayload{msg::CloseProxy{wireName_}});
}

void Wrapper::SetHealth(bool ok) {
  health_.store(ok ? 0 : 1);
  if (ok)
    log_.Info("health check success");
  else
    log_.Info("health check failed");
  notified_ = true;
  if (wake_ && !stopped_) wake_->cancel();
}

Error Wrapper::SetRunningStatus(const std::string& remoteAddr, const std::string& errText) {
  std::lock_guard lock(mu_);
  // An answer arriving in any other phase, such as after Stop or after a time-out resend, is
  // refused without changing the status.
  if (status_.Phase != ProxyPhaseWaitStart)
    return Error::New("status not wait start, ignore start message");
  status_.RemoteAddr = remoteAddr;
  if (!errText.empty()) {
    // A refusal is remembered with its time; checkLoop offers the proxy again after
    // startErrorRetry.
    setPhase(ProxyPhaseStartErr);
    status_.Err = errText;
    lastStartErr_ = Clock::now();
    return Error::New(errText);
  }
  Error err =
      proxy_ ? proxy_->Run() : ostrel::base::errorf("unsupported proxy type {}", status_.Type);
  if (err) {
    // The server accepted a proxy that cannot run locally, so it is withdrawn there as well.
    sendEvent(CloseProxyPayload{msg::CloseProxy{wireName_}});
    setPhase(ProxyPhaseStartErr);
    status_.Err = err.message();
    lastStartErr_ = Clock::now();
    return err;
  }
  setPhase(ProxyPhaseRunning);
  status_.Err.clear();
  return Error();
}

void Wrapper::InWorkConn(StreamPtr conn, msg::StartWorkConn m) {
  {
    std::lock_guard lock(mu_);
    // The phase is read under the lock, but the task is started after releasing it.
    if (status_.Phase != ProxyPhaseRunning || !proxy_) {
      conn->close();
      return;
    }
  }
  log_.Debug("start a new work connection, localAddr: {} remoteAddr: {}", io::LocalAddrOf(*conn),
             io::RemoteAddrOf(*conn));
  // The task holds the proxy: a joined work connection outlives the proxy's Stop (and its
  // session's end) until either side closes, and it goes on using the proxy's settings.
  asio::co_spawn(env_.ex, proxy_->InWorkConn(std::move(conn), std::move(m)),
                 [log = log_, proxy = proxy_](std::exception_ptr e) {
                   // Capturing proxy_ keeps the proxy alive until the task ends.
                   if (e) log.Error("work connection task ended by an exception");
                 });
}

WorkingStatus Wrapper::GetStatus() const {
  std::lock_guard lock(mu_);
  return status_;
}

} // namespace vorn::proxy
