// The route caches on a fake clock, with explicit thread ids: the to-route cache's uses, expiry,
// stamp clear and full-map purge, the last routes, the server-list store, the budgets on the
// weight route map, and threads using them all at once.
#include "ruvoapi/route_cache.h"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/cx_common/clock.h"
#include "ruvoapi/helpers.h"
#include "ruvoapi/report.h"
#include "testing/ruvoagent/files.h"
#include "testing/support/temp_dir.h"

namespace ruvoapi {
namespace route_cache_testing {
namespace {

constexpr int64_t kStart = 1700000000;
constexpr int32_t kA = 1000000001, kB = 1000000002;  // thread ids above any kernel one

// Starts from 0 and ignores what pton returns, so the texts passed in must be well-formed
// addresses. Comparing against Ip() keeps the tests independent of the word's byte order.
uint32_t Ip(const char* text) {
  uint32_t ip = 0;
  pton(text, ip);
  return ip;
}

// Two times are in play and they move separately: s_now_tm, which the route lookups compare with,
// and clock_, which a budget save reads. A test that moves one leaves the other at its old second.
class RouteCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.baseDir = dir_.path();
    o.clock = clock_;
    state_ = std::make_unique<ClientState>(o);
    // Starts both times at the same second, so an expiry of kStart + n lies n seconds ahead by
    // either.
    state_->s_now_tm = static_cast<int32_t>(kStart);
  }

  // The count of `tid`'s to-route entry of (modid, cmd), or -1 when there is none.
  int32_t CountOf(int32_t modid, int32_t cmd, int32_t tid) {
    std::lock_guard lock(state_->s_route_mutex_);
    // Uses find instead of operator[], because looking must not create an empty entry: one test
    // expects the whole map to be empty after a clear.
    const auto sid = state_->g_to_route_info.find(SidKey(modid, cmd));
    if (sid == state_->g_to_route_info.end()) return -1;
    const auto e = sid->second.find(tid);
    return e == sid->second.end() ? -1 : e->second._count;
  }
  // Drops the route it gets. A successful call still takes one use, so CountOf is one lower
  // afterwards.
  bool Get(int32_t modid, int32_t cmd, int32_t tid) {
    uint32_t ip = 0;
    int32_t port = 0, ext = 0;
    return get_toroute(*state_, modid, cmd, ip, port, ext, tid);
  }
  int32_t RouteExpiry(int32_t tid) {
    std::lock_guard lock(state_->s_route_mutex_);
    // TaskOf is called under s_route_mutex_, as in the lookup code. For a thread whose expiry no
    // save has set, the tests expect 60 seconds after the start.
    return TaskOf(*state_, tid)._route_expire_tm;
  }

