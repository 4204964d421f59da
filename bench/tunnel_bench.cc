// What the tunnel costs end to end: the same local server reached directly and through the
// sandbox's public edge, its relay (TLS + multiplexed session) and the client service, in one
// run. wrk measures small keep-alive responses (requests per second with many connections, and
// p50/p99 latency of one connection sending request after request); a 1 GiB download on one
// connection gives MB/s. Ratios tunnel/direct are printed at the end.
//
// The relay and edge run on one thread, the client service on another, the local server on a
// third, as they would in three processes; wrk is a child process.
//
//   tunnel_bench [--seconds=10] [--connections=32] [--download-mib=1024] [--download-only]

#include <boost/asio.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include "base/context.h"
#include "sandbox/edge.h"
#include "sandbox/relay.h"
#include "support/certs.h"
#include "vorn/client/service.h"
#include "vorn/config/log.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Benchmark settings, set by main's flag parsing before any thread starts and only read
// afterwards; gDownload is in bytes, so --download-mib=1024 gives 1024 << 20 = 1073741824.
int gSeconds = 10;
int gConnections = 32;
std::size_t gDownload = std::size_t{1} << 30;
bool gDownloadOnly = false;

// The user's local server: "/small" is a short text, "/large" gDownload bytes; keep-alive.
class LocalServer {
public:
  // Binding loopback port 0 lets the kernel pick a free port, which port() reads back; the accept
  // loop is spawned before the thread runs io_, so it is already queued when run begins.
  LocalServer() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    chunk_.fill('x');
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping io_ abandons the accept loop and every serve coroutine mid-operation; join waits for
  // the thread to leave run before the members are destroyed.
  ~LocalServer() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
  // Accepts until the acceptor fails; each connection gets its own coroutine on the
  // single-threaded io_, so all of them share chunk_, which is only read.
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Small responses go out at once instead of being held back by Nagle's algorithm, which
      // would inflate the one-connection latency figures.
      s.set_option(tcp::no_delay(true));
      asio::co_spawn(io_, serve(std::move(s)), asio::detached);
    }
  }
  // Serves keep-alive requests one after another; buf keeps bytes read past the current header, so
  // a pipelined next request is parsed from it without another read. Only the header up to the
  // blank line is consumed, so request bodies are not handled.
  asio::awaitable<void> serve(tcp::socket s) {
    static constexpr std::string_view kSmall =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\nHello, world\n";
    // Built per connection from gDownload, which is fixed by then; with the default 1 GiB the
    // Content-Length is 1073741824.
    const std::string largeHead = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n",
        gDownload);
    std::string buf;
    std::array<char, 16384> in{};
    auto tok = asio::as_tuple(asio::use_awaitable);
    for (;;) {
      size_t end;
      // Reads until a whole header, ending in CRLF CRLF, is in buf; an error or close by the peer
      // ends the coroutine.
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(in), tok);
        if (ec) co_return;
        buf.append(in.data(), n);
      }
      // Only the request line decides: anything not starting with "GET /large " gets the small
      // response, including wrk's "GET /small".
      bool large = buf.rfind("GET /large ", 0) == 0;
      // end is the offset of the blank line, so end + 4 drops the header and its terminator but
      // keeps any bytes of the next request.
      buf.erase(0, end + 4);
      if (large) {
        auto [wec, wn] = co_await asio::async_write(s, asio::buffer(largeHead), tok);
        if (wec) co_return;
        // The body goes out as slices of the 64 KiB chunk_: 1 GiB takes 16384 writes, with a
        // shorter last slice when gDownload is not a multiple of 64 KiB.
        for (std::size_t left = gDownload; left > 0;) {
          std::size_t step = std::min(left, chunk_.size());
          auto [bec, bn] = co_await asio::async_write(s, asio::buffer(chunk_.data(), step), tok);
          if (bec) co_return;
          left -= step;
        }
      } else {
        auto [wec, wn] = co_await asio::async_write(s, asio::buffer(kSmall), tok);
        if (wec) co_return;
      }
    }
  }

  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  std::thread thread_;
  // The /large body: filled with 'x' in the constructor and never changed afterwards.
  std::array<char, 64 * 1024> chunk_{};
};

