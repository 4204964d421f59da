// "ostrel logout" and "ostrel whoami". signedInAs() (declared with the command table) lives
// here too: the local sign-in for the welcome screen, without network traffic.
#pragma once

#include "cli/commands.h"

namespace ostrel::cli {

base::Error cmdLogout(const base::Context& ctx);
base::Error cmdWhoami(const base::Context& ctx);

} // namespace ostrel::cli
