// The first-generation allocator pushing grants to in-process WorkerService servers over real
// loopback connections, with an injected clock driving the job's loop.
#include "lister/internal/service/scheduler/speed_allocator.h"

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/migrate_rpc_lister.pb.h"
#include "lister/internal/service/models/task/task.h"
#include "api/migration_rpc_worker.grpc.pb.h"
#include "testing/support/grpc_server.h"

namespace lister::service::scheduler {
namespace {

using namespace std::chrono_literals;
constexpr int64_t kMega = 1'000'000;

class FakeWorker final : public api::WorkerService::Service {
 public:
  grpc::Status SpeedAllocate(grpc::ServerContext*, const api::SpeedAllocateRequest* req,
                             api::SpeedAllocateResponse*) override {
    std::lock_guard lock(mu_);
    pushes_.push_back(req->taskid() + "=" + std::to_string(req->speedallocate() / kMega) + "M");
    return grpc::Status::OK;
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(pushes_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> pushes_;
};

struct Worker {
  FakeWorker service;
  std::unique_ptr<testing_support::LoopbackGrpcServer> server =
      std::make_unique<testing_support::LoopbackGrpcServer>(std::initializer_list<grpc::Service*>{&service});
  std::string Addr() const { return "127.0.0.1:" + std::to_string(server->port()); }
};

class FirstGenTest : public ::testing::Test {
 protected:
  void Report(Worker& w, int64_t inUse, int64_t allocated, std::vector<int64_t> frags = {}) {
    api::WorkerTaskInfo t;
    t.set_taskid("J");
    t.set_speedinuse(inUse);
    t.set_speedallocated(allocated);
    for (int64_t f : frags) t.add_fragidset(f);
    wa_->UpdateWorker("127.0.0.1", w.server->port(), nullptr, &t, false, "");
  }
  // Lets one more pass of the job's loop run to its end.
  void NextPass() {
    const uint64_t entries = clock_->SleepEntries();
    clock_->Advance(60s);
    ASSERT_TRUE(clock_->WaitForSleepEntries(entries + 1));
  }
  void Start() {
    (void)task_->SetId("J");  // no store behind the record: the id in memory is enough
    sa_ = std::make_unique<SpeedAllocator>(
        wa_, FirstGenOptions{.clock = clock_,
                             .SpeedInterval = 60,
                             .bounds = {.SpeedPodUnit = 10 * kMega},
                             .speedLimit = [this](const models::task::Task&) { return total_.load(); }});
    sa_->AddTask(task_);
    ASSERT_TRUE(clock_->WaitForSleepers(1));  // the first pass ran at once
  }

  std::shared_ptr<cx_common::FakeClock> clock_ = std::make_shared<cx_common::FakeClock>();
  std::shared_ptr<WorkGroup> wa_ = std::make_shared<WorkGroup>(WorkGroupOptions{.clock = clock_});
  std::atomic<int64_t> total_{100 * kMega};
  std::shared_ptr<models::task::Task> task_ = std::make_shared<models::task::Task>();
  Worker a_, b_;
  std::unique_ptr<SpeedAllocator> sa_;
};

TEST_F(FirstGenTest, EachPassSpreadsTheJobsTotalAndPushesIt) {
  ASSERT_TRUE(a_.server->ok() && b_.server->ok());
  Report(a_, 0, 0);
  Report(b_, 0, 0);
  Start();
  EXPECT_EQ(a_.service.Take(), std::vector<std::string>{"J=50M"});
  EXPECT_EQ(b_.service.Take(), std::vector<std::string>{"J=50M"});

  // a uses a fifth of its grant and has a frag in flight, b all of it.
  clock_->Advance(1s);
  Report(a_, 10 * kMega, 50 * kMega, {7});
  Report(b_, 50 * kMega, 50 * kMega);
  NextPass();
  // a is first brought down to its use, then both get half of what is left (40M): 30M and 70M.
  EXPECT_EQ(a_.service.Take(), (std::vector<std::string>{"J=10M", "J=30M"}));
  EXPECT_EQ(b_.service.Take(), std::vector<std::string>{"J=70M"});
  auto recs = sa_->Records("J");
  ASSERT_TRUE(recs.has_value());
  EXPECT_EQ(recs->at(a_.Addr()).SpeedAllocated, 30 * kMega);
  EXPECT_EQ(recs->at(b_.Addr()).SpeedAllocated, 70 * kMega);

  // With a lower total, both use under 80 % of their grants (10 of 30, 50 of 70): each is brought
  // down to its use, which is the new total, and the even spread of nothing pushes that again.
  total_ = 60 * kMega;
  sa_->UpdateTask(task_);
  NextPass();
  EXPECT_EQ(a_.service.Take(), (std::vector<std::string>{"J=10M", "J=10M"}));
  EXPECT_EQ(b_.service.Take(), (std::vector<std::string>{"J=50M", "J=50M"}));
  // A total above what is held is spread evenly: 20M more each.
  total_ = 100 * kMega;
  sa_->UpdateTask(task_);
  NextPass();
  EXPECT_EQ(a_.service.Take(), std::vector<std::string>{"J=30M"});
  EXPECT_EQ(b_.service.Take(), std::vector<std::string>{"J=70M"});
}

TEST_F(FirstGenTest, AWorkerThatCannotBeReachedTwiceIsDropped) {
  Report(a_, 0, 0);
  Report(b_, 0, 0);
  Start();
  (void)a_.service.Take();
  const std::string gone = b_.Addr();
  b_.server.reset();  // b stops answering but still counts as available
  NextPass();
  auto recs = sa_->Records("J");
  ASSERT_TRUE(recs->contains(gone));
  EXPECT_EQ(recs->at(gone).State, SpeedState::PreClean);
  NextPass();
  recs = sa_->Records("J");
  EXPECT_FALSE(recs->contains(gone));
  EXPECT_TRUE(recs->contains(a_.Addr()));
  // a alone holds the whole total now.
  EXPECT_EQ(recs->at(a_.Addr()).SpeedAllocated, 100 * kMega);
}

TEST_F(FirstGenTest, AnUnavailableWorkerIsPushedWhatItHolds) {
  Report(a_, 0, 0);
  Report(b_, 0, 0);
  Start();
  (void)a_.service.Take();
  (void)b_.service.Take();
  wa_->SetWorkerNotAvailable("127.0.0.1", b_.server->port());
  NextPass();
  auto pushed = b_.service.Take();
  ASSERT_FALSE(pushed.empty());
  EXPECT_EQ(pushed.front(), "J=50M");
}

TEST_F(FirstGenTest, DelTaskEndsTheLoop) {
  Report(a_, 0, 0);
  Start();
  (void)a_.service.Take();
  sa_->DelTask("J");
  EXPECT_FALSE(sa_->Records("J").has_value());
  EXPECT_EQ(clock_->Sleepers(), 0u);
  clock_->Advance(600s);
  EXPECT_TRUE(a_.service.Take().empty());
  sa_->DelTask("J");  // an unknown job is only logged
}

TEST_F(FirstGenTest, APushSendsANegativeSpeedAsZeroAndFailsWithoutAClient) {
  ASSERT_TRUE(allocate(*wa_, nullptr, "J", a_.Addr(), -5, cx_logger::Logger::Nop()).has_value());
  EXPECT_EQ(a_.service.Take(), std::vector<std::string>{"J=0M"});
  auto bad = allocate(*wa_, nullptr, "J", "not-an-address", 1, cx_logger::Logger::Nop());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(cx_common::ErrorKind::kUnavailable));
}

}  // namespace
}  // namespace lister::service::scheduler
