#include "core/page/guard.h"

#include <fmt/format.h>

#include "core/page/body.h"

namespace ostrel::page {

namespace {

bool isLoopbackName(std::string_view h) {
  return h == "127.0.0.1" || h == "localhost" || h == "::1" || h == "[::1]";
}

bool isUnspecified(std::string_view h) {
  return h == "0.0.0.0" || h == "::" || h == "[::]" || h.empty();
}

} // namespace

std::vector<std::string> allowedHosts(std::string_view listenHost, int port) {
  std::vector<std::string> out = {fmt::format("127.0.0.1:{}", port),
                                  fmt::format("localhost:{}", port), fmt::format("[::1]:{}", port)};
  const std::string h = asciiLower(listenHost);
  if (!isLoopbackName(h) && !isUnspecified(h)) {
    // An unbracketed address with a colon is IPv6 and gets brackets; one already in brackets is
    // kept as given.
    const bool v6 = h.find(':') != std::string::npos && h.front() != '[';
    out.push_back(v6 ? fmt::format("[{}]:{}", h, port) : fmt::format("{}:{}", h, port));
  }
  return out;
}

std::string localHost(std::string_view address, int port, bool v6) {
  return v6 ? fmt::format("[{}]:{}", asciiLower(address), port)
            : fmt::format("{}:{}", address, port);
}

bool hostAllowed(std::string_view host, const std::vector<std::string>& allowed) {
  const std::string h = asciiLower(host);
  for (const auto& a : allowed)
    if (h == a) return true;
  return false;
}

bool originAllowed(std::string_view origin, bool present, const std::vector<std::string>& allowed) {
  if (!present) return true;
  const std::string o = asciiLower(origin);
  constexpr std::string_view kScheme = "http://";
  if (o.rfind(kScheme, 0) != 0) return false;
  return hostAllowed(std::string_view(o).substr(kScheme.size()), allowed);
}

} // namespace ostrel::page
