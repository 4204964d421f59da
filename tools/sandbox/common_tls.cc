// The sandbox's own certificate authority, so that clients can reach it over HTTPS by trusting
// one PEM file (SSL_CERT_FILE or a relay's trusted CA).
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

#include "common.h"

namespace ostrel::sandbox {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// A P-256 EC key, or a null Key on failure, which ensureCertificates checks.
Key newKey() {
  return Key(EVP_EC_gen("P-256"), EVP_PKEY_free);
}

// Builds one X509v3 extension from its configuration text. The context carries issuer and subject
// so that "hash" and "keyid" can be computed from their keys. The extension is appended at the end
// (-1); X509_add_ext stores its own copy, so ours is freed. Returns false when the text cannot be
// parsed or added.
bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

Cert makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool ca,
              long serial) {
  Cert cert(X509_new(), X509_free);
  // Version value 2 means an X.509 v3 certificate, which the extensions below require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity starts one hour back so a peer whose clock runs slightly behind still accepts it, and
  // ends 825 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 825);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // With no issuer the certificate is self-signed: its issuer name is its own subject and it is
  // signed with its own key.
  X509* iss = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
  bool ok = true;
  if (ca) {
    ok = addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE") &&
         addExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         addExt(cert.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    ok = addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE") &&
         addExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature") &&
         addExt(cert.get(), iss, NID_ext_key_usage, "serverAuth") &&
         addExt(cert.get(), iss, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") &&
         addExt(cert.get(), iss, NID_authority_key_identifier, "keyid");
  }
  // Any failed extension or signature yields a null Cert, which callers turn into an error text.
  if (!ok || X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0)
    return Cert(nullptr, X509_free);
  return cert;
}

// Writes a certificate when one is given, otherwise the key. Key files are restricted to 0600
// before anything is written. Success also requires fclose to succeed, so buffered write errors
// count.
bool writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  if (key != nullptr) ::fchmod(fileno(f), 0600);
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

} // namespace

std::string ensureCertificates(const std::string& dir) {
  // Only the presence of the three files is checked, not their contents; ca-key.pem is written but
  // not required here.
  if (exists(dir + "/ca.pem") && exists(dir + "/server.pem") && exists(dir + "/server-key.pem"))
    return "";
  Key caKey = newKey(), serverKey = newKey();
  if (!caKey || !serverKey) return "cannot generate keys";
  // The CA takes serial 1 and the server certificate serial 2, issued and signed by the CA key.
  Cert ca = makeCert(caKey.get(), "ostrel sandbox CA", nullptr, nullptr, true, 1);
  if (!ca) return "cannot make the CA certificate";
  Cert server = makeCert(serverKey.get(), "localhost", ca.get(), caKey.get(), false, 2);
  if (!server) return "cannot make the server certificate";
  // Files are written in order, and the first failure stops the chain, leaving any earlier files
  // in place.
  if (!writePem(dir + "/ca.pem", ca.get(), nullptr) ||
      !writePem(dir + "/ca-key.pem", nullptr, caKey.get()) ||
      !writePem(dir + "/server.pem", server.get(), nullptr) ||
      !writePem(dir + "/server-key.pem", nullptr, serverKey.get()))
    return "cannot write certificates into " + dir;
  return "";
}

} // namespace ostrel::sandbox
