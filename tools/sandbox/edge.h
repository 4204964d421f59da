// The sandbox's public edge: an HTTP listener on loopback that routes each visitor connection by
// its Host ("<name>.<base domain>") to a work connection of the relay session serving that
// name, adds X-Forwarded-For, enforces the proxy's basic auth, and then relays raw bytes both
// ways, so upgrades and streamed bodies pass untouched.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "relay.h"

namespace ostrel::sandbox {

struct EdgeOptions {
  std::string baseDomain = "localhost";
  // Largest request head accepted before a 431 answer.
  std::size_t maxHeadBytes = 64 * 1024;
  // Bearer token for the relay's admin knobs under /__relay/ (off when empty).
  std::string adminToken;
};

class Edge : public std::enable_shared_from_this<Edge> {
public:
  Edge(boost::asio::any_io_executor ex, std::shared_ptr<Relay> relay, EdgeOptions opts = {});

  base::Result<unsigned short> listen(const std::string& host, unsigned short port = 0);
  void close();

  // The subdomain a Host header names, or "" when it is not under the base domain.
  static std::string subdomainOf(std::string host, const std::string& baseDomain);
  // What /__relay/end-temp?name=N does besides refusing the name.
  void setEndTemp(std::function<void(const std::string&)> fn) { end_temp_ = std::move(fn); }

private:
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket sock);
  std::optional<std::string> admin(const std::string& requestLine);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<Relay> relay_;
  EdgeOptions opts_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::function<void(const std::string&)> end_temp_;
};

} // namespace ostrel::sandbox
