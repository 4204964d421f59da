/*
 * Saves files by writing a uniquely named temporary file next to the target, flushing it to disk,
 * and renaming it over the target, so readers see either the old contents or the new contents.
 * After the rename, the containing directory is flushed as well. readFile reads a whole file into
 * a string, retrying interrupted reads. A missing file is reported by wrapping the shared
 * ErrFileNotFound value. Other errors carry the operation, the path and the strerror text.
 */
#include "core/state/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"

namespace ostrel::state {

namespace {

base::Error osError(std::string_view op, const std::string& path, int err) {
  return base::errorf("{} {}: {}", op, path, std::strerror(err));
}

// "a.json" gives ".", "/a" gives "/", and "x/y/a" gives "x/y".
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

} // namespace

const base::Error& ErrFileNotFound() {
  // A single instance is built on the first call, so every missing-file error wraps the same
  // value.
  static const base::Error e = base::Error::New("no such file or directory");
  return e;
}

base::Error writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  // The temporary file sits in the target's directory so the later rename stays within one
  // filesystem.
  std::string tmpl = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC); // mode 0600 from creation on
  if (fd < 0) return osError("open", path, errno);
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return osError(op, path, err);
  };
  // fchmod is not masked by umask, so the requested mode is applied exactly.
  if (mode != 0600 && ::fchmod(fd, mode) != 0) return fail("chmod", errno);
  size_t off = 0;
  // Partial writes resume from off, and EINTR retries the write.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  // The data must reach disk before the rename, or a crash could leave the new name pointing at an
  // incomplete file.
  if (::fsync(fd) != 0) return fail("write", errno);
  // After close the descriptor is gone, so fail (which closes again) is not used here.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return osError("write", path, err);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return osError("rename", path, err);
  }
  // Make the rename itself durable; a failure here leaves a complete file either way.
  int dfd = ::open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

base::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT)
      return base::wrapText(ErrFileNotFound(), "open " + path + ": " + std::strerror(err));
    return osError("open", path, err);
  }
  std::string out;
  char buf[4096];
  // Reads until read returns 0, which marks end of file.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return osError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

} // namespace ostrel::state
