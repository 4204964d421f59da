// What every role of the sandbox shares: its settings and the in-memory service records
// (accounts, sessions, tokens, names, running tunnels, temporary tickets). The sandbox runs all
// roles on one io_context thread, so these records are only touched from that thread and need
// no lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::sandbox {

struct Config {
  std::string dir; // where the CA and certificates are written
  std::string base_domain = "localhost";
  std::int64_t max_subdomains = 3;
  std::string vorns_host = "127.0.0.1"; // the relay that accounts are told to use
  std::int64_t vorns_port = 0;
  std::string http_listen = "127.0.0.1:0";
  std::string edge_listen = "127.0.0.1:0"; // the public HTTP edge
  std::string https_listen = "127.0.0.1:0";
};

struct Account {
  std::int64_t id = 0;
  std::string handle; // empty until the first-time profile
  std::string name;
  std::string email;
  std::string role = "user";
};

struct AccountToken {
  std::int64_t id = 0;
  std::int64_t account = 0;
  std::string label;
  std::string hint;
  bool revoked = false;
};

struct Name {
  std::string name;
  std::int64_t account = 0;
  std::int64_t created_at = 0;
  std::int64_t seq = 0; // order of reservation
};

struct RunningTunnel {
  std::string run_id;
  std::string proxy_name;
  std::string subdomain;
  std::string hostname;
  std::int64_t started_at = 0;
  std::int64_t account = 0; // 0 for a temporary address
};

struct TempTicketRecord {
  std::string name;
  std::string ticket;
};

struct PendingCode {
  std::string code;
  int failures = 0;
};

// The service's records. Lookups by credential return nullptr when the credential is unknown
// or revoked.
class Sandbox {
public:
  explicit Sandbox(Config cfg);

  const Config& config() const { return cfg_; }
  Config& mutableConfig() { return cfg_; }

  // Sign-in codes.
  std::string newCode(const std::string& email);
  // The last code issued for email, or "".
  std::string lastCode(const std::string& email) const;
  // True when code matches; a pending code is dropped after five failures.
  bool checkCode(const std::string& email, const std::string& code);

  Account& accountFor(const std::string& email); // created on first sign-in
  Account* account(std::int64_t id);
  Account* accountByHandle(const std::string& handle);

  std::string newSession(std::int64_t account);
  Account* bySession(const std::string& session);
  void endSession(const std::string& session);

  // A new account token: its text and its record.
  std::pair<std::string, AccountToken*> newToken(std::int64_t account, const std::string& label);
  Account* byToken(const std::string& token);
  AccountToken* token(std::int64_t id);

  std::vector<const Name*> namesOf(std::int64_t account) const;
  Name* name(const std::string& name);
  Name& claim(const std::string& name, std::int64_t account);
  void release(const std::string& name);

  TempTicketRecord& newTemp();
  const TempTicketRecord* byTicket(const std::string& ticket) const;

  // Tunnels the relay reports as running (and tests may add).
  std::vector<RunningTunnel>& tunnels() { return tunnels_; }

  // Random lower-case hex of n bytes.
  static std::string randomHex(size_t n);

private:
  Config cfg_;
  std::int64_t next_id_ = 1;
  std::map<std::string, PendingCode> codes_;
  std::map<std::string, std::string> last_codes_;
  std::map<std::int64_t, Account> accounts_;
  std::map<std::string, std::int64_t> sessions_;
  std::map<std::string, std::int64_t> token_ids_; // token text -> token id
  std::map<std::int64_t, AccountToken> tokens_;
  std::map<std::string, Name> names_;
  std::vector<RunningTunnel> tunnels_;
  std::map<std::string, TempTicketRecord> tickets_;
};

// A certificate authority and a server certificate for localhost and 127.0.0.1, written into
// dir as ca.pem, server.pem and server-key.pem (reused when they are already there). Returns
// an error text, or "" on success.
std::string ensureCertificates(const std::string& dir);

} // namespace ostrel::sandbox
