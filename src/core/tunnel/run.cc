// Run: inspectors once per run, then attempts of the tunnel client until the context ends.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <map>
#include <thread>

#include "core/inspect/inspect.h"
#include "core/tunnel/internal.h"
#include "core/tunnel/tunnel.h"
#include "vorn/client/service.h"
#include "vorn/config/log.h"
#include "vorn/proxy/status.h"

namespace ostrel::tunnel {

namespace {

using Inspectors = std::vector<std::unique_ptr<inspect::Proxy>>;

// An attempt that lasted longer than this was a working session: the back-off starts over.
constexpr auto kStableAttempt = std::chrono::seconds(60);

void report(const Options& o, std::string_view phase, const std::string& err) {
  if (!o.OnStatus) return;
  for (const auto& s : o.Tunnels) o.OnStatus(Status{s.Name, std::string(phase), err});
}

void closeAll(Inspectors& inspectors) {
  // Each waits for its requests up to its own grace; errors change nothing here.
  for (auto& p : inspectors) (void)p->Close();
  inspectors.clear();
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

// Polls every tunnel's phase and passes on changes. Its memory starts empty in every attempt.
void watch(const base::Context& ctx, const vorn::client::Service& svc, const Options& o) {
  std::map<std::string, Status> last;
  while (!ctx.waitFor(o.pollInterval)) {
    for (const auto& s : o.Tunnels) {
      Status now = currentStatus(svc, s.Name);
      auto it = last.find(s.Name);
      if (it != last.end() && it->second == now) continue;
      last[s.Name] = now;
      if (o.OnStatus) o.OnStatus(now);
    }
  }
}

base::Error runOnce(const base::Context& ctx, const std::vector<int>& ports, const Options& o) {
  report(o, PhaseConnecting, "");
  auto cfg = buildConfig(o, ports);
  if (!cfg) return cfg.error();
  auto source = proxyConfigurers(*cfg);
  if (!source) return source.error();

  vorn::client::ServiceOptions so;
  so.common = cfg->common;
  so.configSource = vorn::config::NewAggregator(*source);
  auto svc = vorn::client::Service::NewService(std::move(so));
  if (!svc) return svc.error();

  auto child = base::Context::WithCancel(ctx);
  std::thread watcher([&] { watch(child, **svc, o); });

  // The client runs on an I/O loop of this attempt, on the caller's thread.
  boost::asio::io_context io{1};
  base::Error result;
  boost::asio::co_spawn(io, (*svc)->Run(child), [&](std::exception_ptr ep, base::Error err) {
    result = ep ? base::Error::New("tunnel client stopped unexpectedly") : std::move(err);
    io.stop();
  });
  io.run();

  child.cancel();
  watcher.join();
  return result;
}

} // namespace

base::Error Run(const base::Context& ctx, Options o) {
  if (o.Tunnels.empty()) return base::Error::New("no tunnels to start");
  vorn::config::InitLogger("console", logLevel(o), 0, true);

  Inspectors inspectors;
  std::vector<int> ports;
  for (const auto& s : o.Tunnels) {
    inspect::RequestFunc cb;
    if (o.OnRequest) cb = [f = o.OnRequest, name = s.Name](const inspect::Entry& e) { f(name, e); };
    auto p = inspect::Start(s.LocalHost, s.LocalPort, s.HostHeader, std::move(cb));
    if (!p) {
      closeAll(inspectors);
      return p.error();
    }
    ports.push_back((*p)->Port());
    inspectors.push_back(std::move(*p));
  }

  int attempt = 0;
  while (!ctx.done()) {
    const auto start = std::chrono::steady_clock::now();
    base::Error err = runOnce(ctx, ports, o);
    if (ctx.done()) break;
    report(o, PhaseError, fmt::format("disconnected: {}; retrying", err));
    if (std::chrono::steady_clock::now() - start > kStableAttempt) attempt = 0;
    const auto delay = o.backoff.Delay(attempt);
    ++attempt;
    ctx.waitFor(std::chrono::duration_cast<base::Context::Clock::duration>(delay));
  }
  report(o, PhaseStopped, "");
  closeAll(inspectors);
  return {};
}

} // namespace ostrel::tunnel
