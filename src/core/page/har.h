// HAR 1.2 export of captured exchanges (the HTTP Archive format that browsers' developer tools
// and many other tools read).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/page/capture.h"

namespace ostrel::page {

// The public address ("https://name.domain") of a tunnel, empty when unknown.
using PublicURLFunc = std::function<std::string(const std::string& tunnel)>;

// {"log": {...}} with one entry per exchange, in the given order. Request URLs use the tunnel's
// public address (the visitor's Host when it is unknown). Response content is the decoded body
// when it was gzip or deflate encoded; bytes that are not UTF-8 are base64 ("encoding"
// "base64", and for a request body the extension field "_encoding"). Bodies cut at the capture
// limit are exported as far as they were captured, with a comment that says so.
nlohmann::ordered_json harLog(const std::vector<std::shared_ptr<const Exchange>>& exchanges,
                              const PublicURLFunc& publicURL,
                              std::chrono::steady_clock::time_point now);

} // namespace ostrel::page
