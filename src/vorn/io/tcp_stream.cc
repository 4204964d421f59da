/*
 * Wraps an Asio TCP socket as a Stream and records its endpoints as text at construction, for
 * lookups through the Addressed interface. read returns whatever one async_read_some gives. write
 * uses async_write, which completes only when every byte is sent or an error occurs. After
 * close(), a failing operation reports ErrClosed instead of the socket's error, so a local close
 * can be told from a network failure.
 */
#include "vorn/io/tcp_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/any_stream.h"

namespace vorn::io {

namespace asio = boost::asio;
using ostrel::base::Error;
using ostrel::base::IoResult;

std::string JoinHostPort(const std::string& host, int port) {
  // Any colon marks the host as IPv6. Example: "::1" with port 80 gives "[::1]:80".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string EndpointString(const asio::ip::tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), ep.port());
}

std::string LocalAddrOf(const ostrel::base::Stream& s) {
  // Streams that do not implement Addressed make the cast yield null, and the result is an empty
  // string.
  auto a = dynamic_cast<const Addressed*>(&s);
  return a ? a->LocalAddr() : std::string();
}

std::string RemoteAddrOf(const ostrel::base::Stream& s) {
  auto a = dynamic_cast<const Addressed*>(&s);
  return a ? a->RemoteAddr() : std::string();
}

TcpStream::TcpStream(asio::ip::tcp::socket sock) : sock_(std::move(sock)) {
  boost::system::error_code ec;
  // The error_code overloads keep the constructor from throwing; an endpoint that cannot be read
  // leaves its string empty.
  auto l = sock_.local_endpoint(ec);
  if (!ec) local_ = EndpointString(l);
  auto r = sock_.remote_endpoint(ec);
  if (!ec) remote_ = EndpointString(r);
  // Turns off Nagle batching so small frames go out at once; a failure here is ignored.
  sock_.set_option(asio::ip::tcp::no_delay(true), ec);
}

asio::awaitable<IoResult> TcpStream::read(std::span<std::byte> buf) {
  if (closed_) co_return IoResult{0, ostrel::base::ErrClosed()};
  auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // closed_ set during the wait means close() ended this operation.
    if (closed_) co_return IoResult{n, ostrel::base::ErrClosed()};
    co_return IoResult{n, ostrel::base::ioError(ec)};
  }
  co_return IoResult{n, Error()};
}

asio::awaitable<IoResult> TcpStream::write(std::span<const std::byte> buf) {
  if (closed_) co_return IoResult{0, ostrel::base::ErrClosed()};
  auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(buf.data(), buf.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) {
    if (closed_) co_return IoResult{n, ostrel::base::ErrClosed()};
    co_return IoResult{n, ostrel::base::ioError(ec)};
  }
  co_return IoResult{n, Error()};
}

void TcpStream::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  // closed_ is already set, so operations that fail because of this shutdown report ErrClosed.
  // Errors from shutdown and close are ignored.
  sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  sock_.close(ec);
}

void TcpStream::shutdownWrite() {
  boost::system::error_code ec;
  sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

} // namespace vorn::io
