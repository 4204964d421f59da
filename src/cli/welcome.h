// The welcome screen: the program's mark and version, whether and as whom this computer is
// signed in, and the table of commands. Shown with no command and for "help".
#pragma once

#include <string>
#include <string_view>

namespace ostrel::cli {

// One row of the command table: four spaces, the left column (dim for an option row, which
// begins with a space; teal otherwise), padding to column 40 of the unpainted text but never
// fewer than two spaces, and the description with "<domain>" replaced by host, dim.
std::string commandRow(std::string_view left, std::string_view description, std::string_view host);

// The screen as printed, for the current colour switch, server and sign-in.
std::string welcomeText();

// Prints welcomeText() to standard output. Cannot fail.
void welcome();

} // namespace ostrel::cli
