// The program's entry point: welcome screen, root context, command dispatch, "error:" line.
#pragma once

namespace ostrel::cli {

// Runs the program for the process's arguments and returns its exit status: 0 on success, 1
// when the command failed (the error is printed on standard error).
int main(int argc, char** argv);

} // namespace ostrel::cli
