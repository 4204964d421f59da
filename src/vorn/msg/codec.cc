/*
 * Implements the frame codec. A table built at compile time gives each Message variant index its
 * encode, decode and make functions, and MsgCtl maps type bytes to those indexes. Writing packs
 * the whole frame into one string and sends it in one write. Reading takes the type byte, the
 * length and the body with readFull, checks the type and the limit, then decodes. The free
 * functions and V1ReadWriter all use the registered defaultMsgCtl().
 */
#include "vorn/msg/codec.h"

#include <cstring>

#include "vorn/msg/msg_tables.h"

namespace vorn::msg {

namespace asio = boost::asio;
using ostrel::base::IoResult;
using ostrel::base::Stream;

// Each error is a function-local static built on first use, so every call returns the same object.
const Error& ErrMsgType() {
  static const Error e = Error::New("message type error");
  return e;
}
const Error& ErrMsgLength() {
  static const Error e = Error::New("message length error");
  return e;
}
const Error& ErrMaxMsgLength() {
  static const Error e = Error::New("message length exceed the limit");
  return e;
}
const Error& ErrMsgFormat() {
  static const Error e = Error::New("message format error");
  return e;
}

namespace {

// Per-kind operations, indexed like Message.
struct KindOps {
  void (*encode)(const Message&, std::string&);
  Error (*decode)(std::string_view, Message&);
  Message (*make)();
};

// Decodes into the record already held by `into`. A parse failure returns before any field is
// touched; otherwise the result is the error kept in c.first.
template <class T> Error decodeAs(std::string_view body, Message& into) {
  auto j = json::parse(body);
  if (!j) return j.error();
  json::DecodeCtx c;
  json::Codec<T>::decode(std::get<T>(into), *j, c);
  return c.first;
}

template <std::size_t... I>
constexpr std::array<KindOps, kKindCount> makeKindOps(std::index_sequence<I...>) {
  // The pack expansion makes one KindOps per variant index. The lambdas capture nothing, so they
  // convert to the function pointers the struct holds.
  return {KindOps{[](const Message& m, std::string& out) {
                    using T = std::variant_alternative_t<I, Message>;
                    json::Codec<T>::encode(std::get<I>(m), out);
                  },
                  [](std::string_view body, Message& into) {
                    return decodeAs<std::variant_alternative_t<I, Message>>(body, into);
                  },
                  []() { return Message(std::in_place_index<I>); }}...};
}

const std::array<KindOps, kKindCount> kKindOps =
    makeKindOps(std::make_index_sequence<kKindCount>());

// A fold expression registers each kind under its record's kType.
template <std::size_t... I> void registerAll(MsgCtl& ctl, std::index_sequence<I...>) {
  (ctl.RegisterMsg(std::variant_alternative_t<I, Message>::kType, I), ...);
}

} // namespace

MsgCtl::MsgCtl() {
  // All 256 type slots start unbound, so Registered and UnPack reject any type byte that was never
  // registered.
  kind_of_type_.fill(kNoKind);
}

void MsgCtl::RegisterMsg(char type, std::size_t kind) {
  // Out-of-range kinds are ignored. Registering a second byte for the same kind leaves the first
  // byte mapped for reading, while packing uses the newest byte.
  if (kind >= kKindCount) return;
  kind_of_type_[static_cast<unsigned char>(type)] = kind;
  type_of_kind_[kind] = type;
  kind_registered_[kind] = true;
}

bool MsgCtl::Registered(char type) const {
  return kind_of_type_[static_cast<unsigned char>(type)] != kNoKind;
}

Error MsgCtl::PackTo(const Message& m, std::string& out) const {
  std::size_t kind = m.index();
  if (!kind_registered_[kind]) return ErrMsgType();
  // Recording start lets the frame be appended after existing content in out.
  std::size_t start = out.size();
  out.push_back(type_of_kind_[kind]);
  // Reserves eight bytes for the length, which are filled in once the body size is known.
  out.append(8, '\0');
  kKindOps[kind].encode(m, out);
  auto len = static_cast<std::uint64_t>(out.size() - start - kHeaderLength);
  // Writes the body length big-endian, not counting the 9-byte header. Example: a 300-byte body
  // gives seven zero bytes, then 0x01 and 0x2C.
  for (int i = 0; i < 8; ++i) out[start + 1 + i] = static_cast<char>((len >> (8 * (7 - i))) & 0xFF);
  return Error();
}

Result<std::string> MsgCtl::Pack(const Message& m) const {
  std::string out;
  if (auto err = PackTo(m, out)) return err;
  return out;
}

Result<Message> MsgCtl::UnPack(char type, std::string_view body) const {
  std::size_t kind = kind_of_type_[static_cast<unsigned char>(type)];
  if (kind == kNoKind) return ErrMsgType();
  Message m = kKindOps[kind].make();
  if (auto err = kKindOps[kind].decode(body, m)) return err;
  return m;
}

Error MsgCtl::UnPackInto(std::string_view body, Message& into) {
  // Ignores registration and decodes as whatever kind `into` already holds, whatever the frame's
  // type byte was.
  return kKindOps[into.index()].decode(body, into);
}

asio::awaitable<Result<char>> MsgCtl::readFrame(Stream& s, std::string& body) const {
  std::byte type{};
  IoResult r = co_await ostrel::base::readFull(s, {&type, 1});
  if (r.err) co_return r.err;
  char t = static_cast<char>(type);
  // The type is checked before the length is read, so an unknown type fails after one byte.
  if (!Registered(t)) co_return ErrMsgType();

  std::array<std::byte, 8> len_bytes{};
  r = co_await ostrel::base::readFull(s, len_bytes);
  if (r.err) co_return r.err;
  std::uint64_t u = 0;
  for (auto b : len_bytes) u = (u << 8) | static_cast<std::uint8_t>(b);
  // A length whose top bit is set becomes negative. It passes the limit test and is then rejected
  // as a length error.
  auto length = static_cast<std::int64_t>(u);
  if (length > max_length_) co_return ErrMaxMsgLength();
  if (length < 0) co_return ErrMsgLength();

  body.resize(static_cast<std::size_t>(length));
  r = co_await ostrel::base::readFull(
      s, std::span<std::byte>(reinterpret_cast<std::byte*>(body.data()), body.size()));
  if (r.err) co_return r.err;
  if (r.n != body.size()) co_return ErrMsgFormat();
  co_return t;
}

asio::awaitable<Result<Message>> MsgCtl::ReadMsg(Stream& s) const {
  std::string body;
  auto t = co_await readFrame(s, body);
  if (!t) co_return t.error();
  co_return UnPack(*t, body);
}

asio::awaitable<Error> MsgCtl::ReadMsgInto(Stream& s, Message& into) const {
  std::string body;
  auto t = co_await readFrame(s, body);
  if (!t) co_return t.error();
  co_return UnPackInto(body, into);
}

asio::awaitable<Error> MsgCtl::WriteMsg(Stream& s, const Message& m) const {
  std::string frame;
  // Reserving 256 bytes up front avoids regrowth for small frames.
  frame.reserve(256);
  if (auto err = PackTo(m, frame)) co_return err;
  IoResult r = co_await s.write(
      std::span<const std::byte>(reinterpret_cast<const std::byte*>(frame.data()), frame.size()));
  co_return r.err;
}

MsgCtl NewMsgCtl() {
  return MsgCtl();
}

const MsgCtl& defaultMsgCtl() {
  // The lambda runs only once, even when the first calls come from several threads at the same
  // time.
  static const MsgCtl ctl = [] {
    MsgCtl c;
    registerAll(c, std::make_index_sequence<kKindCount>());
    return c;
  }();
  return ctl;
}

Result<std::string> Pack(const Message& m) {
  return defaultMsgCtl().Pack(m);
}
Result<Message> UnPack(char type, std::string_view body) {
  return defaultMsgCtl().UnPack(type, body);
}
Error UnPackInto(std::string_view body, Message& into) {
  // Forwards to the static form, since decoding into a held kind needs no registration table.
  return MsgCtl::UnPackInto(body, into);
}

asio::awaitable<Result<Message>> V1ReadWriter::ReadMsg() {
  co_return co_await defaultMsgCtl().ReadMsg(*s_);
}

asio::awaitable<Error> V1ReadWriter::ReadMsgInto(Message& into) {
  co_return co_await defaultMsgCtl().ReadMsgInto(*s_, into);
}

asio::awaitable<Error> V1ReadWriter::WriteMsg(const Message& m) {
  co_return co_await defaultMsgCtl().WriteMsg(*s_, m);
}

Result<ReadWriterPtr> NewReadWriter(ostrel::base::StreamPtr s, std::string_view wire_protocol) {
  // An empty protocol name is taken as "v1".
  if (wire_protocol != "v1" && !wire_protocol.empty())
    return ostrel::base::errorf("unsupported wire protocol: {}", wire_protocol);
  return ReadWriterPtr(std::make_shared<V1ReadWriter>(std::move(s)));
}

} // namespace vorn::msg