  testing_support::TempDir dir_{"ruvoapi"};
  std::shared_ptr<cx_common::FakeClock> clock_ =
      std::make_shared<cx_common::FakeClock>(cx_common::WallTime(std::chrono::seconds(kStart)));
  // Declared last, so it is destroyed first, while the directory and the clock it was given still
  // exist.
  std::unique_ptr<ClientState> state_;
};

TEST_F(RouteCacheTest, AToRouteServesItsCountToItsOwnThreadOnly) {
  const int32_t expire = static_cast<int32_t>(kStart) + 30;
  save_toroute(*state_, 1, 2, Ip("10.0.0.1"), 80, 7, 3, expire, kA);
  EXPECT_EQ(RouteExpiry(kA), expire) << "the thread may keep its statistics until the route's second";
  EXPECT_FALSE(Get(1, 2, kB)) << "another thread";
  // The third get leaves the entry in place with count 0; the fourth finds no use left and removes
  // it. CountOf therefore shows 0 and then -1.
  for (int32_t left : {2, 1, 0}) {
    uint32_t ip = 0;
    int32_t port = 0, ext = 0;
    ASSERT_TRUE(get_toroute(*state_, 1, 2, ip, port, ext, kA)) << left;
    EXPECT_EQ(ip, Ip("10.0.0.1"));
    EXPECT_EQ(port, 80);
    EXPECT_EQ(ext, 7);
    EXPECT_EQ(CountOf(1, 2, kA), left);
  }
  EXPECT_FALSE(Get(1, 2, kA)) << "the fourth";
  EXPECT_EQ(CountOf(1, 2, kA), -1) << "used up: removed";
  EXPECT_FALSE(Get(1, 3, kA)) << "another service id";

  // No uses granted: nothing stored, the thread's second untouched.
  for (int32_t count : {0, -1}) {
    // The expiry passed here differs from the one a new record has, so a save that wrongly touched
    // the thread's second would show up.
    save_toroute(*state_, 1, 2, Ip("10.0.0.1"), 80, 7, count, expire + 100, kB);
    EXPECT_EQ(CountOf(1, 2, kB), -1) << count;
    EXPECT_EQ(RouteExpiry(kB), static_cast<int32_t>(kStart) + 60) << count << ": as made";
  }
}

TEST_F(RouteCacheTest, AToRouteIsUsedThroughItsSecondAndRemovedAfterIt) {
  const int32_t expire = static_cast<int32_t>(kStart) + 10;
  save_toroute(*state_, 1, 2, Ip("10.0.0.1"), 80, 0, 5, expire, kA);
  // Moves the lookup's second alone; clock_ stays at kStart. The expiry second itself still
  // serves, and the count falls from 5 to 4.
  state_->s_now_tm = expire;
  EXPECT_TRUE(Get(1, 2, kA));
  EXPECT_EQ(CountOf(1, 2, kA), 4);
  state_->s_now_tm = expire + 1;
  // Fails with 4 uses left, so it is the second, not the count, that ends the entry.
  EXPECT_FALSE(Get(1, 2, kA));
  EXPECT_EQ(CountOf(1, 2, kA), -1);
}

TEST_F(RouteCacheTest, AChangedStampEmptiesTheWholeCache) {
  testing_ruvoagent::AgentFiles files(dir_.path());
  ASSERT_TRUE(files.WriteRouteStamp(5));
  ASSERT_TRUE(state_->g_route_update_hb.Open(state_->FilePath("route_hb_map.bin")));
  // Makes stamp 5 known before anything is stored. Otherwise the first lookup after the saves
  // would be the one to notice it, and the test could not tell that from a change.
  EXPECT_FALSE(Get(9, 9, kA)) << "takes the stamp as seen";
  const int32_t expire = static_cast<int32_t>(kStart) + 30;
  for (int32_t tid : {kA, kB}) {
    save_toroute(*state_, 1, 2, Ip("10.0.0.1"), 80, 0, 5, expire, tid);
    save_toroute(*state_, 3, 4, Ip("10.0.0.2"), 81, 0, 5, expire, tid);
  }
  EXPECT_TRUE(Get(1, 2, kA)) << "the same stamp";
  EXPECT_EQ(CountOf(3, 4, kB), 5);

  // The file opened above is not opened again, so the lookup has to see the new value through the
  // mapping it already has.
  ASSERT_TRUE(files.WriteRouteStamp(6));  // in place, as the agent does
  // One lookup by one thread is enough to drop the entries of the other thread and of the other
  // service id as well.
  EXPECT_FALSE(Get(3, 4, kB));
  EXPECT_TRUE(state_->g_to_route_info.empty()) << "every service id, every thread";
  save_toroute(*state_, 1, 2, Ip("10.0.0.1"), 80, 0, 5, expire, kA);
  EXPECT_TRUE(Get(1, 2, kA)) << "what is stored after the change stays";
}

TEST_F(RouteCacheTest, AFullServiceIdOnlyPurgesItsExpiredEntries) {
  const int32_t now = static_cast<int32_t>(kStart);
  // 1,500 threads: the lowest 10 expired a second ago, 10 expire in this very second.
  for (int32_t i = 0; i < 1500; ++i) {
    // Ids kA to kA + 9 get the second before now, kA + 10 to kA + 19 get now itself, and the rest
    // get 30 seconds more. This sets the strict side of the comparison apart from the equal one.
    const int32_t expire = i < 10 ? now - 1 : i < 20 ? now : now + 30;
    save_toroute(*state_, 1, 2, Ip("10.0.0.1"), 80, 0, 3, expire, kA + i);
  }
  ASSERT_EQ(state_->g_to_route_info[SidKey(1, 2)].size(), 1500u);
  const int32_t self = kA + 100;

  // The caller replacing its own entry: the expired ones go, nothing is stored.
  save_toroute(*state_, 1, 2, Ip("10.0.0.9"), 90, 0, 9, now + 60, self);
  // A reference, so the size checks further down also see what the later saves do.
  const auto& threads = state_->g_to_route_info[SidKey(1, 2)];
  EXPECT_EQ(threads.size(), 1490u);
  EXPECT_EQ(threads.begin()->first, kA + 10) << "those of this second stay";
  EXPECT_EQ(CountOf(1, 2, self), 3);
  EXPECT_EQ(threads.at(self)._ip, Ip("10.0.0.1"));

  // With room, the next push stores; a new thread too.
  save_toroute(*state_, 1, 2, Ip("10.0.0.9"), 90, 0, 9, now + 60, self);
  EXPECT_EQ(CountOf(1, 2, self), 9);
  // The id kB - 100 is below kA and so outside the 1,500 ids used above, whereas kB itself equals
  // kA + 1. The new entry raises the size from 1490 to 1491; replacing the caller's own did not.
  save_toroute(*state_, 1, 2, Ip("10.0.0.9"), 90, 0, 4, now + 60, kB - 100);
  EXPECT_EQ(CountOf(1, 2, kB - 100), 4);
  EXPECT_EQ(threads.size(), 1491u);
}

TEST_F(RouteCacheTest, LastRoutes) {
  uint32_t ip = 0;
  int32_t port = 0, ext = 0;
  EXPECT_FALSE(get_lastroute(*state_, 1, 2, ip, port, ext));
  update_lastroute(*state_, 1, 2, Ip("10.0.0.1"), 80, 4);
  // A last route carries neither uses nor an expiry, so both stay 0 and it can be read any number
  // of times.
  const route_local& made = state_->g_last_route.at(SidKey(1, 2));
  EXPECT_EQ(made._modid, 1);
  EXPECT_EQ(made._cmd, 2);
  EXPECT_EQ(made._count, 0);
  EXPECT_EQ(made._expire_tm, 0);
  ASSERT_TRUE(get_lastroute(*state_, 1, 2, ip, port, ext));
  EXPECT_EQ(ip, Ip("10.0.0.1"));
  EXPECT_EQ(port, 80);
  EXPECT_EQ(ext, 4);
  update_lastroute(*state_, 1, 2, Ip("10.0.0.2"), 81, 5);
  ASSERT_TRUE(get_lastroute(*state_, 1, 2, ip, port, ext));
  EXPECT_EQ(ip, Ip("10.0.0.2"));
  EXPECT_EQ(port, 81);
  EXPECT_EQ(ext, 5);
  // The same two numbers swapped must miss, which shows that the order of the ids counts in the
  // key.
  EXPECT_FALSE(get_lastroute(*state_, 2, 1, ip, port, ext));
}

TEST_F(RouteCacheTest, ServerListsAreEachThreadsOwn) {
  server_info_of_sid list;
  list._servers = {{"10.0.0.1", 80, 5}};
  server_info_of_sid& stored = SaveServerList(*state_, SidKey(1, 2), std::move(list), kA);
  // Compares addresses: the lookup returns the stored object itself and not a copy, so a thread
  // can change its list through it.
  EXPECT_EQ(FindServerList(*state_, SidKey(1, 2), kA), &stored);
  EXPECT_EQ(FindServerList(*state_, SidKey(1, 2), kB), nullptr);
  EXPECT_EQ(FindServerList(*state_, SidKey(1, 3), kA), nullptr);
  server_info_of_sid next;
  next._servers = {{"10.0.0.2", 81, 1}, {"10.0.0.3", 82, 1}};
  SaveServerList(*state_, SidKey(1, 2), std::move(next), kA);
  // Looks the list up again after the replacement instead of relying on the earlier reference.
  const server_info_of_sid* found = FindServerList(*state_, SidKey(1, 2), kA);
  ASSERT_NE(found, nullptr);
  ASSERT_EQ(found->_servers.size(), 2u) << "replaced";
  EXPECT_EQ(found->_servers[0]._host_ip, "10.0.0.2");
}

TEST_F(RouteCacheTest, BudgetsOnTheWeightRouteMapNodes) {
  const int32_t now = static_cast<int32_t>(kStart);
  {
    std::lock_guard lock(state_->s_routeMap_mutex_);
    auto& nodes = state_->routeMap[SidKey(1, 2)];
    insertSortVector(nodes, {1, 2, Ip("10.0.0.1"), 80, {}});
    insertSortVector(nodes, {1, 2, Ip("10.0.0.2"), 81, {}});
  }
  // Returns null when the thread has no budget on the node. It reads routeMap without the mutex,
  // which is fine here because the test runs on one thread.
  auto budget = [&](size_t node, int32_t tid) -> routeNodeInfoTag* {
    auto& per = state_->routeMap.at(SidKey(1, 2))[node]._per_thread;
    const auto it = per.find(tid);
    return it == per.end() ? nullptr : &it->second;
  };
  // Finds the node's index by its address, since the test does not assume in which order
  // insertSortVector puts the two.
  const size_t node2 = state_->routeMap.at(SidKey(1, 2))[0]._ip == Ip("10.0.0.2") ? 0 : 1;

  EXPECT_FALSE(getCacheRoute(*state_, 1, 2, static_cast<int32_t>(node2), kA)) << "no budget yet";
  saveCacheRoute(*state_, 1, 2, Ip("10.0.0.2"), 81, 2, now + 10, kA);
  EXPECT_EQ(RouteExpiry(kA), now + 10);
  ASSERT_NE(budget(node2, kA), nullptr);
  EXPECT_EQ(budget(1 - node2, kA), nullptr) << "only the node of that address and port";
  EXPECT_EQ(budget(node2, kB), nullptr) << "only the thread's";

  // Before its second, a save adds to what is left.
  EXPECT_TRUE(getCacheRoute(*state_, 1, 2, static_cast<int32_t>(node2), kA));
  // Of the 2 uses one has been taken, so 1 + 3 = 4 are left. The expiry is not added to but
  // replaced by the newer second.
  saveCacheRoute(*state_, 1, 2, Ip("10.0.0.2"), 81, 3, now + 20, kA);
  EXPECT_EQ(budget(node2, kA)->_count, 4);
  EXPECT_EQ(budget(node2, kA)->_expire_tm, now + 20);

  // Expired at the lookup's second: 0 left and false.
  state_->s_now_tm = now + 21;
  EXPECT_FALSE(getCacheRoute(*state_, 1, 2, static_cast<int32_t>(node2), kA));
  EXPECT_EQ(budget(node2, kA)->_count, 0);

  // After its second by the clock, a save replaces.
  saveCacheRoute(*state_, 1, 2, Ip("10.0.0.2"), 81, 6, now + 20, kB);
  clock_->Advance(std::chrono::seconds(20));  // the budget's own second: no longer before it
  saveCacheRoute(*state_, 1, 2, Ip("10.0.0.2"), 81, 2, now + 40, kB);
  // With the clock at now + 20 the old 6 are dropped: the count is 2, where adding would give 8.
  EXPECT_EQ(budget(node2, kB)->_count, 2);
  // The lookup is set to the budget's own last second, which still serves both uses.
  state_->s_now_tm = now + 40;
  EXPECT_TRUE(getCacheRoute(*state_, 1, 2, static_cast<int32_t>(node2), kB));
  EXPECT_TRUE(getCacheRoute(*state_, 1, 2, static_cast<int32_t>(node2), kB));
  EXPECT_FALSE(getCacheRoute(*state_, 1, 2, static_cast<int32_t>(node2), kB)) << "used up";
  EXPECT_EQ(budget(node2, kB)->_count, 0);

  // Indexes outside the list, and service ids without one.
  saveCacheRoute(*state_, 1, 2, Ip("10.0.0.1"), 80, 5, now + 90, kA);
  for (int32_t index : {2, -1, 1000}) EXPECT_FALSE(getCacheRoute(*state_, 1, 2, index, kA)) << index;
  EXPECT_FALSE(getCacheRoute(*state_, 1, 3, 0, kA));

  // No node of that address and port: no budget changes, the thread's second does.
  const auto before = state_->routeMap;
  // The address is known but belongs to port 81, so no node matches; the next save names a service
  // id without a list.
  saveCacheRoute(*state_, 1, 2, Ip("10.0.0.2"), 80, 5, now + 77, kB);
  saveCacheRoute(*state_, 7, 7, Ip("10.0.0.2"), 81, 5, now + 78, kA);
  for (size_t n = 0; n < 2; ++n) {
    for (int32_t tid : {kA, kB}) {
      const auto& was = before.at(SidKey(1, 2))[n]._per_thread;
      const routeNodeInfoTag* is = budget(n, tid);
      // A budget must neither appear nor vanish. On the first address only kA has one, on the
      // second both threads do.
      ASSERT_EQ(is != nullptr, was.count(tid) == 1) << n << " " << tid;
      if (is != nullptr) {
        EXPECT_EQ(is->_count, was.at(tid)._count);
        EXPECT_EQ(is->_expire_tm, was.at(tid)._expire_tm);
      }
    }
  }
  EXPECT_EQ(RouteExpiry(kB), now + 77);
  // The second goes back from now + 90 to now + 78: the latest save wins, even with an earlier
  // time.
  EXPECT_EQ(RouteExpiry(kA), now + 78);

  // No uses granted: nothing at all.
  saveCacheRoute(*state_, 1, 2, Ip("10.0.0.1"), 80, 0, now + 99, kA);
  EXPECT_EQ(RouteExpiry(kA), now + 78);
}

// Eight threads save and take to-routes of shared service ids, budgets on shared nodes and last
// routes at once: each gets exactly the uses it was granted.
TEST_F(RouteCacheTest, EightThreadsEachGetTheirOwnUses) {
  constexpr int kThreads = 8, kRounds = 200;
  const int32_t now = static_cast<int32_t>(kStart);
  {
    std::lock_guard lock(state_->s_routeMap_mutex_);
    auto& nodes = state_->routeMap[SidKey(1, 2)];
    insertSortVector(nodes, {1, 2, Ip("10.0.0.1"), 80, {}});
    insertSortVector(nodes, {1, 2, Ip("10.0.0.2"), 81, {}});
    // A node of its own for each round: the threads' first budgets on it are made side by side.
    for (int32_t i = 0; i < kRounds; ++i) {
      insertSortVector(state_->routeMap[SidKey(2, i)], {2, i, Ip("10.0.0.5"), 85, {}});
    }
  }
  // Each thread counts in its own element, so no lock is needed; the results are read after the
  // joins.
  std::vector<int> wrong(kThreads);
  std::barrier roundStart(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Takes t by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      uint32_t ip = 0;
      int32_t port = 0, ext = 0;
      for (int i = 0; i < kRounds; ++i) {
        // Three service ids are shared by all threads. Port and ext carry t, so a route taken from
        // another thread's entry would be noticed.
        const int32_t cmd = 2 + i % 3;
        // Grants 1 to 4 uses, different between neighbouring threads: round 5 on thread 2 gives 1
        // + 7 % 4 = 4.
        const int32_t uses = 1 + (i + t) % 4;
        save_toroute(*state_, 1, cmd, Ip("10.0.0.1"), 80 + t, t, uses, now + 30);
        for (int u = 0; u < uses; ++u) {
          if (!get_toroute(*state_, 1, cmd, ip, port, ext) || port != 80 + t || ext != t) ++wrong[t];
        }
        // One get more than was granted must fail.
        if (get_toroute(*state_, 1, cmd, ip, port, ext)) ++wrong[t];

        const int32_t node = i % 2;
        saveCacheRoute(*state_, 1, 2, Ip(node == 0 ? "10.0.0.1" : "10.0.0.2"), 80 + node, uses, now + 30);
        for (int u = 0; u < uses; ++u) {
          if (!getCacheRoute(*state_, 1, 2, node)) ++wrong[t];
        }
        if (getCacheRoute(*state_, 1, 2, node)) ++wrong[t];
        // Lines all eight threads up before they touch the round's new node. Every thread must
        // arrive in every round or the rest would wait forever, which is why failures are counted
        // and do not leave the loop.
        roundStart.arrive_and_wait();
        saveCacheRoute(*state_, 2, i, Ip("10.0.0.5"), 85, uses, now + 30);
        for (int u = 0; u < uses; ++u) {
          if (!getCacheRoute(*state_, 2, i, 0)) ++wrong[t];
        }
        if (getCacheRoute(*state_, 2, i, 0)) ++wrong[t];

        update_lastroute(*state_, 1, cmd, Ip("10.0.0.3"), 90, t);
        // Last routes are shared between threads, so another thread may have written in between;
        // only the presence of one can be checked.
        if (!get_lastroute(*state_, 1, cmd, ip, port, ext)) ++wrong[t];
        server_info_of_sid list;
        // Marks the list with the round number, which shows below that the thread finds its own
        // latest list.
        list._seq_len = i;
        SaveServerList(*state_, SidKey(1, cmd), std::move(list));
        const server_info_of_sid* mine = FindServerList(*state_, SidKey(1, cmd));
        if (mine == nullptr || mine->_seq_len != i) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  // The barrier keeps all eight threads alive at the same time, so their ids differ and each
  // leaves one entry.
  EXPECT_EQ(state_->g_server_info.size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(state_->g_task_send_ctl.size(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace route_cache_testing
}  // namespace ruvoapi
