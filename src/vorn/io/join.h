// Joins two byte streams: copies each direction on its own task with a pooled 16 KiB buffer
// until one side ends, then closes both so the other copy ends too.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "base/stream.h"

namespace vorn::io {

inline constexpr std::size_t kJoinBufferSize = 16384;

struct JoinResult {
  std::int64_t inA = 0;                    // bytes copied from b into a
  std::int64_t inB = 0;                    // bytes copied from a into b
  std::vector<ostrel::base::Error> errors; // failed directions, "into a" first
};

// Runs until both copies have ended. End of stream counts as success.
boost::asio::awaitable<JoinResult> Join(ostrel::base::StreamPtr a, ostrel::base::StreamPtr b);

} // namespace vorn::io
