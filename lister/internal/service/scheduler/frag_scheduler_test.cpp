/*
 * Exercises the per-job frag queues through the scheduler's public calls, then the process-wide
 * singletons, then the queues under several threads. The fixture builds a scheduler around a log
 * capture and a recording allocator; tests register a job first, since only that creates its
 * queue, then commit frags and pull or dump them. Frag ids carry the identity that the order
 * checks compare. Tests of blocking put the commit on a thread of its own, show with a short
 * timeout that it waits, then release it by a pull, a removal or the end of its context. The last
 * two tests check what must hold under any interleaving.
 */
#include "lister/internal/service/scheduler/frag_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "api/migrate_rpc_lister.pb.h"
#include "lister/internal/service/conf/conf.h"
#include "lister/internal/service/models/task/task.h"
#include "lister/internal/service/scheduler/speed_allocator_v2.h"
#include "lister/internal/service/scheduler/worker_group.h"
#include "testing/cloudapi/log_capture.h"

namespace lister::service::scheduler {
namespace {

using namespace std::chrono_literals;
using models::Frag;
using models::FragPtr;

// Each call makes a new record, so two tasks with the same id are still told apart by pointer,
// which the registration checks rely on.
TaskPtr MakeTask(const std::string& id) {
  auto t = std::make_shared<models::task::Task>();
  (void)t->SetId(id);  // no store attached: only the record's own field matters here
  return t;
}

// Builds one file per entry of `sizes`, with paths unique within the job: MakeFrag("job", 7, {1,
// 2, 3}) gives job/f7-0, job/f7-1 and job/f7-2 with sizes 1, 2 and 3. Upload id, etag and the rest
// stay unset, so a test sets just the fields it checks.
FragPtr MakeFrag(const std::string& job, int64_t id, std::vector<int64_t> sizes = {1}) {
  auto base = std::make_shared<models::FragBaseInfo>();
  base->TaskId = job;
  base->FragId = id;
  for (size_t i = 0; i < sizes.size(); ++i) {
    auto f = std::make_shared<api::File>();
    f->set_fullpath(job + "/f" + std::to_string(id) + "-" + std::to_string(i));
    f->set_size(sizes[i]);
    base->Files.push_back(std::move(f));
  }
  return std::make_shared<Frag>(std::move(base));
}

// Records what the scheduler tells the allocator.
class RecordingSpeedAdmin final : public SpeedAdmin {
 public:
  void AddTask(const TaskPtr& t) override { Add("add " + t->Id()); }
  void DelTask(const std::string& id) override { Add("del " + id); }
  void UpdateTask(const TaskPtr& t) override { Add("update " + t->Id()); }
  // Returns a copy taken under the lock, so the caller compares a list that later calls cannot
  // change.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  // Guards calls_. The scheduler calls its allocator outside its own mutex, so calls from
  // different threads may overlap here.
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class FragQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(100); }

  // Replaces the scheduler together with its log capture and recorder. A test that needs a small
  // queue calls this again before it registers a job, because registrations and frags of the
  // previous scheduler do not carry over.
  void Make(int64_t max) {
    auto [sink, logger] = testing_cloudapi::LogCapture::Make();
    sink_ = sink;
    sa_ = std::make_shared<RecordingSpeedAdmin>();
    FragAndSpeedScheduler::Options o;
    o.logger = logger;
    o.maxFragNumInQueue = max;
    o.sa = sa_;
    sch_ = std::make_unique<FragAndSpeedScheduler>(o);
  }

  // Commits with a context that never ends, so on a full queue this blocks until another thread
  // pulls or removes the job. Tests that expect to wait call commitFrag through std::async
  // instead. The assertion ends only this helper, not the test that called it.
  void Commit(const std::string& job, int64_t id) { ASSERT_TRUE(sch_->commitFrag(bg_, *MakeFrag(job, id))); }

  // The frag id pulled, -1 for none.
  int64_t Pull(const std::string& job) {
    auto r = sch_->ConsumerFragByApi(bg_, job);
    // A null frag is a normal answer for an empty or absent queue; only an error result fails
    // here. Since -1 stands for none, test frags need ids of 0 or more.
    EXPECT_TRUE(r.has_value());
    return r && *r ? (*r)->fragid() : -1;
  }

