/*
 * Turns SIGINT and SIGTERM into cancellation of a context. The constructor blocks both signals on
 * the calling thread, opens a signalfd for them and an eventfd for waking, then starts a thread
 * that polls the two descriptors; each signal read cancels the context. stop() wakes and joins
 * that thread and closes the descriptors, and may be called more than once.
 */
#include "cli/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace ostrel::cli {

SignalWatcher::SignalWatcher(base::Context ctx) : ctx_(std::move(ctx)) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before the thread starts so the watcher inherits the mask; blocked signals are then
  // delivered only through signal_fd_.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (signal_fd_ < 0 || wake_fd_ < 0) {
    // Without a way to receive them, the signals must keep their default effect.
    std::fprintf(stderr, "warning: cannot watch for interrupts: %s\n", std::strerror(errno));
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    stop();
    return;
  }
  thread_ = std::thread([this] { watch(); });
}

SignalWatcher::~SignalWatcher() {
  stop();
}

void SignalWatcher::stop() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    // Adding 1 to the eventfd makes it readable, which ends the watcher's poll; the write is
    // retried when a signal interrupts it.
    while (write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  if (signal_fd_ >= 0) close(signal_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  // Reset so the destructor's call after an explicit stop closes nothing a second time.
  signal_fd_ = wake_fd_ = -1;
}

void SignalWatcher::watch() {
  pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A wake-up ends the loop before any pending signal is read.
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      if (read(signal_fd_, &info, sizeof info) == sizeof info) ctx_.cancel();
    }
  }
}

} // namespace ostrel::cli
