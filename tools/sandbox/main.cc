// ostrel-sandbox: a local stand-in for the hosted service, for the demo and the end-to-end
// tests. Each role lives in its own file pair (api.*: the service API) and shares the records
// in common.h; all roles run on one io_context thread. On start it prints one JSON line with
// its addresses, so callers can let it pick free ports.
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "api.h"
#include "common.h"
#include "relay_role.h"

namespace {

// Each option line names the flag, its value and its default; every option takes exactly one
// value, which the loop below relies on.
const char* kUsage =
    "usage: ostrel-sandbox [options]\n"
    "  --dir DIR              where the CA, certificates and admin token go (default ./sandbox)\n"
    "  --base-domain DOMAIN   domain under which names live (default localhost)\n"
    "  --max-subdomains N     names an account may reserve (default 3)\n"
    "  --http HOST:PORT       plain HTTP API listener (default 127.0.0.1:0)\n"
    "  --https HOST:PORT      HTTPS API listener (default 127.0.0.1:0)\n"
    "  --vorns-host HOST      relay host told to clients (default 127.0.0.1)\n"
    "  --vorns-port PORT      relay port, listened on and told to clients (default: any free)\n"
    "  --edge HOST:PORT       public HTTP edge for visitors (default 127.0.0.1:0)\n";

// Returns 1 so callers can write `return fail(...)` and exit with status 1 after one prefixed line
// on stderr.
int fail(const std::string& msg) {
  std::fprintf(stderr, "ostrel-sandbox: %s\n", msg.c_str());
  return 1;
}

// Accepts only a whole decimal number: "12" gives 12, while "", "12x" (end stops at 'x') and
// values outside long long's range (errno set to ERANGE) give false and leave out unchanged.
bool parseInt(const std::string& s, std::int64_t& out) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || errno != 0) return false;
  out = v;
  return true;
}

} // namespace

int main(int argc, char** argv) {
  using namespace ostrel::sandbox;
  Config cfg;
  cfg.dir = "sandbox";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Every flag except -h/--help consumes the next argument, so a flag in the last position is an
    // error and prints the usage.
    if (i + 1 >= argc) return fail("option " + a + " needs a value\n" + kUsage);
    std::string v = argv[++i];
    if (a == "--dir") {
      cfg.dir = v;
    } else if (a == "--base-domain") {
      cfg.base_domain = v;
    } else if (a == "--max-subdomains") {
      if (!parseInt(v, cfg.max_subdomains) || cfg.max_subdomains < 0)
        return fail("--max-subdomains wants a number, got " + v);
    } else if (a == "--http") {
      cfg.http_listen = v;
    } else if (a == "--edge") {
      cfg.edge_listen = v;
    } else if (a == "--https") {
      cfg.https_listen = v;
    } else if (a == "--vorns-host") {
      cfg.vorns_host = v;
    } else if (a == "--vorns-port") {
      if (!parseInt(v, cfg.vorns_port) || cfg.vorns_port < 0 || cfg.vorns_port > 65535)
        return fail("--vorns-port wants a port number, got " + v);
    } else {
      return fail("unknown option " + a + "\n" + kUsage);
    }
  }
  // The directory is created owner-only; an existing path is accepted as is, so repeated runs
  // reuse the same directory.
  if (::mkdir(cfg.dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("create " + cfg.dir + ": " + std::strerror(errno));

  boost::asio::io_context io;
  Sandbox sandbox(cfg);
  std::string admin = Sandbox::randomHex(16);
  {
    // The token file is truncated on every start, so it always holds this run's token, which is
    // also printed in the JSON line below.
    std::ofstream f(cfg.dir + "/admin-token", std::ios::trunc);
    ::chmod((cfg.dir + "/admin-token").c_str(), 0600);
    f << admin;
  }

  ApiServer api(io, sandbox, admin);
  if (auto err = api.listen(); !err.empty()) return fail(err);
  RelayRole relay;
  // A --vorns-port of 0 (the default) lets the relay pick a free port; the actual port comes back
  // in relay.relayPort.
  std::string relayListen = "127.0.0.1:" + std::to_string(cfg.vorns_port);
  if (auto err = startRelayRole(io, sandbox, admin, relayListen, cfg.edge_listen, relay); !err.empty())
    return fail(err);

  // ordered_json keeps the keys in the order written here, and dump() puts the whole object on one
  // line, which callers parse to learn the chosen ports.
  nlohmann::ordered_json addresses{{"api", api.httpURL()},
                                   {"api_https", api.httpsURL()},
                                   {"ca", cfg.dir + "/ca.pem"},
                                   {"admin_token", admin},
                                   {"base_domain", cfg.base_domain},
                                   {"relay", "127.0.0.1:" + std::to_string(relay.relayPort)},
                                   {"edge", "http://127.0.0.1:" + std::to_string(relay.edgePort)}};
  std::printf("%s\n", addresses.dump().c_str());
  // Flushed before io.run() blocks, so a parent reading a pipe gets the line at once instead of
  // when the buffer fills.
  std::fflush(stdout);

  // The API starts only after the addresses are printed.
  api.start();
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // SIGINT or SIGTERM closes the API, the edge and the relay, then stops the io_context so run()
  // returns and main exits with 0.
  signals.async_wait([&](const boost::system::error_code&, int) {
    api.stop();
    relay.edge->close();
    relay.relay->close();
    io.stop();
  });
  io.run();
  return 0;
}
