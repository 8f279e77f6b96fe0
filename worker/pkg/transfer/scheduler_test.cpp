/*
 * Exercises the scheduler, limiter, byte counter and speed monitor without a network or real
 * waiting. The scheduler tests submit chunks to a recording pool and look at what was stamped on
 * them; the pacing tests run on a step clock that logs the sleeps asked of it, so rates are
 * checked as exact waits. The monitor is driven in two ways: by calling Tick with chosen times,
 * and through its own sampling task on a fake clock that the test moves by hand.
 */
#include "worker/pkg/transfer/scheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

namespace worker::transfer {
namespace {

using namespace std::chrono_literals;

// A pool that records what is submitted to it.
class RecordingPool final : public PartPool {
 public:
  cx_common::Status Invoke(std::shared_ptr<TaskChunkNode> tn) override {
    std::lock_guard lock(mu);
    if (released) return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "pool released");
    got.push_back(std::move(tn));
    return cx_common::Ok();
  }
  void Release() override {
    std::lock_guard lock(mu);
    released = true;
  }
  std::mutex mu;
  std::vector<std::shared_ptr<TaskChunkNode>> got;
  bool released = false;
};

// A body of `size` bytes handed out as far as each read's buffer goes.
class SizedBody final : public fennic::BodyReader {
 public:
  explicit SizedBody(size_t size) : left_(size) {}
  // Reports sizes without writing to the buffer, as the tests look at counts alone. Once left_ is
  // used up it returns 0, which the reading loop takes as the end.
  cx_common::Result<size_t> Read(std::span<char> buf) override {
    const size_t n = std::min(buf.size(), left_);
    left_ -= n;
    ++reads;
    return n;
  }
  std::optional<uint64_t> Length() const override { return std::nullopt; }
  cx_common::Status Rewind() override {
    ++rewinds;
    return cx_common::Ok();
  }
  int reads = 0;
  int rewinds = 0;

