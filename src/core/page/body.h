// Text and body helpers of the inspection page: ASCII case, telling text from binary, base64,
// and undoing a gzip or deflate content encoding for display and export.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::page {

// s with ASCII capitals made small (header names, encodings, hosts).
std::string asciiLower(std::string_view s);

// Valid UTF-8 (no overlong forms, no surrogates) without NUL or other control bytes than tab,
// line feed, carriage return and form feed: safe to show and to copy as text.
bool isText(std::string_view s);
// Valid UTF-8, whatever the code points.
bool isUTF8(std::string_view s);

std::string base64Encode(std::string_view s);
// Standard alphabet with padding; nullopt when malformed.
std::optional<std::string> base64Decode(std::string_view s);

struct Decoded {
  std::string data;
  bool complete = false; // the whole stream was decoded (not cut by the input or the limit)
  std::string error;     // why decoding stopped early, empty when it did not fail
};

// Undoes a Content-Encoding of "gzip" or "deflate" (zlib-wrapped, or raw as some servers send
// it), producing at most limit bytes so that a small captured body cannot expand without
// bound. nullopt for any other encoding (or none).
std::optional<Decoded> decodeContent(std::string_view encoding, std::string_view body,
                                     std::size_t limit);

} // namespace ostrel::page
