/*
 * Runs one yamux session over a byte stream with four coroutines that `start` spawns on the
 * connection's executor. `recvLoop` parses headers and routes payloads to streams. `sendLoop`
 * packs queued control headers and stream frames into one write per turn. `timerLoop` enforces the
 * open and close deadlines and the write watchdog, and `keepAliveLoop` pings at intervals. Streams
 * enter `streams_` through `openStream` (odd ids on the client, even on the server) or through
 * `incomingStream` and `accept_queue_`, and they leave through `removeStream` or `shutdown`, which
 * is the single end point: it drops pending output except a Go Away, force-closes every stream and
 * wakes every waiter. Each coroutine holds a `shared_ptr` to the session, keeping it alive until
 * the loops finish.
 */
#include "vorn/mux/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace vorn::mux {

namespace asio = boost::asio;
using boost::system::error_code;
using ostrel::base::Error;
using ostrel::base::Result;

namespace {

// One write to the connection carries up to this many bytes of frames, so that a TLS layer
// fills whole records and a busy session costs few system calls.
constexpr std::size_t kWriteBufferSize = 256 * 1024;
// One read from the connection.
constexpr std::size_t kReadBufferSize = 256 * 1024;
// Up to this many released receive chunks are kept for reuse; `freeChunk` deletes any beyond that.
constexpr std::size_t kMaxFreeChunks = 64;

// Used as the expiry of the signal timers, so they never fire on their own and complete only when
// cancelled.
constexpr auto kForever = std::chrono::steady_clock::time_point::max();

// Asio's own completion conditions hand the stream at most 64 KiB per write_some, which would
// cut a full frame's last bytes into a TLS write (a record and a send) of their own; the whole
// turn goes to the connection at once instead.
std::size_t writeAll(const error_code& ec, std::size_t) {
  // Returning 0 on an error stops `async_write`. Otherwise the largest value imposes no limit of
  // its own on how much the next `write_some` may take.
  return ec ? 0 : std::numeric_limits<std::size_t>::max();
}

// Waits for a broadcast signal (a timer that never expires and is cancelled to wake its
// waiters). Returns false when the waiting coroutine itself was cancelled.
asio::awaitable<bool> waitSignal(asio::steady_timer& t) {
  // `as_tuple` turns the cancellation that serves as the wake-up into a return value instead of an
  // exception, and its error is ignored.
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  auto cs = co_await asio::this_coro::cancellation_state;
  // Cancelling the timer leaves the coroutine's own cancellation state at `none`, so a normal wake
  // returns true.
  co_return cs.cancelled() == asio::cancellation_type::none;
}

// These five kinds mean the peer sent bad frames, so `recvLoop` answers them with a ProtocolError
// Go Away. Other errors, including Go Away codes received from the peer, end the session without
// sending one.
bool isProtocolError(const error_code& ec) {
  if (ec.category() != muxCategory()) return false;
  switch (static_cast<Errc>(ec.value())) {
  case Errc::InvalidVersion:
  case Errc::InvalidMsgType:
  case Errc::DuplicateStream:
  case Errc::RecvWindowExceeded:
  case Errc::UnexpectedFlag:
    return true;
  default:
    return false;
  }
}

} // namespace

// On a bad config the connection is closed before the error is returned, so it is not left open.
// `start` runs after `make_shared` because `shared_from_this` needs the session to be already
// owned by a `shared_ptr`.
Result<std::shared_ptr<Session>> Session::Client(ostrel::base::AnyStreamPtr conn, Config config) {
  if (auto err = VerifyConfig(config)) {
    conn->close();
    return err;
  }
  auto s = std::make_shared<Session>(std::move(conn), std::move(config), true);
  s->start();
  return s;
}

// Same as `Client`, but the session opens even-numbered streams.
Result<std::shared_ptr<Session>> Session::Server(ostrel::base::AnyStreamPtr conn, Config config) {
  if (auto err = VerifyConfig(config)) {
    conn->close();
    return err;
  }
  auto s = std::make_shared<Session>(std::move(conn), std::move(config), false);
  s->start();
  return s;
}

