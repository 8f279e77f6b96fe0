// Jobs built from the program's own pieces (the SrcService downloaders, the storage uploader and
// the transfer pipeline) against a scripted lister and the storage stand-in: what a job is made
// of, its teardown, and one job run end to end from the lister's offer to its frag report and
// its metrics.
#include <gtest/gtest.h>

#include <httplib.h>

#include "framework/cx_prom/cx_prom.h"
#include "testing/support/promtool.h"
#include "testing/support/redirect_transport.h"
#include "testing/vabo/crc.h"
#include "testing/vabo/standin.h"
#include "worker/internal/service/fixture_testing.h"
#include "worker/internal/service/jobparts.h"
#include "worker/pkg/loadmanager/metrics.h"
#include "worker/pkg/transfer/innervabo/downloader.h"
#include "worker/pkg/transfer/pipeline.h"
#include "worker/pkg/transfer/pools.h"
#include "worker/pkg/transfer/transfertest/standinbucket_testing.h"
#include "worker/pkg/transfer/uploader/uploader.h"
#include "worker/pkg/transfer/urls/urls.h"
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
    RegisterDownloaders(table, {.transport = wire, .vaboTransport = nullptr, .sourceTransport = nullptr, .logger = log});
  }

  // The layer over the program's uploader and pipeline instead of the fixture's fakes.
  void MakeReal() {
    Make([this](Deps& d) {
      d.newUploader = StorageUploader({.transport = wire, .vaboTransport = nullptr, .sourceTransport = nullptr, .logger = log});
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

TEST(ProgramDownloaders, HttpAndAzureSourcesHaveTheirRows) {
  ::api::JobInfo job;
  job.set_jobid("j");
  job.set_srcsecretid("devstoreaccount1");
  job.set_srcsecretkey("YWJj");
  job.set_srcregion("files.example.com");
  job.set_srcbucket("box");
  for (const char* service : {"URLS", "KODOCDN"}) {
    job.set_srcservice(service);
    auto d = Downloaders().New(job);
    ASSERT_TRUE(d) << service << ": " << d.error().Text();
    EXPECT_TRUE(std::dynamic_pointer_cast<transfer::urls::HttpSource>(*d)) << service << " is not a plain-HTTP source";
  }
  for (const char* service : {"OSS", "OBS", "BOS"}) {
    job.set_srcservice(service);
    auto d = Downloaders().New(job);
    EXPECT_TRUE(d) << service << ": " << (d ? "" : d.error().Text());
  }
  job.set_srcservice("BOS");
  job.set_srcsecretkey("");
  auto halfBos = Downloaders().New(job);  // one key of two: the member's own refusal
  ASSERT_FALSE(halfBos);
  EXPECT_TRUE(halfBos.error().Text().starts_with("init bos client fail, err: ")) << halfBos.error().Text();
  job.set_srcsecretkey("YWJj");
  job.set_srcservice("AZURE");
  auto az = Downloaders().New(job);
  ASSERT_TRUE(az) << az.error().Text();
  // The account key reaches the member: one that is no Base64 fails the job's set-up.
  job.set_srcsecretkey("not base64");
  auto bad = Downloaders().New(job);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Kind(), cx_common::ErrorKind::kInvalidArgument);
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

std::optional<double> JobSample(const std::string& exposition, const std::string& name, const std::string& jobId) {
  return testing_support::SampleValue(exposition, name, "JobId=\"" + jobId + "\"");
}

TEST_F(JobTest, AJobTheListerOffersIsCopiedReportedOnceAndCountedInItsMetrics) {
  ASSERT_TRUE(server);
  // The job's counters live as long as the process: a job id of its own for every run.
  static std::atomic<int> runs{0};
  const std::string jobId = "e2e-" + std::to_string(++runs);
  // Counts made before the families exist go nowhere; trulmet registers them at start-up.
  loadmanager::InitMetric();
  auto prom = cx_prom::StartProm("0", "/metrics");
  const int promPort = prom->WaitReady(5s);
  ASSERT_GT(promPort, 0);

  // The source: three objects (one in three parts) and a fourth key the bucket does not hold.
  struct Obj {
    std::string key;   // in the bucket
    std::string sent;  // as the frag carries it
    size_t size;
  };
  const std::vector<Obj> good = {
      {"one.txt", "one.txt", 10'000},
      {"dir/two parts.bin", "dir%2Ftwo+parts.bin", 2 * kMiB + 777},
      {"three", "three", 1},
  };
  int64_t goodBytes = 0;
  for (const Obj& o : good) {
    ASSERT_TRUE(bucketsStandin.src->Put(o.key, TwoBuckets::Content(o.size, o.key[0])));
    goodBytes += static_cast<int64_t>(o.size);
  }
  const std::string missing = "not/there.bin";

  settings.timings.statePeriod = 20ms;
  ::api::JobInfo job = VaboJob(jobId);
  job.set_fileoverwrite(1);  // a newer copy at the destination is kept: each file's HEAD there first
  AddJob(job);
  lister.On<::api::ReceiveExecutedJobInfoRequest, ::api::ReceiveExecutedJobInfoResponse>(
      "ReceiveExecutedJobInfo", [jobId](const auto&, auto* r) {
        (*r->mutable_newjobs())[jobId] = 800'000'000;
        return grpc::Status::OK;
      });
  auto given = std::make_shared<std::atomic<bool>>(false);
  lister.On<::api::ReceiveFragRequest, ::api::ReceiveFragResponse>(
      "ReceiveFrag", [given, good, missing, goodBytes](const ::api::ReceiveFragRequest& q, ::api::ReceiveFragResponse* r) {
        if (given->exchange(true)) return grpc::Status(grpc::StatusCode::UNKNOWN, "empty queue");
        auto* f = r->mutable_frag();
        f->set_taskid(q.jobid());
        f->set_fragid(21);
        f->set_scansize(goodBytes + 100);
        for (const Obj& o : good) {
          auto* file = f->add_files();
          file->set_path(o.sent);
          file->set_size(static_cast<int64_t>(o.size));
        }
        auto* gone = f->add_files();
        gone->set_path(missing);
        gone->set_size(100);
        return grpc::Status::OK;
      });
  // Running until the frag was reported, then done: the job ends through its state poll.
  lister.On<::api::ReceiveTaskStateRequest, ::api::ReceiveTaskStateResponse>(
      "ReceiveTaskState", [this](const auto&, auto* r) {
        r->set_qpslimit(1000);
        r->set_taskstate(lister.Calls("ReceiveFragResult") > 0 ? ::api::SUCCESS : ::api::RUNNING);
        return grpc::Status::OK;
      });
  // The first single upload of "three" is answered 500 (copied again at the next attempt); while
  // "one.txt" goes up, its copier is one at work.
  testing_vabo::FaultSpec refused;
  refused.method = "PUT";
  refused.path = "/three";
  refused.status = 500;
  ASSERT_TRUE(server->AddFault(refused));
  auto atWork = std::make_shared<std::atomic<double>>(-1);
  testing_vabo::FaultSpec watched;
  watched.method = "PUT";
  watched.path = "/one.txt";
  watched.hook = [atWork, jobId] {
    if (auto g = cx_prom::GetGaugeWithValues("JobRunningThread", {jobId})) atWork->store(g->Value());
  };
  ASSERT_TRUE(server->AddFault(watched));
  MakeReal();
  ASSERT_TRUE(worker->Init());

  ASSERT_TRUE(lister.WaitCalls("ReceiveFragResult", 1, 30s));
  ASSERT_TRUE(PollUntil([&] { return worker->FindTask(jobId) == nullptr && !pools->Get(jobId); }, 15s))
      << "the finished job was not torn down";

  // One report, with both outcomes.
  auto reports = lister.Requests<::api::ReceiveFragResultRequest>("ReceiveFragResult");
  ASSERT_EQ(reports.size(), 1u);
  const ::api::FragResult& r = reports[0].fragresult();
  EXPECT_EQ(r.taskid(), jobId);
  EXPECT_EQ(r.fragid(), 21);
  EXPECT_EQ(r.filenum(), 4);
  EXPECT_EQ(r.successfulnum(), 3);
  EXPECT_EQ(r.failednum(), 1);
  EXPECT_EQ(r.waitmigratenum(), 0);
  EXPECT_EQ(r.successfulsize(), goodBytes);
  EXPECT_EQ(r.failedsize(), 100);
  ASSERT_EQ(r.failedfiles().size(), 1u);
  const auto& failed = r.failedfiles().at(3);
  EXPECT_EQ(failed.fullpath(), missing);
  EXPECT_NE(failed.failedreason().find("404"), std::string::npos) << failed.failedreason();
  ASSERT_EQ(r.successfiles().size(), 3u);

  // Every good file arrived whole; the stand-in's CRC-64 of each copy is that of the content.
  for (const Obj& o : good) {
    SCOPED_TRACE(o.key);
    const std::string content = TwoBuckets::Content(o.size, o.key[0]);
    auto copied = bucketsStandin.dst->Get(o.key);
    ASSERT_TRUE(copied) << copied.error().Text();
    EXPECT_TRUE(*copied == content) << "copied bytes differ";
    auto crc = bucketsStandin.dst->Crc64(o.key);
    ASSERT_TRUE(crc);
    EXPECT_EQ(crc->value_or("missing"), std::to_string(testing_vabo::Crc64(content)));
  }
  auto none = bucketsStandin.dst->Crc64(missing);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value()) << "the failed file reached the destination";
  EXPECT_EQ(server->UploadCount(TwoBuckets::kDstBucket), 0u) << "an upload left open";

  // The job's families on the metrics server, with the job's label.
  httplib::Client scrape("127.0.0.1", promPort);
  auto res = scrape.Get("/metrics");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const std::string& body = res->body;
  EXPECT_EQ(JobSample(body, "JobUploadSize", jobId), static_cast<double>(goodBytes)) << body;
  // One source HEAD per file; a destination HEAD for each file that passed its source's.
  EXPECT_GE(JobSample(body, "JobSrcHeadTimes", jobId).value_or(0), 4.0) << body;
  EXPECT_GE(JobSample(body, "JobDstHeadTimes", jobId).value_or(0), 3.0) << body;
  // Two single uploads and three parts, each read once from the source, and the refused upload
  // read again. The missing file is never read.
  EXPECT_EQ(JobSample(body, "JobUploadTimes", jobId), 5.0) << body;
  struct Family {
    const char* name;
    std::string labels;
    double want;
  };
  const std::string label = "JobId=\"" + jobId + "\"";
  const Family families[] = {
      {"JobDownTimes", label, 6},
      {"JobServerError", label + ",Code=\"500\"", 1},
      {"JobAvgDelay_count", label, 5},       // the chunks copied
      {"JobBandWidth", label, 800'000'000},  // the lister's grant
      {"JobTotalThread", label, 4},          // the job's part copiers
      {"JobRunningThread", label, 0},        // none at work once the job is done
  };
  for (const Family& f : families) {
    EXPECT_EQ(testing_support::SampleValue(body, f.name, f.labels), f.want) << f.name << "\n" << body;
  }
  // The refused upload may have read its one byte before the answer came.
  const double downloaded = JobSample(body, "JobDownloadSize", jobId).value_or(0);
  EXPECT_GE(downloaded, static_cast<double>(goodBytes)) << body;
  EXPECT_LE(downloaded, static_cast<double>(goodBytes + 1)) << body;
  EXPECT_GE(atWork->load(), 1.0) << "no copier at work while one uploads";
  EXPECT_LE(atWork->load(), 4.0);
  if (auto lint = testing_support::PromtoolAccepts(body); !lint) ADD_FAILURE() << lint.error().Text();
  prom->Shutdown();
}

}  // namespace
}  // namespace worker::service
