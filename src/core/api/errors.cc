/*
 * Holds the one shared unauthorized error, built on first call and returned by reference.
 */
#include "core/api/errors.h"

namespace ostrel::api {

const base::Error& ErrUnauthorized() {
  static const base::Error e =
      base::Error::New("not signed in or token revoked; run: ostrel login");
  return e;
}

} // namespace ostrel::api
