#include "cli/signals.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace ostrel::cli {
namespace {

using namespace std::chrono_literals;

// Signals to the whole process are only safe in a process whose every thread was started
// after the watcher, so each scenario runs in a fresh child of its own. The child reports the
// first failed step as its exit status.
class SignalWatcherTest : public ::testing::Test {
protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

int firstSignalCancelsLaterOnesAreAbsorbed(int sig) {
  base::Context root = base::Context::WithCancel(base::Context::Background());
  base::Context child = base::Context::WithCancel(root);
  SignalWatcher watcher(root);
  if (root.done()) return 2;
  if (kill(getpid(), sig) != 0) return 3;
  if (!child.waitFor(60s)) return 4;
  if (root.err() != base::ErrCanceled()) return 5;
  // Later signals neither end the process nor disturb the clean-up that runs now.
  if (kill(getpid(), SIGINT) != 0 || kill(getpid(), SIGTERM) != 0) return 6;
  watcher.stop();
  return 0;
}

TEST_F(SignalWatcherTest, SigintCancelsTheRootContext) {
  EXPECT_EXIT(std::_Exit(firstSignalCancelsLaterOnesAreAbsorbed(SIGINT)),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(SignalWatcherTest, SigtermCancelsTheRootContext) {
  EXPECT_EXIT(std::_Exit(firstSignalCancelsLaterOnesAreAbsorbed(SIGTERM)),
              ::testing::ExitedWithCode(0), "");
}

TEST(SignalWatcher, StoppingLeavesAnUncancelledContextAlone) {
  base::Context root = base::Context::WithCancel(base::Context::Background());
  {
    SignalWatcher watcher(root);
    watcher.stop();
    watcher.stop(); // idempotent, and the destructor after it too
  }
  EXPECT_FALSE(root.done());
}

} // namespace
} // namespace ostrel::cli
