/*
 * Records each inspected exchange in a Store. Store::observer gives a tunnel's inspector a
 * TunnelObserver, whose begin calls Store::add and wraps the new Exchange in an ExchangeCapture.
 * That capture's hooks fill the Exchange, count bytes in the Metrics, and report captured bytes
 * through Store::grew. The Store holds exchanges in an id-ordered deque with a running byte total,
 * and after each add or grow it drops the oldest until the count and bytes fit, telling its one
 * listener of each change. A dropped exchange is still filled by its capture but no longer adds to
 * the total or notifies.
 */
#include "core/page/capture.h"

#include <algorithm>

#include "base/strings.h"
#include "core/page/body.h"

namespace ostrel::page {

namespace {

using Clock = std::chrono::steady_clock;

// A body that keeps arriving this long after its header is a stream (a long download).
constexpr auto kStreamAfter = std::chrono::seconds(1);

// An estimate: name and value plus four bytes per field.
std::size_t headerBytes(const inspect::HeaderList& h) {
  std::size_t n = 0;
  for (const auto& [k, v] : h) n += k.size() + v.size() + 4;
  return n;
}

// The capture of one exchange: copies what passes into the store, within its limits, and
// counts everything. It never holds up the traffic: each call only appends to memory.
class ExchangeCapture final : public inspect::ExchangeObserver {
public:
  ExchangeCapture(std::shared_ptr<Store> store, std::shared_ptr<Exchange> x)
      : store_(std::move(store)), x_(std::move(x)) {}

  // Every request byte counts as received, though only the first bodyBytes are kept.
  void requestBody(std::string_view bytes) override {
    store_->metrics().received(x_->tunnel, bytes.size());
    keep(appendCapped(x_->requestBody, bytes, store_->limits().bodyBytes));
  }

  void response(const inspect::ResponseHead& head) override {
    // Measured from began, which add set when the request header arrived.
    x_->firstByte = Clock::now() - x_->began;
    x_->response = head;
    store_->grew(*x_, headerBytes(head.headers) + head.reason.size());
    changed();
  }

  void responseBody(std::string_view bytes) override {
    // lastProgress is what streamed() measures a finished body against.
    store_->metrics().sent(x_->tunnel, bytes.size());
    x_->lastProgress = Clock::now();
    keep(appendCapped(x_->responseBody, bytes, store_->limits().bodyBytes));
  }

  void upgraded() override {
    x_->upgraded = true;
    changed();
  }

  void upgradeBytes(bool fromVisitor, std::string_view bytes) override {
    if (fromVisitor) {
      x_->upgradeFromVisitor += bytes.size();
      store_->metrics().received(x_->tunnel, bytes.size());
    } else {
      x_->upgradeToVisitor += bytes.size();
      store_->metrics().sent(x_->tunnel, bytes.size());
    }
    x_->lastProgress = Clock::now();
    // upgradeCaptured never exceeds bodyBytes, so room cannot underflow; both directions share one
    // budget. With a limit of 10 and 8 captured, 5 new bytes keep 2.
    const std::size_t room = store_->limits().bodyBytes - x_->upgradeCaptured;
    const std::size_t n = std::min(room, bytes.size());
    if (n > 0) {
      auto& chunks = x_->upgradeChunks;
      // Consecutive pieces of one direction read as one message in the page.
      if (!chunks.empty() && chunks.back().fromVisitor == fromVisitor)
        chunks.back().bytes.append(bytes.substr(0, n));
      else
        chunks.push_back(UpgradeChunk{fromVisitor, std::string(bytes.substr(0, n))});
      x_->upgradeCaptured += n;
    }
    // keep(0) still sends a Progress change.
    keep(n);
  }

  void finished(const inspect::Entry& e) override {
    // Only the first Entry counts, so a repeated call cannot count the exchange twice in the
    // metrics.
    if (x_->finished) return;
    x_->finished = e;
    store_->metrics().finished(x_->tunnel, e);
    if (x_->inStore) store_->notify(Store::Change::Finished, x_.get());
  }

private:
  void keep(std::size_t captured) {
    // held grows only by the bytes actually kept.
    if (captured > 0) store_->grew(*x_, captured);
    changed();
  }
  void changed() {
    if (x_->inStore) store_->notify(Store::Change::Progress, x_.get());
  }

  std::shared_ptr<Store> store_;
  std::shared_ptr<Exchange> x_;
};

class TunnelObserver final : public inspect::Observer {
public:
  TunnelObserver(std::shared_ptr<Store> store, std::string tunnel)
      : store_(std::move(store)), tunnel_(std::move(tunnel)) {}

