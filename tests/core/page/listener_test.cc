// Where the page listens: the --inspect-addr forms, a taken port, and the search for a free one.
#include <gtest/gtest.h>

#include "core/page/page.h"

namespace ostrel::page {
namespace {

TEST(PageListener, AddressForms) {
  struct Case {
    const char* in;
    const char* host; // nullptr: an error
    int port;
  } cases[] = {
      {"127.0.0.1:4040", "127.0.0.1", 4040},
      {"localhost:5000", "127.0.0.1", 5000},
      {"[::1]:4041", "::1", 4041},
      {"0.0.0.0:4040", "0.0.0.0", 4040},
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"127.0.0.1", nullptr, 0},
      {":4040", nullptr, 0},
      {"example.com:4040", nullptr, 0}, // no lookups: an address or localhost
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:-1", nullptr, 0},
      {"127.0.0.1:40x", nullptr, 0},
      {"::1:4040", nullptr, 0},
      {"[127.0.0.1]:4040", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto r = parseAddr(c.in);
    if (!c.host) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), "--inspect-addr must be HOST:PORT, e.g. 127.0.0.1:4040");
      continue;
    }
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
}

// Port 0 lets the system pick a free port, and binding it a second time fails with a message
// naming that port. listenFirstFree(port, port) searches a range of one port, so it fails while
// the port is held and succeeds once held is replaced by an empty Listener.
TEST(PageListener, TakenPortsAndTheSearch) {
  auto held = listenOn("127.0.0.1", 0);
  ASSERT_TRUE(held) << held.error().message();
  const int port = held->port();
  EXPECT_EQ(held->url(), "http://127.0.0.1:" + std::to_string(port));

  auto again = listenOn("127.0.0.1", port);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": address already in use");
  EXPECT_FALSE(listenFirstFree(port, port).ok());

  *held = Listener(); // closes it
  auto free = listenFirstFree(port, port);
  ASSERT_TRUE(free.ok());
  EXPECT_EQ(free.port(), port);
}

TEST(PageListener, WhereToOpenIt) {
  EXPECT_EQ(Listener(-1, "::1", 4041, true).url(), "http://[::1]:4041");
  EXPECT_EQ(Listener(-1, "0.0.0.0", 4042, false).url(), "http://127.0.0.1:4042");
  EXPECT_EQ(Listener(-1, "::", 4043, true).url(), "http://[::1]:4043");
  EXPECT_EQ(Listener(-1, "192.168.1.20", 4044, false).url(), "http://192.168.1.20:4044");
}

} // namespace
} // namespace ostrel::page
