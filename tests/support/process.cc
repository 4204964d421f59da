/*
 * Runs a child process with a chosen argv, environment and standard streams, and collects its
 * output on a background thread. start prepares pipes or one pseudo-terminal and forks; the child
 * rewires fds 0-2, changes directory and identity, then execs. An extra close-on-exec report pipe
 * tells the parent why exec did not happen. After that, pump owns all parent-side fds: it writes
 * pending input, ends input on request, drains output into out_, err_ and tty_, and reaps the
 * child. Other threads reach pump only through mu_-guarded fields and the wake pipe, and they wait
 * on cv_.
 */
#include "support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/build_config.h"

extern char** environ;

namespace ostrel::testing {

std::string ostrelPath() {
  return std::string(build::kBinaryDir) + "/ostrel";
}

Env currentEnv() {
  Env env;
  // Entries without '=' are skipped, and for a duplicated name the first entry wins because
  // emplace does not overwrite.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

namespace {

void setNonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// In the child between fork and exec only async-signal-safe calls are allowed.
[[noreturn]] void childFail(int report_fd, const char* what) {
  // errno is saved first because the writes below may change it. The reason reaches the parent
  // through the report pipe, and 127 becomes the child's exit status.
  int e = errno;
  ssize_t unused = ::write(report_fd, what, std::strlen(what));
  unused = ::write(report_fd, ": ", 2);
  const char* msg = strerror(e);
  unused = ::write(report_fd, msg, std::strlen(msg));
  (void)unused;
  _exit(127);
}

} // namespace

Process::Process(ProcessOptions opts) {
  // A child that exits before reading its input must fail the write, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  start(opts);
}

void Process::start(const ProcessOptions& opts) {
  std::vector<std::string> argv_s{opts.program};
  argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
  std::vector<std::string> env_s;
  for (const auto& [k, v] : opts.env) env_s.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto failStart = [&](const std::string& why) {
    err_ = why;
    // 127 << 8 is how waitpid encodes a normal exit with code 127, so exitCode() returns 127 and
    // termSignal() returns 0 even though no child ran and no pump thread exists.
    status_ = 127 << 8;
    done_ = true;
  };

  bool any_tty = opts.tty_stdin || opts.tty_stdout || opts.tty_stderr;
  int master = -1, slave = -1;
  if (any_tty) {
    struct winsize ws = {};
    ws.ws_row = 24;
    ws.ws_col = 80;
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0)
      return failStart(std::string("openpty: ") + std::strerror(errno));
    struct termios t;
    tcgetattr(slave, &t);
    // Turning off echo keeps written input out of tty(), and clearing OPOST stops newline
    // translation so output bytes arrive as the program wrote them.
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tcsetattr(slave, TCSANOW, &t);
    // Close-on-exec keeps the master out of the child. The slave reaches the child only through
    // dup2 onto fds 0-2, and dup2 clears the flag on those copies.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
  }
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  int report[2] = {-1, -1};
  int stdin_file = -1;
  if (!opts.stdin_file.empty()) {
    stdin_file = open(opts.stdin_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (stdin_file < 0) return failStart("open " + opts.stdin_file + ": " + std::strerror(errno));
  } else if (!opts.tty_stdin && pipe2(in_pipe, O_CLOEXEC) != 0) {
    return failStart(std::string("pipe: ") + std::strerror(errno));
  }
  // The report and wake pipes are always created; output pipes are created only for streams that
  // are not on the terminal.
  if ((!opts.tty_stdout && pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (!opts.tty_stderr && pipe2(err_pipe, O_CLOEXEC) != 0) || pipe2(report, O_CLOEXEC) != 0 ||
      pipe2(wake_fds_, O_CLOEXEC) != 0)
    return failStart(std::string("pipe: ") + std::strerror(errno));

  // The directory pointer is taken before fork, so the child only has to call chdir.
  const char* dir = opts.dir.empty() ? nullptr : opts.dir.c_str();
  pid_ = fork();
  if (pid_ < 0) return failStart(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    sigset_t none;
    sigemptyset(&none);
    // The child inherits the parent's signal mask and its ignored SIGPIPE, and ignored
    // dispositions survive exec, so both are reset to give the program default signal behaviour.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT}) ::signal(sig, SIG_DFL);
    if (slave >= 0) {
      // A new session with the slave as its controlling terminal makes the terminal's Ctrl+C and
      // Ctrl+D reach the program as they would from a real one.
      if (setsid() < 0) childFail(report[1], "setsid");
      if (ioctl(slave, TIOCSCTTY, 0) != 0) childFail(report[1], "TIOCSCTTY");
    }
    int in = opts.tty_stdin ? slave : stdin_file >= 0 ? stdin_file : in_pipe[0];
    int out = opts.tty_stdout ? slave : out_pipe[1];
    int err = opts.tty_stderr ? slave : err_pipe[1];
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) childFail(report[1], "dup2");
    if (dir != nullptr && chdir(dir) != 0) childFail(report[1], "chdir");
    // Supplementary groups are dropped and the group is set before setuid, because once root is
    // given up they can no longer be changed.
    if (opts.gid >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(opts.gid)) != 0))
      childFail(report[1], "setgid");
    if (opts.uid >= 0 && setuid(static_cast<uid_t>(opts.uid)) != 0) childFail(report[1], "setuid");
    execve(argv[0], argv.data(), envp.data());
    childFail(report[1], "exec");
  }

