// Jobs built from the program's own pieces (the SrcService downloaders, the storage uploader and
// the transfer pipeline) against a scripted lister and the storage stand-in: what a job is made
// of, its teardown, and one job run end to end from the lister's offer to its frag report and
// its metrics.
#include <gtest/gtest.h>

#include <httplib.h>

#include <fstream>

#include "framework/cx_prom/cx_prom.h"
#include "testing/support/child_process.h"
#include "testing/support/redirect_transport.h"
#include "testing/support/temp_dir.h"
#include "testing/vabo/crc.h"
#include "testing/vabo/standin.h"
#include "worker/internal/service/fixture_test.h"
#include "worker/internal/service/jobparts.h"
#include "worker/pkg/loadmanager/metrics.h"
#include "worker/pkg/transfer/innervabo/downloader.h"
#include "worker/pkg/transfer/pipeline.h"
#include "worker/pkg/transfer/pools.h"
#include "worker/pkg/transfer/transfertest/standinbucket.h"
#include "worker/pkg/transfer/uploader/uploader.h"
#include "worker/pkg/transfer/vabo/downloader.h"

namespace worker::service {
namespace {

using namespace testfix;
using testing_support::PollUntil;

using transfer::transfertest::TwoBuckets;
constexpr char kSrcBucket[] = "src-1250000000";
constexpr char kRegion[] = "ap-test";
constexpr int64_t kMiB = 1 << 20;

class JobTest : public ServiceFixture {
 protected:
  JobTest() {
    if (auto st = bucketsStandin.Start(); !st) {
      ADD_FAILURE() << st.error().Text();
      return;
    }
    server = bucketsStandin.server.get();
    wire = bucketsStandin.wire;
    // The program's rows, with every request sent to the stand-in.
    RegisterDownloaders(table, {.transport = wire, .logger = log});
  }

  // The layer over the program's uploader and pipeline instead of the fixture's fakes.
  void MakeReal() {
    Make([this](Deps& d) {
      d.newUploader = StorageUploader({.transport = wire, .logger = log});
      transfer::TransferSettings ts;
      ts.PartSize = kMiB;
      ts.PerHostMaxIdle = 4;
      ts.FileMigrateRetryInterval = std::chrono::milliseconds(10);
      ts.logger = log;
      ts.pools = pools.get();
      UsePipeline(d, ts);
    });
  }

  static ::api::JobInfo VaboJob(const std::string& id, const std::string& service = "VABO") {
    ::api::JobInfo j;
    j.set_jobid(id);
    j.set_srcservice(service);
    j.set_srcregion(TwoBuckets::kRegion);
    j.set_srcbucket(TwoBuckets::kSrcBucket);
    j.set_srcsecretid(TwoBuckets::kSrcKey);
    j.set_srcsecretkey(TwoBuckets::kSrcSecret);
    j.set_dstbucket(TwoBuckets::kDstBucket);
    j.set_dstregion(TwoBuckets::kRegion);
    j.set_dstsecretid(TwoBuckets::kDstKey);
    j.set_dstsecretkey(TwoBuckets::kDstSecret);
    j.set_limitqps(1000);
    return j;
  }

  // Waits until the stand-in was asked for `key` with a GET.
  bool SawGet(const std::string& key) {
    return PollUntil([&] {
      for (const auto& s : wire->Take()) {
        if (s.method == "GET" && s.target.find(key) != std::string::npos) return true;
      }
      return false;
    });
  }

