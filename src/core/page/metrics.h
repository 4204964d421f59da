// Counters for supervisors: request counts, bytes and latency per tunnel (kept on the I/O thread
// by the capture hooks), each tunnel's phase and reconnects (reported from the runner's thread,
// hence locked), and their Prometheus text form.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/inspect/entry.h"

namespace ostrel::page {

// Upper bounds of the latency histogram, in seconds; +Inf follows.
inline constexpr std::array<double, 13> kLatencyBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                           1,     2.5,  5,     10,   30,  60};

struct TunnelCounters {
  std::array<std::uint64_t, 5> byClass{}; // 1xx ... 5xx
  std::uint64_t other = 0;                // a status outside 100-599
  std::uint64_t bytesIn = 0;              // from visitors: request bodies and upgrade bytes
  std::uint64_t bytesOut = 0;             // to visitors: response bodies and upgrade bytes
  std::array<std::uint64_t, kLatencyBuckets.size()> buckets{}; // not cumulative
  std::uint64_t count = 0;
  double seconds = 0;
  std::uint64_t badGateway = 0; // 502: the local server could not be reached or failed
};

// I/O thread only.
class Metrics {
public:
  void received(const std::string& tunnel, std::uint64_t n) { at(tunnel).bytesIn += n; }
  void sent(const std::string& tunnel, std::uint64_t n) { at(tunnel).bytesOut += n; }
  void finished(const std::string& tunnel, const inspect::Entry& e);
  const std::map<std::string, TunnelCounters, std::less<>>& tunnels() const { return tunnels_; }
  TunnelCounters& at(const std::string& tunnel) { return tunnels_[tunnel]; }

private:
  std::map<std::string, TunnelCounters, std::less<>> tunnels_;
};

struct TunnelHealth {
  std::string name;
  std::string phase = "connecting";
  std::string error;
  std::uint64_t reconnects = 0; // times it went offline after having been online
};

// Each tunnel's phase as the runner reports it. Safe from any thread.
class Health {
public:
  explicit Health(std::vector<std::string> tunnels);
  void report(const std::string& name, const std::string& phase, const std::string& error);
  std::vector<TunnelHealth> snapshot() const;
  // Every tunnel is "running".
  bool online() const;

private:
  mutable std::mutex mu_;
  std::vector<TunnelHealth> tunnels_;
};

// The Prometheus text exposition (version 0.0.4) of both.
std::string prometheusText(const Metrics& m, const std::vector<TunnelHealth>& health);

// A label value in the text format: backslash, double quote and newline escaped.
std::string labelValue(std::string_view v);

} // namespace ostrel::page
