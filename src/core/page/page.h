// The local inspection page: a small web server on a loopback port that shows every request
// that passed through the tunnel's request inspectors, live, with replay, copy as curl and HAR
// export, plus /metrics and /healthz for supervisors. The http command owns one Page for its
// run; the page's server lives on the tunnel runner's I/O thread and ends with the run.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/inspect/observer.h"
#include "core/page/capture.h"

namespace boost::asio {
class io_context;
}

namespace ostrel::page {

// The ports tried when no address is chosen: the first free one from 127.0.0.1:4040 to 4049,
// so that several tunnels on one computer each get a page.
inline constexpr int kFirstPort = 4040;
inline constexpr int kLastPort = 4049;

// A listening socket for the page, opened before the I/O loop runs so that the banner can name
// its address. Owns the descriptor until a Page serves on it.
class Listener {
public:
  Listener() = default;
  Listener(int fd, std::string host, int port, bool v6);
  Listener(Listener&& o) noexcept { *this = std::move(o); }
  Listener& operator=(Listener&& o) noexcept;
  ~Listener();

  bool ok() const { return fd_ >= 0; }
  // The address as the user asked for it ("127.0.0.1", "::1", "0.0.0.0").
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  bool v6() const { return v6_; }
  // Where to open the page on this computer: "http://127.0.0.1:4040" ("http://[::1]:4041";
  // loopback for an address that listens on every interface).
  std::string url() const;
  // Gives up the descriptor to the caller.
  int release();

private:
  int fd_ = -1;
  std::string host_;
  int port_ = 0;
  bool v6_ = false;
};

// "HOST:PORT" with HOST an IP address (IPv6 in brackets) or "localhost" and PORT 0 to 65535
// (0: any free port). Errors read "--inspect-addr must be HOST:PORT, e.g. 127.0.0.1:4040".
base::Result<std::pair<std::string, int>> parseAddr(std::string_view hostPort);

// Listens on the address; the error reads "listen tcp HOST:PORT: <reason>".
base::Result<Listener> listenOn(const std::string& host, int port);

// The first of 127.0.0.1:first ... last that is free; not ok() when none is.
Listener listenFirstFree(int first = kFirstPort, int last = kLastPort);

// A tunnel as the page presents it.
struct TunnelInfo {
  std::string name;
  std::string publicURL; // "https://name.domain"
};

class Page {
public:
  explicit Page(std::vector<TunnelInfo> tunnels, CaptureLimits limits = {});
  ~Page();
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  // The capture hook for that tunnel's request inspector.
  std::shared_ptr<inspect::Observer> observer(const std::string& tunnel);

  // The tunnel's phase as the runner reports it; any thread.
  void report(const std::string& tunnel, const std::string& phase, const std::string& error);

  // Where replays of that tunnel's requests are sent: its inspector's loopback port. Any thread.
  void setInspectorPort(const std::string& tunnel, int port);

  // Starts serving on listener, on io's thread (call it there). The server closes its listener
  // and every connection when ctx ends, and its coroutines go with io in any case.
  void serve(boost::asio::io_context& io, Listener listener, base::Context ctx);

  struct Shared;

private:
  std::shared_ptr<Shared> shared_;
};

} // namespace ostrel::page
