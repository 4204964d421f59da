#include "vorn/msg/dispatcher.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <deque>
#include <exception>

#include "base/stream.h"
#include "vorn/msg/conn.h"

namespace vorn::msg {

namespace asio = boost::asio;

namespace {

// A level-free wake-up: waiters check their condition, then wait; notify() wakes all current
// waiters. Everything runs on one executor, so nothing happens between the check and the wait.
class Signal {
public:
  explicit Signal(const asio::any_io_executor& ex)
      : timer_(ex, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> wait() {
    (void)co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  void notify() { timer_.cancel(); }

private:
  asio::steady_timer timer_;
};

} // namespace

struct Dispatcher::Impl : std::enable_shared_from_this<Dispatcher::Impl> {
  Impl(asio::any_io_executor e, ReadWriterPtr r)
      : ex(std::move(e)), rw(std::move(r)), queued(ex), space(ex), done_signal(ex) {}

  asio::any_io_executor ex;
  ReadWriterPtr rw;
  std::array<Handler, kKindCount> handlers;
  std::deque<Message> queue;
  Signal queued; // a message was queued, or the dispatcher stopped
  Signal space;  // room in the queue, or the dispatcher stopped
  Signal done_signal;
  std::vector<std::function<void()>> on_done;
  bool running = false;
  bool stopped = false;
  bool done = false;

  void stop() {
    if (stopped) return;
    stopped = true;
    queue.clear();
    queued.notify();
    space.notify();
    // Closing the stream is what ends a read that is blocked in the read loop.
    if (auto* s = dynamic_cast<ostrel::base::Stream*>(rw.get())) {
      s->close();
    } else if (auto* v = dynamic_cast<V1ReadWriter*>(rw.get())) {
      v->stream()->close();
    }
  }

  asio::awaitable<void> sendLoop() {
    auto self = shared_from_this();
    for (;;) {
      while (!stopped && queue.empty()) co_await queued.wait();
      if (stopped) co_return;
      Message m = std::move(queue.front());
      queue.pop_front();
      space.notify();
      Error err = co_await rw->WriteMsg(m);
      if (err) {
        stop();
        co_return;
      }
    }
  }

  asio::awaitable<void> readLoop() {
    auto self = shared_from_this();
    for (;;) {
      auto m = co_await rw->ReadMsg();
      if (!m) break;
      if (stopped) break;
      auto& h = handlers[m->index()];
      if (!h) continue; // no handler: dropped
      bool failed = false;
      try {
        // Named, not a temporary inside the co_await: GCC 12 mishandles such temporaries.
        auto call = h(std::move(*m));
        co_await std::move(call);
      } catch (const std::exception&) {
        failed = true; // a throwing handler is a bug; end this connection instead of the process
      }
      if (failed) break;
    }
    stop();
    done = true;
    done_signal.notify();
    auto callbacks = std::move(on_done);
    for (auto& fn : callbacks) fn();
  }
};

namespace {

void ignoreException(std::exception_ptr) {}

} // namespace

Handler AsyncHandler(Handler h) {
  return [h = std::move(h)](Message m) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [h, m = std::move(m)]() mutable -> asio::awaitable<void> {
          auto call = h(std::move(m));
          co_await std::move(call);
        },
        ignoreException);
  };
}

Dispatcher::Dispatcher(asio::any_io_executor ex, ReadWriterPtr rw)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(rw))) {}

Dispatcher::~Dispatcher() {
  impl_->stop();
}

void Dispatcher::RegisterHandler(std::size_t kind, Handler h) {
  if (kind < kKindCount) impl_->handlers[kind] = std::move(h);
}

void Dispatcher::Run() {
  if (impl_->running) return;
  impl_->running = true;
  auto impl = impl_;
  asio::co_spawn(
      impl->ex, [impl]() { return impl->sendLoop(); }, ignoreException);
  asio::co_spawn(
      impl->ex, [impl]() { return impl->readLoop(); }, ignoreException);
}

asio::awaitable<Error> Dispatcher::Send(Message m) {
  auto impl = impl_;
  if (impl->stopped) co_return ostrel::base::ErrEOF();
  while (!impl->stopped && impl->queue.size() >= kSendQueueSize) co_await impl->space.wait();
  if (impl->stopped) co_return ostrel::base::ErrEOF();
  impl->queue.push_back(std::move(m));
  impl->queued.notify();
  co_return Error();
}

void Dispatcher::Stop() {
  impl_->stop();
}

bool Dispatcher::Stopped() const {
  return impl_->stopped;
}

bool Dispatcher::IsDone() const {
  return impl_->done;
}

asio::awaitable<void> Dispatcher::Done() {
  auto impl = impl_;
  if (impl->done) co_return;
  co_await impl->done_signal.wait();
}

void Dispatcher::OnDone(std::function<void()> fn) {
  if (impl_->done) {
    asio::post(impl_->ex, std::move(fn));
    return;
  }
  impl_->on_done.push_back(std::move(fn));
}

const ReadWriterPtr& Dispatcher::readWriter() const {
  return impl_->rw;
}

} // namespace vorn::msg
