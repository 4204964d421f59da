// Capture hooks of the request inspector: what passes through it, as a side copy, for the local
// inspection page. Every call happens on the I/O thread, in order for one exchange. None may
// block or take long, and none can change, hold back or slow down the traffic: the inspector
// calls them with the bytes it has just passed on and never waits for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/inspect/entry.h"

namespace ostrel::inspect {

// Header fields in arrival order, names as they were received.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request as the visitor sent it, before hop-by-hop removal and Host rewriting.
struct RequestHead {
  // When the inspector began handling the request (the Entry's Time).
  std::chrono::system_clock::time_point time;
  // The visitor's address: the first X-Forwarded-For value, else the connection's peer.
  std::string remote;
  std::string method;
  std::string target; // as received
  int versionMajor = 1;
  int versionMinor = 1;
  HeaderList headers;
  // The exchange this request replays (a request sent again from the inspection page), 0 for a
  // visitor's own request.
  std::uint64_t replayOf = 0;
};

// The response header as it went to the visitor (also the inspector's own error pages).
struct ResponseHead {
  int status = 0;
  std::string reason;
  HeaderList headers;
};

// One exchange's capture. Calls come in this order: requestBody* (as the body passes),
// response once (when the header goes out), responseBody*, and for a 101 upgrade upgraded() then
// upgradeBytes* each way; finished exactly once at the end, also when the exchange failed.
class ExchangeObserver {
public:
  virtual ~ExchangeObserver() = default;
  virtual void requestBody(std::string_view bytes) = 0; // de-chunked body bytes
  virtual void response(const ResponseHead& head) = 0;
  virtual void responseBody(std::string_view bytes) = 0; // de-chunked body bytes
  virtual void upgraded() = 0;
  virtual void upgradeBytes(bool fromVisitor, std::string_view bytes) = 0;
  // The same Entry that the terminal's request line is made from.
  virtual void finished(const Entry& e) = 0;
};

class Observer {
public:
  virtual ~Observer() = default;
  // The inspector's loopback port, once, before any begin(): where replays are sent.
  virtual void listening(int port) { (void)port; }
  // A request header arrived. Returns the capture of this exchange, or nullptr to skip it.
  virtual std::shared_ptr<ExchangeObserver> begin(const RequestHead& head) = 0;
};

// A request header that marks a replay sent by the inspection page. The inspector honours it
// only on connections accepted by its own loopback listener (never on the tunnel's work
// connections), removes it before forwarding and puts its number in RequestHead::replayOf.
inline constexpr std::string_view kReplayHeader = "Ostrel-Replay-Of";

} // namespace ostrel::inspect
