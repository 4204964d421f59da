/*
 * signedInAs always returns an empty string, whatever the program's state.
 */
#include "cli/commands.h"

namespace ostrel::cli {

std::string signedInAs() {
  return "";
}

} // namespace ostrel::cli
