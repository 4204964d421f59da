// The sandbox's service API: the eleven operations under /api/ plus a small admin interface
// for tests (/admin/...), served as plain HTTP and as HTTPS with the sandbox's own CA, both on
// loopback. Runs on the sandbox's one io_context.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

#include "common.h"

namespace ostrel::sandbox {

class ApiServer {
public:
  ApiServer(boost::asio::io_context& io, Sandbox& sandbox, std::string admin_token);

  // Binds both listeners; returns an error text or "".
  std::string listen();
  void start();
  void stop();

  std::string httpURL() const;
  std::string httpsURL() const;

private:
  boost::asio::io_context& io_;
  Sandbox& sandbox_;
  std::string admin_token_;
  boost::asio::ssl::context ssl_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> http_, https_;
};

} // namespace ostrel::sandbox
