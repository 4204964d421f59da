// One multiplexed stream of a Session: an ordered byte stream in each direction with its own flow
// control window. It is a base::Stream, so message frames, the cipher and joins run over it as
// over a socket, and also an AnyStream for Asio algorithms (async_read, async_write).
//
// All operations run on the session's executor (the I/O thread). At most one read and one write
// may be pending at a time; both support per-operation cancellation (awaitable operators).
//
// Lifetime: shared. The session holds a stream until both directions are closed or it is reset;
// the user holds it for as long as it wants to use it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "base/any_stream.h"
#include "base/error.h"
#include "base/stream.h"
#include "vorn/mux/const.h"

namespace vorn::mux {

class Session;

// Grows without zero-filling what it adds: frames are written over the new bytes at once, and a
// connection write of up to a quarter MiB is built every turn of a busy session.
template <class T> struct UninitAllocator {
  using value_type = T;
  UninitAllocator() = default;
  template <class U> UninitAllocator(const UninitAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>{}.deallocate(p, n); }
  template <class U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
  template <class U, class... A> void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
  friend bool operator==(const UninitAllocator&, const UninitAllocator&) { return true; }
};
// The frames of one connection write.
using FrameBuffer = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;

enum class StreamState {
  Init,
  SYNSent,
  SYNReceived,
  Established,
  LocalClose,  // we sent FIN; the peer may still send
  RemoteClose, // the peer sent FIN; we may still send
  Closed,      // both sides sent FIN, or the session ended
  Reset,       // RST sent or received
};

class Stream final : public ostrel::base::Stream,
                     public ostrel::base::AnyStream,
                     public std::enable_shared_from_this<Stream> {
public:
  Stream(std::shared_ptr<Session> session, std::uint32_t id, StreamState state);
  ~Stream() override;

  std::uint32_t id() const { return id_; }
  StreamState state() const { return state_; }
  const std::shared_ptr<Session>& session() const { return session_; }

  executor_type get_executor() override;

  // Reads at least one byte into buf. Fails with base::ErrEOF() once the peer has half-closed
  // and everything it sent was read, with "connection reset" after a reset, with "session
  // shutdown" when the session ended before the peer's FIN, and with base::ErrClosed() after
  // close().
  boost::asio::awaitable<ostrel::base::IoResult> read(std::span<std::byte> buf) override;
  // Writes all of buf, waiting for window as needed.
  boost::asio::awaitable<ostrel::base::IoResult> write(std::span<const std::byte> buf) override;

  // Half-close: sends FIN after everything already written; reading goes on until the peer's
  // FIN. A pending write fails with "stream closed". Idempotent.
  void closeWrite();
  // Done with the stream: sends FIN like closeWrite, drops unread data, and makes pending and
  // later reads fail with base::ErrClosed(). A stream that the peer does not close within the
  // close time-out is then reset. Idempotent.
  void close() override;
  // Closes both directions at once and tells the peer with RST.
  void reset();

  // Bytes received and not yet read.
  std::size_t buffered() const { return buffered_; }

protected:
  void readSome(boost::asio::mutable_buffer buffer, IoHandler handler) override;
  void writeSome(boost::asio::const_buffer buffer, IoHandler handler) override;
  void writeSomeGather(const ostrel::base::GatherBuffers& buffers, IoHandler handler) override;
  void shutdownWrite(DoneHandler handler) override;

private:
  friend class Session;

  struct Chunk {
    std::uint8_t* data;
    std::uint32_t begin;
    std::uint32_t end;
  };
  struct PendingRead {
    bool active = false;
    boost::asio::mutable_buffer buf;
    IoHandler handler;
  };
  struct PendingWrite {
    bool active = false;
    ostrel::base::GatherBuffers bufs;
    std::size_t at = 0;     // the buffer being taken
    std::size_t offset = 0; // bytes of it already taken
    std::size_t left = 0;   // bytes of all buffers not yet taken
    std::size_t done = 0;   // bytes taken
    // Ended while the connection write still reads the caller's buffers: the result, reported
    // once that write is over.
    bool finished = false;
    boost::system::error_code finish_ec;
    std::size_t finish_n = 0;
    IoHandler handler;
  };

  // --- called by the session (on the I/O thread) ---
  // Applies the flags of an incoming frame. Returns an error that ends the session.
  boost::system::error_code processFlags(std::uint16_t flags);
  // Payload of a Data frame, in pieces.
  void deliver(const std::uint8_t* data, std::size_t n);
  // Where up to n more bytes of the current Data frame are to be read: a waiting reader's
  // buffer, else the free tail of the receive buffer (empty once the stream is closed: the bytes
  // are dropped).
  boost::asio::mutable_buffer receiveTarget(std::size_t n);
  // n bytes were read into the last receiveTarget.
  void received(std::size_t n);
  // True once for a stream whose reader was answered from the connection and has not read again:
  // given a turn first, it would wait with its buffer for the payload at hand.
  bool readerMayReturn() { return std::exchange(answered_, false) && !read_.active; }
  void incrSendWindow(std::uint32_t n);
  // Adds a frame of pending data to the session's next connection write, at most `space` bytes.
  // A large payload is not copied: the write refers to the caller's buffers, and the caller
  // hears back only once that write is over (unpin). Returns true while more is waiting for
  // buffer space.
  bool produce(std::size_t space);
  // The connection write that referred to our caller's buffers is over.
  void unpin();
  // The session ended: every waiter fails.
  // The session ended; reason is what its reads and writes report from now on (the connection's
  // own error when it failed, so a TLS or reset error is not hidden behind "session shutdown").
  void forceClose(boost::system::error_code reason);
  // Window update (and SYN/ACK) when worth it, or when flags must go out.
  void sendWindowUpdate();
  std::uint16_t sendFlags();
  void closeTimedOut();
  void halfClose();
  void dropBuffered();
  void resetWith(boost::system::error_code ec, bool tell_peer);

  void startWrite(const ostrel::base::GatherBuffers& buffers, IoHandler handler);
  // Hands the next n bytes of the pending write, piece by piece, to put(data, size).
  template <class Put> void takeWritten(std::size_t n, Put put);
  void completeRead(boost::system::error_code ec, std::size_t n);
  void completeWrite(boost::system::error_code ec, std::size_t n);
  std::size_t copyOut(std::uint8_t* dst, std::size_t n);
  boost::system::error_code readError() const;
  boost::system::error_code writeError() const;

  std::shared_ptr<Session> session_;
  std::uint32_t id_;
  StreamState state_;
  bool session_closed_ = false;
  boost::system::error_code session_error_;
  bool remote_fin_ = false;
  bool local_closed_ = false;    // close() was called: reads fail, arriving data is dropped
  std::uint32_t frame_left_ = 0; // payload of the current Data frame not yet delivered
  bool queued_ = false;          // in the session's ready list
  bool inflight_ = false;        // opened by us and not yet acknowledged
  bool pinned_ = false;          // the connection write in progress refers to the caller's data
  bool to_reader_ = false;       // the last receiveTarget was the reader's buffer
  bool answered_ = false;        // a read was answered from the connection; no read since
  std::uint32_t recv_window_ = kInitialStreamWindow;
  std::uint32_t send_window_ = kInitialStreamWindow;
  std::size_t buffered_ = 0;
  std::vector<Chunk> chunks_;
  std::size_t chunk_head_ = 0;
  PendingRead read_;
  PendingWrite write_;
  std::chrono::steady_clock::time_point open_deadline_{};
  std::chrono::steady_clock::time_point close_deadline_{};
};

} // namespace vorn::mux
