// The relay and public edge as a role of the sandbox program: logins are checked against the
// sandbox's account tokens and temporary tickets, names against the account's reservations, and
// running proxies are listed as running tunnels.
#pragma once

#include <boost/asio/io_context.hpp>

#include <memory>
#include <set>
#include <string>

#include "common.h"
#include "edge.h"
#include "relay.h"

namespace ostrel::sandbox {

class SandboxAuthority final : public RelayAuthority {
public:
  explicit SandboxAuthority(Sandbox& sb) : sb_(sb) {}
  base::Result<std::string> login(const std::string& token) override;
  std::string canUse(const std::string& owner, const std::string& subdomain) override;
  void proxyStarted(const std::string& owner, const std::string& runID,
                    const vorn::msg::NewProxy& m) override;
  void proxyStopped(const std::string& owner, const std::string& runID,
                    const std::string& subdomain) override;
  // A temporary address that has ended: its proxies are refused from now on.
  void endTemp(const std::string& name) { ended_.insert(name); }

private:
  Sandbox& sb_;
  std::set<std::string> ended_;
};

struct RelayRole {
  std::shared_ptr<SandboxAuthority> authority;
  std::shared_ptr<Relay> relay;
  std::shared_ptr<Edge> edge;
  unsigned short relayPort = 0;
  unsigned short edgePort = 0;
};

// Starts the relay (TLS with the sandbox's certificate in cfg.dir) and the HTTP edge on
// loopback; relay_listen and edge_listen are "host:port" (port 0 picks one). The edge also
// serves the relay's admin knobs under /__relay/ for callers with the admin token. Returns an
// error text or "".
std::string startRelayRole(boost::asio::io_context& io, Sandbox& sb, const std::string& adminToken,
                           const std::string& relayListen, const std::string& edgeListen,
                           RelayRole& out);

} // namespace ostrel::sandbox
