/*
 * Entry point: passes the arguments to the command-line layer and returns its status.
 */
#include "cli/main.h"

int main(int argc, char** argv) {
  return ostrel::cli::main(argc, argv);
}
