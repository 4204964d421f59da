/*
 * Runs one copy task per direction and waits for both with the && operator, then folds their byte
 * counts and errors into a JoinResult. Each copy closes both streams when it stops, which ends the
 * pending read or write of the other copy.
 */
#include "vorn/io/join.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "vorn/io/buffer_pool.h"

namespace vorn::io {

namespace {

using ostrel::base::Error;
using ostrel::base::StreamPtr;

struct CopyResult {
  std::int64_t n = 0;
  Error err;
};

// Copies src into dst until src ends or either side fails, then closes both (source first), which
// also ends the opposite copy.
boost::asio::awaitable<CopyResult> copyThenClose(StreamPtr dst, StreamPtr src) {
  Buffer buf = GetBuf(kJoinBufferSize);
  CopyResult res;
  for (;;) {
    auto r = co_await src->read(buf);
    // Bytes that came back with an error, such as the last bytes before end of stream, are still
    // written before the error is looked at.
    if (r.n > 0) {
      auto w = co_await dst->write(std::span<const std::byte>(buf.data(), r.n));
      res.n += static_cast<std::int64_t>(w.n);
      if (w.err) {
        res.err = w.err;
        break;
      }
    }
    if (r.err) {
      // End of stream is the normal finish, so it is not recorded as a failure.
      if (!r.err.is(ostrel::base::ErrEOF())) res.err = r.err;
      break;
    }
  }
  PutBuf(std::move(buf));
  // Closing here also unblocks the opposite copy, which is reading from dst.
  src->close();
  dst->close();
  co_return res;
}

} // namespace

boost::asio::awaitable<JoinResult> Join(StreamPtr a, StreamPtr b) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto [intoA, intoB] = co_await (copyThenClose(a, b) && copyThenClose(b, a));
  JoinResult res;
  res.inA = intoA.n;
  res.inB = intoB.n;
  if (intoA.err) res.errors.push_back(intoA.err);
  if (intoB.err) res.errors.push_back(intoB.err);
  co_return res;
}

} // namespace vorn::io
