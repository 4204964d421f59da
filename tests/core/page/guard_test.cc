// Who may talk to the inspection page: the Host check against DNS rebinding and the Origin check
// of changing actions.
#include "core/page/guard.h"

#include <gtest/gtest.h>

namespace ostrel::page {
namespace {

TEST(PageGuard, HostMustNameThePageItself) {
  const auto loopback = allowedHosts("127.0.0.1", 4040);
  const auto chosen = allowedHosts("192.168.1.20", 4041);
  const auto everywhere = allowedHosts("0.0.0.0", 4042);
  const auto v6 = allowedHosts("fd00::1", 4043);
  struct Case {
    const char* host;
    const std::vector<std::string>& allowed;
    bool ok;
  } cases[] = {
      {"127.0.0.1:4040", loopback, true},
      {"localhost:4040", loopback, true},
      {"LocalHost:4040", loopback, true},
      {"[::1]:4040", loopback, true},
      {"127.0.0.1:4041", loopback, false}, // another port: another program
      {"127.0.0.1", loopback, false},      // port 80 implied
      {"localhost", loopback, false},
      {"attacker.example:4040", loopback, false}, // a rebound name
      {"attacker.example", loopback, false},
      {"127.0.0.1.nip.io:4040", loopback, false},
      {"", loopback, false},
      {"127.0.0.1:4040 ", loopback, false},
      {"127.0.0.1:04040", loopback, false},
      {"192.168.1.20:4041", chosen, true}, // the address the user chose
      {"localhost:4041", chosen, true},
      {"192.168.1.21:4041", chosen, false},
      {"0.0.0.0:4042", everywhere, false}, // each connection adds its own local address
      {"[fd00::1]:4043", v6, true},
      {"[FD00::1]:4043", v6, true},
  };
  for (const auto& c : cases) EXPECT_EQ(hostAllowed(c.host, c.allowed), c.ok) << c.host;
}

TEST(PageGuard, ChangingActionsComeFromThePageOrSayNothing) {
  const auto allowed = allowedHosts("127.0.0.1", 4040);
  struct Case {
    const char* origin;
    bool present;
    bool ok;
  } cases[] = {
      {"", false, true}, // scripts and curl send no Origin
      {"http://127.0.0.1:4040", true, true},
      {"http://localhost:4040", true, true},
      {"http://[::1]:4040", true, true},
      {"https://127.0.0.1:4040", true, false},
      {"http://127.0.0.1:4041", true, false},
      {"http://attacker.example", true, false},
      {"http://localhost:4040.attacker.example", true, false},
      {"null", true, false}, // sandboxed frames and file pages
      {"", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(originAllowed(c.origin, c.present, allowed), c.ok) << c.origin;
}

TEST(PageGuard, ConnectionAddressForms) {
  EXPECT_EQ(localHost("10.0.0.5", 4042, false), "10.0.0.5:4042");
  EXPECT_EQ(localHost("FD00::5", 4042, true), "[fd00::5]:4042");
}

} // namespace
} // namespace ostrel::page
