#include <gtest/gtest.h>

#include "lister/internal/service/listing/listing.h"
#include "lister/internal/service/scheduler/frag_cycle_testing.h"

namespace lister::service::listing {
namespace {

using namespace std::chrono_literals;

class FragCycleSinkTest : public scheduler::testutil::FragCycleFixture {
 protected:
  // The sink over the fixture's cycle, which the fixture owns.
  std::shared_ptr<FragCycleSink> Sink() {
    return std::make_shared<FragCycleSink>(std::shared_ptr<scheduler::FragCycle>(cycle_.get(), [](scheduler::FragCycle*) {}));
  }

  // The passes as the lister's start-up builds them, with small frags.
  std::unique_ptr<ListingPasses> Passes() {
    auto sink = Sink();
    PassOptions p;
    p.logger = logger_;
    p.admin = admin_;
    p.finalizer = sink;
    p.dispatch = sink;
    p.apiCall = [this] { return std::shared_ptr<apicall::ApiCallIf>(api_); };
    p.limits = [] { return lister::ListLimits{2, 100}; };
    p.commitPause = 0ms;
    return std::make_unique<ListingPasses>(p);
  }

  static lister::Result Batch(const std::string& jobId, const std::vector<std::string>& keys) {
    lister::Result r;
    r.TaskId = jobId;
    r.Marker = keys.empty() ? "" : keys.back();
    for (const auto& k : keys) {
      auto c = std::make_shared<lister::Content>();
      c->Key = k;
      c->Size = 1;
      r.Contents.push_back(std::move(c));
      ++r.Num;
      ++r.Size;
    }
    return r;
  }
};

TEST_F(FragCycleSinkTest, ACutFragIsStoredBeforeItIsQueuedAndItsConclusionQueued) {
  auto job = AddJob("job-sink");
  std::vector<bool> storedWhenQueued;
  sched_->beforeCommit = [&](const models::Frag& f) { storedWhenQueued.push_back(Stored(job, f.BaseInfo->FragId).has_value()); };
  auto batch = Batch("job-sink", {"a", "b", "c"});
  ASSERT_TRUE(Passes()->handleSlowListResult("job-sink", &batch));
  EXPECT_EQ(storedWhenQueued, (std::vector<bool>{true, true})) << "a restart would not know a queued frag";
  for (int64_t id : {1, 2}) {
    EXPECT_NE(Unfinished("job-sink", id), nullptr);
    EXPECT_NE(Pull("job-sink"), nullptr);
  }
  EXPECT_EQ(job.task->GetState(), scheduler::testutil::kRunning);
  // A job the table does not hold is refused.
  auto sink = Sink();
  EXPECT_FALSE(sink->HandleFrag(MakeFrag("ghost", 1, 1), logger_, nullptr).has_value());

  sink->NotifyTaskFinalize(job.task, kStateStop, std::string(kManuallyCanceled), logger_);
  auto c = queue_->Receive(cx_common::Background());
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->State, kStateStop);
  EXPECT_EQ((*c)->StopReason, kManuallyCanceled);
  EXPECT_EQ((*c)->JobId, "job-sink");
}

// A worker that answers a frag the moment it is queued: its result deletes the frag's record, and
// nothing the cutting writes afterwards may bring the record back, or a restart would send a
// finished frag again and count it twice.
TEST_F(FragCycleSinkTest, AResultArrivingWhileTheBatchIsHandedOverLeavesNoRecordBehind) {
  auto job = AddJob("job-quick");
  std::vector<bool> taken;
  sched_->beforeCommit = [&](const models::Frag& f) { taken.push_back(cycle_->AddFragResult(ResultFor(f, 0), logger_)); };
  auto batch = Batch("job-quick", {"a", "b", "c", "d"});
  ASSERT_TRUE(Passes()->handleSlowListResult("job-quick", &batch));
  EXPECT_EQ(taken, (std::vector<bool>{true, true}));
  auto stored = models::LoadFragBaseInfos(*job.task->BackupDB());
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->frags.empty()) << stored->frags.size() << " finished frag(s) would be restored and sent again";
  EXPECT_EQ(job.task->SlowListFragNum(), 2);
  EXPECT_EQ(job.task->SuccessfulFragNum(), 2);
  EXPECT_EQ(job.task->LoadSlowListMarker(""), std::optional<std::string>("d"));
}

}  // namespace
}  // namespace lister::service::listing
