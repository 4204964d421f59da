// Who may talk to the inspection page. The page shows visitors' requests and can send them
// again, so a web site open in the same browser must not reach it: requests must name the page
// itself in Host (which defeats DNS rebinding), changing actions must come from the page's own
// origin when the browser says where they come from, and no CORS header is ever sent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::page {

// The Host values the page answers to, in lower case: 127.0.0.1:PORT, localhost:PORT and
// [::1]:PORT, plus the listening address itself when the user chose one that is not loopback
// (an IPv6 address in brackets). An unspecified listening address (0.0.0.0, ::) adds nothing
// here; each connection then also accepts its own local address (see localHost).
std::vector<std::string> allowedHosts(std::string_view listenHost, int port);

// "ADDR:PORT" (IPv6 in brackets) of the address a connection arrived at.
std::string localHost(std::string_view address, int port, bool v6);

// Whether a request's Host header names the page: an exact match (ASCII case-insensitive) with
// one of allowed.
bool hostAllowed(std::string_view host, const std::vector<std::string>& allowed);

// Whether an Origin header is the page's own: "http://" and an allowed host. An absent Origin
// (empty) is allowed; "null" and every other origin are not.
bool originAllowed(std::string_view origin, bool present, const std::vector<std::string>& allowed);

} // namespace ostrel::page
