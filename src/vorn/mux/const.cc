/*
 * Packs and unpacks the 12-byte frame header in big-endian order, and ties the `Errc` kinds to
 * their texts. The same texts are reached through three routes: a boost `error_category`, a table
 * of shared `Error` objects, and `toError`, which turns any `error_code` the multiplexer meets
 * into an `Error`.
 */
#include "vorn/mux/const.h"

#include <fmt/format.h>

#include "base/any_stream.h"

namespace vorn::mux {

using ostrel::base::Error;

std::string Header::describe() const {
  return fmt::format("Vsn:{} Type:{} Flags:{} StreamID:{} Length:{}", version, type, flags,
                     stream_id, length);
}

// `out` must have room for `kHeaderSize` bytes. Multi-byte fields are written most significant
// byte first.
void encodeHeader(const Header& h, std::uint8_t* out) {
  out[0] = h.version;
  out[1] = h.type;
  out[2] = static_cast<std::uint8_t>(h.flags >> 8);
  out[3] = static_cast<std::uint8_t>(h.flags);
  // The shift goes 24, 16, 8, 0 as `i` goes 0..3, so stream id 3 becomes the bytes 00 00 00 03.
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(h.stream_id >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(h.length >> (24 - 8 * i));
}

// `in` must hold `kHeaderSize` bytes; nothing is checked here. The version and type are copied
// raw, so that `onHeader` can reject unknown values.
Header decodeHeader(const std::uint8_t* in) {
  Header h;
  h.version = in[0];
  h.type = in[1];
  h.flags = static_cast<std::uint16_t>(in[2] << 8 | in[3]);
  // Each byte is cast to 32 bits before shifting. A `uint8_t` would otherwise be promoted to
  // `int`, and shifting 0x80 left by 24 would overflow a signed value.
  h.stream_id = std::uint32_t(in[4]) << 24 | std::uint32_t(in[5]) << 16 |
                std::uint32_t(in[6]) << 8 | std::uint32_t(in[7]);
  h.length = std::uint32_t(in[8]) << 24 | std::uint32_t(in[9]) << 16 | std::uint32_t(in[10]) << 8 |
             std::uint32_t(in[11]);
  return h;
}

namespace {

const char* errcText(Errc e) {
  switch (e) {
  case Errc::InvalidVersion:
    return "invalid protocol version";
  case Errc::InvalidMsgType:
    return "invalid msg type";
  case Errc::SessionShutdown:
    return "session shutdown";
  case Errc::StreamsExhausted:
    return "streams exhausted";
  case Errc::DuplicateStream:
    return "duplicate stream initiated";
  case Errc::RecvWindowExceeded:
    return "recv window exceeded";
  case Errc::Timeout:
    return "i/o deadline reached";
  case Errc::StreamClosed:
    return "stream closed";
  case Errc::UnexpectedFlag:
    return "unexpected flag";
  case Errc::RemoteGoAway:
    return "remote end is not accepting connections";
  case Errc::ConnectionReset:
    return "connection reset";
  case Errc::ConnectionWriteTimeout:
    return "connection write timeout";
  case Errc::KeepAliveTimeout:
    return "keepalive timeout";
  case Errc::RemoteProtocolError:
    return "yamux protocol error";
  case Errc::RemoteInternalError:
    return "remote yamux internal error";
  case Errc::UnexpectedGoAway:
    return "unexpected go away received";
  case Errc::BacklogExceeded:
    return "accept backlog exceeded";
  case Errc::LocalClosed:
    return "use of closed network connection";
  }
  // The switch has no default, so this is reached only for values outside the enumerators.
  return "unknown multiplexer error";
}

// `LocalClosed` is the last enumerator, with value 18, so the count is 18. An enumerator added
// after it would fall outside every range check below.
constexpr int kErrcCount = static_cast<int>(Errc::LocalClosed);

class MuxCategory final : public boost::system::error_category {
public:
  const char* name() const noexcept override { return "yamux"; }
  std::string message(int ev) const override {
    // Rejects 0 and every value past the last kind, so a casted garbage code never reaches
    // `errcText`.
    if (ev < 1 || ev > kErrcCount) return "unknown multiplexer error";
    return errcText(static_cast<Errc>(ev));
  }
};

} // namespace

// Returns one object for the whole process, so checks such as `ec.category() == muxCategory()`
// match every code built through `make_error_code`.
const boost::system::error_category& muxCategory() {
  static const MuxCategory cat;
  return cat;
}

// The table is built once. Index 0 is held back for unknown values, and entries 1..18 line up with
// the enumerator values; for example `errorOf(Errc::Timeout)` returns `table[7]`. Returning the
// same object each time is what lets callers recognize a kind.
const Error& errorOf(Errc e) {
  static const auto table = [] {
    std::array<Error, kErrcCount + 1> t;
    for (int i = 1; i <= kErrcCount; ++i) t[i] = Error::New(errcText(static_cast<Errc>(i)));
    t[0] = Error::New("unknown multiplexer error");
    return t;
  }();
  int i = static_cast<int>(e);
  if (i < 1 || i > kErrcCount) return table[0];
  return table[i];
}

Error toError(const boost::system::error_code& ec) {
  if (!ec) return Error();
  // Tested before the category branch, so a local close maps to the shared `ErrClosed()` rather
  // than to this kind's own table entry.
  if (ec == Errc::LocalClosed) return ostrel::base::ErrClosed();
  if (ec.category() == muxCategory()) return errorOf(static_cast<Errc>(ec.value()));
  return ostrel::base::ioError(ec);
}

} // namespace vorn::mux
