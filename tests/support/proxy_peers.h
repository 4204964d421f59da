// Real outbound proxies for tests, each a child process on a free port of 127.0.0.1 with its
// own configuration: tinyproxy (HTTP: CONNECT tunnels and absolute-form requests, optionally
// asking for basic credentials), whose log tells which requests it served, and microsocks
// (SOCKS5, optionally with a user name and password). A missing program skips the test loudly,
// or fails it when CI=true (REQUIRE_PROGRAM).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace ostrel::testing {

bool inCI();
bool haveProgram(const std::string& name);

#define REQUIRE_PROGRAM(name)                                                                      \
  do {                                                                                             \
    if (!::ostrel::testing::haveProgram(name)) {                                                   \
      if (::ostrel::testing::inCI()) FAIL() << "test peer missing: " << (name);                    \
      GTEST_SKIP() << "*** test peer missing, test NOT run: " << (name) << " ***";                 \
    }                                                                                              \
  } while (0)

class ProxyPeer {
public:
  enum Kind { kTinyproxy, kMicrosocks };
  // Starts the proxy and waits until it accepts connections; ok() tells whether it does.
  explicit ProxyPeer(Kind kind, std::string user = "", std::string password = "");
  ~ProxyPeer();
  ProxyPeer(const ProxyPeer&) = delete;
  ProxyPeer& operator=(const ProxyPeer&) = delete;

  bool ok() const { return ok_; }
  // "http://127.0.0.1:PORT" or "socks5://127.0.0.1:PORT", with the credentials when it has
  // them.
  std::string url() const;
  // tinyproxy only: the request lines it received so far ("CONNECT LOCALHOST:4433 HTTP/1.1",
  // "GET http://LOCALHOST:8080/x HTTP/1.1"), in order.
  std::vector<std::string> requests() const;

private:
  Kind kind_;
  std::string user_, password_;
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ok_ = false;
};

// A host name that the resolver maps to 127.0.0.1 but that the proxy rules treat as any other
// name (only "localhost" itself and loopback addresses are exempt): requests to it go through
// the proxy, and the proxy reaches the test's server behind it. Empty when this machine's host
// table does not map it.
std::string proxiedLoopbackName();

} // namespace ostrel::testing
