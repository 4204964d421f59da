// Conn pairs a network stream with a message ReadWriter over it (or over a wrapper of it, such
// as the stream cipher). Byte operations go straight to the network stream and message
// operations to the ReadWriter, so one object first exchanges frames and then carries raw
// bytes. The ReadWriter never reads ahead, so no byte is read twice or lost between the two.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/stream.h"
#include "vorn/msg/codec.h"

namespace vorn::msg {

class Conn final : public ostrel::base::Stream, public ReadWriter {
public:
  Conn(ostrel::base::StreamPtr conn, ReadWriterPtr rw,
       ostrel::base::Context ctx = ostrel::base::Context::Background())
      : conn_(std::move(conn)), rw_(std::move(rw)), ctx_(std::move(ctx)) {}

  boost::asio::awaitable<ostrel::base::IoResult> read(std::span<std::byte> buf) override;
  boost::asio::awaitable<ostrel::base::IoResult> write(std::span<const std::byte> buf) override;
  void close() override;

  boost::asio::awaitable<Result<Message>> ReadMsg() override;
  boost::asio::awaitable<Error> ReadMsgInto(Message& into) override;
  boost::asio::awaitable<Error> WriteMsg(const Message& m) override;

  // The network stream and the message layer, for callers that need the concrete objects.
  const ostrel::base::StreamPtr& stream() const { return conn_; }
  const ReadWriterPtr& readWriter() const { return rw_; }
  // The context of the connection, or a background context when none was given.
  const ostrel::base::Context& Context() const { return ctx_; }

private:
  ostrel::base::StreamPtr conn_;
  ReadWriterPtr rw_;
  ostrel::base::Context ctx_;
};

using ConnPtr = std::shared_ptr<Conn>;

inline ConnPtr NewConn(ostrel::base::StreamPtr conn, ReadWriterPtr rw,
                       ostrel::base::Context ctx = ostrel::base::Context::Background()) {
  return std::make_shared<Conn>(std::move(conn), std::move(rw), std::move(ctx));
}

} // namespace vorn::msg
