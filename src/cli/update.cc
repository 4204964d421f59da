#include "cli/update.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "base/build_config.h"
#include "base/http_client.h"
#include "base/strings.h"
#include "cli/helpers.h"
#include "cli/release_statement.h"
#include "cli/style.h"
#include "cli/version.h"

namespace ostrel::cli {

namespace {

using namespace std::chrono_literals;

// The update command's check and download together.
constexpr auto kUpdateLimit = 120s;
// An executable larger than this inside the archive is refused rather than held in memory.
constexpr zip_uint64_t kMaxBinary = 1ull << 30;

void write(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

base::Error osError(std::string_view op, const std::string& path, int code) {
  return base::Error::Make<OsError>(base::Error(),
                                    fmt::format("{} {}: {}", op, path, std::strerror(code)), code);
}

bool isPermissionError(const base::Error& err) {
  auto* os = err.as<OsError>();
  return os != nullptr && (os->code == EACCES || os->code == EPERM || os->code == EROFS);
}

base::Result<std::string> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return osError("readlink", "/proc/self/exe", errno);
  buf[n] = '\0';
  char resolved[PATH_MAX];
  if (realpath(buf, resolved) == nullptr) return osError("lstat", buf, errno);
  return std::string(resolved);
}

// A carriage return, width spaces and another carriage return: wipes a progress line in place.
std::string blankLine(std::size_t width) {
  std::string s(width + 2, ' ');
  s.front() = '\r';
  s.back() = '\r';
  return s;
}

// Progress on standard error when it is a terminal: bytes of the total, updated in place and
// cleared when the download ends.
class ProgressLine {
public:
  ProgressLine() : on_(isatty(STDERR_FILENO) == 1) {}
  ~ProgressLine() {
    if (on_ && shown_ > 0) write(stderr, blankLine(shown_));
  }
  Progress callback() {
    if (!on_) return {};
    return [this](std::uint64_t got, std::int64_t total) { update(got, total); };
  }

private:
  static std::string mib(double bytes) { return fmt::format("{:.1f} MiB", bytes / 1048576.0); }
  void update(std::uint64_t got, std::int64_t total) {
    std::string text = total > 0 ? fmt::format("  {} of {}", mib(static_cast<double>(got)),
                                               mib(static_cast<double>(total)))
                                 : fmt::format("  {}", mib(static_cast<double>(got)));
    if (text == last_) return;
    last_ = text;
    std::string pad = text.size() < shown_ ? std::string(shown_ - text.size(), ' ') : "";
    write(stderr, "\r" + text + pad);
    shown_ = std::max(shown_, text.size());
  }
  bool on_;
  size_t shown_ = 0;
  std::string last_;
};

// The spellings under which a package may list path: with merged /usr, /bin/x and /usr/bin/x
// are one file, and the package lists whichever it shipped.
std::vector<std::string> listedSpellings(const std::string& path) {
  std::vector<std::string> out{path};
  for (std::string_view dir : {"/bin/", "/sbin/", "/lib/", "/lib64/"}) {
    if (base::hasPrefix(path, dir)) out.push_back("/usr" + path);
    if (base::hasPrefix(path, "/usr" + std::string(dir))) out.push_back(path.substr(4));
  }
  return out;
}

} // namespace

std::string archiveName() {
  return fmt::format("ostrel-{}-{}.zip", kOS, kArch);
}

std::string archiveURL() {
  return downloadBase() + "/ostrel-cli/" + archiveName();
}

std::string dpkgAdminDir() {
  return envOr("DPKG_ADMINDIR", "/var/lib/dpkg");
}

std::string owningPackage(const std::string& path, const std::string& admin_dir) {
  const std::vector<std::string> spellings = listedSpellings(path);
  const std::string info = admin_dir + "/info";
  DIR* d = ::opendir(info.c_str());
  if (d == nullptr) return "";
  std::string owner;
  while (owner.empty()) {
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view fname = e->d_name;
    if (!base::hasSuffix(fname, ".list")) continue;
    std::ifstream list(info + "/" + std::string(fname));
    for (std::string line; std::getline(list, line);) {
      if (std::find(spellings.begin(), spellings.end(), line) == spellings.end()) continue;
      // "ostrel.list", or "ostrel:amd64.list" for a package of a foreign architecture.
      std::string_view pkg = fname.substr(0, fname.size() - 5);
      owner = std::string(pkg.substr(0, pkg.find(':')));
      break;
    }
  }
  ::closedir(d);
  return owner;
}

base::Error cmdUpdate(const base::Context& ctx) {
  base::Context limited = base::Context::WithTimeout(ctx, kUpdateLimit);
  auto release = latestRelease(limited);
  if (!release) return base::wrap(release.error(), "check for updates");
  if (newer(release->version, build::kVersion)) return selfUpdate(limited, release->version);
  write(stdout,
        fmt::format("{} ostrel {} is the latest version.\n", green(kCheck), build::kVersion));
  return {};
}

base::Error selfUpdate(const base::Context& ctx, std::string_view version) {
  auto path = executablePath();
  if (!path) return path.error();
  // A packaged program belongs to the package manager, which must keep knowing its files.
  if (std::string pkg = owningPackage(*path, dpkgAdminDir()); !pkg.empty())
    return base::errorf("{} belongs to the package {}; update it with the package manager: sudo "
                        "apt install --only-upgrade {}",
                        *path, pkg, pkg);
  std::string url = archiveURL();
  const std::string shown = base::redactURL(url);
  write(stdout, fmt::format("Downloading ostrel v{}...\n", base::escapeControls(version)));
  base::Result<std::string> archive = base::Error();
  {
    ProgressLine progress;
    archive = download(ctx, url, progress.callback());
  }
  if (!archive) return archive.error();
  // Nothing next to the executable changes before the archive is known to be the release that
  // was asked for.
  auto signature = download(ctx, url + ".sig");
  if (!signature) {
    if (signature.error().message().starts_with("download "))
      return base::errorf("no signature for {}: {}", shown, signature.error().message());
    return signature.error();
  }
  auto statement = verifyRelease(*signature, *archive, releasePublicKey(), shown);
  if (!statement) return statement.error();
  if (statement->archive != archiveName())
    return base::errorf("bad signature for {}: signed for {}, not {}", shown,
                        base::escapeControls(statement->archive), archiveName());
  // A signed but older release served under a newer version number must not roll us back.
  if (newer(build::kVersion, statement->version))
    return base::errorf("ostrel v{} is older than this version (v{}); not installing it",
                        base::escapeControls(statement->version), build::kVersion);
  if (statement->version != version)
    return base::errorf("bad signature for {}: signed for v{}, not v{}", shown,
                        base::escapeControls(statement->version), base::escapeControls(version));
  auto binary = binaryFromZip(*archive);
  if (!binary) return binary.error();
  if (base::Error err = replaceExecutable(*path, *binary)) {
    if (isPermissionError(err))
      return base::errorf("no permission to replace {}; run: sudo ostrel update", *path);
    return err;
  }
  write(stdout, fmt::format("{} Updated to ostrel {}\n", green(kCheck),
                            bold(fmt::format("v{}", base::escapeControls(version)))));
  return {};
}

base::Result<std::string> download(const base::Context& ctx, const std::string& url,
                                   Progress progress, std::uint64_t limit) {
  base::HttpRequest req;
  req.url = url;
  req.headers = {{"User-Agent", userAgent()}};
  req.max_body = limit;
  req.progress = std::move(progress);
  auto resp = base::httpDo(ctx, req);
  if (!resp) {
    if (resp.error() == base::ErrBodyTooLarge())
      return base::errorf("download {}: larger than {} bytes", base::redactURL(url), limit);
    return resp.error();
  }
  if (resp->status != 200)
    return base::errorf("download {}: {}", base::redactURL(url),
                        base::escapeControls(resp->status_text));
  return std::move(resp->body);
}

std::string releasePublicKey() {
  if (build::kReleasePublicKey[0] != '\0') return build::kReleasePublicKey;
  return envOr("OSTREL_RELEASE_PUBKEY", "");
}

base::Result<std::string> binaryFromZip(const std::string& bytes) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src == nullptr) {
    base::Error e = base::errorf("zip: {}", zip_error_strerror(&err));
    zip_error_fini(&err);
    return e;
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (za == nullptr) {
    zip_source_free(src);
    base::Error e = base::errorf("zip: {}", zip_error_strerror(&err));
    zip_error_fini(&err);
    return e;
  }
  zip_error_fini(&err);
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(za, zip_discard);

  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    if (name == nullptr) continue;
    std::string_view base(name);
    if (auto slash = base.rfind('/'); slash != std::string_view::npos)
      base.remove_prefix(slash + 1);
    if (base != "ostrel" && base != "ostrel.exe") continue;

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, index, 0, &st) != 0) return base::errorf("zip: {}", zip_strerror(za));
    if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxBinary)
      return base::errorf("zip: {} is larger than {} bytes", name, kMaxBinary);
    zip_file_t* f = zip_fopen_index(za, index, 0);
    if (f == nullptr) return base::errorf("zip: {}", zip_strerror(za));
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(f, zip_fclose);
    std::string out;
    char buf[65536];
    for (;;) {
      zip_int64_t got = zip_fread(f, buf, sizeof buf);
      if (got < 0) return base::errorf("zip: {}: {}", name, zip_file_strerror(f));
      if (got == 0) break;
      out.append(buf, static_cast<size_t>(got));
      if (out.size() > kMaxBinary)
        return base::errorf("zip: {} is larger than {} bytes", name, kMaxBinary);
    }
    return out;
  }
  return base::Error::New("no ostrel binary in the download");
}

