/*
 * Implements the life cycle of Service against the relay server. NewService completes and filters
 * the configuration. Run stores a cancellable context in ctx_ and runs a first login loop, then
 * spawns keepControllerWorking, which logs in again through the same loopLoginUntilSuccess
 * whenever a control session ends. Each login runs dial, then exchangeLogin, then
 * Control::NewControl, and the new control replaces ctl_ under ctlMu_ while reloadMu_ is held.
 * GracefulClose only cancels ctx_, or stops directly when Run has not started; Run then calls
 * stop, which takes ctl_ and closes it with the duration GracefulClose stored.
 */
#include "vorn/client/service.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include "base/async.h"
#include "vorn/crypto/crypto.h"

namespace vorn::client {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using ostrel::base::Context;

namespace {

// The error of a failed login that ended the service under loginFailExit; its text is the
// wrapped error's text.
class CancelErr final : public ostrel::base::ErrorData {
public:
  explicit CancelErr(std::string text) : ErrorData(std::move(text)) {}
};

// Returns the local host name for Login, or an empty string when gethostname fails. The buffer is
// zeroed and one byte less is passed, so the result stays terminated even if the name is
// truncated.
std::string hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

} // namespace

// The run id is empty on the first login and the previous session's id afterwards. The auth setter
// runs last: its error aborts the build, and it may change m before m is returned.
Result<msg::Login> BuildLogin(const config::ClientCommonConfig& common, const std::string& runID,
                              const std::string& clientSpec, Setter& setter) {
  msg::Login m;
  m.Version = "0.72.0";
  m.Hostname = hostName();
  m.Os = "linux";
  m.Arch = "amd64";
  m.User = common.user;
  m.Timestamp = unixNow();
  m.RunID = runID;
  m.ClientID = common.clientID;
  m.Metas = common.metadatas;
  m.ClientSpec.Type = clientSpec;
  m.PoolCount = common.transport.poolCount;
  if (Error err = setter.SetLogin(m)) return err;
  return m;
}

// Locks the weak pointer on each call, so it answers nullopt once the service is gone instead of
// keeping it alive.
std::optional<proxy::WorkingStatus> StatusExporter::GetProxyStatus(const std::string& name) const {
  auto s = s_.lock();
  if (!s) return std::nullopt;
  return s->getProxyStatus(name);
}

Service::Service(ServiceOptions opts, ClientAuth auth, config::Loaded loaded)
    : opts_(std::move(opts)), auth_(std::move(auth)), proxyCfgs_(std::move(loaded.proxies)),
      visitorCfgs_(std::move(loaded.visitors)) {}

// Order matters: common is completed before auth is built from it and proxies are filtered against
// it. The config source is required, and every loaded proxy and visitor is completed before the
// service takes them.
Result<std::shared_ptr<Service>> Service::NewService(ServiceOptions opts) {
  if (Error err = opts.common.Complete()) return err;
  if (!opts.connectorCreator)
    opts.connectorCreator = [](const Context& ctx, const config::ClientCommonConfig& cfg) {
      return NewConnector(ctx, cfg, config::Logger());
    };
  auto auth = BuildClientAuth(opts.common.auth);
  if (!auth) return auth.error();
  if (!opts.configSource) return Error::New("config source aggregator is required");
  auto loaded = opts.configSource->Load();
  if (!loaded) return ostrel::base::wrap(loaded.error(), "failed to load config from aggregator");
  auto filtered = config::FilterClientConfigurers(opts.common, std::move(*loaded));
  for (auto& p : filtered.proxies) p->Complete();
  for (auto& v : filtered.visitors) v->Complete();
  return std::make_shared<Service>(std::move(opts), std::move(*auth), std::move(filtered));
}

asio::awaitable<Error> Service::Run(Context c) {
  using namespace asio::experimental::awaitable_operators;
  // A strong reference for the whole coroutine, so the service outlives every wait below even if
  // the runner drops its pointer.
  auto self = shared_from_this();
  ex_ = co_await asio::this_coro::executor;
  Context ctx = Context::WithCancel(c);
  {
    // A GracefulClose that came before Run set closed_ but found no ctx_ to cancel, so Run must
    // notice it here and return at once.
    std::lock_guard lock(lifecycleMu_);
    if (closed_) {
      ctx.cancel();
      co_return ctx.err();
    }
    ctx_ = ctx;
  }
  if (ctx.done()) {
    stop();
    co_return ctx.err();
  }

  // loginFailExit defaults to true: a failed first dial then cancels ctx with a CancelErr cause,
  // and the loop ends without a control.
  co_await loopLoginUntilSuccess(opts_.timing.firstLoginMaxDelay,
                                 opts_.common.loginFailExit.value_or(true));
  if (currentControl()) {
    // The re-login task is owned here: Run returns only after it has ended.
    auto reloginDone = Context::WithCancel(Context::Background());
    // The completion handler cancels reloginDone whether the task returns or throws; the final
    // wait below relies on it.
    asio::co_spawn(ex_, keepControllerWorking(),
                   [reloginDone, log = xl_.L()](std::exception_ptr e) {
                     if (e) log.Error("re-login task ended by an exception");
                     reloginDone.cancel();
                   });
    // Ends when ctx is done, by GracefulClose or by the caller. stop closes the current control
    // before Run waits for the re-login task to finish.
    co_await ostrel::base::waitDone(ctx);
    stop();
    ctx.cancel();
    co_await ostrel::base::waitDone(reloginDone);
    co_return Error();
  }
  // No control means the login loop ended with ctx. The cause tells a failed first login under
  // loginFailExit (reported with its text) from a plain cancel (reported as ctx's error).
  stop();
  Error cause = ctx.cause();
  ctx.cancel();
  if (cause && cause.as<CancelErr>())
    co_return ostrel::base::wrapText(
        cause, fmt::format("login to the server failed: {}. With loginFailExit enabled, no "
                           "additional retries will be attempted",
                           cause.message()));
  co_return ctx.err();
}

// The backoff options are copied so that this loop's ceiling does not change opts_. For example,
// the first loop is capped at firstLoginMaxDelay (10 s by default), and the loops after a lost
// session at reloginMaxDelay (20 s).
asio::awaitable<void> Service::loopLoginUntilSuccess(wait::Nanos maxDelay, bool exitOnFail) {
  Context ctx = *ctx_;
  auto opts = opts_.timing.loginBackoff;
  opts.MaxDuration = maxDelay;
  wait::FastBackoffManager m(opts);
  // Captures by reference: the lambda runs only inside the BackoffUntil awaited at the end of this
  // function, while ctx, m and exitOnFail are alive.
  wait::RunFunc attempt = [&]() -> asio::awaitable<wait::RunResult> {
    xl_.L().Info("try to connect to server...");
    auto d = co_await dial(runID_);
    if (!d) {
      xl_.L().Warn("connect to server error: {}", d.error());
      // Records the failure as ctx's cause, which Run checks, and cancels ctx along with it.
      if (exitOnFail) ctx.cancel(Error::Make<CancelErr>(d.error(), d.error().message()));
      co_return wait::RunResult{false, d.error()};
    }
    // Kept for the next login's BuildLogin, and added as the "runID" log prefix so later lines
    // carry it.
    runID_ = d->sc.runID;
    xl_.AddPrefix("runID", runID_);
    xl_.L().Info("login to server success, get run id [{}]", runID_);

    auto conn = d->sc.conn;
    auto connector = d->connector;
    // On failure the control has not taken the stream or the connector, so both are closed here.
    auto ctl = Control::NewControl(ex_, ctx, xl_, std::move(d->sc), opts_.timing.control);
    if (!ctl) {
      conn->close();
      (void)connector->Close();
      xl_.L().Error("new control error: {}", ctl.error());
      co_return wait::RunResult{false, ctl.error()};
    }
    if (opts_.handleWorkConnCb) (*ctl)->SetInWorkConnCallback(opts_.handleWorkConnCb);
    if (opts_.localHandler) (*ctl)->pm()->SetLocalHandler(opts_.localHandler);
    if (opts_.onProxyPhase) (*ctl)->pm()->SetPhaseListener(opts_.onProxyPhase);

    // Held from copying the configuration until ctl_ is replaced, so stop, which takes the same
    // lock, cannot run between starting the new control and publishing it.
    std::lock_guard reload(reloadMu_);
    std::vector<config::ProxyConfigurerPtr> proxies;
    std::vector<config::VisitorConfigurerPtr> visitors;
    {
      std::shared_lock cfg(cfgMu_);
      // Each control gets its own clones and never shares configurer objects with the service's
      // list or with an earlier control.
      for (const auto& p : proxyCfgs_) proxies.push_back(p->Clone());
      for (const auto& v : visitorCfgs_) visitors.push_back(v->Clone());
    }
    (*ctl)->Run(proxies, visitors);
    ControlPtr old;
    {
      std::unique_lock lock(ctlMu_);
      old = std::exchange(ctl_, *ctl);
    }
    // The old control is closed after ctlMu_ is released, with no pause.
    if (old) old->GracefulClose(Clock::duration::zero());
    co_return wait::RunResult{true, {}};
  };
  co_await wait::BackoffUntil(attempt, m, true, ctx);
}

// Opens a fresh connector on each attempt, then one stream on it. Every failure after Connect goes
// through fail, which closes both the stream and the connector.
asio::awaitable<Result<Service::DialResult>> Service::dial(std::string runID) {
  Context ctx = *ctx_;
  auto connector = opts_.connectorCreator(ctx, common_);
  // A service that stops mid-login closes the connection, which ends every wait below.
  auto ex = ex_;
  // Weak, so the stop callback does not keep the connector alive; the close is posted to the
  // executor rather than run inside the cancel.
  std::weak_ptr<Connector> weak = connector;
  ostrel::base::StopCallback onStop(ctx, [ex, weak] {
    asio::post(ex, [weak] {
      if (auto c = weak.lock()) (void)c->Close();
    });
  });

  if (Error err = co_await connector->Open()) {
    (void)connector->Close();
    co_return err;
  }
  auto stream = co_await connector->Connect();
  if (!stream) {
    (void)connector->Close();
    co_return stream.error();
  }
  auto fail = [&](Error err) -> Error {
    (*stream)->close();
    (void)connector->Close();
    return err;
  };
  if (ctx.done()) co_return fail(ctx.err());

  auto login = BuildLogin(common_, runID, opts_.clientSpec, *auth_.setter);
  if (!login) co_return fail(login.error());
  auto resp = co_await exchangeLogin(*stream, std::move(*login));
  if (!resp) co_return fail(resp.error());
  // A non-empty Error in LoginResp means the server refused the login; its text becomes the error.
  if (!resp->Error.empty()) co_return fail(Error::New(resp->Error));

  // The login exchange itself is plain; only the messages after it go through the cipher built
  // from the auth key.
  auto crypt = crypto::NewCryptoReadWriter(*stream, auth_.EncryptionKey());
  if (!crypt)
    co_return fail(ostrel::base::wrap(crypt.error(), "create control crypto read writer"));
  SessionContext sc;
  sc.common = common_;
  sc.runID = resp->RunID;
  sc.conn = msg::NewConn(*stream, std::make_shared<msg::V1ReadWriter>(*crypt), ctx);
  sc.auth = auth_;
  sc.connector = newMessageConnector(connector, "v1");
  co_return DialResult{connector, std::move(sc)};
}

asio::awaitable<Result<msg::LoginResp>> Service::exchangeLogin(ostrel::base::StreamPtr stream,
                                                               msg::Login login) {
  msg::V1ReadWriter rw(stream);
  if (Error err = co_await rw.WriteMsg(login)) co_return err;

  // The read deadline: a relay that never answers is given up after the time-out by closing
  // the stream under the pending read.
  struct Deadline {
    asio::steady_timer timer;
    bool fired = false;
  };
  // Shared by the timer handler and this coroutine, so whichever finishes last frees it.
  auto dl = std::make_shared<Deadline>(Deadline{asio::steady_timer(ex_), false});
  dl->timer.expires_after(opts_.timing.loginReadTimeout);
  dl->timer.async_wait([dl, stream](boost::system::error_code ec) {
    if (ec) return;
    dl->fired = true;
    stream->close();
  });
  msg::LoginResp resp;
  Error err = co_await msg::ReadMsgInto(rw, resp);
  dl->timer.cancel();
  // fired is checked before err, so a read broken by the deadline's close is reported as a timeout
  // rather than as the close error.
  if (dl->fired) co_return ostrel::base::wrap(Error::New("i/o timeout"), "read login response");
  if (err) co_return err;
  co_return resp;
}

// First waits for the control of the first login to end. Each round then logs in again, waits for
// that control to end and returns a failed result, so the loop repeats under reloginBackoff.
asio::awaitable<void> Service::keepControllerWorking() {
  using namespace asio::experimental::awaitable_operators;
  Context ctx = *ctx_;
  auto ctl = currentControl();
  if (!ctl) co_return;
  co_await (ctl->WaitDone() || ostrel::base::waitDone(ctx));

  wait::FastBackoffManager m(opts_.timing.reloginBackoff);
  wait::RunFunc relogin = [&]() -> asio::awaitable<wait::RunResult> {
    co_await loopLoginUntilSuccess(opts_.timing.reloginMaxDelay, false);
    auto c = currentControl();
    if (!c) co_return wait::RunResult{};
    co_await (c->WaitDone() || ostrel::base::waitDone(ctx));
    co_return wait::RunResult{false, Error::New("control is closed and try another loop")};
  };
  co_await wait::BackoffUntil(relogin, m, true, ctx);
}

ControlPtr Service::currentControl() const {
  std::shared_lock lock(ctlMu_);
  return ctl_;
}

// The duration is stored before the closed_ check, so stop reads it on every path. Only the first
// call goes further.
void Service::GracefulClose(Clock::duration d) {
  gracefulShutdownDuration_.store(d.count());
  std::optional<Context> ctx;
  {
    std::lock_guard lock(lifecycleMu_);
    if (closed_) return;
    closed_ = true;
    ctx = ctx_;
  }
  // Run has not stored a context yet: stop here, and Run sees closed_ when it starts.
  if (!ctx) {
    stop();
    return;
  }
  ctx->cancel();
}

// Drops the config source and closes the current control with the stored duration, zero by
// default. Taking reloadMu_ waits out a login that is installing its control.
void Service::stop() {
  std::lock_guard reload(reloadMu_);
  opts_.configSource.reset();
  ControlPtr ctl;
  {
    std::unique_lock lock(ctlMu_);
    ctl = std::exchange(ctl_, nullptr);
  }
  if (ctl) ctl->GracefulClose(Clock::duration(gracefulShutdownDuration_.load()));
}

std::optional<proxy::WorkingStatus> Service::getProxyStatus(const std::string& name) const {
  auto ctl = currentControl();
  if (!ctl) return std::nullopt;
  return ctl->pm()->GetProxyStatus(name);
}

} // namespace vorn::client
