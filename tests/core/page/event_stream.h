// A blocking reader of the inspection page's event stream for tests, with a receive deadline so
// that a broken test fails instead of hanging.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <string>

#include "core/inspect/local_server.h"

namespace ostrel::page::testing {

class EventStream {
public:
  EventStream(int port, const std::string& host) : sock_(io_) {
    namespace net = boost::asio;
    sock_.connect(
        net::ip::tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
    inspect::testing::setReceiveTimeout(sock_);
    net::write(sock_, net::buffer("GET /api/events HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
  }

  // Everything after what was taken before, up to and including the next text; "" when the
  // stream ended (or the deadline passed) first.
  std::string until(const std::string& text) {
    while (true) {
      auto at = buf_.find(text, taken_);
      if (at != std::string::npos) {
        std::string out = buf_.substr(taken_, at + text.size() - taken_);
        taken_ = at + text.size();
        return out;
      }
      char b[4096];
      boost::system::error_code ec;
      auto n = sock_.read_some(boost::asio::buffer(b), ec);
      if (ec) return "";
      buf_.append(b, n);
    }
  }

private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_;
  std::string buf_;
  std::size_t taken_ = 0;
};

} // namespace ostrel::page::testing
