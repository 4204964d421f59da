// /metrics in the Prometheus text format, and the phase bookkeeping behind /healthz.
#include "core/page/metrics.h"

#include <gtest/gtest.h>

namespace ostrel::page {
namespace {

// Turns seconds given as a double into the nanosecond Duration an Entry carries; for example,
// 0.004 becomes 4,000,000 ns.
inspect::Entry finished(int status, double seconds) {
  inspect::Entry e;
  e.Status = status;
  e.Duration =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  return e;
}

TEST(PageMetrics, TextExposition) {
  Metrics m;
  m.finished("web", finished(200, 0.004));
  m.finished("web", finished(204, 0.3));
  m.finished("web", finished(502, 0.02));
  m.finished("web", finished(101, 75));
  m.received("web", 100);
  m.sent("web", 2500);
  // Reporting "running" sets that phase gauge to 1 and up to 1. Reconnects stay 0 because the
  // tunnel never left running.
  Health h({"web"});
  h.report("web", "running", "");

  const std::string want = R"(# HELP ostrel_requests_total Finished requests by status class.
# TYPE ostrel_requests_total counter
ostrel_requests_total{tunnel="web",class="1xx"} 1
ostrel_requests_total{tunnel="web",class="2xx"} 2
ostrel_requests_total{tunnel="web",class="3xx"} 0
ostrel_requests_total{tunnel="web",class="4xx"} 0
ostrel_requests_total{tunnel="web",class="5xx"} 1
# HELP ostrel_received_bytes_total Body bytes received from visitors, upgraded connections included.
# TYPE ostrel_received_bytes_total counter
ostrel_received_bytes_total{tunnel="web"} 100
# HELP ostrel_sent_bytes_total Body bytes sent to visitors, upgraded connections included.
# TYPE ostrel_sent_bytes_total counter
ostrel_sent_bytes_total{tunnel="web"} 2500
# HELP ostrel_request_duration_seconds Time from a request's header to the end of its answer.
# TYPE ostrel_request_duration_seconds histogram
ostrel_request_duration_seconds_bucket{tunnel="web",le="0.005"} 1
ostrel_request_duration_seconds_bucket{tunnel="web",le="0.01"} 1
ostrel_request_duration_seconds_bucket{tunnel="web",le="0.025"} 2
ostrel_request_duration_seconds_bucket{tunnel="web",le="0.05"} 2
ostrel_request_duration_seconds_bucket{tunnel="web",le="0.1"} 2
ostrel_request_duration_seconds_bucket{tunnel="web",le="0.25"} 2
ostrel_request_duration_seconds_bucket{tunnel="web",le="0.5"} 3
ostrel_request_duration_seconds_bucket{tunnel="web",le="1"} 3
ostrel_request_duration_seconds_bucket{tunnel="web",le="2.5"} 3
ostrel_request_duration_seconds_bucket{tunnel="web",le="5"} 3
ostrel_request_duration_seconds_bucket{tunnel="web",le="10"} 3
ostrel_request_duration_seconds_bucket{tunnel="web",le="30"} 3
ostrel_request_duration_seconds_bucket{tunnel="web",le="60"} 3
ostrel_request_duration_seconds_bucket{tunnel="web",le="+Inf"} 4
ostrel_request_duration_seconds_sum{tunnel="web"} 75.324
ostrel_request_duration_seconds_count{tunnel="web"} 4
# HELP ostrel_local_errors_total Requests answered 502: the local server could not be reached or failed.
# TYPE ostrel_local_errors_total counter
ostrel_local_errors_total{tunnel="web"} 1
# HELP ostrel_tunnel_phase 1 for the tunnel's current phase, 0 for the others.
# TYPE ostrel_tunnel_phase gauge
ostrel_tunnel_phase{tunnel="web",phase="connecting"} 0
ostrel_tunnel_phase{tunnel="web",phase="running"} 1
ostrel_tunnel_phase{tunnel="web",phase="error"} 0
ostrel_tunnel_phase{tunnel="web",phase="stopped"} 0
# HELP ostrel_tunnel_up 1 while the relay server publishes the tunnel.
# TYPE ostrel_tunnel_up gauge
ostrel_tunnel_up{tunnel="web"} 1
# HELP ostrel_tunnel_reconnects_total Times the tunnel went offline after having been online.
# TYPE ostrel_tunnel_reconnects_total counter
ostrel_tunnel_reconnects_total{tunnel="web"} 0
)";
  EXPECT_EQ(prometheusText(m, h.snapshot()), want);
}

TEST(PageMetrics, TunnelsWithoutRequestsAndHostileNames) {
  Metrics m;
  Health h({"a\"b\\c\nd"});
  const std::string text = prometheusText(m, h.snapshot());
  EXPECT_NE(text.find("ostrel_requests_total{tunnel=\"a\\\"b\\\\c\\nd\",class=\"2xx\"} 0\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("ostrel_tunnel_phase{tunnel=\"a\\\"b\\\\c\\nd\",phase=\"connecting\"} 1\n"),
            std::string::npos);
  // Every line is a comment or "name{labels} value": no raw newline escaped out of a label.
  std::size_t start = 0;
  // A raw newline leaking out of a label would start a line that begins with neither "# " nor
  // "ostrel_", and this scan catches it.
  while (start < text.size()) {
    auto end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    EXPECT_TRUE(line.rfind("# ", 0) == 0 || line.rfind("ostrel_", 0) == 0) << line;
    start = end + 1;
  }
}

// Reconnects rise only when the tunnel leaves running for error or connecting, giving 1 and then
// 2. error→connecting does not count twice, and running→stopped does not count. online is true
// only in running.
TEST(PageHealth, OnlineOnlyWhileRunningAndReconnectsCounted) {
  Health h({"web"});
  EXPECT_FALSE(h.online()); // before the first report: connecting
  const struct {
    const char* phase;
    bool online;
    std::uint64_t reconnects;
  } steps[] = {
      {"connecting", false, 0}, {"running", true, 0},  {"error", false, 1},
      {"connecting", false, 1}, {"running", true, 1},  {"connecting", false, 2},
      {"running", true, 2},     {"stopped", false, 2},
  };
  for (const auto& s : steps) {
    h.report("web", s.phase, "");
    EXPECT_EQ(h.online(), s.online) << s.phase;
    EXPECT_EQ(h.snapshot()[0].reconnects, s.reconnects) << s.phase;
  }
  // A report for a name not given to Health is ignored, so the snapshot still has one tunnel.
  h.report("other", "running", ""); // not a tunnel of this run
  EXPECT_EQ(h.snapshot().size(), 1u);
}

} // namespace
} // namespace ostrel::page
