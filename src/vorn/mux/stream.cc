/*
 * Implements one multiplexed stream's read and write sides on top of its session, plus the yamux
 * state changes driven by its flags. Incoming payload bytes either land straight in a waiting
 * reader's buffer or in chunks from the session's pool, and window updates are queued as the
 * reader consumes them. A write records the caller's gather buffers and marks the stream ready.
 * The session's send loop then calls produce to cut Data frames, copying small payloads and
 * referring to large ones, with the stream pinned until that connection write is over. Every
 * completion handler is posted to the executor, never run inside the call that finishes it.
 */
#include "vorn/mux/stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "vorn/mux/session.h"

namespace vorn::mux {

namespace asio = boost::asio;
using boost::system::error_code;
using ostrel::base::Error;

namespace {

// The largest Data frame one stream puts into a connection write before the next ready stream
// gets its turn.
constexpr std::size_t kMaxFramePerTurn = 64 * 1024;
// Payloads from this size on go to the connection from the caller's buffers; smaller ones are
// copied next to their header, which costs less than a piece of their own.
constexpr std::size_t kReferenceFrom = 4 * 1024;

// Handlers and their arguments are copied into a posted lambda, so a completion never reenters the
// code that triggered it.
template <class Handler, class... Args>
void postHandler(const asio::any_io_executor& ex, Handler h, Args... args) {
  asio::post(ex, [h = std::move(h), args...]() mutable { std::move(h)(args...); });
}

} // namespace

Stream::Stream(std::shared_ptr<Session> session, std::uint32_t id, StreamState state)
    : session_(std::move(session)), id_(id), state_(state) {}

Stream::~Stream() {
  // Only chunks from chunk_head_ on are still owned; earlier ones were returned to the pool as
  // copyOut drained them.
  for (std::size_t i = chunk_head_; i < chunks_.size(); ++i) session_->freeChunk(chunks_[i].data);
}

Stream::executor_type Stream::get_executor() {
  return session_->get_executor();
}

// ---------------------------------------------------------------------------------------------
// Coroutine helpers

asio::awaitable<ostrel::base::IoResult> Stream::read(std::span<std::byte> buf) {
  auto [ec, n] = co_await async_read_some(asio::buffer(buf.data(), buf.size()),
                                          asio::as_tuple(asio::use_awaitable));
  co_return ostrel::base::IoResult{n, toError(ec)};
}

asio::awaitable<ostrel::base::IoResult> Stream::write(std::span<const std::byte> buf) {
  // Each async_write_some may take only part of the buffer, because a write completes once the
  // send window runs out. The loop continues until every byte is taken, and on error it reports
  // the bytes already taken.
  std::size_t done = 0;
  while (done < buf.size()) {
    auto [ec, n] = co_await async_write_some(asio::buffer(buf.data() + done, buf.size() - done),
                                             asio::as_tuple(asio::use_awaitable));
    done += n;
    if (ec) co_return ostrel::base::IoResult{done, toError(ec)};
  }
  co_return ostrel::base::IoResult{done, Error()};
}

// ---------------------------------------------------------------------------------------------
// Reading

error_code Stream::readError() const {
  // Consulted only once buffered data is gone, so bytes received before a FIN or RST are still
  // read. The order makes a local close win over a reset, and a reset over EOF.
  if (local_closed_) return Errc::LocalClosed;
  if (state_ == StreamState::Reset) return Errc::ConnectionReset;
  if (remote_fin_) return asio::error::eof;
  if (session_closed_) return session_error_;
  return {};
}

void Stream::readSome(asio::mutable_buffer buffer, IoHandler handler) {
  auto ex = get_executor();
  // received() sets answered_ when a payload went straight into the reader's buffer; each new read
  // clears it.
  answered_ = false;
  if (read_.active)
    return postHandler(ex, std::move(handler), error_code(asio::error::in_progress),
                       std::size_t(0));
  // A zero-size read succeeds with 0 bytes even after EOF, since it is checked before readError.
  if (buffer.size() == 0) return postHandler(ex, std::move(handler), error_code(), std::size_t(0));
  if (buffered_ > 0) {
    std::size_t n = copyOut(static_cast<std::uint8_t*>(buffer.data()), buffer.size());
    postHandler(ex, std::move(handler), error_code(), n);
    // The update is queued after copyOut because the window offered to the peer depends on the now
    // smaller buffered_.
    sendWindowUpdate();
    return;
  }
  if (auto ec = readError()) return postHandler(ex, std::move(handler), ec, std::size_t(0));
  // The read is parked: deliver or receiveTarget will fill read_.buf directly when the next
  // payload arrives.
  read_.active = true;
  read_.buf = buffer;
  read_.handler.swap(handler); // not operator=: it recurses in Boost 1.81
  auto slot = asio::get_associated_cancellation_slot(read_.handler);
  if (slot.is_connected()) {
    std::weak_ptr<Stream> weak = weak_from_this();
    // The slot holds only a weak pointer, so a pending cancellation neither keeps the stream alive
    // nor touches it once destroyed.
    slot.assign([weak](asio::cancellation_type) {
      if (auto s = weak.lock()) s->completeRead(asio::error::operation_aborted, 0);
    });
  }
}

void Stream::completeRead(error_code ec, std::size_t n) {
  // Completing twice is harmless; for example, a FIN arriving after a cancellation finds no active
  // read.
  if (!read_.active) return;
  read_.active = false;
  IoHandler h = std::move(read_.handler);
  auto slot = asio::get_associated_cancellation_slot(h);
  if (slot.is_connected()) slot.clear();
  postHandler(get_executor(), std::move(h), ec, n);
}

// Drains chunks in order, advancing chunk_head_ instead of erasing from the front. Example: n=100,
// first chunk holding 60 bytes, second holding 16384. The call copies 60 bytes and frees the first
// chunk (head becomes 1), then copies 40, leaving the second chunk's begin at 40.
std::size_t Stream::copyOut(std::uint8_t* dst, std::size_t n) {
  std::size_t copied = 0;
  while (copied < n && chunk_head_ < chunks_.size()) {
    Chunk& c = chunks_[chunk_head_];
    std::size_t k = std::min<std::size_t>(n - copied, c.end - c.begin);
    std::memcpy(dst + copied, c.data + c.begin, k);
    c.begin += static_cast<std::uint32_t>(k);
    copied += k;
    if (c.begin == c.end) {
      session_->freeChunk(c.data);
      ++chunk_head_;
    }
  }
  // Once every chunk is consumed the vector is reset, so chunk_head_ does not grow without bound.
  if (chunk_head_ == chunks_.size()) {
    chunks_.clear();
    chunk_head_ = 0;
  }
  buffered_ -= copied;
  return copied;
}

void Stream::deliver(const std::uint8_t* data, std::size_t n) {
  // frame_left_ counts payload bytes of the current frame still to come; the clamp keeps it from
  // wrapping below zero.
  frame_left_ -= static_cast<std::uint32_t>(std::min<std::size_t>(n, frame_left_));
  // After a local close the bytes are dropped, but frame_left_ above has already counted them.
  if (local_closed_) return; // nobody will read it
  bool consumed = false;
  // Bytes go directly to the reader only when nothing is buffered; otherwise they would overtake
  // older data.
  if (read_.active && buffered_ == 0) {
    std::size_t k = std::min(n, read_.buf.size());
    std::memcpy(read_.buf.data(), data, k);
    data += k;
    n -= k;
    completeRead({}, k);
    consumed = true;
  }
  while (n > 0) {
    if (chunks_.empty() || chunks_.back().end == Session::kChunkSize) {
      chunks_.push_back(Chunk{session_->allocChunk(), 0, 0});
    }
    Chunk& c = chunks_.back();
    std::size_t k = std::min<std::size_t>(n, Session::kChunkSize - c.end);
    std::memcpy(c.data + c.end, data, k);
    c.end += static_cast<std::uint32_t>(k);
    data += k;
    n -= k;
    buffered_ += k;
  }
  // Only bytes handed to the reader free window now; buffered bytes do so when copyOut takes them.
  if (consumed) sendWindowUpdate();
}

// Gives the session a place to read at most n payload bytes straight from the connection: the
// reader's buffer, or the free tail of the last chunk. to_reader_ tells received() which one was
// chosen. The buffer is empty after a local close.
asio::mutable_buffer Stream::receiveTarget(std::size_t n) {
  if (local_closed_) return {};
  to_reader_ = read_.active && buffered_ == 0;
  if (to_reader_) return asio::mutable_buffer(read_.buf.data(), std::min(n, read_.buf.size()));
  if (chunks_.empty() || chunks_.back().end == Session::kChunkSize)
    chunks_.push_back(Chunk{session_->allocChunk(), 0, 0});
  Chunk& c = chunks_.back();
  return asio::mutable_buffer(c.data + c.end,
                              std::min<std::size_t>(n, Session::kChunkSize - c.end));
}

void Stream::received(std::size_t n) {
  frame_left_ -= static_cast<std::uint32_t>(std::min<std::size_t>(n, frame_left_));
  if (local_closed_) return;
  if (to_reader_) {
    answered_ = true;
    completeRead({}, n);
    sendWindowUpdate();
    return;
  }
  // The chunk's end moves only now, because the connection read wrote past it; n must not exceed
  // the buffer receiveTarget returned.
  chunks_.back().end += static_cast<std::uint32_t>(n);
  buffered_ += n;
}

// ---------------------------------------------------------------------------------------------
// Writing

error_code Stream::writeError() const {
  // A reset is reported before a session end, and either before our own half-close.
  if (state_ == StreamState::Reset) return Errc::ConnectionReset;
  if (session_closed_) return session_error_;
  if (state_ == StreamState::LocalClose || state_ == StreamState::Closed) return Errc::StreamClosed;
  return {};
}

void Stream::writeSome(asio::const_buffer buffer, IoHandler handler) {
  ostrel::base::GatherBuffers one;
  one.items[0] = buffer;
  // An empty buffer gives a count of 0, so startWrite completes it at once.
  one.count = buffer.size() ? 1 : 0;
  startWrite(one, std::move(handler));
}

void Stream::writeSomeGather(const ostrel::base::GatherBuffers& buffers, IoHandler handler) {
  startWrite(buffers, std::move(handler));
}

void Stream::startWrite(const ostrel::base::GatherBuffers& buffers, IoHandler handler) {
  auto ex = get_executor();
  if (write_.active)
    return postHandler(ex, std::move(handler), error_code(asio::error::in_progress),
                       std::size_t(0));
  if (auto ec = writeError()) return postHandler(ex, std::move(handler), ec, std::size_t(0));
  const std::size_t total = buffers.bytes();
  // A zero-byte write completes without any frame, so it never sends a SYN.
  if (total == 0) return postHandler(ex, std::move(handler), error_code(), std::size_t(0));
  write_.active = true;
  write_.finished = false;
  write_.bufs = buffers;
  // at/offset form a cursor into the gather list; left is the number of bytes not yet framed, done
  // the number already framed.
  write_.at = 0;
  write_.offset = 0;
  write_.left = total;
  write_.done = 0;
  write_.handler.swap(handler);
  auto slot = asio::get_associated_cancellation_slot(write_.handler);
  if (slot.is_connected()) {
    std::weak_ptr<Stream> weak = weak_from_this();
    slot.assign([weak](asio::cancellation_type) {
      // A cancelled write reports the bytes already framed, since those are going out regardless.
      if (auto s = weak.lock()) s->completeWrite(asio::error::operation_aborted, s->write_.done);
    });
  }
  // With a zero window the stream waits for incrSendWindow to mark it ready.
  if (send_window_ > 0) session_->markReady(shared_from_this());
}

// Moves the cursor n bytes across the gather items, handing each contiguous piece to put. Example:
// items of 3000 and 5000 bytes, n=4000. put receives 3000 bytes from the first item, then 1000
// bytes from the second, leaving at=1 and offset=1000.
template <class Put> void Stream::takeWritten(std::size_t n, Put put) {
  write_.left -= n;
  write_.done += n;
  while (n > 0) {
    const auto& b = write_.bufs.items[write_.at];
    std::size_t k = std::min(n, b.size() - write_.offset);
    put(static_cast<const std::uint8_t*>(b.data()) + write_.offset, k);
    n -= k;
    write_.offset += k;
    if (write_.offset == b.size()) {
      ++write_.at;
      write_.offset = 0;
    }
  }
}

void Stream::completeWrite(error_code ec, std::size_t n) {
  // Ignored when there is no write, or when one has finished but its result is held until unpin.
  if (!write_.active || write_.finished) return;
  if (pinned_) {
    // The caller may reuse its buffers once told, and the connection still reads them.
    write_.finished = true;
    write_.finish_ec = ec;
    write_.finish_n = n;
    return;
  }
  write_.active = false;
  IoHandler h = std::move(write_.handler);
  auto slot = asio::get_associated_cancellation_slot(h);
  if (slot.is_connected()) slot.clear();
  postHandler(get_executor(), std::move(h), ec, n);
}

// Called once the connection write that referred to this stream's buffers is over; any completion
// held back by completeWrite is delivered then.
void Stream::unpin() {
  pinned_ = false;
  if (!write_.finished) return;
  write_.finished = false;
  completeWrite(write_.finish_ec, write_.finish_n);
}

// Emits at most one Data frame into the connection write, which has space bytes left. Returns true
// if the stream could fill another frame at once. Example: window 262144, left 100000, ample
// space. n = 65536 (the per-turn cap), which is referred; the window drops to 196608 and left to
// 34464, so it returns true.
bool Stream::produce(std::size_t space) {
  // Without room for the header plus one payload byte there is nothing to emit.
  if (!write_.active || write_.finished || send_window_ == 0 || space <= kHeaderSize) return false;
  std::size_t n =
      std::min<std::size_t>({send_window_, write_.left, space - kHeaderSize, kMaxFramePerTurn});
  // The first frame of a stream carries SYN (opener) or ACK (acceptor).
  std::uint16_t flags = sendFlags();
  encodeHeader(Header::make(FrameType::Data, flags, id_, static_cast<std::uint32_t>(n)),
               session_->stage(kHeaderSize));
  if (n < kReferenceFrom) {
    takeWritten(
        n, [this](const std::uint8_t* p, std::size_t k) { std::memcpy(session_->stage(k), p, k); });
  } else {
    // The stream is pinned once per connection write; pinned_ stays set until unpin.
    if (!pinned_) {
      pinned_ = true;
      session_->pin(shared_from_this());
    }
    takeWritten(n, [this](const std::uint8_t* p, std::size_t k) { session_->refer(p, k); });
  }
  send_window_ -= static_cast<std::uint32_t>(n);
  if (write_.left == 0 || send_window_ == 0) {
    // write_some semantics: report what was taken once the buffers are done or the window is
    // exhausted, so the writer is not held while the peer's reader is slow.
    completeWrite({}, write_.done);
    return false;
  }
  return true;
}

void Stream::incrSendWindow(std::uint32_t n) {
  std::uint64_t w = std::uint64_t(send_window_) + n;
  // The window saturates at 32 bits instead of wrapping.
  send_window_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(w, 0xFFFFFFFFu));
  if (write_.active && send_window_ > 0) session_->markReady(shared_from_this());
}

