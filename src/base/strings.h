// Text helpers shared by every module: double-quoted strings with backslash escapes (the "%q"
// of our messages) and aligned fields that widen and never cut ("%-6s", "%3d").
#pragma once

#include <string>
#include <string_view>

namespace ostrel::base {

// s in double quotes; quotes, backslashes and unprintable characters escaped with a backslash
// (\a \b \f \n \r \t \v, \xhh for other control bytes and invalid UTF-8, \uhhhh or \Uhhhhhhhh
// for unprintable code points). Printable UTF-8 is kept as it is.
std::string quote(std::string_view s);

// s with its control characters (C0, DEL, C1) and invalid UTF-8 bytes written as the backslash
// escapes of quote(), and nothing else changed: for text from the network (a relay's error, a
// release note) that is printed on a terminal or a line of its own, so that it can neither
// start a forged line nor drive the terminal. Text without such characters comes back as it is.
std::string escapeControls(std::string_view s);

// url with the password of its user information replaced by "xxxxx" ("http://ann:xxxxx@host"),
// for messages. Works on the text alone, so a URL that does not parse is redacted too; a URL
// without a password comes back as it is.
std::string redactURL(std::string_view url);

// "%-Ns": s followed by spaces up to width characters (UTF-8 code points); never cut.
std::string padRight(std::string_view s, size_t width);
// "%Ns" / "%Nd": spaces then s up to width characters; never cut.
std::string padLeft(std::string_view s, size_t width);

// Number of UTF-8 code points in s (invalid bytes count one each).
size_t runeCount(std::string_view s);

// s without leading and trailing ASCII white space.
std::string_view trimSpace(std::string_view s);

bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);

// Whether a and b are equal ignoring the case of ASCII letters (header names, keys, schemes).
bool equalFold(std::string_view a, std::string_view b);

// Decodes one UTF-8 code point at s[i]; returns the code point and its length, or
// (0xFFFD, 1) for an invalid byte.
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i);

}  // namespace ostrel::base
