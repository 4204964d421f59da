// The page's listening socket, opened on the main thread before the loop exists.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/page/page.h"

namespace ostrel::page {

namespace {

// One message for every kind of parse failure.
constexpr const char* kAddrUsage = "--inspect-addr must be HOST:PORT, e.g. 127.0.0.1:4040";

// Turns strerror text such as "Address already in use" into "address already in use" so that it
// reads on after the colon.
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// A host holding ':' is IPv6 and gets brackets: "::1" and 4040 give "[::1]:4040".
std::string hostPort(const std::string& host, int port) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                             : fmt::format("{}:{}", host, port);
}

} // namespace

Listener::Listener(int fd, std::string host, int port, bool v6)
    : fd_(fd), host_(std::move(host)), port_(port), v6_(v6) {}

// Closes any descriptor this object holds before taking the other's, and leaves the source at -1
// so that its destructor closes nothing; assigning to itself changes nothing.
Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    host_ = std::move(o.host_);
    port_ = o.port_;
    v6_ = o.v6_;
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

// After this the destructor closes nothing; the caller owns the descriptor.
int Listener::release() {
  return std::exchange(fd_, -1);
}

std::string Listener::url() const {
  std::string h = host_;
  // A wildcard address cannot be opened in a browser, so the loopback of the same family is named.
  if (h == "0.0.0.0") h = "127.0.0.1";
  if (h == "::") h = "::1";
  return "http://" + hostPort(h, port_);
}

base::Result<std::pair<std::string, int>> parseAddr(std::string_view s) {
  // The last colon ends the host, so "[::1]:4040" splits into "[::1]" and "4040".
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return base::Error::New(kAddrUsage);
  std::string host(s.substr(0, colon));
  std::string_view port = s.substr(colon + 1);
  // At most five digits are allowed before stoi, so it cannot overflow; "65536" passes this check
  // and is rejected below.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos)
    return base::Error::New(kAddrUsage);
  const int p = std::stoi(std::string(port));
  if (p > 65535) return base::Error::New(kAddrUsage);
  // Only a bracketed host is read as IPv6; an unbracketed "::1:4040" splits into "::1" and "4040"
  // and then fails the IPv4 check.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return base::Error::New(kAddrUsage);
    return std::pair{host, p};
  }
  if (host == "localhost") return std::pair{std::string("127.0.0.1"), p};
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return base::Error::New(kAddrUsage);
  return std::pair{host, p};
}

base::Result<Listener> listenOn(const std::string& host, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  // The same ':' test as hostPort decides the family.
  const bool v6 = host.find(':') != std::string::npos;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1)
      return base::errorf("listen tcp {}: invalid address", hostPort(host, port));
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1)
      return base::errorf("listen tcp {}: invalid address", hostPort(host, port));
    len = sizeof(sockaddr_in);
  }
  // Callers pass errno captured before ::close, which may change it.
  auto fail = [&](int err) {
    return base::errorf("listen tcp {}: {}", hostPort(host, port), lowerFirst(std::strerror(err)));
  };
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno);
  const int one = 1;
  // Lets a restarted command take its port back while old connections linger in TIME_WAIT; a
  // port that another program listens on still fails.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Keeps an IPv6 socket to IPv6 only, so "::" does not also take the IPv4 port.
  if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(err);
  }
  // Port 0 lets the system pick a free port; the bound port is read back so that port() and url()
  // name the real one.
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  const int actual = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                        : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return Listener(fd, host, actual, v6);
}

Listener listenFirstFree(int first, int last) {
  // Tries each port from first to last inclusive and stops at the first that binds.
  for (int port = first; port <= last; ++port) {
    auto l = listenOn("127.0.0.1", port);
    if (l) return std::move(*l);
  }
  return Listener();
}

} // namespace ostrel::page
