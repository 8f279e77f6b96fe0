// trulmet as a process running one job: a scripted lister offers it, the storage stand-in holds
// its source and destination buckets (the local endpoint setting sends the worker's storage
// requests there), and the job's files, frag report and metrics are judged from outside.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <httplib.h>

#include "api/migrate_rpc_lister.pb.h"
#include "testing/listerstub/listerstub.h"
#include "testing/support/child_process.h"
#include "testing/support/ports.h"
#include "testing/support/promtool.h"
#include "testing/support/temp_dir.h"
#include "testing/vabo/crc.h"
#include "worker/pkg/transfer/transfertest/standinbucket_testing.h"
#include "testing/support/build_paths_testing.h"

namespace worker::startup {
namespace {

using namespace std::chrono_literals;
using transfer::transfertest::TwoBuckets;

// The order matters: the source objects and the lister's answers are in place before the child
// starts, because it may call the lister as soon as it is up. From there the job runs by itself,
// and the test waits for the frag's result before it looks at the destination bucket and the
// metrics.
TEST(TrulmetJobProcessTest, RunsAJobTheListerOffersAndExportsItsMetrics) {
  TwoBuckets buckets;
  ASSERT_TRUE(buckets.Start());
  // `key` is the object's name in the buckets and `sent` the escaped path the lister hands out:
  // "dir/b c.bin" travels as "dir%2Fb+c.bin". The copy is later looked up under `key`, so the
  // worker has to decode the path to pass.
  struct Obj {
    std::string key, sent;
    size_t size;
  };
  // The second size is 3 MiB / 2 = 1572864 bytes, large enough to go up in two parts, while the
  // 5000 bytes of the first go up in one Put. The upload count checked below rests on these sizes.
  const std::vector<Obj> good = {{"a.txt", "a.txt", 5000}, {"dir/b c.bin", "dir%2Fb+c.bin", (3u << 20) / 2}};
  for (const Obj& o : good) ASSERT_TRUE(buckets.src->Put(o.key, TwoBuckets::Content(o.size, o.key[0])));
  const std::string jobId = "proc-job-1";

  testing_listerstub::ScriptedLister lister;
  ASSERT_TRUE(lister.ok());
  lister.On<::api::ReceiveExecutedJobInfoRequest, ::api::ReceiveExecutedJobInfoResponse>(
      "ReceiveExecutedJobInfo", [jobId](const auto&, auto* r) {
        (*r->mutable_newjobs())[jobId] = 800'000'000;
        return grpc::Status::OK;
      });
  // Any other task id is answered with an error, so a worker that asks for the wrong job gets no
  // job info to run with.
  lister.On<::api::ReceiveTaskInfoRequest, ::api::ReceiveTaskInfoResponse>(
      "ReceiveTaskInfo", [jobId](const auto& q, auto* r) {
        if (q.taskid() != jobId) return grpc::Status(grpc::StatusCode::UNKNOWN, "no running task");
        auto* j = r->mutable_jobinfo();
        j->set_jobid(jobId);
        j->set_srcservice("VABO");
        j->set_srcregion(TwoBuckets::kRegion);
        j->set_srcbucket(TwoBuckets::kSrcBucket);
        j->set_srcsecretid(TwoBuckets::kSrcKey);
        j->set_srcsecretkey(TwoBuckets::kSrcSecret);
        j->set_dstbucket(TwoBuckets::kDstBucket);
        j->set_dstregion(TwoBuckets::kRegion);
        j->set_dstsecretid(TwoBuckets::kDstKey);
        j->set_dstsecretkey(TwoBuckets::kDstSecret);
        j->set_fileoverwrite(1);
        j->set_limitqps(1000);
        return grpc::Status::OK;
      });
  // Shared because the handler is a copyable lambda and an atomic cannot be copied.
  auto given = std::make_shared<std::atomic<bool>>(false);
  lister.On<::api::ReceiveFragRequest, ::api::ReceiveFragResponse>(
      "ReceiveFrag", [given, good](const ::api::ReceiveFragRequest& q, ::api::ReceiveFragResponse* r) {
        // exchange returns the old value, so the first call gets the frag and each later one finds
        // the queue empty. Without this the files would be handed out again and there could be
        // more than one report.
        if (given->exchange(true)) return grpc::Status(grpc::StatusCode::UNKNOWN, "empty queue");
        auto* f = r->mutable_frag();
        f->set_taskid(q.jobid());
        f->set_fragid(3);
        for (const Obj& o : good) {
          auto* file = f->add_files();
          file->set_path(o.sent);
          file->set_size(static_cast<int64_t>(o.size));
        }
        // This name was not put into the source bucket, so it is the one file of the frag that has
        // to fail.
        auto* gone = f->add_files();
        gone->set_path("gone.bin");
        gone->set_size(10);
        return grpc::Status::OK;
      });
  lister.On<::api::ReceiveTaskStateRequest, ::api::ReceiveTaskStateResponse>(
      "ReceiveTaskState", [](const auto&, auto* r) {
        r->set_qpslimit(1000);
        r->set_taskstate(::api::RUNNING);
        return grpc::Status::OK;
      });
  lister.On<::api::ReceiveFragResultRequest, ::api::ReceiveFragResultResponse>(
      "ReceiveFragResult", [](const auto&, auto* r) {
        r->set_res(true);
        return grpc::Status::OK;
      });

  testing_support::TempDir dir("trulmet-job");
  testing_support::ReservedPort grpc, prom;
  ASSERT_GT(grpc.port(), 0);
  ASSERT_GT(prom.port(), 0);
  const std::string config = dir.Path("cx_config.yaml");
  {
    // The inner block closes the stream, which puts the whole configuration on disk before the
    // child reads it.
    std::ofstream out(config);
    out << "\"*\":\n  \"*\":\n    \"*\":\n      \"*\":\n"
        << "        applicationName: trulmet\n"
        << "        gRPCPort: \"" << grpc.port() << "\"\n"
        << "        promPort: \"" << prom.port() << "\"\n"
        << "        consulEnabled: false\n        swaggerEnabled: false\n        nimbrelAPIEnabled: false\n"
        << "        restfulAPIEnabled: false\n        tracerConfig:\n          enable: false\n"
        << "        listerConf:\n          Addr: \"" << lister.hostPort() << "\"\n          Timeout: 5\n"
        << "          Token: \"tok-process\"\n"
        << "        globalConf:\n          MemGCInterval: 0\n          FileMigrateRetryInterval: 1\n"
        << "          LocalVaboEndpoint: \"" << buckets.server->Endpoint() << "\"\n";
  }
  auto child = testing_support::ChildProcess::Start({CX_TRULMET_BIN, {"-config", config}});
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE((*child)->WaitForText("trulmet started")) << (*child)->Output();

  // The report is the sign that the frag is finished; checking the bucket or the counters earlier
  // would race with the copying.
  ASSERT_TRUE(lister.WaitCalls("ReceiveFragResult", 1, 60s)) << (*child)->Output();
  auto reports = lister.Requests<::api::ReceiveFragResultRequest>("ReceiveFragResult");
  ASSERT_EQ(reports.size(), 1u);
  const ::api::FragResult& r = reports[0].fragresult();
  EXPECT_EQ(r.taskid(), jobId);
  // Two stored objects succeed and gone.bin fails; the failure must not keep the others from being
  // copied or the frag from being reported.
  EXPECT_EQ(r.successfulnum(), 2);
  EXPECT_EQ(r.failednum(), 1);
  EXPECT_EQ(lister.Tokens("ReceiveFragResult"), std::vector<std::string>{"tok-process"});
  int64_t goodBytes = 0;
  for (const Obj& o : good) {
    SCOPED_TRACE(o.key);
    const std::string content = TwoBuckets::Content(o.size, o.key[0]);
    goodBytes += static_cast<int64_t>(o.size);
    auto copied = buckets.dst->Get(o.key);
    ASSERT_TRUE(copied) << copied.error().Text();
    EXPECT_TRUE(*copied == content) << "copied bytes differ";
    auto crc = buckets.dst->Crc64(o.key);
    ASSERT_TRUE(crc);
    // The outer result tells whether the lookup worked, the inner optional whether the object has
    // a checksum; "missing" cannot equal a decimal number, so an absent one fails here with a
    // readable text.
    EXPECT_EQ(crc->value_or("missing"), std::to_string(testing_vabo::Crc64(content)));
  }

  // Scraped while the child is still running, since its metrics port goes away with it.
  httplib::Client scrape("127.0.0.1", prom.port());
  auto res = scrape.Get("/metrics");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const std::string labels = "JobId=\"" + jobId + "\"";
  // 5000 + 1572864 = 1577864 bytes: the failed file must add nothing.
  EXPECT_EQ(testing_support::SampleValue(res->body, "JobUploadSize", labels), static_cast<double>(goodBytes)) << res->body;
  EXPECT_EQ(testing_support::SampleValue(res->body, "JobUploadTimes", labels), 3.0) << res->body;  // one Put, two parts
  // Lower bounds, as further HEAD requests do no harm: the source is asked about three files, the
  // destination about the two copied. A sample that is absent counts as 0 and fails.
  EXPECT_GE(testing_support::SampleValue(res->body, "JobSrcHeadTimes", labels).value_or(0), 3.0) << res->body;
  EXPECT_GE(testing_support::SampleValue(res->body, "JobDstHeadTimes", labels).value_or(0), 2.0) << res->body;
  if (auto lint = testing_support::PromtoolAccepts(res->body); !lint) ADD_FAILURE() << lint.error().Text();

  // Until the child has its handler installed, SIGTERM would kill it by default action and there
  // would be no exit code 0 to check.
  ASSERT_TRUE((*child)->WaitUntilCatching(SIGTERM));
  (*child)->Signal(SIGTERM);
  auto code = (*child)->Wait(30s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << (*child)->Output();
  // Checked after the exit, so the output covers the shutdown as well as the job.
  EXPECT_EQ((*child)->Output().find(TwoBuckets::kDstSecret), std::string::npos) << "a secret key reached the log";
}

}  // namespace
}  // namespace worker::startup
