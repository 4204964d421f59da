// Errors of the service API client that callers test for through any wrapping.
#pragma once

#include <string>

#include "base/error.h"

namespace ostrel::api {

// "not signed in or token revoked; run: ostrel login": the service refused the stored token.
const base::Error& ErrUnauthorized();

// An error answer of the service: the HTTP status and the service's message (or the status
// text when it gave none). The error's text is the message alone. Reach it with
// err.as<APIError>().
class APIError : public base::ErrorData {
public:
  APIError(int status, std::string message)
      : ErrorData(message), Status(status), Message(std::move(message)) {}
  int Status;
  std::string Message;
};

} // namespace ostrel::api
