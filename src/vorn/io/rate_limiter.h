// Token-bucket rate limiting for work connections. One Limiter is shared by every work connection
// of a proxy: it fills at a fixed number of bytes per second, holds at most one burst, and starts
// full. LimitedStream passes a stream's reads and writes through it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "base/stream.h"

namespace vorn::io {

class Limiter {
public:
  using Clock = std::chrono::steady_clock;

  // rate in bytes per second; burst in bytes.
  Limiter(double rate, std::int64_t burst, Clock::time_point now = Clock::now());

  std::int64_t Burst() const { return burst_; }

  // Takes n tokens and answers how long the caller must wait before using them (zero when the
  // bucket held enough). Fails without taking anything when n exceeds the burst.
  ostrel::base::Result<Clock::duration> Reserve(std::int64_t n, Clock::time_point now);

  // Reserve(n, now) and sleep for the answer. Safe from any thread.
  boost::asio::awaitable<ostrel::base::Error> WaitN(std::int64_t n);

private:
  std::mutex mu_;
  double rate_;
  std::int64_t burst_;
  double tokens_;
  Clock::time_point last_;
};

// A stream whose reads and writes wait for the limiter's tokens; closing it closes the inner one.
class LimitedStream final : public ostrel::base::Stream {
public:
  LimitedStream(ostrel::base::StreamPtr inner, std::shared_ptr<Limiter> limiter)
      : inner_(std::move(inner)), limiter_(std::move(limiter)) {}

  boost::asio::awaitable<ostrel::base::IoResult> read(std::span<std::byte> buf) override;
  boost::asio::awaitable<ostrel::base::IoResult> write(std::span<const std::byte> buf) override;
  void close() override { inner_->close(); }

  const ostrel::base::StreamPtr& inner() const { return inner_; }

private:
  ostrel::base::StreamPtr inner_;
  std::shared_ptr<Limiter> limiter_;
};

} // namespace vorn::io
