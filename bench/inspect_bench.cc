// What the request inspector costs: the same load (wrk) against a local server reached directly,
// through the inspector, and through nginx configured as a plain reverse proxy with buffering
// off, all in one run. Small responses give requests per second and p50/p99 latency; a large
// response gives MB/s. The summary compares the inspector with nginx. Last, the memory an
// inspector (alone in a process of its own) holds while 100 connections each send a 1 MiB header.
//
//   inspect_bench [--connections=32] [--seconds=5] [benchmark flags]

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "core/inspect/inspect.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// Set from --connections and --seconds in main before any case runs; gSeconds is also each load
// case's reported time.
int gConnections = 32;
int gSeconds = 5;
// Body size of the /large response: 64 MiB.
constexpr std::size_t kLargeBody = 64u << 20;

// The user's local server: answers "/small" with a short text and "/large" with kLargeBody
// bytes, on one thread, keeping connections alive.
class LocalServer {
public:
  // Port 0 lets the kernel choose a free loopback port; io_ is declared before acceptor_, so it
  // already exists when acceptor_ is built on it. The accept loop is queued before the thread
  // starts io_.run.
  LocalServer() : acceptor_(io_, tcp::endpoint(net::ip::address_v4::loopback(), 0)) {
    chunk_.fill('x');
    net::co_spawn(io_, accept(), net::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop makes run return even with connections still open, so join does not wait for clients.
  ~LocalServer() {
    io_.stop();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

private:
  net::awaitable<void> accept() {
    while (true) {
      // as_tuple turns failures into an error code instead of an exception; any accept error ends
      // the loop.
      auto [ec, s] = co_await acceptor_.async_accept(net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      // Disables Nagle's delay, so small responses are sent at once.
      s.set_option(tcp::no_delay(true));
      net::co_spawn(io_, serve(std::move(s)), net::detached);
    }
  }
  // Answers requests on one connection until a read or write fails; buf lives across requests, so
  // bytes read past one request stay for the next.
  net::awaitable<void> serve(tcp::socket s) {
    // Content-Length 13 matches "Hello, world\n": 12 visible characters plus the newline.
    static constexpr std::string_view kSmall =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\nHello, world\n";
    const std::string largeHead = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n",
        kLargeBody);
    beast::flat_buffer buf;
    auto tok = net::as_tuple(net::use_awaitable);
    while (true) {
      http::request<http::empty_body> req;
      auto [ec, n] = co_await http::async_read(s, buf, req, tok);
      if (ec) co_return;
      // Any target other than "/large" gets the small answer.
      if (req.target() == "/large") {
        auto [wec, wn] = co_await net::async_write(s, net::buffer(largeHead), tok);
        if (wec) co_return;
        // 64 MiB in steps of at most 64 KiB is 1024 writes of the same chunk.
        for (std::size_t left = kLargeBody; left > 0;) {
          std::size_t step = std::min(left, chunk_.size());
          auto [bec, bn] = co_await net::async_write(s, net::buffer(chunk_.data(), step), tok);
          if (bec) co_return;
          left -= step;
        }
      } else {
        auto [wec, wn] = co_await net::async_write(s, net::buffer(kSmall), tok);
        if (wec) co_return;
      }
    }
  }

  // Concurrency hint 1: the single thread_ runs this context.
  net::io_context io_{1};
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::array<char, 64 * 1024> chunk_{};
};

// Returns a loopback port the kernel just assigned; the acceptor is destroyed on return, which
// releases the port for the caller to bind.
int freePort() {
  net::io_context io;
  tcp::acceptor a(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

bool onPath(const char* prog) {
  // The shell's command -v exits with 0 only when the program is found.
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", prog).c_str()) == 0;
}

// nginx as a plain reverse proxy: one worker, buffering off, kept-alive upstream connections.
class Nginx {
public:
  explicit Nginx(int upstreamPort) {
    // The directory name carries the process id, so runs in parallel do not share config, logs or
    // pid file.
    dir_ = std::filesystem::temp_directory_path() / fmt::format("inspect-bench-nginx-{}", getpid());
    std::filesystem::create_directories(dir_ / "logs");
    port_ = freePort();
    // Doubled braces are fmt's escape for literal braces. HTTP/1.1 with an empty Connection header
    // lets nginx reuse upstream connections from the keepalive pool, and buffering off makes it
    // stream responses through as they arrive.
    std::ofstream(dir_ / "nginx.conf") << fmt::format(
        R"({user}worker_processes 1;
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/logs/error.log error;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  upstream local {{ server 127.0.0.1:{up}; keepalive 64; }}
  server {{
    listen 127.0.0.1:{port};
    location / {{
      proxy_pass http://local;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_request_buffering off;
    }}
  }}
}}
)",
        fmt::arg("user", geteuid() == 0 ? "user root;\n" : ""), fmt::arg("dir", dir_.string()),
        fmt::arg("up", upstreamPort), fmt::arg("port", port_));
    // With daemon off the forked child stays the nginx master, so the SIGQUIT and waitpid in the
    // destructor reach it; if exec fails, _exit(127) ends the child without running this process's
    // destructors.
    pid_ = fork();
    if (pid_ == 0) {
      execlp("nginx", "nginx", "-p", dir_.c_str(), "-c", (dir_ / "nginx.conf").c_str(), nullptr);
      _exit(127);
    }
    // Ready once it accepts.
    for (int i = 0; i < 500; ++i) {
      // Up to 500 connect attempts 10 ms apart, about 5 s; ready_ stays false if none succeeds.
      net::io_context io;
      tcp::socket s(io);
      beast::error_code ec;
      s.connect(tcp::endpoint(net::ip::address_v4::loopback(), port_), ec);
      if (!ec) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Nginx() {
    if (pid_ > 0) {
      // SIGQUIT asks nginx for a graceful shutdown; waitpid reaps it before its directory is
      // removed.
      kill(pid_, SIGQUIT);
      int st;
      waitpid(pid_, &st, 0);
    }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }

private:
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// rps in requests per second, latencies in microseconds, mbps in MB/s with 1024-based units; ok is
// set only when a rate was read and no error was found.
struct WrkResult {
  bool ok = false;
  double rps = 0, p50us = 0, p99us = 0, mbps = 0;
  std::string error;
};

// Converts a wrk latency to microseconds: "1.50" with "ms" gives 1500; an unknown unit passes the
// number through.
double toMicros(const std::string& v, const std::string& unit) {
  double x = std::stod(v);
  if (unit == "us") return x;
  if (unit == "ms") return x * 1e3;
  if (unit == "s") return x * 1e6;
  return x;
}

// Converts a wrk transfer rate to MB: "512" with "KB" gives 0.5; plain "B" falls through to the
// division by 1048576.
double toMB(const std::string& v, const std::string& unit) {
  double x = std::stod(v);
  if (unit == "KB") return x / 1024;
  if (unit == "MB") return x;
  if (unit == "GB") return x * 1024;
  return x / (1024 * 1024);
}

WrkResult runWrk(int port, const char* path, int connections) {
  WrkResult r;
  // One wrk thread; the 30 s timeout keeps slow large responses from counting as timeouts;
  // --latency prints the percentile table; stderr is merged so wrk's errors land in out.
  std::string cmd =
      fmt::format("wrk -t1 -c{} -d{}s --timeout 30s --latency http://127.0.0.1:{}{} 2>&1",
                  connections, gSeconds, port, path);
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
  // The newline and indentation anchor the match to the lines of the latency distribution table.
  if (std::regex_search(out, m, std::regex(R"(\n\s+50%\s+([\d.]+)(us|ms|s))")))
    r.p50us = toMicros(m[1], m[2]);
  if (std::regex_search(out, m, std::regex(R"(\n\s+99%\s+([\d.]+)(us|ms|s))")))
    r.p99us = toMicros(m[1], m[2]);
  if (std::regex_search(out, m, std::regex(R"(Transfer/sec:\s+([\d.]+)(B|KB|MB|GB))")))
    r.mbps = toMB(m[1], m[2]);
  // Either match fills m, so m.str(0) is the whole matched text: the non-2xx count or the socket
  // errors line.
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s+(\d+))")) ||
      std::regex_search(out, m, std::regex(R"(Socket errors:[^\n]*)"))) {
    r.error = "wrk saw errors: " + m.str(0);
  }
  r.ok = r.rps > 0 && r.error.empty();
  // When no rate was read and no error line was seen, the whole output is kept so the skip message
  // shows what wrk printed.
  if (!r.ok && r.error.empty()) r.error = "unreadable wrk output:\n" + out;
  return r;
}

enum class Target { Direct, Inspector, Nginx };
// These names build both the benchmark names and the gResults keys, such as "inspector/small",
// that summary looks up.
const char* targetName(Target t) {
  switch (t) {
  case Target::Direct:
    return "direct";
  case Target::Inspector:
    return "inspector";
  case Target::Nginx:
    return "nginx";
  }
  return "?";
}

// Written only by load cases whose wrk run succeeded.
std::map<std::string, WrkResult> gResults;

void BM_Load(benchmark::State& state, Target target, const char* path) {
  // Each skip calls SkipWithError and then runs the empty state loop, which enters no iteration
  // once the case is marked skipped.
  if (!onPath("wrk")) {
    state.SkipWithError("wrk is not installed (scripts/install-deps installs it)");
    for (auto _ : state) {
    }
    return;
  }
  // Each case starts its own local server; for Direct, wrk targets its port unchanged.
  LocalServer local;
  std::unique_ptr<ostrel::inspect::Proxy> inspector;
  std::unique_ptr<Nginx> nginx;
  int port = local.port();
  if (target == Target::Inspector) {
    // Runs the inspector in this process, forwarding to the local server, with a callback that
    // ignores everything.
    auto p = ostrel::inspect::Start("127.0.0.1", local.port(), "", [](const auto&) {});
    if (!p) {
      state.SkipWithError(p.error().message().c_str());
      for (auto _ : state) {
      }
      return;
    }
    inspector = std::move(*p);
    port = inspector->Port();
  } else if (target == Target::Nginx) {
    if (!onPath("nginx")) {
      state.SkipWithError("nginx is not installed (scripts/install-deps installs it)");
      for (auto _ : state) {
      }
      return;
    }
    // nginx proxies to the same local server the inspector would use.
    nginx = std::make_unique<Nginx>(local.port());
    if (!nginx->ready()) {
      state.SkipWithError("nginx did not start");
      for (auto _ : state) {
      }
      return;
    }
    port = nginx->port();
  }

  const bool large = std::string_view(path) == "/large";
  WrkResult r;
  for (auto _ : state) {
    // The large case uses 4 connections, as each of its responses is 64 MiB.
    r = runWrk(port, path, large ? 4 : gConnections);
    // Manual time equal to wrk's duration, so the reported time is the load length and not the
    // setup around it.
    state.SetIterationTime(gSeconds);
  }
  // A failed run is skipped, leaving no counters and no gResults entry, so summary leaves out
  // lines that need it.
  if (!r.ok) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  if (large) {
    state.counters["MB/s"] = r.mbps;
  } else {
    state.counters["req/s"] = r.rps;
    state.counters["p50_us"] = r.p50us;
    state.counters["p99_us"] = r.p99us;
  }
  gResults[fmt::format("{}{}", targetName(target), path)] = r;
}

// Registers six cases: direct, inspector and nginx for /small, then the same for /large; one
// iteration each, as one wrk run is one measurement.
void registerAll() {
  for (const char* path : {"/small", "/large"}) {
    for (Target t : {Target::Direct, Target::Inspector, Target::Nginx}) {
      benchmark::RegisterBenchmark(fmt::format("{}{}", targetName(t), path).c_str(), BM_Load, t,
                                   path)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kSecond);
    }
  }
}

// Prints a comparison only when every case it needs ran: inspector at 45000 req/s against nginx at
// 50000 prints 90%.
void summary() {
  auto get = [](const char* k) -> const WrkResult* {
    auto it = gResults.find(k);
    return it == gResults.end() ? nullptr : &it->second;
  };
  const auto* in = get("inspector/small");
  const auto* ng = get("nginx/small");
  if (in && ng) {
    std::printf("\ninspector vs nginx, small responses: %.0f%% of nginx's req/s (target >= 90%%); "
                "p99 %.0f us vs %.0f us (target: no worse)\n",
                100 * in->rps / ng->rps, in->p99us, ng->p99us);
  }
  const auto* inL = get("inspector/large");
  const auto* ngL = get("nginx/large");
  const auto* dL = get("direct/large");
  if (inL && ngL && dL) {
    std::printf("large streamed response: inspector %.0f MB/s, nginx %.0f MB/s, direct %.0f MB/s\n",
                inL->mbps, ngL->mbps, dL->mbps);
  }
  // ru_maxrss is in KiB on Linux, so dividing by 1024 gives MiB; RUSAGE_SELF leaves out the nginx
  // child.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak RSS of this process (local server + inspector): %.1f MiB\n",
              ru.ru_maxrss / 1024.0);
}

// --- Header memory -------------------------------------------------------------------------

// The inspector alone: prints its port, waits for stdin to close. Its local server is a port on
// which nothing listens: the measure is what reading headers costs.
int inspectorChild() {
  // The upstream port comes from freePort, so nothing listens on it.
  auto p = ostrel::inspect::Start("127.0.0.1", freePort(), "", nullptr);
  if (!p) return 1;
  // The port is flushed at once because stdout is the pipe headerMemory reads.
  std::printf("%d\n", (*p)->Port());
  std::fflush(stdout);
  char b;
  // Blocks until the parent closes its end of the stdin pipe.
  while (read(0, &b, 1) > 0) {
  }
  return 0;
}

// VmHWM and VmRSS of a process, in KiB.
std::pair<long, long> memoryOf(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  long hwm = 0, rss = 0;
  while (std::getline(f, line)) {
    // "VmHWM:" and "VmRSS:" are 6 characters; atol skips the spaces after them and stops before
    // "kB". A missing file leaves both values at zero.
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::atol(line.c_str() + 6);
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
  }
  return {hwm, rss};
}

struct HeaderMemory {
  long idleKiB = 0, peakKiB = 0, afterKiB = 0;
};

// 100 connections send a 1 MiB header each, in 64 KiB steps taken in turn, so that all of them
// are half-way through their headers at the same time.
HeaderMemory headerMemory(const std::string& line) {
  constexpr int kConns = 100;
  constexpr std::size_t kHeader = 1u << 20;
  HeaderMemory r;
  int in[2], out[2];
  // in carries the parent's writes to the child's stdin; out carries the child's stdout back to
  // the parent.
  if (pipe(in) != 0 || pipe(out) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    // Runs this same binary with --inspector-child, which main sends to inspectorChild before any
    // benchmark setup.
    execl("/proc/self/exe", "inspect_bench", "--inspector-child", nullptr);
    _exit(127);
  }
  // The parent closes the child's ends, so that closing in[1] later gives the child end of file.
  close(in[0]);
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  int port = 0;
  // Blocks until the child prints its port; if none arrives, closes the child's stdin, reaps it
  // and returns zeros.
  if (std::fscanf(f, "%d", &port) != 1) {
    close(in[1]);
    waitpid(pid, nullptr, 0);
    return r;
  }
  // Idle figure: VmHWM after startup, before any connection.
  r.idleKiB = memoryOf(pid).first;

  // Repeats line while a whole copy fits with 4 bytes left for the closing blank line, pads with
  // 'x' to 4 bytes short, then appends the blank line, so every header is exactly 1048576 bytes.
  std::string header = "GET / HTTP/1.1\r\nHost: app.example\r\n";
  while (header.size() + line.size() + 4 <= kHeader) header += line;
  header.resize(kHeader - 4, 'x');
  header += "\r\n\r\n";
  std::vector<int> socks;
  for (int i = 0; i < kConns; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A 10 s receive timeout keeps a connection that gets no answer from blocking the measurement.
    timeval tv{10, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Connections that fail are dropped, so fewer than 100 may be measured.
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      socks.push_back(s);
    else
      ::close(s);
  }
  constexpr std::size_t kStep = 64 * 1024;
  // The outer loop is over offsets, so every socket gets its n-th 64 KiB before any gets the next:
  // 16 rounds for 1 MiB. MSG_NOSIGNAL keeps a closed connection from raising SIGPIPE; (void)!
  // discards the send result.
  for (std::size_t off = 0; off < header.size(); off += kStep)
    for (int s : socks)
      (void)!::send(s, header.data() + off, std::min(kStep, header.size() - off), MSG_NOSIGNAL);
  // Every connection gets its answer (an error page or a refusal) before the peak is read; the
  // connections stay open meanwhile, as kept-alive ones would.
  for (int s : socks) {
    std::string got;
    char b[4096];
    // Reads until the end of a response head, or until close, error or timeout.
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(s, b, sizeof b, 0);
      if (n <= 0) break;
      got.append(b, static_cast<std::size_t>(n));
    }
  }
  // VmHWM is the high-water mark, so it includes memory already freed by the time it is read.
  r.peakKiB = memoryOf(pid).first;
  for (int s : socks) ::close(s);
  // The pause gives the inspector time to release the closed connections before VmRSS, the current
  // figure, is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  r.afterKiB = memoryOf(pid).second;
  // Closing the child's stdin ends inspectorChild; fclose then closes out[0].
  close(in[1]);
  waitpid(pid, nullptr, 0);
  std::fclose(f);
  return r;
}

void headerMemorySummary() {
  std::printf("\ninspector memory, 100 connections each sending a 1 MiB header (VmHWM once all "
              "were answered; VmRSS after they closed):\n");
  // The same 1 MiB header in two shapes: 4-byte fields, and 1012-byte fields of the 10-byte name,
  // 1000 fill bytes and CRLF.
  for (auto [name, line] :
       {std::pair{"short fields (\"a:\")", std::string("a:\r\n")},
        std::pair{"1 KiB fields", "X-Filler: " + std::string(1000, 'f') + "\r\n"}}) {
    auto m = headerMemory(line);
    std::printf("  %-22s idle %.1f MiB, peak %.1f MiB, after close %.1f MiB\n", name,
                m.idleKiB / 1024.0, m.peakKiB / 1024.0, m.afterKiB / 1024.0);
  }
}

} // namespace

int main(int argc, char** argv) {
  // Checked before flag parsing, so the child never registers or runs benchmarks.
  if (argc > 1 && std::string_view(argv[1]) == "--inspector-child") return inspectorChild();
  std::vector<char*> rest;
  // Starts at 0 so argv[0] stays in rest for Initialize; 14 and 10 are the lengths of
  // "--connections=" and "--seconds=", so atoi reads the value after the '='.
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.rfind("--connections=", 0) == 0)
      gConnections = std::atoi(argv[i] + 14);
    else if (a.rfind("--seconds=", 0) == 0)
      gSeconds = std::atoi(argv[i] + 10);
    else
      rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  // Registered before Initialize, so benchmark flags such as the filter apply to these cases.
  registerAll();
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs after the benchmarks so gResults is filled; the header memory test runs on every
  // invocation, whatever the filter.
  summary();
  headerMemorySummary();
  return 0;
}
