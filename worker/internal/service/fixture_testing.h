// What the service layer's tests share: a scripted lister, a load manager and a transfer whose
// figures the test sets, an in-memory source registered through the downloader table, and the
// layer made over them with periods in milliseconds.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/listerstub/listerstub.h"
#include "testing/support/log_sink.h"
#include "testing/support/poll.h"
#include "worker/internal/service/service.h"

namespace worker::service::testfix {

using namespace std::chrono_literals;
using testing_listerstub::ScriptedLister;

class FakeLoad final : public loadmanager::LoadStatistic {
 public:
  double CpuLoad(const ContextPtr&) override { return 0.5; }
  double Mem(const ContextPtr&) override { return 40; }
  int64_t TxSpeed(const ContextPtr&) override { return 123456; }
  int64_t TxSpeedStat(const ContextPtr&) override { return 0; }
  void FileDec(int64_t n) override { files -= n; }
  void FileInc(int64_t n) override { files += n; }
  void FileDecWithTaskId(const std::string&, int64_t n) override { jobFiles -= n; }
  void FileIncWithTaskId(const std::string&, int64_t n) override { jobFiles += n; }
  void FragDec() override { --frags; }
  void FragInc() override { ++frags; }
  int64_t GetFileNum(const ContextPtr&) override { return files.load(); }
  bool OverLoad(const ContextPtr&, const std::string&) override { return overload.load(); }

  std::atomic<int64_t> files{0}, jobFiles{0}, frags{0};
  std::atomic<bool> overload{false};
};

// A source held in memory: object key -> bytes. Only its metadata is asked by the fake transfer.
class InMemSource final : public transfer::TransInMem {
 public:
  explicit InMemSource(std::map<std::string, std::string> objects) : objects_(std::move(objects)) {}
  bool CheckErrorCanRetry(const std::optional<cx_common::Error>&) override { return false; }
  Result<fennic::BodyReaderPtr> Download(const ContextPtr&, const transfer::Task&, transfer::TaskChunkNode&,
                                         tokenbucket::TokenBucket&) override {
    return cx_common::Fail("not used");
  }
  Result<transfer::SourceMeta> DownloadMeta(const ContextPtr&, const transfer::Task& t,
                                            tokenbucket::TokenBucket&) override {
    auto it = objects_.find(t.FilePath);
    if (it == objects_.end()) return cx_common::Fail(cx_common::Error::Peer(404, "NoSuchKey: " + t.FilePath));
    transfer::SourceMeta m;
    m.size = static_cast<int64_t>(it->second.size());
    return m;
  }
  Result<std::vector<std::string>> DownloadSample(const ContextPtr&, const transfer::Task&, tokenbucket::TokenBucket&,
                                                  const std::vector<std::string>&) override {
    return cx_common::Fail("not used");
  }

 private:
  std::map<std::string, std::string> objects_;
};

// The job's pipeline as the layer sees it: a file "succeeds" when the source knows it, a file
// whose path is in `hold` waits until its job ends, one whose path is in `gate` until OpenGate
// (or the job's end), and every call is counted.
class FakeTransfer final : public transfer::TransferInterface {
 public:
  explicit FakeTransfer(std::shared_ptr<transfer::TransInMem> in) : in_(std::move(in)) {}
  transfer::SpeedInfo GetSpeedInfo(const ContextPtr&) override { return {limit.load(), real.load()}; }
  void Release() override { released = true; }
  Status SpeedAllocate(const ContextPtr&, int64_t speed) override {
    limit = speed;
    return cx_common::Ok();
  }
  void Transfer(const ContextPtr& ctx, transfer::Task task, cx_common::Channel<transfer::FileResult>& chan,
                int32_t) override {
    {
      std::lock_guard lock(mu);
      paths.push_back(task.FilePath);
    }
    ++calls;
    if (hold.count(task.FilePath)) ctx->Wait();
    if (gate.count(task.FilePath)) {
      std::unique_lock lock(gateMu_);
      while (!gateOpen_ && !ctx->Done()) gateCv_.wait_for(lock, 5ms);  // the job's end has no signal here
    }
    transfer::FileResult r;
    r.TaskId = task.TaskId;
    r.FragId = task.FragId;
    r.FileId = task.FileId;
    r.FilePath = task.FilePath;
    r.Size = task.Size;
    r.DstPath = task.FilePath;
    r.DstEtag = "etag-" + std::to_string(task.FileId);
    r.UploadId = "upload-of-result";
    auto token = tokenbucket::New(1000, 1000, 1000);
    if (auto m = in_->DownloadMeta(ctx, task, *token); !m) r.Err = m.error();
    if (!chan.Send(ctx, std::move(r))) ++dropped;
    ++finished;
  }