  // Lists the ids as they lie in the queue's heap array, which is not the order in which pulls
  // return them.
  std::vector<int64_t> Dumped(const std::string& job) {
    std::vector<int64_t> ids;
    for (const auto& f : sch_->DumpFrags(job)) ids.push_back(f->BaseInfo->FragId);
    return ids;
  }

  cx_common::ContextPtr bg_ = cx_common::Background();
  std::shared_ptr<testing_cloudapi::LogCapture> sink_;
  std::shared_ptr<RecordingSpeedAdmin> sa_;
  std::unique_ptr<FragAndSpeedScheduler> sch_;
};

// Commits ("+" and a frag letter) and pulls ("-") in turn; the letters in the order they were
// pulled. Equal priorities leave the head first, then the newest frag still waiting.
TEST_F(FragQueueTest, PullOrder) {
  struct Case {
    const char* ops;
    const char* pulled;
  };
  const Case cases[] = {
      {"+A+B+C+D----", "ADCB"},
      {"+A+B+C+D+E-----", "AEDCB"},
      {"+A+B-+C--", "ABC"},
      {"+A-+B-+C-", "ABC"},
      {"+A+B+C-+D---", "ACDB"},  // C took the head before D came
      {"--+A-", "A"},
  };
  // Trace of "+A+B+C-+D---": the array is A B C; pulling A moves the last entry to the head,
  // giving C B; D is appended, giving C B D; the next pulls take C, then D, then B, hence "ACDB".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ops);
    sch_->addTask(bg_, MakeTask("job"));
    std::string pulled;
    for (const char* p = c.ops; *p; ++p) {
      if (*p == '+') {
        // Steps from the '+' to its letter, whose character code becomes the frag id; the pull
        // below turns the id back into the letter.
        ++p;
        Commit("job", *p);
      } else {
        int64_t id = Pull("job");
        // Pulls from an empty queue add nothing, so the case that starts with "--" expects just
        // "A".
        if (id >= 0) pulled.push_back(static_cast<char>(id));
      }
    }
    EXPECT_EQ(pulled, c.pulled);
    EXPECT_EQ(Pull("job"), -1);
    // Drops the queue, so the next case starts from an empty one.
    sch_->delTask(bg_, "job");
  }
}

