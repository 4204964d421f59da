/*
 * Applies the reverse proxy's header rules to Beast field sets. forEachToken splits
 * comma-separated values for containsToken, and upgradeType, removeHopByHop and the keep-alive
 * checks build on containsToken. The two outgoing-header builders copy every field and then strip
 * the hop-by-hop ones. requestPath and targetAuthority take an absolute-form target apart with
 * Boost.URL.
 */
#include "core/inspect/headers.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <vector>

#include "base/strings.h"

namespace ostrel::inspect {

namespace {

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Example: "keep-alive, , Upgrade" calls f with "keep-alive" and "Upgrade". Empty pieces are
// skipped, and a value with no comma is one token.
template <class F> void forEachToken(std::string_view value, F&& f) {
  while (true) {
    auto comma = value.find(',');
    auto tok = trimOWS(value.substr(0, comma));
    if (!tok.empty()) f(tok);
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

// Fields that describe one connection only; a proxy never passes them on. Proxy-Connection is
// not standard but still sent by some clients; the proxy-authentication pair is meant for the
// proxy, which here is us.
constexpr std::array<std::string_view, 9> kHopByHop = {"Connection",
                                                       "Proxy-Connection",
                                                       "Keep-Alive",
                                                       "Proxy-Authenticate",
                                                       "Proxy-Authorization",
                                                       "TE",
                                                       "Trailer",
                                                       "Transfer-Encoding",
                                                       "Upgrade"};

} // namespace

bool containsToken(const http::fields& h, http::field name, std::string_view token) {
  bool found = false;
  // Every field of that name is searched, since one list may be split over repeated fields. The
  // loop stops after the field where the token turned up.
  for (auto [it, end] = h.equal_range(name); it != end && !found; ++it)
    forEachToken(it->value(),
                 [&](std::string_view t) { found = found || base::equalFold(t, token); });
  return found;
}

std::string upgradeType(const http::fields& h) {
  if (!containsToken(h, http::field::connection, "upgrade")) return {};
  auto it = h.find(http::field::upgrade);
  return it == h.end() ? std::string() : std::string(it->value());
}

void removeHopByHop(http::fields& h) {
  // Names are copied into strings because the views point into the Connection field, which the
  // last loop erases. Erasing a name removes every field with that name.
  std::vector<std::string> named;
  // X-Forwarded-For is end-to-end: the visitor's address that the edge added must reach the
  // local server whatever a Connection header names.
  for (auto [it, end] = h.equal_range(http::field::connection); it != end; ++it)
    forEachToken(it->value(), [&](std::string_view t) {
      if (!base::equalFold(t, "X-Forwarded-For")) named.emplace_back(t);
    });
  for (const auto& n : named) h.erase(n);
  for (auto n : kHopByHop) h.erase(n);
}

void outgoingRequestHeader(const http::request_header<>& in, std::string_view target,
                           std::string_view hostHeader, std::string_view targetHost,
                           http::request_header<>& out) {
  out.method_string(in.method_string());
  out.target(target);
  // The local server always gets HTTP/1.1, and the caller's target replaces the visitor's.
  out.version(11);
  for (const auto& f : in) out.insert(f.name_string(), f.value());

  // Both values are read from in, because removeHopByHop below strips Connection, Upgrade and TE
  // from out.
  const std::string up = upgradeType(in);
  // A client may ask for trailers end to end; keep that one TE value.
  const bool teTrailers = containsToken(in, http::field::te, "trailers");
  removeHopByHop(out);
  if (teTrailers) out.set(http::field::te, "trailers");
  if (!up.empty()) {
    out.set(http::field::connection, "Upgrade");
    out.set(http::field::upgrade, up);
  }

  out.erase(http::field::forwarded);
  out.erase("X-Forwarded-Host");
  out.erase("X-Forwarded-Proto");

  // Host is chosen in this order: hostHeader, the authority of an absolute-form target, the
  // visitor's non-empty Host, then the local server's address.
  std::string host;
  if (!hostHeader.empty()) {
    host = std::string(hostHeader);
  } else if (auto authority = targetAuthority(in.target()); !authority.empty()) {
    host = authority;
  } else if (auto it = in.find(http::field::host); it != in.end() && !it->value().empty()) {
    host = std::string(it->value());
  } else {
    host = std::string(targetHost);
  }
  out.set(http::field::host, host);
}

void outgoingResponseHeader(const http::response_header<>& in, http::response_header<>& out) {
  out.result(in.result_int());
  out.reason(in.reason());
  for (const auto& f : in) out.insert(f.name_string(), f.value());
  removeHopByHop(out);
}

bool wantsKeepAlive(const http::request_header<>& h) {
  if (h.version() >= 11) return !containsToken(h, http::field::connection, "close");
  return containsToken(h, http::field::connection, "keep-alive");
}

void setKeepAlive(http::response_header<>& h, bool keep) {
  // A value is written only when it differs from the version's default; otherwise any existing
  // Connection field stays.
  if (h.version() >= 11 && !keep) h.set(http::field::connection, "close");
  if (h.version() < 11 && keep) h.set(http::field::connection, "keep-alive");
}

std::string firstForwardedFor(const http::fields& h) {
  // The value comes back whole, so "a, b" in one field is returned as "a, b".
  auto it = h.find("X-Forwarded-For");
  return it == h.end() ? std::string() : std::string(it->value());
}

std::string requestPath(std::string_view target) {
  if (target.empty() || target.front() == '/' || target == "*") return std::string(target);
  auto u = boost::urls::parse_absolute_uri(target);
  if (!u) return std::string(target);
  std::string out(u->encoded_path());
  if (out.empty()) out.push_back('/');
  if (u->has_query()) {
    out += '?';
    out += u->encoded_query();
  }
  return out;
}

std::string targetAuthority(std::string_view target) {
  if (target.empty() || target.front() == '/' || target == "*") return {};
  auto u = boost::urls::parse_absolute_uri(target);
  if (!u || !u->has_authority()) return {};
  return std::string(u->encoded_host_and_port());
}

} // namespace ostrel::inspect
