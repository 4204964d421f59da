#include "cli/main.h"

#include <cstdio>
#include <string>

#include "base/context.h"
#include "base/strings.h"
#include "cli/commands.h"
#include "cli/signals.h"
#include "cli/style.h"
#include "cli/welcome.h"

namespace ostrel::cli {

int main(int argc, char** argv) {
  if (argc < 2) {
    welcome();
    return 0;
  }
  base::Context root = base::Context::WithCancel(base::Context::Background());
  SignalWatcher watcher(root);
  Args args(argv + 2, argv + argc);
  base::Error err = run(root, argv[1], args);
  std::fflush(stdout);
  if (err) {
    // One line whatever the message holds: texts from the network may carry control characters.
    std::string line = red("error:") + " " + base::escapeControls(err.message()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
  watcher.stop();
  return 0;
}

} // namespace ostrel::cli
