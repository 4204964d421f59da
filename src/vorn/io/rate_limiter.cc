/*
 * Implements the shared token bucket and the stream that spends from it. Reserve does the bucket
 * arithmetic under the mutex and returns a delay. WaitN then sleeps for that delay on a steady
 * timer without holding the lock. Reads are charged after the inner read, by the bytes actually
 * received; writes are charged before each piece is sent.
 */
#include "vorn/io/rate_limiter.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace vorn::io {

using ostrel::base::Error;
using ostrel::base::IoResult;

Limiter::Limiter(double rate, std::int64_t burst, Clock::time_point now)
    : rate_(rate), burst_(burst), tokens_(static_cast<double>(burst)), last_(now) {}

ostrel::base::Result<Limiter::Clock::duration> Limiter::Reserve(std::int64_t n,
                                                                Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (n > burst_)
    return ostrel::base::errorf("rate: Wait(n={}) exceeds limiter's burst {}", n, burst_);
  // Refills only when time has moved forward. Example: rate 1000, burst 4000, 500 tokens and 2 s
  // elapsed gives min(4000, 2500) = 2500.
  if (now > last_) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(static_cast<double>(burst_), tokens_ + elapsed * rate_);
    last_ = now;
  }
  // Tokens may go negative, and the debt becomes the wait. Example: 500 tokens, n = 1500 leaves
  // -1000; at rate 1000 that is a 1 s wait. A rate of zero or less never waits, which avoids
  // dividing by it.
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0 || rate_ <= 0) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(-tokens_ / rate_));
}

boost::asio::awaitable<Error> Limiter::WaitN(std::int64_t n) {
  auto wait = Reserve(n, Clock::now());
  if (!wait) co_return wait.error();
  if (*wait <= Clock::duration::zero()) co_return Error();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *wait);
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return Error::New(ec.message());
  co_return Error();
}

boost::asio::awaitable<IoResult> LimitedStream::read(std::span<std::byte> buf) {
  if (buf.empty()) co_return IoResult{};
  auto burst = limiter_->Burst();
  if (burst <= 0) co_return IoResult{0, ostrel::base::errorf("invalid limiter burst: {}", burst)};
  if (static_cast<std::int64_t>(buf.size()) > burst)
    buf = buf.first(static_cast<std::size_t>(burst));
  IoResult r = co_await inner_->read(buf);
  if (r.n > 0) {
    Error werr = co_await limiter_->WaitN(static_cast<std::int64_t>(r.n));
    // An error from the inner read takes precedence over one from the limiter.
    if (werr && !r.err) r.err = werr;
  }
  co_return r;
}

boost::asio::awaitable<IoResult> LimitedStream::write(std::span<const std::byte> buf) {
  if (buf.empty()) co_return IoResult{};
  auto burst = limiter_->Burst();
  if (burst <= 0) co_return IoResult{0, ostrel::base::errorf("invalid limiter burst: {}", burst)};
  std::size_t done = 0;
  while (done < buf.size()) {
    // Each piece is at most one burst, so every WaitN is within the limit.
    auto piece = buf.subspan(done, std::min<std::size_t>(buf.size() - done, burst));
    if (Error werr = co_await limiter_->WaitN(static_cast<std::int64_t>(piece.size())))
      co_return IoResult{done, werr};
    IoResult w = co_await inner_->write(piece);
    done += w.n;
    if (w.err) co_return IoResult{done, w.err};
  }
  co_return IoResult{done, Error()};
}

} // namespace vorn::io
