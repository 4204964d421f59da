// Dispatcher runs one message connection: a send loop that is the only writer of the stream,
// fed by a queue of 100 messages, and a read loop that hands every message to the handler
// registered for its kind. Any read or write failure stops it once: the queue is closed, the
// stream is closed (which ends a blocked read), and Done fires after the read loop has ended.
//
// Everything runs on the executor given at construction (the I/O thread); Send and Stop must be
// called there too. The dispatcher is owned through a shared_ptr; its loops keep it alive until
// they end.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "base/error.h"
#include "vorn/msg/codec.h"

namespace vorn::msg {

// Runs in the read loop's task, so the next message is read only after it returns; wrap it in
// AsyncHandler when it may take long.
using Handler = std::function<boost::asio::awaitable<void>(Message)>;

// A handler that starts a new task on the same executor for each message.
Handler AsyncHandler(Handler h);

class Dispatcher {
public:
  static constexpr std::size_t kSendQueueSize = 100;

  Dispatcher(boost::asio::any_io_executor ex, ReadWriterPtr rw);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Handlers are registered before Run. A kind without a handler is read and dropped.
  void RegisterHandler(std::size_t kind, Handler h);
  template <class T> void RegisterHandler(std::function<boost::asio::awaitable<void>(T)> h) {
    RegisterHandler(kindIndex<T>(), [h = std::move(h)](Message m) -> boost::asio::awaitable<void> {
      auto call = h(std::move(std::get<T>(m)));
      co_await std::move(call);
    });
  }

  // Starts the send and read loops. Call once.
  void Run();

  // Queues a message; waits while the queue is full. Pass a named variable, never a temporary
  // record (see the note in codec.h about g++ 12 and temporaries in co_await expressions). "EOF"
  // (base::ErrEOF()) once stopped. Success means queued, not written.
  boost::asio::awaitable<Error> Send(Message m);

  // Stops the dispatcher (once): ends the send loop, drops queued messages, closes the stream.
  void Stop();
  bool Stopped() const;

  // True once the read loop has ended (after the stop).
  bool IsDone() const;
  // Completes when the read loop has ended, or when the awaiting coroutine is cancelled.
  boost::asio::awaitable<void> Done();
  // Runs fn on the executor when the read loop has ended (at once, posted, if it already has).
  void OnDone(std::function<void()> fn);

  const ReadWriterPtr& readWriter() const;

  struct Impl;

private:
  std::shared_ptr<Impl> impl_;
};

using DispatcherPtr = std::shared_ptr<Dispatcher>;

inline DispatcherPtr NewDispatcher(boost::asio::any_io_executor ex, ReadWriterPtr rw) {
  return std::make_shared<Dispatcher>(std::move(ex), std::move(rw));
}

} // namespace vorn::msg