  std::atomic<int64_t> limit{8'000'000}, real{0};
  std::atomic<bool> released{false};
  std::atomic<int> calls{0}, dropped{0}, finished{0};
  std::set<std::string> hold;  // set before the job runs
  std::set<std::string> gate;  // set before the job runs
  std::mutex mu;
  std::vector<std::string> paths;

  void OpenGate() {
    {
      std::lock_guard lock(gateMu_);
      gateOpen_ = true;
    }
    gateCv_.notify_all();
  }

 private:
  std::shared_ptr<transfer::TransInMem> in_;
  std::mutex gateMu_;
  std::condition_variable gateCv_;
  bool gateOpen_ = false;
};

// Records what the uploader would be made with; never talks to a destination.
struct UploaderCalls {
  std::mutex mu;
  std::vector<transfer::uploader::Config> configs;
  bool fail = false;
};

inline ::api::JobInfo DefaultJob(const std::string& id) {
  ::api::JobInfo j;
  j.set_jobid(id);
  j.set_srcservice("S3");
  j.set_srcbucket("src-bucket");
  j.set_srcregion("src-region");
  j.set_dstbucket("dst-1250000000");
  j.set_dstregion("ap-test");
  j.set_limitqps(100);
  j.set_srcsecretid("SRC-ID");
  j.set_srcsecretkey("src-SECRET-value");
  j.set_dstsecretid("DST-ID");
  j.set_dstsecretkey("dst-SECRET-value");
  return j;
}

class ServiceFixture : public ::testing::Test {
 protected:
  ServiceFixture() {
    settings.WorkerIp = "10.9.8.7";
    settings.WorkerPort = 9123;
    settings.IsQuarl = true;
    settings.Region = "ap-test";
    settings.FileConcurrentNum = 4;
    settings.RpcConcurrentNum = 2;
    settings.UpdateFragResultRetryNum = 10;
    Timings& t = settings.timings;
    // Loops that a test drives by hand stay asleep for the test's length.
    t.workerReportPeriod = 1h;
    t.jobPollPeriod = 1h;
    t.heartbeatPeriod = 1h;
    t.speedPeriod = 1h;
    t.statePeriod = 1h;
    t.tokenPeriod = 1h;
    t.workerReportRetry = 20ms;
    t.dialRetry = 20ms;
    t.callTimeout = 2s;
    t.taskInfoTimeout = 1s;
    t.fragIdlePause = 20ms;
    t.fragErrorPause = 20ms;
    t.heartbeatRetryPause = 20ms;
    t.fragResultRetryPause = 5ms;
    table.Register("S3", [this](const std::vector<std::string>& args) -> Result<std::shared_ptr<transfer::TransInMem>> {
      std::lock_guard lock(mu);
      downloaderArgs.push_back(args);
      return std::shared_ptr<transfer::TransInMem>(std::make_shared<InMemSource>(objects));
    });
    // No frags unless a test scripts them.
    lister.On<::api::ReceiveFragRequest, ::api::ReceiveFragResponse>(
        "ReceiveFrag", [](const auto&, auto*) { return grpc::Status::OK; });
    AnswerTaskInfoAfter(0ms);
    lister.On<::api::ReceiveFragResultRequest, ::api::ReceiveFragResultResponse>(
        "ReceiveFragResult", [](const auto&, auto* r) {
          r->set_res(true);
          return grpc::Status::OK;
        });
  }

