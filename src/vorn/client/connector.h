// The connection of one login to the relay server: one TCP (+TLS) connection, dialled with the
// configured proxy, time-outs and keep-alive, carrying a multiplexer session whose first stream
// becomes the control stream and every later one a work connection.
//
// A Connector is made per login attempt, opened once, used for any number of Connect calls and
// closed once (later Close calls do nothing; a Connect after Close fails). All calls run on the
// I/O thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "vorn/config/log.h"
#include "vorn/config/types.h"
#include "vorn/msg/conn.h"

namespace vorn::mux {
class Session;
}

namespace vorn::client {

using ostrel::base::Error;
using ostrel::base::Result;

class Connector {
public:
  virtual ~Connector() = default;
  // Dials the relay server and, with transport.tcpMux on, starts the client side of a
  // multiplexer session over the connection. On failure the connection is closed.
  virtual boost::asio::awaitable<Error> Open() = 0;
  // A new byte stream to the relay server: a new stream of the session, or (without
  // multiplexing) a freshly dialled connection.
  virtual boost::asio::awaitable<Result<ostrel::base::StreamPtr>> Connect() = 0;
  // Closes the session, the connection and every stream on it. Only the first call acts.
  virtual Error Close() = 0;
};

// The connector for a completed client configuration. No input or output happens here. ctx
// cancels dials; log receives the connector's and the multiplexer's lines.
std::shared_ptr<Connector> NewConnector(const ostrel::base::Context& ctx,
                                        const config::ClientCommonConfig& cfg,
                                        config::Logger log = {});

class MessageConnector {
public:
  virtual ~MessageConnector() = default;
  // A new stream wrapped for messages (no cipher: work connections speak in the clear inside
  // TLS).
  virtual boost::asio::awaitable<Result<msg::ConnPtr>> Connect() = 0;
  virtual Error Close() = 0;
};

std::shared_ptr<MessageConnector> newMessageConnector(std::shared_ptr<Connector> connector,
                                                      std::string wire_protocol);

} // namespace vorn::client
