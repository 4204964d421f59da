// Records of running tunnels: one file "<name>.pid" per tunnel in the "run" subdirectory of the
// state directory, holding the process ID of the http command that serves it. "ostrel stop"
// and "ostrel list" read them; records of processes that are gone are removed on the way.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::cli {

// The record directory of a state directory.
std::string pidDir(std::string_view stateDir);

// Writes the record of name with this process's ID (atomically, replacing an earlier one) and
// gives the function that removes it again. A name holding "/" gets no record and a removal
// function that does nothing.
base::Result<std::function<void()>> writePID(std::string_view stateDir, std::string_view name);

// The tunnels running on this computer, by name. Records that can't be read or parsed, and
// records of processes that are not running ostrel programs of this user, are deleted.
std::map<std::string, pid_t> runningHere(std::string_view stateDir);

// Signal 0 reaches the process: it exists and this user may signal it.
bool processAlive(pid_t pid);

// Whether pid is alive, owned by this user and runs an executable named ostrel. A record whose
// process ID was taken over by another program must never be signalled.
bool isTunnelProcess(pid_t pid);

// Sends SIGTERM; the error of sending, if any.
base::Error stopProcess(pid_t pid);

} // namespace ostrel::cli
