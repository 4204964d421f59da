/*
 * Converts Asio error codes into Error values, with end of file mapped to the ErrEOF sentinel.
 */
#include "base/any_stream.h"

#include <boost/asio/error.hpp>

namespace ostrel::base {

Error ioError(const boost::system::error_code& ec) {
  if (!ec) return Error();
  if (ec == boost::asio::error::eof) return ErrEOF();
  return Error::New(ec.message());
}

} // namespace ostrel::base
