// A TCP socket as a tunnel-layer byte stream: the local service's connection of a work
// connection, and the sockets of the sandbox edge. Carries the addresses for log lines.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

#include "base/stream.h"

namespace vorn::io {

// Streams that know their endpoints implement this next to base::Stream.
class Addressed {
public:
  virtual ~Addressed() = default;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

// "host:port" with IPv6 hosts in square brackets.
std::string JoinHostPort(const std::string& host, int port);
std::string EndpointString(const boost::asio::ip::tcp::endpoint& ep);

// The local and remote address of a stream, or empty texts when it does not know them.
std::string LocalAddrOf(const ostrel::base::Stream& s);
std::string RemoteAddrOf(const ostrel::base::Stream& s);

class TcpStream final : public ostrel::base::Stream, public Addressed {
public:
  explicit TcpStream(boost::asio::ip::tcp::socket sock);

  boost::asio::awaitable<ostrel::base::IoResult> read(std::span<std::byte> buf) override;
  boost::asio::awaitable<ostrel::base::IoResult> write(std::span<const std::byte> buf) override;
  // Closes the socket; pending operations fail. Idempotent.
  void close() override;
  // Sends FIN; reading goes on.
  void shutdownWrite();

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  boost::asio::ip::tcp::socket& socket() { return sock_; }

private:
  boost::asio::ip::tcp::socket sock_;
  std::string local_, remote_;
  bool closed_ = false;
};

} // namespace vorn::io
