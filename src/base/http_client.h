// A small blocking HTTP/1.1 client for the program's few HTTPS calls: the service API, the
// release manifest and downloads. Never call it on the I/O thread: each call runs its own
// short-lived event loop on the calling thread. Certificate verification is always on, against
// the system's roots or those that SSL_CERT_FILE / SSL_CERT_DIR name, as OpenSSL-based programs
// do. Proxies come from the environment by the rules of base/proxy_env.h (HTTP CONNECT for
// https, the whole URL as request target for http, or SOCKS5).
//
// Why not a general-purpose client library: those bring the code of every protocol and TLS
// stack they can speak (and the libraries behind them) into every run of the program, which
// makes several megabytes of a tunnel client's resident memory; Asio, Beast and OpenSSL are
// already in the program for the tunnel itself.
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
  std::string status_text; // "404 Not Found": the code and the reason phrase (or the standard one)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const; // case-insensitive, first match, "" if none
};

// "response body too large": the body exceeded HttpRequest::max_body.
const Error& ErrBodyTooLarge();

// Performs the exchange on a new connection. Follows at most 10 redirects (a 301, 302 or 303
// turns the request into a GET without body; credentials go along only to the same host or its
// subdomains). Cancelled at once when ctx ends (the error is then the context's cause); a
// time-out yields an error that wraps ErrDeadlineExceeded.
Result<HttpResponse> httpDo(const Context& ctx, const HttpRequest& req);

// The standard reason phrase for a status code ("Not Found"), or "" when unknown.
std::string_view statusPhrase(int status);

} // namespace ostrel::base
