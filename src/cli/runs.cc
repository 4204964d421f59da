#include "cli/runs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "base/strings.h"
#include "core/state/atomic_file.h"

namespace ostrel::cli {

namespace {

std::string join(std::string_view dir, std::string_view name) {
  std::filesystem::path p(dir);
  p /= name;
  return p.lexically_normal().string();
}

base::Error mkdirAll(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p(dir);
  // Create each missing level with owner-only permissions.
  std::vector<std::filesystem::path> missing;
  for (auto q = p; !q.empty() && !std::filesystem::exists(q, ec); q = q.parent_path()) {
    missing.push_back(q);
    if (q == q.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return base::errorf("mkdir {}: {}", it->string(), std::strerror(errno));
  if (!std::filesystem::is_directory(p, ec)) return base::errorf("mkdir {}: not a directory", dir);
  return {};
}

bool parsePid(std::string_view text, pid_t& out) {
  text = base::trimSpace(text);
  if (text.empty()) return false;
  long long v = 0;
  size_t i = 0;
  bool neg = false;
  if (text[0] == '+' || text[0] == '-') {
    neg = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
    if (v > 0x7fffffff) return false;
  }
  out = static_cast<pid_t>(neg ? -v : v);
  return true;
}

// A record is a process ID of a few digits; anything larger is damaged, whatever it holds.
constexpr size_t kMaxRecord = 4096;

enum class Record { Read, Gone, Damaged };

// Reads the record at path into out without following a symbolic link and without touching
// anything that is not a regular file: a record linked to /dev/zero must not be read without
// end, and opening a FIFO must not wait for a writer.
Record readRecord(const std::string& path, std::string& out) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Record::Gone : Record::Damaged;
  if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxRecord) return Record::Damaged;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Record::Gone : Record::Damaged;
  // Checked again on what was opened: the entry may have been replaced since.
  Record result = Record::Damaged;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[kMaxRecord + 1];
    size_t got = 0;
    for (;;) {
      ssize_t n = ::read(fd, buf + got, sizeof buf - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0 && got <= kMaxRecord) result = Record::Read;
        break;
      }
      got += static_cast<size_t>(n);
      if (got == sizeof buf) break; // more than a record holds
    }
    out.assign(buf, got);
  }
  ::close(fd);
  return result;
}

} // namespace

std::string pidDir(std::string_view stateDir) {
  return join(stateDir, "run");
}

base::Result<std::function<void()>> writePID(std::string_view stateDir, std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::function<void()>([] {});
  std::string dir = pidDir(stateDir);
  if (auto err = mkdirAll(dir)) return err;
  std::string file = join(dir, std::string(name) + ".pid");
  if (auto err = state::writeFileAtomic(file, std::to_string(::getpid()), 0600)) return err;
  return std::function<void()>([file] { ::unlink(file.c_str()); });
}

bool processAlive(pid_t pid) {
  return pid > 0 && ::kill(pid, 0) == 0;
}

bool isTunnelProcess(pid_t pid) {
  // Signal 0 to 0 or a negative ID would address a process group.
  if (!processAlive(pid)) return false;
  std::string proc = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  char buf[4096];
  ssize_t n = ::readlink((proc + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  std::string exe(buf, static_cast<size_t>(n));
  // A program replaced by an update shows its old path with " (deleted)".
  if (base::hasSuffix(exe, " (deleted)")) exe.resize(exe.size() - 10);
  std::string base = exe.substr(exe.rfind('/') + 1);
  return base == "ostrel" || base == "ostrel.old" || base == "ostrel.new";
}

std::map<std::string, pid_t> runningHere(std::string_view stateDir) {
  std::map<std::string, pid_t> out;
  std::string dir = pidDir(stateDir);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string fname = e->d_name;
    if (!base::hasSuffix(fname, ".pid")) continue;
    std::string file = join(dir, fname);
    std::string data;
    Record r = readRecord(file, data);
    if (r == Record::Gone) continue; // removed meanwhile
    pid_t pid = 0;
    if (r == Record::Read && parsePid(data, pid) && isTunnelProcess(pid)) {
      out[fname.substr(0, fname.size() - 4)] = pid;
    } else {
      ::unlink(file.c_str());
    }
  }
  ::closedir(d);
  return out;
}

base::Error stopProcess(pid_t pid) {
  if (::kill(pid, SIGTERM) != 0)
    return base::errorf("signal process {}: {}", pid, std::strerror(errno));
  return {};
}

} // namespace ostrel::cli