// `openStream` adds 2 to `next_id_` each time, so a client opens ids 1, 3, 5, … and a server opens
// 2, 4, 6, …
Session::Session(ostrel::base::AnyStreamPtr conn, Config config, bool client)
    : ex_(conn->get_executor()), conn_(std::move(conn)), config_(std::move(config)),
      client_(client), next_id_(client ? 1 : 2), send_wake_(ex_, kForever),
      accept_wake_(ex_, kForever), closed_wake_(ex_, kForever), timer_wake_(ex_, kForever),
      keepalive_timer_(ex_) {
  // Reserves a full write buffer plus room for extra headers, so most turns never regrow `wbuf_`.
  wbuf_.reserve(kWriteBufferSize + 64 * kHeaderSize);
}

Session::~Session() {
  // Chunks on the free list belong to the session and are released here.
  for (auto* c : free_chunks_) delete[] c;
}

// Each loop's completion handler ignores a normal end, signalled by a null `exception_ptr`. For an
// exception it logs the text and ends the session with that text as the reason. The keep-alive
// loop is spawned only when keep-alive is enabled.
void Session::start() {
  auto self = shared_from_this();
  auto report = [self](const char* what) {
    return [self, what](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        self->log(fmt::format("[ERR] yamux: {} loop failed: {}", what, ex.what()));
        self->shutdown(Error::New(ex.what()), false, GoAwayCode::InternalError);
      }
    };
  };
  asio::co_spawn(
      ex_, [self]() { return self->recvLoop(); }, report("receive"));
  asio::co_spawn(
      ex_, [self]() { return self->sendLoop(); }, report("send"));
  asio::co_spawn(
      ex_, [self]() { return self->timerLoop(); }, report("timer"));
  if (config_.enable_keep_alive)
    asio::co_spawn(
        ex_, [self]() { return self->keepAliveLoop(); }, report("keep-alive"));
}

void Session::log(std::string_view line) {
  if (config_.log_output) config_.log_output(line);
}

// ---------------------------------------------------------------------------------------------
// Opening and accepting

asio::awaitable<Result<std::shared_ptr<Stream>>> Session::openStream() {
  // `conn_err_` is set only for genuine connection failures (see `exitErr`), so callers see the
  // I/O error when there was one and `SessionShutdown` otherwise.
  if (closed_) co_return conn_err_ ? toError(conn_err_) : errorOf(Errc::SessionShutdown);
  if (remote_goaway_) co_return errorOf(Errc::RemoteGoAway);
  auto self = shared_from_this();
  // `syn_inflight_` counts streams opened but not yet acknowledged. With the default backlog of
  // 256, the 257th concurrent open waits here.
  if (syn_inflight_ < config_.accept_backlog) {
    ++syn_inflight_;
  } else {
    // Each opener waits on a timer of its own and is handed a place when an acknowledgement
    // frees one, oldest first: a shared signal would wake every waiting opener per
    // acknowledgement, and a relay that asks for many work connections at once can leave
    // thousands of them waiting.
    SynWaiter w{asio::steady_timer(ex_, kForever)};
    // `w` lives in this coroutine frame. Its pointer leaves `syn_waiters_` through `wakeOpener`,
    // or through the erase below when the wait ends another way, so the deque never keeps a
    // pointer past this frame.
    syn_waiters_.push_back(&w);
    co_await w.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // `woken` stays false only when the wait ended without `wakeOpener`, for example because this
    // coroutine was cancelled.
    if (!w.woken) std::erase(syn_waiters_, &w);
    // `shutdown` wakes every opener through `wakeOpener` without giving out a real place, so
    // nothing is released on this path.
    if (closed_) co_return errorOf(Errc::SessionShutdown);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (!w.woken || cs.cancelled() != asio::cancellation_type::none) {
      // A place was handed over just as this opener gave up, so it is passed on. Dropping it would
      // leave `syn_inflight_` one too high for good.
      if (w.woken) releaseSynPlace();
      co_return ostrel::base::ioError(asio::error::operation_aborted);
    }
  }
  // A Go Away may have arrived while this opener waited, so the place it holds is given back.
  if (remote_goaway_) {
    releaseSynPlace();
    co_return errorOf(Errc::RemoteGoAway);
  }
  std::uint32_t id = next_id_;
  // The last ids that pass are 0xFFFFFFFD for a client and 0xFFFFFFFC for a server. The next open
  // gets `StreamsExhausted`, and its place is returned.
  if (id >= 0xFFFFFFFFu - 1) {
    releaseSynPlace();
    co_return errorOf(Errc::StreamsExhausted);
  }
  next_id_ += 2;

  // The stream is in `streams_` before its SYN is queued, so the peer's answer finds it.
  auto s = std::make_shared<Stream>(self, id, StreamState::Init);
  streams_.emplace(id, s);
  // `inflight_` ties the place to this stream. `establishStream` or `removeStream` clears the flag
  // and returns the place exactly once.
  s->inflight_ = true; // holds the place taken above
  if (config_.stream_open_timeout.count() > 0) {
    s->open_deadline_ = Clock::now() + config_.stream_open_timeout;
    // If this deadline passes before an ACK arrives, `timerLoop` shuts down the whole session, not
    // just this stream.
    scheduleTimeout(s->open_deadline_, id);
  }
  s->sendWindowUpdate(); // carries SYN
  co_return s;
}

