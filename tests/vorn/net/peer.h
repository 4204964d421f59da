// Test peers run as child processes: the reference yamux program (built from
// tests/peers/yamux with the Debian Go toolchain, GOPATH mode, offline), tinyproxy and microsocks.
// A missing peer skips the test loudly, or fails it when CI=true.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/build_config.h"

namespace vorn::testing {

inline bool inCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// Skips (or fails under CI) when a peer is missing.
#define REQUIRE_PEER(ok, what)                                                                     \
  do {                                                                                             \
    if (!(ok)) {                                                                                   \
      if (::vorn::testing::inCI()) FAIL() << "test peer missing: " << (what);                      \
      GTEST_SKIP() << "*** test peer missing, test NOT run: " << (what) << " ***";                 \
    }                                                                                              \
  } while (0)

inline bool haveProgram(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Builds the reference yamux peer once per test process; empty on failure.
inline std::string yamuxPeer() {
  static const std::string path = [] {
    std::string out = std::string(ostrel::build::kBinaryDir) + "/yamux-peer";
    std::string src = std::string(ostrel::build::kSourceDir) + "/tests/peers/yamux/main.go";
    if (!haveProgram("go")) return std::string();
    std::string cmd = "cd " + std::string(ostrel::build::kBinaryDir) +
                      " && GO111MODULE=off GOPATH=/usr/share/gocode GOCACHE=" +
                      std::string(ostrel::build::kBinaryDir) + "/gocache go build -o " + out + " " +
                      src + " >" + out + ".log 2>&1";
    if (std::system(cmd.c_str()) != 0) return std::string();
    return out;
  }();
  return path;
}

// A child process whose standard output is read line by line; killed at destruction.
class Child {
public:
  explicit Child(std::vector<std::string> argv) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
  }
  ~Child() {
    kill();
    if (out_) fclose(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of output (without the newline); empty at end of output.
  std::string line() {
    if (!out_) return {};
    char buf[4096];
    if (!fgets(buf, sizeof buf, out_)) return {};
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  // Waits for exit; the exit code, or -1 after a signal.
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

} // namespace vorn::testing