base::Error replaceExecutable(const std::string& path, const std::string& bytes) {
  const std::string fresh = path + ".new";
  const std::string old = path + ".old";

  struct stat current {};
  if (::stat(path.c_str(), &current) != 0) return osError("stat", path, errno);
  // A ".new" left behind (or planted: a symbolic link to another file) is removed, never
  // written through; O_EXCL|O_NOFOLLOW then make sure the file written is a new one of ours.
  if (::unlink(fresh.c_str()) != 0 && errno != ENOENT) return osError("remove", fresh, errno);
  int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return osError("open", fresh, errno);
  base::Error err;
  if (::fchmod(fd, current.st_mode & 0777) != 0) err = osError("chmod", fresh, errno);
  for (size_t done = 0; !err && done < bytes.size();) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0)
      err = osError("write", fresh, errno);
    else
      done += static_cast<size_t>(w);
  }
  // On disk before it takes the executable's name, so a crash never leaves a torn binary.
  if (!err && ::fsync(fd) != 0) err = osError("sync", fresh, errno);
  if (::close(fd) != 0 && !err) err = osError("close", fresh, errno);

  // The old program stays reachable as ".old" until the new one is in place, and one rename
  // replaces the executable, so there is no moment without a program under its name.
  if (!err) {
    ::unlink(old.c_str());
    if (::link(path.c_str(), old.c_str()) != 0) err = osError("link", old, errno);
  }
  if (!err && ::rename(fresh.c_str(), path.c_str()) != 0) {
    err = osError("rename", fresh, errno);
    ::unlink(old.c_str());
  }
  if (err) {
    ::unlink(fresh.c_str());
    return err;
  }
  // The rename is durable once the directory is; the update has happened either way, so a
  // failed sync is not reported as a failed update.
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  ::unlink(old.c_str());
  return {};
}

} // namespace ostrel::cli
