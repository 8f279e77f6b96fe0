// Frag intake, file results and frag reports, and the teardown of a job with frags in flight,
// against a scripted lister.
#include <gtest/gtest.h>

#include <httplib.h>

#include <thread>

#include "testing/support/httplib_server.h"
#include "worker/internal/service/fixture_testing.h"

namespace worker::service {
namespace {

using namespace testfix;
using testing_support::PollUntil;

class FragTest : public ServiceFixture {
 protected:
  std::shared_ptr<task> Job(const std::string& id = "j") {
    AddJob(DefaultJob(id));
    if (!worker) Make();
    auto t = worker->TaskLoadOrStore(cx_common::Background(), id);
    EXPECT_TRUE(t) << (t ? "" : t.error().Text());
    return t ? *t : nullptr;
  }
  std::vector<::api::FragResult> Reports() {
    std::vector<::api::FragResult> out;
    for (auto& q : lister.Requests<::api::ReceiveFragResultRequest>("ReceiveFragResult")) out.push_back(q.fragresult());
    return out;
  }
  static std::vector<File> Files(std::initializer_list<std::string> paths) {
    std::vector<File> out;
    for (const auto& p : paths) out.push_back({.Path = p, .Size = 10, .UploadId = "up-" + p, .SrcEtag = "e", .SrcCrc64 = "1"});
    return out;
  }
  // The pull loop asks for frags only once this is set.
  void ScriptOneFrag(int64_t fragId, std::vector<std::string> paths) {
    auto given = std::make_shared<std::atomic<bool>>(false);
    lister.On<::api::ReceiveFragRequest, ::api::ReceiveFragResponse>(
        "ReceiveFrag", [given, fragId, paths](const ::api::ReceiveFragRequest& q, ::api::ReceiveFragResponse* r) {
          if (given->exchange(true)) return grpc::Status::OK;
          auto* f = r->mutable_frag();
          f->set_taskid(q.jobid());
          f->set_fragid(fragId);
          f->set_scansize(30);
          for (const auto& p : paths) {
            auto* file = f->add_files();
            file->set_path(p);
            file->set_size(10);
          }
          return grpc::Status::OK;
        });
  }
};

TEST_F(FragTest, NoGrantMeansNoFragIsAskedFor) {
  initialSpeed = 0;
  settings.timings.fragIdlePause = 5ms;
  auto t = Job();
  ASSERT_TRUE(PollUntil([&] { return sink->Count("speed not allocated, skip ReceiveFrag") >= 5; }));
  EXPECT_EQ(lister.Calls("ReceiveFrag"), 0);
  // Pushed frags are refused for the same reason.
  auto st = worker->MigrateFrag(cx_common::Background(), "j", 1, Files({"a"}), 0, 10);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), kSpeedNotAllocated);
  // A grant starts the pull.
  TransferOf(0)->limit = 1000;
  EXPECT_TRUE(lister.WaitCalls("ReceiveFrag", 1));
}

TEST_F(FragTest, AnOverloadedWorkerAsksForNoFrag) {
  load->overload = true;
  settings.timings.fragIdlePause = 5ms;
  auto t = Job();
  ASSERT_TRUE(PollUntil([&] { return sink->Count("process is overload") >= 5; }));
  EXPECT_EQ(lister.Calls("ReceiveFrag"), 0);
}

TEST_F(FragTest, AnEmptyQueuePausesThePullWithoutCountingAsAnError) {
  settings.timings.fragErrorPause = 250ms;
  lister.On<::api::ReceiveFragRequest, ::api::ReceiveFragResponse>(
      "ReceiveFrag", [](const auto&, auto*) { return grpc::Status(grpc::StatusCode::UNKNOWN, "empty queue"); });
  const auto start = std::chrono::steady_clock::now();
  auto t = Job();
  ASSERT_TRUE(lister.WaitCalls("ReceiveFrag", 3));
  // Three asks hold at least the two pauses between them.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_GE(sink->Count("no frag to be process, please wait"), 2u);
  EXPECT_EQ(sink->Count("ReceiveFragError"), 0u);
  auto reqs = lister.Requests<::api::ReceiveFragRequest>("ReceiveFrag");
  EXPECT_EQ(reqs[0].jobid(), "j");
  EXPECT_EQ(reqs[0].workerip(), "10.9.8.7");
  EXPECT_EQ(reqs[0].workerport(), 9123);
  EXPECT_EQ(reqs[0].region(), "ap-test");
  EXPECT_TRUE(reqs[0].isquarl());
}

