/*
 * Checks the shared batching, filtering, retry and cancellation helpers of the listers, and how
 * ConcurList spreads prefixes over listing tasks, with fake sources in place of a real store. The
 * paged fake feeds objects to a Batcher, which hands finished batches to the Fixture's handler;
 * that keeps a copy of each for the test to compare. Log lines go to the Fixture's sink, so a test
 * can count messages. The fakes for ConcurList hand out no batches: one holds its calls at a latch
 * to fix the order of events, the other measures how many calls overlap.
 */
#include "lister/pkg/lister/lister.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <latch>
#include <limits>
#include <mutex>
#include <thread>

#include "framework/cx_common/recover.h"
#include "framework/cx_logger/writer.h"
#include "testing/support/log_sink.h"

using namespace std::chrono_literals;
using lister::lister::Content;
using lister::lister::ContentPtr;
using lister::lister::ListArgs;
using lister::lister::Result;

namespace {

using LogSink = testing_support::LogSink;

// Filled by position in the Fixture's handler, and three neighbours share the type int64_t, so a
// changed field order would still compile and mix up the counts.
struct Captured {
  std::string marker;
  int64_t num, size, skip;
  std::vector<std::string> keys;
  std::string taskId, prefix;
};

// A paged source of objects "k<i>" with the given sizes, pageSize objects a page, listed with
// the shared batching rules; page markers are the page numbers.
class FakePagedLister : public lister::lister::FileLister {
 public:
  FakePagedLister(std::vector<int64_t> sizes, size_t pageSize, bool skipFills = true)
      : sizes_(std::move(sizes)), pageSize_(pageSize), skipFills_(skipFills) {}
  // Starts at the page the marker names and lists that page from its first object. With sizes {1,
  // 2, 3} and two objects a page, page 0 gives k0 and k1, page 1 gives k2, and page 2 would start
  // at index 4, which ends the loop.
  cx_common::Status List(const ListArgs& args) override {
    lister::lister::LogStart(args.logger, args.fragFileNum, args.fragMaxSize);
    lister::lister::Batcher batcher(args, args.prefix, skipFills_);
    // Needs a number: the closing marker "end" cannot be passed back in, as std::stoul throws on
    // it.
    size_t page = args.marker.empty() ? 0 : std::stoul(args.marker);
    for (; page * pageSize_ < sizes_.size(); ++page) {
      // Asked once a page, so a cancellation in the middle of a page takes effect before the next
      // one.
      if (lister::lister::CheckCanceled(args.ctx, args.logger)) return args.ctx->Err();
      std::string marker = std::to_string(page);
      for (size_t i = page * pageSize_; i < std::min(sizes_.size(), (page + 1) * pageSize_); ++i) {
        auto c = std::make_shared<Content>();
        c->Key = "k" + std::to_string(i);
        c->Size = sizes_[i];
        // Leaves without Finish, so objects still gathered are not handed out after an error.
        if (auto st = batcher.Add(c, marker); !st) return st;
      }
    }
    return batcher.Finish("end");
  }

 private:
  std::vector<int64_t> sizes_;
  size_t pageSize_;
  bool skipFills_;
};

// The handler made by Args holds `this`, so a Fixture must outlive each listing that uses it.
// `sink` has to stay declared before `logger`, which is built from it.
struct Fixture {
  Fixture() : sink(std::make_shared<LogSink>()), logger(cx_logger::NewConsoleLogger(sink)) {}
  ListArgs Args(int64_t fileNum, int64_t maxSize, std::vector<lister::lister::ObjectFilter> filters = {}) {
    ListArgs a;
    a.ctx = cx_common::Background();
    a.taskId = "job-1";
    a.prefix = "p/";
    a.fragFileNum = fileNum;
    a.fragMaxSize = maxSize;
    a.logger = logger;
    a.filters = std::move(filters);
    a.handler = [this](const std::string& taskId, Result& r) -> cx_common::Status {
      Captured c{r.Marker, r.Num, r.Size, r.Skip, {}, r.TaskId, r.Prefix};
      for (const auto& o : r.Contents) c.keys.push_back(o->Key);
      EXPECT_EQ(taskId, "job-1");
      // Takes no lock: fit for a lister that calls its handler from one thread at a time.
      batches.push_back(std::move(c));
      return cx_common::Ok();
    };
    return a;
  }
  std::shared_ptr<LogSink> sink;
  cx_logger::Logger logger;
  std::vector<Captured> batches;
};

}  // namespace

