// The self-update: download this platform's release archive, check its signature against the
// release key of the build, take the executable out of it and swap it in place of the running
// file, keeping the old file until the new one is in place.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::cli {

// At most this many bytes of an archive are read.
inline constexpr std::uint64_t kDownloadLimit = 104857600;

// "ostrel-linux-amd64.zip".
std::string archiveName();
// downloadBase() + "/ostrel-cli/" + archiveName().
std::string archiveURL();

// The update command: check (and download) within 120 seconds, then install when newer.
base::Error cmdUpdate(const base::Context& ctx);

// Downloads, verifies and installs the given version over the running executable.
base::Error selfUpdate(const base::Context& ctx, std::string_view version);

// Called as bytes arrive: (received, total or -1 when unknown).
using Progress = std::function<void(std::uint64_t, std::int64_t)>;

// GETs url with the program's User-Agent; a status other than 200 fails with
// "download %s: %s" (the URL and the status text). A body longer than limit fails with
// "download %s: larger than %d bytes".
base::Result<std::string> download(const base::Context& ctx, const std::string& url,
                                   Progress progress = {}, std::uint64_t limit = kDownloadLimit);

// The release key that archives must be signed with: the build's key, or for a build made
// without one, OSTREL_RELEASE_PUBKEY from the environment. Hex of the 32-byte Ed25519 key; ""
// when there is none.
std::string releasePublicKey();

// Checks the detached Ed25519 signature of an archive (64 raw bytes, or their Base64 with
// surrounding white space allowed) against a hex public key. name is the archive's URL for
// messages.
base::Error verifySignature(std::string_view archive, std::string_view signature,
                            std::string_view public_key_hex, std::string_view name);

// The first entry of the zip archive whose base name is "ostrel" or "ostrel.exe", read whole
// with its CRC checked.
base::Result<std::string> binaryFromZip(const std::string& zip);

// The operating system's error number behind a failed file operation.
class OsError : public base::ErrorData {
public:
  OsError(std::string text, int code) : ErrorData(std::move(text)), code(code) {}
  int code;
};

// Writes bytes to path + ".new" (mode 0755), moves path to path + ".old", moves the new file
// into place and removes the old one. On failure the executable stays (or is put back) under
// its name.
base::Error replaceExecutable(const std::string& path, const std::string& bytes);

} // namespace ostrel::cli
