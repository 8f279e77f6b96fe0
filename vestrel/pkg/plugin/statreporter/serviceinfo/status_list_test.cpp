/*
 * Checks the change list for loss, duplication, numbering and destruction. One test runs eight
 * appending threads against a draining one and compares what was taken with what was appended. The
 * others use a single thread: one follows the numbers through a deletion, one frees chains of
 * 300000 nodes through both owning types.
 */
#include "vestrel/pkg/plugin/statreporter/serviceinfo/status_list.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vestrel::plugin::statreporter::serviceinfo {
namespace {

const cx_common::WallTime kT{std::chrono::seconds(1700000000)};

std::vector<uint32_t> Seqs(const DrainedNodes& d) {
  std::vector<uint32_t> out;
  for (const statusNode* n : d.Nodes()) out.push_back(n->changeSeq);
  return out;
}

TEST(StatusList, ManyAppendersAndOneDrainerLoseAndDuplicateNoNode) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 4000;
  statusList list;
  std::atomic<int> running{kThreads};
  // Only the drainer writes these two vectors and the main thread reads them after joining it, so
  // they need no lock.
  std::vector<uint32_t> seen;
  std::vector<std::string> texts;
  std::thread drainer([&] {
    auto take = [&] {
      DrainedNodes d = list.Drain();
      for (const statusNode* n : d.Nodes()) {
        seen.push_back(n->changeSeq);
        texts.push_back(std::get<std::string>(n->changeData));
      }
    };
    while (running.load() > 0) take();
    // An appender may link its last nodes after the loop's final drain and then bring `running` to
    // 0, so one more drain is needed once 0 is seen.
    take();
  });
  std::vector<std::thread> appenders;
  for (int t = 0; t < kThreads; ++t) {
    appenders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) list.Append(std::to_string(t) + "-" + std::to_string(i), kT);
      running.fetch_sub(1);
    });
  }
  for (auto& a : appenders) a.join();
  drainer.join();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
  std::sort(seen.begin(), seen.end());
  // 8 threads times 4000 appends give 32000 numbers; once sorted, index 0 must hold 1 and index
  // 31999 must hold 32000, so a gap or a repeat shows at the first wrong place.
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], i + 1) << "every number handed out exactly once";
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(std::adjacent_find(texts.begin(), texts.end()), texts.end()) << "no node came twice";
  EXPECT_EQ(list.Drain().Count(), 0u);
  EXPECT_EQ(list.Seq(), static_cast<uint32_t>(kThreads * kPerThread));
}

TEST(StatusList, ADeletionSetsTheSequenceBackToZeroAndTheNextChangeIsNumberedOne) {
  statusList list;
  EXPECT_EQ(list.Append(std::string("r1"), kT), 1u);
  EXPECT_EQ(list.Append(std::string("r2"), kT), 2u);
  EXPECT_EQ(list.AppendDeletion(std::string(), kT), 3u);
  DrainedNodes first = list.Drain();
  EXPECT_EQ(first.Count(), 3u);
  EXPECT_EQ(first.Seq(), 0u) << "deleted and nothing since";
  EXPECT_EQ(Seqs(first), (std::vector<uint32_t>{1, 2, 3}));
  // The deletion took 3 and put the value back to 0, so this append gets 0 + 1.
  EXPECT_EQ(list.Append(std::string("r3"), kT), 1u);
  DrainedNodes second = list.Drain();
  EXPECT_EQ(Seqs(second), (std::vector<uint32_t>{1}));
  EXPECT_EQ(second.Seq(), 1u);
  EXPECT_EQ(list.Drain().Count(), 0u) << "a drain takes everything once";
}

TEST(StatusList, ALongUndrainedListIsFreedWithoutDeepRecursion) {
  // A list has no bound; freeing it must not nest one destructor per node.
  auto list = std::make_unique<statusList>();
  for (int i = 0; i < 300000; ++i) list->Append(std::string(), kT);
  DrainedNodes half = list->Drain();
  for (int i = 0; i < 300000; ++i) list->Append(std::string(), kT);
  EXPECT_EQ(half.Count(), 300000u);
  // Frees the second 300000 nodes through the list's destructor; the assignment after it frees the
  // first 300000 through DrainedNodes' move assignment.
  list.reset();
  half = DrainedNodes();
  EXPECT_EQ(half.Count(), 0u);
}

}  // namespace
}  // namespace vestrel::plugin::statreporter::serviceinfo
