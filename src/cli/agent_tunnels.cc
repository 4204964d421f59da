// The tunnel methods of agent mode: each started tunnel is one run of the tunnel runner on a
// thread of its own, under a context of its own kept by the tunnel's name.
#include <chrono>
#include <thread>

#include "base/strings.h"
#include "cli/agent_methods.h"
#include "cli/agent_params.h"
#include "cli/login.h"
#include "core/api/client.h"
#include "core/inspect/entry.h"
#include "core/tunnel/tunnel.h"

namespace ostrel::cli {

using base::Error;
using base::Result;
using Json = Agent::Json;

void Agent::stopAll() {
  std::lock_guard lk(mu_);
  for (auto& [name, cancel] : running_) cancel();
}

bool Agent::busy() {
  if (in_flight_ > 0) return true;
  std::lock_guard lk(mu_);
  return !running_.empty();
}

void Agent::waitRequests() {
  while (in_flight_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

Result<Json> Agent::start(const std::string& params) {
  StartParams p;
  if (Error e = decodeParams(params, p)) return e;
  if ((p.Subdomain.empty() && !p.Temp) || p.LocalPort < 1 || p.LocalPort > 65535)
    return Error::New("an address and a port (1-65535) are required");
  if (p.LocalHost.empty()) p.LocalHost = "127.0.0.1";

  tunnel::Options opts;
  std::string url;
  if (p.Temp) {
    auto ticket = api::New(server_, "").NewTemp(ctx_);
    if (!ticket) return ticket.error();
    p.Subdomain = ticket->Name;
    url = ticket->URL;
    opts.ServerAddr = ticket->VornsHost;
    opts.ServerPort = static_cast<int>(ticket->VornsPort);
    opts.Token = ticket->Ticket;
    opts.ExitOnLoginFail = true;
  } else {
    auto s = cli::session();
    if (!s) return s.error();
    auto me = s->client.Me(ctx_);
    if (!me) return me.error();
    url = me->URL(p.Subdomain);
    opts.ServerAddr = me->VornsHost;
    opts.ServerPort = static_cast<int>(me->VornsPort);
    opts.Token = s->client.Token;
  }
  if (!vorns_addr_.empty()) opts.ServerAddr = vorns_addr_;

  const std::string name = p.Subdomain;
  base::Context tunnel_ctx;
  {
    std::lock_guard lk(mu_);
    if (running_.count(name)) {
      Json r;
      r["ok"] = true;
      return r;
    }
    tunnel_ctx = base::Context::WithCancel(ctx_);
    running_[name] = [tunnel_ctx] { tunnel_ctx.cancel(); };
  }

  opts.Tunnels = {tunnel::Spec{name, p.Subdomain, p.LocalHost, p.LocalPort, p.HostHeader,
                               p.BasicUser, p.BasicPass}};
  auto self = shared_from_this();
  const bool temp = p.Temp;
  opts.OnStatus = [self, tunnel_ctx, temp](const tunnel::Status& st) {
    // The error text may be the relay's: the front end shows it, so it gets no control
    // characters to obey.
    tunnel::Status shown = st;
    shown.Err = base::escapeControls(st.Err);
    Json data;
    tunnel::to_json(data, shown);
    self->event("status", std::move(data));
    // A temporary address the relay server reports as ended is gone for good: no retries.
    if (temp && st.Phase == tunnel::PhaseError && st.Err.find("has ended") != std::string::npos)
      tunnel_ctx.cancel();
  };
  opts.OnRequest = [self](const std::string& tunnel_name, const inspect::Entry& entry) {
    Json data, e;
    inspect::to_json(e, entry);
    data["entry"] = std::move(e);
    data["name"] = tunnel_name;
    self->event("request", std::move(data));
  };
  std::thread([self, tunnel_ctx, name, opts = std::move(opts)]() mutable {
    (void)tunnel::Run(tunnel_ctx, std::move(opts));
    std::lock_guard lk(self->mu_);
    self->running_.erase(name);
  }).detach();

  Json r;
  r["name"] = name;
  r["ok"] = true;
  r["temp"] = temp;
  r["url"] = url;
  return r;
}

Result<Json> Agent::stop(const std::string& params) {
  NameParams p;
  if (Error e = decodeParams(params, p)) return e;
  std::function<void()> cancel;
  {
    std::lock_guard lk(mu_);
    if (auto it = running_.find(p.Name); it != running_.end()) cancel = it->second;
  }
  if (cancel) cancel();
  Json r;
  r["ok"] = true;
  return r;
}

}  // namespace ostrel::cli
