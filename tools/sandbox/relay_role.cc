/*
 * Implements the sandbox's answers to the relay's authority hooks and starts the relay and edge
 * together. Login turns a token into an owner string, "acct:<id>" for an account token or
 * "temp:<name>" for a temporary ticket. canUse parses that prefix to decide which names the owner
 * may claim. proxyStarted and proxyStopped keep the sandbox's running-tunnel list in step.
 * startRelayRole must build the relay before the edge, because the edge takes the relay and the
 * announced port suffix needs the edge's bound port.
 */
#include "relay_role.h"

#include <algorithm>
#include <ctime>

namespace ostrel::sandbox {

namespace {

// Splits at the last colon, so "[::1]:8080" gives host "::1" and port 8080; brackets are stripped
// only when both are present. A non-numeric port such as "host:" makes stoi throw, which is caught
// and reported as failure.
bool splitHostPort(const std::string& in, std::string& host, unsigned short& port) {
  auto colon = in.rfind(':');
  if (colon == std::string::npos) return false;
  host = in.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  try {
    auto p = std::stoi(in.substr(colon + 1));
    if (p < 0 || p > 65535) return false;
    port = static_cast<unsigned short>(p);
  } catch (...) {
    return false;
  }
  return true;
}

} // namespace

base::Result<std::string> SandboxAuthority::login(const std::string& token) {
  // Account tokens are tried before temporary tickets.
  if (token.empty()) return base::Error::New("a token is required in metas");
  if (Account* a = sb_.byToken(token)) return "acct:" + std::to_string(a->id);
  // An ended temporary address still logs in: its proxy is what gets refused, so the client
  // sees the end as the tunnel's error instead of retrying a login for ever.
  if (const TempTicketRecord* t = sb_.byTicket(token)) return "temp:" + t->name;
  return base::Error::New("invalid token");
}

std::string SandboxAuthority::canUse(const std::string& owner, const std::string& sub) {
  if (owner.rfind("temp:", 0) == 0) {
    auto name = owner.substr(5);
    // The ended check comes before the name match, so even the ticket's own name is refused once
    // its address has ended.
    if (ended_.count(name)) return "temporary address " + name + " has ended";
    return sub == name ? "" : "name " + sub + " is not this temporary address";
  }
  // Any owner without "temp:" is taken to be "acct:<id>" from login. Both prefixes are five
  // characters, so substr(5) leaves the id.
  auto id = std::stoll(owner.substr(5));
  Name* n = sb_.name(sub);
  if (!n || n->account != id) return "name " + sub + " is not reserved by this account";
  return "";
}

void SandboxAuthority::proxyStarted(const std::string& owner, const std::string& runID,
                                    const vorn::msg::NewProxy& m) {
  RunningTunnel t;
  t.run_id = runID;
  t.proxy_name = m.ProxyName;
  t.subdomain = m.SubDomain;
  t.started_at = static_cast<std::int64_t>(std::time(nullptr));
  // Temporary owners are recorded with account 0.
  t.account = owner.rfind("acct:", 0) == 0 ? std::stoll(owner.substr(5)) : 0;
  sb_.tunnels().push_back(t);
}

void SandboxAuthority::proxyStopped(const std::string&, const std::string& runID,
                                    const std::string& sub) {
  auto& ts = sb_.tunnels();
  // Removes every tunnel matching both run ID and subdomain; the owner is not compared.
  ts.erase(std::remove_if(
               ts.begin(), ts.end(),
               [&](const RunningTunnel& t) { return t.run_id == runID && t.subdomain == sub; }),
           ts.end());
}

std::string startRelayRole(boost::asio::io_context& io, Sandbox& sb, const std::string& adminToken,
                           const std::string& relayListen, const std::string& edgeListen,
                           RelayRole& out) {
  std::string rhost, ehost;
  unsigned short rport = 0, eport = 0;
  if (!splitHostPort(relayListen, rhost, rport)) return "bad relay address " + relayListen;
  if (!splitHostPort(edgeListen, ehost, eport)) return "bad edge address " + edgeListen;
  if (auto err = ensureCertificates(sb.config().dir); !err.empty()) return err;
  auto tls = serverTLS(sb.config().dir + "/server.pem", sb.config().dir + "/server-key.pem");
  if (!tls) return tls.error().message();

  out.authority = std::make_shared<SandboxAuthority>(sb);
  EdgeOptions eo;
  eo.baseDomain = sb.config().base_domain;
  eo.adminToken = adminToken;
  RelayOptions ro;
  ro.baseDomain = sb.config().base_domain;
  out.relay = std::make_shared<Relay>(io.get_executor(), *tls, out.authority, ro);
  auto rp = out.relay->listen(rhost, rport);
  if (!rp) return rp.error().message();
  out.relayPort = *rp;
  out.edge = std::make_shared<Edge>(io.get_executor(), out.relay, eo);
  // The lambda holds shared_ptrs, so the authority and relay outlive the edge's callback. It marks
  // the name ended before asking the relay to drop that owner.
  out.edge->setEndTemp([a = out.authority, r = out.relay](const std::string& name) {
    a->endTemp(name);
    r->dropOwner("temp:" + name);
  });
  auto ep = out.edge->listen(ehost, eport);
  if (!ep) return ep.error().message();
  out.edgePort = *ep;
  // Names are announced with the edge's port, so "curl http://<name>.<domain>:<port>/" works.
  out.relay->setPublicPortSuffix(fmt::format(":{}", out.edgePort));
  if (sb.config().vorns_port == 0) sb.mutableConfig().vorns_port = out.relayPort;
  return "";
}

} // namespace ostrel::sandbox
