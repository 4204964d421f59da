// Header rules of the inspector's reverse proxy: which fields cross the proxy and which belong to
// one connection only (hop-by-hop fields, RFC 9110 section 7.6.1).
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include <string>
#include <string_view>

namespace ostrel::inspect {

namespace http = boost::beast::http;

// True when any of the field's comma-separated values equals token (ASCII case-insensitive).
bool containsToken(const http::fields& h, http::field name, std::string_view token);

// The protocol asked for or agreed to: the Upgrade value when Connection lists "upgrade",
// else empty.
std::string upgradeType(const http::fields& h);

// Removes the fields named in Connection (never X-Forwarded-For) and the fields that describe
// one connection only.
void removeHopByHop(http::fields& h);

// The request sent to the local server for an incoming one. Host is the visitor's unless
// hostHeader is set (and the local server's address when the visitor sent none); every
// X-Forwarded-For value passes exactly as it arrived; Forwarded, X-Forwarded-Host and
// X-Forwarded-Proto never pass. Body framing is left to the caller.
void outgoingRequestHeader(const http::request_header<>& in, std::string_view target,
                           std::string_view hostHeader, std::string_view targetHost,
                           http::request_header<>& out);

// The response header passed to the visitor for one from the local server. Body framing and
// keep-alive are left to the caller.
void outgoingResponseHeader(const http::response_header<>& in, http::response_header<>& out);

// Whether the client wants the connection kept open after this message (HTTP/1.1 unless
// "Connection: close", HTTP/1.0 only with "Connection: keep-alive").
bool wantsKeepAlive(const http::request_header<>& h);

// Marks a response to be sent in the given version as keeping the connection or ending it.
void setKeepAlive(http::response_header<>& h, bool keep);

// The first X-Forwarded-For value of a request, empty when there is none.
std::string firstForwardedFor(const http::fields& h);

// The path and query to request from the local server and to report: the target as received
// in origin form, the path (or "/") and query of an absolute-form target.
std::string requestPath(std::string_view target);

// The host of an absolute-form target ("" for origin form), which then stands for Host.
std::string targetAuthority(std::string_view target);

} // namespace ostrel::inspect
