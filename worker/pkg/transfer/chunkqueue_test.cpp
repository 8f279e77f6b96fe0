/*
 * Pins the queue's order, its rule of one entry per chunk, and the taker's sleep and wake-up. The
 * tests set each Timestamp relative to a fake clock that they do not advance, so priorities are
 * exact. The waiting tests run ConsumeChunk on a second thread and take a 50 ms time-out as the
 * sign that it sleeps.
 */
#include "worker/pkg/transfer/chunkqueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <thread>

namespace worker::transfer {
namespace {

using namespace std::chrono_literals;

// ChunkNum serves as the label by which the tests tell which chunk came out.
std::shared_ptr<TaskChunkNode> ChunkAt(cx_common::TimePoint t, int num) {
  auto tn = std::make_shared<TaskChunkNode>();
  tn->Timestamp = t;
  tn->ChunkNum = num;
  return tn;
}

struct QueueFixture {
  std::shared_ptr<cx_common::FakeClock> clock = std::make_shared<cx_common::FakeClock>();
  std::pair<cx_common::ContextPtr, cx_common::CancelFunc> job = cx_common::WithCancel(cx_common::Background());
  std::shared_ptr<TaskChunkNodeManager> tm = NewTm(job.first, "job-1", clock, cx_logger::Logger::Nop());
  ~QueueFixture() { job.second(); }
};

// Stamps 1 s, 2 s and 3 s after the start give priorities 1, 0.5 and about 0.33; the smallest
// leaves first, hence 3, 2, 1.
TEST(ChunkQueue, NewestChunkLeavesFirst) {
  QueueFixture f;
  const auto t0 = f.clock->Now();
  // Produced in the order A, B, C (C made last), including the last part of a second file.
  ASSERT_TRUE(f.tm->ProduceChunk(ChunkAt(t0 + 1s, 1)));
  ASSERT_TRUE(f.tm->ProduceChunk(ChunkAt(t0 + 2s, 2)));
  ASSERT_TRUE(f.tm->ProduceChunk(ChunkAt(t0 + 3s, 3)));
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) order.push_back(f.tm->ConsumeChunk()->ChunkNum);
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
}

TEST(ChunkQueue, PriorityIsTheInverseOfTheChunkAge) {
  QueueFixture f;
  const auto t0 = f.clock->Now();
  EXPECT_TRUE(std::isinf(f.tm->Priority(t0))) << "a chunk made with the queue goes last";
  EXPECT_DOUBLE_EQ(f.tm->Priority(t0 + 2s), 0.5);
  EXPECT_DOUBLE_EQ(f.tm->Priority(t0 + 500ms), 2.0);
  // The chunk made at the queue's start leaves after every later one.
  ASSERT_TRUE(f.tm->ProduceChunk(ChunkAt(t0, 1)));
  // Priority 1000 against infinity: even one millisecond puts this chunk ahead.
  ASSERT_TRUE(f.tm->ProduceChunk(ChunkAt(t0 + 1ms, 2)));
  EXPECT_EQ(f.tm->ConsumeChunk()->ChunkNum, 2);
  EXPECT_EQ(f.tm->ConsumeChunk()->ChunkNum, 1);
}

TEST(ChunkQueue, AChunkQueuedTwiceIsTakenOnce) {
  QueueFixture f;
  auto tn = ChunkAt(f.clock->Now() + 1s, 7);
  ASSERT_TRUE(f.tm->ProduceChunk(tn));
  // The same pointer again: the queue keeps one entry, not two.
  ASSERT_TRUE(f.tm->ProduceChunk(tn));
  EXPECT_EQ(f.tm->Len(), 1u);
}

TEST(ChunkQueue, TakerWaitsForAChunkAndEndsWithTheJob) {
  QueueFixture f;
  auto taken = std::async(std::launch::async, [&] { return f.tm->ConsumeChunk(); });
  EXPECT_EQ(taken.wait_for(50ms), std::future_status::timeout) << "an empty queue makes the taker wait";
  ASSERT_TRUE(f.tm->ProduceChunk(ChunkAt(f.clock->Now() + 1s, 4)));
  ASSERT_EQ(taken.wait_for(5s), std::future_status::ready) << "a queued chunk wakes the taker";
  EXPECT_EQ(taken.get()->ChunkNum, 4);

  auto ended = std::async(std::launch::async, [&] { return f.tm->ConsumeChunk(); });
  EXPECT_EQ(ended.wait_for(50ms), std::future_status::timeout);
  // Nothing is queued here, so only the context's end can wake the taker.
  f.job.second();
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready) << "the job's end wakes the taker";
  EXPECT_EQ(ended.get(), nullptr);
  // Once the job ended, even a queued chunk is not handed out.
  ASSERT_TRUE(f.tm->ProduceChunk(ChunkAt(f.clock->Now() + 2s, 5)));
  EXPECT_EQ(f.tm->ConsumeChunk(), nullptr);
}

TEST(ChunkQueue, ReleaseDropsEveryQueuedChunk) {
  QueueFixture f;
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(f.tm->ProduceChunk(ChunkAt(f.clock->Now() + i * 1s, i)));
  // Clears the queue but leaves the job running, so the taker below sleeps instead of getting
  // null.
  f.tm->Release();
  EXPECT_EQ(f.tm->Len(), 0u);
  auto taken = std::async(std::launch::async, [&] { return f.tm->ConsumeChunk(); });
  EXPECT_EQ(taken.wait_for(50ms), std::future_status::timeout) << "released chunks are never handed out";
  // Must come before get, which would otherwise block for good on the sleeping taker.
  f.job.second();
  EXPECT_EQ(taken.get(), nullptr);
}

}  // namespace
}  // namespace worker::transfer
