// The proxies of one control session: one Wrapper per configured proxy, keyed by name. Registers
// them with the relay server through the session's sender, takes the server's answers, routes
// work connections by proxy name and answers status lookups. A fresh Manager is made at every
// login, so every proxy is registered from scratch after a reconnect.
//
// Lock order: the manager's lock before a wrapper's; a wrapper never takes the manager's.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "vorn/proxy/wrapper.h"

namespace vorn::proxy {

class Manager : public std::enable_shared_from_this<Manager> {
public:
  // env carries the session's executor, context, logger (with the run id), common settings,
  // encryption key and message sender.
  Manager(ProxyEnv env, Timing timing = {});

  // Makes the set of proxies equal to the list: changed or missing ones are stopped, new ones
  // started.
  void UpdateAll(const std::vector<config::ProxyConfigurerPtr>& proxies);
  // The relay server's NewProxyResp.
  Error StartProxy(const std::string& name, const std::string& remoteAddr,
                   const std::string& errText);
  // Hands a work connection to the named proxy; an unknown or idle proxy closes it.
  void HandleWorkConn(const std::string& name, StreamPtr conn, msg::StartWorkConn m);
  // Sends the message of an event record.
  boost::asio::awaitable<Error> HandleEvent(Event e);
  std::optional<WorkingStatus> GetProxyStatus(const std::string& name) const;
  std::vector<WorkingStatus> GetAllProxyStatus() const;
  void SetInWorkConnCallback(WorkConnCallback cb);
  // Both apply to the proxies added from now on; set them before the first UpdateAll.
  void SetLocalHandler(LocalHandler h);
  void SetPhaseListener(PhaseListener l);
  // Stops every proxy and empties the map.
  void Close();

private:
  ProxyEnv env_;
  Timing timing_;
  WorkConnCallback cb_;
  LocalHandler local_;
  PhaseListener phase_;
  mutable std::shared_mutex mu_;
  std::map<std::string, WrapperPtr> proxies_;
};

using ManagerPtr = std::shared_ptr<Manager>;

// Deep comparison of two proxy records.
bool SameProxyConfig(const config::ProxyConfigurer& a, const config::ProxyConfigurer& b);

} // namespace vorn::proxy