// login succeeds for any token and returns "bench"; canUse returns an empty string for every pair
// of arguments.
class AnyoneAuthority final : public ostrel::sandbox::RelayAuthority {
public:
  ostrel::base::Result<std::string> login(const std::string&) override {
    return std::string("bench");
  }
  std::string canUse(const std::string&, const std::string&) override { return ""; }
};

// The relay and edge on their own thread, the client service on another.
class Tunnel {
public:
  explicit Tunnel(unsigned short localPort) {
    auto ca = ostrel::testing::makeTestCA();
    auto cert = ostrel::testing::makeTestCert(ca, "relay", {"DNS:localhost", "IP:127.0.0.1"});
    auto tls = ostrel::sandbox::serverTLS(cert.cert, cert.key);
    if (!tls) {
      error_ = tls.error().message();
      return;
    }
    relay_ = std::make_shared<ostrel::sandbox::Relay>(relayIo_.get_executor(), *tls,
                                                      std::make_shared<AnyoneAuthority>());
    auto rp = relay_->listen("127.0.0.1");
    edge_ = std::make_shared<ostrel::sandbox::Edge>(relayIo_.get_executor(), relay_);
    auto ep = edge_->listen("127.0.0.1");
    if (!rp || !ep) {
      error_ = "relay or edge cannot listen";
      return;
    }
    edgePort_ = *ep;
    // The relay thread starts only after both listeners exist, so a failed listen returns before
    // any thread is created and the destructor's joinable checks skip it.
    relayThread_ = std::thread([this] { relayIo_.run(); });

    vorn::client::ServiceOptions o;
    o.common.serverAddr = "127.0.0.1";
    o.common.serverPort = *rp;
    o.common.transport.tls.enable = true;
    o.common.transport.tls.tls.trustedCaFile = ca.ca_cert;
    o.common.transport.heartbeatInterval = 5;
    o.common.transport.heartbeatTimeout = 20;
    o.common.metadatas = {{"token", "bench"}};
    auto p = std::make_shared<vorn::config::HTTPProxyConfig>();
    p->base.name = "web";
    p->base.type = "http";
    p->base.backend.localIP = "127.0.0.1";
    p->base.backend.localPort = localPort;
    // runWrk and download send "Host: demo.localhost", which pairs with this subdomain when
    // requests go through the edge.
    p->domain.subdomain = "demo";
    auto src = vorn::config::NewConfigSource();
    if (auto err = src->ReplaceAll({p}, {})) {
      error_ = err.message();
      return;
    }
    o.configSource = vorn::config::NewAggregator(src);
    auto s = vorn::client::Service::NewService(std::move(o));
    if (!s) {
      error_ = s.error().message();
      return;
    }
    svc_ = *s;
    // The service runs as a detached coroutine on clientIo_, holding its own copies of svc_ and
    // runCtx_; the destructor cancels runCtx_ so that Run can return.
    asio::co_spawn(
        clientIo_,
        [svc = svc_, ctx = runCtx_]() -> asio::awaitable<void> { (void)co_await svc->Run(ctx); },
        asio::detached);
    clientThread_ = std::thread([this] { clientIo_.run(); });
    // Polls the proxy's status every 10 ms for up to 3000 tries, about 30 s, until its phase is
    // "running".
    for (int i = 0; i < 3000; ++i) {
      auto st = svc_->getProxyStatus("web");
      if (st && st->Phase == "running") {
        running_ = true;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (!running_) error_ = "the proxy did not start running";
  }
  // Teardown order: close the service and cancel its context, give the client thread 100 ms, then
  // stop and join it. After that, close the relay and edge on their own thread (posted to
  // relayIo_, whose executor they were built with) and stop that thread the same way. The sleeps
  // give pending handlers time to run before stop() drops them.
  ~Tunnel() {
    if (svc_) svc_->Close();
    runCtx_.cancel();
    if (clientThread_.joinable()) {
      std::this_thread::sleep_for(100ms);
      clientIo_.stop();
      clientThread_.join();
    }
    if (relayThread_.joinable()) {
      asio::post(relayIo_, [this] {
        relay_->close();
        edge_->close();
      });
      std::this_thread::sleep_for(100ms);
      relayIo_.stop();
      relayThread_.join();
    }
  }
  bool ok() const { return running_; }
  const std::string& error() const { return error_; }
  unsigned short edgePort() const { return edgePort_; }

private:
  // Concurrency hint 1 for each: every io_context here is run by exactly one thread.
  asio::io_context relayIo_{1}, clientIo_{1};
  std::shared_ptr<ostrel::sandbox::Relay> relay_;
  std::shared_ptr<ostrel::sandbox::Edge> edge_;
  std::shared_ptr<vorn::client::Service> svc_;
  ostrel::base::Context runCtx_ =
      ostrel::base::Context::WithCancel(ostrel::base::Context::Background());
  std::thread relayThread_, clientThread_;
  unsigned short edgePort_ = 0;
  bool running_ = false;
  std::string error_;
};

// ok is true only when wrk reported a positive rate and no errors; latencies are in microseconds
// and stay 0 when not found.
struct WrkResult {
  bool ok = false;
  double rps = 0, p50us = 0, p99us = 0;
  std::string error;
};

// wrk prints latencies with a unit suffix: "1.25" with "ms" gives 1250 us, "2" with "s" gives
// 2000000 us, and "us" values pass through unchanged.
double toMicros(const std::string& v, const std::string& unit) {
  double x = std::stod(v);
  if (unit == "ms") return x * 1e3;
  if (unit == "s") return x * 1e6;
  return x;
}

// Runs wrk against /small for gSeconds, collects its stdout and stderr together, and scrapes the
// figures with regular expressions. The local server ignores the Host header, so the same command
// works for the direct path.
WrkResult runWrk(unsigned short port, int threads, int connections) {
  WrkResult r;
  std::string cmd = fmt::format("wrk -t{} -c{} -d{}s --timeout 30s --latency -H 'Host: "
                                "demo.localhost' http://127.0.0.1:{}/small 2>&1",
                                threads, connections, gSeconds, port);
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) {
    r.error = "cannot run wrk";
    return r;
  }
  std::string out;
  char line[512];
  while (fgets(line, sizeof line, f)) out += line;
  pclose(f);
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([\d.]+))"))) r.rps = std::stod(m[1]);
  // The percentile rows come from --latency's distribution table, each at the start of an indented
  // line, hence the newline anchor.
  if (std::regex_search(out, m, std::regex(R"(\n\s+50%\s+([\d.]+)(us|ms|s))")))
    r.p50us = toMicros(m[1], m[2]);
  if (std::regex_search(out, m, std::regex(R"(\n\s+99%\s+([\d.]+)(us|ms|s))")))
    r.p99us = toMicros(m[1], m[2]);
  // Either a count of non-2xx/3xx responses or a "Socket errors" line marks the run as failed, and
  // the matched text is quoted in the message.
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s+(\d+))")) ||
      std::regex_search(out, m, std::regex(R"(Socket errors:[^\n]*)")))
    r.error = "wrk saw errors: " + m.str(0);
  r.ok = r.rps > 0 && r.error.empty();
  // Output with no rate and no error line is attached whole so it can be inspected.
  if (!r.ok && r.error.empty()) r.error = "unreadable wrk output:\n" + out;
  return r;
}

