/*
 * Runs "ostrel stop <name>". It takes exactly one argument, opens the default state store, and
 * looks the lowered name up among the tunnels that runningHere reports for the store's directory.
 * It then stops that process and prints a confirmation, flushed at once.
 */
#include "cli/stop.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/runs.h"
#include "core/state/state.h"

namespace ostrel::cli {

base::Error cmdStop(const Args& args) {
  if (args.size() != 1) return base::Error::New("usage: ostrel stop <name>");
  auto store = state::DefaultStore();
  if (!store) return store.error();
  std::string name = args[0];
  // Only ASCII A to Z are lowered for the lookup, while the error and the confirmation show the
  // name as typed.
  std::string key = name;
  for (auto& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto running = runningHere(store->Dir);
  auto it = running.find(key);
  if (it == running.end())
    return base::errorf("no tunnel named {} is running on this computer", base::quote(name));
  if (auto err = stopProcess(it->second)) return err;
  fmt::print("Stopped {}\n", name);
  std::fflush(stdout);
  return {};
}

} // namespace ostrel::cli
