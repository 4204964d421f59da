// Compression of work connections in the Snappy framing format: a stream identifier chunk, then
// compressed or uncompressed chunks of at most 65536 input bytes, each with the masked CRC-32C
// of its uncompressed data. The writer is unbuffered: every write becomes complete chunks that
// are passed on at once, so the peer can read each write as soon as it is written.
//
// Compressors and decompressors are pooled process-wide (their buffers are what is worth
// keeping) and reset to a new stream when taken.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stream.h"

namespace vorn::crypto {

using ostrel::base::Error;
using ostrel::base::IoResult;
using ostrel::base::Stream;
using ostrel::base::StreamPtr;

inline constexpr std::size_t kMaxSnappyBlock = 65536;

// The CRC-32C of data, masked as the framing format stores it.
std::uint32_t maskedCRC32C(std::span<const std::byte> data);

class SnappyWriter {
public:
  SnappyWriter();
  // Starts a new stream on w (the stream identifier goes out with the first write).
  void Reset(StreamPtr w);
  // Compresses buf into chunks and writes them; returns buf.size() on success.
  boost::asio::awaitable<IoResult> Write(std::span<const std::byte> buf);

private:
  StreamPtr w_;
  bool wrote_header_ = false;
  std::vector<std::byte> out_;
  Error err_;
};

class SnappyReader {
public:
  SnappyReader();
  void Reset(StreamPtr r);
  // Returns decompressed bytes; a corrupt stream fails with an error that names the fault.
  boost::asio::awaitable<IoResult> Read(std::span<std::byte> buf);

private:
  boost::asio::awaitable<Error> fill();
  StreamPtr r_;
  bool read_header_ = false;
  std::vector<std::byte> in_;      // one chunk body
  std::vector<std::byte> decoded_; // 65536-byte output buffer
  std::size_t off_ = 0, end_ = 0;
  Error err_;
};

// Process-wide pools; safe from any thread.
std::unique_ptr<SnappyWriter> getSnappyWriter(StreamPtr w);
void putSnappyWriter(std::unique_ptr<SnappyWriter> w);
std::unique_ptr<SnappyReader> getSnappyReader(StreamPtr r);
void putSnappyReader(std::unique_ptr<SnappyReader> r);

struct CompressedStream {
  StreamPtr stream;              // reads decompress, writes compress, close closes rwc
  std::function<void()> release; // returns the (de)compressor to the pools; call once, last
};

CompressedStream WithCompressionFromPool(StreamPtr rwc);

} // namespace vorn::crypto
