// The program's entry point: welcome screen, root context, command dispatch, "error:" line.
#pragma once

namespace ostrel::cli {
int main(int argc, char** argv);
}