TEST_F(FragTest, AFragOfThreeFilesWithOneFailureIsReportedOnceWithBothOutcomes) {
  objects = {{"a", "aaa"}, {"dir/a b?.txt", "x"}};  // "x+y=z:w" is missing at the source
  ScriptOneFrag(11, {"a", "dir%2Fa+b%3F.txt", "x%2By%3Dz%3Aw"});
  auto t = Job();
  ASSERT_TRUE(lister.WaitCalls("ReceiveFragResult", 1));
  ASSERT_TRUE(PollUntil([&] { return !t->Frags.Load(11); }));
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  const auto& r = reports[0];
  EXPECT_EQ(r.taskid(), "j");
  EXPECT_EQ(r.fragid(), 11);
  EXPECT_EQ(r.workerip(), "10.1.2.3");
  EXPECT_EQ(r.filenum(), 3);
  EXPECT_EQ(r.successfulnum(), 2);
  EXPECT_EQ(r.failednum(), 1);
  EXPECT_EQ(r.waitmigratenum(), 0);
  EXPECT_EQ(r.successfulsize(), 20);
  EXPECT_EQ(r.failedsize(), 10);
  EXPECT_EQ(r.size(), 30);
  EXPECT_TRUE(r.waitmigratefiles().empty());
  ASSERT_EQ(r.failedfiles().size(), 1u);
  const auto& failed = r.failedfiles().at(2);
  EXPECT_NE(failed.failedreason().find("NoSuchKey: x+y=z:w"), std::string::npos) << failed.failedreason();
  EXPECT_EQ(failed.uploadid(), "upload-of-result");
  EXPECT_EQ(failed.fullpath(), "x%2By%3Dz%3Aw");  // as received
  EXPECT_EQ(failed.dstpath(), "x+y=z:w");          // those characters stay in a path segment
  ASSERT_EQ(r.successfiles().size(), 2u);
  EXPECT_EQ(r.successfiles().at(1).dstpath(), "dir%2Fa%20b%3F.txt");
  EXPECT_EQ(r.successfiles().at(1).dstetag(), "etag-1");
  EXPECT_EQ(r.successfiles().at(0).uploadid(), "");  // kept as the frag gave it
  // The copies saw the decoded keys.
  {
    auto tr = TransferOf(0);
    std::lock_guard lock(tr->mu);
    EXPECT_EQ(std::set<std::string>(tr->paths.begin(), tr->paths.end()),
              (std::set<std::string>{"a", "dir/a b?.txt", "x+y=z:w"}));
  }
  EXPECT_EQ(load->files.load(), 0);
  EXPECT_EQ(load->frags.load(), 0);
  EXPECT_EQ(t->ConcurrentFileNum.load(), 0);
  EXPECT_EQ(t->ConcurrentFileSize.load(), 0);
}

TEST_F(FragTest, AnUndecodablePathIsCopiedAsReceivedWithAWarning) {
  objects = {{"a%zz", "q"}};
  auto t = Job();
  ASSERT_TRUE(worker->MigrateFrag(cx_common::Background(), "j", 3, Files({"a%zz"}), 0, 10));
  ASSERT_TRUE(lister.WaitCalls("ReceiveFragResult", 1));
  EXPECT_EQ(Reports()[0].successfulnum(), 1);
  EXPECT_EQ(sink->Count("PathUrlDecodeException"), 1u);
}

TEST_F(FragTest, TheSameFragPulledAndPushedAtOnceIsTakenOnce) {
  hold = {"a", "b"};  // the copies stay in flight, so the frag stays held
  auto t = Job();
  constexpr int kPushers = 6;
  std::atomic<int> taken{0}, dup{0};
  std::vector<std::thread> pushers;
  ScriptOneFrag(5, {"a", "b"});
  for (int i = 0; i < kPushers; ++i) {
    pushers.emplace_back([&] {
      auto st = worker->MigrateFrag(cx_common::Background(), "j", 5, Files({"a", "b"}), 0, 20);
      if (st) ++taken;
      else if (IsDupFrag(st.error())) ++dup;
    });
  }
  for (auto& p : pushers) p.join();
  ASSERT_TRUE(lister.WaitCalls("ReceiveFrag", 2));
  ASSERT_TRUE(PollUntil([&] { return TransferOf(0)->calls.load() >= 2; }));
  std::this_thread::sleep_for(50ms);  // a second intake would have started its copies by now
  EXPECT_EQ(TransferOf(0)->calls.load(), 2);
  // The pull took it or one pusher did; every other intake was a duplicate.
  EXPECT_LE(taken.load(), 1);
  EXPECT_EQ(taken.load() + dup.load(), kPushers);
  EXPECT_EQ(sink->Count("DupFragException"), static_cast<size_t>(kPushers + 1 - 1));
  EXPECT_EQ(load->files.load(), 2);
  EXPECT_EQ(t->ConcurrentFileNum.load(), 2);
}

