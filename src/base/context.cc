#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::base {

// Sentinels are never destroyed: detached tasks may still compare against them during exit.
const Error& ErrCanceled() {
  static const Error* e = new Error(Error::New("context canceled"));
  return *e;
}

const Error& ErrDeadlineExceeded() {
  static const Error* e = new Error(Error::New("context deadline exceeded"));
  return *e;
}

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  Error cause;
  std::optional<Clock::time_point> deadline;
  CallbackId next_id = 1;
  std::map<CallbackId, std::function<void()>> callbacks;
  // The callback being run by the cancelling thread, and that thread: removing a callback while
  // it runs waits for it to finish, so that whatever it touches (an event loop, a timer) may be
  // destroyed as soon as removeCallback returns.
  CallbackId running = 0;
  std::thread::id runner;
  // The registration in the parent, removed when this context goes away so that a long-lived
  // parent does not collect callbacks of children that no longer exist.
  std::weak_ptr<State> parent;
  CallbackId parent_cb = 0;

  ~State() {
    if (auto p = parent.lock()) {
      std::lock_guard lk(p->mu);
      p->callbacks.erase(parent_cb);
    }
  }

  void cancel(const Error& e, const Error& c) {
    std::unique_lock lk(mu);
    if (done) return;
    done = true;
    err = e;
    cause = c;
    runner = std::this_thread::get_id();
    cv.notify_all();
    // One at a time, outside the lock; a callback removed meanwhile never runs.
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      running = it->first;
      std::function<void()> fn = std::move(it->second);
      callbacks.erase(it);
      lk.unlock();
      fn();
      lk.lock();
      running = 0;
      cv.notify_all();
    }
  }
};

namespace {

// One thread fires every deadline, so contexts need no event loop.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static auto* t = new DeadlineTimer();  // never destroyed: deadlines may fire during exit
    return *t;
  }
  void add(Context::Clock::time_point when, std::weak_ptr<Context::State> s) {
    std::lock_guard lk(mu_);
    if (!thread_started_) {
      std::thread([this] { loop(); }).detach();
      thread_started_ = true;
    }
    queue_.emplace(when, std::move(s));
    cv_.notify_all();
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      if (Context::Clock::now() < it->first) {
        cv_.wait_until(lk, it->first);
        continue;
      }
      auto s = it->second.lock();
      queue_.erase(it);
      lk.unlock();
      if (s) s->cancel(ErrDeadlineExceeded(), ErrDeadlineExceeded());
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool thread_started_ = false;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> queue_;
};

std::shared_ptr<Context::State> childOf(const std::shared_ptr<Context::State>& parent,
                                        bool link) {
  auto s = std::make_shared<Context::State>();
  if (!link || !parent) return s;
  {
    std::lock_guard lk(parent->mu);
    s->deadline = parent->deadline;
  }
  std::weak_ptr<Context::State> weak = s;
  // Propagate through a callback that holds the child weakly, so a dropped child is freed.
  std::unique_lock lk(parent->mu);
  if (parent->done) {
    Error e = parent->err, c = parent->cause;
    lk.unlock();
    s->cancel(e, c);
    return s;
  }
  s->parent = parent;
  s->parent_cb = parent->next_id++;
  parent->callbacks.emplace(s->parent_cb, [weak, pw = std::weak_ptr(parent)] {
    auto child = weak.lock();
    auto par = pw.lock();
    if (!child || !par) return;
    Error e, c;
    {
      std::lock_guard l(par->mu);
      e = par->err;
      c = par->cause;
    }
    child->cancel(e, c);
  });
  return s;
}

}  // namespace

Context::Context() : Context(Background()) {}

Context Context::Background() {
  static auto s = std::make_shared<State>();
  return Context(s);
}

Context Context::WithCancel(const Context& parent) { return Context(childOf(parent.s_, true)); }

Context Context::WithoutCancel(const Context& parent) {
  (void)parent;
  return Context(childOf(nullptr, false));
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = childOf(parent.s_, true);
  {
    std::lock_guard lk(s->mu);
    if (s->done) return Context(s);
    if (s->deadline && *s->deadline <= deadline) return Context(s);
    s->deadline = deadline;
  }
  if (deadline <= Clock::now()) {
    s->cancel(ErrDeadlineExceeded(), ErrDeadlineExceeded());
  } else {
    DeadlineTimer::get().add(deadline, s);
  }
  return Context(s);
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

void Context::cancel(Error cause) const {
  if (s_ == Background().s_) return;
  s_->cancel(ErrCanceled(), cause ? cause : ErrCanceled());
}

bool Context::done() const {
  std::lock_guard lk(s_->mu);
  return s_->done;
}

Error Context::err() const {
  std::lock_guard lk(s_->mu);
  return s_->err;
}

Error Context::cause() const {
  std::lock_guard lk(s_->mu);
  return s_->cause;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

Context::CallbackId Context::onDone(std::function<void()> fn) const {
  std::unique_lock lk(s_->mu);
  if (s_->done) {
    lk.unlock();
    fn();
    return 0;
  }
  auto id = s_->next_id++;
  s_->callbacks.emplace(id, std::move(fn));
  return id;
}

bool Context::removeCallback(CallbackId id) const {
  std::unique_lock lk(s_->mu);
  if (s_->callbacks.erase(id) > 0) return true;
  // Running on the cancelling thread right now: wait until it is over, unless this is that
  // thread (a callback that removes itself, or one that cancels a context it registered on).
  if (s_->running == id && s_->runner != std::this_thread::get_id())
    s_->cv.wait(lk, [&] { return s_->running != id; });
  return false;
}

bool Context::waitFor(Clock::duration timeout) const {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, timeout, [&] { return s_->done; });
}

void Context::wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->done; });
}

}  // namespace ostrel::base
