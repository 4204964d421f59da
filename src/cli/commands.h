// The command table and the entry point's dispatch. Each command is one row: the words that
// select it and a function that runs it with the root context and the words after the command
// word. A command that takes no arguments ignores any that are given.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::cli {

using Args = std::vector<std::string>;

struct Command {
  // The command word and its aliases, compared exactly; unused slots are nullptr.
  std::array<const char*, 3> words;
  base::Error (*run)(const base::Context& ctx, const Args& args);
};

// Every command, in the order of the table.
std::span<const Command> commands();

// The row whose words include word, or nullptr.
const Command* findCommand(std::string_view word);

// Runs the command named by command with args, or fails with
// "unknown command %q (run "ostrel" to see all commands)".
base::Error run(const base::Context& ctx, std::string_view command, const Args& args);

// The signed-in account as "handle (email)", or "" when this computer is not signed in or the
// sign-in can't be read.
std::string signedInAs();

} // namespace ostrel::cli
