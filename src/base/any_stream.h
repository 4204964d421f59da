// A type-erased, owned byte stream for Asio code: a TCP socket, a TLS stream, a multiplexed
// stream or an in-memory test pipe behind one interface. It models Asio's AsyncReadStream and
// AsyncWriteStream, so asio::async_read/async_write, Beast and asio::ssl::stream work on it, and
// code that must not be a template takes an AnyStream&.
//
// Include only in sources that already use Asio.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

#include "base/error.h"
#include "base/io_errors.h"

namespace ostrel::base {

// ErrEOF and the other I/O sentinels: see base/io_errors.h (shared with base::Stream).

// The Error for an I/O error code: ErrEOF for end of stream, otherwise the code's message.
Error ioError(const boost::system::error_code& ec);

// The first buffers of a buffer sequence, held by value so that an operation can keep them
// until it completes. A ConstBufferSequence itself.
struct GatherBuffers {
  // Beast writes an HTTP header as one buffer per field; this many go out together, the rest
  // with the next write.
  static constexpr std::size_t kMax = 16;
  std::array<boost::asio::const_buffer, kMax> items;
  std::size_t count = 0;

  const boost::asio::const_buffer* begin() const { return items.data(); }
  const boost::asio::const_buffer* end() const { return items.data() + count; }
  std::size_t bytes() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i) n += items[i].size();
    return n;
  }
};

class AnyStream {
public:
  using executor_type = boost::asio::any_io_executor;
  using IoHandler =
      boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using DoneHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  virtual ~AnyStream() = default;

  virtual executor_type get_executor() = 0;

  // Reads into the first non-empty buffer of the sequence. At most one read at a time.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    boost::asio::mutable_buffer first = firstBuffer(buffers);
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer b) {
          readSome(b, IoHandler(std::move(handler)));
        },
        token, first);
  }

  // Writes from the first non-empty buffers of the sequence (up to GatherBuffers::kMax of them),
  // so that a message built of many small buffers costs one write, not one per buffer. At most
  // one write at a time.
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const GatherBuffers& g) {
          if (g.count <= 1)
            writeSome(g.count ? g.items[0] : boost::asio::const_buffer(),
                      IoHandler(std::move(handler)));
          else
            writeSomeGather(g, IoHandler(std::move(handler)));
        },
        token, gather(buffers));
  }

  // Ends the sending direction in order (a TCP or multiplexer FIN, a TLS close_notify); the
  // reading direction stays open.
  template <class Token> auto async_shutdown_write(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { shutdownWrite(DoneHandler(std::move(handler))); }, token);
  }

  // Closes the stream at once; pending operations complete with an error. Idempotent.
  virtual void close() = 0;

  // Whether readNow can return bytes; a reader that knows where the next bytes belong then takes
  // them straight into their place rather than through a buffer of its own.
  virtual bool readsNow() const { return false; }
  // Reads what is at hand without waiting, into buffer; 0 when nothing is (a failure is kept for
  // the next read to report). Only while no read is pending.
  virtual std::size_t readNow(boost::asio::mutable_buffer buffer) { return 0; }

protected:
  virtual void readSome(boost::asio::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void writeSome(boost::asio::const_buffer buffer, IoHandler handler) = 0;
  // Two or more buffers. Streams that cannot gather write the first one only.
  virtual void writeSomeGather(const GatherBuffers& buffers, IoHandler handler) {
    writeSome(buffers.items[0], std::move(handler));
  }
  virtual void shutdownWrite(DoneHandler handler) = 0;

private:
  template <class Buffers> static GatherBuffers gather(const Buffers& buffers) {
    GatherBuffers g;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && g.count < GatherBuffers::kMax; ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() != 0) g.items[g.count++] = b;
    }
    return g;
  }

  template <class Buffers> static auto firstBuffer(const Buffers& buffers) {
    using B = decltype(*boost::asio::buffer_sequence_begin(buffers));
    using Out = std::conditional_t<std::is_convertible_v<B, boost::asio::mutable_buffer>,
                                   boost::asio::mutable_buffer, boost::asio::const_buffer>;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Out b(*it);
      if (b.size() != 0) return b;
    }
    return Out();
  }
};

using AnyStreamPtr = std::unique_ptr<AnyStream>;

} // namespace ostrel::base