  // The lister answers each job description (of the jobs added) after `delay`.
  void AnswerTaskInfoAfter(std::chrono::milliseconds delay) {
    lister.On<::api::ReceiveTaskInfoRequest, ::api::ReceiveTaskInfoResponse>(
        "ReceiveTaskInfo", [this, delay](const auto& q, auto* r) {
          std::this_thread::sleep_for(delay);
          std::lock_guard lock(mu);
          auto it = jobs.find(q.taskid());
          if (it == jobs.end()) return grpc::Status(grpc::StatusCode::UNKNOWN, "no running task");
          *r->mutable_jobinfo() = it->second;
          return grpc::Status::OK;
        });
  }

  void AddJob(const ::api::JobInfo& j) {
    std::lock_guard lock(mu);
    jobs[j.jobid()] = j;
  }

  ListerConnSettings ConnSettings() const { return {.Addr = lister.hostPort(), .Timeout = 5, .Token = "tok-1"}; }

  // `adjust` may put real pieces in place of the fakes before the layer is made.
  void Make(const std::function<void(Deps&)>& adjust = {}) {
    conn = std::make_shared<ListerConn>(ConnSettings(), log);
    ASSERT_TRUE(conn->initListerConn());
    Deps d;
    d.lister = conn;
    d.load = load;
    d.downloaders = &table;
    d.newUploader = [this](transfer::uploader::Config& c, const std::string&) -> Result<std::shared_ptr<transfer::TransOutMem>> {
      std::lock_guard lock(uploads.mu);
      uploads.configs.push_back(c);
      if (uploads.fail) return cx_common::Fail("uploader refused");
      return std::shared_ptr<transfer::TransOutMem>();
    };
    d.newTransfer = [this](const ContextPtr&, std::shared_ptr<transfer::TransInMem> in, std::shared_ptr<transfer::TransOutMem>,
                           std::shared_ptr<tokenbucket::TokenBucket>,
                           std::shared_ptr<const ::api::JobInfo>) -> Result<std::shared_ptr<transfer::TransferInterface>> {
      if (failTransfer) return cx_common::Fail("goroutine pool init fail");
      auto t = std::make_shared<FakeTransfer>(std::move(in));
      t->limit = initialSpeed;
      t->hold = hold;
      t->gate = gate;
      std::lock_guard lock(mu);
      transfers.push_back(t);
      return std::shared_ptr<transfer::TransferInterface>(t);
    };
    d.localIp = [] { return Result<std::string>("10.1.2.3"); };
    d.log = log;
    d.clock = clock;
    if (adjust) adjust(d);
    worker = std::make_unique<mainWorker>(settings, std::move(d));
  }

  std::shared_ptr<FakeTransfer> TransferOf(size_t i) {
    std::lock_guard lock(mu);
    return i < transfers.size() ? transfers[i] : nullptr;
  }

  // Declared so that what the lister's scripts read outlives the lister, and the lister the worker.
  std::shared_ptr<testing_support::LogSink> sink = std::make_shared<testing_support::LogSink>();
  cx_logger::Logger log = cx_logger::NewConsoleLogger(sink);
  std::mutex mu;
  std::map<std::string, ::api::JobInfo> jobs;
  std::map<std::string, std::string> objects = {{"a", "aaa"}, {"b", "bb"}, {"c", "c"}};
  std::vector<std::vector<std::string>> downloaderArgs;
  std::vector<std::shared_ptr<FakeTransfer>> transfers;
  UploaderCalls uploads;
  std::atomic<bool> failTransfer{false};
  int64_t initialSpeed = 8'000'000;
  std::set<std::string> hold;
  std::set<std::string> gate;
  std::shared_ptr<FakeLoad> load = std::make_shared<FakeLoad>();
  DownloaderTable table;
  Settings settings;
  cx_common::ClockPtr clock;  // null: the system clock
  ScriptedLister lister;
  std::shared_ptr<ListerConn> conn;
  std::unique_ptr<mainWorker> worker;
};

}  // namespace worker::service::testfix