// ---------------------------------------------------------------------------------------------
// Flags and state

std::uint16_t Stream::sendFlags() {
  // Changes state as a side effect: whichever frame first asks, a Data frame or a window update,
  // carries the only SYN or ACK.
  switch (state_) {
  case StreamState::Init:
    state_ = StreamState::SYNSent;
    return flag::SYN;
  case StreamState::SYNReceived:
    state_ = StreamState::Established;
    return flag::ACK;
  default:
    return 0;
  }
}

void Stream::sendWindowUpdate() {
  if (session_closed_ || local_closed_ || state_ == StreamState::Reset ||
      state_ == StreamState::Closed)
    return;
  const std::uint32_t max = session_->config_.max_stream_window_size;
  // Offers back the window up to max, less what is still held. Example: max 262144, nothing
  // buffered or pending, recv_window_ 100000 gives delta 162144, which is at least max/2 and is
  // sent. With recv_window_ 200000, delta 62144 is withheld.
  std::int64_t delta = std::int64_t(max) - std::int64_t(buffered_) - std::int64_t(frame_left_) -
                       std::int64_t(recv_window_);
  if (delta < 0) delta = 0;
  std::uint16_t flags = sendFlags();
  // Small updates are skipped to save frames, unless the frame must carry a SYN or ACK anyway.
  if (delta < max / 2 && flags == 0) return;
  recv_window_ += static_cast<std::uint32_t>(delta);
  session_->queueControl(
      Header::make(FrameType::WindowUpdate, flags, id_, static_cast<std::uint32_t>(delta)));
}