// One GET /large on one connection; MB/s (10^6 bytes) of the body, or a negative value.
double download(unsigned short port) {
  // Blocking I/O on a private io_context: one request, then reads until gDownload body bytes have
  // arrived.
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return -1;
  std::string req = "GET /large HTTP/1.1\r\nHost: demo.localhost\r\n\r\n";
  // The clock starts after connect, so the figure covers sending the request, the wait for the
  // first byte and the whole body.
  auto start = std::chrono::steady_clock::now();
  asio::write(s, asio::buffer(req), ec);
  if (ec) return -1;
  std::vector<char> buf(1 << 20);
  std::string head;
  std::size_t body = 0;
  for (;;) {
    // Any error before the whole body arrives, EOF included, makes the result -1.
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) return -1;
    // Bytes go into head until the blank line appears, and whatever followed it counts as body at
    // once: a head of 130 bytes with the blank line at 100 gives body = 130 - 100 - 4 = 26.
    if (head.find("\r\n\r\n") == std::string::npos) {
      head.append(buf.data(), n);
      auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      body = head.size() - end - 4;
    } else {
      body += n;
    }
    // Stops at the length known from gDownload instead of parsing Content-Length; the connection
    // stays open, so reading past the body would block.
    if (body >= gDownload) break;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Body bytes per second in units of 10^6: 1073741824 bytes in 2 s gives about 537 MB/s.
  return static_cast<double>(body) / secs / 1e6;
}

} // namespace

