// Authentication of the messages the client sends: the token method fills privilege keys into
// Login and, when its scopes ask for it, into Ping and NewWorkConn. ClientAuth pairs the method
// with the key material that also keys the stream cipher.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vorn/config/types.h"
#include "vorn/msg/msg.h"

namespace vorn::client {

using ostrel::base::Error;
using ostrel::base::Result;

// MD5 of the token's bytes followed by the timestamp in decimal, as 32 lowercase hex digits.
std::string GetAuthKey(std::string_view token, std::int64_t timestamp);

class Setter {
public:
  virtual ~Setter() = default;
  virtual Error SetLogin(msg::Login& m) = 0;
  virtual Error SetPing(msg::Ping& m) = 0;
  virtual Error SetNewWorkConn(msg::NewWorkConn& m) = 0;
};
using SetterPtr = std::shared_ptr<Setter>;

class TokenAuthSetterVerifier final : public Setter {
public:
  TokenAuthSetterVerifier(std::vector<std::string> additionalScopes, std::string token)
      : scopes_(std::move(additionalScopes)), token_(std::move(token)) {}
  Error SetLogin(msg::Login& m) override;
  Error SetPing(msg::Ping& m) override;
  Error SetNewWorkConn(msg::NewWorkConn& m) override;

private:
  bool hasScope(std::string_view s) const;
  std::vector<std::string> scopes_;
  std::string token_;
};

// The Setter for the configured method: "token", or "unsupported auth method: %s".
Result<SetterPtr> NewAuthSetter(const config::AuthClientConfig& cfg);

struct ClientAuth {
  SetterPtr setter;
  std::string key; // the token's bytes
  const std::string& EncryptionKey() const { return key; }
};

// Resolves auth.tokenSource (only file sources are read) and builds the Setter.
Result<ClientAuth> BuildClientAuth(const config::AuthClientConfig& cfg);

} // namespace vorn::client
