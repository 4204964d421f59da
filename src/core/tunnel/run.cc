// Run: inspectors once per run, then attempts of the tunnel client until the context ends, all on
// one I/O loop on the caller's thread. A work connection goes from the tunnel client straight to
// its inspector's request handling; phase changes are pushed by the client, not polled.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <map>

#include "base/async.h"
#include "core/inspect/inspect.h"
#include "core/tunnel/internal.h"
#include "core/tunnel/tunnel.h"
#include "vorn/client/service.h"
#include "vorn/config/log.h"
#include "vorn/io/tcp_stream.h"
#include "vorn/msg/conn.h"
#include "vorn/proxy/status.h"

namespace ostrel::tunnel {

namespace {

namespace asio = boost::asio;

using InspectorPtr = std::shared_ptr<inspect::Proxy>;
using InspectorMap = std::map<std::string, std::weak_ptr<inspect::Proxy>>;

// An attempt that lasted longer than this was a working session: the back-off starts over.
constexpr auto kStableAttempt = std::chrono::seconds(60);
// After the run has ended, connections still closing get this long on the loop.
constexpr auto kFinalDrain = std::chrono::seconds(1);

void report(const Options& o, std::string_view phase, const std::string& err) {
  if (!o.OnStatus) return;
  for (const auto& s : o.Tunnels) o.OnStatus(Status{s.Name, std::string(phase), err});
}

Status currentStatus(const vorn::client::Service& svc, const std::string& name) {
  auto st = svc.getProxyStatus(name);
  if (st && st->Phase == vorn::proxy::ProxyPhaseRunning)
    return Status{name, std::string(PhaseRunning), ""};
  if (st && (st->Phase == vorn::proxy::ProxyPhaseStartErr ||
             st->Phase == vorn::proxy::ProxyPhaseCheckFailed))
    return Status{name, std::string(PhaseError), st->Err};
  return Status{name, std::string(PhaseConnecting), ""};
}

// The statuses of one attempt. The client tells it that some phase changed; it looks at every
// tunnel on a later turn of the loop (the client calls while it holds a proxy's lock) and passes
// on what differs from what it last said. Its memory starts empty in every attempt.
struct Watch {
  const Options* o = nullptr;
  base::Context ctx;
  std::weak_ptr<vorn::client::Service> svc;
  std::map<std::string, Status> last;
  std::atomic<bool> pending{false};

