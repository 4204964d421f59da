// An in-memory connected pair of base::Streams for protocol tests, with fault injection (fail
// the Nth read or write, cap what one read returns) and a record of every write, plus a helper
// that runs a coroutine to completion on an io_context with a generous deadline.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/stream.h"

namespace ostrel::base {
// Lets test assertions print errors.
inline std::ostream& operator<<(std::ostream& o, const Error& e) {
  return o << (e ? e.message() : std::string("<nil>"));
}
} // namespace ostrel::base

namespace vorn::testing {

namespace asio = boost::asio;
using ostrel::base::Error;
using ostrel::base::IoResult;

struct MemFaults {
  int fail_read_at = 0;     // the Nth read (1-based) fails with read_error; 0: never
  int fail_write_at = 0;    // the Nth write fails with write_error; 0: never
  std::size_t max_read = 0; // cap on bytes per read (0: none)
  Error read_error = Error::New("injected read failure");
  Error write_error = Error::New("injected write failure");
};

class MemStream;

// Shared state of a pair: one byte queue per direction.
struct MemPipe {
  explicit MemPipe(asio::any_io_executor ex)
      : wake{asio::steady_timer(ex, asio::steady_timer::time_point::max()),
             asio::steady_timer(ex, asio::steady_timer::time_point::max())} {}
  std::deque<std::byte> q[2];   // q[i]: bytes readable by side i
  bool eof[2] = {false, false}; // no more bytes will arrive for side i
  bool closed[2] = {false, false};
  asio::steady_timer wake[2];
};

class MemStream final : public ostrel::base::Stream {
public:
  MemStream(std::shared_ptr<MemPipe> p, int side) : p_(std::move(p)), side_(side) {}
  ~MemStream() override { close(); }

  asio::awaitable<IoResult> read(std::span<std::byte> buf) override {
    ++reads;
    if (faults.fail_read_at != 0 && reads == faults.fail_read_at)
      co_return IoResult{0, faults.read_error};
    for (;;) {
      if (p_->closed[side_]) co_return IoResult{0, ostrel::base::ErrClosed()};
      auto& q = p_->q[side_];
      if (!q.empty()) {
        std::size_t n = std::min(buf.size(), q.size());
        if (faults.max_read != 0) n = std::min(n, faults.max_read);
        std::copy_n(q.begin(), n, buf.begin());
        q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(n));
        co_return IoResult{n, Error()};
      }
      if (p_->eof[side_]) co_return IoResult{0, ostrel::base::ErrEOF()};
      p_->wake[side_].expires_at(asio::steady_timer::time_point::max());
      (void)co_await p_->wake[side_].async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::awaitable<IoResult> write(std::span<const std::byte> buf) override {
    ++writes;
    if (faults.fail_write_at != 0 && writes == faults.fail_write_at)
      co_return IoResult{0, faults.write_error};
    if (p_->closed[side_] || p_->closed[1 - side_] || p_->eof[1 - side_])
      co_return IoResult{0, ostrel::base::ErrClosed()};
    written.emplace_back(reinterpret_cast<const char*>(buf.data()), buf.size());
    p_->q[1 - side_].insert(p_->q[1 - side_].end(), buf.begin(), buf.end());
    p_->wake[1 - side_].cancel();
    co_return IoResult{buf.size(), Error()};
  }

  // Closes this end: its operations fail, the peer reads what is queued and then EOF.
  void close() override {
    if (p_->closed[side_]) return;
    p_->closed[side_] = true;
    p_->eof[1 - side_] = true;
    p_->wake[0].cancel();
    p_->wake[1].cancel();
  }

  // Ends the sending direction: the peer reads what is queued, then EOF.
  void closeWrite() {
    p_->eof[1 - side_] = true;
    p_->wake[1 - side_].cancel();
  }

  // Bytes queued for this end to read, as if the peer had written them.
  void inject(std::string_view bytes) {
    auto* b = reinterpret_cast<const std::byte*>(bytes.data());
    p_->q[side_].insert(p_->q[side_].end(), b, b + bytes.size());
    p_->wake[side_].cancel();
  }

  // Everything written by this end so far, concatenated.
  std::string allWritten() const {
    std::string s;
    for (const auto& w : written) s += w;
    return s;
  }

  MemFaults faults;
  int reads = 0;
  int writes = 0;
  std::vector<std::string> written; // one entry per write call

private:
  std::shared_ptr<MemPipe> p_;
  int side_;
};

inline std::pair<std::shared_ptr<MemStream>, std::shared_ptr<MemStream>>
memPair(asio::any_io_executor ex) {
  auto p = std::make_shared<MemPipe>(ex);
  return {std::make_shared<MemStream>(p, 0), std::make_shared<MemStream>(p, 1)};
}

// A stream that reads the given bytes and then EOF (and accepts writes).
inline std::shared_ptr<MemStream> readerOf(asio::any_io_executor ex, std::string_view bytes) {
  auto [a, b] = memPair(ex);
  a->inject(bytes);
  b->closeWrite();
  return a;
}

inline std::span<const std::byte> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// Runs a coroutine to completion; fails the test when it has not finished within the deadline.
template <class T>
T runCo(asio::io_context& io, asio::awaitable<T> a,
        std::chrono::seconds deadline = std::chrono::seconds(20)) {
  std::optional<T> result;
  std::exception_ptr ex;
  bool finished = false;
  asio::co_spawn(
      io,
      [](asio::awaitable<T> a, std::optional<T>& out) -> asio::awaitable<void> {
        out.emplace(co_await std::move(a));
      }(std::move(a), result),
      [&](std::exception_ptr e) {
        ex = e;
        finished = true;
      });
  io.restart();
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!finished && std::chrono::steady_clock::now() < until) io.run_one_until(until);
  if (ex) std::rethrow_exception(ex);
  if (!result) {
    ADD_FAILURE() << "coroutine did not finish within the deadline";
    throw std::runtime_error("coroutine did not finish");
  }
  return std::move(*result);
}

inline void runCo(asio::io_context& io, asio::awaitable<void> a,
                  std::chrono::seconds deadline = std::chrono::seconds(20)) {
  runCo(
      io,
      [](asio::awaitable<void> a) -> asio::awaitable<int> {
        co_await std::move(a);
        co_return 0;
      }(std::move(a)),
      deadline);
}

} // namespace vorn::testing
