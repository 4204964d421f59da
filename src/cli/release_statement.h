// The signed statement that makes a release archive installable. The release key signs a short
// text naming the version, the archive's name and the archive's SHA-256, so that a signature
// can't be moved to another archive, and an old release can't be served under a newer version
// number. scripts/sign-release writes it next to the archive as "<archive>.sig":
//
//   ostrel release
//   version: 1.2.0
//   archive: ostrel-linux-amd64.zip
//   sha256: <64 lower-case hex digits>
//   signature: <Base64 of the Ed25519 signature of the four lines above, newlines included>
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::cli {

struct ReleaseStatement {
  std::string version;
  std::string archive; // the archive's file name
  std::string sha256;  // lower-case hex
  friend bool operator==(const ReleaseStatement&, const ReleaseStatement&) = default;
};

// The text that is signed: the first four lines above.
std::string statementText(const ReleaseStatement& s);

// A parsed "<archive>.sig": the statement, the exact text the signature covers, and the raw
// 64-byte signature.
struct SignedStatement {
  ReleaseStatement statement;
  std::string signed_text;
  std::string signature;
};

// Parses a "<archive>.sig" file. Fails with "not a signed release statement" for anything that
// is not exactly the form above (a trailing newline after the signature is optional).
base::Result<SignedStatement> parseSignedStatement(std::string_view text);

// Lower-case hex of the SHA-256 of data.
std::string sha256Hex(std::string_view data);

// Checks an Ed25519 signature (64 raw bytes) of message against a hex public key; name (the
// archive's URL) is for messages: "cannot verify %s: ..." when the key is missing or unusable,
// "bad signature for %s: not signed with the release key" when the signature does not verify.
base::Error verifySignature(std::string_view message, std::string_view signature,
                            std::string_view public_key_hex, std::string_view name);

// Checks a "<archive>.sig" file against the downloaded archive: the statement's form, its
// signature by the release key, and the archive's SHA-256. Gives the signed statement, whose
// version and archive name the caller still has to compare with what it asked for.
base::Result<ReleaseStatement> verifyRelease(std::string_view sig_file, std::string_view archive,
                                             std::string_view public_key_hex,
                                             std::string_view name);

} // namespace ostrel::cli
