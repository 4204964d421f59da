// The parts of "ostrel http" that need no service: finding the port among the options, and the
// status and request lines.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "cli/http.h"

namespace ostrel::cli {
namespace {

TEST(SplitPort, FindsThePortAmongTheOptions) {
  struct Case {
    std::vector<std::string> args;
    int port; // 0: an error is expected
    std::vector<std::string> rest;
    std::string err;
  } cases[] = {
      {{"3000"}, 3000, {}, ""},
      {{"3000", "--name", "app"}, 3000, {"--name", "app"}, ""},
      {{"--name", "app", "3000"}, 3000, {"--name", "app"}, ""},
      {{"--temp", "3000", "4000"}, 4000, {"--temp", "3000"}, ""},
      {{"--temp=true", "3000"}, 3000, {"--temp=true"}, ""},
      {{"-temp", "3000"}, 3000, {"-temp"}, ""},
      {{"+8080"}, 8080, {}, ""},
      {{"--verbose", "3000"}, 0, {}, "usage: ostrel http <port> [--name myapp] [--host-header myapp.local]"},
      {{}, 0, {}, "usage: ostrel http <port> [--name myapp] [--host-header myapp.local]"},
      {{"30a0"}, 0, {}, "usage: ostrel http <port> [--name myapp] [--host-header myapp.local]"},
      {{"0"}, 0, {}, "port must be 1-65535"},
      {{"-1"}, 0, {}, "port must be 1-65535"},
      {{"65536"}, 0, {}, "port must be 1-65535"},
      {{"99999999999999999999"}, 0, {}, "usage: ostrel http <port> [--name myapp] [--host-header myapp.local]"},
      {{"65535", "1"}, 65535, {"1"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = splitPort(c.args);
    if (c.port == 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->port, c.port);
      EXPECT_EQ(r->rest, c.rest);
    }
  }
}

std::chrono::system_clock::time_point localTime(int h, int m, int s) {
  std::tm tm{};
  tm.tm_year = 126;
  tm.tm_mon = 11;
  tm.tm_mday = 15;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(999);
}

TEST(HttpLines, StatusLinesByPhase) {
  auto t = localTime(7, 5, 9);
  const std::string url = "https://app.example.com";
  EXPECT_EQ(statusLine({"app", "running", ""}, url, t), "07:05:09  ● online   https://app.example.com\n");
  EXPECT_EQ(statusLine({"app", "connecting", ""}, url, t), "07:05:09  ○ connecting…\n");
  EXPECT_EQ(statusLine({"app", "error", "proxy refused"}, url, t), "07:05:09  ✕ proxy refused\n");
  EXPECT_EQ(statusLine({"app", "stopped", ""}, url, t), "");
}

TEST(HttpLines, RequestColumnsWidenAndNeverCut) {
  inspect::Entry e;
  e.Time = localTime(23, 59, 1);
  e.Method = "GET";
  e.Status = 200;
  e.DurationMS = 12;
  e.Path = "/a?b=c";
  EXPECT_EQ(requestLine(e), "23:59:01  GET    200     12ms  /a?b=c\n");
  e.Method = "OPTIONS";
  e.Status = 204;
  e.DurationMS = 1234567;
  EXPECT_EQ(requestLine(e), "23:59:01  OPTIONS 204 1234567ms  /a?b=c\n");
}

TEST(HttpLines, InspectionPageLine) {
  EXPECT_EQ(inspectLine(page::Listener()), "   Inspect: off (no free port from 4040 to 4049)\n");
  auto l = page::listenOn("127.0.0.1", 0);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(inspectLine(*l), fmt::format("   Inspect: http://127.0.0.1:{}\n", l->port()));
}

} // namespace
} // namespace ostrel::cli
