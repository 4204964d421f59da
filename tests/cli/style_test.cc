#include "cli/style.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

namespace ostrel::cli {
namespace {

// The kinds of standard output a user runs the program with.
class Outputs : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(openpty(&master_, &tty_, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(pipe(pipe_), 0);
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
    null_ = open("/dev/null", O_WRONLY);
    closed_ = open("/dev/null", O_WRONLY);
    close(closed_);
  }
  void TearDown() override {
    for (int fd : {master_, tty_, pipe_[0], pipe_[1], null_}) close(fd);
    std::fclose(file_);
  }
  int master_ = -1, tty_ = -1, pipe_[2] = {-1, -1}, null_ = -1, closed_ = -1;
  std::FILE* file_ = nullptr;
};

TEST_F(Outputs, ColourOnlyForATerminalWithoutOptOut) {
  struct Case {
    const char* name;
    const char* no_color;
    const char* term;
    int fd;
    bool want;
  } cases[] = {
      {"terminal", nullptr, "xterm-256color", tty_, true},
      {"terminal, no TERM", nullptr, nullptr, tty_, true},
      {"terminal, NO_COLOR=1", "1", "xterm", tty_, false},
      {"terminal, NO_COLOR=0 still opts out", "0", "xterm", tty_, false},
      {"terminal, NO_COLOR empty", "", "xterm", tty_, true},
      {"terminal, TERM=dumb", nullptr, "dumb", tty_, false},
      {"terminal, TERM=dumber", nullptr, "dumber", tty_, true},
      {"pipe", nullptr, "xterm", pipe_[1], false},
      {"file", nullptr, "xterm", fileno(file_), false},
      {"unreadable descriptor", nullptr, "xterm", closed_, false},
      // A character device that is not a terminal counts as one: the decision is made on
      // the kind of file, not on terminal capabilities.
      {"/dev/null", nullptr, "xterm", null_, true},
  };
  for (const auto& c : cases) EXPECT_EQ(colorDecision(c.no_color, c.term, c.fd), c.want) << c.name;
}

TEST(Paint, TestsRunWithPlainOutput) {
  // The test runner's standard output is not a terminal under CTest; paint must then leave the
  // text alone. Colour on is covered through the built program on a pseudo-terminal.
  if (colorSupported()) GTEST_SKIP() << "standard output is a terminal";
  EXPECT_EQ(paint("1", "x"), "x");
  EXPECT_EQ(teal("addr"), "addr");
}

} // namespace
} // namespace ostrel::cli
