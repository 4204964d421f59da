/*
 * Adapts the two kinds of visitor transport to base::AnyStream. SocketConn forwards reads and
 * writes directly to a TCP socket. StreamConn bridges a coroutine-based base::Stream: each write
 * runs as its own task, while reads go through one background read task that fills a stash, a
 * single waiting handler and a cancellation hook. Every completion handler is posted to the
 * executor, so none runs inside the call that started the operation. streamConn hands back a
 * stream that already is an AnyStream without wrapping it.
 */
#include "core/inspect/conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <optional>

namespace ostrel::inspect {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// The arguments are captured by value and the call is posted, so the handler runs later on ex and
// never reentrantly inside the caller.
template <class Handler, class... Args>
void postHandler(const net::any_io_executor& ex, Handler h, Args... args) {
  net::post(ex, [h = std::move(h), args...]() mutable { std::move(h)(args...); });
}

class SocketConn final : public base::AnyStream {
public:
  explicit SocketConn(tcp::socket s) : sock_(std::move(s)) {}
  executor_type get_executor() override { return sock_.get_executor(); }
  // Shutdown and close failures are ignored, so close can be called on a socket that is already
  // closed or reset.
  void close() override {
    error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_both, ignored);
    sock_.close(ignored);
  }

protected:
  void readSome(net::mutable_buffer b, IoHandler h) override {
    sock_.async_read_some(b, std::move(h));
  }
  void writeSome(net::const_buffer b, IoHandler h) override {
    sock_.async_write_some(b, std::move(h));
  }
  void writeSomeGather(const base::GatherBuffers& b, IoHandler h) override {
    sock_.async_write_some(b, std::move(h));
  }
  // The shutdown itself is synchronous, and only its result is delivered through the posted
  // handler.
  void shutdownWrite(DoneHandler h) override {
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    postHandler(sock_.get_executor(), std::move(h), ec);
  }

private:
  tcp::socket sock_;
};

// A clean end of stream becomes Asio's eof, so readers see a normal end; every other failure is
// reported as connection_aborted.
error_code codeOf(const base::Error& err) {
  if (base::is(err, base::ErrEOF())) return net::error::eof;
  return net::error::connection_aborted;
}

// Reads run on a task of their own into a buffer of the adapter, so that a cancelled read can
// return at once while the inner read, which has no cancellation of its own, finishes later.
class StreamConn final : public base::AnyStream, public std::enable_shared_from_this<StreamConn> {
public:
  StreamConn(base::StreamPtr s, net::any_io_executor ex) : s_(std::move(s)), ex_(std::move(ex)) {}
  executor_type get_executor() override { return ex_; }
  void close() override { s_->close(); }

protected:
  // Only one read may be outstanding at a time, because waiter_ and dst_ hold a single pending
  // read.
  void readSome(net::mutable_buffer b, IoHandler h) override {
    // These cases finish at once: a zero-size buffer, buffered bytes, or a stored error, which is
    // reported only after the stash is drained.
    if (b.size() == 0 || stashed() > 0 || err_) {
      auto [ec, n] = takeStash(b);
      postHandler(ex_, std::move(h), ec, n);
      return;
    }
    waiter_.emplace(std::move(h));
    dst_ = b;
    // On cancellation the waiting handler completes with operation_aborted and 0 bytes while the
    // inner read keeps running. The weak pointer keeps the slot from holding the adapter alive.
    auto slot = net::get_associated_cancellation_slot(*waiter_);
    if (slot.is_connected()) {
      std::weak_ptr<StreamConn> weak = weak_from_this();
      slot.assign([weak](net::cancellation_type) {
        if (auto self = weak.lock()) self->complete(net::error::operation_aborted, 0);
      });
    }
    // A read left running by a cancelled call is reused, and its bytes will serve this waiter.
    if (!reading_) startRead();
  }