 private:
  size_t left_;
};

struct SchFixture {
  std::shared_ptr<cx_common::FakeClock> clock = std::make_shared<cx_common::FakeClock>();
  std::pair<cx_common::ContextPtr, cx_common::CancelFunc> job = cx_common::WithCancel(cx_common::Background());
  std::shared_ptr<RecordingPool> pool = std::make_shared<RecordingPool>();
  std::shared_ptr<sch> s;
  explicit SchFixture(int64_t trafficLimit = 0) {
    TransferSettings settings;
    settings.TrafficLimit = trafficLimit;
    settings.clock = clock;
    settings.logger = cx_logger::Logger::Nop();
    s = std::make_shared<sch>(job.first, pool, "job-1", settings);
  }
  // Ends the job's context before the members go, so the sampling task is told to stop before the
  // scheduler is destroyed.
  ~SchFixture() { job.second(); }
};

TEST(Scheduler, InvokeStampsTheJobLimitsAndSubmits) {
  struct Case {
    int64_t grant;  // bits per second
    int64_t rate;   // bytes per second
    int64_t burst;
  };
  // The rate is the grant divided by 8 and the burst twice that: 100,000 gives 12,500 and 25,000.
  // A grant of 7 rounds down to 0 for both, yet is still reported as 7 by GetSpeedInfo.
  for (const Case c : {Case{8'000'000, 1'000'000, 2'000'000}, Case{100'000, 12'500, 25'000}, Case{0, 0, 0},
                       Case{7, 0, 0}, Case{1'000'000'000, 125'000'000, 250'000'000}}) {
    SchFixture f(/*trafficLimit=*/2'000'000);
    ASSERT_TRUE(f.s->UpdateSpeed(c.grant));
    auto tn = std::make_shared<TaskChunkNode>();
    ASSERT_TRUE(f.s->Invoke(tn));
    EXPECT_EQ(tn->UploadSpeed, 2'000'000) << "grant " << c.grant;
    // Compares pointers: chunks must share the job's limiter, or each would run at the full rate.
    ASSERT_EQ(tn->DownloadSpeedLimiter, f.s->DownloadSpeedLimiter());
    EXPECT_EQ(f.s->DownloadSpeedLimiter()->Limit(), c.rate) << "grant " << c.grant;
    EXPECT_EQ(f.s->DownloadSpeedLimiter()->Burst(), c.burst) << "grant " << c.grant;
    EXPECT_EQ(tn->StatisticBytes, f.s->Monitor().GetStatistic());
    ASSERT_EQ(f.pool->got.size(), 1u);
    EXPECT_EQ(f.pool->got[0], tn);
    EXPECT_EQ(f.s->GetSpeedInfo(nullptr).limit, c.grant);
  }
}

TEST(Scheduler, ANewGrantReachesTheLimiterWithTheNextChunk) {
  SchFixture f;
  ASSERT_TRUE(f.s->UpdateSpeed(8'000'000));
  ASSERT_TRUE(f.s->Invoke(std::make_shared<TaskChunkNode>()));
  ASSERT_TRUE(f.s->UpdateSpeed(16'000'000));
  // Still the old rate, as no chunk has been submitted since the second grant.
  EXPECT_EQ(f.s->DownloadSpeedLimiter()->Limit(), 1'000'000);
  ASSERT_TRUE(f.s->Invoke(std::make_shared<TaskChunkNode>()));
  EXPECT_EQ(f.s->DownloadSpeedLimiter()->Limit(), 2'000'000);
}

TEST(Scheduler, AReleasedPoolRefusesTheChunk) {
  SchFixture f;
  f.pool->Release();
  auto s = f.s->Invoke(std::make_shared<TaskChunkNode>());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "pool released");
}

TEST(ByteRateLimiter, PacesToTheRateAfterTheBurst) {
  auto clock = std::make_shared<cx_common::StepClock>();
  ByteRateLimiter l(1'000'000, 2'000'000, clock);
  ASSERT_TRUE(l.WaitN(nullptr, 2'000'000));
  EXPECT_TRUE(clock->Sleeps().empty()) << "a full bucket lets the burst through";
  // The bucket is empty now, so 500,000 bytes at 1,000,000 per second cost 0.5 s. That sleep moves
  // the step clock on and pays the debt, which is why the next 1,000,000 cost 1 s and not 1.5 s.
  ASSERT_TRUE(l.WaitN(nullptr, 500'000));
  ASSERT_EQ(clock->Sleeps().size(), 1u);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(clock->Sleeps()[0]), 500ms);
  ASSERT_TRUE(l.WaitN(nullptr, 1'000'000));
  ASSERT_EQ(clock->Sleeps().size(), 2u);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(clock->Sleeps()[1]), 1000ms);
}

TEST(ByteRateLimiter, ReturnsAtOnceWhereItCannotPace) {
  auto clock = std::make_shared<cx_common::StepClock>();
  {
    ByteRateLimiter l(12'500, 25'000, clock);
    // 32,768 bytes against a burst of 25,000: no wait could ever gather that many tokens.
    EXPECT_FALSE(l.WaitN(nullptr, 32 * 1024)) << "more than the burst is not paced";
  }
  {
    ByteRateLimiter l(0, 0, clock);
    EXPECT_FALSE(l.WaitN(nullptr, 1)) << "grant 0: no pacing";
  }
  {
    ByteRateLimiter l(1000, 2000, clock);
    // Drains the bucket, so the next 1,000 bytes would need 1 s against a deadline of 100 ms.
    ASSERT_TRUE(l.WaitN(nullptr, 2000));
    auto [ctx, cancel] = cx_common::WithTimeout(cx_common::Background(), 100ms);
    auto s = l.WaitN(ctx, 1000);
    cancel();
    ASSERT_FALSE(s) << "a wait that would pass the deadline";
    EXPECT_EQ(s.error().Kind(), cx_common::ErrorKind::kDeadline);
    auto [ended, stop] = cx_common::WithCancel(cx_common::Background());
    stop();
    EXPECT_FALSE(l.WaitN(ended, 1));
  }
  EXPECT_TRUE(clock->Sleeps().empty()) << "none of these waited";
}

// A chunk paced as Invoke stamps it for a grant of `grant` bits per second, on a clock that only
// counts the waits.
struct PacedChunk {
  std::shared_ptr<cx_common::StepClock> clock = std::make_shared<cx_common::StepClock>();
  std::shared_ptr<TaskChunkNode> tn = std::make_shared<TaskChunkNode>();
  explicit PacedChunk(int64_t grant) {
    // For the multiples of 8 used here, grant / 4 is twice grant / 8, as in Invoke; a grant of 7
    // would give a rate of 0 but a burst of 1.
    tn->DownloadSpeedLimiter = std::make_shared<ByteRateLimiter>(grant / 8, grant / 4, clock);
    tn->StatisticBytes = std::make_shared<std::atomic<int64_t>>(0);
  }
};

TEST(IOCounter, CountsAndPacesEveryRead) {
  PacedChunk f(8'000'000);
  auto& tn = f.tn;
  auto raw = std::make_shared<SizedBody>(3'000'000);
  auto body = NewIOCounter(nullptr, *tn, raw);
  // The reads return 1,048,576, 1,048,576 and 902,848 bytes. From 2,000,000 tokens the first
  // leaves 951,424 and the second -97,152, a wait of about 0.097 s; the third then waits about
  // 0.903 s.
  std::vector<char> buf(1 << 20);
  size_t total = 0;
  for (;;) {
    auto n = body->Read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_EQ(total, 3'000'000u);
  EXPECT_EQ(tn->StatisticBytes->load(), 3'000'000);
  // 2 MB of burst, then 1 MB at 1 MB/s: one second of sleeps in all.
  cx_common::Duration slept{};
  for (auto d : f.clock->Sleeps()) slept += d;
  EXPECT_NEAR(std::chrono::duration<double>(slept).count(), 1.0, 0.01);
  ASSERT_TRUE(body->Rewind());
  EXPECT_EQ(raw->rewinds, 1);
}

TEST(IOCounter, AReadNeverAsksForMoreThanTheBurst) {
  // 100,000 bit/s: 12,500 bytes per second with a burst of 25,000. A 32 KiB buffer would pass
  // unpaced; the counter reads at most the burst, so the read is paced.
  PacedChunk f(100'000);
  auto& tn = f.tn;
  auto body = NewIOCounter(nullptr, *tn, std::make_shared<SizedBody>(100'000));
  std::vector<char> buf(32 * 1024);
  auto first = body->Read(buf);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 25'000u);
  auto second = body->Read(buf);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 25'000u);
  // The first read empties the full bucket without a wait; the second has to earn its 25,000 bytes
  // at 12,500 per second, hence 2 s.
  ASSERT_EQ(f.clock->Sleeps().size(), 1u);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(f.clock->Sleeps()[0]), 2000ms);
}

TEST(IOCounter, GrantZeroReadsWholeBuffersUnpaced) {
  PacedChunk f(0);
  auto& tn = f.tn;
  auto body = NewIOCounter(nullptr, *tn, std::make_shared<SizedBody>(10 << 20));
  std::vector<char> buf(4 << 20);
  auto n = body->Read(buf);
  ASSERT_TRUE(n);
  // A burst of 0 leaves the buffer uncut, and Read ignores the refusal WaitN then returns, so 4
  // MiB arrive in one go.
  EXPECT_EQ(*n, buf.size());
  EXPECT_EQ(tn->StatisticBytes->load(), static_cast<int64_t>(buf.size()));
  EXPECT_TRUE(f.clock->Sleeps().empty());
}

TEST(SpeedMonitor, TrimmedMeanOfTenZeroFilledSamples) {
  struct Case {
    std::vector<int64_t> samples;
    int64_t want;
  };
  // The values 10 to 100 lose 10, 20, 90 and 100 and leave 330 / 6 = 55, in whatever order they
  // come. Two samples are both dropped as the highest, giving 0; with three, one survives and is
  // divided by six.
  const Case cases[] = {
      {{}, 0},
      {{80'000'000, 80'000'000}, 0},
      {{80'000'000, 80'000'000, 80'000'000}, 80'000'000 / 6},
      {{100, 10, 90, 20, 80, 30, 70, 40, 60, 50}, 55},
      {{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, 55},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimmedSpeed(c.samples), c.want) << c.samples.size() << " samples";
}

TEST(SpeedMonitor, TicksTurnBytesIntoBitsPerSecond) {
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  auto clock = std::make_shared<cx_common::FakeClock>();
  TaskSpeedMonitor m(ctx, "job-1", clock, cx_logger::Logger::Nop());
  auto bytes = m.GetStatistic();
  // Must not be 0, since Tick takes a stored time of 0 to mean that no tick came before.
  int64_t now = 1'700'000'000'000;
  bytes->fetch_add(123);
  m.Tick(now);  // the first tick only starts the clock: its bytes are dropped
  EXPECT_TRUE(m.Samples().empty());
  for (int i = 0; i < 3; ++i) {
    bytes->fetch_add(10'000'000);
    now += 1000;
    m.Tick(now);
  }
  EXPECT_EQ(m.Samples(), (std::vector<int64_t>{80'000'000, 80'000'000, 80'000'000}));
  EXPECT_EQ(m.GetRealSpeedInfo(), 13'333'333);
  // A tick whose clock is not after the previous one adds no sample.
  bytes->fetch_add(5'000'000);
  m.Tick(now);
  EXPECT_EQ(m.Samples().size(), 3u);
  EXPECT_EQ(bytes->load(), 0) << "its bytes are taken all the same";
  // Half a second of 1 MB: 16 Mbit/s. Only the last ten samples are kept.
  bytes->fetch_add(1'000'000);
  now += 500;
  m.Tick(now);
  EXPECT_EQ(m.Samples().back(), 16'000'000);
  // Twelve empty seconds push out the four samples held so far and leave ten zeros.
  for (int i = 0; i < 12; ++i) {
    now += 1000;
    m.Tick(now);
  }
  EXPECT_EQ(m.Samples(), std::vector<int64_t>(10, 0));
  EXPECT_EQ(m.GetRealSpeedInfo(), 0);
  cancel();
}

TEST(SpeedMonitor, TheSamplingTaskTicksEverySecondUntilTheJobEnds) {
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  auto clock = std::make_shared<cx_common::FakeClock>();
  TaskSpeedMonitor m(ctx, "job-1", clock, cx_logger::Logger::Nop());
  // Four ticks give three samples, as the first one just sets the starting time.
  for (int i = 0; i < 4; ++i) {
    // The task must be asleep before the clock moves, or the advance could pass it by. The entry
    // count is taken before the advance, so that one more entry shows the task has run Tick and
    // gone back to sleep before the next round adds its bytes.
    ASSERT_TRUE(clock->WaitForSleepers(1));
    const uint64_t entries = clock->SleepEntries();
    m.GetStatistic()->fetch_add(1'000'000);
    clock->Advance(1s);
    ASSERT_TRUE(clock->WaitForSleepEntries(entries + 1));
  }
  EXPECT_EQ(m.Samples(), (std::vector<int64_t>{8'000'000, 8'000'000, 8'000'000}));
  cancel();  // the monitor's destructor then joins the sampling task
}

}  // namespace
}  // namespace worker::transfer
