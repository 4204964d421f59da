// A small HTTPS server for tests on 127.0.0.1:0 with its own throw-away CA: each path answers
// with a canned reply (status line, headers, body), optionally cut short or held open until the
// client goes away. Point the program at it with SSL_CERT_FILE=caFile(). Every connection has
// its own thread; the destructor closes them all.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/certs.h"

namespace ostrel::testing {

struct Reply {
  std::string status = "200 OK";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Announce the full Content-Length but close after this many body bytes (< body.size()).
  size_t cut_after = std::string::npos;
  // Never answer: hold the connection until the client closes it or the server stops.
  bool hang = false;
};

class HttpsServer {
public:
  HttpsServer();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // "https://localhost:<port>".
  std::string base() const;
  const std::string& caFile() const { return ca_.ca_cert; }

  // Sets the reply for a path; paths without one answer "404 Not Found".
  void route(const std::string& path, Reply reply);
  void remove(const std::string& path);

  // The request heads received so far, in order ("GET /path HTTP/1.1\r\nHeader: v\r\n...").
  std::vector<std::string> requests() const;
  // Blocks until a request for path has arrived or the deadline passes.
  bool waitForRequest(const std::string& path, std::chrono::milliseconds deadline);

  struct Impl;

private:
  TestCA ca_;
  TestCert cert_;
  std::unique_ptr<Impl> impl_;
};

} // namespace ostrel::testing
