/*
 * Runs the per-login control session. NewControl builds a message dispatcher over the control
 * connection, registers handlers that hold only weak references, and creates the proxy manager,
 * which sends through a transporter over that dispatcher. Run spawns the worker; the worker starts
 * the heartbeat tasks, runs the dispatcher until it stops, then cleans up and cancels done_. The
 * pong handler writes lastPong_ and the checker reads it. sessionClosed_ makes the connection and
 * connector close once, whichever path gets there first.
 */
#include "vorn/client/control.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async.h"
#include "vorn/wait/backoff.h"

namespace vorn::client {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using ostrel::base::Context;

namespace {

// Steady clock ticks as a plain integer, so the last pong time fits in an atomic; heartbeatChecker
// turns them back into a time point.
std::int64_t ticksNow() {
  return Clock::now().time_since_epoch().count();
}

// Completion of the session's own tasks: they end with the session and only log what escaped.
auto logEscape(const config::Logger& log, const char* what) {
  return [log, what](std::exception_ptr e) {
    if (e) log.Error("{} ended by an exception", what);
  };
}

} // namespace

Control::Control(asio::any_io_executor ex, Context ctx, const Logger& xl, SessionContext sc,
                 ControlTiming timing)
    : ex_(std::move(ex)), ctx_(std::move(ctx)), xl_(xl), sessionCtx_(std::move(sc)),
      timing_(timing), done_(Context::WithCancel(Context::Background())), lastPong_(ticksNow()) {}

Result<std::shared_ptr<Control>> Control::NewControl(asio::any_io_executor ex, Context ctx,
                                                     const Logger& xl, SessionContext sc,
                                                     ControlTiming timing) {
  // Both parts are needed: the dispatcher reads the control connection, and work connections come
  // from the connector.
  if (!sc.conn || !sc.connector) return Error::New("session context is incomplete");
  auto c = std::make_shared<Control>(ex, std::move(ctx), xl, std::move(sc), timing);
  c->msgDispatcher_ = msg::NewDispatcher(ex, c->sessionCtx_.conn);
  // Handlers capture a weak pointer because the Control owns the dispatcher; a strong capture
  // would let the Control keep itself alive through its own member.
  std::weak_ptr<Control> weak = c;
  c->msgDispatcher_->RegisterHandler<msg::ReqWorkConn>(
      [weak](msg::ReqWorkConn) -> asio::awaitable<void> {
        // One task per request, so a slow local service never holds up the control stream.
        auto self = weak.lock();
        if (!self) co_return;
        asio::co_spawn(self->ex_, self->handleReqWorkConn(),
                       logEscape(self->xl_.L(), "work connection task"));
      });
  c->msgDispatcher_->RegisterHandler<msg::NewProxyResp>(
      [weak](msg::NewProxyResp m) -> asio::awaitable<void> {
        if (auto self = weak.lock()) self->handleNewProxyResp(m);
        co_return;
      });
  c->msgDispatcher_->RegisterHandler<msg::NatHoleResp>(
      [weak](msg::NatHoleResp m) -> asio::awaitable<void> {
        if (auto self = weak.lock()) self->handleNatHoleResp(std::move(m));
        co_return;
      });
  c->msgDispatcher_->RegisterHandler<msg::Pong>([weak](msg::Pong m) -> asio::awaitable<void> {
    if (auto self = weak.lock()) self->handlePong(m);
    co_return;
  });
  c->msgTransporter_ = NewMessageTransporter(c->msgDispatcher_);

  proxy::ProxyEnv env;
  env.ex = ex;
  env.ctx = c->ctx_;
  env.log = c->xl_.L();
  env.common = c->sessionCtx_.common;
  env.encryptionKey = c->sessionCtx_.auth.EncryptionKey();
  env.sender = c->msgTransporter_;
  c->pm_ = std::make_shared<proxy::Manager>(std::move(env), timing.proxy);
  return c;
}

void Control::Run(const std::vector<config::ProxyConfigurerPtr>& proxies,
                  const std::vector<config::VisitorConfigurerPtr>& visitors) {
  asio::co_spawn(ex_, worker(), logEscape(xl_.L(), "control worker"));
  pm_->UpdateAll(proxies);
  (void)visitors; // visitors are carried in the configuration but never run by this client
}

void Control::UpdateAllConfigurer(const std::vector<config::ProxyConfigurerPtr>& proxies,
                                  const std::vector<config::VisitorConfigurerPtr>&) {
  pm_->UpdateAll(proxies);
}

asio::awaitable<void> Control::WaitDone() const {
  co_await ostrel::base::waitDone(done_);
}

asio::awaitable<void> Control::worker() {
  // The strong reference keeps the Control alive for as long as the worker runs, even if every
  // other owner drops it.
  auto self = shared_from_this();
  const auto& t = sessionCtx_.common.transport;
  auto interval = timing_.heartbeatInterval.value_or(std::chrono::seconds(t.heartbeatInterval));
  auto timeout = timing_.heartbeatTimeout.value_or(std::chrono::seconds(t.heartbeatTimeout));
  // A zero or negative interval turns heartbeats off; the checker also needs a positive timeout.
  if (interval > Clock::duration::zero()) {
    asio::co_spawn(ex_, heartbeatSender(interval), logEscape(xl_.L(), "heartbeat sender"));
    if (timeout > Clock::duration::zero())
      asio::co_spawn(ex_, heartbeatChecker(timeout), logEscape(xl_.L(), "heartbeat checker"));
  }
  msgDispatcher_->Run();
  // Suspends until the dispatcher reports it has stopped; everything after this runs once per
  // session.
  co_await msgDispatcher_->Done();

  xl_.L().Debug("control message dispatcher exited");
  // Cleanup order: the connection and connector first, then the proxies, and only then is done_
  // cancelled, so anyone waiting on Done sees a cleaned-up session.
  closeSession();
  pm_->Close();
  done_.cancel();
}

asio::awaitable<void> Control::heartbeatSender(Clock::duration interval) {
  auto self = shared_from_this();
  auto d = std::chrono::duration_cast<wait::Nanos>(interval);
  wait::FastBackoffManager m(
      wait::FastBackoffOptions{.Duration = d,
                               .Factor = 2,
                               .Jitter = 0.1,
                               .MaxDuration = d,
                               .InitDurationIfFail = std::chrono::seconds(1)});
  // Named: temporaries built inside a co_await operand are destroyed twice by g++ 12.
  wait::RunFunc send = [this]() -> asio::awaitable<wait::RunResult> {
    xl_.L().Debug("send heartbeat to server");
    msg::Ping ping;
    // An authentication failure is returned to the backoff loop as a failed run instead of ending
    // the sender.
    if (Error err = sessionCtx_.auth.setter->SetPing(ping)) {
      xl_.L().Warn("error during ping authentication: {}, skip sending ping message", err);
      co_return wait::RunResult{false, err};
    }
    // Once the dispatcher has stopped, nothing is sent; the send result is ignored either way.
    if (!msgDispatcher_->Stopped()) (void)co_await msgDispatcher_->Send(std::move(ping));
    co_return wait::RunResult{};
  };
  co_await wait::BackoffUntil(send, m, true, done_);
}

asio::awaitable<void> Control::heartbeatChecker(Clock::duration timeout) {
  auto self = shared_from_this();
  std::function<asio::awaitable<void>()> check = [this, timeout]() -> asio::awaitable<void> {
    // Worked case: with a 90 s timeout and the last pong at t=100 s, the first check after t=190 s
    // closes the session.
    auto last = Clock::time_point(Clock::duration(lastPong_.load()));
    if (Clock::now() - last > timeout) {
      xl_.L().Warn("heartbeat timeout");
      closeSession();
    }
    co_return;
  };
  auto period = std::chrono::duration_cast<wait::Nanos>(timing_.heartbeatCheckPeriod);
  // Checks once per heartbeatCheckPeriod (1 s by default) until done_ is cancelled.
  co_await wait::Until(check, period, done_);
}

std::string Control::stripUser(const std::string& name) const {
  const auto& user = sessionCtx_.common.user;
  // Strips a leading user prefix. With user "u", "u.web" becomes "web", while "uweb" and "u" are
  // returned unchanged.
  if (!user.empty() && name.size() > user.size() && name.compare(0, user.size(), user) == 0 &&
      name[user.size()] == '.')
    return name.substr(user.size() + 1);
  return name;
}

asio::awaitable<void> Control::handleReqWorkConn() {
  auto self = shared_from_this();
  const auto& log = xl_.L();
  // Each request gets its own stream, so a failure here drops only this work connection; every
  // failure path below closes it before returning.
  auto wc = co_await sessionCtx_.connector->Connect();
  if (!wc) {
    log.Warn("start new connection to server error: {}", wc.error());
    co_return;
  }
  msg::ConnPtr conn = *wc;
  msg::NewWorkConn m;
  m.RunID = sessionCtx_.runID;
  if (Error err = sessionCtx_.auth.setter->SetNewWorkConn(m)) {
    log.Warn("error during NewWorkConn authentication: {}", err);
    conn->close();
    co_return;
  }
  if (Error err = co_await conn->WriteMsg(m)) {
    log.Warn("work connection write to server error: {}", err);
    conn->close();
    co_return;
  }
  msg::StartWorkConn start;
  if (Error err = co_await msg::ReadMsgInto(*conn, start)) {
    log.Trace("work connection closed before response StartWorkConn message: {}", err);
    conn->close();
    co_return;
  }
  // A StartWorkConn that carries an error means the server refused this work connection.
  if (!start.Error.empty()) {
    log.Error("StartWorkConn contains error: {}", start.Error);
    conn->close();
    co_return;
  }
  // The server's name may carry the user prefix, but the manager is given the bare name.
  start.ProxyName = stripUser(start.ProxyName);
  auto name = start.ProxyName;
  pm_->HandleWorkConn(name, conn, std::move(start));
}

void Control::handleNewProxyResp(const msg::NewProxyResp& m) {
  auto name = stripUser(m.ProxyName);
  if (Error err = pm_->StartProxy(name, m.RemoteAddr, m.Error))
    xl_.L().Warn("[{}] start error: {}", name, err);
  else
    xl_.L().Info("[{}] start proxy success", name);
}

void Control::handlePong(const msg::Pong& m) {
  // An error in a pong ends the session at once instead of waiting for the heartbeat timeout.
  if (!m.Error.empty()) {
    xl_.L().Error("pong message contains error: {}", m.Error);
    closeSession();
    return;
  }
  // Only error-free pongs refresh the time the checker compares against.
  lastPong_.store(ticksNow());
  xl_.L().Debug("receive heartbeat from server");
}

void Control::handleNatHoleResp(msg::NatHoleResp m) {
  auto tid = m.TransactionID;
  // Routes the reply by its transaction ID to the waiter that registered it; an unmatched reply is
  // only traced.
  if (!msgTransporter_->DispatchWithType(std::move(m), "NatHoleResp", tid))
    xl_.L().Trace("dispatch NatHoleResp message to related proxy error");
}

void Control::closeSession() {
  // exchange returns the old flag, so only the first caller closes. The heartbeat checker, an
  // error pong, GracefulClose and the worker can all reach this point.
  if (sessionClosed_.exchange(true)) return;
  sessionCtx_.conn->close();
  (void)sessionCtx_.connector->Close();
}

void Control::GracefulClose(Clock::duration d) {
  pm_->Close();
  // A zero or negative delay closes the session at once; Close passes zero.
  if (d <= Clock::duration::zero()) {
    closeSession();
    return;
  }
  asio::co_spawn(
      ex_,
      [self = shared_from_this(), d]() -> asio::awaitable<void> {
        (void)co_await ostrel::base::sleepFor(Context::Background(), d);
        self->closeSession();
      },
      asio::detached);
}

} // namespace vorn::client