  // The caller's buffer must stay valid until the handler runs, because the task captures only its
  // address and size.
  void writeSome(net::const_buffer b, IoHandler h) override {
    net::co_spawn(
        ex_,
        [s = s_, b]() -> net::awaitable<base::IoResult> {
          co_return co_await s->write(
              std::span<const std::byte>(static_cast<const std::byte*>(b.data()), b.size()));
        },
        [h = std::move(h)](std::exception_ptr ep, base::IoResult r) mutable {
          // An escaped exception counts as connection_aborted; otherwise the stream's error is
          // mapped by codeOf, and the byte count is passed on either way.
          error_code ec = ep ? error_code(net::error::connection_aborted) : error_code();
          if (!ec && r.err) ec = codeOf(r.err);
          std::move(h)(ec, r.n);
        });
  }

  // Half-close cannot be done through the wrapped stream, so it always completes with
  // operation_not_supported.
  void shutdownWrite(DoneHandler h) override {
    postHandler(ex_, std::move(h), error_code(net::error::operation_not_supported));
  }

private:
  std::size_t stashed() const { return stash_.size() - stashHead_; }

  // For example, with 10 bytes stashed, reads of 4, 4 and 4 take 4, 4 and 2 bytes; the last one
  // empties the stash and resets it, so the vector does not grow without bound.
  std::pair<error_code, std::size_t> takeStash(net::mutable_buffer b) {
    const std::size_t n = std::min(b.size(), stashed());
    if (n > 0) {
      std::memcpy(b.data(), stash_.data() + stashHead_, n);
      stashHead_ += n;
      if (stashHead_ == stash_.size()) {
        stash_.clear();
        stashHead_ = 0;
      }
      return {error_code(), n};
    }
    if (b.size() == 0) return {error_code(), 0};
    // The stored error is never cleared, so once the stash is empty every later read returns it.
    return {err_, 0};
  }

  // Does nothing when no read is waiting, which covers a cancel arriving after completion and a
  // read finishing after a cancel.
  void complete(error_code ec, std::size_t n) {
    if (!waiter_) return;
    IoHandler h = std::move(*waiter_);
    waiter_.reset();
    auto slot = net::get_associated_cancellation_slot(h);
    // The slot is cleared so a later cancellation cannot call back into a finished read.
    if (slot.is_connected()) slot.clear();
    postHandler(ex_, std::move(h), ec, n);
  }

  // The task holds a shared pointer, so the adapter lives until the inner read returns, even if
  // every other owner is gone.
  void startRead() {
    reading_ = true;
    net::co_spawn(
        ex_,
        [self = shared_from_this()]() -> net::awaitable<void> {
          self->buf_.resize(kReadSize);
          auto r = co_await self->s_->read(self->buf_);
          self->reading_ = false;
          // The bytes received are stashed even when an error came with them, so they are
          // delivered before the error.
          self->stash_.insert(self->stash_.end(), self->buf_.begin(),
                              self->buf_.begin() + static_cast<std::ptrdiff_t>(r.n));
          if (r.err) self->err_ = codeOf(r.err);
          // With no waiter left, for example after a cancel, the bytes stay stashed for the next
          // read, and no new inner read starts until one arrives.
          if (self->waiter_) {
            auto [ec, n] = self->takeStash(self->dst_);
            self->complete(ec, n);
          }
        },
        net::detached);
  }

  // Each inner read asks for at most 16384 bytes.
  static constexpr std::size_t kReadSize = 16 * 1024;
  base::StreamPtr s_;
  net::any_io_executor ex_;
  std::vector<std::byte> buf_;
  std::vector<std::byte> stash_;
  std::size_t stashHead_ = 0;
  error_code err_;
  bool reading_ = false;
  std::optional<IoHandler> waiter_;
  // Meaningful only while waiter_ is set; it is replaced by every read that has to wait.
  net::mutable_buffer dst_;
};

} // namespace

VisitorPtr socketConn(tcp::socket sock) {
  return std::make_shared<SocketConn>(std::move(sock));
}

VisitorPtr streamConn(base::StreamPtr s, const net::any_io_executor& ex) {
  // A stream that is already an AnyStream is returned as it is, without the adapter, and ex is not
  // used.
  if (auto direct = std::dynamic_pointer_cast<base::AnyStream>(s)) return direct;
  return std::make_shared<StreamConn>(std::move(s), ex);
}

} // namespace ostrel::inspect
