// The one look of everything the command line prints: a colour switch decided once before main,
// the named styles, and the symbols shown on screen. The switch governs standard output and
// standard error alike.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::cli {

// The decision itself, from the values of NO_COLOR and TERM (nullptr when unset) and the file
// that standard output refers to: off for a non-empty NO_COLOR, for TERM "dumb", and when fd
// can't be examined; otherwise on exactly when fd is a character device.
bool colorDecision(const char* no_color, const char* term, int fd);

// colorDecision for this process's environment and standard output, taken once before main.
bool colorSupported();

// ESC "[" code "m" text ESC "[0m" with colour on; text unchanged with colour off.
std::string paint(std::string_view code, std::string_view text);

std::string bold(std::string_view text);  // command examples, names, headings
std::string dim(std::string_view text);   // secondary sentences, descriptions
std::string red(std::string_view text);   // the "error:" prefix
std::string green(std::string_view text); // the signed-in mark
std::string teal(std::string_view text);  // the mark, command names, addresses, menu keys

// Symbols, printed as UTF-8 whatever the terminal.
inline constexpr std::string_view kOnline = "●";   // a tunnel online, signed in
inline constexpr std::string_view kPending = "○";  // connecting, not signed in
inline constexpr std::string_view kFailed = "✕";   // an error
inline constexpr std::string_view kArrow = "→";    // public address to local address
inline constexpr std::string_view kWarning = "⚠";  // a server becomes public
inline constexpr std::string_view kEllipsis = "…"; // "connecting…"
inline constexpr std::string_view kCheck = "✓";    // done
inline constexpr std::string_view kBullet = "•";   // a list item

} // namespace ostrel::cli