TEST_F(FragQueueTest, DumpListsTheArrayOrderAndLeavesTheFrags) {
  sch_->addTask(bg_, MakeTask("job"));
  for (int64_t id : {1, 2, 3, 4}) Commit("job", id);
  EXPECT_EQ(Dumped("job"), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(Pull("job"), 1);
  // Taking 1 moves the last entry, 4, into its place. With equal priorities nothing sifts down, so
  // 2 and 3 stay where they were.
  EXPECT_EQ(Dumped("job"), (std::vector<int64_t>{4, 2, 3}));
  EXPECT_TRUE(sch_->DumpFrags("unknown").empty());
}

TEST_F(FragQueueTest, HandsOutTheWireFrag) {
  sch_->addTask(bg_, MakeTask("job"));
  FragPtr f = MakeFrag("job", 7, {1, 2, 3});
  // Only the middle file gets the optional fields, so a value that landed on the wrong file would
  // show up in the checks below.
  f->BaseInfo->Files[1]->set_uploadid("up-2");
  f->BaseInfo->Files[1]->set_srcetag("\"etag\"");
  f->BaseInfo->Files[1]->set_srccrc64("123");
  f->RuntimeInfo.Retry = 2;
  ASSERT_TRUE(sch_->commitFrag(bg_, *f));

  auto r = sch_->ConsumerFragByApi(bg_, "job");
  ASSERT_TRUE(r.has_value());
  ASSERT_NE(*r, nullptr);
  const api::Frag& w = **r;
  EXPECT_EQ(w.taskid(), "job");
  EXPECT_EQ(w.fragid(), 7);
  EXPECT_EQ(w.retrynum(), 2);
  // The sum of the three file sizes, 1 + 2 + 3.
  EXPECT_EQ(w.scansize(), 6);
  ASSERT_EQ(w.files_size(), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(w.files(i).path(), f->BaseInfo->Files[i]->fullpath());
    EXPECT_EQ(w.files(i).size(), i + 1);
    EXPECT_EQ(w.files(i).srcetag(), i == 1 ? "\"etag\"" : "") << "the version listed goes with the file";
    // Empty for the middle file too, although it was set there: the copy made at commit does not
    // take this field over.
    EXPECT_EQ(w.files(i).srccrc64(), "");
  }
  EXPECT_EQ(w.files(1).uploadid(), "up-2");
  EXPECT_EQ(w.files(0).uploadid(), "");
}

// The queued entry is the frag as it was at commit: later changes to the live record (retry
// count, heartbeats, its files, its done flag) do not reach it.
TEST_F(FragQueueTest, QueuedCopyIsTheFragAtCommit) {
  sch_->addTask(bg_, MakeTask("job"));
  FragPtr f = MakeFrag("job", 1, {5});
  f->BaseInfo->Files[0]->set_failedreason("earlier");
  f->BaseInfo->Files[0]->set_dstetag("not copied");
  // A fixed time, so the copy can be compared exactly. LastHeart stays unset until after the
  // commit, which covers the case where there is no time to copy.
  const auto first = cx_common::WallTime(std::chrono::seconds(1000));
  f->RuntimeInfo.FirstHeart.Store(first);
  ASSERT_TRUE(sch_->commitFrag(bg_, *f));

  // All of these change the live record after the commit. The new file size matters most: it would
  // reach the queue if the copy shared its file objects with the original.
  f->RuntimeInfo.Retry = 5;
  f->RuntimeInfo.FirstHeart.Store(first + 1h);
  f->RuntimeInfo.LastHeart.Store(first + 1h);
  f->BaseInfo->Files[0]->set_size(99);
  f->SetOver();

  auto dumped = sch_->DumpFrags("job");
  ASSERT_EQ(dumped.size(), 1u);
  const Frag& q = *dumped[0];
  EXPECT_NE(&q, f.get());
  EXPECT_EQ(q.RuntimeInfo.Retry.load(), 0);
  EXPECT_EQ(q.RuntimeInfo.FirstHeart.Load(), first);
  EXPECT_FALSE(q.RuntimeInfo.LastHeart.Load().has_value());
  EXPECT_FALSE(q.Over.load());
  ASSERT_EQ(q.BaseInfo->Files.size(), 1u);
  EXPECT_EQ(q.BaseInfo->Files[0]->size(), 5);
  EXPECT_EQ(q.BaseInfo->Files[0]->failedreason(), "earlier");
  EXPECT_EQ(q.BaseInfo->Files[0]->dstetag(), "");

  auto r = sch_->ConsumerFragByApi(bg_, "job");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->retrynum(), 0);
  EXPECT_EQ((*r)->scansize(), 5);
}

TEST_F(FragQueueTest, AFragCommittedTwiceIsHandedOutTwice) {
  sch_->addTask(bg_, MakeTask("job"));
  // The queue does not look for duplicate ids; each commit adds a separate copy.
  FragPtr f = MakeFrag("job", 3);
  ASSERT_TRUE(sch_->commitFrag(bg_, *f));
  ASSERT_TRUE(sch_->commitFrag(bg_, *f));
  EXPECT_EQ(Pull("job"), 3);
  EXPECT_EQ(Pull("job"), 3);
  EXPECT_EQ(Pull("job"), -1);
}

TEST_F(FragQueueTest, RegistrationLifecycle) {
  // Three records under one id, so that the pointer comparisons show which registration is
  // current.
  auto first = MakeTask("job");
  auto second = MakeTask("job");
  sch_->addTask(bg_, first);
  Commit("job", 1);
  Commit("job", 2);
  sch_->addTask(bg_, second);  // keeps the queue and its frags, replaces the record
  EXPECT_EQ(sch_->RegisteredTask("job"), second);
  EXPECT_EQ(Dumped("job"), (std::vector<int64_t>{1, 2}));
  auto third = MakeTask("job");
  sch_->updateTask(bg_, third);
  EXPECT_EQ(sch_->RegisteredTask("job"), third);
  EXPECT_EQ(Dumped("job"), (std::vector<int64_t>{1, 2}));

  sch_->delTask(bg_, "job");  // the frags still queued are dropped
  EXPECT_EQ(sch_->RegisteredTask("job"), nullptr);
  EXPECT_EQ(Pull("job"), -1);
  auto st = sch_->commitFrag(bg_, *MakeFrag("job", 3));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "scheduler queue is nil");

  sch_->addTask(bg_, first);  // a new, empty queue
  EXPECT_TRUE(sch_->DumpFrags("job").empty());
  EXPECT_EQ(Pull("job"), -1);

  // Both registrations of the same job reach the allocator, even though the second one keeps the
  // queue. Commits, pulls and dumps leave no entry.
  EXPECT_EQ(sa_->Calls(), (std::vector<std::string>{"add job", "add job", "update job", "del job", "add job"}));
}

