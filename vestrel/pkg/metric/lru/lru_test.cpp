/*
 * Checks an LRU cache through its public calls: eviction order, entries an expiry predicate calls
 * dead, removal, purging, the smallest capacity and use from several threads. Most tests build a
 * Fixture, whose callback appends evicted keys to a vector, so a test can compare that list with
 * the keys still held. A stored value carries its own expired flag, so expiry needs no clock or
 * sleep. The last two tests make int caches of their own, one with a callback that re-enters the
 * cache and one shared by eight threads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vestrel/pkg/metric/lru/lru.h"

namespace vestrel::metric::lru {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A value the owner marks expired itself.
struct Window {
  int n = 0;
  bool expired = false;
};

// The callback captures this, so a Fixture must stay where it was built. The vector is declared
// before the cache and therefore outlives it on destruction.
struct Fixture {
  explicit Fixture(int size, bool withExpiry = true)
      : cache(
            size, [this](const std::string& k, const Window&) { evicted.push_back(k); },
            withExpiry ? LRUCache<std::string, Window>::ExpiredFunc([](const Window& w) { return w.expired; })
                       : nullptr) {}
  std::vector<std::string> evicted;
  LRUCache<std::string, Window> cache;
};

TEST(LRUCacheTest, EvictsTheLeastRecentlyUsed) {
  struct Case {
    const char* name;
    std::vector<std::string> ops;  // "s:<k>" sets, "g:<k>" gets
    std::vector<std::string> evicted;
    // In ascending order, since the test sorts the keys it reads back; the order Keys returns is
    // not asserted.
    std::vector<std::string> left;
  };
  // All rows run at capacity 2. In the second, c pushes out a, the get of b leaves c as the
  // oldest, and d then pushes out c, so b and d remain.
  const std::vector<Case> cases = {
      {"a, b, c evicts a", {"s:a", "s:b", "s:c"}, {"a"}, {"b", "c"}},
      {"get b, then set d evicts c", {"s:a", "s:b", "s:c", "g:b", "s:d"}, {"a", "c"}, {"b", "d"}},
      {"a re-set moves to the front", {"s:a", "s:b", "s:a", "s:c"}, {"b"}, {"a", "c"}},
      {"a missed get changes nothing", {"s:a", "s:b", "g:x", "s:c"}, {"a"}, {"b", "c"}},
  };
  for (const Case& c : cases) {
    Fixture f(2);
    for (const auto& op : c.ops) {
      // Skips the operation letter and the colon: "s:a" gives "a".
      const std::string key = op.substr(2);
      if (op[0] == 's') {
        f.cache.Set(key, Window{1});
      } else {
        (void)f.cache.Get(key);  // a hit or a miss, the order is what counts
      }
    }
    // Compares whole vectors, so the order of evictions counts too.
    EXPECT_EQ(f.evicted, c.evicted) << c.name;
    std::vector<std::string> keys = f.cache.Keys(false);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, c.left) << c.name;
  }
}

// The first value is already expired; had its flag survived the second Set, the Get would miss.
TEST(LRUCacheTest, AReSetReplacesTheValueWithoutACall) {
  Fixture f(2);
  f.cache.Set("a", Window{1, true});
  f.cache.Set("a", Window{2});
  EXPECT_TRUE(f.evicted.empty());
  auto got = f.cache.Get("a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->n, 2);
}

// An expired hit is removed and reported to the callback, yet answers with the same message as a
// key that was not set.
TEST(LRUCacheTest, AnExpiredGetEvictsAndAnswersKeyNotFound) {
  Fixture f(4);
  f.cache.Set("a", Window{1, true});
  f.cache.Set("b", Window{2});
  auto got = f.cache.Get("a");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "Key not found.");
  EXPECT_EQ(got.error().Kind(), cx_common::ErrorKind::kNotFound);
  EXPECT_THAT(f.evicted, ElementsAre("a"));
  EXPECT_EQ(f.cache.Len(false), 1);
  auto missing = f.cache.Get("zzz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "Key not found.");
}

// With true these calls leave expired entries out, with false they include them; neither form
// evicts.
TEST(LRUCacheTest, ReadsOfAnExpiredEntryLeaveItInPlace) {
  Fixture f(4);
  f.cache.Set("a", Window{1, true});
  f.cache.Set("b", Window{2});
  EXPECT_FALSE(f.cache.Has("a"));
  EXPECT_TRUE(f.cache.Has("b"));
  EXPECT_FALSE(f.cache.Has("c"));
  EXPECT_EQ(f.cache.Len(false), 2);
  EXPECT_EQ(f.cache.Len(true), 1);
  EXPECT_THAT(f.cache.Keys(false), UnorderedElementsAre("a", "b"));
  EXPECT_THAT(f.cache.Keys(true), ElementsAre("b"));
  EXPECT_EQ(f.cache.GetALL(false).size(), 2u);
  auto live = f.cache.GetALL(true);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live.at("b").n, 2);
  EXPECT_TRUE(f.evicted.empty());
  EXPECT_TRUE(f.cache.IsExpired(Window{0, true}));
}

TEST(LRUCacheTest, RemoveAndRemoveExpired) {
  Fixture f(4);
  EXPECT_FALSE(f.cache.Remove("a"));
  EXPECT_TRUE(f.evicted.empty());
  // Marks a and c expired and b live, so Remove takes a live entry and the sweep has two to find.
  for (const char* k : {"a", "b", "c"}) f.cache.Set(k, Window{1, std::string(k) != "b"});
  EXPECT_TRUE(f.cache.Remove("b"));
  EXPECT_THAT(f.evicted, ElementsAre("b"));
  f.cache.Set("d", Window{4});
  f.cache.RemoveExpiredElement();
  EXPECT_THAT(f.evicted, UnorderedElementsAre("b", "a", "c"));
  EXPECT_THAT(f.cache.Keys(false), ElementsAre("d"));
}

// With a null predicate the value's own flag has no effect.
TEST(LRUCacheTest, WithoutAnExpiryEverythingIsLive) {
  Fixture f(4, /*withExpiry=*/false);
  f.cache.Set("a", Window{1, true});
  EXPECT_TRUE(f.cache.Has("a"));
  EXPECT_FALSE(f.cache.IsExpired(Window{0, true}));
  f.cache.RemoveExpiredElement();
  EXPECT_EQ(f.cache.Len(true), 1);
  EXPECT_TRUE(f.cache.Get("a"));
  EXPECT_TRUE(f.evicted.empty());
}

