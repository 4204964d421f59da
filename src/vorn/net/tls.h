// TLS towards the relay server (and an https outbound proxy) through OpenSSL.
//
// The server name is checked against the certificate: a host name is sent as SNI and matched
// against the certificate's DNS names; an IP literal (IPv4 or IPv6) is not sent as SNI and is
// matched against the certificate's IP addresses. The chain is always verified.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "vorn/net/conn.h"
#include "vorn/net/dial.h"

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
const boost::system::error_category& verifyCategory();
bool isIP(const std::string& host);
} // namespace detail

// A TLS client stream over another stream. The handshake runs on the first read or write (the
// others wait for it), or on handshake().
class TlsConn final : public ostrel::base::AnyStream {
public:
  TlsConn(ConnPtr inner, const TLSClientConfig& cfg)
      : ctx_(cfg.ctx), s_(OwnedConn(std::move(inner)), *cfg.ctx), wait_(s_.get_executor()) {
    wait_.expires_at(std::chrono::steady_clock::time_point::max());
    SSL* ssl = s_.native_handle();
    std::string name = cfg.server_name;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
      name = name.substr(1, name.size() - 2);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (detail::isIP(name)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, name.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    }
  }

  executor_type get_executor() override { return s_.get_executor(); }
  void close() override { s_.next_layer().close(); }

  boost::asio::awaitable<boost::system::error_code> handshake() {
    if (state_ == State::Done) co_return err_;
    if (state_ == State::Running) {
      while (state_ != State::Done)
        co_await wait_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return err_;
    }
    state_ = State::Running;
    auto [ec] = co_await s_.async_handshake(boost::asio::ssl::stream_base::client,
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) {
      long v = SSL_get_verify_result(s_.native_handle());
      if (v != X509_V_OK)
        ec = boost::system::error_code(static_cast<int>(v), detail::verifyCategory());
    }
    err_ = ec;
    state_ = State::Done;
    wait_.cancel();
    co_return err_;
  }

protected:
  void readSome(boost::asio::mutable_buffer b, IoHandler h) override {
    if (state_ == State::Done && !err_) return s_.async_read_some(b, std::move(h));
    boost::asio::co_spawn(
        get_executor(),
        [this, b]() -> boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> {
          if (auto ec = co_await handshake()) co_return std::pair{ec, std::size_t(0)};
          auto [ec, n] =
              co_await s_.async_read_some(b, boost::asio::as_tuple(boost::asio::use_awaitable));
          co_return std::pair{ec, n};
        },
        [h = std::move(h)](std::exception_ptr,
                           std::pair<boost::system::error_code, std::size_t> r) mutable {
          std::move(h)(r.first, r.second);
        });
  }
  void writeSome(boost::asio::const_buffer b, IoHandler h) override {
    if (state_ == State::Done && !err_) return s_.async_write_some(b, std::move(h));
    boost::asio::co_spawn(
        get_executor(),
        [this, b]() -> boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> {
          if (auto ec = co_await handshake()) co_return std::pair{ec, std::size_t(0)};
          auto [ec, n] =
              co_await s_.async_write_some(b, boost::asio::as_tuple(boost::asio::use_awaitable));
          co_return std::pair{ec, n};
        },
        [h = std::move(h)](std::exception_ptr,
                           std::pair<boost::system::error_code, std::size_t> r) mutable {
          std::move(h)(r.first, r.second);
        });
  }
  void shutdownWrite(DoneHandler h) override { s_.async_shutdown(std::move(h)); }

private:
  enum class State { NotStarted, Running, Done };
  std::shared_ptr<boost::asio::ssl::context> ctx_;
  boost::asio::ssl::stream<OwnedConn> s_;
  boost::asio::steady_timer wait_;
  State state_ = State::NotStarted;
  boost::system::error_code err_;
};

// A TLS client over conn.
std::unique_ptr<TlsConn> WrapTLSClient(ConnPtr conn, const TLSClientConfig& cfg);

// Runs the handshake now; later reads and writes go straight to the TLS stream.
boost::asio::awaitable<Error> TLSHandshake(TlsConn& conn);

// After-hooks: TLS (priority 2^64-1), and the custom first byte 0x17 written on the raw
// connection before the handshake (priority 10) unless disabled.
AfterHook TLSHook(TLSClientConfig cfg);
AfterHook CustomTLSHeadByteHook(bool disable_custom_tls_first_byte, bool tls_enabled);

inline constexpr unsigned char kCustomTLSHeadByte = 0x17;

} // namespace vorn::net
