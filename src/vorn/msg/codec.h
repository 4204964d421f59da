// Frames of the relay protocol and the objects that read and write them.
//
// A frame is one type byte, a signed big-endian 64-bit body length and a JSON body. `MsgCtl`
// maps type bytes to message kinds and enforces the body limit; one process-wide instance
// (`defaultMsgCtl()`) has every kind registered. `ReadWriter` is the message-level view of a
// byte stream; `V1ReadWriter` implements it over any `base::Stream` (see base/stream.h for why
// streams are a small virtual interface) and holds nothing but the stream, so a stream can carry
// a few frames and then raw bytes without losing any.
//
// Usage from a coroutine on the stream's executor:
//   auto rw = vorn::msg::NewReadWriter(stream, "v1");
//   msg::Message login = msg::Login{...};  // named: see the note below
//   if (auto err = co_await (*rw)->WriteMsg(login); err) ...
//   msg::LoginResp resp;
//   if (auto err = co_await msg::ReadMsgInto(**rw, resp); err) ...
//
// Note for callers: g++ 12 destroys some temporaries of a co_await expression twice (a record
// built in the argument and converted to Message, e.g. `co_await d->Send(msg::Ping{})`, frees its
// strings twice). Build the message in a named variable first and pass that.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/stream.h"
#include "vorn/msg/msg.h"

namespace vorn::msg {

using ostrel::base::Error;
using ostrel::base::Result;

inline constexpr std::int64_t kMaxMsgLength = 10240;
inline constexpr std::size_t kHeaderLength = 9;

// The codec's own failures. Read and write errors of the stream pass through unchanged.
const Error& ErrMsgType();      // "message type error"
const Error& ErrMsgLength();    // "message length error"
const Error& ErrMaxMsgLength(); // "message length exceed the limit"
const Error& ErrMsgFormat();    // "message format error"

class MsgCtl {
public:
  // An empty codec: no kind registered yet.
  MsgCtl();

  // Binds a type byte to a message kind (a variant index of Message).
  void RegisterMsg(char type, std::size_t kind);
  void SetMaxLength(std::int64_t n) { max_length_ = n; }
  std::int64_t MaxLength() const { return max_length_; }

  bool Registered(char type) const;

  // Type byte, 8-byte length and JSON body as one byte string; "message type error" for a kind
  // that is not registered.
  Result<std::string> Pack(const Message& m) const;
  // Appends the frame to out (reusing its capacity).
  Error PackTo(const Message& m, std::string& out) const;
  // Decodes a body as the kind that the type byte names.
  Result<Message> UnPack(char type, std::string_view body) const;
  // Decodes a body into the kind that `into` holds.
  static Error UnPackInto(std::string_view body, Message& into);

  // Stream operations of the codec; see V1ReadWriter.
  boost::asio::awaitable<Result<Message>> ReadMsg(ostrel::base::Stream& s) const;
  boost::asio::awaitable<Error> ReadMsgInto(ostrel::base::Stream& s, Message& into) const;
  boost::asio::awaitable<Error> WriteMsg(ostrel::base::Stream& s, const Message& m) const;

private:
  // Reads one frame header and body into body_out; returns the type byte.
  boost::asio::awaitable<Result<char>> readFrame(ostrel::base::Stream& s,
                                                 std::string& body_out) const;

  static constexpr std::size_t kNoKind = static_cast<std::size_t>(-1);
  std::array<std::size_t, 256> kind_of_type_;
  std::array<char, kKindCount> type_of_kind_{};
  std::array<bool, kKindCount> kind_registered_{};
  std::int64_t max_length_ = kMaxMsgLength;
};

// A fresh, empty codec (tests use it to check registration); the process uses defaultMsgCtl().
MsgCtl NewMsgCtl();
// The process-wide codec with all eighteen kinds registered; built on first use, read-only.
const MsgCtl& defaultMsgCtl();

// Free forms over the process-wide codec.
Result<std::string> Pack(const Message& m);
Result<Message> UnPack(char type, std::string_view body);
Error UnPackInto(std::string_view body, Message& into);

// The message-level view of a stream. Not safe for two concurrent readers or two concurrent
// writers; one reader and one writer task may run at once.
class ReadWriter {
public:
  virtual ~ReadWriter() = default;
  virtual boost::asio::awaitable<Result<Message>> ReadMsg() = 0;
  // Reads one frame of any registered type and decodes its body as the kind `into` holds.
  virtual boost::asio::awaitable<Error> ReadMsgInto(Message& into) = 0;
  // Packs the message and hands the whole frame to the stream in one write.
  virtual boost::asio::awaitable<Error> WriteMsg(const Message& m) = 0;
};

using ReadWriterPtr = std::shared_ptr<ReadWriter>;

// Typed convenience: reads one frame into a record of kind T.
template <class T> boost::asio::awaitable<Error> ReadMsgInto(ReadWriter& rw, T& out) {
  Message m{std::move(out)};
  Error err = co_await rw.ReadMsgInto(m);
  out = std::move(std::get<T>(m));
  co_return err;
}

class V1ReadWriter final : public ReadWriter {
public:
  explicit V1ReadWriter(ostrel::base::StreamPtr s) : s_(std::move(s)) {}
  boost::asio::awaitable<Result<Message>> ReadMsg() override;
  boost::asio::awaitable<Error> ReadMsgInto(Message& into) override;
  boost::asio::awaitable<Error> WriteMsg(const Message& m) override;
  const ostrel::base::StreamPtr& stream() const { return s_; }

private:
  ostrel::base::StreamPtr s_;
};

// A ReadWriter for the named wire protocol; only "v1" is spoken, anything else is an error
// "unsupported wire protocol: <name>".
Result<ReadWriterPtr> NewReadWriter(ostrel::base::StreamPtr s, std::string_view wire_protocol);

} // namespace vorn::msg
