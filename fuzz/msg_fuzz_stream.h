// A stream over the fuzzer's bytes and a way to run a coroutine to its end, for fuzz targets.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstring>

#include "base/stream.h"

namespace fuzz {

namespace asio = boost::asio;
using ostrel::base::IoResult;

// Reads the input in pieces whose sizes come from the input itself, then EOF.
class BytesStream final : public ostrel::base::Stream {
public:
  BytesStream(const std::uint8_t* data, std::size_t size, std::size_t piece)
      : data_(data), size_(size), piece_(piece == 0 ? 1 : piece) {}
  asio::awaitable<IoResult> read(std::span<std::byte> buf) override {
    if (off_ >= size_) co_return IoResult{0, ostrel::base::ErrEOF()};
    std::size_t n = std::min({buf.size(), size_ - off_, piece_});
    std::memcpy(buf.data(), data_ + off_, n);
    off_ += n;
    co_return IoResult{n, {}};
  }
  asio::awaitable<IoResult> write(std::span<const std::byte> b) override {
    written.insert(written.end(), b.begin(), b.end());
    co_return IoResult{b.size(), {}};
  }
  void close() override {}
  std::vector<std::byte> written;

private:
  const std::uint8_t* data_;
  std::size_t size_, off_ = 0, piece_;
};

template <class F> void runToEnd(F body) {
  asio::io_context io;
  asio::co_spawn(io, body(), asio::detached);
  io.run();
}

} // namespace fuzz