asio::awaitable<Result<std::shared_ptr<Stream>>> Session::acceptStream() {
  auto self = shared_from_this();
  // This is a loop because a woken acceptor may find the queue already emptied by another
  // acceptor, or may have been woken by `shutdown`.
  while (accept_queue_.empty()) {
    if (closed_) co_return close_err_;
    bool ok = co_await waitSignal(accept_wake_);
    // If this coroutine was cancelled while the session is still open, the call ends with
    // `operation_aborted`. After a close, the next pass returns `close_err_`.
    if (!ok && !closed_) co_return ostrel::base::ioError(asio::error::operation_aborted);
  }
  auto s = std::move(accept_queue_.front());
  accept_queue_.pop_front();
  s->sendWindowUpdate(); // carries ACK
  co_return s;
}

// Returns an error only for faults that must end the session. Refused streams are answered with
// RST and reported as success, so the session carries on.
error_code Session::incomingStream(std::uint32_t id) {
  // Once a Go Away has been sent or the session is shutting down, every new stream is reset.
  if (local_goaway_) {
    queueControl(Header::make(FrameType::WindowUpdate, flag::RST, id, 0));
    return {};
  }
  // Id 0 is kept for session-level frames; Ping and Go Away are sent with stream id 0.
  if (id == 0) {
    log("[ERR] yamux: stream opened with id 0");
    return Errc::UnexpectedFlag;
  }
  if (streams_.contains(id)) {
    log("[ERR] yamux: duplicate stream declared");
    return Errc::DuplicateStream;
  }
  // Only streams still waiting in `accept_queue_` count toward the backlog.
  if (accept_queue_.size() >= static_cast<std::size_t>(config_.accept_backlog)) {
    log("[WARN] yamux: backlog exceeded, forcing connection reset");
    queueControl(Header::make(FrameType::WindowUpdate, flag::RST, id, 0));
    return {};
  }
  auto s = std::make_shared<Stream>(shared_from_this(), id, StreamState::SYNReceived);
  streams_.emplace(id, s);
  accept_queue_.push_back(std::move(s));
  wake(accept_wake_);
  return {};
}

// Clearing `inflight_` first makes a repeated call do nothing, so the place is released once. A
// zero `time_point` means no deadline is set.
void Session::establishStream(Stream& s) {
  if (!s.inflight_) return;
  s.inflight_ = false;
  releaseSynPlace();
  if (s.open_deadline_ != Clock::time_point{}) {
    cancelTimeout(s.open_deadline_, s.id_);
    s.open_deadline_ = {};
  }
}

// With no waiter the count drops by one. With a waiter the count stays the same, because the place
// moves straight to that opener.
void Session::releaseSynPlace() {
  if (syn_waiters_.empty()) {
    --syn_inflight_;
    return;
  }
  // The place passes straight to the oldest waiter, so an opener arriving meanwhile cannot take
  // it first.
  wakeOpener();
}

// Requires `syn_waiters_` to be non-empty. Cancelling the timer completes the waiter's
// `async_wait`, and it then reads `woken`.
void Session::wakeOpener() {
  SynWaiter* w = syn_waiters_.front();
  syn_waiters_.pop_front();
  w->woken = true;
  w->timer.cancel();
}

// The `shared_ptr` is moved out before the erase, so the stream stays alive while its place is
// returned and both of its deadlines are removed from `timeouts_`.
void Session::removeStream(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto s = std::move(it->second);
  streams_.erase(it);
  if (s->inflight_) {
    s->inflight_ = false;
    releaseSynPlace();
  }
  if (s->open_deadline_ != Clock::time_point{}) cancelTimeout(s->open_deadline_, id);
  if (s->close_deadline_ != Clock::time_point{}) cancelTimeout(s->close_deadline_, id);
  s->open_deadline_ = {};
  s->close_deadline_ = {};
}

