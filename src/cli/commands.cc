/*
 * Holds the table of every command the program runs and looks one up by its word. Each row lists
 * up to three words and a lambda that adapts the command's own function to the shared (ctx, args)
 * signature, dropping whichever of the two it does not use. findCommand scans the rows in order
 * and run either calls the row found or returns an unknown-command error naming the quoted word.
 */
#include "cli/commands.h"

#include <cstring>

#include "base/strings.h"
#include "cli/account.h"
#include "cli/agent.h"
#include "cli/completion.h"
#include "cli/domains.h"
#include "cli/http.h"
#include "cli/list.h"
#include "cli/login.h"
#include "cli/stop.h"
#include "cli/update.h"
#include "cli/version.h"
#include "cli/welcome.h"

namespace ostrel::cli {

namespace {

// Commands arrive as rows; a row adapts the command's own signature to (ctx, args).
const Command kCommands[] = {
    {{"http"}, [](const base::Context& ctx, const Args& args) { return cmdHTTP(ctx, args); }},
    {{"stop"}, [](const base::Context&, const Args& args) { return cmdStop(args); }},
    {{"login"}, [](const base::Context& ctx, const Args& args) { return cmdLogin(ctx, args); }},
    {{"logout"}, [](const base::Context& ctx, const Args&) { return cmdLogout(ctx); }},
    {{"whoami"}, [](const base::Context& ctx, const Args&) { return cmdWhoami(ctx); }},
    {{"domains", "domain"},
     [](const base::Context& ctx, const Args& args) { return cmdDomains(ctx, args); }},
    {{"list", "ls"}, [](const base::Context& ctx, const Args&) { return cmdList(ctx); }},
    {{"agent"}, [](const base::Context& ctx, const Args& args) { return cmdAgent(ctx, args); }},
    {{"update", "upgrade"}, [](const base::Context& ctx, const Args&) { return cmdUpdate(ctx); }},
    {{"version", "--version", "-v"},
     [](const base::Context& ctx, const Args&) {
       // printVersion reports nothing back, so the row returns an empty Error, which callers take
       // as success.
       printVersion(ctx);
       return base::Error();
     }},
    {{"completion"},
     [](const base::Context& ctx, const Args& args) { return cmdCompletion(ctx, args); }},
    {{"help", "--help", "-h"},
     [](const base::Context&, const Args&) {
       // Help prints the welcome text and always succeeds, whatever args are given.
       welcome();
       return base::Error();
     }},
};

} // namespace

std::span<const Command> commands() {
  return kCommands;
}

// Scans rows in table order and each row's slots in order, skipping nullptr slots; the first exact
// match wins, so a word listed in two rows selects the earlier one.
const Command* findCommand(std::string_view word) {
  for (const Command& c : kCommands)
    for (const char* w : c.words)
      if (w != nullptr && word == w) return &c;
  return nullptr;
}

// The lookup is exact and case-sensitive: "HTTP" is not found and gives the unknown-command error.
base::Error run(const base::Context& ctx, std::string_view command, const Args& args) {
  const Command* c = findCommand(command);
  if (c == nullptr)
    return base::errorf(R"(unknown command {} (run "ostrel" to see all commands))",
                        base::quote(command));
  return c->run(ctx, args);
}

} // namespace ostrel::cli
