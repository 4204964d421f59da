// Outbound proxy handshakes towards the relay server, run as the first after-hook of a dial on
// the connection to the proxy: "http" (CONNECT, optional basic credentials), "https" (TLS to the
// proxy, then CONNECT), "socks5" (RFC 1928 with RFC 1929 user/password) and "ntlm" (CONNECT with
// an NTLM negotiate/challenge/authenticate exchange).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vorn/net/dial.h"

namespace vorn::net {

using HandshakeFn = std::function<boost::asio::awaitable<Result<ConnPtr>>(HookContext&, ConnPtr,
                                                                          const std::string& addr)>;

// The handshake hook for a proxy type, or an empty function for an unknown one.
HandshakeFn proxyHandshakeHook(const std::string& type);

// Proxy type, "host:port" and credentials of a proxy URL ("http://user:pass@host:3128").
struct ProxyURL {
  std::string type;
  std::string addr;
  std::optional<ProxyAuth> auth;
};
Result<ProxyURL> ParseProxyURL(const std::string& url);

// NTLM (NTLMSSP, NTLMv2 responses) messages for the "ntlm" proxy.
namespace ntlm {
std::vector<std::uint8_t> NegotiateMessage();
// Builds the authenticate message for a challenge; user may be "DOMAIN\user". The client
// challenge and time stamp are inputs so that tests can check the result.
Result<std::vector<std::uint8_t>>
AuthenticateMessage(const std::vector<std::uint8_t>& challenge, const std::string& user,
                    const std::string& password, const std::array<std::uint8_t, 8>& client_nonce,
                    std::uint64_t filetime);
// NTOWFv2 = HMAC-MD5(MD4(UTF-16LE(password)), UTF-16LE(upper(user) + domain)).
std::vector<std::uint8_t> NTOWFv2(const std::string& user, const std::string& password,
                                  const std::string& domain);
std::vector<std::uint8_t> HmacMD5(const std::vector<std::uint8_t>& key,
                                  const std::vector<std::uint8_t>& data);
} // namespace ntlm

} // namespace vorn::net