// ---------------------------------------------------------------------------------------------
// Ping, Go Away, close

asio::awaitable<Result<Session::Clock::duration>> Session::ping() {
  if (closed_) co_return errorOf(Errc::SessionShutdown);
  auto self = shared_from_this();
  // The id travels in the length field. `handlePing` erases the entry and cancels the timer when
  // the ACK comes back, so an answer shows up as a missing entry.
  std::uint32_t id = ping_id_++;
  // The answer must arrive within `connection_write_timeout`, measured from now.
  asio::steady_timer t(ex_, Clock::now() + config_.connection_write_timeout);
  pings_[id] = &t;
  auto start = Clock::now();
  queueControl(Header::make(FrameType::Ping, flag::SYN, 0, id));
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  auto it = pings_.find(id);
  bool answered = it == pings_.end();
  if (!answered) pings_.erase(it);
  // `shutdown` also clears `pings_`, so this check must come before the `answered` test, or a
  // closed session would report a round-trip time.
  if (closed_) co_return errorOf(Errc::SessionShutdown);
  if (answered) co_return Clock::now() - start;
  // No error means the timer expired on its own, which gives `Timeout`. An error with the entry
  // still present means the wait was cancelled from outside.
  if (!ec) co_return errorOf(Errc::Timeout);
  co_return ostrel::base::ioError(asio::error::operation_aborted);
}

// Only new incoming streams are refused after this, through `local_goaway_`; existing streams and
// the session stay open.
void Session::goAway() {
  if (closed_) return;
  local_goaway_ = true;
  queueControl(
      Header::make(FrameType::GoAway, 0, 0, static_cast<std::uint32_t>(GoAwayCode::Normal)));
}

void Session::close() {
  shutdown(errorOf(Errc::SessionShutdown), true, GoAwayCode::Normal);
}

void Session::closeWith(Error reason) {
  if (!reason) reason = errorOf(Errc::SessionShutdown);
  shutdown(std::move(reason), true, GoAwayCode::Normal);
}

// Only the first real I/O failure is kept in `conn_err_`. End of stream, aborts and the
// multiplexer's own kinds are left out, so they never show up as connection errors.
void Session::exitErr(const error_code& ec, bool send_goaway, GoAwayCode code) {
  if (!closed_ && ec != asio::error::eof && ec != asio::error::operation_aborted &&
      ec.category() != muxCategory())
    conn_err_ = ec;
  shutdown(toError(ec), send_goaway, code);
}

// Safe to call again: after the first call every later one returns at once.
void Session::shutdown(Error reason, bool send_goaway, GoAwayCode code) {
  if (closed_) return;
  closed_ = true;
  close_err_ = std::move(reason);
  local_goaway_ = true;

  // Everything not yet written is dropped; only the Go Away still goes out.
  control_.clear();
  ready_.clear();
  // When `conn_closed_` is already set, a failing loop has closed the connection, so no Go Away
  // can be sent.
  if (send_goaway && !conn_closed_)
    control_.push_back(Header::make(FrameType::GoAway, 0, 0, static_cast<std::uint32_t>(code)));

  // A Data frame cut short by the end of the connection leaves its stream here; it holds the
  // session, so keeping it would keep both alive.
  payload_stream_.reset();
  payload_left_ = 0;
  // The map is moved to a local, so anything `forceClose` triggers sees an empty `streams_` while
  // the streams themselves stay alive for the loop.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) s->forceClose(conn_err_);
  for (auto& s : accept_queue_) s->forceClose(conn_err_);
  accept_queue_.clear();
  timeouts_.clear();
  // Cancelling each ping timer lets its `ping` coroutine wake and see `closed_`.
  for (auto& [id, t] : pings_) t->cancel();
  pings_.clear();

  wake(accept_wake_);
  while (!syn_waiters_.empty()) wakeOpener();
  wake(closed_wake_);
  keepalive_timer_.cancel();
  // With no Go Away queued, the connection is closed here. Otherwise `sendLoop` writes the Go Away
  // first and then closes it.
  if (control_.empty()) {
    conn_closed_ = true;
    conn_->close();
  }
  // The send loop writes the Go Away (bounded by the write watchdog) and closes the connection.
  wake(send_wake_);
  wake(timer_wake_);
}

