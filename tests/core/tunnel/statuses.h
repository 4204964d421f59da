// Collects the statuses a runner reports and lets a test wait for a condition on them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/tunnel/tunnel.h"

namespace ostrel::tunnel::testing {

class Statuses {
public:
  void add(const Status& s) {
    std::lock_guard l(mu_);
    all_.push_back(s);
    cv_.notify_all();
  }
  // Waits (with a generous deadline) until pred holds for every status so far.
  template <class Pred> bool waitUntil(Pred pred) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return pred(all_); });
  }
  // Waits until some status has the phase.
  bool has(const std::string& phase) {
    return waitUntil([&](const std::vector<Status>& all) {
      for (const auto& s : all)
        if (s.Phase == phase) return true;
      return false;
    });
  }
  std::vector<Status> all() {
    std::lock_guard l(mu_);
    return all_;
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Status> all_;
};

} // namespace ostrel::tunnel::testing
