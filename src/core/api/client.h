// The program's one client of the service API. A Client is a plain value: the base address,
// the bearer credential (empty before sign-in) and the time-out of one exchange. It holds no
// mutable state, so one may be used from several threads at once. Every call is one blocking
// HTTP exchange; never call it on the I/O thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "core/api/errors.h"
#include "core/api/records.h"

namespace ostrel::api {

using base::Context;
using base::Error;
using base::Result;

// The answer cap: a longer answer fails the call.
inline constexpr std::uint64_t kMaxAnswer = 1 << 20;
inline constexpr std::chrono::seconds kExchangeTimeout{20};

struct Verified {
  std::string Session; // "session": the short sign-in credential
  ::ostrel::api::User User;
};

struct CreatedToken {
  std::string Token; // "token"
  TokenInfo Info;    // "info"
};

class Client {
public:
  std::string Server; // without trailing "/"
  std::string Token;  // bearer credential; empty for calls made before sign-in
  std::chrono::milliseconds Timeout = kExchangeTimeout; // one whole exchange

  Error RequestCode(const Context& ctx, const std::string& email) const;
  Result<Verified> VerifyCode(const Context& ctx, const std::string& email,
                              const std::string& code) const;
  Result<User> CompleteProfile(const Context& ctx, const std::string& handle,
                               const std::string& name) const;
  Result<CreatedToken> CreateToken(const Context& ctx, const std::string& label) const;
  Error RevokeToken(const Context& ctx, std::int64_t id) const;
  Error Logout(const Context& ctx) const;
  Result<::ostrel::api::Me> Me(const Context& ctx) const;
  Result<Subdomain> Claim(const Context& ctx, const std::string& name) const;
  Result<Availability> CheckName(const Context& ctx, const std::string& name) const;
  Error Release(const Context& ctx, const std::string& name) const;
  Result<TempTicket> NewTemp(const Context& ctx) const;

  // One exchange: method and path under Server, an optional JSON body, and the answer body when
  // the status is below 300 (nullopt when the caller does not read it). Errors: "cannot reach
  // <server>: <cause>" for transport failures, ErrUnauthorized for a 401 outside the sign-in
  // paths, APIError for other statuses of 300 and above.
  Result<std::string> doRequest(const Context& ctx, std::string_view method,
                                const std::string& path, const nlohmann::json* body) const;
};

// A client for server (every trailing "/" removed) with the given token.
Client New(std::string_view server, std::string token);

// Query-component and path-segment escaping of names.
std::string escapeQuery(std::string_view s);
std::string escapePathSegment(std::string_view s);

} // namespace ostrel::api