// Returns once the session is closed, or early when the waiting coroutine itself is cancelled.
asio::awaitable<void> Session::waitClosed() {
  auto self = shared_from_this();
  while (!closed_) {
    if (!co_await waitSignal(closed_wake_)) co_return;
  }
}

// ---------------------------------------------------------------------------------------------
// Send side

void Session::queueControl(const Header& h) {
  // Frames queued after close are dropped. Each turn, control headers go out ahead of stream
  // frames.
  if (closed_) return;
  control_.push_back(h);
  wake(send_wake_);
}

// `queued_` keeps each stream in `ready_` at most once, however often it becomes ready.
void Session::markReady(const std::shared_ptr<Stream>& s) {
  if (closed_ || s->queued_) return;
  s->queued_ = true;
  ready_.push_back(s);
  wake(send_wake_);
}

// Bytes staged back to back merge into one piece; two 12-byte headers staged from offset 0 form
// one piece of 24 bytes. Pieces keep offsets rather than pointers, so a reallocation of `wbuf_`
// cannot break them, but the returned pointer is valid only until the next `stage`.
std::uint8_t* Session::stage(std::size_t n) {
  std::size_t at = wbuf_.size();
  wbuf_.resize(at + n);
  out_bytes_ += n;
  if (!pieces_.empty() && !pieces_.back().data && pieces_.back().at + pieces_.back().size == at)
    pieces_.back().size += n;
  else
    pieces_.push_back(OutPiece{nullptr, at, n});
  return wbuf_.data() + at;
}

// Points a piece at the caller's bytes without copying. Those bytes must stay valid until the
// write ends, which is when `sendLoop` unpins the entries in `pinned_`.
void Session::refer(const std::uint8_t* data, std::size_t n) {
  out_bytes_ += n;
  pieces_.push_back(OutPiece{data, 0, n});
}

