// The capture store behind the local inspection page: a bounded, memory-only record of the
// exchanges that passed through the request inspectors, fed by the inspectors' capture hooks.
// One store serves every tunnel of a run; it lives on the I/O thread (the hooks, the page's API
// and its event stream all run there), so it needs no lock. Nothing in it is ever written to
// disk: it is gone when the command ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/inspect/entry.h"
#include "core/inspect/observer.h"
#include "core/page/metrics.h"

namespace ostrel::page {

// What the store may hold. The defaults are what the program uses; tests shrink them.
struct CaptureLimits {
  std::size_t bodyBytes = 1u << 20;   // per body (and per upgraded connection, both ways)
  std::size_t exchanges = 500;        // the newest are kept
  std::size_t totalBytes = 64u << 20; // headers and bodies of everything held
};

// A body as far as it was captured: the first bytes up to the limit, and the whole size.
struct CapturedBody {
  std::string data;
  std::uint64_t size = 0; // every byte that passed, captured or not
  bool truncated() const { return size > data.size(); }
};

// A piece of an upgraded connection (a WebSocket's frames, unparsed), in passing order.
struct UpgradeChunk {
  bool fromVisitor = false;
  std::string bytes;
};

// One request and its answer as far as they have passed.
struct Exchange {
  std::uint64_t id = 0; // 1, 2, ... in arrival order, never reused within a run
  std::string tunnel;
  inspect::RequestHead request;
  CapturedBody requestBody;
  std::optional<inspect::ResponseHead> response;
  CapturedBody responseBody;
  bool upgraded = false;
  std::vector<UpgradeChunk> upgradeChunks;
  std::uint64_t upgradeFromVisitor = 0; // bytes, captured or not
  std::uint64_t upgradeToVisitor = 0;
  std::size_t upgradeCaptured = 0;
  std::chrono::steady_clock::time_point began;
  std::optional<std::chrono::nanoseconds> firstByte; // until the response header went out
  std::optional<std::chrono::steady_clock::time_point> lastProgress;
  std::optional<inspect::Entry> finished;

  // Bytes this exchange holds (headers, bodies, upgrade pieces), for the store's total.
  std::size_t held = 0;
  bool inStore = false;

  // The request's header value (first of that name, any letter case), empty when absent.
  std::string_view requestHeader(std::string_view name) const;
  std::string_view responseHeader(std::string_view name) const;
  // A response that is streamed: server-sent events, or a body still arriving (or that went on
  // arriving) more than a second after its header.
  bool streamed(std::chrono::steady_clock::time_point now) const;
  // Time since began: the Entry's duration once finished, else the time so far.
  std::chrono::nanoseconds elapsed(std::chrono::steady_clock::time_point now) const;
};

// Case-insensitive lookup of the first field of that name.
std::string_view headerValue(const inspect::HeaderList& h, std::string_view name);

class Store : public std::enable_shared_from_this<Store> {
public:
  enum class Change {
    Added,    // a request header arrived
    Progress, // the response header or body bytes passed (many calls; coalesce them)
    Finished, // the exchange ended (its Entry is set)
    Removed,  // dropped to stay within the limits
    Cleared,  // everything was dropped (exchange is null)
  };
  using Listener = std::function<void(Change, const Exchange*)>;

  static std::shared_ptr<Store> create(CaptureLimits limits = {});

  // The capture hook for one tunnel's inspector; it holds the store.
  std::shared_ptr<inspect::Observer> observer(std::string tunnel);

  // Oldest first.
  const std::deque<std::shared_ptr<Exchange>>& exchanges() const { return held_; }
  // The held exchange with that id, or null.
  std::shared_ptr<const Exchange> find(std::uint64_t id) const;
  std::size_t heldBytes() const { return total_; }
  const CaptureLimits& limits() const { return limits_; }

  // Drops everything held; exchanges still running go on unrecorded.
  void clear();

  // One listener (the page server); empty to remove it.
  void setListener(Listener l) { listener_ = std::move(l); }

  // Request counters of every exchange seen, held or not.
  Metrics& metrics() { return metrics_; }
  const Metrics& metrics() const { return metrics_; }

  // Used by the capture hooks.
  std::shared_ptr<Exchange> add(std::string tunnel, const inspect::RequestHead& head);
  void grew(Exchange& x, std::size_t bytes);
  void notify(Change c, const Exchange* x) {
    if (listener_) listener_(c, x);
  }

private:
  explicit Store(CaptureLimits limits) : limits_(limits) {}
  void drop(std::shared_ptr<Exchange> x);
  void enforce();

  CaptureLimits limits_;
  std::deque<std::shared_ptr<Exchange>> held_;
  std::size_t total_ = 0;
  std::uint64_t nextId_ = 1;
  Listener listener_;
  Metrics metrics_;
};

// Appends bytes to a body up to limit and counts them all; returns how many were kept.
std::size_t appendCapped(CapturedBody& b, std::string_view bytes, std::size_t limit);

} // namespace ostrel::page
