// The version command.
#pragma once

namespace ostrel::cli {

// Prints "ostrel" and the version. Never fails.
void printVersion();

} // namespace ostrel::cli
