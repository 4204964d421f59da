/*
 * Counts finished requests, bytes and latencies per tunnel and tracks each tunnel's reported
 * phase, then writes both as Prometheus text. Metrics is updated by its callers without a lock,
 * while Health guards its list with a mutex and hands out copies through snapshot().
 * prometheusText reads Metrics' map together with such a copy and writes every metric family in a
 * fixed order. Each tunnel appears under each request metric even before its first request.
 */
#include "core/page/metrics.h"

#include <fmt/format.h>

namespace ostrel::page {

namespace {

// The phases the phase gauge lists, one series each per tunnel; a reported phase outside this list
// gives 0 in all four.
constexpr std::array<std::string_view, 4> kPhases = {"connecting", "running", "error", "stopped"};

// Shortest text that reads back as the same double; integers without a fraction.
std::string number(double v) {
  return fmt::format("{}", v);
}

} // namespace

void Metrics::finished(const std::string& tunnel, const inspect::Entry& e) {
  // at() creates zeroed counters for a tunnel not seen before.
  auto& c = at(tunnel);
  // The slot is the hundreds digit minus one: 404 gives 3, the 4xx slot; 99 or 600 count as other.
  if (e.Status >= 100 && e.Status <= 599)
    ++c.byClass[static_cast<std::size_t>(e.Status / 100 - 1)];
  else
    ++c.other;
  // A 502 is counted both in the 5xx slot and here.
  if (e.Status == 502) ++c.badGateway;
  const double s = std::chrono::duration<double>(e.Duration).count();
  ++c.count;
  c.seconds += s;
  // Only the first bound at or above the duration is raised, so buckets are not cumulative: 0.3 s
  // lands under 0.5, and anything over 60 s lands in no bucket and shows only in count.
  for (std::size_t i = 0; i < kLatencyBuckets.size(); ++i) {
    if (s <= kLatencyBuckets[i]) {
      ++c.buckets[i];
      break;
    }
  }
}

Health::Health(std::vector<std::string> tunnels) {
  // Each tunnel starts in TunnelHealth's default phase with no error.
  for (auto& n : tunnels) tunnels_.push_back(TunnelHealth{std::move(n)});
}

void Health::report(const std::string& name, const std::string& phase, const std::string& error) {
  std::lock_guard lock(mu_);
  // A name not given to the constructor is ignored; the first match is updated.
  for (auto& t : tunnels_) {
    if (t.name != name) continue;
    // "stopped" is the end of the run, not a lost connection.
    if (t.phase == "running" && phase != "running" && phase != "stopped") ++t.reconnects;
    t.phase = phase;
    t.error = error;
    return;
  }
}

std::vector<TunnelHealth> Health::snapshot() const {
  std::lock_guard lock(mu_);
  return tunnels_;
}

bool Health::online() const {
  std::lock_guard lock(mu_);
  // With no tunnels the run is not online.
  if (tunnels_.empty()) return false;
  for (const auto& t : tunnels_)
    if (t.phase != "running") return false;
  return true;
}

// Each of the three characters becomes a two-character escape, e.g. a"b becomes a\"b.
std::string labelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string prometheusText(const Metrics& m, const std::vector<TunnelHealth>& health) {
  std::string out;
  auto family = [&](std::string_view name, std::string_view type, std::string_view help) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  };
  const auto& tunnels = m.tunnels();
  // Every tunnel of the run appears, with zeros before its first request.
  std::map<std::string, TunnelCounters, std::less<>> all(tunnels.begin(), tunnels.end());
  for (const auto& h : health) all.try_emplace(h.name);

  family("ostrel_requests_total", "counter", "Finished requests by status class.");
  // Series come out in the map's sorted name order.
  for (const auto& [name, c] : all) {
    const auto t = labelValue(name);
    for (std::size_t i = 0; i < c.byClass.size(); ++i)
      out += fmt::format("ostrel_requests_total{{tunnel=\"{}\",class=\"{}xx\"}} {}\n", t, i + 1,
                         c.byClass[i]);
    // The "other" series is written only when nonzero.
    if (c.other)
      out += fmt::format("ostrel_requests_total{{tunnel=\"{}\",class=\"other\"}} {}\n", t, c.other);
  }
  family("ostrel_received_bytes_total", "counter",
         "Body bytes received from visitors, upgraded connections included.");
  for (const auto& [name, c] : all)
    out += fmt::format("ostrel_received_bytes_total{{tunnel=\"{}\"}} {}\n", labelValue(name),
                       c.bytesIn);
  family("ostrel_sent_bytes_total", "counter",
         "Body bytes sent to visitors, upgraded connections included.");
  for (const auto& [name, c] : all)
    out +=
        fmt::format("ostrel_sent_bytes_total{{tunnel=\"{}\"}} {}\n", labelValue(name), c.bytesOut);
  family("ostrel_request_duration_seconds", "histogram",
         "Time from a request's header to the end of its answer.");
  for (const auto& [name, c] : all) {
    const auto t = labelValue(name);
    // The running sum makes bucket counts cumulative as the format wants: counts 2, 0, 3 print as
    // 2, 2, 5.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kLatencyBuckets.size(); ++i) {
      cumulative += c.buckets[i];
      out += fmt::format("ostrel_request_duration_seconds_bucket{{tunnel=\"{}\",le=\"{}\"}} {}\n",
                         t, number(kLatencyBuckets[i]), cumulative);
    }
    // The +Inf bucket equals count, since every finished request counts there.
    out += fmt::format("ostrel_request_duration_seconds_bucket{{tunnel=\"{}\",le=\"+Inf\"}} {}\n",
                       t, c.count);
    // number() prints the sum without a trailing ".0" for whole seconds.
    out += fmt::format("ostrel_request_duration_seconds_sum{{tunnel=\"{}\"}} {}\n", t,
                       number(c.seconds));
    out += fmt::format("ostrel_request_duration_seconds_count{{tunnel=\"{}\"}} {}\n", t, c.count);
  }
  family("ostrel_local_errors_total", "counter",
         "Requests answered 502: the local server could not be reached or failed.");
  for (const auto& [name, c] : all)
    out += fmt::format("ostrel_local_errors_total{{tunnel=\"{}\"}} {}\n", labelValue(name),
                       c.badGateway);
  family("ostrel_tunnel_phase", "gauge", "1 for the tunnel's current phase, 0 for the others.");
  // Phase series come from health only, so a tunnel that only the counters know gets none.
  for (const auto& h : health) {
    const auto t = labelValue(h.name);
    for (auto p : kPhases)
      out += fmt::format("ostrel_tunnel_phase{{tunnel=\"{}\",phase=\"{}\"}} {}\n", t, p,
                         h.phase == p ? 1 : 0);
  }
  family("ostrel_tunnel_up", "gauge", "1 while the relay server publishes the tunnel.");
  for (const auto& h : health)
    out += fmt::format("ostrel_tunnel_up{{tunnel=\"{}\"}} {}\n", labelValue(h.name),
                       h.phase == "running" ? 1 : 0);
  family("ostrel_tunnel_reconnects_total", "counter",
         "Times the tunnel went offline after having been online.");
  for (const auto& h : health)
    out += fmt::format("ostrel_tunnel_reconnects_total{{tunnel=\"{}\"}} {}\n", labelValue(h.name),
                       h.reconnects);
  return out;
}

} // namespace ostrel::page
