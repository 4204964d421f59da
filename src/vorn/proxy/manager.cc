/*
 * Keeps one Wrapper per proxy name in proxies_, guarded by mu_ (shared for lookups, exclusive for
 * changes). UpdateAll reconciles that map with a new list by stopping wrappers that are gone or
 * changed and starting wrappers for new names. Each wrapper reports events through a callback that
 * reaches HandleEvent, which forwards them to env_.sender. Callbacks stored by the setters are
 * handed only to wrappers created after they are set.
 */
#include "vorn/proxy/manager.h"

#include <typeinfo>

namespace vorn::proxy {

// Two configs match only if they have the same dynamic type, equal base configs and equal
// marshalled NewProxy messages.
bool SameProxyConfig(const config::ProxyConfigurer& a, const config::ProxyConfigurer& b) {
  if (typeid(a) != typeid(b)) return false;
  if (!(a.GetBaseConfig() == b.GetBaseConfig())) return false;
  msg::NewProxy ma, mb;
  a.MarshalToMsg(ma);
  b.MarshalToMsg(mb);
  return ma == mb;
}

namespace {

// Joins names with spaces inside brackets, e.g. {"a","b"} gives "[a b]" and an empty list gives
// "[]".
std::string bracketList(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? " " : "") + names[i];
  return out + "]";
}

} // namespace

Manager::Manager(ProxyEnv env, Timing timing) : env_(std::move(env)), timing_(timing) {}

void Manager::UpdateAll(const std::vector<config::ProxyConfigurerPtr>& proxies) {
  std::map<std::string, config::ProxyConfigurerPtr> byName;
  // If a name repeats, the later entry overwrites the earlier one in this map.
  for (const auto& p : proxies) byName[p->GetBaseConfig().name] = p;

  std::unique_lock lock(mu_);
  std::vector<std::string> removed;
  for (auto it = proxies_.begin(); it != proxies_.end();) {
    auto n = byName.find(it->first);
    // A changed config is removed here, and because its name leaves proxies_, the loop below
    // starts it again with the new config.
    if (n == byName.end() || !SameProxyConfig(*n->second, *it->second->config())) {
      removed.push_back(it->first);
      // The copy keeps the wrapper alive so Stop runs after it leaves the map.
      auto w = it->second;
      it = proxies_.erase(it);
      w->Stop();
    } else {
      ++it;
    }
  }
  if (!removed.empty()) env_.log.Info("proxy removed: {}", bracketList(removed));

  std::vector<std::string> added;
  // The weak pointer keeps wrappers from holding the Manager alive; once it is gone, events fail
  // with "proxy manager closed".
  std::weak_ptr<Manager> weak = weak_from_this();
  for (const auto& p : proxies) {
    const auto& name = p->GetBaseConfig().name;
    if (proxies_.count(name)) continue;
    auto w = std::make_shared<Wrapper>(
        env_, p,
        [weak](Event e) -> boost::asio::awaitable<Error> {
          auto self = weak.lock();
          if (!self) co_return Error::New("proxy manager closed");
          co_return co_await self->HandleEvent(std::move(e));
        },
        timing_);
    // Wrappers without a proxy get no work-connection or local callbacks.
    if (cb_ && w->proxy()) w->proxy()->SetInWorkConnCallback(cb_);
    if (local_ && w->proxy()) w->proxy()->SetLocalHandler(local_);
    if (phase_) w->SetPhaseListener(phase_);
    proxies_[name] = w;
    w->Start();
    added.push_back(name);
  }
  if (!added.empty()) env_.log.Info("proxy added: {}", bracketList(added));
}

Error Manager::StartProxy(const std::string& name, const std::string& remoteAddr,
                          const std::string& errText) {
  std::shared_lock lock(mu_);
  auto it = proxies_.find(name);
  if (it == proxies_.end()) return ostrel::base::errorf("proxy [{}] not found", name);
  return it->second->SetRunningStatus(remoteAddr, errText);
}

void Manager::HandleWorkConn(const std::string& name, StreamPtr conn, msg::StartWorkConn m) {
  WrapperPtr w;
  {
    std::shared_lock lock(mu_);
    auto it = proxies_.find(name);
    if (it != proxies_.end()) w = it->second;
  }
  // A work connection for an unknown proxy is closed and dropped.
  if (!w) {
    conn->close();
    return;
  }
  w->InWorkConn(std::move(conn), std::move(m));
}

boost::asio::awaitable<Error> Manager::HandleEvent(Event e) {
  // The records become Messages in named variables first: see the g++ 12 note in msg/codec.h.
  if (auto* s = std::get_if<StartProxyPayload>(&e)) {
    msg::Message m = std::move(s->NewProxyMsg);
    co_return co_await env_.sender->Send(std::move(m));
  }
  if (auto* c = std::get_if<CloseProxyPayload>(&e)) {
    msg::Message m = std::move(c->CloseProxyMsg);
    co_return co_await env_.sender->Send(std::move(m));
  }
  // Any event that is neither a start nor a close payload is rejected.
  co_return Error::New("error payload type");
}

std::optional<WorkingStatus> Manager::GetProxyStatus(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = proxies_.find(name);
  if (it == proxies_.end()) return std::nullopt;
  return it->second->GetStatus();
}

std::vector<WorkingStatus> Manager::GetAllProxyStatus() const {
  std::shared_lock lock(mu_);
  std::vector<WorkingStatus> out;
  for (const auto& [_, w] : proxies_) out.push_back(w->GetStatus());
  return out;
}

void Manager::SetInWorkConnCallback(WorkConnCallback cb) {
  std::unique_lock lock(mu_);
  cb_ = std::move(cb);
}

void Manager::SetLocalHandler(LocalHandler h) {
  std::unique_lock lock(mu_);
  local_ = std::move(h);
}

void Manager::SetPhaseListener(PhaseListener l) {
  std::unique_lock lock(mu_);
  phase_ = std::move(l);
}

void Manager::Close() {
  std::unique_lock lock(mu_);
  // Stops every wrapper while holding the exclusive lock, then empties the map.
  for (auto& [_, w] : proxies_) w->Stop();
  proxies_.clear();
}

} // namespace vorn::proxy