int main(int argc, char** argv) {
  // Flags are matched by prefix, and the value starts right after "=" (10, 14 and 15 are the
  // prefix lengths); atoi and atoll give 0 for text that is not a number.
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.rfind("--seconds=", 0) == 0)
      gSeconds = std::atoi(argv[i] + 10);
    else if (a.rfind("--connections=", 0) == 0)
      gConnections = std::atoi(argv[i] + 14);
    else if (a == "--download-only")
      gDownloadOnly = true;
    else if (a.rfind("--download-mib=", 0) == 0)
      gDownload = std::size_t(std::atoll(argv[i] + 15)) << 20;
    else {
      std::fprintf(stderr, "usage: tunnel_bench [--seconds=N] [--connections=N] [--download-mib=N] "
                           "[--download-only]\n");
      return 2;
    }
  }
  // wrk is checked for before any server or thread starts.
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "wrk is not installed (scripts/install-deps installs it)\n");
    return 1;
  }
  vorn::config::InitLogger("console", "error", 3, true);

  // local is declared before tunnel, so it is destroyed after it: the tunnel shuts down while the
  // server it forwards to still exists.
  LocalServer local;
  Tunnel tunnel(local.port());
  if (!tunnel.ok()) {
    std::fprintf(stderr, "tunnel: %s\n", tunnel.error().c_str());
    return 1;
  }
  struct Row {
    const char* name;
    unsigned short port;
    WrkResult many, one;
    double mbps = 0;
  };
  // Row 0 goes straight to the local server and row 1 through the edge; the ratio code below
  // relies on this order.
  std::array<Row, 2> rows{Row{"direct", local.port()}, Row{"tunnel", tunnel.edgePort()}};
  for (auto& r : rows) {
    // On each path the download runs first, before the wrk runs.
    r.mbps = download(r.port);
    if (gDownloadOnly) {
      std::printf("%s download: %.0f MB/s\n", r.name, r.mbps);
      continue;
    }
    // Many connections over 2 wrk threads measure throughput, then one connection on one thread
    // measures latency; a failed run prints its error on stderr and leaves zeros in the table.
    r.many = runWrk(r.port, 2, gConnections);
    r.one = runWrk(r.port, 1, 1);
    for (const auto* w : {&r.many, &r.one})
      if (!w->ok) std::fprintf(stderr, "%s: %s\n", r.name, w->error.c_str());
  }

  if (gDownloadOnly) return 0;
  std::printf("small responses, %d connections, %d s each; one connection for latency; "
              "%zu MiB download on one connection\n",
              gConnections, gSeconds, gDownload >> 20);
  std::printf("%-8s %12s %14s %14s %14s %12s\n", "", "req/s", "req/s (1 conn)", "p50 us (1 conn)",
              "p99 us (1 conn)", "download MB/s");
  for (const auto& r : rows)
    std::printf("%-8s %12.0f %14.0f %14.0f %14.0f %12.0f\n", r.name, r.many.rps, r.one.rps,
                r.one.p50us, r.one.p99us, r.mbps);
  // ratio gives 0 when the direct figure is 0 or negative (as after a failed download), so nothing
  // is divided by zero. For example, a p50 of 40 us direct and 90 us tunnel prints +50 us (x2.25).
  const auto& d = rows[0];
  const auto& t = rows[1];
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("tunnel/direct: req/s %.2f, req/s (1 conn) %.2f, p50 +%.0f us (x%.2f), "
              "p99 +%.0f us (x%.2f), download %.2f\n",
              ratio(t.many.rps, d.many.rps), ratio(t.one.rps, d.one.rps), t.one.p50us - d.one.p50us,
              ratio(t.one.p50us, d.one.p50us), t.one.p99us - d.one.p99us,
              ratio(t.one.p99us, d.one.p99us), ratio(t.mbps, d.mbps));
  return 0;
}