error_code Stream::processFlags(std::uint16_t flags) {
  if (flags & flag::ACK) {
    if (state_ == StreamState::SYNSent) state_ = StreamState::Established;
    // establishStream is told of every ACK, whatever the stream's state.
    session_->establishStream(*this);
  }
  if (flags & flag::FIN) {
    switch (state_) {
    case StreamState::SYNSent:
    case StreamState::SYNReceived:
    case StreamState::Established:
      state_ = StreamState::RemoteClose;
      remote_fin_ = true;
      completeRead(asio::error::eof, 0);
      break;
    case StreamState::LocalClose:
      state_ = StreamState::Closed;
      remote_fin_ = true;
      completeRead(asio::error::eof, 0);
      session_->removeStream(id_);
      break;
    case StreamState::Init:
    case StreamState::RemoteClose:
    case StreamState::Closed:
    case StreamState::Reset:
      session_->log(
          fmt::format("[ERR] yamux: unexpected FIN flag in state {}", static_cast<int>(state_)));
      return Errc::UnexpectedFlag;
    }
  }
  // RST is handled after FIN, so a frame carrying both leaves the stream reset.
  if (flags & flag::RST) resetWith(Errc::ConnectionReset, false);
  return {};
}

void Stream::halfClose() {
  switch (state_) {
  case StreamState::Init:
  case StreamState::SYNSent:
  case StreamState::SYNReceived:
  case StreamState::Established: {
    state_ = StreamState::LocalClose;
    // FIN goes out as a zero-delta WindowUpdate; the close time-out resets the stream if the peer
    // never answers with its own FIN.
    session_->queueControl(Header::make(FrameType::WindowUpdate, flag::FIN, id_, 0));
    if (session_->config_.stream_close_timeout.count() > 0 && !session_closed_) {
      close_deadline_ = Session::Clock::now() + session_->config_.stream_close_timeout;
      session_->scheduleTimeout(close_deadline_, id_);
    }
    break;
  }
  case StreamState::RemoteClose:
    state_ = StreamState::Closed;
    session_->queueControl(Header::make(FrameType::WindowUpdate, flag::FIN, id_, 0));
    session_->removeStream(id_);
    break;
  case StreamState::LocalClose:
  case StreamState::Closed:
  case StreamState::Reset:
    break;
  }
  // In every state a pending write ends with StreamClosed and the bytes framed so far.
  completeWrite(Errc::StreamClosed, write_.done);
}