TEST(ListingContractTest, BatchingRules) {
  {
    Fixture f;
    FakePagedLister l({1, 2, 3}, 2);
    ASSERT_TRUE(l.List(f.Args(1, 1000)));
    // Three and not four: Finish adds no empty batch when the last object has already closed its
    // own.
    ASSERT_EQ(f.batches.size(), 3u) << "fragFileNum 1: every object a batch of its own";
    EXPECT_EQ(f.batches[0].keys, std::vector<std::string>{"k0"});
    EXPECT_EQ(f.batches[2].marker, "1") << "the marker of the page in which the batch was completed";
    for (const auto& b : f.batches) {
      EXPECT_EQ(b.taskId, "job-1");
      EXPECT_EQ(b.prefix, "p/");  // kept by Rest
    }
  }
  {
    Fixture f;
    FakePagedLister l({10, 10, 500, 10}, 10);
    ASSERT_TRUE(l.List(f.Args(100, 400)));
    ASSERT_EQ(f.batches.size(), 2u);
    EXPECT_EQ(f.batches[0].keys, (std::vector<std::string>{"k0", "k1", "k2"})) << "a large object closes the batch it joins";
    // The limit is checked after the object has joined: 10 + 10 = 20 is below 400, then 20 + 500 =
    // 520 closes the batch above it. k3 is left over and goes out through Finish, hence the marker
    // "end".
    EXPECT_EQ(f.batches[0].size, 520);
    EXPECT_EQ(f.batches[1].keys, std::vector<std::string>{"k3"});
    EXPECT_EQ(f.batches[1].marker, "end");
    EXPECT_EQ(f.sink->Count("listing objects finished"), 1u);
  }
  {
    // A size near the largest a source can write fills the batch; the sum stays at the largest.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    Fixture f;
    FakePagedLister l({100, kMax, kMax, 5}, 10);
    ASSERT_TRUE(l.List(f.Args(100, 1000)));
    ASSERT_EQ(f.batches.size(), 3u);
    EXPECT_EQ(f.batches[0].keys, (std::vector<std::string>{"k0", "k1"}));
    EXPECT_EQ(f.batches[0].size, kMax);
    // The sum starts again from zero after a batch, so k2 fills this one alone and k3 is left for
    // Finish. Plain addition of 100 and kMax would overflow, which is undefined for signed
    // integers.
    EXPECT_EQ(f.batches[1].size, kMax);
    EXPECT_EQ(f.batches[2].keys, std::vector<std::string>{"k3"});
    EXPECT_EQ(f.batches[2].size, 5);
  }
}

TEST(ListingContractTest, RejectedObjectsFillPagedBatchesOnly) {
  auto rejectAll = [](const Content&) { return false; };
  {
    Fixture f;
    FakePagedLister l({1, 1, 1, 1, 1}, 10, true);
    ASSERT_TRUE(l.List(f.Args(2, 1000, {rejectAll})));
    ASSERT_EQ(f.batches.size(), 3u);  // 2 + 2 skips, then a last batch of one skip
    EXPECT_EQ(f.batches[0].num, 0);
    EXPECT_EQ(f.batches[0].skip, 2);
    EXPECT_EQ(f.batches[2].skip, 1);
  }
  {
    Fixture f;
    FakePagedLister l({1, 1, 1, 1, 1}, 10, false);  // a line lister's rules
    ASSERT_TRUE(l.List(f.Args(2, 1000, {rejectAll})));
    // Here skips neither fill a batch nor make Finish hand one out, so five rejected objects leave
    // no trace at the handler.
    EXPECT_TRUE(f.batches.empty());
  }
}

TEST(ListingContractTest, FiltersAndCombine) {
  int secondAsked = 0;
  Content c;
  c.Key = "a";
  // With no filters an object is accepted.
  EXPECT_TRUE(lister::lister::FilterObject(c, {}));
  // The second filter would accept and counts its calls, so a count of zero proves it was not
  // reached.
  EXPECT_FALSE(lister::lister::FilterObject(
      c, {[](const Content&) { return false; }, [&](const Content&) { return ++secondAsked > 0; }}));
  EXPECT_EQ(secondAsked, 0) << "the first filter that rejects ends the asking";

  auto obj = [](std::string k) {
    auto p = std::make_shared<Content>();
    p->Key = std::move(k);
    p->Size = 1;
    return p;
  };
  Result a, b;
  a.TaskId = "t";
  a.Prefix = "p";
  a.Contents = {obj("1"), obj("2"), obj("3")};
  a.Num = 3;
  a.Size = 3;
  a.Skip = 2;
  a.Marker = "m1";
  b.Contents = {obj("4"), obj("5")};
  b.Num = 2;
  b.Size = 2;
  b.Skip = 1;
  b.Marker = "m2";
  b.TaskId = "other";
  // The receiver keeps its own task and prefix, appends the other's objects after its own and adds
  // the counts. It takes the other's marker, since the merged batch reaches as far as the later
  // one.
  a.Combine(b);
  ASSERT_EQ(a.Contents.size(), 5u);
  EXPECT_EQ(a.Contents[3]->Key, "4");
  EXPECT_EQ(a.Num, 5);
  EXPECT_EQ(a.Skip, 3);
  EXPECT_EQ(a.Marker, "m2");
  EXPECT_EQ(a.TaskId, "t");
  auto kept = a.Contents;
  a.Rest();
  EXPECT_TRUE(a.Contents.empty());
  EXPECT_EQ(kept.size(), 5u) << "a list handed out is never written again";
  EXPECT_EQ(a.Prefix, "p");
  EXPECT_EQ(a.Num + a.Size + a.Skip, 0);
}

