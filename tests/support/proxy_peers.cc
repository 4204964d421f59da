/*
 * Starts local proxy programs for tests and checks the host setup they depend on. ProxyPeer picks
 * a loopback port and either writes a config for the HTTP proxy into dir_ or passes options to the
 * SOCKS5 one. It then forks and execs the program with output discarded, and polls until the port
 * accepts connections or the child has exited; ok_ records which happened. url() builds the
 * address for the program under test, requests() reads the HTTP proxy's log back, and the
 * destructor kills and reaps the child.
 */
#include "support/proxy_peers.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace ostrel::testing {

namespace {

// Binding to port 0 makes the kernel choose a port, which getsockname reads back. The socket is
// then closed so the proxy can bind that port; the result is 0 if binding failed.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// One connect attempt; a refusal means nothing is listening on the port yet.
bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

} // namespace

bool inCI() {
  const char* ci = std::getenv("CI");
  // Only the exact value "true" counts.
  return ci != nullptr && std::string(ci) == "true";
}

bool haveProgram(const std::string& name) {
  // command -v exits with 0 only when the shell can resolve the name.
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

ProxyPeer::ProxyPeer(Kind kind, std::string user, std::string password)
    : kind_(kind), user_(std::move(user)), password_(std::move(password)) {
  port_ = freePort();
  std::vector<std::string> argv;
  if (kind_ == kTinyproxy) {
    std::ofstream(dir_.file("tinyproxy.conf"))
        << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n"
        << "LogLevel Connect\nLogFile \"" << dir_.file("tinyproxy.log") << "\"\n"
        << "PidFile \"" << dir_.file("tinyproxy.pid") << "\"\n"
        << (user_.empty() ? "" : "BasicAuth " + user_ + " " + password_ + "\n");
    argv = {"tinyproxy", "-d", "-c", dir_.file("tinyproxy.conf")};
  } else {
    argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
    // Credentials are passed only when a user was given, the same condition url() uses.
    if (!user_.empty()) argv.insert(argv.end(), {"-u", user_, "-P", password_});
  }
  pid_ = fork();
  if (pid_ == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // The proxy needs a moment to start; poll until it accepts or has died.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    if (accepts(port_)) {
      ok_ = true;
      break;
    }
    // WNOHANG checks whether the child has already exited, for example with 127 after a failed
    // exec. pid_ is then cleared so the destructor kills nothing.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ProxyPeer::~ProxyPeer() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string ProxyPeer::url() const {
  std::string creds = user_.empty() ? "" : user_ + ":" + password_ + "@";
  return std::string(kind_ == kTinyproxy ? "http" : "socks5") + "://" + creds +
         "127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> ProxyPeer::requests() const {
  std::vector<std::string> out;
  std::ifstream log(dir_.file("tinyproxy.log"));
  std::string line;
  static const std::string kMark = "]: Request (file descriptor ";
  while (std::getline(log, line)) {
    auto at = line.find(kMark);
    if (at == std::string::npos) continue;
    auto colon = line.find("): ", at);
    if (colon != std::string::npos) out.push_back(line.substr(colon + 3));
  }
  return out;
}

std::string proxiedLoopbackName() {
  // The host table is looked up without regard to case.
  const char* name = "LOCALHOST";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0) return {};
  bool loopback =
      reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  freeaddrinfo(res);
  return loopback ? name : "";
}

} // namespace ostrel::testing
