// The visitor's side of an inspector session as one Asio stream type, whatever carries it: a
// socket accepted on the loopback port, a multiplexed work connection (already an AnyStream), or
// a work connection wrapped in the cipher or compression layers (a base::Stream only).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <vector>

#include "base/any_stream.h"
#include "base/stream.h"

namespace ostrel::inspect {

using VisitorPtr = std::shared_ptr<base::AnyStream>;

// A TCP socket accepted by the inspector's own listener.
VisitorPtr socketConn(boost::asio::ip::tcp::socket sock);

// A tunnel-layer stream: used as it is when it already is an AnyStream, else adapted. Reads of
// the adapted stream can be cancelled (per-operation cancellation); what an abandoned read brings
// later is kept for the next read, so no byte is lost.
VisitorPtr streamConn(base::StreamPtr s, const boost::asio::any_io_executor& ex);

} // namespace ostrel::inspect
