// The I/O sentinels shared by every stream abstraction (base::Stream for the tunnel layers,
// base::AnyStream for Asio algorithms), defined once so that both agree on identity.
#pragma once

#include "base/error.h"

namespace ostrel::base {

// "EOF": the stream ended cleanly.
const Error& ErrEOF();
// "unexpected EOF": the stream ended inside a fixed-size item.
const Error& ErrUnexpectedEOF();
// "use of closed network connection": an operation on a stream after close().
const Error& ErrClosed();
// "short write": a writer accepted fewer bytes than it was given without saying why.
const Error& ErrShortWrite();

}  // namespace ostrel::base
