// Throughput of the multiplexer over loopback TLS against raw TLS and the reference
// implementation (the Go program of tests/peers/yamux, client and server in one process), all in
// one run; and the memory of an idle session and of 1000 idle streams.
//
// Our client and server run on two I/O threads (like two processes); each side is one thread,
// and both ends use our TLS stream. Prints, per case, the median MB/s and the median CPU time
// (user and system, both ends) per MB, and the ratios at the end. On a shared, busy machine the
// CPU figure is the steadier one: throughput follows whatever share of the cores the run gets.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/build_config.h"
#include "vorn/mux/session.h"
#include "vorn/net/conn.h"
#include "vorn/net/tls.h"

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

// One run of a case: throughput, and CPU microseconds (both ends) per MB moved.
struct Sample {
  // Decimal megabytes (1e6 bytes) per second.
  double mbps = 0;
  double cpu_us_per_mb = 0;
};
// One sample per repetition, keyed by case name; main reduces each list to medians.
std::map<std::string, std::vector<Sample>> g_samples;

// User plus system CPU seconds of this process or of its waited-for children, by who.
double cpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Measures fn, which moves `bytes` and returns the seconds it took, in this process (who =
// RUSAGE_SELF) or in a child it waits for (RUSAGE_CHILDREN).
template <class Fn> Sample measure(int who, double bytes, Fn fn) {
  // 536870912 bytes in 2 s with 3 s of CPU gives 268.4 MB/s and about 5588 us per MB; fn returning
  // zero or less gives an all-zero sample.
  double cpu0 = cpuSeconds(who);
  double secs = fn();
  double cpu = cpuSeconds(who) - cpu0;
  if (secs <= 0) return {};
  return Sample{bytes / secs / 1e6, cpu * 1e6 / (bytes / 1e6)};
}

struct Certs {
  std::string dir, cert, key;
  Certs() {
    char tmpl[] = "/tmp/mux-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                      key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "openssl failed\n");
  }
  ~Certs() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};
Certs& certs() {
  // A function-local static: the pair is generated once, on first use, and its directory is
  // removed at exit.
  static Certs c;
  return c;
}

// A server thread: accepts one TLS connection and hands it to fn.
template <class Fn> std::thread serverThread(tcp::acceptor& acceptor, asio::io_context& io, Fn fn) {
  // io and acceptor are captured by reference, so both must outlive the thread; callers join it
  // before they go out of scope.
  return std::thread([&io, &acceptor, fn]() mutable {
    asio::co_spawn(
        io,
        [&acceptor, fn]() mutable -> asio::awaitable<void> {
          // Accepts exactly one connection; io.run returns once fn's coroutine and the work it
          // started are done.
          auto sock = co_await acceptor.async_accept(asio::use_awaitable);
          co_await fn(std::move(sock));
        },
        asio::detached);
    io.run();
  });
}

std::shared_ptr<ssl::context> serverCtx() {
  // A shared_ptr, so the server coroutine that captures it keeps the context alive.
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->use_certificate_chain_file(certs().cert);
  ctx->use_private_key_file(certs().key, ssl::context::pem);
  return ctx;
}

vorn::net::TLSClientConfig clientCfg() {
  vorn::net::TLSClientOptions o;
  o.server_name = "127.0.0.1";
  // Trusts the self-signed certificate as its own authority.
  o.trusted_ca_file = certs().cert;
  return *vorn::net::NewClientTLSConfig(o);
}

constexpr std::size_t kChunk = 64 * 1024;
// The multiplexer's own read size, so that raw TLS is read the same way.
constexpr std::size_t kServerRead = 256 * 1024;

double timeRawTls(std::size_t bytes) {
  // Client work runs on the calling thread through cio, server work on the server thread through
  // sio.
  asio::io_context sio{1}, cio{1};
  tcp::acceptor acceptor(sio, {asio::ip::make_address("127.0.0.1"), 0});
  auto ctx = serverCtx();
  auto server = serverThread(acceptor, sio, [ctx](tcp::socket sock) -> asio::awaitable<void> {
    auto s = vorn::net::WrapTLSServer(std::move(sock), ctx);
    std::vector<char> buf(kServerRead);
    for (;;) {
      auto [ec, n] =
          co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      // A read error, including the end of stream after the client closes, ends the server
      // coroutine and lets join return.
      if (ec) break;
    }
  });
  double secs = 0;
  asio::co_spawn(
      cio,
      [&]() -> asio::awaitable<void> {
        tcp::socket sock(cio);
        co_await sock.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        auto tls = vorn::net::WrapTLSClient(std::make_unique<vorn::net::TcpConn>(std::move(sock)),
                                            clientCfg());
        std::vector<char> buf(kChunk, 'x');
        auto start = std::chrono::steady_clock::now();
        // 512 MiB in 64 KiB chunks is 8192 writes; the clock covers only this loop.
        for (std::size_t left = bytes; left > 0; left -= std::min(left, kChunk))
          co_await asio::async_write(*tls, asio::buffer(buf.data(), std::min(left, kChunk)),
                                     asio::use_awaitable);
        secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Closing makes the server's next read fail, which ends its thread.
        tls->close();
      },
      asio::detached);
  cio.run();
  server.join();
  return secs;
}

Sample runRawTls(std::size_t bytes) {
  return measure(RUSAGE_SELF, double(bytes), [&] { return timeRawTls(bytes); });
}

double timeOurs(int streams, std::size_t bytes_each) {
  asio::io_context sio{1}, cio{1};
  tcp::acceptor acceptor(sio, {asio::ip::make_address("127.0.0.1"), 0});
  auto ctx = serverCtx();
  vorn::mux::Config cfg;
  // A 6 MiB stream window; the reference peer gets the same value as -window 6291456.
  cfg.max_stream_window_size = 6 * 1024 * 1024;
  auto server =
      serverThread(acceptor, sio, [ctx, cfg, &sio](tcp::socket sock) -> asio::awaitable<void> {
        auto session =
            vorn::mux::Session::Server(vorn::net::WrapTLSServer(std::move(sock), ctx), cfg).value();
        for (;;) {
          // acceptStream fails once the session ends, which ends the accept loop.
          auto s = co_await session->acceptStream();
          if (!s.ok()) break;
          asio::co_spawn(
              sio,
              [st = *s]() -> asio::awaitable<void> {
                std::vector<std::byte> buf(kChunk);
                for (;;) {
                  auto r = co_await st->read(buf);
                  if (r.err) break;
                }
                // The server half-closes only after reading everything, and the client's final
                // read waits for that.
                st->closeWrite();
              },
              asio::detached);
        }
      });
  double secs = 0;
  asio::co_spawn(
      cio,
      [&]() -> asio::awaitable<void> {
        tcp::socket sock(cio);
        co_await sock.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        auto tls = vorn::net::WrapTLSClient(std::make_unique<vorn::net::TcpConn>(std::move(sock)),
                                            clientCfg());
        auto session = vorn::mux::Session::Client(std::move(tls), cfg).value();
        // Touched only by coroutines on cio's single thread, so a plain int is enough.
        int done = 0;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < streams; ++i) {
          auto st = (co_await session->openStream()).value();
          asio::co_spawn(
              cio,
              [st, bytes_each, &done]() -> asio::awaitable<void> {
                std::vector<std::byte> buf(kChunk, std::byte{'x'});
                for (std::size_t left = bytes_each; left > 0; left -= std::min(left, kChunk))
                  co_await st->write(std::span(buf.data(), std::min(left, kChunk)));
                st->closeWrite();
                std::vector<std::byte> in(16);
                co_await st->read(in); // the server's FIN: everything arrived
                ++done;
              },
              asio::detached);
        }
        while (done < streams) co_await asio::post(cio, asio::use_awaitable);
        // Reached after the post loop above has yielded until every stream coroutine counted
        // itself done.
        secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        session->close();
      },
      asio::detached);
  cio.run();
  // The server's accept loop may still be waiting, so its context is stopped before the join.
  sio.stop();
  server.join();
  return secs;
}