asio::awaitable<void> Session::sendLoop() {
  auto self = shared_from_this();
  for (;;) {
    wbuf_.clear();
    pieces_.clear();
    out_bytes_ = 0;
    for (const auto& h : control_) encodeHeader(h, stage(kHeaderSize));
    control_.clear();
    if (closed_) {
      // Final flush of the Go Away, then the connection goes.
      if (!conn_closed_ && !wbuf_.empty()) {
        writing_ = true;
        write_started_ = Clock::now();
        // The final write gets its own watchdog deadline, so a stuck peer cannot hold the close
        // open.
        timer_wake_.expires_at(write_started_ + config_.connection_write_timeout);
        co_await asio::async_write(*conn_, asio::buffer(wbuf_),
                                   asio::as_tuple(asio::use_awaitable));
        writing_ = false;
      }
      if (!conn_closed_) {
        conn_closed_ = true;
        conn_->close();
      }
      wake(timer_wake_);
      co_return;
    }
    // Streams take turns: each one produces into the remaining room, and one with more to send
    // goes back to the end of the queue. The turn stops once another header would not fit; at
    // 262,140 bytes, adding 12 reaches 262,152, which is not below 262,144.
    while (!ready_.empty() && out_bytes_ + kHeaderSize < kWriteBufferSize) {
      auto s = std::move(ready_.front());
      ready_.pop_front();
      s->queued_ = false;
      if (s->produce(kWriteBufferSize - out_bytes_)) {
        s->queued_ = true;
        ready_.push_back(std::move(s));
      }
    }
    // With nothing to send, the loop sleeps until `queueControl`, `markReady` or `shutdown`
    // signals it.
    if (out_bytes_ == 0) {
      co_await waitSignal(send_wake_);
      continue;
    }
    out_.clear();
    // The buffer list is built only after all staging, because `stage` may have moved `wbuf_`.
    for (const auto& p : pieces_) out_.emplace_back(p.data ? p.data : wbuf_.data() + p.at, p.size);
    writing_ = true;
    write_started_ = Clock::now();
    auto deadline = write_started_ + config_.connection_write_timeout;
    // This only ever moves the wake-up earlier; `timerLoop` sets the next expiry itself.
    if (deadline < timer_wake_.expiry()) timer_wake_.expires_at(deadline);
    auto [ec, n] =
        co_await asio::async_write(*conn_, out_, writeAll, asio::as_tuple(asio::use_awaitable));
    writing_ = false;
    // Done or failed, the connection reads the writers' buffers no more.
    auto pinned = std::move(pinned_);
    pinned_.clear();
    for (auto& s : pinned) s->unpin();
    // A failed write closes the connection before `exitErr` runs, and no Go Away is sent because
    // the connection cannot carry it. If the session is already closed, for example by the write
    // watchdog, nothing more is done.
    if (ec) {
      if (!closed_) {
        log(fmt::format("[ERR] yamux: Failed to write frames: {}", ec.message()));
        conn_closed_ = true;
        conn_->close();
        exitErr(ec, false, GoAwayCode::Normal);
      }
      co_return;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Receive side

asio::awaitable<void> Session::recvLoop() {
  auto self = shared_from_this();
  rbuf_.resize(kReadBufferSize);
  // A connection that can say what it has at hand is read frame by frame: payloads then land
  // where they belong instead of passing through rbuf_, and only a wait for more reads into it,
  // no further than the end of the current header or payload.
  const bool at_hand = conn_->readsNow();
  for (;;) {
    std::size_t want = rbuf_.size();
    if (at_hand) {
      // Handles every byte available at once, without waiting. Errors come only from frame
      // handling.
      if (auto herr = readAtHand()) {
        bool proto = isProtocolError(herr);
        exitErr(herr, proto, GoAwayCode::ProtocolError);
        co_return;
      }
      if (closed_) co_return;
      // A stream's reader can take its data, so the loop yields once through `post` and then
      // drains again before it blocks.
      if (let_reader_run_) {
        let_reader_run_ = false;
        co_await asio::post(ex_, asio::use_awaitable);
        if (closed_) co_return;
        continue;
      }
      // Reads are limited to the rest of the current payload (at most the size of `rbuf_`) or the
      // rest of the header; with 5 header bytes already in, at most 7 are read.
      want = payload_left_ > 0 ? std::min<std::size_t>(payload_left_, rbuf_.size())
                               : kHeaderSize - hdr_have_;
    }
    auto [ec, n] = co_await conn_->async_read_some(asio::buffer(rbuf_.data(), want),
                                                   asio::as_tuple(asio::use_awaitable));
    if (closed_) co_return;
    if (ec) {
      // End of stream and aborts are normal ends and are not logged.
      if (ec != asio::error::eof && ec != asio::error::operation_aborted)
        log(fmt::format("[ERR] yamux: Failed to read header: {}", ec.message()));
      conn_closed_ = true;
      conn_->close();
      exitErr(ec, false, GoAwayCode::Normal);
      co_return;
    }
    const std::uint8_t* p = rbuf_.data();
    const std::uint8_t* end = p + n;
    // A header split across reads is gathered in `hdr_buf_`, with `hdr_have_` counting the bytes
    // so far. Payload bytes go to `payload_stream_`, or are dropped when it is empty.
    while (p < end && !closed_) {
      if (payload_left_ > 0) {
        std::size_t k = std::min<std::size_t>(payload_left_, end - p);
        payload_left_ -= static_cast<std::uint32_t>(k);
        onPayload(p, k);
        p += k;
        if (payload_left_ == 0) payload_stream_.reset();
        continue;
      }
      std::size_t k = std::min<std::size_t>(kHeaderSize - hdr_have_, end - p);
      std::memcpy(hdr_buf_ + hdr_have_, p, k);
      hdr_have_ += k;
      p += k;
      // An incomplete header waits for the next read.
      if (hdr_have_ < kHeaderSize) break;
      hdr_have_ = 0;
      // `onHeader` may set `payload_left_`, so the bytes that follow in the same buffer are
      // treated as that frame's payload.
      if (auto herr = onHeader(decodeHeader(hdr_buf_))) {
        bool proto = isProtocolError(herr);
        exitErr(herr, proto, GoAwayCode::ProtocolError);
        co_return;
      }
    }
  }
}

// Returns an empty code when nothing more is available now, when a reader should run first, or
// when the session closed. An error comes only from `onHeader`.
error_code Session::readAtHand() {
  while (!closed_) {
    if (payload_left_ == 0) {
      std::size_t n = conn_->readNow(asio::buffer(hdr_buf_ + hdr_have_, kHeaderSize - hdr_have_));
      if (n == 0) return {};
      hdr_have_ += n;
      if (hdr_have_ < kHeaderSize) continue;
      hdr_have_ = 0;
      if (auto herr = onHeader(decodeHeader(hdr_buf_))) return herr;
      continue;
    }
    // Stops before copying more, so the stream's reader gets to run; `recvLoop` yields once and
    // then calls this again.
    if (payload_stream_ && payload_stream_->readerMayReturn()) {
      let_reader_run_ = true;
      return {};
    }
    asio::mutable_buffer dst;
    if (payload_stream_) dst = payload_stream_->receiveTarget(payload_left_);
    // Dropped bytes (no stream, or one closed by its user) still have to be read.
    if (dst.size() == 0)
      dst = asio::buffer(rbuf_.data(), std::min<std::size_t>(payload_left_, rbuf_.size()));
    std::size_t n = conn_->readNow(dst);
    if (n == 0) return {};
    payload_left_ -= static_cast<std::uint32_t>(n);
    if (payload_stream_) payload_stream_->received(n);
    if (payload_left_ == 0) payload_stream_.reset();
  }
  return {};
}

// With no target stream the bytes are simply skipped; `recvLoop` has already counted them against
// `payload_left_`.
void Session::onPayload(const std::uint8_t* data, std::size_t n) {
  if (!payload_stream_) return; // discarded
  payload_stream_->deliver(data, n);
}

error_code Session::onHeader(const Header& h) {
  if (h.version != kProtoVersion) {
    log(fmt::format("[ERR] yamux: Invalid protocol version: {}", h.version));
    return Errc::InvalidVersion;
  }
  switch (h.type) {
  case static_cast<std::uint8_t>(FrameType::Data):
  case static_cast<std::uint8_t>(FrameType::WindowUpdate):
    return handleStreamMessage(h);
  case static_cast<std::uint8_t>(FrameType::Ping):
    return handlePing(h);
  case static_cast<std::uint8_t>(FrameType::GoAway):
    return handleGoAway(h);
  default:
    log(fmt::format("[ERR] yamux: Invalid message type: {}", h.type));
    return Errc::InvalidMsgType;
  }
}

// SYN is handled first, so a frame that opens a stream can also carry data or a window increment
// for it.
error_code Session::handleStreamMessage(const Header& h) {
  std::uint32_t id = h.stream_id;
  bool is_data = h.frameType() == FrameType::Data;
  if (h.has(flag::SYN)) {
    if (auto ec = incomingStream(id)) return ec;
  }
  auto it = streams_.find(id);
  if (it == streams_.end()) {
    // Data for an unknown stream, including one just refused with RST, still sets `payload_left_`,
    // so its bytes are read and thrown away rather than parsed as headers.
    if (is_data && h.length > 0) {
      log(fmt::format("[WARN] yamux: Discarding data for stream: {}", id));
      payload_left_ = h.length;
      payload_stream_.reset();
    } else {
      log(fmt::format("[WARN] yamux: frame for missing stream: {}", h.describe()));
    }
    return {};
  }
  auto s = it->second;
  if (auto ec = s->processFlags(h.flags)) return ec;
  if (!is_data) {
    // For a Window Update, the length field is the increment to the send window.
    s->incrSendWindow(h.length);
    return {};
  }
  if (h.length == 0) return {};
  // A frame larger than the remaining window is a protocol fault. With 1000 bytes of window left,
  // a 1500-byte frame ends the session.
  if (h.length > s->recv_window_) {
    log(fmt::format("[ERR] yamux: receive window exceeded (stream: {}, remain: {}, recv: {})", id,
                    s->recv_window_, h.length));
    return Errc::RecvWindowExceeded;
  }
  // The window is charged even for a reset stream, whose bytes are then dropped.
  s->recv_window_ -= h.length;
  payload_left_ = h.length;
  if (s->state_ == StreamState::Reset) {
    payload_stream_.reset();
  } else {
    s->frame_left_ = h.length;
    payload_stream_ = std::move(s);
  }
  return {};
}

error_code Session::handlePing(const Header& h) {
  if (h.has(flag::SYN)) {
    // The opaque value comes back unchanged with ACK.
    queueControl(Header::make(FrameType::Ping, flag::ACK, 0, h.length));
    return {};
  }
  // Answers that are late or unknown find no entry and are ignored.
  auto it = pings_.find(h.length);
  if (it != pings_.end()) {
    it->second->cancel();
    pings_.erase(it);
  }
  return {};
}

error_code Session::handleGoAway(const Header& h) {
  // A Normal code only stops new opens, which then fail with `RemoteGoAway`. Every other code ends
  // the session, and no Go Away is sent back.
  switch (h.length) {
  case static_cast<std::uint32_t>(GoAwayCode::Normal):
    remote_goaway_ = true;
    return {};
  case static_cast<std::uint32_t>(GoAwayCode::ProtocolError):
    log("[ERR] yamux: received protocol error go away");
    return Errc::RemoteProtocolError;
  case static_cast<std::uint32_t>(GoAwayCode::InternalError):
    log("[ERR] yamux: received internal error go away");
    return Errc::RemoteInternalError;
  default:
    log("[ERR] yamux: received unexpected go away");
    return Errc::UnexpectedGoAway;
  }
}

// ---------------------------------------------------------------------------------------------
// Time-outs and keep-alive

void Session::scheduleTimeout(Clock::time_point when, std::uint32_t id) {
  // `timeouts_` is ordered by time, so its first entry is the earliest. Moving the expiry earlier
  // cancels the pending wait in `timerLoop`, which then sets the next expiry itself.
  timeouts_.emplace(when, id);
  if (when < timer_wake_.expiry()) timer_wake_.expires_at(when);
}

// Removes only an exact (time, id) pair; any other pair leaves the set unchanged.
void Session::cancelTimeout(Clock::time_point when, std::uint32_t id) {
  timeouts_.erase({when, id});
}

// Runs until the connection is closed rather than the session, so the watchdog still covers the
// final Go Away write.
asio::awaitable<void> Session::timerLoop() {
  auto self = shared_from_this();
  while (!conn_closed_) {
    co_await timer_wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (conn_closed_) break;
    auto now = Clock::now();
    // Closing the connection makes the stuck `async_write` fail. `sendLoop` then sees `closed_`
    // and returns.
    if (writing_ && now - write_started_ >= config_.connection_write_timeout) {
      log("[ERR] yamux: connection write timeout");
      conn_closed_ = true;
      conn_->close();
      exitErr(Errc::ConnectionWriteTimeout, false, GoAwayCode::Normal);
      break;
    }
    while (!closed_ && !timeouts_.empty() && timeouts_.begin()->first <= now) {
      auto [when, id] = *timeouts_.begin();
      timeouts_.erase(timeouts_.begin());
      auto it = streams_.find(id);
      // The stream was removed before its deadline came due, so the stale entry is skipped.
      if (it == streams_.end()) continue;
      auto s = it->second;
      // The stored deadline must match the entry, so that an open entry and a close entry for the
      // same id are told apart.
      if (s->inflight_ && s->open_deadline_ == when) {
        log(fmt::format("[ERR] yamux: aborted stream open (stream: {}): i/o deadline reached", id));
        shutdown(errorOf(Errc::Timeout), true, GoAwayCode::Normal);
        break;
      }
      if (s->close_deadline_ == when) s->closeTimedOut();
    }
    auto next = kForever;
    if (!timeouts_.empty()) next = timeouts_.begin()->first;
    if (writing_) next = std::min(next, write_started_ + config_.connection_write_timeout);
    // The timer is re-armed for the earlier of the next stream deadline and the write watchdog, or
    // for never when there is neither.
    timer_wake_.expires_at(next);
  }
}

asio::awaitable<void> Session::keepAliveLoop() {
  auto self = shared_from_this();
  while (!closed_) {
    keepalive_timer_.expires_after(config_.keep_alive_interval);
    // `shutdown` cancels this timer, so a closing session ends the loop without waiting out the
    // interval.
    co_await keepalive_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (closed_) co_return;
    auto r = co_await ping();
    // Any failed ping ends the session as a keep-alive timeout and sends a Normal Go Away.
    if (!r.ok()) {
      if (closed_) co_return;
      log(fmt::format("[ERR] yamux: keepalive failed: {}", r.error()));
      shutdown(errorOf(Errc::KeepAliveTimeout), true, GoAwayCode::Normal);
      co_return;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Receive buffer chunks

std::uint8_t* Session::allocChunk() {
  // The most recently freed chunk is reused first. Otherwise a new chunk of `kChunkSize` bytes is
  // allocated, which the caller hands back through `freeChunk`.
  if (!free_chunks_.empty()) {
    auto* c = free_chunks_.back();
    free_chunks_.pop_back();
    return c;
  }
  return new std::uint8_t[kChunkSize];
}

void Session::freeChunk(std::uint8_t* c) {
  if (free_chunks_.size() < kMaxFreeChunks) {
    free_chunks_.push_back(c);
  } else {
    delete[] c;
  }
}

} // namespace vorn::mux