  TwoBuckets bucketsStandin;
  testing_vabo::Server* server = nullptr;
  std::shared_ptr<testing_support::RedirectTransport> wire;
  std::shared_ptr<transfer::EPManagerImpl> pools = std::make_shared<transfer::EPManagerImpl>(cx_logger::Logger::Nop());
};

TEST(ProgramDownloaders, EachStorageServiceGetsItsOwnMember) {
  // The process's table, as trulmet's jobs find it.
  ::api::JobInfo job;
  job.set_jobid("j");
  job.set_srcsecretid("id");
  job.set_srcsecretkey("key");
  job.set_srcregion(kRegion);
  job.set_srcbucket(kSrcBucket);
  job.set_srcservice("VABO");
  auto pub = Downloaders().New(job);
  ASSERT_TRUE(pub) << pub.error().Text();
  auto v = std::dynamic_pointer_cast<transfer::vabo::Downloader>(*pub);
  ASSERT_TRUE(v) << "VABO is not read by the storage downloader";
  EXPECT_EQ(v->BaseURL(), "https://" + TwoBuckets::Host(kSrcBucket));
  EXPECT_EQ(v->config().SecretId, "id");
  job.set_srcservice("InnerVABO");
  auto inner = Downloaders().New(job);
  ASSERT_TRUE(inner) << inner.error().Text();
  EXPECT_TRUE(std::dynamic_pointer_cast<transfer::innervabo::Downloader>(*inner))
      << "InnerVABO is not read by the internal downloader";
  // Letter case matters, as for every service.
  job.set_srcservice("vabo");
  auto lower = Downloaders().New(job);
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().Message(), kPlatformNotSupported);
}

TEST_F(JobTest, AJobIsMadeOfTheProgramsPiecesAndItsTeardownReturnsItsPartPool) {
  ASSERT_TRUE(server);
  AddJob(VaboJob("job-1"));
  AddJob(VaboJob("job-inner", "InnerVABO"));
  MakeReal();
  {
    auto inner = worker->TaskLoadOrStore(cx_common::Background(), "job-inner");
    ASSERT_TRUE(inner) << inner.error().Text();
    EXPECT_TRUE(std::dynamic_pointer_cast<transfer::innervabo::Downloader>((*inner)->TransferDownloader));
  }
  std::shared_ptr<task> t;
  {
    auto made = worker->TaskLoadOrStore(cx_common::Background(), "job-1");
    ASSERT_TRUE(made) << made.error().Text();
    t = *made;
  }
  EXPECT_TRUE(std::dynamic_pointer_cast<transfer::vabo::Downloader>(t->TransferDownloader));
  EXPECT_TRUE(std::dynamic_pointer_cast<transfer::uploader::Uploader>(t->TransferUploader));
  ASSERT_TRUE(std::dynamic_pointer_cast<transfer::TransferPipeline>(t->Transfer));
  auto entry = pools->Get("job-1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->JobCount, 1);
  std::weak_ptr<transfer::PartPool> firstPool = entry->Pool;
  entry.reset();

  // One file held in flight by a slow source while the job is torn down.
  const std::string body = TwoBuckets::Content(4096, 'q');
  ASSERT_TRUE(bucketsStandin.src->Put("slow.bin", body));
  testing_vabo::FaultSpec slow;
  slow.method = "GET";
  slow.path = "/slow.bin";
  slow.delay_ms = 1500;
  ASSERT_TRUE(server->AddFault(slow));
  ASSERT_TRUE(worker->SpeedAllocate(cx_common::Background(), "job-1", 800'000'000));
  ASSERT_TRUE(worker->MigrateFrag(cx_common::Background(), "job-1", 5,
                                  {File{.Path = "slow.bin", .Size = static_cast<int64_t>(body.size()), .UploadId = {},
                                        .SrcEtag = {}, .SrcCrc64 = {}}},
                                  0,
                                  static_cast<int64_t>(body.size())));
  ASSERT_TRUE(SawGet("slow.bin"));

  worker->ClearTask(cx_common::Background(), "job-1");
  ASSERT_TRUE(worker->CronClearTaskTurn());
  EXPECT_EQ(worker->FindTask("job-1"), nullptr);
  EXPECT_TRUE(t->Ctx->Done());
  EXPECT_FALSE(pools->Get("job-1")) << "the job's part pool outlived its teardown";
  // Every task of the job lets go of its entry: none is left waiting on the closed result queue
  // or on the pipeline.
  std::weak_ptr<task> gone = t;
  t.reset();
  EXPECT_TRUE(PollUntil([&] { return gone.expired(); }, 15s)) << "a task of the torn-down job is still running";
  EXPECT_TRUE(PollUntil([&] { return firstPool.expired(); }, 15s));
  EXPECT_EQ(lister.Calls("ReceiveFragResult"), 0) << "a torn-down job reported its frag";

  // The same job offered again gets a pool of its own.
  auto again = worker->TaskLoadOrStore(cx_common::Background(), "job-1");
  ASSERT_TRUE(again) << again.error().Text();
  auto fresh = pools->Get("job-1");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->JobCount, 1);
  EXPECT_TRUE(fresh->Pool);
}

}  // namespace
}  // namespace worker::service