void Stream::closeWrite() {
  halfClose();
}

void Stream::close() {
  if (local_closed_) return;
  // local_closed_ makes later payloads be discarded and window updates stop.
  local_closed_ = true;
  halfClose();
  dropBuffered();
  completeRead(Errc::LocalClosed, 0);
}

void Stream::dropBuffered() {
  for (std::size_t i = chunk_head_; i < chunks_.size(); ++i) session_->freeChunk(chunks_[i].data);
  chunks_.clear();
  chunk_head_ = 0;
  buffered_ = 0;
}

void Stream::shutdownWrite(DoneHandler handler) {
  error_code ec;
  // The error is captured before halfClose, so only a stream already reset reports failure.
  if (state_ == StreamState::Reset) ec = Errc::ConnectionReset;
  halfClose();
  asio::post(get_executor(), [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
}

void Stream::reset() {
  if (state_ == StreamState::Reset || state_ == StreamState::Closed) return;
  resetWith(Errc::ConnectionReset, true);
}

// tell_peer is false when the peer sent the RST itself. The stream leaves the session's table
// before its handlers are completed.
void Stream::resetWith(error_code ec, bool tell_peer) {
  state_ = StreamState::Reset;
  if (tell_peer) session_->queueControl(Header::make(FrameType::WindowUpdate, flag::RST, id_, 0));
  session_->removeStream(id_);
  completeRead(ec, 0);
  completeWrite(ec, write_.done);
}

void Stream::closeTimedOut() {
  // The stream may have left LocalClose since the deadline was scheduled, for example when the
  // peer's FIN arrived; then nothing happens.
  if (state_ != StreamState::LocalClose) return;
  session_->log(
      fmt::format("[WARN] yamux: stream {} not closed by the peer in time, resetting", id_));
  resetWith(Errc::ConnectionReset, true);
}

void Stream::forceClose(error_code reason) {
  session_closed_ = true;
  // An empty reason becomes SessionShutdown. The read gets readError, which can still report a
  // local close, a reset or EOF before the session error.
  session_error_ = reason ? reason : error_code(Errc::SessionShutdown);
  if (state_ != StreamState::Reset) state_ = StreamState::Closed;
  queued_ = false;
  completeRead(readError(), 0);
  completeWrite(session_error_, write_.done);
}

} // namespace vorn::mux
