// kevrane as a process against the stand-ins: its start-up in order, its shutdown, and one job
// from the control plane's listing to its conclusion with a scripted worker over real gRPC.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/migrate_rpc_lister.pb.h"
#include "framework/cx_interceptor/auth/auth.h"
#include "testing/cloudapi/controlplane.h"
#include "testing/support/child_process.h"
#include "testing/support/poll.h"
#include "testing/support/ports.h"
#include "testing/support/temp_dir.h"
#include "testing/vabo/standin.h"
#include "worker/api/listerclient/client.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kSecretId = "AKIDkevraneE2E";
constexpr const char* kSecretKey = "kevrane-e2e-signing-key";
constexpr const char* kCipherKey = "e2e7key";
constexpr const char* kToken = "kevrane-e2e-token";
constexpr const char* kBucket = "results-1250000000";

int HeldPort() {
  static std::mutex mu;
  static std::vector<std::unique_ptr<testing_support::ReservedPort>> held;
  std::lock_guard lock(mu);
  held.push_back(std::make_unique<testing_support::ReservedPort>());
  EXPECT_GT(held.back()->port(), 0) << held.back()->error();
  return held.back()->port();
}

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

TEST_F(KevraneProcessTest, StartsInOrderAndClosesTheStoresAfterGrpcOnSigterm) {
  auto k = Start(WriteConfig());
  ASSERT_TRUE(k);
  ASSERT_TRUE(k->WaitForText("kevrane started")) << k->Output();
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

// A worker in the test: pulls the job's frags over the lister's MigrationService with the token,
// names the frags it holds in its reports, and answers each frag with a result in which the files
// of `failing` failed and the others were copied.
class ScriptedWorker {
 public:
  ScriptedWorker(int port, std::string job, std::set<std::string> failing)
      : job_(std::move(job)), failing_(std::move(failing)) {
    auto ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    client_ = std::make_unique<worker::api::listerclient::MigrationServiceClient>(
        ch, worker::api::CallOptions{.timeout = 10s,
                                     .metadata = {{std::string(cx_interceptor::auth::kTokenMetadataKey), kToken}}});
  }

  // One round: a report naming the frags held, one pull, and the result of what was pulled.
  // False when the lister could not be reached.
  bool Round() {
    ::api::ReceiveWorkRequest w;
    auto* info = w.mutable_work();
    info->set_workerip("127.0.0.1");
    info->set_workerport(7777);
    info->mutable_baseinfo()->set_timestamp(std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
    info->mutable_taskinfo()->set_taskid(job_);
    (void)client_->ReceiveWork(cx_common::Background(), w);  // a refused report only delays the grant
    ::api::ReceiveFragRequest fr;
    fr.set_workerip("127.0.0.1");
    fr.set_workerport(7777);
    fr.set_jobid(job_);
    auto frag = client_->ReceiveFrag(cx_common::Background(), fr);
    if (!frag) return false;
    if (!frag->has_frag()) return true;
    const auto& f = frag->frag();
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
      seen_[in.path()]++;
    }
    r->set_size(r->successfulsize() + r->failedsize());
    for (int tries = 0; tries < 20; ++tries) {
      auto res = client_->ReceiveFragResult(cx_common::Background(), rr);
      if (res && res->res()) return true;
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "the lister never took the result of frag " << f.fragid();
    return true;
  }

  bool Failing(const std::string& path) const {
    for (const auto& name : failing_) {
      if (path.size() >= name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0) return true;
    }
    return false;
  }
  const std::map<std::string, int>& Seen() const { return seen_; }

 private:
  std::string job_;
  std::set<std::string> failing_;
  std::unique_ptr<worker::api::listerclient::MigrationServiceClient> client_;
  std::map<std::string, int> seen_;
};

json LocalJob(const std::string& id, const std::string& root) {
  return json{{"JobId", id},           {"JobName", "e2e " + id}, {"LimitSpeed", 100},   {"LimitQPS", 50},
              {"Priority", 1},         {"SpeedLimitInfo", ""},   {"AgentInfo", ""},     {"JobStatus", "2"},
              {"SrcSecretId", "src-id"}, {"SrcSecretKey", "src-key-SECRET"}, {"DstSecretId", "dst-id"},
              {"DstSecretKey", "dst-key-SECRET"}, {"BucketType", "standard"}, {"SrcService", "Local"},
              {"SrcRegion", root},     {"SrcBucket", "local"},   {"MigrationRuleType", 0},
              {"DstBucket", "dst-1250000000"}, {"DstRegion", "ap-e2e"}};
}

// The object's body in the stand-in, or nullopt when it has none under that key.
std::optional<std::string> Object(const testing_vabo::Server& vabo, const std::string& key) {
  httplib::Client c("127.0.0.1", vabo.Port());
  auto res = c.Get(("/" + std::string(kBucket) + "/" + key).c_str());
  if (!res || res->status != 200) return std::nullopt;
  return res->body;
}

TEST_F(KevraneProcessTest, OneJobEndToEndWithAScriptedWorker) {
  const std::string job = "e2e-local-1";
  const std::string src = work_.Path("source");
  fs::create_directories(src);
  constexpr int kFiles = 10;
  for (int i = 0; i < kFiles; ++i) std::ofstream(src + "/f" + std::to_string(i) + ".bin") << std::string(100 + i, 'x');
  const std::set<std::string> failing = {"f3.bin", "f7.bin"};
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
  std::optional<std::string> list;
  ASSERT_TRUE(testing_support::PollUntil([&] { return (list = Object(*vabo_, "failFiles/" + job + ".csv")).has_value(); },
                                         std::chrono::seconds(20)));
  std::istringstream lines(*list);
  std::string header;
  std::getline(lines, header);
  EXPECT_EQ(header, "FileName,FileSize(B),FailureTime,FailureReason,UploadId");
  std::multiset<std::string> failed;
  for (std::string l; std::getline(lines, l);) {
    if (l.empty()) continue;
    // The first field is the listed key with its path escapes ("%2F" for "/").
    std::string name = l.substr(0, l.find(','));
    const size_t slash = name.rfind("%2F");
    failed.insert(slash == std::string::npos ? name : name.substr(slash + 3));
  }
  EXPECT_EQ(failed, (std::multiset<std::string>(failing.begin(), failing.end()))) << *list;
  // The job's store is gone once the job concluded.
  EXPECT_TRUE(testing_support::PollUntil([&] { return !fs::exists(work_.Path("run/state/agent_state/" + job)); },
                                         std::chrono::seconds(20)));
  k->Signal(SIGTERM);
  EXPECT_EQ(k->Wait(), 0) << k->Output();
  for (const char* secret : {"src-key-SECRET", "dst-key-SECRET", kSecretKey, kToken}) {
    EXPECT_EQ(k->Output().find(secret), std::string::npos) << secret << " in the log";
  }
}

}  // namespace