// The lister's side of a frag re-sent once: it takes a result only with the frag's current retry
// count (1), folds it once, and answers true to every other result as being of no use.
struct FoldsOfRetryOne {
  std::mutex mu;
  std::vector<::api::FragResult> folded;
  size_t Count() {
    std::lock_guard lock(mu);
    return folded.size();
  }
  void Take(const ::api::FragResult& result, ::api::ReceiveFragResultResponse* r) {
    std::lock_guard lock(mu);
    if (result.retrynum() == 1 && folded.empty()) folded.push_back(result);
    r->set_res(true);
  }
};

TEST_F(FragTest, ANewerRetryPulledWhileTheFragIsCopiedTakesOverItsCopies) {
  gate = {"a", "b"};  // the first copy's files stay in flight until the test lets them go
  auto pulls = std::make_shared<std::atomic<int>>(0);
  lister.On<::api::ReceiveFragRequest, ::api::ReceiveFragResponse>(
      "ReceiveFrag", [pulls](const ::api::ReceiveFragRequest& q, ::api::ReceiveFragResponse* r) {
        const int n = (*pulls)++;
        if (n >= 2) return grpc::Status::OK;
        auto* f = r->mutable_frag();
        f->set_taskid(q.jobid());
        f->set_fragid(21);
        f->set_retrynum(n);  // the first dispatch, then the re-send after a time-out
        f->set_scansize(20);
        for (const char* p : {"a", "b"}) {
          auto* file = f->add_files();
          file->set_path(p);
          file->set_size(10);
        }
        return grpc::Status::OK;
      });
  auto folds = std::make_shared<FoldsOfRetryOne>();
  lister.On<::api::ReceiveFragResultRequest, ::api::ReceiveFragResultResponse>(
      "ReceiveFragResult", [folds](const ::api::ReceiveFragResultRequest& q, ::api::ReceiveFragResultResponse* r) {
        folds->Take(q.fragresult(), r);
        return grpc::Status::OK;
      });
  auto t = Job();
  ASSERT_TRUE(lister.WaitCalls("ReceiveFrag", 3));  // the pull loop has handled both dispatches
  EXPECT_EQ(lister.Calls("ReceiveFragResult"), 0);
  // An older retry than the one held is still a duplicate.
  auto old = worker->MigrateFrag(cx_common::Background(), "j", 21, Files({"a", "b"}), 0, 20);
  ASSERT_FALSE(old);
  EXPECT_TRUE(IsDupFrag(old.error()));

  TransferOf(0)->OpenGate();
  ASSERT_TRUE(PollUntil([&] { return !t->Frags.Load(21); }));
  ASSERT_EQ(folds->Count(), 1u);
  const auto& r = folds->folded[0];
  EXPECT_EQ(r.successfulnum(), 2);
  EXPECT_EQ(r.successfulsize(), 20);
  EXPECT_EQ(r.failednum(), 0);
  EXPECT_EQ(r.waitmigratenum(), 0);
  EXPECT_EQ(r.filenum(), 2);
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u) << "the frag is reported once, with the newer retry count";
  EXPECT_EQ(TransferOf(0)->calls.load(), 2) << "each file is copied once";
  EXPECT_EQ(load->files.load(), 0);
  EXPECT_EQ(load->frags.load(), 0);
  EXPECT_EQ(t->ConcurrentFileNum.load(), 0);
  EXPECT_EQ(t->ConcurrentFileSize.load(), 0);
}

