// A small blocking HTTPS client over libcurl for the service API, the release manifest and
// downloads. Never call it on the I/O thread. Certificate verification is always on; the
// extra roots of SSL_CERT_FILE / SSL_CERT_DIR are honoured as OpenSSL-based programs do.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::base {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Whole exchange, connect to last body byte; zero means no limit of its own (the context's
  // deadline still applies).
  std::chrono::milliseconds timeout{0};
  // The body read is capped at this many bytes; a longer body fails with ErrBodyTooLarge.
  std::uint64_t max_body = 1 << 20;
  // Called as body bytes arrive: (received, total or -1 when unknown).
  std::function<void(std::uint64_t, std::int64_t)> progress;
};

struct HttpResponse {
  int status = 0;
  std::string status_text;  // "404 Not Found": the code and the reason phrase (or the standard one)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const;  // case-insensitive, first match, "" if none
};

// "response body too large": the body exceeded HttpRequest::max_body.
const Error& ErrBodyTooLarge();

// Performs the exchange. Follows at most 10 redirects. Cancelled when ctx ends (the error is
// then the context's cause); a time-out yields an error that wraps ErrDeadlineExceeded.
Result<HttpResponse> httpDo(const Context& ctx, const HttpRequest& req);

// The standard reason phrase for a status code ("Not Found"), or "" when unknown.
std::string_view statusPhrase(int status);

}  // namespace ostrel::base
