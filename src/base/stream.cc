#include "base/stream.h"

namespace ostrel::base {

// ErrEOF and the other I/O sentinels are defined in base/io_errors.cc.

boost::asio::awaitable<IoResult> readFull(Stream& s, std::span<std::byte> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    IoResult r = co_await s.read(buf.subspan(got));
    got += r.n;
    if (got >= buf.size()) break; // bytes that came with an error still complete the item
    if (r.err) {
      if (r.err.is(ErrEOF()) && got > 0) co_return IoResult{got, ErrUnexpectedEOF()};
      co_return IoResult{got, r.err};
    }
    if (r.n == 0) co_return IoResult{got, ErrUnexpectedEOF()}; // a broken stream, not a hang
  }
  co_return IoResult{got, Error()};
}

} // namespace ostrel::base
