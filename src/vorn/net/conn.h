// Dialled connections as streams: any Asio stream (a TCP socket, a TLS stream) behind
// base::AnyStream, an owned AnyStream usable as the next layer of asio::ssl::stream, and the
// adapter from AnyStream to base::Stream for the tunnel layers.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <string>
#include <utility>

#include "base/any_stream.h"
#include "base/stream.h"

namespace vorn::net {

using ConnPtr = ostrel::base::AnyStreamPtr;

// A TCP socket as an AnyStream.
class TcpConn final : public ostrel::base::AnyStream {
public:
  explicit TcpConn(boost::asio::ip::tcp::socket sock) : sock_(std::move(sock)) {}
  executor_type get_executor() override { return sock_.get_executor(); }
  void close() override {
    boost::system::error_code ec;
    sock_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }
  boost::asio::ip::tcp::socket& socket() { return sock_; }

protected:
  void readSome(boost::asio::mutable_buffer b, IoHandler h) override {
    sock_.async_read_some(b, std::move(h));
  }
  void writeSome(boost::asio::const_buffer b, IoHandler h) override {
    sock_.async_write_some(b, std::move(h));
  }
  void writeSomeGather(const ostrel::base::GatherBuffers& b, IoHandler h) override {
    sock_.async_write_some(b, std::move(h));
  }
  void shutdownWrite(DoneHandler h) override;

private:
  boost::asio::ip::tcp::socket sock_;
};

// Owns an AnyStream and forwards to it; the next layer of asio::ssl::stream.
class OwnedConn {
public:
  using executor_type = ostrel::base::AnyStream::executor_type;
  using lowest_layer_type = OwnedConn;

  explicit OwnedConn(ConnPtr c) : c_(std::move(c)) {}
  executor_type get_executor() { return c_->get_executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  template <class B, class T> auto async_read_some(const B& b, T&& t) {
    return c_->async_read_some(b, std::forward<T>(t));
  }
  template <class B, class T> auto async_write_some(const B& b, T&& t) {
    return c_->async_write_some(b, std::forward<T>(t));
  }
  void close() { c_->close(); }
  ostrel::base::AnyStream& get() { return *c_; }

private:
  ConnPtr c_;
};

// An AnyStream as a base::Stream, for the message codec and the tunnel layers.
class StreamAdapter final : public ostrel::base::Stream {
public:
  explicit StreamAdapter(ConnPtr c) : c_(std::move(c)) {}
  boost::asio::awaitable<ostrel::base::IoResult> read(std::span<std::byte> buf) override;
  boost::asio::awaitable<ostrel::base::IoResult> write(std::span<const std::byte> buf) override;
  void close() override;
  ostrel::base::AnyStream& conn() { return *c_; }

private:
  ConnPtr c_;
  bool closed_ = false;
};

} // namespace vorn::net
