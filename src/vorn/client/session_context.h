// What a successful login hands to the control session.
#pragma once

#include <memory>
#include <string>

#include "vorn/client/auth.h"
#include "vorn/client/connector.h"
#include "vorn/config/types.h"
#include "vorn/msg/conn.h"

namespace vorn::client {

struct SessionContext {
  config::ClientCommonConfig common;
  std::string runID;
  // The control stream with its messages going through the stream cipher.
  msg::ConnPtr conn;
  ClientAuth auth;
  // Opens work connections on the login's multiplexed connection; closing it closes them all.
  std::shared_ptr<MessageConnector> connector;
};

} // namespace vorn::client