TEST_F(FragQueueTest, JobsWithoutQueue) {
  auto st = sch_->commitFrag(bg_, *MakeFrag("never", 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "scheduler queue is nil");
  EXPECT_EQ(Pull("never"), -1);
  EXPECT_EQ(sink_->With("scheduler queue is nil, no frags to consume", "info").size(), 1u);

  sch_->addTask(bg_, MakeTask("job"));
  EXPECT_EQ(Pull("job"), -1);
  auto empty = sink_->With("scheduler queue is empty, no frags to consume", "info");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].value("taskId", ""), "job");

  // A job updated but never registered has a record and no queue.
  sch_->updateTask(bg_, MakeTask("updated"));
  // Only addTask creates a queue; updateTask touches the record alone.
  EXPECT_FALSE(sch_->commitFrag(bg_, *MakeFrag("updated", 1)));
}

TEST_F(FragQueueTest, AFragWithoutBaseInfoIsRefused) {
  sch_->addTask(bg_, MakeTask("job"));
  Frag broken;
  // The commit must refuse this before it copies the frag, since copying reads through the base
  // info.
  broken.BaseInfo = nullptr;
  auto st = sch_->commitFrag(bg_, broken);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(cx_common::ErrorKind::kInvalidArgument));
  EXPECT_TRUE(sch_->DumpFrags("job").empty());
}

TEST_F(FragQueueTest, EndingTheRegistrationContextLeavesTheQueue) {
  // The queue's own context derives from this parent and ends with it, but a commit waits only for
  // room, removal or the end of its own context.
  auto [parent, cancelParent] = cx_common::WithCancel(bg_);
  sch_->addTask(parent, MakeTask("job"));
  Commit("job", 1);
  cancelParent();  // ending the registration's context leaves the queue in service
  Commit("job", 2);
  EXPECT_EQ(Pull("job"), 1);
}

// A commit to a full queue waits, and goes on as soon as a worker takes one frag.
TEST_F(FragQueueTest, CommitToAFullQueueWaitsForAPull) {
  sch_->addTask(bg_, MakeTask("job"));
  // Fills the queue to the fixture's limit of 100.
  for (int64_t id = 1; id <= 100; ++id) Commit("job", id);

  auto waiting = std::async(std::launch::async, [&] { return sch_->commitFrag(bg_, *MakeFrag("job", 101)); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(sch_->DumpFrags("job").size(), 100u);

  const auto pulled = std::chrono::steady_clock::now();
  EXPECT_EQ(Pull("job"), 1);
  // Well within reach of a condition variable even on a loaded sanitizer build.
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - pulled;
  EXPECT_TRUE(waiting.get());
  EXPECT_LT(took, 500ms);
  // 100 less the one pulled plus the late commit.
  EXPECT_EQ(sch_->DumpFrags("job").size(), 100u);
  // The pull moved the newest waiting frag to the head; the late commit waits at the end.
  EXPECT_EQ(Dumped("job").front(), 100);
  EXPECT_EQ(Dumped("job").back(), 101);
}

TEST_F(FragQueueTest, RemovingTheJobEndsAWaitingCommit) {
  Make(2);
  sch_->addTask(bg_, MakeTask("job"));
  Commit("job", 1);
  Commit("job", 2);
  auto waiting = std::async(std::launch::async, [&] { return sch_->commitFrag(bg_, *MakeFrag("job", 3)); });
  ASSERT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  const auto removed = std::chrono::steady_clock::now();
  // The waiting commit holds its own reference to the queue, so the queue outlives its removal
  // from the table long enough for the commit to see the removed mark and return.
  sch_->delTask(bg_, "job");
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - removed, 500ms);
  auto st = waiting.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "scheduler queue is nil");
  EXPECT_TRUE(st.error().Is(cx_common::ErrorKind::kNotFound));
}

