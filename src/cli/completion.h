// "ostrel completion bash|zsh|fish": prints a script that teaches a shell the commands and
// their aliases, the options of "http" with what their values are, and the names worth
// offering. The scripts take the values that change from the program itself
// ("ostrel completion --list tunnels|names"), so no shell reads the state directory on its own
// and the running-tunnel records and the sign-in keep one reader.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/commands.h"

namespace ostrel::cli {

// The completion script of a shell ("bash", "zsh" or "fish").
base::Result<std::string> completionScript(std::string_view shell);

// The values the scripts ask for, one per line:
//   "tunnels": the tunnels running on this computer (its running-tunnel records, no network);
//   "names":   the account's reserved names (one account overview with a short time-out; the
//              completion must not hang on a slow or unreachable service).
base::Result<std::string> completionValues(const base::Context& ctx, std::string_view what);

base::Error cmdCompletion(const base::Context& ctx, const Args& args);

} // namespace ostrel::cli