Sample runOurs(int streams, std::size_t bytes_each) {
  // Total bytes moved are bytes_each times streams.
  return measure(RUSAGE_SELF, double(bytes_each) * streams,
                 [&] { return timeOurs(streams, bytes_each); });
}

std::string peerBinary() {
  std::string out = std::string(ostrel::build::kBinaryDir) + "/yamux-peer";
  std::string cmd = "cd " + std::string(ostrel::build::kBinaryDir) +
                    " && GO111MODULE=off GOPATH=/usr/share/gocode GOCACHE=" +
                    std::string(ostrel::build::kBinaryDir) + "/gocache go build -o " + out + " " +
                    ostrel::build::kSourceDir + "/tests/peers/yamux/main.go >/dev/null 2>&1";
  // The static runs the build once, on the first call; a failed build makes this return an empty
  // path.
  static bool built = std::system(cmd.c_str()) == 0;
  return built ? out : "";
}

Sample runReference(int streams, std::size_t bytes_each) {
  auto peer = peerBinary();
  // Without a peer binary the case records an all-zero sample.
  if (peer.empty()) return {};
  std::string cmd = peer + " -mode bench -window 6291456 -streams " + std::to_string(streams) +
                    " -size " + std::to_string(bytes_each) + " -cert " + certs().cert + " -key " +
                    certs().key;
  double bytes = double(bytes_each) * streams;
  // RUSAGE_CHILDREN counts the peer's CPU only after pclose has waited for it.
  return measure(RUSAGE_CHILDREN, bytes, [&] {
    FILE* p = popen(cmd.c_str(), "r");
    double mbps = 0;
    if (p) {
      if (std::fscanf(p, "%lf", &mbps) != 1) mbps = 0;
      pclose(p);
    }
    // The peer prints its MB/s; the time is derived from it: 536.87 MB at 500 MB/s gives 1.074 s,
    // which measure turns back into 500 MB/s. A missing number gives 0 and a zero sample.
    return mbps > 0 ? bytes / 1e6 / mbps : 0.0;
  });
}

