// kevrane as a process against the stand-ins: its start-up in order, its shutdown, and one job
// from the control plane's listing to its conclusion with a scripted worker over real gRPC.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/migrate_rpc_lister.pb.h"
#include "framework/cx_common/json.h"
#include "framework/cx_interceptor/auth/auth.h"
#include "testing/cloudapi/controlplane.h"
#include "testing/support/child_process.h"
#include "testing/support/poll.h"
#include "testing/support/held_port.h"
#include "testing/support/ports.h"
#include "testing/support/temp_dir.h"
#include "testing/vabo/standin.h"
#include "api/listerclient/client.h"
#include "testing/support/build_paths_testing.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kSecretId = "AKIDkevraneE2E";
constexpr const char* kSecretKey = "kevrane-e2e-signing-key";
constexpr const char* kCipherKey = "e2e7key";
constexpr const char* kToken = "kevrane-e2e-token";
constexpr const char* kBucket = "results-1250000000";

using testing_support::HeldPort;

class KevraneProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_cloudapi::ControlPlane::Options co;
    co.secrets = {{kSecretId, kSecretKey}};
    co.cipher_key = kCipherKey;
    cp_ = std::make_unique<testing_cloudapi::ControlPlane>(co);
    testing_vabo::Options vo;  // no credentials: unsigned reads of the test are served too
    auto v = testing_vabo::Server::Start(vo);
    ASSERT_TRUE(v) << v.error().Message();
    vabo_ = std::move(*v);
    grpc_ = HeldPort();
    prom_ = HeldPort();
    fs::create_directories(work_.Path("run"));
  }

  std::string WriteConfig(const std::string& extraGlobal = "") {
    std::string path = work_.Path("cx_config.yaml");
    std::ofstream out(path);
    out << "\"*\":\n  \"*\":\n    \"*\":\n      \"*\":\n"
        << "        applicationName: kevrane\n"
        << "        gRPCPort: \"" << grpc_ << "\"\n"
        << "        promPort: \"" << prom_ << "\"\n"
        << "        consulEnabled: false\n        swaggerEnabled: false\n        nimbrelAPIEnabled: false\n"
        << "        restfulAPIEnabled: false\n        tracerConfig:\n          enable: false\n"
        << "        listerInfo:\n          Mode: 0\n          StoreDir: state\n          CredentialKey: \"" << kCipherKey << "\"\n"
        << "        rpc_conf:\n          Token: \"" << kToken << "\"\n"
        << "        quenlor_cloud:\n          SecretId: " << kSecretId << "\n          SecretKey: \"" << kSecretKey << "\"\n"
        << "          Host: \"" << cp_->endpoint() << "\"\n          Scheme: HTTP\n"
        << "          Region: ap-e2e\n          Bucket: " << kBucket << "\n"
        << "        defaultVabo:\n          Endpoint: \"" << vabo_->Endpoint() << "\"\n"
        << "        global_conf:\n          GetTaskInterval: 60\n          FragMaxSize: 1073741824\n"
        << "          FragMaxNum: 3\n          JudgeFragTimeoutInterval: 30\n" << extraGlobal;
    return path;
  }

  std::unique_ptr<testing_support::ChildProcess> Start(const std::string& config) {
    testing_support::Command c(CX_KEVRANE_BIN, {"-config", config});
    c.cwd = work_.Path("run");
    auto p = testing_support::ChildProcess::Start(c);
    if (!p) ADD_FAILURE() << p.error();
    return p ? std::move(*p) : nullptr;
  }

  // The messages of the JSON or console log lines, in order.
  static size_t At(const std::string& out, const std::string& msg, size_t from = 0) { return out.find(msg, from); }

  testing_support::TempDir work_{"kevrane-e2e"};
  std::unique_ptr<testing_cloudapi::ControlPlane> cp_;
  std::unique_ptr<testing_vabo::Server> vabo_;
  int grpc_ = 0, prom_ = 0;
};

// The soft limit of open files of a running process, from /proc/<pid>/limits; nothing when it
// cannot be read.
std::optional<std::string> SoftOpenFiles(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::string soft;
    fields >> soft;
    return soft;
  }
  return std::nullopt;
}

