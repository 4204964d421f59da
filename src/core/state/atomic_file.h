// Replacing small files so that readers see the old content or the new, never a mixture: the
// data goes to a temporary file (owner-only from its first byte) in the same directory, is
// flushed, and is renamed over the target.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::state {

// Writes data to path atomically with the given permission bits. Errors name the path.
base::Error writeFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600);

// The whole content of a file. The error of a missing file wraps ErrFileNotFound.
base::Result<std::string> readFile(const std::string& path);

// Matches the error of readFile for a file that does not exist.
const base::Error& ErrFileNotFound();

} // namespace ostrel::state
