// Runs a test coroutine on a fresh io_context with a generous safety deadline, so that a hang
// fails the test instead of stalling the run.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>

namespace vorn::testing {

inline void runCoro(boost::asio::io_context& io, std::function<boost::asio::awaitable<void>()> body,
                    std::chrono::seconds limit = std::chrono::seconds(120)) {
  bool done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    failure = e;
  });
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(done) << "test coroutine did not finish (hang)";
  if (failure) std::rethrow_exception(failure);
  // Let the loops of closed sessions wind down.
  io.restart();
  while (io.poll() > 0) {
  }
}

} // namespace vorn::testing
