// Asio integration of Context: lets a coroutine wait for a context or race an operation
// against it. Include only in sources that already use Asio.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/context.h"

namespace ostrel::base {

// Completes when ctx is done, or when the awaiting coroutine is cancelled. Never throws.
boost::asio::awaitable<void> waitDone(Context ctx);

// Sleeps for d; returns false when ctx ended first (or the coroutine was cancelled).
boost::asio::awaitable<bool> sleepFor(Context ctx, std::chrono::steady_clock::duration d);

}  // namespace ostrel::base
