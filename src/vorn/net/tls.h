// TLS towards the relay server (and an https outbound proxy) through OpenSSL.
//
// The server name is checked against the certificate: a host name is sent as SNI and matched
// against the certificate's DNS names; an IP literal (IPv4 or IPv6) is not sent as SNI and is
// matched against the certificate's IP addresses. The chain is always verified, and a name that
// OpenSSL cannot check (a scoped IPv6 literal, an empty name) fails the handshake instead of
// leaving the identity unchecked.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <string>

#include "base/error.h"
#include "vorn/net/conn.h"
#include "vorn/net/dial.h"

namespace boost::asio::ssl {
class context;
}

namespace vorn::net {

struct TLSClientOptions {
  std::string server_name;
  std::string cert_file; // client certificate and key, both or neither
  std::string key_file;
  std::string trusted_ca_file; // empty: the system's roots
  bool use_system_ca = false;  // with a CA file: trust the system's roots as well
};

struct TLSClientConfig {
  std::shared_ptr<boost::asio::ssl::context> ctx;
  std::string server_name;
};

// Builds the client configuration. Errors: "failed to load system CA pool: %w", the CA file's
// read error, "failed to parse CA certificate from file %q: no valid PEM certificates found",
// and the client key pair's loading error.
Result<TLSClientConfig> NewClientTLSConfig(const TLSClientOptions& opts);

namespace detail {
// Certificate verification results ("tls: failed to verify certificate: ...").
const boost::system::error_category& verifyCategory();
// Failures of our own before any byte is sent ("tls: invalid server name").
const boost::system::error_category& setupCategory();
bool isIP(const std::string& host);
} // namespace detail

// A TLS stream. The handshake runs on the first read or write (the others wait for it), or on
// handshake(). One read and one write may be pending at once, each cancellable on its own.
// Destroying the stream while operations are pending is safe: they complete with
// operation_aborted.
class TlsConn : public ostrel::base::AnyStream {
public:
  // Runs the handshake, or waits for the one in progress; later calls return its result.
  virtual boost::asio::awaitable<boost::system::error_code> handshake() = 0;
};

// A TLS client over conn. Over a TCP connection OpenSSL reads and writes the socket itself and
// Asio only waits for readiness (no intermediate buffers); over any other stream (TLS inside an
// https proxy's TLS) the records pass through memory.
std::unique_ptr<TlsConn> WrapTLSClient(ConnPtr conn, const TLSClientConfig& cfg);
// The server side over a TCP socket, for the sandbox relay and benchmarks.
std::unique_ptr<TlsConn> WrapTLSServer(boost::asio::ip::tcp::socket sock,
                                       std::shared_ptr<boost::asio::ssl::context> ctx);

// Runs the handshake now; later reads and writes go straight to the TLS stream.
boost::asio::awaitable<Error> TLSHandshake(TlsConn& conn);

// After-hooks: TLS (priority 2^64-1), and the custom first byte 0x17 written on the raw
// connection before the handshake (priority 10) unless disabled.
AfterHook TLSHook(TLSClientConfig cfg);
AfterHook CustomTLSHeadByteHook(bool disable_custom_tls_first_byte, bool tls_enabled);

inline constexpr unsigned char kCustomTLSHeadByte = 0x17;

} // namespace vorn::net
