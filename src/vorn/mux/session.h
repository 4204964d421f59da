// A yamux session over one reliable ordered connection (TCP, TLS, a test pipe), split into many
// independent streams. Both roles: the client opens odd stream ids, the server even ones; either
// side may open and accept.
//
// One receive loop parses frames and dispatches them by type; one send loop owns every write to
// the connection, coalescing control frames and the data of ready streams into large writes; a
// keep-alive loop pings; a timer loop enforces the stream open and close time-outs and the
// connection write time-out. close() is the one way down: it keeps the first reason, tells the
// peer with Go Away, closes the connection and wakes every waiter.
//
// All operations run on the connection's executor (the I/O thread); there are no locks. The
// loops keep the session alive until it is closed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "base/any_stream.h"
#include "base/error.h"
#include "vorn/mux/config.h"
#include "vorn/mux/const.h"
#include "vorn/mux/stream.h"

namespace vorn::mux {

class Session : public std::enable_shared_from_this<Session> {
public:
  using executor_type = boost::asio::any_io_executor;
  using Clock = std::chrono::steady_clock;
  // Receive buffers of streams are built from chunks of this size, pooled per session.
  static constexpr std::size_t kChunkSize = 16 * 1024;

  // Start a session over conn. Fail only on an invalid configuration (conn is then closed).
  static ostrel::base::Result<std::shared_ptr<Session>> Client(ostrel::base::AnyStreamPtr conn,
                                                               Config config = DefaultConfig());
  static ostrel::base::Result<std::shared_ptr<Session>> Server(ostrel::base::AnyStreamPtr conn,
                                                               Config config = DefaultConfig());

  Session(ostrel::base::AnyStreamPtr conn, Config config, bool client);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  executor_type get_executor() { return ex_; }
  const Config& config() const { return config_; }
  bool isClient() const { return client_; }

  // Opens a stream: the SYN goes out at once and data may be written before the peer answers.
  // Waits only while accept_backlog of our streams await the peer's ACK. Fails with "session
  // shutdown", "remote end is not accepting connections" or "streams exhausted".
  boost::asio::awaitable<ostrel::base::Result<std::shared_ptr<Stream>>> openStream();
  // Waits for the next stream opened by the peer and acknowledges it. Fails with the reason the
  // session ended.
  boost::asio::awaitable<ostrel::base::Result<std::shared_ptr<Stream>>> acceptStream();
  // Round trip of one Ping; fails with "i/o deadline reached" after the write time-out.
  boost::asio::awaitable<ostrel::base::Result<Clock::duration>> ping();

  // Tells the peer that we accept no more streams; the session stays up.
  void goAway();
  // Ends the session with "session shutdown". Idempotent.
  void close();
  // Ends the session with the given reason (the first reason is kept).
  void closeWith(ostrel::base::Error reason);

  bool isClosed() const { return closed_; }
  // Why the session ended; empty while it is open.
  const ostrel::base::Error& closeError() const { return close_err_; }
  // Completes when the session has ended (or the waiting coroutine is cancelled).
  boost::asio::awaitable<void> waitClosed();
  std::size_t numStreams() const { return streams_.size(); }

private:
  friend class Stream;

  void start();
  boost::asio::awaitable<void> recvLoop();
  boost::asio::awaitable<void> sendLoop();
  boost::asio::awaitable<void> keepAliveLoop();
  boost::asio::awaitable<void> timerLoop();

  // Frame handling; a returned error ends the session.
  boost::system::error_code onHeader(const Header& h);
  boost::system::error_code handleStreamMessage(const Header& h);
  boost::system::error_code handlePing(const Header& h);
  boost::system::error_code handleGoAway(const Header& h);
  boost::system::error_code incomingStream(std::uint32_t id);
  void onPayload(const std::uint8_t* data, std::size_t n);
  // Takes the frames the connection has at hand, each payload read straight into its reader's
  // buffer or its stream's receive buffer. Returns an error that ends the session.
  boost::system::error_code readAtHand();

  // Ends the session. goaway: the code sent to the peer first, when the connection still works.
  void shutdown(ostrel::base::Error reason, bool send_goaway, GoAwayCode code);
  void exitErr(const boost::system::error_code& ec, bool send_goaway, GoAwayCode code);

