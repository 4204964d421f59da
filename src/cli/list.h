// "ostrel list": every reserved name, where it runs according to the service, and whether it
// runs on this computer.
#pragma once

#include "cli/commands.h"

namespace ostrel::cli {

base::Error cmdList(const base::Context& ctx);

} // namespace ostrel::cli
