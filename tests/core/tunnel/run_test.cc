/*
 * Exercises tunnel::Run through its status callback, which Statuses collects across threads. An
 * empty tunnel list and a local host that is not an address both make Run return an error before
 * any status is reported. A configuration the client refuses instead keeps the run alive in a
 * connecting/error loop until its context is cancelled.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/tunnel/tunnel.h"
#include "statuses.h"

namespace ostrel::tunnel {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

using testing::Statuses;

TEST(Run, NoTunnelsEndsAtOnce) {
  Statuses st;
  Options o;
  o.OnStatus = [&](const Status& s) { st.add(s); };
  auto err = tunnel::Run(base::Context::Background(), o);
  EXPECT_EQ(err.message(), "no tunnels to start");
  EXPECT_TRUE(st.all().empty());
}

TEST(Run, InspectorThatCannotStartEndsTheRun) {
  Statuses st;
  Options o;
  // The second spec's local host is not an address; the expectations below show that Run returns
  // an error and reports no status at all.
  o.Tunnels = {Spec{"a", "a", "127.0.0.1", 3000}, Spec{"b", "b", "not a host", 3000}};
  o.OnStatus = [&](const Status& s) { st.add(s); };
  auto err = tunnel::Run(base::Context::Background(), o);
  EXPECT_TRUE(err);
  EXPECT_TRUE(st.all().empty());
}

// A configuration the client refuses is reported and retried with growing delays until the
// context ends; then "stopped" comes once, last.
TEST(Run, RejectedConfigurationIsRetriedUntilCancelled) {
  Statuses st;
  Options o;
  o.Tunnels = {Spec{"", "x", "127.0.0.1", 3000}};
  o.OnStatus = [&](const Status& s) { st.add(s); };
  // With zero jitter and a 4ms ceiling, the retry delays run 1, 2, 4, 4 ms, so three errors arrive
  // within milliseconds.
  o.backoff =
      Backoff{.Base = 1ms, .Max = 4ms, .random = [](std::int64_t) { return std::int64_t{0}; }};
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread runner([&] { EXPECT_FALSE(tunnel::Run(ctx, o)); });
  EXPECT_TRUE(st.waitUntil([](const auto& all) {
    int errors = 0;
    for (const auto& s : all) errors += s.Phase == "error";
    return errors >= 3;
  }));
  ctx.cancel();
  runner.join();
  auto all = st.all();
  // Three errors, each preceded by a connecting status, give six statuses, plus the final stopped
  // one, so there are at least seven.
  ASSERT_GE(all.size(), 7u);
  // connecting, error, connecting, error, ... and "stopped" once at the end.
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    EXPECT_EQ(all[i].Phase, i % 2 == 0 ? "connecting" : "error") << i;
    if (i % 2 == 1) {
      EXPECT_EQ(all[i].Err, "disconnected: proxy name cannot be empty; retrying");
    }
  }
  EXPECT_EQ(all.back().Phase, "stopped");
  EXPECT_EQ(all.back().Err, "");
}

} // namespace
} // namespace ostrel::tunnel
