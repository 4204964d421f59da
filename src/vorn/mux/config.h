// Settings of a multiplexer session, with the defaults of the reference implementation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "vorn/mux/const.h"

namespace vorn::mux {

struct Config {
  // How many inbound streams may wait for acceptStream; an opener also never has more than this
  // many streams waiting for the peer's ACK (the backlog is assumed symmetric).
  int accept_backlog = 256;

  // Sends a Ping every keep_alive_interval; a Ping unanswered within connection_write_timeout
  // ends the session with "keepalive timeout".
  bool enable_keep_alive = true;
  std::chrono::milliseconds keep_alive_interval = std::chrono::seconds(30);

  // Safety valve: one write to the connection that takes longer than this ends the session with
  // "connection write timeout". Also the deadline for a keep-alive answer.
  std::chrono::milliseconds connection_write_timeout = std::chrono::seconds(10);

  // The largest receive window granted to the peer per stream. Must be at least 256 KiB.
  std::uint32_t max_stream_window_size = kInitialStreamWindow;

  // A stream we opened that the peer has not acknowledged within this time ends the session (the
  // peer is not processing frames). Zero disables the check.
  std::chrono::milliseconds stream_open_timeout = std::chrono::seconds(75);

  // A stream we closed that the peer has not closed within this time is reset. Zero disables it.
  std::chrono::milliseconds stream_close_timeout = std::chrono::minutes(5);

  // Receives the session's diagnostic lines (no trailing newline). Empty: discarded.
  std::function<void(std::string_view)> log_output;
};

inline Config DefaultConfig() {
  return Config{};
}

// Checks the settings; a session refuses to start with invalid ones.
ostrel::base::Error VerifyConfig(const Config& config);

} // namespace vorn::mux
