// Agent mode: a graphical front end starts `ostrel agent`, writes one JSON request per line to
// its standard input and reads one JSON reply or event per line from its standard output.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cli/commands.h"

namespace ostrel::cli {

// Serves requests from standard input until it ends. The first argument, when given, is the
// service API address; further words are ignored.
base::Error cmdAgent(const base::Context& ctx, const Args& args);

// The same loop over given descriptors, for tests: requests are read from in_fd and every
// output line is written to out_fd. Returns when the input ends; requests still being handled
// go on in the background.
base::Error serveAgent(const base::Context& ctx, const std::string& server,
                       const std::string& vorns_addr, int in_fd, int out_fd);

}  // namespace ostrel::cli
