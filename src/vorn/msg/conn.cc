/*
 * Implements each Conn member as a direct forward with no state or checks of its own; every call
 * dereferences its pointer unguarded, and close() closes only the network stream.
 */
#include "vorn/msg/conn.h"

namespace vorn::msg {

namespace asio = boost::asio;
using ostrel::base::IoResult;

asio::awaitable<IoResult> Conn::read(std::span<std::byte> buf) {
  return conn_->read(buf);
}

asio::awaitable<IoResult> Conn::write(std::span<const std::byte> buf) {
  return conn_->write(buf);
}

void Conn::close() {
  conn_->close();
}

asio::awaitable<Result<Message>> Conn::ReadMsg() {
  return rw_->ReadMsg();
}

asio::awaitable<Error> Conn::ReadMsgInto(Message& into) {
  return rw_->ReadMsgInto(into);
}

asio::awaitable<Error> Conn::WriteMsg(const Message& m) {
  return rw_->WriteMsg(m);
}

} // namespace vorn::msg
