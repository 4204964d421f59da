// Wire constants of the yamux protocol, the 12-byte frame header, and the multiplexer's error
// kinds.
//
// Every frame starts with a header: version (1 byte, always 0), type (1), flags (2), stream id
// (4), length (4), all big-endian. Only Data frames carry a payload of `length` bytes; for a
// Window Update the length is a window increment, for a Ping an opaque value echoed back, for a
// Go Away an error code.
#pragma once

#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace vorn::mux {

inline constexpr std::uint8_t kProtoVersion = 0;

enum class FrameType : std::uint8_t {
  Data = 0,
  WindowUpdate = 1,
  Ping = 2,
  GoAway = 3,
};

namespace flag {
inline constexpr std::uint16_t SYN = 0x1; // opens a stream (or asks for a ping answer)
inline constexpr std::uint16_t ACK = 0x2; // accepts a stream (or answers a ping)
inline constexpr std::uint16_t FIN = 0x4; // half-closes the sender's direction
inline constexpr std::uint16_t RST = 0x8; // closes a stream at once, both directions
} // namespace flag

// Go Away codes.
enum class GoAwayCode : std::uint32_t {
  Normal = 0,
  ProtocolError = 1,
  InternalError = 2,
};

// Every stream starts with this receive window in each direction.
inline constexpr std::uint32_t kInitialStreamWindow = 256 * 1024;

inline constexpr std::size_t kHeaderSize = 12;

struct Header {
  std::uint8_t version = kProtoVersion;
  std::uint8_t type = 0; // raw, so that an unknown type can be reported
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;

  FrameType frameType() const { return static_cast<FrameType>(type); }
  bool has(std::uint16_t f) const { return (flags & f) == f; }
  std::string describe() const;

  static Header make(FrameType t, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
    return Header{kProtoVersion, static_cast<std::uint8_t>(t), flags, id, length};
  }
};

void encodeHeader(const Header& h, std::uint8_t* out);
Header decodeHeader(const std::uint8_t* in);

// The multiplexer's failures. The texts are the reference implementation's, so that logs read
// the same on both ends.
enum class Errc {
  InvalidVersion = 1,     // "invalid protocol version"
  InvalidMsgType,         // "invalid msg type"
  SessionShutdown,        // "session shutdown"
  StreamsExhausted,       // "streams exhausted"
  DuplicateStream,        // "duplicate stream initiated"
  RecvWindowExceeded,     // "recv window exceeded"
  Timeout,                // "i/o deadline reached"
  StreamClosed,           // "stream closed"
  UnexpectedFlag,         // "unexpected flag"
  RemoteGoAway,           // "remote end is not accepting connections"
  ConnectionReset,        // "connection reset"
  ConnectionWriteTimeout, // "connection write timeout"
  KeepAliveTimeout,       // "keepalive timeout"
  RemoteProtocolError,    // "yamux protocol error"
  RemoteInternalError,    // "remote yamux internal error"
  UnexpectedGoAway,       // "unexpected go away received"
  BacklogExceeded,        // "accept backlog exceeded"
  LocalClosed,            // "use of closed network connection" (base::ErrClosed)
};

const boost::system::error_category& muxCategory();
inline boost::system::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), muxCategory()};
}

// One shared Error per kind, so that callers test with base::is through any wrapping.
const ostrel::base::Error& errorOf(Errc e);
// The Error for any code seen by the multiplexer: the shared one for its own kinds,
// base::ErrEOF() for end of stream, base::ErrClosed() after close(), otherwise the code's
// message.
ostrel::base::Error toError(const boost::system::error_code& ec);

} // namespace vorn::mux

template <> struct boost::system::is_error_code_enum<vorn::mux::Errc> : std::true_type {};
