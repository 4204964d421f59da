// MessageTransporter: how the proxy manager and other parts of a control session send messages
// (through the dispatcher's queue), plus request/reply slots keyed by reply kind and lane for
// exchanges that wait for one answer. All on the session's executor.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/context.h"
#include "vorn/msg/dispatcher.h"
#include "vorn/proxy/proxy.h"

namespace vorn::client {

using ostrel::base::Error;
using ostrel::base::Result;

class MessageTransporter : public proxy::MessageSender {
public:
  // Queues m on the control stream; "EOF" once the session has stopped.
  boost::asio::awaitable<Error> Send(msg::Message m) override = 0;
  // Registers a slot for (replyKind, laneKey), sends req and waits for the reply or for ctx.
  virtual boost::asio::awaitable<Result<msg::Message>>
  Do(ostrel::base::Context ctx, msg::Message req, std::string laneKey, std::string replyKind) = 0;
  // Delivers m to a waiting slot; false when none waits.
  virtual bool DispatchWithType(msg::Message m, std::string kind, std::string laneKey) = 0;
  virtual bool Dispatch(msg::Message m, std::string laneKey) = 0;
};
using MessageTransporterPtr = std::shared_ptr<MessageTransporter>;

MessageTransporterPtr NewMessageTransporter(msg::DispatcherPtr sender);

} // namespace vorn::client
