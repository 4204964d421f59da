/*
 * Builds the PROXY protocol header a local service reads to learn the visitor behind a work
 * connection. Version 1 is one text line; any version string other than "v1" yields the version 2
 * binary form made of signature, version/command byte, family byte, big-endian length, addresses
 * and ports.
 */
#include "vorn/proxy/proxy_protocol.h"

#include <fmt/format.h>

namespace vorn::proxy {

namespace {

constexpr unsigned char kV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                            0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// IPv4 addresses become IPv4-mapped IPv6 ones, so a mixed pair can be written in one family.
boost::asio::ip::address_v6 asV6(const boost::asio::ip::address& a) {
  if (a.is_v6()) return a.to_v6();
  return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4());
}

// Writes the low 16 bits high byte first; for example 443 becomes bytes 0x01, 0xBB.
void putU16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

} // namespace

std::string BuildProxyProtocolHeader(std::string_view version,
                                     const boost::asio::ip::tcp::endpoint& src,
                                     const boost::asio::ip::tcp::endpoint& dst) {
  // Only a pair where both sides are IPv4 uses the IPv4 form; one IPv6 side turns both into IPv6.
  bool v4 = src.address().is_v4() && dst.address().is_v4();
  if (version == "v1") {
    if (v4)
      return fmt::format("PROXY TCP4 {} {} {} {}\r\n", src.address().to_string(),
                         dst.address().to_string(), src.port(), dst.port());
    return fmt::format("PROXY TCP6 {} {} {} {}\r\n", asV6(src.address()).to_string(),
                       asV6(dst.address()).to_string(), src.port(), dst.port());
  }
  std::string out(reinterpret_cast<const char*>(kV2Signature), sizeof kV2Signature);
  out.push_back(0x21);             // version 2, PROXY command
  out.push_back(v4 ? 0x11 : 0x21); // TCP over IPv4 / IPv6
  // The length covers what follows it: two 4-byte addresses plus two 2-byte ports make 12, and two
  // 16-byte addresses plus ports make 36.
  putU16(out, v4 ? 12 : 36);
  if (v4) {
    auto s = src.address().to_v4().to_bytes();
    auto d = dst.address().to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(s.data()), s.size());
    out.append(reinterpret_cast<const char*>(d.data()), d.size());
  } else {
    auto s = asV6(src.address()).to_bytes();
    auto d = asV6(dst.address()).to_bytes();
    out.append(reinterpret_cast<const char*>(s.data()), s.size());
    out.append(reinterpret_cast<const char*>(d.data()), d.size());
  }
  putU16(out, src.port());
  putU16(out, dst.port());
  return out;
}

} // namespace vorn::proxy