TEST(ListingContractTest, FailedTriesAndCancellation) {
  Fixture f;
  cx_common::Error err("read page: connection reset");
  // A listing's page or pass: its tries, the pause between them, at least one try.
  const cx_common::RetryPolicy policy = lister::lister::ListingRetry();
  EXPECT_EQ(policy.attempts, 15);
  EXPECT_EQ(policy.BaseWait(1), 2s);
  // Fifteen tries have fourteen pauses between them; the last is as long as the first, so the
  // pauses do not grow either.
  EXPECT_EQ(policy.ShortestWait(14), 2s) << "no jitter";
  EXPECT_EQ(lister::lister::ListingRetry(0, 0ms).attempts, 1);

  lister::lister::LogFailedTry(f.logger, "list page failed", err, 2);
  EXPECT_EQ(f.sink->Count("list page failed"), 1u);
  EXPECT_EQ(f.sink->Count("max retry limit reached"), 0u);
  // The last argument is the number of tries left: at 0 the message is followed by the one about
  // the limit, at 2 it stands alone.
  lister::lister::LogFailedTry(f.logger, "list page failed", err, 0);
  EXPECT_EQ(f.sink->Count("list page failed"), 2u);
  EXPECT_EQ(f.sink->Count("max retry limit reached"), 1u);

  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  EXPECT_FALSE(lister::lister::CheckCanceled(ctx, f.logger));
  cancel();
  EXPECT_TRUE(lister::lister::CheckCanceled(ctx, f.logger));
  // One line after two questions: the one asked before cancel() logged nothing.
  EXPECT_EQ(f.sink->Count("listing objects canceled"), 1u);
  EXPECT_FALSE(lister::lister::CheckCanceled(cx_common::Background(), f.logger));
}

namespace {

// Lists each prefix by a script: "fail:<n>" fails after n releases of its gate, anything else
// succeeds once its gate opens.
class ScriptedLister : public lister::lister::FileLister {
 public:
  cx_common::Status List(const ListArgs& args) override {
    calls.fetch_add(1);
    // Returns ahead of the gate, so this error is ready while the other prefixes are still held.
    if (args.prefix == "fast-fail") return cx_common::Fail("prefix fast-fail: access denied");
    gate.wait();
    // Counts calls let through the gate, "slow-fail" among them; "fast-fail" is not included.
    finished.fetch_add(1);
    if (args.prefix == "slow-fail") return cx_common::Fail("prefix slow-fail: broken");
    return cx_common::Ok();
  }
  // A latch opens once and stays open, so later calls on the same lister pass straight through.
  // Count it down once per lister: going below zero is undefined.
  std::latch gate{1};
  std::atomic<int> calls{0}, finished{0};
};

}  // namespace

TEST(ConcurListTest, FirstErrorReturnsWhileOthersGoOn) {
  Fixture f;
  auto l = std::make_shared<ScriptedLister>();
  int limitsRead = 0;
  auto limits = [&] {
    ++limitsRead;
    return lister::lister::ListLimits{100, 1 << 20};
  };
  // The gate is still shut here. If ConcurList waited for every prefix before reporting the error,
  // this call would not return.
  auto st = lister::lister::ConcurList(cx_common::Background(), "job-1", "", {{"a/", ""}, {"fast-fail", ""}, {"b/", "m"}},
                                       nullptr, l, f.logger, {}, limits);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "prefix fast-fail: access denied");
  // Three prefixes but one reading: the limits are fetched per ConcurList call, not per prefix.
  EXPECT_EQ(limitsRead, 1);
  // The other two still run; they finish once released.
  l->gate.count_down();
  // ConcurList has already returned, so there is nothing to join and the test polls, for 10000
  // rounds of at least 1 ms. Waiting here also keeps the Fixture alive until both listings are
  // past the gate.
  for (int i = 0; i < 10000 && l->finished.load() < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(l->finished.load(), 2);
}