  void check() {
    pending = false;
    auto s = svc.lock();
    // A run that is ending reports "stopped" next, not the proxies going away.
    if (!s || ctx.done()) return;
    for (const auto& spec : o->Tunnels) {
      Status now = currentStatus(*s, spec.Name);
      auto it = last.find(spec.Name);
      if (it != last.end() && it->second == now) continue;
      last[spec.Name] = now;
      if (o->OnStatus) o->OnStatus(now);
    }
  }
};

// A work connection served by the inspector of its proxy.
asio::awaitable<void> serveInProcess(std::shared_ptr<const InspectorMap> inspectors,
                                     std::string name, base::StreamPtr conn,
                                     vorn::msg::StartWorkConn m) {
  InspectorPtr p;
  if (auto it = inspectors->find(name); it != inspectors->end()) p = it->second.lock();
  if (!p) {
    conn->close();
    co_return;
  }
  std::string peer;
  if (!m.SrcAddr.empty() && m.SrcPort != 0) peer = vorn::io::JoinHostPort(m.SrcAddr, m.SrcPort);
  // The message layer is done with the connection and passes bytes straight through; the
  // inspector takes the multiplexed stream beneath it, which it drives as an Asio stream without
  // an adapter (no task per read or write, whole buffer sequences per write).
  if (auto msgConn = std::dynamic_pointer_cast<vorn::msg::Conn>(conn)) conn = msgConn->stream();
  co_await p->Serve(std::move(conn), std::move(peer));
}

asio::awaitable<base::Error> runOnce(const base::Context& ctx, const std::vector<int>& ports,
                                     const Options& o,
                                     const std::shared_ptr<const InspectorMap>& inspectors) {
  report(o, PhaseConnecting, "");
  auto cfg = buildConfig(o, ports);
  if (!cfg) co_return cfg.error();
  auto source = proxyConfigurers(*cfg);
  if (!source) co_return source.error();

  auto ex = co_await asio::this_coro::executor;
  auto child = base::Context::WithCancel(ctx);
  auto watch = std::make_shared<Watch>();
  watch->o = &o;
  watch->ctx = child;

  vorn::client::ServiceOptions so;
  so.common = cfg->common;
  so.configSource = vorn::config::NewAggregator(*source);
  so.localHandler = [inspectors](const vorn::config::ProxyBaseConfig& c, base::StreamPtr conn,
                                 vorn::msg::StartWorkConn m) {
    return serveInProcess(inspectors, c.name, std::move(conn), std::move(m));
  };
  so.onProxyPhase = [ex, w = std::weak_ptr<Watch>(watch)] {
    auto watch = w.lock();
    if (!watch || watch->pending.exchange(true)) return;
    asio::post(ex, [watch] { watch->check(); });
  };
  auto svc = vorn::client::Service::NewService(std::move(so));
  if (!svc) co_return svc.error();
  watch->svc = *svc;

  base::Error result = co_await (*svc)->Run(child);
  child.cancel();
  co_return result;
}

asio::awaitable<void> runLoop(const base::Context& ctx, const Options& o,
                              const std::vector<int>& ports,
                              std::shared_ptr<const InspectorMap> inspectors,
                              std::vector<InspectorPtr>& owned) {
  int attempt = 0;
  while (!ctx.done()) {
    const auto start = std::chrono::steady_clock::now();
    base::Error err = co_await runOnce(ctx, ports, o, inspectors);
    if (ctx.done()) break;
    report(o, PhaseError, fmt::format("disconnected: {}; retrying", err));
    if (std::chrono::steady_clock::now() - start > kStableAttempt) attempt = 0;
    const auto delay = o.backoff.Delay(attempt);
    ++attempt;
    co_await base::sleepFor(ctx, std::chrono::duration_cast<base::Context::Clock::duration>(delay));
  }
  report(o, PhaseStopped, "");
  // Each waits for its requests up to its own grace; errors change nothing here.
  for (auto& p : owned) (void)co_await p->Shutdown();
}

} // namespace

base::Error Run(const base::Context& ctx, Options o) {
  if (o.Tunnels.empty()) return base::Error::New("no tunnels to start");
  vorn::config::InitLogger("console", logLevel(o), 0, true);

  asio::io_context io{1};
  if (o.OnLoop) asio::post(io, [&] { o.OnLoop(io); });

  std::vector<InspectorPtr> owned;
  auto byName = std::make_shared<InspectorMap>();
  std::vector<int> ports;
  for (const auto& s : o.Tunnels) {
    inspect::Settings is;
    is.localHost = s.LocalHost;
    is.localPort = s.LocalPort;
    is.hostHeader = s.HostHeader;
    if (o.OnRequest)
      is.onRequest = [f = o.OnRequest, name = s.Name](const inspect::Entry& e) { f(name, e); };
    if (auto it = o.Observers.find(s.Name); it != o.Observers.end()) is.observer = it->second;
    auto p = inspect::Start(io, std::move(is));
    if (!p) return p.error(); // the ones already started close as they go
    InspectorPtr shared = std::move(*p);
    ports.push_back(shared->Port());
    (*byName)[s.Name] = shared;
    owned.push_back(std::move(shared));
  }

  asio::co_spawn(io, runLoop(ctx, o, ports, byName, owned),
                 [&io](std::exception_ptr) { io.stop(); });
  io.run();
  // What the run closed last (cut-off requests, the client's connection) ends on the loop.
  io.restart();
  io.run_for(kFinalDrain);
  owned.clear();
  byName.reset();
  return {};
}

} // namespace ostrel::tunnel
