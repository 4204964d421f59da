#include "vorn/net/tls.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "base/strings.h"

namespace vorn::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

namespace {

std::string opensslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : buf;
}

// Certificate verification results as error codes, with readable texts.
} // namespace

namespace detail {
class VerifyCategory final : public boost::system::error_category {
public:
  const char* name() const noexcept override { return "x509"; }
  std::string message(int v) const override {
    return fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(v));
  }
};

const boost::system::error_category& verifyCategory() {
  static const VerifyCategory c;
  return c;
}

bool isIP(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

} // namespace detail
namespace {} // namespace

Result<TLSClientConfig> NewClientTLSConfig(const TLSClientOptions& opts) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  if (!opts.cert_file.empty() && !opts.key_file.empty()) {
    if (SSL_CTX_use_certificate_chain_file(native, opts.cert_file.c_str()) != 1)
      return ostrel::base::errorf("tls: failed to load client certificate {}: {}",
                                  ostrel::base::quote(opts.cert_file), opensslError());
    if (SSL_CTX_use_PrivateKey_file(native, opts.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
      return ostrel::base::errorf("tls: failed to load client key {}: {}",
                                  ostrel::base::quote(opts.key_file), opensslError());
    if (SSL_CTX_check_private_key(native) != 1)
      return ostrel::base::errorf("tls: private key does not match public key");
  }
  if (opts.trusted_ca_file.empty() || opts.use_system_ca) {
    if (SSL_CTX_set_default_verify_paths(native) != 1)
      return ostrel::base::errorf("failed to load system CA pool: {}", opensslError());
  }
  if (!opts.trusted_ca_file.empty()) {
    std::ifstream in(opts.trusted_ca_file, std::ios::binary);
    if (!in) {
      std::string why = std::strerror(errno);
      if (!why.empty()) why[0] = static_cast<char>(std::tolower(why[0]));
      return ostrel::base::errorf("open {}: {}", opts.trusted_ca_file, why);
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string pem = ss.str();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    int added = 0;
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();
    if (added == 0)
      return ostrel::base::errorf(
          "failed to parse CA certificate from file {}: no valid PEM certificates found",
          ostrel::base::quote(opts.trusted_ca_file));
  }
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  return TLSClientConfig{std::move(ctx), opts.server_name};
}

std::unique_ptr<TlsConn> WrapTLSClient(ConnPtr conn, const TLSClientConfig& cfg) {
  return std::make_unique<TlsConn>(std::move(conn), cfg);
}

asio::awaitable<Error> TLSHandshake(TlsConn& conn) {
  auto ec = co_await conn.handshake();
  if (!ec) co_return Error();
  if (ec.category() == detail::verifyCategory()) co_return Error::New(ec.message());
  co_return ostrel::base::errorf("tls: {}", ec.message());
}

AfterHook TLSHook(TLSClientConfig cfg) {
  return AfterHook{
      std::numeric_limits<std::uint64_t>::max(),
      [cfg](HookContext&, ConnPtr conn, const std::string&) -> asio::awaitable<Result<ConnPtr>> {
        co_return ConnPtr(WrapTLSClient(std::move(conn), cfg));
      }};
}

AfterHook CustomTLSHeadByteHook(bool disable_custom_tls_first_byte, bool tls_enabled) {
  return AfterHook{10,
                   [disable_custom_tls_first_byte,
                    tls_enabled](HookContext&, ConnPtr conn,
                                 const std::string&) -> asio::awaitable<Result<ConnPtr>> {
                     if (!tls_enabled || disable_custom_tls_first_byte) co_return std::move(conn);
                     static const unsigned char b = kCustomTLSHeadByte;
                     auto [ec, n] = co_await asio::async_write(*conn, asio::buffer(&b, 1),
                                                               asio::as_tuple(asio::use_awaitable));
                     if (ec) co_return ostrel::base::ioError(ec);
                     co_return std::move(conn);
                   }};
}

} // namespace vorn::net
