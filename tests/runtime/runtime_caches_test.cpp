/*
 * Checks which entry a bounded cache gives up when it is full, using its own insert, get, size and
 * tick. An insert or a hit makes an entry the newest, while a miss changes nothing, and the tick
 * counter shows which calls moved that order. Every test builds its own caches, so none depends on
 * another having run.
 */
#include <gtest/gtest.h>

#include <limits>

#include "src/runtime/runtime_caches.hpp"

namespace zarn::runtime {
namespace {

TEST(StampedLruCache, CapacityZeroStoresNothingAndKeepsTheCounter) {
  TokenCountCache cache(0);
  cache.insert("a", 1);
  EXPECT_EQ(cache.get("a"), std::nullopt);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.tick(), 0u);
}

TEST(StampedLruCache, TheLeastRecentlyStoredOrHitEntryGoesFirst) {
  PromptRenderCache one(1);
  one.insert("A", "a");
  one.insert("B", "b");
  EXPECT_EQ(one.get("A"), std::nullopt);
  EXPECT_EQ(one.get("B"), "b");

  PromptRenderCache two(2);
  two.insert("A", "a");
  two.insert("B", "b");
  // This hit makes A newer than B, so storing C at capacity 2 drops B although A was stored first.
  EXPECT_EQ(two.get("A"), "a");
  two.insert("C", "c");
  EXPECT_EQ(two.get("B"), std::nullopt);
  EXPECT_EQ(two.get("A"), "a");
  EXPECT_EQ(two.get("C"), "c");
}

TEST(StampedLruCache, StoringAKeyAgainReplacesItsValueAndRefreshesIt) {
  TokenCountCache cache(2);
  cache.insert("A", 1);
  cache.insert("B", 2);
  cache.insert("A", 3);  // A is now the most recent: B goes when C comes
  EXPECT_EQ(cache.size(), 2u);
  cache.insert("C", 4);
  EXPECT_EQ(cache.get("A"), 3u);
  EXPECT_EQ(cache.get("B"), std::nullopt);
}

TEST(StampedLruCache, MissesLeaveTheCounterAloneAndKeysCompareExactly) {
  TokenCountCache cache(4);
  EXPECT_EQ(cache.get("A"), std::nullopt);
  EXPECT_EQ(cache.tick(), 0u);
  cache.insert("Key", 1);
  const std::uint64_t after_store = cache.tick();
  for (const char* other : {"key", "Key ", "Ke"}) EXPECT_EQ(cache.get(other), std::nullopt) << other;
  EXPECT_EQ(cache.tick(), after_store);
  EXPECT_EQ(cache.get("Key"), 1u);
  EXPECT_EQ(cache.tick(), after_store + 1);
}

TEST(StampedLruCache, ManyStoresKeepTheNewestWithinCapacity) {
  TokenCountCache cache(64);
  for (std::uint32_t i = 0; i < 1000; ++i) {
    cache.insert("k" + std::to_string(i), i);
    // k0 is read at every third insert, long before 64 newer keys could push it out. k500 is never
    // read in the loop and has 499 newer keys behind it, so it is gone.
    if (i % 3 == 0) {
      EXPECT_EQ(cache.get("k0"), 0u);  // kept alive by its hits
    }
  }
  EXPECT_EQ(cache.size(), 64u);
  EXPECT_EQ(cache.get("k0"), 0u);
  EXPECT_EQ(cache.get("k999"), 999u);
  EXPECT_EQ(cache.get("k500"), std::nullopt);
}

}  // namespace
}  // namespace zarn::runtime
