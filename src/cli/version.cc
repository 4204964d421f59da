#include "cli/version.h"

#include <cstdio>

#include "base/build_config.h"

namespace ostrel::cli {

void printVersion() {
  std::printf("ostrel %s\n", build::kVersion);
  std::fflush(stdout);
}

} // namespace ostrel::cli
