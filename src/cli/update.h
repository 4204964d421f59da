// The self-update: download this platform's release archive, check its signed release statement
// against the release key of the build (see release_statement.h), take the executable out of it
// and swap it in place of the running file, keeping the old file until the new one is in place.
// A program installed by the package manager is left to it.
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

// Downloads, verifies and installs the given version over the running executable. Refuses a
// packaged program, an archive not signed for this version, and a signed version older than
// this one.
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

// The first entry of the zip archive whose base name is "ostrel" or "ostrel.exe", read whole
// with its CRC checked.
base::Result<std::string> binaryFromZip(const std::string& zip);

// The operating system's error number behind a failed file operation.
class OsError : public base::ErrorData {
public:
  OsError(std::string text, int code) : ErrorData(std::move(text)), code(code) {}
  int code;
};

// Writes bytes to a fresh path + ".new" (a stale one is removed first; the file gets the mode
// of the current executable), keeps the current file as the hard link path + ".old", renames
// the new file over path, syncs the directory and removes ".old". On failure the executable is
// untouched and ".new" is removed.
base::Error replaceExecutable(const std::string& path, const std::string& bytes);

// The dpkg database directory: DPKG_ADMINDIR (as dpkg reads it) or /var/lib/dpkg.
std::string dpkgAdminDir();

// The installed package whose file list (admin_dir/info/*.list) holds path, or "" when none
// does: such a program is updated by the package manager, not by replacing it.
std::string owningPackage(const std::string& path, const std::string& admin_dir);

} // namespace ostrel::cli