// Unlike Remove and the expiry sweep, Purge drops entries without telling the callback, and the
// cache stays usable.
TEST(LRUCacheTest, PurgeCallsNothing) {
  Fixture f(4);
  for (const char* k : {"a", "b", "c"}) f.cache.Set(k, Window{1});
  f.cache.Purge();
  EXPECT_EQ(f.cache.Len(false), 0);
  EXPECT_TRUE(f.evicted.empty());
  f.cache.Set("d", Window{1});
  EXPECT_EQ(f.cache.Len(false), 1);
}

TEST(LRUCacheTest, ASizeOfZeroOrLessHoldsOneEntry) {
  for (int size : {0, -3}) {
    Fixture f(size);
    f.cache.Set("a", Window{1});
    EXPECT_EQ(f.cache.Len(false), 1) << size;
    f.cache.Set("b", Window{1});
    EXPECT_EQ(f.cache.Len(false), 1) << size;
    EXPECT_THAT(f.evicted, ElementsAre("a")) << size;
    EXPECT_TRUE(f.cache.Has("b")) << size;
  }
}

TEST(LRUCacheDeathTest, ACallbackThatCallsBackInStopsTheProcess) {
  LRUCache<int, int>* self = nullptr;
  // Takes self by reference because the cache's address is known only after construction. The
  // first Set evicts nothing; the second evicts key 1 and so runs the callback.
  LRUCache<int, int> cache(1, [&self](const int&, const int&) { (void)self->Len(false); });
  self = &cache;
  cache.Set(1, 1);
  EXPECT_DEATH(cache.Set(2, 2), "a callback called back into its own cache");
}

TEST(LRUCacheTest, ManyThreads) {
  std::atomic<int> evictions{0};
  LRUCache<int, int> cache(
      64, [&](const int&, const int&) { evictions.fetch_add(1); }, [](const int& v) { return v % 7 == 0; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Spreads the calls over 200 keys, more than the 64 the cache holds: i = 10 in thread 3
        // gives 313 % 200 = 113.
        const int key = (i * 31 + t) % 200;
        switch (i % 5) {
          case 0: cache.Set(key, i); break;
          case 1: (void)cache.Get(key); break;
          case 2: (void)cache.Has(key); break;
          case 3: (void)cache.Len(true); break;
          // Of the 400 rounds per thread that land here, 20 sweep and 380 remove.
          default: if (i % 100 == 4) cache.RemoveExpiredElement(); else (void)cache.Remove(key); break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Interleaving differs from run to run, so only bounds are checked.
  EXPECT_LE(cache.Len(false), 64);
  EXPECT_GT(evictions.load(), 0);
}

}  // namespace
}  // namespace vestrel::metric::lru
