// "ostrel stop <name>": ends a tunnel that another terminal of this computer started.
#pragma once

#include "cli/commands.h"

namespace ostrel::cli {

base::Error cmdStop(const Args& args);

} // namespace ostrel::cli
