/*
 * Wraps dialled connections for the tunnel layers: TcpConn half-closes its socket, and
 * StreamAdapter turns an AnyStream's callback reads and writes into coroutine calls. After
 * StreamAdapter's close(), later calls and failures report base::ErrClosed().
 */
#include "vorn/net/conn.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace vorn::net {

namespace asio = boost::asio;
using ostrel::base::Error;
using ostrel::base::IoResult;

void TcpConn::shutdownWrite(DoneHandler h) {
  boost::system::error_code ec;
  sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  // The handler is posted rather than called here, so the caller hears back from the executor
  // after shutdownWrite returns; a shutdown error is passed through.
  asio::post(sock_.get_executor(), [h = std::move(h), ec]() mutable { std::move(h)(ec); });
}

asio::awaitable<IoResult> StreamAdapter::read(std::span<std::byte> buf) {
  if (closed_) co_return IoResult{0, ostrel::base::ErrClosed()};
  auto [ec, n] = co_await c_->async_read_some(asio::buffer(buf.data(), buf.size()),
                                              asio::as_tuple(asio::use_awaitable));
  if (ec && closed_) co_return IoResult{n, ostrel::base::ErrClosed()};
  co_return IoResult{n, ostrel::base::ioError(ec)};
}

asio::awaitable<IoResult> StreamAdapter::write(std::span<const std::byte> buf) {
  if (closed_) co_return IoResult{0, ostrel::base::ErrClosed()};
  auto [ec, n] = co_await asio::async_write(*c_, asio::buffer(buf.data(), buf.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec && closed_) co_return IoResult{n, ostrel::base::ErrClosed()};
  co_return IoResult{n, ostrel::base::ioError(ec)};
}

void StreamAdapter::close() {
  if (closed_) return;
  closed_ = true;
  c_->close();
}

} // namespace vorn::net
