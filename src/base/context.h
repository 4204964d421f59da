// Cancellation with a cause, deadlines, child contexts and stop callbacks.
//
// A Context is a cheap shared handle. Cancelling a context cancels all of its children; the
// first cause wins and later cancels are ignored. Contexts are thread-safe: agent mode cancels
// from worker threads what the I/O thread waits on. Asio coroutines wait for a context through
// base/async.h, which keeps Asio out of this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace ostrel::base {

// "context canceled": the cause of a plain cancel.
const Error& ErrCanceled();
// "context deadline exceeded": the cause when a deadline passes.
const Error& ErrDeadlineExceeded();

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CallbackId = std::uint64_t;

  // A context that is never cancelled.
  static Context Background();
  // A child that ends with its parent or when cancel() is called.
  static Context WithCancel(const Context& parent);
  // A child that also ends at the deadline with ErrDeadlineExceeded.
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, Clock::duration timeout);
  // A child that ignores the parent's cancellation (for clean-up work that must finish), but
  // still has its own cancel().
  static Context WithoutCancel(const Context& parent);

  Context();  // same as Background()

  // Cancels this context and its children with the given cause (ErrCanceled when empty).
  // Only the first call has an effect.
  void cancel(Error cause = Error()) const;

  bool done() const;
  // ErrCanceled or ErrDeadlineExceeded once done, else empty (the context package's Err).
  Error err() const;
  // The cause given to the first cancel (or the deadline error), else empty.
  Error cause() const;
  std::optional<Clock::time_point> deadline() const;

  // Runs fn once when the context is done: at once (on this thread) when it already is,
  // otherwise on the thread that cancels. Returns an id for removeCallback; 0 when run at once.
  CallbackId onDone(std::function<void()> fn) const;
  // Removes a callback that has not run yet. Returns true when it was removed.
  bool removeCallback(CallbackId id) const;

  // Blocks the calling thread until done or the timeout passes; true when done.
  bool waitFor(Clock::duration timeout) const;
  void wait() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Removes a stop callback when it goes out of scope.
class StopCallback {
 public:
  StopCallback(const Context& ctx, std::function<void()> fn) : ctx_(ctx), id_(ctx.onDone(std::move(fn))) {}
  ~StopCallback() {
    if (id_ != 0) ctx_.removeCallback(id_);
  }
  StopCallback(const StopCallback&) = delete;
  StopCallback& operator=(const StopCallback&) = delete;

 private:
  Context ctx_;
  Context::CallbackId id_;
};

}  // namespace ostrel::base