TEST_F(FragTest, ANewerRetryTakenWhileTheFragIsReportedIsReportedAgainWithItsCount) {
  // The report of the first copy waits until the re-send has reached the worker.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto folds = std::make_shared<FoldsOfRetryOne>();
  lister.On<::api::ReceiveFragResultRequest, ::api::ReceiveFragResultResponse>(
      "ReceiveFragResult",
      [release, folds](const ::api::ReceiveFragResultRequest& q, ::api::ReceiveFragResultResponse* r) {
        while (!*release) std::this_thread::sleep_for(5ms);
        folds->Take(q.fragresult(), r);
        return grpc::Status::OK;
      });
  auto t = Job();
  ASSERT_TRUE(worker->MigrateFrag(cx_common::Background(), "j", 21, Files({"a", "b"}), 0, 20));
  ASSERT_TRUE(lister.WaitCalls("ReceiveFragResult", 1));
  EXPECT_TRUE(worker->MigrateFrag(cx_common::Background(), "j", 21, Files({"a", "b"}), 1, 20));
  *release = true;
  ASSERT_TRUE(PollUntil([&] { return !t->Frags.Load(21); }));
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].retrynum(), 0);
  EXPECT_EQ(reports[1].retrynum(), 1);
  ASSERT_EQ(folds->Count(), 1u);
  EXPECT_EQ(folds->folded[0].successfulnum(), 2);
  EXPECT_EQ(folds->folded[0].failednum(), 0);
  EXPECT_EQ(TransferOf(0)->calls.load(), 2) << "each file is copied once";
  EXPECT_EQ(load->files.load(), 0);
}

TEST_F(FragTest, AReportTheListerNeverAcceptsIsTriedTenTimesThenDropped) {
  lister.On<::api::ReceiveFragResultRequest, ::api::ReceiveFragResultResponse>(
      "ReceiveFragResult", [](const auto&, auto* r) {
        r->set_res(false);
        return grpc::Status::OK;
      });
  auto t = Job();
  ASSERT_TRUE(worker->MigrateFrag(cx_common::Background(), "j", 8, Files({"a"}), 2, 10));
  ASSERT_TRUE(PollUntil([&] { return sink->Count("DeleteFrag") == 1; }));
  EXPECT_EQ(lister.Calls("ReceiveFragResult"), 10);
  EXPECT_FALSE(t->Frags.Load(8));
  EXPECT_EQ(Reports()[9].retrynum(), 2);
}

TEST_F(FragTest, AnAcceptedReportIsMadeOnce) {
  auto t = Job();
  ASSERT_TRUE(worker->MigrateFrag(cx_common::Background(), "j", 8, Files({"a", "b"}), 0, 20));
  ASSERT_TRUE(PollUntil([&] { return sink->Count("DeleteFrag") == 1; }));
  EXPECT_EQ(lister.Calls("ReceiveFragResult"), 1);
  // Dropped, the frag id can be taken again as a new frag.
  ASSERT_TRUE(worker->MigrateFrag(cx_common::Background(), "j", 8, Files({"c"}), 1, 1));
  ASSERT_TRUE(lister.WaitCalls("ReceiveFragResult", 2));
}

TEST_F(FragTest, AFragWithoutFilesIsReportedAtOnce) {
  auto t = Job();
  ASSERT_TRUE(worker->MigrateFrag(cx_common::Background(), "j", 9, {}, 0, 0));
  ASSERT_TRUE(lister.WaitCalls("ReceiveFragResult", 1));
  auto r = Reports()[0];
  EXPECT_EQ(r.fragid(), 9);
  EXPECT_EQ(r.filenum(), 0);
  EXPECT_EQ(r.successfulnum() + r.failednum() + r.waitmigratenum(), 0);
  ASSERT_TRUE(PollUntil([&] { return !t->Frags.Load(9); }));
  EXPECT_EQ(load->frags.load(), 0);
}

