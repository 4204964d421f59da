/*
 * Computes token-based privilege keys and attaches them to outgoing Login, Ping and NewWorkConn
 * messages. BuildClientAuth first turns a file token source into the token. NewAuthSetter then
 * picks the token setter, and the result pairs that setter with the token. Login is keyed from the
 * timestamp it already carries. Ping and NewWorkConn are stamped with the current Unix time and
 * keyed only when the matching scope is listed.
 */
#include "vorn/client/auth.h"

#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace vorn::client {

namespace {

// Seconds since the Unix epoch from the wall clock; this is the timestamp written into keyed Ping
// and NewWorkConn messages.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<std::string> resolveValueSource(const config::ValueSource& src) {
  if (src.type == "file" && src.file) {
    std::ifstream f(src.file->path, std::ios::binary);
    if (!f) return ostrel::base::errorf("open {}: no such file or directory", src.file->path);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string v = ss.str();
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ')) v.pop_back();
    return v;
  }
  // Any type other than "file", and a "file" source with no file part, ends here.
  return ostrel::base::errorf("unsupported value source type: {}", src.type);
}

} // namespace

std::string GetAuthKey(std::string_view token, std::int64_t timestamp) {
  std::string data(token);
  data += std::to_string(timestamp);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_md5 writes 16 bytes into md and sets len to 16, so the hex text built below is 32
  // characters long.
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

bool TokenAuthSetterVerifier::hasScope(std::string_view s) const {
  for (const auto& x : scopes_)
    if (x == s) return true;
  return false;
}

Error TokenAuthSetterVerifier::SetLogin(msg::Login& m) {
  // The timestamp is not set here; the key is derived from whatever Timestamp the caller already
  // filled in.
  m.PrivilegeKey = GetAuthKey(token_, m.Timestamp);
  return Error();
}

Error TokenAuthSetterVerifier::SetPing(msg::Ping& m) {
  // Without the "HeartBeats" scope, the ping goes out with no timestamp or key set here, and that
  // is not an error.
  if (!hasScope("HeartBeats")) return Error();
  m.Timestamp = unixNow();
  m.PrivilegeKey = GetAuthKey(token_, m.Timestamp);
  return Error();
}

Error TokenAuthSetterVerifier::SetNewWorkConn(msg::NewWorkConn& m) {
  if (!hasScope("NewWorkConns")) return Error();
  m.Timestamp = unixNow();
  m.PrivilegeKey = GetAuthKey(token_, m.Timestamp);
  return Error();
}

Result<SetterPtr> NewAuthSetter(const config::AuthClientConfig& cfg) {
  // An empty method counts as "token".
  if (cfg.method == "token" || cfg.method.empty())
    return SetterPtr(std::make_shared<TokenAuthSetterVerifier>(cfg.additionalScopes, cfg.token));
  return ostrel::base::errorf("unsupported auth method: {}", cfg.method);
}

Result<ClientAuth> BuildClientAuth(const config::AuthClientConfig& in) {
  config::AuthClientConfig cfg = in;
  // A token source replaces any inline token, and only for the token method; the change goes to
  // the local copy, so the caller's config stays as it was.
  if ((cfg.method == "token" || cfg.method.empty()) && cfg.tokenSource) {
    auto v = resolveValueSource(*cfg.tokenSource);
    if (!v) return ostrel::base::wrap(v.error(), "failed to resolve auth.tokenSource");
    cfg.token = *v;
  }
  auto setter = NewAuthSetter(cfg);
  if (!setter) return setter.error();
  return ClientAuth{*setter, cfg.token};
}

} // namespace vorn::client
