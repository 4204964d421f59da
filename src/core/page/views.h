// The JSON forms of captured exchanges that the page's API serves, and the one way JSON text
// leaves the page server.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/page/capture.h"

namespace ostrel::page {

// JSON text that is safe wherever a browser might read it: invalid UTF-8 becomes U+FFFD, and
// "<", ">", "&", U+2028 and U+2029 are written as \u escapes, so captured text can never close
// a script block or be sniffed as markup.
std::string jsonText(const nlohmann::ordered_json& j, int indent = -1);

// A decoded body is shown up to this size.
inline constexpr std::size_t kDecodedLimit = 4u << 20;

// One line of the list: id, tunnel, time, method, path, status (0 while waiting), state
// ("waiting", "streaming", "done"), duration_ms (so far while running), bytes_in, bytes_out,
// remote, replay_of, upgrade, stream, truncated, content_type.
nlohmann::ordered_json summaryJSON(const Exchange& x, std::chrono::steady_clock::time_point now);

// The summary plus request and response (headers as [name, value] pairs, bodies), timing and
// the upgraded connection's pieces.
nlohmann::ordered_json detailJSON(const Exchange& x, std::chrono::steady_clock::time_point now);

// size, captured, truncated, content_type, and the bytes as "text" (UTF-8) or "base64"; with a
// gzip or deflate Content-Encoding also "decoded" (same shape) or "decode_error".
nlohmann::ordered_json bodyJSON(const CapturedBody& b, std::string_view contentType,
                                std::string_view contentEncoding);

// Whether the exchange matches the list's filters: text (case-insensitive, in method, path,
// status and remote; empty matches all) and status class ("1xx".."5xx", "pending", or empty).
bool matches(const Exchange& x, std::string_view text, std::string_view statusClass);

} // namespace ostrel::page
