// The byte stream that the tunnel client's layers plug into each other: a TCP or TLS socket, a
// multiplexed stream, the stream cipher, the compression wrapper and the in-memory pipes of the
// tests all implement Stream, and the message codec, the cipher and the compressor consume it.
//
// Why a small virtual interface and not a template parameter: the layers are stacked at run time
// (a work connection is plain, encrypted, compressed or both depending on its proxy's settings),
// the message codec and the dispatcher are compiled once instead of once per stream type, and
// this header stays free of the heavy Asio headers. The cost is one virtual call and one
// coroutine frame per read or write; Asio recycles awaitable frames per thread, so no heap
// allocation happens per call in the steady state. Data-path code moves large buffers (16 KiB
// and up), where that cost disappears next to the copy.
//
// Contract for implementations:
// - All operations run on the stream's executor (the I/O thread); none is thread-safe.
// - At most one read and one write may be pending at a time (one reader task, one writer task).
// - read() returns at least one byte, or no bytes and an error; ErrEOF() marks a clean end. An
//   implementation that wraps another may return bytes together with an error (as a decrypting
//   reader does with the bytes that came with the inner error); callers use the bytes first.
// - write() writes all of the bytes or fails; a partial write is reported as an error with the
//   count of bytes that did get through.
// - close() is idempotent, never blocks, and makes pending and later operations fail promptly
//   (ErrClosed() or the stream's own error). Closing is how a blocked read is interrupted.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/io_errors.h"

namespace ostrel::base {

// ErrEOF, ErrUnexpectedEOF, ErrClosed and ErrShortWrite: see base/io_errors.h.

// The outcome of one read or write: the byte count and, possibly, an error.
struct IoResult {
  std::size_t n = 0;
  Error err;
};

class Stream {
public:
  virtual ~Stream() = default;

  virtual boost::asio::awaitable<IoResult> read(std::span<std::byte> buf) = 0;
  virtual boost::asio::awaitable<IoResult> write(std::span<const std::byte> buf) = 0;
  virtual void close() = 0;
};

using StreamPtr = std::shared_ptr<Stream>;

// Reads exactly buf.size() bytes. A stream that ends before the first byte gives ErrEOF(), one
// that ends after some bytes gives ErrUnexpectedEOF(); other errors pass through unchanged.
boost::asio::awaitable<IoResult> readFull(Stream& s, std::span<std::byte> buf);

} // namespace ostrel::base
