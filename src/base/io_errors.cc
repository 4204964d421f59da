#include "base/io_errors.h"

namespace ostrel::base {

// Never destroyed: detached tasks may still compare against them while the process exits.
const Error& ErrEOF() {
  static const Error* e = new Error(Error::New("EOF"));
  return *e;
}

const Error& ErrUnexpectedEOF() {
  static const Error* e = new Error(Error::New("unexpected EOF"));
  return *e;
}

const Error& ErrClosed() {
  static const Error* e = new Error(Error::New("use of closed network connection"));
  return *e;
}

const Error& ErrShortWrite() {
  static const Error* e = new Error(Error::New("short write"));
  return *e;
}

}  // namespace ostrel::base