  // Parent: keep our ends only.
  close(report[1]);
  if (slave >= 0) close(slave);
  if (stdin_file >= 0) close(stdin_file);
  if (in_pipe[0] >= 0) close(in_pipe[0]);
  if (out_pipe[1] >= 0) close(out_pipe[1]);
  if (err_pipe[1] >= 0) close(err_pipe[1]);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  pty_fd_ = master;
  in_on_tty_ = opts.tty_stdin;

  // The exec report pipe closes on a successful exec; otherwise it carries the reason.
  std::string reason;
  char buf[512];
  // This read blocks until the child's copy of report[1] goes away, either closed by exec on
  // success or by _exit after childFail has written a reason. Closing the parent's copy above is
  // what lets the read see end of file.
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    reason.append(buf, static_cast<size_t>(n));
  }
  close(report[0]);
  // A failed exec still leaves a child that exits with 127, which pump reaps, so exitCode() also
  // reports 127 in that case.
  if (!reason.empty()) err_ = "cannot start " + opts.program + ": " + reason + "\n";

  for (int fd : {in_fd_, out_fd_, err_fd_, pty_fd_, wake_fds_[0]})
    if (fd >= 0) setNonBlocking(fd);
  // With a stdin file there is no input pipe, so no input or close request is queued.
  if (opts.stdin_file.empty()) {
    pending_input_ = opts.input;
    last_input_was_newline_ = opts.input.empty() || opts.input.back() == '\n';
    close_input_ = !opts.keep_input_open;
  }
  pump_thread_ = std::thread([this] { pump(); });
}

Process::~Process() {
  // A zero deadline returns at once if done_ is set; otherwise wait sends SIGKILL and blocks until
  // pump has reaped the child.
  if (pid_ > 0 && !wait(std::chrono::milliseconds(0))) {
    // wait() killed it on the (zero) deadline; let the pump reap it.
  }
  // When start failed before launching pump, no thread exists and done_ is already true.
  if (pump_thread_.joinable()) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return done_; });
    }
    pump_thread_.join();
  }
  for (int fd : {in_fd_, out_fd_, err_fd_, pty_fd_, wake_fds_[0], wake_fds_[1]})
    if (fd >= 0) close(fd);
}

void Process::wake() {
  char c = 1;
  if (wake_fds_[1] >= 0) {
    // One byte on the wake pipe makes pump's poll return, so pump picks up new input or a close
    // request.
    ssize_t unused = ::write(wake_fds_[1], &c, 1);
    (void)unused;
  }
}

void Process::write(std::string_view bytes) {
  {
    std::lock_guard lk(mu_);
    pending_input_.append(bytes);
    // Only the last byte matters: it decides whether a later closeInput on a terminal types Ctrl+D
    // once or twice.
    if (!bytes.empty()) last_input_was_newline_ = bytes.back() == '\n';
  }
  wake();
}

void Process::closeInput() {
  {
    std::lock_guard lk(mu_);
    close_input_ = true;
  }
  wake();
}

void Process::signal(int sig) {
  // Once done_ is set, pump has reaped the child, so no signal is sent to that pid.
  if (pid_ > 0 && !exited()) ::kill(pid_, sig);
}