TEST(ConcurListTest, EmptyMapAndAllSucceed) {
  Fixture f;
  auto l = std::make_shared<ScriptedLister>();
  EXPECT_TRUE(lister::lister::ConcurList(cx_common::Background(), "job-1", "", {}, nullptr, l, f.logger, {}, nullptr));
  EXPECT_EQ(l->calls.load(), 0);
  EXPECT_NE(f.sink->Text().find("\"cnt\":0"), std::string::npos) << f.sink->Text();
  // Must come before the next call, which succeeds only after both prefixes are listed and would
  // otherwise wait forever.
  l->gate.count_down();
  EXPECT_TRUE(lister::lister::ConcurList(cx_common::Background(), "job-1", "", {{"a/", ""}, {"b/", ""}}, nullptr, l,
                                         f.logger, {}, nullptr));
  EXPECT_EQ(l->calls.load(), 2);
  auto failing = lister::lister::ConcurList(cx_common::Background(), "job-1", "", {{"a/", ""}, {"slow-fail", ""}},
                                            nullptr, l, f.logger, {}, nullptr);
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Text(), "prefix slow-fail: broken");
}

namespace {

// Counts how many List calls run at once.
class CountingLister : public lister::lister::FileLister {
 public:
  cx_common::Status List(const ListArgs& args) override {
    const int now = active.fetch_add(1) + 1;
    // Raises `most` to `now` without a lock. A failed exchange reloads `seen`: with now = 5 and
    // most = 3, another thread storing 4 leads to a further try, while one storing 6 ends the
    // loop.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // Keeps calls open long enough to overlap; without it the peak could stay at 1 even with many
    // tasks.
    std::this_thread::sleep_for(2ms);
    // Both counters are settled before the throw below, so a crashing prefix leaves them balanced.
    active.fetch_sub(1);
    calls.fetch_add(1);
    if (args.prefix == "boom") throw std::runtime_error("bad page");
    return cx_common::Ok();
  }
  std::atomic<int> active{0}, most{0}, calls{0};
};

}  // namespace

TEST(ConcurListTest, BoundedPoolAndOneCrashGuard) {
  Fixture f;
  auto l = std::make_shared<CountingLister>();
  std::map<std::string, std::string> prefixes;
  for (int i = 0; i < 150; ++i) prefixes.emplace("p" + std::to_string(i) + "/", "");
  ASSERT_TRUE(lister::lister::ConcurList(cx_common::Background(), "job-1", "", prefixes, nullptr, l, f.logger, {},
                                         nullptr));
  EXPECT_EQ(l->calls.load(), 150);
  EXPECT_LE(l->most.load(), static_cast<int>(lister::lister::kMaxListingTasks));
  // The upper bound alone would also hold for prefixes listed one after another.
  EXPECT_GT(l->most.load(), 1);

  // A listing that throws fails its prefix with a clear error, through the process's crash
  // reporter, and the other prefixes are listed as usual.
  std::mutex mu;
  std::vector<std::string> reported;
  cx_common::SetCrashReporter([&](const cx_common::CrashReport& r) {
    // The reporter may be called from a listing task's thread, not the test's own.
    std::lock_guard lock(mu);
    reported.push_back(std::string(r.task.value_or("")) + ": " + std::string(r.err));
  });
  auto st = lister::lister::ConcurList(cx_common::Background(), "job-1", "", {{"boom", ""}}, nullptr, l, f.logger,
                                       {}, nullptr);
  // The reporter is shared by the process and refers to locals of this test. It is removed before
  // the first ASSERT, which returns from the test on failure and would leave it pointing at dead
  // objects.
  cx_common::SetCrashReporter(nullptr);
  ASSERT_FALSE(st);
  // The exact text names the prefix but not the exception's message; "bad page" is looked for in
  // the crash report instead.
  EXPECT_EQ(st.error().Text(), "listing task of prefix \"boom\" crashed");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_NE(reported[0].find("bad page"), std::string::npos) << reported[0];
}

TEST(ConcurListTest, CancelledContextStartsNoFurtherPrefix) {
  Fixture f;
  auto l = std::make_shared<CountingLister>();
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  // Cancelled before the call, so the outcome does not depend on timing: no prefix is started, and
  // the result is a cancellation error rather than success with nothing listed.
  cancel();
  std::map<std::string, std::string> prefixes;
  for (int i = 0; i < 3; ++i) prefixes.emplace("p" + std::to_string(i) + "/", "");
  auto st = lister::lister::ConcurList(ctx, "job-1", "", prefixes, nullptr, l, f.logger, {}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Kind(), cx_common::ErrorKind::kCancelled);
  EXPECT_EQ(l->calls.load(), 0);
}
