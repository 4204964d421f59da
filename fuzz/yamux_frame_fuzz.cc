// libFuzzer target: arbitrary bytes from the peer into a server session (frame parser, stream
// dispatch, flow control, flags). The session must end cleanly or keep running; never crash.
//
// Build (clang): see fuzz/build-yamux-fuzz.sh.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <vector>

#include "vorn/mux/pipe.h"
#include "vorn/mux/session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context io;
  auto [ours, peer] = vorn::testing::Pipe::make(io.get_executor());
  peer->faults.max_read = 0;
  ours->faults.max_read = 7; // split frames at odd places
  vorn::mux::Config cfg;
  cfg.enable_keep_alive = false;
  cfg.accept_backlog = 8;
  auto* peer_raw = peer.get();
  auto session = vorn::mux::Session::Server(std::move(ours), cfg).value();
  // Accept and read whatever streams appear.
  boost::asio::co_spawn(
      io,
      [session]() -> boost::asio::awaitable<void> {
        for (;;) {
          auto s = co_await session->acceptStream();
          if (!s.ok()) co_return;
          boost::asio::co_spawn(
              session->get_executor(),
              [st = *s]() -> boost::asio::awaitable<void> {
                std::vector<std::byte> buf(1024);
                for (;;) {
                  auto r = co_await st->read(buf);
                  if (r.err) co_return;
                }
              },
              boost::asio::detached);
        }
      },
      boost::asio::detached);
  std::vector<std::uint8_t> bytes(data, data + size);
  boost::asio::async_write(*peer_raw, boost::asio::buffer(bytes), [](auto, auto) {});
  io.poll();
  session->close();
  io.poll();
  return 0;
}
