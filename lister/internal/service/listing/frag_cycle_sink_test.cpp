#include <gtest/gtest.h>

#include "lister/internal/service/listing/listing.h"
#include "lister/internal/service/scheduler/frag_cycle_test_util.h"

namespace lister::service::listing {
namespace {

class FragCycleSinkTest : public scheduler::testutil::FragCycleFixture {
 protected:
  // The sink over the fixture's cycle, which the fixture owns.
  std::shared_ptr<FragCycleSink> Sink() {
    return std::make_shared<FragCycleSink>(std::shared_ptr<scheduler::FragCycle>(cycle_.get(), [](scheduler::FragCycle*) {}));
  }
};

TEST_F(FragCycleSinkTest, APassFragIsRecordedStoredAndQueuedAndItsConclusionQueued) {
  auto job = AddJob("job-sink");
  auto sink = Sink();
  FragDispatch& dispatch = *sink;
  ASSERT_TRUE(dispatch.HandleFrag(MakeFrag("job-sink", 2, 1), logger_).has_value());
  EXPECT_NE(Unfinished("job-sink", 2), nullptr);
  EXPECT_TRUE(Stored(job, 2).has_value());
  EXPECT_NE(Pull("job-sink"), nullptr);
  EXPECT_FALSE(dispatch.HandleFrag(MakeFrag("ghost", 1, 1), logger_).has_value());

  TaskFinalizeSink& fin = *sink;
  fin.NotifyTaskFinalize(job.task, kStateStop, std::string(kManuallyCanceled), logger_);
  auto c = queue_->Receive(cx_common::Background());
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->State, kStateStop);
  EXPECT_EQ((*c)->StopReason, kManuallyCanceled);
  EXPECT_EQ((*c)->JobId, "job-sink");
}

}  // namespace
}  // namespace lister::service::listing
