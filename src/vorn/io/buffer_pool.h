// Shared pool of byte buffers for copy loops, so a busy proxy does not allocate a buffer per
// connection. Five size classes; a pooled buffer is handed out only when its capacity covers the
// request. Safe to use from any thread.
#pragma once

#include <cstddef>
#include <vector>

namespace vorn::io {

using Buffer = std::vector<std::byte>;

// A buffer of exactly size bytes, from the pool when one is large enough.
Buffer GetBuf(std::size_t size);
// Returns a buffer to the pool of its capacity's class.
void PutBuf(Buffer&& buf);

} // namespace vorn::io