void report(benchmark::State& state, const std::string& name, Sample s) {
  state.counters["MB/s"] = s.mbps;
  state.counters["CPU us/MB"] = s.cpu_us_per_mb;
  // Counters show this repetition; the sample also goes into g_samples for the medians in main.
  g_samples[name].push_back(s);
}

// Both case kinds move 512 MiB in total: one stream of 512 MiB or eight of 64 MiB.
constexpr std::size_t kOne = std::size_t(512) << 20;
constexpr std::size_t kEach = std::size_t(64) << 20;

void BM_RawTls_1(benchmark::State& state) {
  for (auto _ : state) report(state, "raw TLS, 1 stream", runRawTls(kOne));
}
void BM_Ours_1(benchmark::State& state) {
  for (auto _ : state) report(state, "ours, 1 stream", runOurs(1, kOne));
}
void BM_Reference_1(benchmark::State& state) {
  for (auto _ : state) report(state, "reference, 1 stream", runReference(1, kOne));
}
void BM_Ours_8(benchmark::State& state) {
  for (auto _ : state) report(state, "ours, 8 streams", runOurs(8, kEach));
}
void BM_Reference_8(benchmark::State& state) {
  for (auto _ : state) report(state, "reference, 8 streams", runReference(8, kEach));
}

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Memory of an idle client session and of 1000 idle streams (with their server peers in the
// same process, so the figure covers both ends).
void BM_IdleMemory(benchmark::State& state) {
  // Both sessions use plain TCP on one io_context and thread, so the figures cover both ends and
  // no TLS.
  for (auto _ : state) {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    long before = rssKiB(), with_session = 0, with_streams = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          tcp::socket c(io);
          // The connect completes through the listen backlog, before the accept below runs.
          co_await c.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
          auto s = co_await acceptor.async_accept(asio::use_awaitable);
          auto client =
              vorn::mux::Session::Client(std::make_unique<vorn::net::TcpConn>(std::move(c)))
                  .value();
          auto server =
              vorn::mux::Session::Server(std::make_unique<vorn::net::TcpConn>(std::move(s)))
                  .value();
          // A ping round trip makes sure both sessions are running before RSS is read.
          co_await client->ping();
          with_session = rssKiB();
          // Streams stay alive in the vector while memory is read: 1000 from each side, 2000
          // objects.
          std::vector<std::shared_ptr<vorn::mux::Stream>> streams;
          for (int i = 0; i < 1000; ++i) {
            streams.push_back((co_await client->openStream()).value());
            streams.push_back((co_await server->acceptStream()).value());
          }
          // A second ping gives queued stream frames time to be handled before the reading.
          co_await client->ping();
          with_streams = rssKiB();
          client->close();
          server->close();
        },
        asio::detached);
    io.run();
    // Both counters are differences between VmRSS readings in KiB.
    state.counters["session KiB"] = double(with_session - before);
    state.counters["1000 streams KiB"] = double(with_streams - with_session);
  }
}

// Five repetitions of one iteration give five samples per case.
BENCHMARK(BM_RawTls_1)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_1)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reference_1)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_8)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reference_8)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleMemory)->Iterations(1);

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::map<std::string, Sample> med;
  for (auto& [name, v] : g_samples) {
    // Takes x[size/2]: with 5 samples the third smallest; with an even count, the upper of the two
    // middle values.
    auto median = [&v](double Sample::*field) {
      std::vector<double> x;
      for (const auto& s : v) x.push_back(s.*field);
      std::sort(x.begin(), x.end());
      return x.empty() ? 0.0 : x[x.size() / 2];
    };
    med[name] = Sample{median(&Sample::mbps), median(&Sample::cpu_us_per_mb)};
  }
  std::printf("\nmedians:                       MB/s  CPU us/MB\n");
  for (const auto& [k, v] : med)
    std::printf("  %-24s %8.1f %10.1f\n", k.c_str(), v.mbps, v.cpu_us_per_mb);
  auto ratio = [&med](const char* a, const char* b) {
    // med[] inserts an all-zero Sample for a case that did not run, so its ratios print as 0.
    // Throughput is ours over theirs; CPU is theirs over ours, so above 1 means ours uses less CPU
    // per MB.
    const Sample &x = med[a], &y = med[b];
    std::printf("  %-46s %5.2f %10.2f\n", (std::string(a) + " / " + b).c_str(),
                y.mbps > 0 ? x.mbps / y.mbps : 0.0,
                x.cpu_us_per_mb > 0 ? y.cpu_us_per_mb / x.cpu_us_per_mb : 0.0);
  };
  std::printf("ratios: throughput, CPU efficiency (their CPU per MB / ours)\n");
  ratio("ours, 1 stream", "reference, 1 stream");
  ratio("ours, 8 streams", "reference, 8 streams");
  ratio("ours, 1 stream", "raw TLS, 1 stream");
  return 0;
}
