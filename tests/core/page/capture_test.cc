// The capture store: what it keeps, what it counts, and what it drops to stay within its limits.
#include "core/page/capture.h"

#include <gtest/gtest.h>

namespace ostrel::page {
namespace {

inspect::RequestHead head(std::string method, std::string target) {
  inspect::RequestHead h;
  h.time = std::chrono::system_clock::now();
  h.method = std::move(method);
  h.target = std::move(target);
  h.headers = {{"Host", "demo.example"}};
  return h;
}

// Duration and DurationMS are set from the same value so the two fields agree.
inspect::Entry entry(int status, std::chrono::milliseconds d) {
  inspect::Entry e;
  e.Status = status;
  e.Duration = d;
  e.DurationMS = d.count();
  return e;
}

TEST(CaptureStore, BodiesAreKeptUpToTheLimitAndTheRestIsCounted) {
  // A 10-byte body limit: "0123456" keeps 7 bytes and "789abcdef" only 3 more, giving "0123456789"
  // with size 16 = 7 + 9.
  auto store = Store::create({.bodyBytes = 10, .exchanges = 10, .totalBytes = 1 << 20});
  auto obs = store->observer("web");
  auto x = obs->begin(head("POST", "/upload"));
  x->requestBody("0123456");
  x->requestBody("789abcdef");
  x->response({200, "OK", {{"Content-Type", "text/plain"}}});
  x->responseBody("short");
  x->finished(entry(200, std::chrono::milliseconds(3)));

  auto held = store->find(1);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->requestBody.data, "0123456789");
  EXPECT_EQ(held->requestBody.size, 16u);
  EXPECT_TRUE(held->requestBody.truncated());
  EXPECT_EQ(held->responseBody.data, "short");
  EXPECT_FALSE(held->responseBody.truncated());
  // Metrics count every byte, captured or not.
  const auto& c = store->metrics().tunnels().at("web");
  // bytesIn is 7 + 9 = 16 request bytes and bytesOut the 5 bytes of "short", although 6 request
  // bytes were not kept.
  EXPECT_EQ(c.bytesIn, 16u);
  EXPECT_EQ(c.bytesOut, 5u);
  EXPECT_EQ(c.byClass[1], 1u);
}

TEST(CaptureStore, UpgradedConnectionsShareOneLimitAcrossBothDirections) {
  // The 8-byte limit covers both directions together: "hel" and "lo" use 5, so only 3 bytes of
  // "world!" fit, giving "wor", while the counters still record 5 and 6.
  auto store = Store::create({.bodyBytes = 8, .exchanges = 10, .totalBytes = 1 << 20});
  auto x = store->observer("web")->begin(head("GET", "/ws"));
  x->response({101, "Switching Protocols", {{"Upgrade", "websocket"}}});
  x->upgraded();
  x->upgradeBytes(true, "hel");
  x->upgradeBytes(true, "lo");
  x->upgradeBytes(false, "world!");
  x->finished(entry(101, std::chrono::seconds(2)));

  auto held = store->find(1);
  ASSERT_TRUE(held && held->upgraded);
  ASSERT_EQ(held->upgradeChunks.size(), 2u);
  EXPECT_TRUE(held->upgradeChunks[0].fromVisitor);
  EXPECT_EQ(held->upgradeChunks[0].bytes, "hello"); // consecutive pieces of one direction merge
  EXPECT_EQ(held->upgradeChunks[1].bytes, "wor");
  EXPECT_EQ(held->upgradeFromVisitor, 5u);
  EXPECT_EQ(held->upgradeToVisitor, 6u);
}

TEST(CaptureStore, KeepsTheNewestExchangesByCount) {
  // With room for 3, five begins with ids 1 to 5 leave 3, 4 and 5; an exchange is pushed out on
  // begin, without waiting for its finish.
  auto store = Store::create({.bodyBytes = 100, .exchanges = 3, .totalBytes = 1 << 20});
  auto obs = store->observer("web");
  std::vector<std::uint64_t> removed;
  store->setListener([&](Store::Change c, const Exchange* x) {
    if (c == Store::Change::Removed) removed.push_back(x->id);
  });
  for (int i = 0; i < 5; ++i) obs->begin(head("GET", fmt::format("/{}", i)));
  ASSERT_EQ(store->exchanges().size(), 3u);
  EXPECT_EQ(store->exchanges().front()->id, 3u);
  EXPECT_EQ(store->exchanges().back()->id, 5u);
  // The listener hears each removal, oldest first.
  EXPECT_EQ(removed, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_FALSE(store->find(2));
}

TEST(CaptureStore, DropsTheOldestToStayWithinTheTotalBytes) {
  // Two 1000-byte bodies make 2000, within 2500; a third would make 3000, so the oldest, /a, goes
  // and 2000 stay held.
  auto store = Store::create({.bodyBytes = 1000, .exchanges = 100, .totalBytes = 2500});
  auto obs = store->observer("web");
  auto a = obs->begin(head("POST", "/a"));
  a->requestBody(std::string(1000, 'a'));
  auto b = obs->begin(head("POST", "/b"));
  b->requestBody(std::string(1000, 'b'));
  EXPECT_EQ(store->exchanges().size(), 2u);
  EXPECT_LE(store->heldBytes(), 2500u);

  // The third body pushes the total over: the oldest goes, even though it is still running.
  auto c = obs->begin(head("POST", "/c"));
  c->requestBody(std::string(1000, 'c'));
  ASSERT_EQ(store->exchanges().size(), 2u);
  EXPECT_EQ(store->exchanges().front()->request.target, "/b");
  EXPECT_LE(store->heldBytes(), 2500u);

  // A dropped exchange that goes on no longer counts towards what the store holds.
  const auto before = store->heldBytes();
  a->responseBody(std::string(1000, 'z'));
  a->finished(entry(200, std::chrono::milliseconds(1)));
  EXPECT_EQ(store->heldBytes(), before);
  // Only /a has finished, so a count of 1 shows the metrics still record an exchange that the
  // store no longer holds.
  EXPECT_EQ(store->metrics().tunnels().at("web").count, 1u);
}

TEST(CaptureStore, ClearDropsEverythingAndKeepsNumbering) {
  auto store = Store::create();
  auto obs = store->observer("web");
  auto running = obs->begin(head("GET", "/slow"));
  obs->begin(head("GET", "/fast"));
  bool cleared = false;
  // The listener is set after both begins, so only the clear reaches it, and it must pass a null
  // exchange.
  store->setListener([&](Store::Change c, const Exchange* x) {
    if (c == Store::Change::Cleared) cleared = x == nullptr;
  });
  store->clear();
  EXPECT_TRUE(cleared);
  EXPECT_TRUE(store->exchanges().empty());
  EXPECT_EQ(store->heldBytes(), 0u);

  // running began before the clear; its later bytes must not be added back to the held total.
  running->responseBody("late bytes");
  EXPECT_EQ(store->heldBytes(), 0u);
  obs->begin(head("GET", "/next"));
  ASSERT_EQ(store->exchanges().size(), 1u);
  // /slow and /fast took 1 and 2, so /next gets 3 even though the store is empty.
  EXPECT_EQ(store->exchanges().front()->id, 3u); // ids are never reused within a run
}

TEST(CaptureStore, ReportsProgressOnlyWhileHeld) {
  auto store = Store::create({.bodyBytes = 100, .exchanges = 1, .totalBytes = 1 << 20});
  auto obs = store->observer("web");
  std::vector<std::pair<Store::Change, std::uint64_t>> seen;
  store->setListener([&](Store::Change c, const Exchange* x) { seen.emplace_back(c, x->id); });
  auto first = obs->begin(head("GET", "/1"));
  first->response({200, "OK", {}});
  // With room for one exchange, this begin removes /1 while its handle is still in use.
  obs->begin(head("GET", "/2")); // pushes the first out
  // Drops what the listener heard about the removal and the new begin, so only calls on the
  // removed exchange are checked.
  seen.clear();
  first->responseBody("x");
  first->finished(entry(200, std::chrono::milliseconds(1)));
  EXPECT_TRUE(seen.empty());
}

} // namespace
} // namespace ostrel::page