  // add may drop the new exchange at once, when its header alone breaks the byte limit.
  std::shared_ptr<inspect::ExchangeObserver> begin(const inspect::RequestHead& head) override {
    return std::make_shared<ExchangeCapture>(store_, store_->add(tunnel_, head));
  }

private:
  std::shared_ptr<Store> store_;
  std::string tunnel_;
};

} // namespace

// The first field whose name matches ignoring ASCII case; an absent field and an empty value both
// give an empty view.
std::string_view headerValue(const inspect::HeaderList& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (base::equalFold(k, name)) return v;
  return {};
}

std::string_view Exchange::requestHeader(std::string_view name) const {
  return headerValue(request.headers, name);
}

std::string_view Exchange::responseHeader(std::string_view name) const {
  return response ? headerValue(response->headers, name) : std::string_view();
}

// The 17-byte prefix test also matches "text/event-stream; charset=utf-8". Otherwise, with the
// header at 0.2 s and the last body bytes at 1.5 s, the gap of 1.3 s exceeds a second and the
// response counts as streamed.
bool Exchange::streamed(Clock::time_point now) const {
  if (!response) return false;
  auto type = responseHeader("Content-Type");
  if (type.size() >= 17 && base::equalFold(type.substr(0, 17), "text/event-stream")) return true;
  if (!firstByte || responseBody.size == 0) return false;
  const auto headerAt = began + *firstByte;
  const auto last = finished ? lastProgress.value_or(headerAt) : now;
  return last - headerAt > kStreamAfter;
}

std::chrono::nanoseconds Exchange::elapsed(Clock::time_point now) const {
  // A finished exchange reports its Entry's duration and ignores now.
  if (finished) return finished->Duration;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - began);
}

std::size_t appendCapped(CapturedBody& b, std::string_view bytes, std::size_t limit) {
  // Example: limit 10 with 7 held and 5 arriving keeps 3 and adds 5 to size; every later call
  // keeps 0.
  b.size += bytes.size();
  if (b.data.size() >= limit) return 0;
  const std::size_t n = std::min(limit - b.data.size(), bytes.size());
  b.data.append(bytes.substr(0, n));
  return n;
}

std::shared_ptr<Store> Store::create(CaptureLimits limits) {
  // The constructor is private, so every Store is owned by a shared_ptr, which shared_from_this in
  // observer requires.
  return std::shared_ptr<Store>(new Store(limits));
}

std::shared_ptr<inspect::Observer> Store::observer(std::string tunnel) {
  return std::make_shared<TunnelObserver>(shared_from_this(), std::move(tunnel));
}

std::shared_ptr<const Exchange> Store::find(std::uint64_t id) const {
  // Ids grow with arrival order, so the deque is sorted by id.
  auto it = std::lower_bound(
      held_.begin(), held_.end(), id,
      [](const std::shared_ptr<Exchange>& x, std::uint64_t v) { return x->id < v; });
  // Null for ids never seen and for exchanges already dropped.
  if (it == held_.end() || (*it)->id != id) return nullptr;
  return *it;
}

std::shared_ptr<Exchange> Store::add(std::string tunnel, const inspect::RequestHead& head) {
  auto x = std::make_shared<Exchange>();
  x->id = nextId_++;
  x->tunnel = std::move(tunnel);
  x->request = head;
  x->began = Clock::now();
  x->inStore = true;
  // The starting size counts header fields, target and method.
  x->held = headerBytes(head.headers) + head.target.size() + head.method.size();
  total_ += x->held;
  held_.push_back(x);
  // Added goes out before enforce, so a listener may get Added and then Removed for the same
  // exchange.
  notify(Change::Added, x.get());
  enforce();
  return x;
}

void Store::grew(Exchange& x, std::size_t bytes) {
  x.held += bytes;
  // A dropped exchange still tracks its own size but no longer changes the total.
  if (!x.inStore) return;
  total_ += bytes;
  enforce();
}

void Store::drop(std::shared_ptr<Exchange> x) {
  x->inStore = false;
  // Later growth skips the total once inStore is false, so subtracting held now keeps total_
  // exact.
  total_ -= x->held;
  notify(Change::Removed, x.get());
}

// Oldest first, until both the count and the bytes fit. The newest exchange may be the one that
// goes when it alone is over the byte limit.
void Store::enforce() {
  // With the default of 500, adding the 501st exchange drops the oldest one.
  while (!held_.empty() && (held_.size() > limits_.exchanges || total_ > limits_.totalBytes)) {
    auto x = std::move(held_.front());
    held_.pop_front();
    drop(std::move(x));
  }
}

void Store::clear() {
  // Running captures see inStore false and stop adding to the total; one Cleared stands in for a
  // Removed per exchange.
  for (auto& x : held_) x->inStore = false;
  held_.clear();
  total_ = 0;
  notify(Change::Cleared, nullptr);
}

} // namespace ostrel::page
