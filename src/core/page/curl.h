// "Copy as curl": a POSIX shell command that sends a captured request again, to the tunnel's
// public address, byte for byte where the shell allows it.
#pragma once

#include <string>
#include <string_view>

#include "core/page/capture.h"

namespace ostrel::page {

// s in single quotes for a POSIX shell; a quote inside becomes '\''. Words made only of
// characters that no shell treats specially are left bare.
std::string shellQuote(std::string_view s);

// The command for x against publicURL ("https://name.domain", no trailing slash). The body goes
// through a quoted here-document when it is plain text ending in a newline, as one quoted
// argument when it is short plain text without one, and otherwise through printf with octal
// escapes, which carries any byte (binary, invalid UTF-8, carriage returns). Headers that only
// describe the visitor's connection, or that the relay adds, are left out.
std::string curlCommand(const Exchange& x, std::string_view publicURL);

} // namespace ostrel::page