TEST_F(FragQueueTest, EndingTheCommitsContextEndsItsWait) {
  Make(1);
  sch_->addTask(bg_, MakeTask("job"));
  Commit("job", 1);
  auto [ctx, cancel] = cx_common::WithCancel(bg_);
  // The lambda takes its own copy of the context pointer; `cancel` stays with the test to end the
  // wait from outside.
  auto waiting = std::async(std::launch::async, [&, ctx = ctx] { return sch_->commitFrag(ctx, *MakeFrag("job", 2)); });
  ASSERT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  auto st = waiting.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(cx_common::ErrorKind::kCancelled)) << st.error().Text();
  // The cancelled commit left nothing behind in the queue.
  EXPECT_EQ(Dumped("job"), (std::vector<int64_t>{1}));

  // A context that has ended already still queues when there is room.
  EXPECT_EQ(Pull("job"), 1);
  // Room is tested before the context's end, so the cancelled context matters only when the queue
  // is full.
  EXPECT_TRUE(sch_->commitFrag(ctx, *MakeFrag("job", 3)));
}

// A commit waiting on one job's full queue holds up no other job.
TEST_F(FragQueueTest, AWaitingCommitHoldsNoSchedulerLock) {
  Make(1);
  sch_->addTask(bg_, MakeTask("full"));
  Commit("full", 1);
  auto waiting = std::async(std::launch::async, [&] { return sch_->commitFrag(bg_, *MakeFrag("full", 2)); });
  ASSERT_EQ(waiting.wait_for(50ms), std::future_status::timeout);

  // Each of these calls takes the scheduler's mutex, so they would hang if the waiting commit held
  // it.
  auto other = std::async(std::launch::async, [&] {
    sch_->addTask(bg_, MakeTask("other"));
    auto st = sch_->commitFrag(bg_, *MakeFrag("other", 9));
    auto r = sch_->ConsumerFragByApi(bg_, "other");
    sch_->delTask(bg_, "other");
    return st && r && *r && (*r)->fragid() == 9;
  });
  ASSERT_EQ(other.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(other.get());
  EXPECT_EQ(Pull("full"), 1);
  EXPECT_TRUE(waiting.get());
}

// The process's singletons: made once, from the configuration as the first call finds it.
TEST(SchedulerInit, MakesTheSingletonsOnce) {
  // The configuration is shared by the whole process, so it is saved here and put back at the end.
  auto& g = conf::ListerConfig.GlobalConf;
  const auto saved = g;
  g.MaxFragNumInQueue = 2;
  g.SpeedInterval = 60;
  // Any value but 0 makes the scheduler register jobs with the same allocator that SpeedAdminV2
  // returns, which the JobSpeed checks below depend on.
  g.SpeedVersion = 2;
  g.SpeedPodUnit = 10'000'000;
  Init();
  auto sch = Sch();
  auto registry = wa();
  auto allocator = SpeedAdminV2();
  ASSERT_NE(sch, nullptr);
  ASSERT_NE(registry, nullptr);
  ASSERT_NE(allocator, nullptr);
  // Changed between the two calls to show that the second Init does not read it; the limit stays
  // 2.
  g.MaxFragNumInQueue = 50;
  Init();
  EXPECT_EQ(Sch(), sch);
  EXPECT_EQ(wa(), registry);
  EXPECT_EQ(SpeedAdminV2(), allocator);

  auto bg = cx_common::Background();
  auto task = MakeTask("init-job");
  (void)task->SetSpeedLimit(131072 * 100);  // the allocator reads the job's total through the policy
  sch->addTask(bg, task);
  EXPECT_TRUE(allocator->JobSpeed("init-job").has_value());  // registered with the allocator
  ASSERT_TRUE(sch->commitFrag(bg, *MakeFrag("init-job", 1)));
  ASSERT_TRUE(sch->commitFrag(bg, *MakeFrag("init-job", 2)));
  // The limit read at the first Init holds: a third commit waits.
  auto [ctx, cancel] = cx_common::WithTimeout(bg, 50ms);
  auto st = sch->commitFrag(ctx, *MakeFrag("init-job", 3));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(cx_common::ErrorKind::kDeadline)) << st.error().Text();
  sch->delTask(bg, "init-job");
  EXPECT_FALSE(allocator->JobSpeed("init-job").has_value());
  EXPECT_FALSE(registry->Available("127.0.0.1:1"));
  g = saved;
}

