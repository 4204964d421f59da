// "ostrel domains": list, reserve, check and release the account's names.
#pragma once

#include "cli/commands.h"
#include "core/api/client.h"

namespace ostrel::cli {

base::Error cmdDomains(const base::Context& ctx, const Args& args);
// Prints the account's names with the heading "Addresses (n of max):".
base::Error listDomains(const base::Context& ctx, const api::Client& client);

} // namespace ostrel::cli
