#include "cli/main.h"

#include <cstdio>

#include "base/build_config.h"

namespace ostrel::cli {

int main(int argc, char** argv) {
  std::printf("ostrel %s\n", build::kVersion);
  return 0;
}

}  // namespace ostrel::cli
