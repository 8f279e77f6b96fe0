// The fixture of the result-file tests: the vabo stand-in (signed requests over loopback) with
// the default client pointed at it, the control-plane stand-in behind the lister's calls, a job
// store directory of the test's own registry, the two upload tables, and a step clock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/migrate_rpc_lister.pb.h"
#include "framework/cx_common/clock.h"
#include "framework/cx_common/json.h"
#include "framework/fennic/curl_transport.h"
#include "lister/internal/service/apicall/apicall.h"
#include "lister/internal/service/taskupload/taskupload.h"
#include "lister/internal/service/vabocall/vabocall.h"
#include "lister/pkg/defaultVaboClient/default_vabo_client.h"
#include "lister/pkg/jobstore/db.h"
#include "lister/pkg/metrics/metrics.h"
#include "lister/pkg/resultfile/rows.h"
#include "testing/cloudapi/controlplane.h"
#include "testing/support/log_sink.h"
#include "testing/support/temp_dir.h"
#include "testing/support/to_peer_testing.h"
#include "testing/vabo/standin.h"
#include "trelkit/multipart.h"
#include "trelkit/reader.h"

namespace lister::service::vabocall {

inline constexpr char kKeyId[] = "AKIDresultfiles";
inline constexpr char kSecret[] = "result-files-secret-key";
inline constexpr char kBucket[] = "results-1250000009";
inline constexpr char kFormBucket[] = "forms-1250000010";  // the report form's own bucket
inline constexpr char kCpId[] = "cp-id";
inline constexpr char kCpKey[] = "cp-key-for-tests";

class RefusingTransport final : public fennic::Transport {
 public:
  cx_common::Result<fennic::Response> Send(fennic::Request) override { return cx_common::Fail("no peer"); }
};

// The host contains "test", so Init skips the account query; the fixture's Deps carry no
// control-plane client, and that query would be retried without end. Region and bucket are both
// set, so Init takes them as they are and signs with the key pair above.
inline defaultVaboClient::Settings ResultSettings() {
  defaultVaboClient::Settings s;
  s.host = "dravo.test.local";
  s.region = "ap-guangzhou";
  s.bucket = kBucket;
  s.secretId = kKeyId;
  s.secretKey = kSecret;
  s.exRegion = "ap-beijing";
  s.exBucket = kFormBucket;
  s.exSecretId = kKeyId;
  s.exSecretKey = kSecret;
  return s;
}

inline ::testing_vabo::FaultSpec Failing(std::string method, std::string path, int times, int status,
                                         std::string code = "") {
  ::testing_vabo::FaultSpec f;
  f.method = std::move(method);
  f.path = std::move(path);
  f.times = times;
  f.status = status;
  f.code = std::move(code);
  return f;
}

// The callback runs last, on a fault whose method, path and times are already filled, so it can
// add fields or override those three.
inline ::testing_vabo::FaultSpec Faulting(std::string method, std::string path, int times,
                                          const std::function<void(::testing_vabo::FaultSpec&)>& set) {
  ::testing_vabo::FaultSpec f;
  f.method = std::move(method);
  f.path = std::move(path);
  f.times = times;
  set(f);
  return f;
}

// Removes each double quote in the text, not just an outer pair: "a""b" becomes ab.
inline std::string Unquoted(std::string s) {
  std::erase(s, '"');
  return s;
}

class ResultFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::lister::metrics::RegisterListerMetrics(); }

  void SetUp() override { Start(); }
  void TearDown() override {
    // Every client on the stand-in's connections goes before the stand-in stops.
    defaultVaboClient::Deps idle;
    idle.transport = std::make_shared<RefusingTransport>();
    defaultVaboClient::Init(ResultSettings(), idle);
  }

  void Start() {
    ::testing_vabo::Options o;
    o.credentials = {{kKeyId, kSecret}};
    auto s = ::testing_vabo::Server::Start(o);
    // A fatal failure returns from Start only. Under SetUp the test body is then skipped, but
    // after Reset the test goes on, with vabo_ null.
    ASSERT_TRUE(s) << s.error().Text();
    vabo_ = std::move(*s);
    defaultVaboClient::Deps d;
    d.transport = std::make_shared<testing_support::ToPeer>(vabo_->Endpoint());
    defaultVaboClient::Init(ResultSettings(), d);

    testing_cloudapi::ControlPlane::Options co;
    co.secrets = {{kCpId, kCpKey}};
    co.cipher_key = "cipher-key-12345";
    cp_ = std::make_unique<testing_cloudapi::ControlPlane>(co);
    apicall::Options ao;
    ao.logger = logger_;
    ao.clock = clock_;
    ao.mode = [] { return 0; };
    ao.speedPodUnit = [] { return int64_t{10'000'000}; };
    api_ = std::make_shared<apicall::ApiCall>(apicall::BuildClient({kCpId, kCpKey, cp_->endpoint()}, nullptr, "HTTP"),
                                              ao);

    dir_ = std::make_unique<testing_support::TempDir>("resultfiles");
    registry_ = std::make_unique<jobstore::DBRegistry>();
    // Cleared here because an earlier case may have left it set; Reset does not touch it itself.
    refuseWrites_ = false;
    // The tables open stores through the refusable source, while the fixture's own readers use
    // Stores. A test can therefore inspect a store while the tables are being refused.
    fail_.SetStoreSource(TableStores());
    fail_.SetLogger(logger_);
    report_.SetStoreSource(TableStores());
    report_.SetLogger(logger_);
    // Built last, because its options point at the tables prepared above.
    call_ = std::make_unique<DravoVaboCall>(BaseOptions());
  }

  // A case of a table starts from nothing: a new stand-in, control plane, store and tables.
  void Reset() {
    call_.reset();
    fail_.Reset();
    report_.Reset();
    registry_->CloseAllDB();
    registry_.reset();
    TearDown();
    vabo_.reset();
    cp_.reset();
    // These three values repeat the member initialisers at the end of the class; a default changed
    // there must be changed here too.
    partSize_ = 1 << 21;
    reportEnable_ = false;
    reportPrefix_ = "forms";
    Start();
  }

  // The callbacks capture this and the tables are passed as plain pointers, so an object built
  // from these options must not outlive the fixture.
  Options BaseOptions() {
    Options o;
    // Reads the members at the time of the call, so a test can change the part size or the report
    // switches after call_ is built.
    o.settings = [this] { return Settings{partSize_, reportEnable_, reportPrefix_}; };
    o.api = [this] { return std::static_pointer_cast<apicall::ApiCallIf>(api_); };
    o.clock = clock_;
    o.failTable = &fail_;
    o.reportTable = &report_;
    o.logger = logger_;
    return o;
  }

  taskupload::StoreSource Stores() {
    return [this](const std::string& job) -> cx_common::Result<jobstore::StorePtr> {
      return registry_->DBOpen(dir_->path() + "/" + job);
    };
  }
  // The job store as the tables find it: refused while refuseWrites_ is set, as a store that
  // cannot be opened or written is.
  taskupload::StoreSource TableStores() {
    return [this](const std::string& job) -> cx_common::Result<jobstore::StorePtr> {
      // The flag is checked at each open, so setting it affects tables that already hold this
      // source.
      if (refuseWrites_) return cx_common::Fail("job store refuses writes");
      return Stores()(job);
    };
  }
  jobstore::StorePtr Store(const std::string& job) {
    auto s = Stores()(job);
    // A store that does not open is recorded as a non-fatal failure, and the caller gets null.
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : nullptr;
  }
  std::vector<std::string> StoreKeys(const std::string& prefix) {
    std::vector<std::string> out;
    // Reads job "J" only. Returning true carries the scan on to the next key.
    auto st = Store("J")->Scan(prefix, [&](std::string_view k, std::string_view) {
      out.emplace_back(k);
      return true;
    });
    EXPECT_TRUE(st);
    return out;
  }

  // Fields stay empty when the store has no entry for the job.
  struct Reread {
    std::string AccumulatePart, name, uploadId;
  };
  Reread Reloaded(const std::string& marker, const std::string& job) {
    // Reads the saved state from the store and not from the live table, so the result is what a
    // restarted process would find. The marker, "Fail" or "Report", selects the table.
    auto b = taskupload::LoadUploadBackupFromStore(*Store(job), marker, job);
    EXPECT_TRUE(b) << b.error().Text();
    Reread r;
    if (!b) return r;
    // The name and the upload details sit in separate maps, so a job can have one without the
    // other.
    if (auto it = b->FilePathMap.find(job); it != b->FilePathMap.end()) r.name = it->second;
    if (auto it = b->UploadInfoMap.find(job); it != b->UploadInfoMap.end()) {
      r.AccumulatePart = it->second.AccumulatePart;
      r.uploadId = it->second.UploadId;
    }
    return r;
  }

  // A restart: a fresh failed-file table loaded from the job's store, and a writer on it that
  // completes the failed-file list.
  cx_common::Status CompleteAfterRestart(const std::string& job) {
    auto b = taskupload::LoadUploadBackupFromStore(*Store(job), "Fail", job);
    if (!b) return cx_common::Fail(b.error());
    // Uses Stores, so refuseWrites_ does not affect the restarted table. It is declared before the
    // writer that points at it and so outlives that writer.
    taskupload::taskUploadServiceImpl fresh("Fail", Stores());
    fresh.LoadUploadBackup(*b);
    Options o = BaseOptions();
    o.failTable = &fresh;
    DravoVaboCall next(o);
    return next.EndReportFailedFiles(client(), job);
  }

  DravoVaboCall& call() { return *call_; }
  // Asks for the current client on each call, so a replacement made during the test is picked up.
  trelkit::ClientPtr client() { return defaultVaboClient::GetClient(); }
  ::testing_vabo::Server& vabo() { return *vabo_; }
  testing_support::LogSink& logs() { return *sink_; }
  void Fault(::testing_vabo::FaultSpec f) { ASSERT_TRUE(vabo_->AddFault(std::move(f))); }

 public:
  // A frag result of the job with one failed file per (key, reason).
  static api::FragResult Result(const std::string& job, int64_t fragId,
                                const std::vector<std::pair<std::string, std::string>>& failed) {
    api::FragResult r;
    r.set_taskid(job);
    r.set_fragid(fragId);
    int64_t i = 0;
    for (const auto& [key, reason] : failed) {
      // The map is keyed by position, so repeated paths stay separate: {a, x} and {a, y} become
      // entries 0 and 1, and the failed count is 2.
      api::File& f = (*r.mutable_failedfiles())[i++];
      f.set_fullpath(key);
      f.set_size(100);
      f.set_failedreason(reason);
    }
    r.set_failednum(static_cast<int64_t>(failed.size()));
    return r;
  }
 protected:
  // The failed-file row of one such file as written now.
  std::string Row(const std::string& key, const std::string& reason) {
    // Uses the clock's present time, so it equals a row written earlier only while the clock is
    // still in the same minute.
    return resultfile::DumpFailedFile(Result("J", 0, {{key, reason}}), clock_->WallNow());
  }

  std::vector<std::string> Statuses(const std::string& job) {
    std::vector<std::string> out;
    for (const auto& r : cp_->Reports("MAReportJobResultStoreStatus")) {
      // Parsing without exceptions turns a malformed body into a non-object value, which the next
      // line skips.
      auto j = nlohmann::json::parse(r.body, nullptr, false);
      if (j.is_object() && j.value("JobId", "") == job) out.push_back(j.value("Status", ""));
    }
    return out;
  }
  std::vector<trelkit::Object> Parts(const std::string& name, const std::string& uploadId) {
    auto r = client()->Object.ListParts(cx_common::Background(), name, uploadId);
    // An error also yields an empty list; the recorded failure is what tells it from an upload
    // without parts.
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    return r ? r->Result.Parts : std::vector<trelkit::Object>();
  }
  std::string Object(const std::string& name, trelkit::ClientPtr from = nullptr) {
    auto r = (from ? from : client())->Object.Get(cx_common::Background(), name);
    // A failed read comes back as its error text in angle brackets and does not fail the test, so
    // a comparison shows the reason and an absent object can be an expected outcome.
    if (!r) return "<" + r.error().Text() + ">";
    auto body = fennic::ReadAll(*(*r)->Body, 1 << 26);
    return body ? *body : "<" + body.error().Text() + ">";
  }
  void PutObject(const std::string& name, std::string body) {
    auto r = client()->Object.Put(cx_common::Background(), name, std::make_shared<trelkit::StringReader>(std::move(body)));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }

  std::shared_ptr<testing_support::LogSink> sink_ = std::make_shared<testing_support::LogSink>();
  cx_logger::Logger logger_ = cx_logger::NewConsoleLogger(sink_);
  // Rows carry the wall time to the minute: the clock starts on a whole minute, and the pauses
  // of one test stay well inside it.
  static constexpr std::chrono::seconds kStart{1767323040};
  // The start value is 29455384 times 60, so pauses adding up to 59 s keep the minute unchanged.
  // The API client, the writer and Row share this clock.
  std::shared_ptr<cx_common::StepClock> clock_ = std::make_shared<cx_common::StepClock>(cx_common::WallTime(kStart));
  std::unique_ptr<::testing_vabo::Server> vabo_;
  std::unique_ptr<testing_cloudapi::ControlPlane> cp_;
  std::shared_ptr<apicall::ApiCall> api_;
  std::unique_ptr<testing_support::TempDir> dir_;
  std::unique_ptr<jobstore::DBRegistry> registry_;
  taskupload::taskUploadServiceImpl fail_{"Fail"};
  taskupload::taskUploadServiceImpl report_{"Report"};
  std::unique_ptr<DravoVaboCall> call_;
  int64_t partSize_ = 1 << 21;
  std::atomic<bool> refuseWrites_{false};
  bool reportEnable_ = false;
  std::string reportPrefix_ = "forms";
};

}  // namespace lister::service::vabocall
