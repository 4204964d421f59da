// An Ed25519 key pair for signing test releases, made with OpenSSL.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace ostrel::testing {

// Holds one freshly generated Ed25519 key per instance, and publicHex, sign, signBase64 and
// signRelease all use that key, so a test that checks a signature against publicHex must use the
// same instance for both.
class ReleaseKey {
public:
  ReleaseKey() {
    EVP_PKEY* k = nullptr;
    // The unique_ptr frees the context on every way out of the constructor, the throw included.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    // If any of the three steps fails, the || chain throws, so a constructed ReleaseKey always
    // holds a key.
    if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1 || EVP_PKEY_keygen(kctx.get(), &k) != 1)
      throw std::runtime_error("ed25519 keygen failed");
    // key_ takes ownership of k and frees it with EVP_PKEY_free when the object goes.
    key_.reset(k);
  }
  // Hex of the 32-byte public key.
  std::string publicHex() const {
    unsigned char raw[32];
    size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_.get(), raw, &n);
    static const char* kDigits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
      // Each byte becomes two lowercase digits, high nibble first: 0xa3 gives "a3", so the 32 key
      // bytes give 64 characters.
      s.push_back(kDigits[raw[i] >> 4]);
      s.push_back(kDigits[raw[i] & 15]);
    }
    return s;
  }
  // The raw 64-byte signature of data.
  std::string sign(const std::string& data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string sig(64, '\0');
    size_t n = sig.size();
    // Ed25519 signs in one shot, so no digest is named and the whole of data goes through a single
    // EVP_DigestSign call rather than update and final steps.
    if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
      throw std::runtime_error("ed25519 sign failed");
    return sig;
  }
  // The same signature as Base64.
  std::string signBase64(const std::string& data) const {
    std::string raw = sign(data);
    // Base64 needs 4 characters per 3 bytes rounded up: 64 bytes make 22 groups, or 88 characters,
    // plus one for the NUL that EVP_EncodeBlock writes.
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(raw.data()),
                            static_cast<int>(raw.size()));
    // n counts the characters without the NUL, so this resize drops it.
    out.resize(static_cast<size_t>(n));
    return out;
  }

  // The "<archive>.sig" file that releases carry: the statement naming the version, the
  // archive's name and its SHA-256, then the Base64 of its signature.
  std::string signRelease(const std::string& zip, const std::string& version,
                          const std::string& archive = "ostrel-linux-amd64.zip") const {
    // The signature covers this statement exactly, newlines included, and the signature line is
    // appended only afterwards, so a verifier must cut it off before checking.
    std::string statement = "ostrel release\nversion: " + version + "\narchive: " + archive +
                            "\nsha256: " + sha256Hex(zip) + "\n";
    return statement + "signature: " + signBase64(statement) + "\n";
  }
  static std::string sha256Hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // EVP_Digest sets n to the digest length, 32 for SHA-256, which gives 64 hex characters.
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    static const char* kDigits = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
      s.push_back(kDigits[md[i] >> 4]);
      s.push_back(kDigits[md[i] & 15]);
    }
    return s;
  }

private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

} // namespace ostrel::testing