TEST_F(KevraneProcessTest, StartsInOrderAndClosesTheStoresAfterGrpcOnSigterm) {
  // Started with a low soft limit of open files (it inherits the test's), kevrane lifts it to the
  // hard limit before its first store opens and logs the value.
  rlimit mine{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
  const bool lowered = mine.rlim_max != RLIM_INFINITY && mine.rlim_max > 256;
  if (lowered) {
    rlimit low{256, mine.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  auto k = Start(WriteConfig());
  if (lowered) {
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &mine), 0);
  }
  ASSERT_TRUE(k);
  ASSERT_TRUE(k->WaitForText("kevrane started")) << k->Output();
  if (lowered) {
    const std::string hard = std::to_string(mine.rlim_max);
    EXPECT_EQ(SoftOpenFiles(k->pid()), hard);
    auto line = k->WaitForLine("open file limit");
    ASSERT_TRUE(line) << k->Output();
    EXPECT_NE(line->find("\"soft\":\"" + hard + "\""), std::string::npos) << *line;
    EXPECT_LT(k->Output().find("open file limit"), k->Output().find("kevrane start recover..."));
  }
  ASSERT_TRUE(k->WaitForText("InitGetStateCron start")) << k->Output();
  ASSERT_TRUE(k->WaitUntilCatching(SIGTERM));
  k->Signal(SIGTERM);
  EXPECT_EQ(k->Wait(), 0) << k->Output();
  const std::string out = k->Output();
  // Start-up in its order, the crons after the recovery, and gRPC up only after all of it.
  const char* order[] = {"kevrane start api...",     "kevrane start task finalizer...", "kevrane init vabo client...",
                         "kevrane start recover...", "kevrane start cron...",           "starting gRPC service at port:",
                         "caught shutdown signal",   "shutdown quitter:close backup db successfully"};
  size_t at = 0;
  for (const char* m : order) {
    size_t next = At(out, m, at);
    ASSERT_NE(next, std::string::npos) << "missing or out of order: " << m << "\n" << out;
    at = next;
  }
  EXPECT_NE(At(out, "InitGetTaskCron start"), std::string::npos);
  EXPECT_LT(At(out, "kevrane start cron..."), At(out, "InitGetTaskCron start"));
  // The job stores close only after the gRPC server stopped and the job tasks ended.
  EXPECT_LT(At(out, "job tasks stopped"), At(out, "shutdown quitter:close backup db successfully"));
  for (const char* secret : {kSecretKey, kToken, kCipherKey}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in the log";
  }
}

// The file's own name: what follows the last "/" of a listed key, or its escape "%2F".
std::string BaseName(const std::string& key) {
  const size_t slash = key.rfind('/'), escaped = key.rfind("%2F");
  if (escaped != std::string::npos && (slash == std::string::npos || escaped > slash)) return key.substr(escaped + 3);
  return slash == std::string::npos ? key : key.substr(slash + 1);
}

// A worker in the test: pulls the job's frags over the lister's MigrationService with the token,
// names the frags it holds in its reports, and answers each frag with a result in which the files
// of `failing` failed and the others were copied.
class ScriptedWorker {
 public:
  ScriptedWorker(int port, std::string job, std::set<std::string> failing)
      : job_(std::move(job)), failing_(std::move(failing)) {
    auto ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    client_ = std::make_unique<api::listerclient::MigrationServiceClient>(
        ch, api::worker::CallOptions{.timeout = 10s,
                                     .metadata = {{std::string(cx_interceptor::auth::kTokenMetadataKey), kToken}}});
  }

  // One round: a report, one pull, and the result of what was pulled. False when the lister
  // could not be reached.
  bool Round() {
    Report();
    auto frag = Pull();
    if (!frag) return false;
    if (*frag) Answer(**frag);
    return true;
  }

  // A report naming the job; a refused one only delays the grant.
  void Report() {
    ::api::ReceiveWorkRequest w;
    auto* info = w.mutable_work();
    info->set_workerip("127.0.0.1");
    info->set_workerport(7777);
    info->mutable_baseinfo()->set_timestamp(std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
    info->mutable_taskinfo()->set_taskid(job_);
    (void)client_->ReceiveWork(cx_common::Background(), w);
  }

  // One pull: the frag granted (null when none was), or nothing when the lister could not be
  // reached.
  std::optional<std::shared_ptr<::api::Frag>> Pull() {
    ::api::ReceiveFragRequest fr;
    fr.set_workerip("127.0.0.1");
    fr.set_workerport(7777);
    fr.set_jobid(job_);
    auto frag = client_->ReceiveFrag(cx_common::Background(), fr);
    if (!frag) return std::nullopt;
    if (!frag->has_frag()) return std::shared_ptr<::api::Frag>();
    return std::make_shared<::api::Frag>(frag->frag());
  }

  // The result of a pulled frag, sent until the lister takes it; its files count as reported
  // only then.
  void Answer(const ::api::Frag& f) {
    ::api::ReceiveFragResultRequest rr;
    auto* r = rr.mutable_fragresult();
    r->set_taskid(f.taskid());
    r->set_fragid(f.fragid());
    r->set_retrynum(f.retrynum());
    r->set_workerip("127.0.0.1");
    r->set_workerport(7777);
    r->set_workerurl("127.0.0.1:7777");
    r->set_filenum(f.files_size());
    for (int i = 0; i < f.files_size(); ++i) {
      const auto& in = f.files(i);
      ::api::File file;
      file.set_fullpath(in.path());
      file.set_size(in.size());
      file.set_uploadid(in.uploadid());
      const bool ok = !Failing(in.path());
      (*r->mutable_fileidtoresult())[i] = ok;
      if (ok) {
        (*r->mutable_successfiles())[i] = file;
        r->set_successfulnum(r->successfulnum() + 1);
        r->set_successfulsize(r->successfulsize() + in.size());
      } else {
        file.set_failedreason("copy failed in the test");
        (*r->mutable_failedfiles())[i] = file;
        r->set_failednum(r->failednum() + 1);
        r->set_failedsize(r->failedsize() + in.size());
      }
    }
    r->set_size(r->successfulsize() + r->failedsize());
    for (int tries = 0; tries < 20; ++tries) {
      auto res = client_->ReceiveFragResult(cx_common::Background(), rr);
      if (res && res->res()) {
        for (const auto& file : f.files()) seen_[file.path()]++;
        ++answered_;
        return;
      }
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "the lister never took the result of frag " << f.fragid();
  }

  // The frags whose results the lister took.
  int Answered() const { return answered_; }

  bool Failing(const std::string& path) const { return failing_.contains(BaseName(path)); }
  const std::map<std::string, int>& Seen() const { return seen_; }

 private:
  std::string job_;
  std::set<std::string> failing_;
  std::unique_ptr<api::listerclient::MigrationServiceClient> client_;
  std::map<std::string, int> seen_;
  int answered_ = 0;
};

json LocalJob(const std::string& id, const std::string& root) {
  return json{{"JobId", id},           {"JobName", "e2e " + id}, {"LimitSpeed", 100},   {"LimitQPS", 50},
              {"Priority", 1},         {"SpeedLimitInfo", ""},   {"AgentInfo", ""},     {"JobStatus", "2"},
              {"SrcSecretId", "src-id"}, {"SrcSecretKey", "src-key-SECRET"}, {"DstSecretId", "dst-id"},
              {"DstSecretKey", "dst-key-SECRET"}, {"BucketType", "standard"}, {"SrcService", "Local"},
              {"SrcRegion", root},     {"SrcBucket", "local"},   {"MigrationRuleType", 0},
              {"DstBucket", "dst-1250000000"}, {"DstRegion", "ap-e2e"}};
}

// "f00.bin", "f01.bin", ...
std::string FileName(int i) { return (i < 10 ? "f0" : "f") + std::to_string(i) + ".bin"; }

// A directory of `n` files named by FileName, each of its own size.
void MakeSource(const std::string& dir, int n) {
  fs::create_directories(dir);
  for (int i = 0; i < n; ++i) std::ofstream(dir + "/" + FileName(i)) << std::string(100 + i, 'x');
}

// The object's body in the stand-in, or nullopt when it has none under that key.
std::optional<std::string> Object(const testing_vabo::Server& vabo, const std::string& key) {
  httplib::Client c("127.0.0.1", vabo.Port());
  auto res = c.Get(("/" + std::string(kBucket) + "/" + key).c_str());
  if (!res || res->status != 200) return std::nullopt;
  return res->body;
}

// The file names of the job's failed-file list in the stand-in, its header checked; nothing
// (and a failure) when the list does not show up.
std::optional<std::multiset<std::string>> FailedRows(const testing_vabo::Server& vabo, const std::string& job) {
  std::optional<std::string> list;
  if (!testing_support::PollUntil([&] { return (list = Object(vabo, "failFiles/" + job + ".csv")).has_value(); },
                                  std::chrono::seconds(20))) {
    ADD_FAILURE() << "no failed-file list for " << job;
    return std::nullopt;
  }
  std::istringstream lines(*list);
  std::string header;
  std::getline(lines, header);
  EXPECT_EQ(header, "FileName,FileSize(B),FailureTime,FailureReason,UploadId");
  std::multiset<std::string> failed;
  for (std::string l; std::getline(lines, l);) {
    if (l.empty()) continue;
    failed.insert(BaseName(l.substr(0, l.find(','))));  // the first field: the listed key
  }
  return failed;
}

TEST_F(KevraneProcessTest, OneJobEndToEndWithAScriptedWorker) {
  const std::string job = "e2e-local-1";
  const std::string src = work_.Path("source");
  constexpr int kFiles = 10;
  MakeSource(src, kFiles);
  const std::set<std::string> failing = {"f03.bin", "f07.bin"};
  ASSERT_TRUE(cp_->SetJobs(json::array({LocalJob(job, src)}).dump()));

  auto k = Start(WriteConfig());
  ASSERT_TRUE(k);
  ASSERT_TRUE(k->WaitForText("kevrane started")) << k->Output();
  ScriptedWorker w(grpc_, job, failing);
  const bool done = testing_support::PollUntil(
      [&] {
        (void)w.Round();
        return cp_->JobStatus(job) == "9";
      },
      std::chrono::seconds(150), std::chrono::milliseconds(100));
  ASSERT_TRUE(done) << "state " << cp_->JobStatus(job) << "\n" << k->Output();

  // Every file was handed out once and reported once.
  EXPECT_EQ(w.Seen().size(), static_cast<size_t>(kFiles));
  for (const auto& [path, n] : w.Seen()) EXPECT_EQ(n, 1) << path;
  // The reports the control plane got: RUNNING first, then scan, slice and progress.
  auto statuses = cp_->Reports("MAReportJobStatus");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(json::parse(statuses.front().body).value("Status", ""), "7");
  EXPECT_FALSE(cp_->Reports("MAReportJobScanInfo").empty());
  EXPECT_FALSE(cp_->Reports("MAReportJobSliceInfo").empty());
  EXPECT_FALSE(cp_->Reports("MAReportJobProgress").empty());
  // The failed-file list: its header and exactly the failed files, once each.
  auto failed = FailedRows(*vabo_, job);
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, (std::multiset<std::string>(failing.begin(), failing.end())));
  // The job's store is gone once the job concluded.
  EXPECT_TRUE(testing_support::PollUntil([&] { return !fs::exists(work_.Path("run/state/agent_state/" + job)); },
                                         std::chrono::seconds(20)));
  k->Signal(SIGTERM);
  EXPECT_EQ(k->Wait(), 0) << k->Output();
  for (const char* secret : {"src-key-SECRET", "dst-key-SECRET", kSecretKey, kToken}) {
    EXPECT_EQ(k->Output().find(secret), std::string::npos) << secret << " in the log";
  }
}

// ---- restarts ----------------------------------------------------------------------------------

// A job cut into many frags (60 files, 3 a frag) with a short queue, so that its slow pass is
// still cutting when the lister goes down, and a short FragTimeout, so that frags restored after
// the restart are sent again within one re-sender round.
class KevraneRestartTest : public KevraneProcessTest {
 protected:
  static constexpr int kFiles = 60;
  static constexpr const char* kJob = "e2e-restart-1";

  void SetUp() override {
    KevraneProcessTest::SetUp();
    MakeSource(work_.Path("source"), kFiles);
    for (int i = 0; i < kFiles; i += 7) failing_.insert(FileName(i));
    ASSERT_TRUE(cp_->SetJobs(json::array({LocalJob(kJob, work_.Path("source"))}).dump()));
    config_ = WriteConfig("          FragTimeout: 2\n          MaxFragNumInQueue: 2\n");
  }

  std::string StorePath() { return work_.Path(std::string("run/state/agent_state/") + kJob); }

  // Rounds of the worker until the lister took `frags` results.
  void AnswerUntil(ScriptedWorker& w, int frags, const testing_support::ChildProcess& k) {
    ASSERT_TRUE(testing_support::PollUntil(
        [&] {
          (void)w.Round();
          return w.Answered() >= frags;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(50)))
        << w.Answered() << " results taken\n"
        << k.Output();
  }

  // Rounds until the job has concluded at the control plane, then the checks of a job whose
  // every file was reported exactly once: the worker's count, the lister's totals in its last
  // progress report, and the failed-file list.
  void FinishAndCheck(ScriptedWorker& w, const testing_support::ChildProcess& k) {
    const bool done = testing_support::PollUntil(
        [&] {
          (void)w.Round();
          return cp_->JobStatus(kJob) == "9";
        },
        std::chrono::seconds(180), std::chrono::milliseconds(100));
    ASSERT_TRUE(done) << "state " << cp_->JobStatus(kJob) << "\n" << k.Output();
    EXPECT_EQ(w.Seen().size(), static_cast<size_t>(kFiles));
    for (const auto& [path, n] : w.Seen()) EXPECT_EQ(n, 1) << path << " reported " << n << " times";
    auto progress = cp_->Reports("MAReportJobProgress");
    ASSERT_FALSE(progress.empty());
    const json last = json::parse(progress.back().body);
    const int64_t failed = static_cast<int64_t>(failing_.size());
    EXPECT_EQ(last["Summary"].value("FileSuccessNumTotal", int64_t{-1}), kFiles - failed) << progress.back().body;
    EXPECT_EQ(last["Summary"].value("FileFailNumTotal", int64_t{-1}), failed) << progress.back().body;
    auto rows = FailedRows(*vabo_, kJob);
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, (std::multiset<std::string>(failing_.begin(), failing_.end())));
    EXPECT_TRUE(testing_support::PollUntil([&] { return !fs::exists(StorePath()); }, std::chrono::seconds(20)));
  }

  std::set<std::string> failing_;
  std::string config_;
};

// The store a stopped lister left is picked up by the next start even when the control plane
// no longer lists the job: the job runs from it, its remaining frags are handed out, and it
// concludes with every file once.
TEST_F(KevraneRestartTest, AStoreLeftByAnEarlierRunIsRecoveredAndItsRemainingFragsHandedOut) {
  ScriptedWorker w(grpc_, kJob, failing_);
  {
    auto k = Start(config_);
    ASSERT_TRUE(k);
    ASSERT_TRUE(k->WaitForText("kevrane started")) << k->Output();
    AnswerUntil(w, 4, *k);
    ASSERT_TRUE(k->WaitUntilCatching(SIGTERM));
    k->Signal(SIGTERM);
    ASSERT_EQ(k->Wait(), 0) << k->Output();
    EXPECT_EQ(k->Output().find("ready to finalize task"), std::string::npos)
        << "the shutdown concluded the job\n" << k->Output();
  }
  for (const auto& r : cp_->Reports("MAReportJobStatus")) {
    EXPECT_EQ(json::parse(r.body).value("Status", ""), "7") << "a state other than RUNNING reported: " << r.body;
  }
  ASSERT_TRUE(fs::is_directory(StorePath()));
  ASSERT_NE(cp_->JobStatus(kJob), "9");
  ASSERT_TRUE(cp_->SetJobs("[]"));  // only the store knows the job now

  auto k = Start(config_);
  ASSERT_TRUE(k);
  ASSERT_TRUE(k->WaitForText("kevrane started")) << k->Output();
  const std::string out = k->Output();
  const size_t recover = out.find("kevrane start recover..."), cron = out.find("kevrane start cron...");
  const size_t restored = out.find("recover from state success");
  ASSERT_NE(restored, std::string::npos) << out;
  EXPECT_LT(recover, restored);
  EXPECT_LT(restored, cron);
  EXPECT_NE(out.find(kJob, restored - std::min<size_t>(restored, 400)), std::string::npos);
  FinishAndCheck(w, *k);
  k->Signal(SIGTERM);
  EXPECT_EQ(k->Wait(), 0) << k->Output();
}

// kill -9 with results taken, one frag held by the worker and more cut and waiting: the next
// start in the same directory takes the job up; the held frag's late result and the re-sent
// frags complete it, every file counted once.
TEST_F(KevraneRestartTest, KilledAfterSomeResultsTheRestartCompletesTheJobWithEveryFileOnce) {
  ScriptedWorker w(grpc_, kJob, failing_);
  std::shared_ptr<::api::Frag> held;
  {
    auto k = Start(config_);
    ASSERT_TRUE(k);
    ASSERT_TRUE(k->WaitForText("kevrane started")) << k->Output();
    AnswerUntil(w, 5, *k);
    ASSERT_TRUE(testing_support::PollUntil(
        [&] {
          w.Report();
          auto f = w.Pull();
          if (f && *f) held = *f;
          return held != nullptr;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(50)));
    k->Signal(SIGKILL);
    ASSERT_EQ(k->Wait(), 128 + SIGKILL);
  }
  ASSERT_TRUE(fs::is_directory(StorePath()));

  auto k = Start(config_);
  ASSERT_TRUE(k);
  ASSERT_TRUE(k->WaitForText("kevrane started")) << k->Output();
  EXPECT_NE(k->Output().find("recover from state success"), std::string::npos) << k->Output();
  w.Answer(*held);  // the worker went on copying while the lister was down
  FinishAndCheck(w, *k);
  k->Signal(SIGTERM);
  EXPECT_EQ(k->Wait(), 0) << k->Output();
}

}  // namespace
