#include "cli/update.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/build_config.h"
#include "base/http_client.h"
#include "base/strings.h"
#include "cli/helpers.h"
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

base::Result<std::string> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return base::Error::New("odd length");
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    if (ec != std::errc() || end != hex.data() + i + 2) return base::Error::New("not hex");
    out.push_back(static_cast<char>(v));
  }
  return out;
}

// Decodes Base64 (white space ignored) into out; false when text is not Base64.
bool fromBase64(std::string_view text, std::string& out) {
  std::string clean;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) clean.push_back(c);
  if (clean.empty() || clean.size() % 4 != 0) return false;
  out.assign(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as zero bytes.
  size_t pad = 0;
  for (size_t i = clean.size(); i > 0 && clean[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - std::min(pad, static_cast<size_t>(n)));
  return true;
}

} // namespace

std::string archiveName() {
  return fmt::format("ostrel-{}-{}.zip", kOS, kArch);
}

std::string archiveURL() {
  return downloadBase() + "/ostrel-cli/" + archiveName();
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
  std::string url = archiveURL();
  write(stdout, fmt::format("Downloading ostrel v{}...\n", version));
  base::Result<std::string> archive = base::Error();
  {
    ProgressLine progress;
    archive = download(ctx, url, progress.callback());
  }
  if (!archive) return archive.error();
  // Nothing next to the executable changes before the archive is known to be a release.
  auto signature = download(ctx, url + ".sig");
  if (!signature) {
    if (signature.error().message().starts_with("download "))
      return base::errorf("no signature for {}: {}", url, signature.error().message());
    return signature.error();
  }
  if (base::Error err = verifySignature(*archive, *signature, releasePublicKey(), url)) return err;
  auto binary = binaryFromZip(*archive);
  if (!binary) return binary.error();
  if (base::Error err = replaceExecutable(*path, *binary)) {
    if (isPermissionError(err))
      return base::errorf("no permission to replace {}; run: sudo ostrel update", *path);
    return err;
  }
  write(stdout, fmt::format("{} Updated to ostrel {}\n", green(kCheck),
                            bold(std::string("v") + std::string(version))));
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
      return base::errorf("download {}: larger than {} bytes", url, limit);
    return resp.error();
  }
  if (resp->status != 200) return base::errorf("download {}: {}", url, resp->status_text);
  return std::move(resp->body);
}

std::string releasePublicKey() {
  if (build::kReleasePublicKey[0] != '\0') return build::kReleasePublicKey;
  return envOr("OSTREL_RELEASE_PUBKEY", "");
}

base::Error verifySignature(std::string_view archive, std::string_view signature,
                            std::string_view public_key_hex, std::string_view name) {
  if (public_key_hex.empty())
    return base::errorf(
        "cannot verify {}: this build has no release key (set OSTREL_RELEASE_PUBKEY)", name);
  auto key = fromHex(base::trimSpace(public_key_hex));
  if (!key || key->size() != 32)
    return base::errorf("cannot verify {}: the release key is not 32 bytes of hex", name);
  std::string sig(signature);
  if (sig.size() != 64 && (!fromBase64(signature, sig) || sig.size() != 64))
    return base::errorf("bad signature for {}: not an Ed25519 signature", name);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key->data()), 32),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return base::errorf("cannot verify {}: the release key is not usable", name);
  int ok =
      EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(archive.data()), archive.size());
  if (ok != 1) return base::errorf("bad signature for {}: not signed with the release key", name);
  return {};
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

  int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return osError("open", fresh, errno);
  // A ".new" left by an earlier run keeps its mode through O_TRUNC; the executable must not.
  base::Error werr;
  if (fchmod(fd, 0755) != 0) werr = osError("chmod", fresh, errno);
  for (size_t done = 0; !werr && done < bytes.size();) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0)
      werr = osError("write", fresh, errno);
    else
      done += static_cast<size_t>(w);
  }
  // On disk before it takes the executable's name, so a crash never leaves a torn binary.
  if (!werr && fsync(fd) != 0) werr = osError("sync", fresh, errno);
  if (close(fd) != 0 && !werr) werr = osError("close", fresh, errno);
  if (werr) return werr;

  unlink(old.c_str());
  if (rename(path.c_str(), old.c_str()) != 0) {
    int e = errno;
    unlink(fresh.c_str());
    return osError("rename", path, e);
  }
  if (rename(fresh.c_str(), path.c_str()) != 0) {
    int e = errno;
    rename(old.c_str(), path.c_str());
    return osError("rename", fresh, e);
  }
  unlink(old.c_str());
  return {};
}

} // namespace ostrel::cli
