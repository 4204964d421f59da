// PROXY protocol headers (version 1 text, version 2 binary) that tell a local service which
// visitor a work connection carries.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>

namespace vorn::proxy {

// The header for a TCP connection from src to dst: version 1 when version is "v1", else 2.
// Mixed address families are written as IPv6 (IPv4 mapped).
std::string BuildProxyProtocolHeader(std::string_view version,
                                     const boost::asio::ip::tcp::endpoint& src,
                                     const boost::asio::ip::tcp::endpoint& dst);

} // namespace vorn::proxy