  // --- used by streams ---
  void queueControl(const Header& h);
  void markReady(const std::shared_ptr<Stream>& s);
  void removeStream(std::uint32_t id);
  void establishStream(Stream& s);
  void scheduleTimeout(Clock::time_point when, std::uint32_t id);
  void cancelTimeout(Clock::time_point when, std::uint32_t id);
  void log(std::string_view line);
  void wake(boost::asio::steady_timer& t) { t.cancel(); }
  // Frees a place among our unacknowledged streams, or hands it to the oldest waiting opener.
  void releaseSynPlace();
  void wakeOpener();
  // Next connection write: n bytes copied into the session's buffer (returned pointer, valid
  // until the next call), or a caller's bytes referred to where they are.
  std::uint8_t* stage(std::size_t n);
  void refer(const std::uint8_t* data, std::size_t n);
  // Keeps a stream whose caller's bytes the next connection write refers to until it is over.
  void pin(std::shared_ptr<Stream> s) { pinned_.push_back(std::move(s)); }
  std::uint8_t* allocChunk();
  void freeChunk(std::uint8_t* c);

  executor_type ex_;
  ostrel::base::AnyStreamPtr conn_;
  Config config_;
  bool client_;
  std::uint32_t next_id_;

  bool closed_ = false;
  bool conn_closed_ = false;
  ostrel::base::Error close_err_;
  // The connection error that ended the session; empty for an orderly end or a clean EOF.
  boost::system::error_code conn_err_;
  bool local_goaway_ = false;
  bool remote_goaway_ = false;

  std::unordered_map<std::uint32_t, std::shared_ptr<Stream>> streams_;
  // Places taken among our unacknowledged streams (at most accept_backlog), including places
  // handed to woken openers that have not yet sent their SYN.
  int syn_inflight_ = 0;
  // Openers waiting for a place among the unacknowledged streams, oldest first.
  struct SynWaiter {
    boost::asio::steady_timer timer;
    bool woken = false;
  };
  std::deque<SynWaiter*> syn_waiters_;
  std::deque<std::shared_ptr<Stream>> accept_queue_;

  // Send side: control frames go first, then data of ready streams in turn.
  std::vector<Header> control_;
  std::deque<std::shared_ptr<Stream>> ready_;
  // One connection write: pieces of wbuf_ (data == nullptr, at an offset) and of callers'
  // buffers, in order.
  struct OutPiece {
    const std::uint8_t* data;
    std::size_t at;
    std::size_t size;
  };
  FrameBuffer wbuf_;
  std::vector<OutPiece> pieces_;
  std::vector<boost::asio::const_buffer> out_;
  std::size_t out_bytes_ = 0;
  std::vector<std::shared_ptr<Stream>> pinned_;
  bool writing_ = false;
  Clock::time_point write_started_{};

  // Receive side.
  std::vector<std::uint8_t> rbuf_;
  std::uint8_t hdr_buf_[kHeaderSize];
  std::size_t hdr_have_ = 0;
  std::uint32_t payload_left_ = 0;
  std::shared_ptr<Stream> payload_stream_;
  // The payload at hand is for a stream whose reader was just answered: the reader gets a turn
  // first, so that it waits again with its buffer for it.
  bool let_reader_run_ = false;

  // Pings in flight: id -> the waiting timer (null once answered).
  std::uint32_t ping_id_ = 0;
  std::map<std::uint32_t, boost::asio::steady_timer*> pings_;

  // Stream open/close deadlines and the write watchdog share one timer.
  std::set<std::pair<Clock::time_point, std::uint32_t>> timeouts_;

  // Broadcast signals: cancel() wakes every coroutine waiting on them.
  boost::asio::steady_timer send_wake_;
  boost::asio::steady_timer accept_wake_;
  boost::asio::steady_timer closed_wake_;
  boost::asio::steady_timer timer_wake_;
  boost::asio::steady_timer keepalive_timer_;

  std::vector<std::uint8_t*> free_chunks_;
};

} // namespace vorn::mux