// A job that ends while its pull waits for the lister cancels that call: the job's end, not a
// failure of the lister, and not logged as one.
TEST_F(FragTest, AJobEndedDuringAFragCallLogsNoListerFailure) {
  struct Release {
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
    ~Release() { *flag = true; }
  } release;
  lister.On<::api::ReceiveFragRequest, ::api::ReceiveFragResponse>(
      "ReceiveFrag", [flag = release.flag](const auto&, auto*) {
        while (!*flag) std::this_thread::sleep_for(5ms);
        return grpc::Status::OK;
      });
  auto t = Job();
  ASSERT_TRUE(lister.WaitCalls("ReceiveFrag", 1));
  worker->ClearTask(cx_common::Background(), "j");
  ASSERT_TRUE(worker->CronClearTaskTurn());
  // Each of the job's three loops (the state sync, the file results and the frag pull) ends
  // with "task ctx done"; the pull's is the one that waits for its call to come back.
  ASSERT_TRUE(PollUntil([&] { return sink->Count("task ctx done") >= 3; })) << sink->Text();
  EXPECT_EQ(sink->Count("ReceiveFragError"), 0u) << sink->Text();
}

TEST_F(FragTest, TeardownSettlesTheCountsOfFragsInFlight) {
  hold = {"a", "b", "c"};
  // The finished frag's report hangs until the test lets it go.
  auto release = std::make_shared<std::atomic<bool>>(false);
  lister.On<::api::ReceiveFragResultRequest, ::api::ReceiveFragResultResponse>(
      "ReceiveFragResult", [release](const auto&, auto* r) {
        while (!*release) std::this_thread::sleep_for(5ms);
        r->set_res(true);
        return grpc::Status::OK;
      });
  objects = {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}};
  auto t = Job();
  ASSERT_TRUE(worker->MigrateFrag(cx_common::Background(), "j", 1, Files({"a", "b", "c"}), 0, 30));
  ASSERT_TRUE(worker->MigrateFrag(cx_common::Background(), "j", 2, Files({"d"}), 0, 10));
  ASSERT_TRUE(lister.WaitCalls("ReceiveFragResult", 1));
  ASSERT_TRUE(PollUntil([&] { return TransferOf(0)->calls.load() == 4; }));
  EXPECT_EQ(load->files.load(), 3);
  EXPECT_EQ(load->frags.load(), 1);

  worker->ClearTask(cx_common::Background(), "j");
  ASSERT_TRUE(worker->CronClearTaskTurn());
  EXPECT_EQ(worker->FindTask("j"), nullptr);
  EXPECT_TRUE(t->Ctx->Done());
  EXPECT_TRUE(TransferOf(0)->released.load());
  EXPECT_NE(sink->Text().find("\"num\":3,\"fragNum\":1"), std::string::npos);
  EXPECT_EQ(load->files.load(), 0);
  EXPECT_EQ(load->jobFiles.load(), 0);
  EXPECT_EQ(load->frags.load(), 0);
  // The held copies end with the job; their late results (refused, or queued and then drained)
  // change no count.
  ASSERT_TRUE(PollUntil([&] { return TransferOf(0)->finished.load() == 4; }));
  *release = true;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(load->files.load(), 0);
  EXPECT_EQ(load->frags.load(), 0);
  // A second request for the same job finds nothing to clear.
  worker->ClearTask(cx_common::Background(), "j");
  ASSERT_TRUE(worker->CronClearTaskTurn());
  EXPECT_EQ(sink->Count("ClearTask: task not found, already cleared"), 1u);
}

}  // namespace
}  // namespace worker::service

namespace worker::service {
namespace {

using namespace testfix;

TEST_F(FragTest, CanDeleteAnswersYesOnlyWithNoFileInFlight) {
  hold = {"a"};
  auto t = Job();
  testing_support::LoopbackHttpServer http;
  http.Make();
  auto handler = [&](const httplib::Request& r, httplib::Response& w) { worker->CanDelete(w, r); };
  http.http->Get("/candelete", handler);
  http.http->Post("/candelete", handler);
  http.Start();
  ASSERT_GT(http.port, 0);
  httplib::Client c("127.0.0.1", http.port);
  auto ask = [&](bool post) {
    auto res = post ? c.Post("/candelete", "ignored body", "text/plain") : c.Get("/candelete");
    EXPECT_TRUE(res);
    if (!res) return std::string("no answer");
    EXPECT_EQ(res->status, 200);
    return res->body;
  };
  EXPECT_EQ(ask(false), "yes");
  EXPECT_EQ(ask(true), "yes");
  ASSERT_TRUE(worker->MigrateFrag(cx_common::Background(), "j", 1, Files({"a"}), 0, 10));
  EXPECT_EQ(ask(false), "no");
  EXPECT_EQ(ask(true), "no");
  http.Stop();
}

}  // namespace
}  // namespace worker::service