// One thread moves input in and output out until the process has exited and every output
// stream has ended, then reaps the process.
void Process::pump() {
  bool out_open = out_fd_ >= 0, err_open = err_fd_ >= 0, pty_open = pty_fd_ >= 0;
  char buf[16384];
  // drain reads until the fd would block. Zero bytes, or any error other than EINTR and EAGAIN,
  // ends that stream.
  auto drain = [&](int fd, std::string& into, bool& open) {
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        std::lock_guard lk(mu_);
        into.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      open = false; // end of stream, or EIO on a terminal whose other side is closed
      return;
    }
  };
  for (;;) {
    std::string input;
    bool want_close = false;
    {
      std::lock_guard lk(mu_);
      // Input is copied out so the write runs without holding mu_. Only the bytes actually written
      // are erased, so a write of 10 out of 16 bytes leaves 6 for the next pass.
      input = pending_input_;
      want_close = close_input_;
    }
    int in_target = in_on_tty_ ? (pty_open ? pty_fd_ : -1) : in_fd_;
    if (in_target >= 0 && !input.empty()) {
      ssize_t n = ::write(in_target, input.data(), input.size());
      if (n > 0) {
        std::lock_guard lk(mu_);
        pending_input_.erase(0, static_cast<size_t>(n));
        input.erase(0, static_cast<size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        std::lock_guard lk(mu_);
        pending_input_.clear(); // the reader is gone
        input.clear();
      }
    }
    if (want_close && input.empty()) {
      std::lock_guard lk(mu_);
      // This is checked again under the lock because write() may have queued more bytes since the
      // copy was taken; those bytes go out before input is ended.
      if (close_input_ && pending_input_.empty()) {
        close_input_ = false;
        if (in_on_tty_) {
          if (pty_open) {
            const char* eof = last_input_was_newline_ ? "\x04" : "\x04\x04";
            ssize_t unused = ::write(pty_fd_, eof, std::strlen(eof));
            (void)unused;
            // Marking the input as ending on a newline makes a later closeInput type a single
            // Ctrl+D.
            last_input_was_newline_ = true;
          }
        } else if (in_fd_ >= 0) {
          close(in_fd_);
          in_fd_ = -1;
        }
      }
    }
    // The loop ends only when every output stream has reached end of file, so nothing the program
    // wrote before exiting is lost.
    if (!out_open && !err_open && !pty_open) break;

    pollfd fds[5];
    int nfds = 0;
    auto add = [&](int fd, short ev) { fds[nfds++] = {fd, ev, 0}; };
    if (out_open) add(out_fd_, POLLIN);
    if (err_open) add(err_fd_, POLLIN);
    short pty_events = POLLIN;
    // POLLOUT is requested only while input is queued; a writable fd would otherwise make poll
    // return at once on every pass.
    if (in_on_tty_ && !input.empty()) pty_events |= POLLOUT;
    if (pty_open) add(pty_fd_, pty_events);
    if (!in_on_tty_ && in_fd_ >= 0 && !input.empty()) add(in_fd_, POLLOUT);
    add(wake_fds_[0], POLLIN);
    // poll has no timeout, so progress depends on output arriving, input becoming writable, or a
    // wake byte.
    if (poll(fds, static_cast<nfds_t>(nfds), -1) < 0 && errno != EINTR) break;
    char sink[64];
    // The non-blocking wake pipe is emptied completely, so several wake calls cost a single pass.
    while (read(wake_fds_[0], sink, sizeof sink) > 0) {
    }
    if (out_open) drain(out_fd_, out_, out_open);
    if (err_open) drain(err_fd_, err_, err_open);
    if (pty_open) drain(pty_fd_, tty_, pty_open);
  }
  int status = 0;
  if (pid_ > 0) {
    // Reaping comes after all output has ended, which is why done_ means both exited and fully
    // read.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::lock_guard lk(mu_);
  if (pid_ > 0) status_ = status;
  done_ = true;
  cv_.notify_all();
}

bool Process::waitFor(
    const std::function<bool(const std::string&, const std::string&, const std::string&)>& pred,
    std::chrono::milliseconds deadline) {
  std::unique_lock lk(mu_);
  // pred is evaluated again after the wait, so a timeout or an exit still reports whether the text
  // arrived.
  cv_.wait_for(lk, deadline, [&] { return done_ || pred(out_, err_, tty_); });
  return pred(out_, err_, tty_);
}

bool Process::waitForOut(std::string_view text, std::chrono::milliseconds deadline) {
  return waitFor([&](auto& o, auto&, auto&) { return o.find(text) != std::string::npos; },
                 deadline);
}

bool Process::waitForErr(std::string_view text, std::chrono::milliseconds deadline) {
  return waitFor([&](auto&, auto& e, auto&) { return e.find(text) != std::string::npos; },
                 deadline);
}

bool Process::waitForTty(std::string_view text, std::chrono::milliseconds deadline) {
  return waitFor([&](auto&, auto&, auto& t) { return t.find(text) != std::string::npos; },
                 deadline);
}

bool Process::wait(std::chrono::milliseconds deadline) {
  std::unique_lock lk(mu_);
  if (cv_.wait_for(lk, deadline, [&] { return done_; })) return true;
  // After SIGKILL the wait continues without a deadline until pump has reaped the child, so status
  // and output are final when this returns.
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  cv_.wait(lk, [&] { return done_; });
  return false;
}

bool Process::exited() const {
  std::lock_guard lk(mu_);
  return done_;
}

int Process::exitCode() const {
  std::lock_guard lk(mu_);
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int Process::termSignal() const {
  std::lock_guard lk(mu_);
  return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
}

std::string Process::out() const {
  std::lock_guard lk(mu_);
  return out_;
}

std::string Process::err() const {
  std::lock_guard lk(mu_);
  return err_;
}

std::string Process::tty() const {
  std::lock_guard lk(mu_);
  return tty_;
}

RunResult run(ProcessOptions opts, std::chrono::milliseconds deadline) {
  Process p(std::move(opts));
  // wait's result is not needed here, because a run killed at the deadline shows up as exit code
  // -1 with termSignal SIGKILL.
  p.wait(deadline);
  return {p.exitCode(), p.termSignal(), p.out(), p.err(), p.tty()};
}

RunResult runOstrel(std::vector<std::string> args, const Env& overrides, std::string input) {
  ProcessOptions opts;
  opts.args = std::move(args);
  // Overrides replace or add entries on top of the environment that ProcessOptions copies from
  // this process by default.
  for (const auto& [k, v] : overrides) opts.env[k] = v;
  opts.input = std::move(input);
  return run(std::move(opts));
}

} // namespace ostrel::testing
