// Small helpers that several commands share: environment fallback, the API server's host for
// display, this computer's name for token labels, and the reduction of "not signed in" errors.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::cli {

// The environment variable key when it is set and not empty, otherwise fallback.
std::string envOr(const char* key, std::string_view fallback);

// s without a leading "https://", then without a leading "http://", then without one trailing
// "/".
std::string trimScheme(std::string_view s);

// The host of the service API for display: trimScheme of OSTREL_SERVER or the built-in server.
std::string serverHost();

// This computer's name without a final ".local"; "computer" when it can't be read.
std::string hostname();
// The same rules applied to a given name (nullopt: the name could not be read).
std::string hostnameFrom(std::optional<std::string_view> name);

// ErrUnauthorized itself when err is or wraps it; otherwise err unchanged.
base::Error friendly(const base::Error& err);

} // namespace ostrel::cli
