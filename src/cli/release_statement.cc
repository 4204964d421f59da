/*
 * Parses and checks "<archive>.sig" files. parseSignedStatement splits off the last line as a
 * Base64 signature and requires the remaining text to be exactly the header and three fields in
 * order; verifySignature checks an Ed25519 signature with OpenSSL's EVP interface; verifyRelease
 * chains the two and then compares the archive's SHA-256 with the signed one. A missing key fails
 * before anything is parsed.
 */
#include "cli/release_statement.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <memory>

#include "base/strings.h"

namespace ostrel::cli {

namespace {

constexpr std::string_view kHeader = "ostrel release";
constexpr std::string_view kSignatureKey = "signature: ";
// Generous for a version and a file name; the whole file is a few hundred bytes.
constexpr size_t kMaxStatement = 4096;

base::Result<std::string> fromHex(std::string_view hex) {
  // Two digits per byte: "0a1f" gives the bytes 0x0a and 0x1f.
  if (hex.size() % 2 != 0) return base::Error::New("odd length");
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    // Both characters must be consumed, so a pair like "a-" is rejected rather than read as one
    // digit.
    if (ec != std::errc() || end != hex.data() + i + 2) return base::Error::New("not hex");
    out.push_back(static_cast<char>(v));
  }
  return out;
}

// Strict Base64 of exactly 64 bytes (88 characters with padding); false otherwise.
bool signatureFromBase64(std::string_view text, std::string& out) {
  // 64 bytes fill 22 groups of three (the last one partial), and each group takes 4 characters:
  // 88.
  if (text.size() != 88) return false;
  for (char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=')
      return false;
  // 22 groups of four characters decode to 66 bytes, the last two from the padding.
  unsigned char buf[66];
  int n = EVP_DecodeBlock(buf, reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // EVP_DecodeBlock counts the two padding characters as zero bytes.
  if (n != 66 || text.substr(86) != "==") return false;
  out.assign(reinterpret_cast<const char*>(buf), 64);
  return true;
}

bool isLowerHex(std::string_view s) {
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
  return true;
}

// A value of the statement: printable ASCII without spaces at either end.
bool plainValue(std::string_view v) {
  // Empty values and values with surrounding spaces are refused, as are tabs and other control
  // characters.
  if (v.empty() || v.front() == ' ' || v.back() == ' ') return false;
  for (char c : v)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

} // namespace

std::string statementText(const ReleaseStatement& s) {
  // Every line ends in a line feed, matching the signed_text that parsing extracts.
  return fmt::format("{}\nversion: {}\narchive: {}\nsha256: {}\n", kHeader, s.version, s.archive,
                     s.sha256);
}

base::Result<SignedStatement> parseSignedStatement(std::string_view text) {
  const base::Error bad = base::Error::New("not a signed release statement");
  if (text.size() > kMaxStatement) return bad;
  // Only one trailing line feed is dropped; a second would leave an empty last line that fails the
  // signature prefix check.
  if (base::hasSuffix(text, "\n")) text.remove_suffix(1);
  const size_t sig_at = text.rfind('\n');
  if (sig_at == std::string_view::npos) return bad;
  SignedStatement out;
  // Keeps the line feed before the signature line, so the signed text ends with one, as
  // statementText's does.
  out.signed_text = std::string(text.substr(0, sig_at + 1));
  std::string_view sig_line = text.substr(sig_at + 1);
  if (!base::hasPrefix(sig_line, kSignatureKey) ||
      !signatureFromBase64(sig_line.substr(kSignatureKey.size()), out.signature))
    return bad;

  // Exactly the four lines, in their order; anything else is not a statement of ours.
  std::string_view rest = out.signed_text;
  // When rest holds no line feed, nl + 1 wraps to 0 and nothing is removed; since signed_text ends
  // in a line feed, a missing line reads as empty and fails the checks.
  auto line = [&]() {
    size_t nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    return l;
  };
  auto field = [&](std::string_view key, std::string& value) {
    std::string_view l = line();
    // The key must be followed by exactly ": ", e.g. "version: 1.2.0" gives "1.2.0", while
    // "version:1.2.0" or "versions: x" fail.
    if (!base::hasPrefix(l, key) || l.substr(key.size(), 2) != ": ") return false;
    value = std::string(l.substr(key.size() + 2));
    return plainValue(value);
  };
  auto& st = out.statement;
  // Checks stop at the first failure; rest must be empty after the three fields, so a fifth line
  // is rejected.
  if (line() != kHeader || !field("version", st.version) || !field("archive", st.archive) ||
      !field("sha256", st.sha256) || !rest.empty())
    return bad;
  if (st.sha256.size() != 64 || !isLowerHex(st.sha256)) return bad;
  return out;
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // For SHA-256, n comes back as 32, giving 64 hex digits.
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

base::Error verifySignature(std::string_view message, std::string_view signature,
                            std::string_view public_key_hex, std::string_view name) {
  if (public_key_hex.empty())
    return base::errorf(
        "cannot verify {}: this build has no release key (set OSTREL_RELEASE_PUBKEY)", name);
  auto key = fromHex(base::trimSpace(public_key_hex));
  if (!key || key->size() != 32)
    return base::errorf("cannot verify {}: the release key is not 32 bytes of hex", name);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key->data()), 32),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 takes no separate digest, hence the null digest and the one-shot EVP_DigestVerify
  // below.
  if (!pkey || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return base::errorf("cannot verify {}: the release key is not usable", name);
  // A signature of the wrong length fails without calling OpenSSL.
  int ok = signature.size() == 64 &&
           EVP_DigestVerify(
               md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  if (!ok) return base::errorf("bad signature for {}: not signed with the release key", name);
  return {};
}

base::Result<ReleaseStatement> verifyRelease(std::string_view sig_file, std::string_view archive,
                                             std::string_view public_key_hex,
                                             std::string_view name) {
  // Without a key nothing can be verified, whatever was served.
  if (public_key_hex.empty()) return verifySignature("", "", public_key_hex, name);
  auto parsed = parseSignedStatement(sig_file);
  if (!parsed) return base::errorf("bad signature for {}: {}", name, parsed.error().message());
  if (base::Error err =
          verifySignature(parsed->signed_text, parsed->signature, public_key_hex, name))
    return err;
  // Compared only after the signature verified, so the digest trusted here is the one the key
  // signed.
  if (parsed->statement.sha256 != sha256Hex(archive))
    return base::errorf("bad signature for {}: the archive is not the one that was signed", name);
  return parsed->statement;
}

} // namespace ostrel::cli