// Workers pulling one job while dispatch tasks commit to it: every frag is handed out exactly
// once, and the queue never holds more than its limit.
TEST(FragQueueConcurrency, EveryFragHandedOutExactlyOnce) {
  constexpr int64_t kMax = 8;
  constexpr int kCommitters = 4, kPullers = 5, kPerCommitter = 400;
  // No allocator is set, so jobs are only queued.
  FragAndSpeedScheduler::Options o;
  o.maxFragNumInQueue = kMax;
  FragAndSpeedScheduler sch(o);
  auto bg = cx_common::Background();
  sch.addTask(bg, MakeTask("job"));

  std::atomic<bool> committed{false};
  std::atomic<size_t> overfull{0};
  // One list per puller, so no lock is needed; they are read only after the threads have been
  // joined.
  std::vector<std::vector<int64_t>> got(kPullers);
  std::vector<std::thread> threads;
  for (int c = 0; c < kCommitters; ++c) {
    threads.emplace_back([&, c] {
      for (int k = 0; k < kPerCommitter; ++k) {
        // Gives each committer its own id range: committer 2 with k = 5 makes 2 * 400 + 5 = 805.
        // Together the ids run from 0 to 1599 without a repeat.
        auto f = MakeFrag("job", int64_t{c} * kPerCommitter + k);
        if (!sch.commitFrag(bg, *f)) std::abort();
      }
    });
  }
  for (int p = 0; p < kPullers; ++p) {
    threads.emplace_back([&, p] {
      for (;;) {
        // Must be read before the pull. Read afterwards, the flag could turn true just after an
        // empty pull that a last commit had followed, and the puller would leave with a frag still
        // queued.
        const bool last = committed.load();
        if (sch.DumpFrags("job").size() > kMax) ++overfull;
        auto r = sch.ConsumerFragByApi(bg, "job");
        if (r && *r) {
          got[p].push_back((*r)->fragid());
        } else if (last) {
          return;  // everything was committed before this empty pull
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  // The committers are the first kCommitters entries of `threads`. The flag may be set only once
  // all of them have ended, since pullers take it to mean that nothing more will arrive.
  for (int c = 0; c < kCommitters; ++c) threads[c].join();
  committed = true;
  for (size_t i = kCommitters; i < threads.size(); ++i) threads[i].join();

  std::map<int64_t, int> seen;
  for (const auto& ids : got) {
    for (int64_t id : ids) ++seen[id];
  }
  // 4 * 400 = 1600 different ids; with a count of 1 for each, none was lost or handed out twice.
  EXPECT_EQ(seen.size(), size_t{kCommitters} * kPerCommitter);
  for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << "frag " << id;
  EXPECT_EQ(overfull.load(), 0u);
  EXPECT_TRUE(sch.DumpFrags("job").empty());
}

// Removal racing with waiting commits and pulls: every commit ends, with the frag queued or with
// the removed queue's error.
TEST(FragQueueConcurrency, RemovalEndsEveryWaitingCommit) {
  FragAndSpeedScheduler::Options o;
  // With room for 2 and one pull per round, at most 3 of the 6 commits can queue their frag; the
  // others end through the removal.
  o.maxFragNumInQueue = 2;
  FragAndSpeedScheduler sch(o);
  auto bg = cx_common::Background();
  // Repeated because the interleaving differs from round to round. Each round gets a new queue, as
  // the previous one was removed.
  for (int round = 0; round < 20; ++round) {
    sch.addTask(bg, MakeTask("job"));
    std::vector<std::future<cx_common::Status>> commits;
    for (int k = 0; k < 6; ++k) {
      commits.push_back(std::async(std::launch::async, [&, k] { return sch.commitFrag(bg, *MakeFrag("job", k)); }));
    }
    auto r = sch.ConsumerFragByApi(bg, "job");
    // The pull may come before any commit, so a null frag is accepted and only an error fails.
    EXPECT_TRUE(r.has_value());
    sch.delTask(bg, "job");
    for (auto& c : commits) {
      ASSERT_EQ(c.wait_for(5s), std::future_status::ready);
      auto st = c.get();
      // A commit that starts after the removal finds no queue and fails with the same text as one
      // that was waiting.
      if (!st) {
        EXPECT_EQ(st.error().Text(), "scheduler queue is nil");
      }
    }
  }
}

}  // namespace
}  // namespace lister::service::scheduler
