// An in-memory connected pair of AnyStreams for protocol tests, with fault injection: fail the
// Nth read or write, cap what one read returns, and let the test see and inject raw bytes.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "base/any_stream.h"

namespace vorn::testing {

namespace asio = boost::asio;
using boost::system::error_code;

struct PipeFaults {
  int fail_read_at = 0;     // the Nth read (1-based) fails; 0: never
  int fail_write_at = 0;    // the Nth write fails; 0: never
  std::size_t max_read = 0; // cap on bytes per read (0: none), to split frames
};

class Pipe;

class PipeEnd final : public ostrel::base::AnyStream {
public:
  PipeEnd(std::shared_ptr<Pipe> pipe, int side) : pipe_(std::move(pipe)), side_(side) {}
  ~PipeEnd() override { close(); }
  executor_type get_executor() override;
  void close() override;
  PipeFaults faults;
  // Offers readNow, as a TLS connection does, so that a session reads frame by frame.
  bool reads_now = false;
  int reads = 0;
  int writes = 0;

  bool readsNow() const override { return reads_now; }
  std::size_t readNow(asio::mutable_buffer b) override;

protected:
  void readSome(asio::mutable_buffer b, IoHandler h) override;
  void writeSome(asio::const_buffer b, IoHandler h) override;
  void shutdownWrite(DoneHandler h) override;

private:
  std::shared_ptr<Pipe> pipe_;
  int side_;
};

class Pipe : public std::enable_shared_from_this<Pipe> {
public:
  explicit Pipe(asio::any_io_executor ex, std::size_t capacity = 4 << 20)
      : ex_(std::move(ex)), capacity_(capacity) {}

  // Two connected ends; bytes written to one are read from the other.
  static std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>>
  make(asio::any_io_executor ex, std::size_t capacity = 4 << 20) {
    auto p = std::make_shared<Pipe>(std::move(ex), capacity);
    return {std::make_unique<PipeEnd>(p, 0), std::make_unique<PipeEnd>(p, 1)};
  }

  struct Dir {
    std::deque<std::uint8_t> data;
    bool write_closed = false; // writer sent EOF
    bool read_closed = false;  // reader end closed
    std::optional<std::pair<asio::mutable_buffer, ostrel::base::AnyStream::IoHandler>> reader;
    std::optional<std::pair<asio::const_buffer, ostrel::base::AnyStream::IoHandler>> writer;
    std::size_t max_read = 0;
  };
  // dirs_[i]: bytes travelling towards side i.
  Dir dirs_[2];
  asio::any_io_executor ex_;
  std::size_t capacity_;

  template <class H, class... A> void post(H h, A... a) {
    asio::post(ex_, [h = std::move(h), a...]() mutable { std::move(h)(a...); });
  }

  void pump(int to) {
    Dir& d = dirs_[to];
    if (d.reader && !d.data.empty()) {
      auto [buf, h] = std::move(*d.reader);
      d.reader.reset();
      std::size_t n = std::min(buf.size(), d.data.size());
      if (d.max_read) n = std::min(n, d.max_read);
      std::copy_n(d.data.begin(), n, static_cast<std::uint8_t*>(buf.data()));
      d.data.erase(d.data.begin(), d.data.begin() + n);
      post(std::move(h), error_code(), n);
    } else if (d.reader && (d.write_closed || d.read_closed)) {
      auto [buf, h] = std::move(*d.reader);
      d.reader.reset();
      post(std::move(h),
           d.read_closed ? error_code(asio::error::operation_aborted)
                         : error_code(asio::error::eof),
           std::size_t(0));
    }
    if (d.writer) {
      if (d.read_closed || d.write_closed) {
        auto [buf, h] = std::move(*d.writer);
        d.writer.reset();
        post(std::move(h), error_code(asio::error::broken_pipe), std::size_t(0));
      } else if (d.data.size() < capacity_) {
        auto [buf, h] = std::move(*d.writer);
        d.writer.reset();
        std::size_t n = std::min(buf.size(), capacity_ - d.data.size());
        auto* p = static_cast<const std::uint8_t*>(buf.data());
        d.data.insert(d.data.end(), p, p + n);
        post(std::move(h), error_code(), n);
        pump(to);
      }
    }
  }

  // Raw access for tests that play the peer by hand.
  void inject(int to, const std::vector<std::uint8_t>& bytes) {
    dirs_[to].data.insert(dirs_[to].data.end(), bytes.begin(), bytes.end());
    pump(to);
  }
  void eof(int to) {
    dirs_[to].write_closed = true;
    pump(to);
  }
};

inline PipeEnd::executor_type PipeEnd::get_executor() {
  return pipe_->ex_;
}

inline void PipeEnd::close() {
  auto& in = pipe_->dirs_[side_];
  auto& out = pipe_->dirs_[1 - side_];
  if (in.read_closed) return;
  in.read_closed = true;
  out.write_closed = true;
  pipe_->pump(side_);
  pipe_->pump(1 - side_);
}

inline void PipeEnd::readSome(asio::mutable_buffer b, IoHandler h) {
  ++reads;
  auto& in = pipe_->dirs_[side_];
  if (faults.fail_read_at && reads == faults.fail_read_at)
    return pipe_->post(std::move(h), error_code(asio::error::connection_reset), std::size_t(0));
  in.max_read = faults.max_read;
  in.reader.emplace(b, std::move(h));
  pipe_->pump(side_);
}

inline std::size_t PipeEnd::readNow(asio::mutable_buffer b) {
  auto& in = pipe_->dirs_[side_];
  if (!reads_now || in.reader) return 0;
  std::size_t n = std::min(b.size(), in.data.size());
  if (faults.max_read) n = std::min(n, faults.max_read);
  std::copy_n(in.data.begin(), n, static_cast<std::uint8_t*>(b.data()));
  in.data.erase(in.data.begin(), in.data.begin() + static_cast<std::ptrdiff_t>(n));
  pipe_->pump(side_); // room for a waiting writer
  return n;
}

inline void PipeEnd::writeSome(asio::const_buffer b, IoHandler h) {
  ++writes;
  if (faults.fail_write_at && writes == faults.fail_write_at)
    return pipe_->post(std::move(h), error_code(asio::error::broken_pipe), std::size_t(0));
  auto& out = pipe_->dirs_[1 - side_];
  out.writer.emplace(b, std::move(h));
  pipe_->pump(1 - side_);
}

inline void PipeEnd::shutdownWrite(DoneHandler h) {
  pipe_->dirs_[1 - side_].write_closed = true;
  pipe_->pump(1 - side_);
  asio::post(pipe_->ex_, [h = std::move(h)]() mutable { std::move(h)(error_code()); });
}

} // namespace vorn::testing
