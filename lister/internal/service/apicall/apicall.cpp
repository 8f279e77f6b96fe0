/*
 * Turns each lister call to the control plane into a typed request, sends it through one shared
 * client and logs a failed call. Queries and the state and stop-reason reports are tried once; the
 * scan, slice, progress and upload-state reports go through Retry with up to three tries. The mode
 * and the pod unit reach the calls as function values in Options, so a progress report reads them
 * afresh. The process-wide instance is built once, on first use, from the configuration and the
 * logger set before then.
 */
#include "lister/internal/service/apicall/apicall.h"

#include <cctype>
#include <charconv>
#include <mutex>

#include "framework/cx_common/retry.h"
#include "framework/cx_common/secret.h"
#include "framework/cx_config/convert.h"
#include "framework/cx_config/cx_config.h"
#include "framework/fennic/local_endpoint.h"
#include "lister/internal/service/models/task/task.h"
#include "lister/pkg/metrics/metrics.h"
#include "quenlorcloud/common/errors/errors.h"

namespace lister::service::apicall {
namespace {

using cx_logger::ErrorField;
using cx_logger::Int;
using cx_logger::String;

// from_chars leaves v untouched when the text does not begin with a number or the number does not
// fit, so such a setting reads as 0. Parsing stops at the first character that cannot continue the
// number: "12ab" gives 12.
int64_t ConfigInt(std::string_view key) {
  std::string s = cx_config::ToText(cx_config::Get(key));
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// AsSDKError yields a value only for an error the service itself answered; an answer the client
// could not read, for one, yields none.
bool IsSDKError(const cx_common::Error& e) { return quenlorcloud::common::errors::AsSDKError(e).has_value(); }

// The failure record of a one-try call: the request only with an error the service answered.
void LogFailure(const cx_logger::Logger& log, std::string_view message, const std::string& req,
                const cx_common::Error& e) {
  if (IsSDKError(e)) {
    log.Error(message, {String("req", req), ErrorField(e)});
  } else {
    log.Error(message, {ErrorField(e)});
  }
}

// The tries of a report to the control plane: three, back to back.
cx_common::RetryPolicy ThreeTries() { return cx_common::RetryPolicy::Fixed(3, cx_common::Duration::zero()); }

}  // namespace

// After this the clock and both functions are non-null, which the calls rely on: they dereference
// and invoke them without a check. A member the caller has set is kept as it is.
Options WithDefaults(Options o) {
  o.clock = cx_common::OrSystemClock(std::move(o.clock));
  // The default is a function and not a stored number, so a changed configuration takes effect at
  // the next report without rebuilding ApiCall.
  if (!o.mode) o.mode = [] { return static_cast<int>(ConfigInt("listerInfo.Mode")); };
  if (!o.speedPodUnit) o.speedPodUnit = [] { return ConfigInt("global_conf.SpeedPodUnit"); };
  return o;
}

ApiCall::ApiCall(std::shared_ptr<dravo::Client> client, Options options)
    : client_(std::move(client)), opts_(WithDefaults(std::move(options))) {}

// Measures on the injected clock, so start must come from opts_.clock->Now() too; a time point
// from another clock would give a meaningless duration.
std::chrono::nanoseconds ApiCall::Since(std::chrono::steady_clock::time_point start) const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(opts_.clock->Now() - start);
}

// The only call here that is not about a job: its records carry no jobId, and it is neither timed
// nor counted in the metrics, which are labelled by job.
cx_common::Result<std::shared_ptr<dravo::DescribeAccountInfoResp>> ApiCall::DescribeAccountInfo() {
  auto req = std::make_shared<dravo::DescribeAccountInfoReq>();
  auto resp = client_->DescribeAccountInfo(req);
  if (!resp) {
    LogFailure(opts_.logger, "DescribeAccountInfo err", req->ToJsonString(), resp.error());
    return std::unexpected(resp.error());
  }
  opts_.logger.Info("DescribeAccountInfo", {String("response", (*resp)->ToJsonString())});
  return resp;
}

cx_common::Result<std::shared_ptr<dravo::DescribeTmpSecretResp>> ApiCall::DescribeTmpSecret(const std::string& jobId) {
  auto log = opts_.logger.With({String("jobId", jobId)});
  auto req = std::make_shared<dravo::DescribeTmpSecretReq>();
  req->JobId = jobId;
  log.Info("DescribeTmpSecret", {String("req", req->ToJsonString())});
  auto start = opts_.clock->Now();
  auto resp = client_->DescribeTmpSecret(req);
  // Observed before the result is looked at, so failed calls are in the histogram as well as
  // successful ones.
  metrics::ObserveCall("DescribeTmpSecret", jobId, Since(start));
  if (!resp) {
    LogFailure(log, "DescribeTmpSecret err", req->ToJsonString(), resp.error());
    metrics::CountError("DescribeTmpSecret", jobId);
    return std::unexpected(resp.error());
  }
  // The credentials are masked in the record's JSON, enciphered or not.
  log.Info("DescribeTmpSecret", {String("response", (*resp)->ToJsonString())});
  return resp;
}

// Succeeds only when the answer carries a status that is a whole decimal number fitting int32_t.
// Callers can tell the two kinds of failure apart: a failed call keeps its own error, an
// unreadable answer has kind kNotFound.
cx_common::Result<int32_t> ApiCall::GetStatus(const std::string& jobId) {
  auto log = opts_.logger.With({String("jobId", jobId)});
  auto req = std::make_shared<dravo::MADescribeJobInfoRequest>();
  req->JobId = jobId;
  log.Info("GetStatus MADescribeJobInfo", {String("req", req->ToJsonString())});
  auto start = opts_.clock->Now();
  auto resp = client_->MADescribeJobInfo(req);
  metrics::ObserveCall("GetStatus", jobId, Since(start));
  if (!resp) {
    LogFailure(log, "GetStatus MADescribeJobInfo err", req->ToJsonString(), resp.error());
    metrics::CountError("GetStatus", jobId);
    return std::unexpected(resp.error());
  }
  log.Info("GetStatus MADescribeJobInfo", {String("response", (*resp)->ToJsonString())});
  // An answer that holds no readable state says nothing about the job; reading it as state 0
  // would conclude a job the control plane still runs.
  const auto noState = [&](const char* why) {
    // The call itself went through, so the failure branch above did not count it; an unreadable
    // answer is counted as an error here.
    metrics::CountError("GetStatus", jobId);
    return cx_common::Fail(cx_common::ErrorKind::kNotFound, std::string("job state unknown: ") + why);
  };
  if (!(*resp)->Response || !(*resp)->Response->JobInfo) return noState("the answer holds no job information");
  const auto& status = (*resp)->Response->JobInfo->Status;
  if (!status) return noState("the answer holds no status");
  int32_t v = 0;
  auto [p, ec] = std::from_chars(status->data(), status->data() + status->size(), v);
  // Checking p against the end refuses trailing text: for "5x" from_chars reads 5 and stops at the
  // x. ec refuses text such as "x5" and values too large for int32_t.
  if (status->empty() || ec != std::errc() || p != status->data() + status->size()) {
    return noState("the status is not a number");
  }
  return v;
}

// Three outcomes must stay distinct: the description, nullopt for a job that is not listed, and an
// error. Returning nullopt for a job whose description could not be decoded would tell the caller
// that the job is gone.
cx_common::Result<std::optional<dravo::JobInfo>> ApiCall::GetTask(const std::string& jobId) {
  auto log = opts_.logger.With({String("jobId", jobId)});
  auto req = std::make_shared<dravo::MAListMigrationJobsV2Request>();
  req->JobId = jobId;
  log.Info("GetTask MAListMigrationJobsV2", {String("req", req->ToJsonString())});
  auto start = opts_.clock->Now();
  auto resp = client_->MAListMigrationJobsV2(req);
  metrics::ObserveCall("GetTask", jobId, Since(start));
  if (!resp) {
    LogFailure(log, "GetTask MAListMigrationJobsV2 err", req->ToJsonString(), resp.error());
    metrics::CountError("GetTask", jobId);
    return std::unexpected(resp.error());
  }
  log.Info("GetTask MAListMigrationJobsV2", {String("response", (*resp)->ToJsonString())});
  if (!(*resp)->Response) return std::optional<dravo::JobInfo>();
  // The answer may hold entries of other jobs or entries without an id, so each one is compared.
  // The match is exact, upper and lower case included.
  for (const auto& job : (*resp)->Response->JobsInfo) {
    if (job.JobID && *job.JobID == jobId) return std::optional<dravo::JobInfo>(job);
  }
  // Listed, but its description does not read: that is no answer that the job is not listed.
  for (const auto& refused : (*resp)->Response->Refused) {
    if (refused.JobId == jobId) {
      metrics::CountError("GetTask", jobId);
      return cx_common::Fail("job description undecodable: " + refused.Error.Text());
    }
  }
  return std::optional<dravo::JobInfo>();
}

// The request is built once and sent again unchanged on each try. After the third failure the
// caller gets the error of the last try.
cx_common::Status ApiCall::ReportJobScanInfo(const std::string& jobId, int64_t fitNum, int64_t scanNum) {
  auto log = opts_.logger.With({String("jobId", jobId)});
  log.Info("ApiCall.ReportJobScanInfo", {Int("fitNum", fitNum), Int("scanNum", scanNum)});
  auto req = std::make_shared<dravo::MAReportJobScanInfoReq>();
  req->JobId = jobId;
  // The counts go out as decimal text: 7 is sent as "7".
  req->FitNum = std::to_string(fitNum);
  req->ScanNum = std::to_string(scanNum);
  return cx_common::Retry(cx_common::Background(), *opts_.clock, ThreeTries(), [&](int attempt) -> cx_common::Status {
    // Taken inside the try, so each try is its own observation; three failed tries add three to
    // the histogram count and three to the error count.
    auto start = opts_.clock->Now();
    auto resp = client_->MAReportJobScanInfo(req);
    metrics::ObserveCall("ReportJobScanInfo", jobId, Since(start));
    if (resp) {
      log.Info("MAReportJobScanInfo", {String("response", (*resp)->ToJsonString())});
      return cx_common::Ok();
    }
    // attempt starts at 1, so the logged count is the number of tries that failed before this one:
    // 0, 1, 2.
    log.Error("MAReportJobScanInfo err, retry times", {ErrorField(resp.error()), Int("count", attempt - 1)});
    metrics::CountError("ReportJobScanInfo", jobId);
    return cx_common::Fail(resp.error());
  });
}

// Works as ReportJobScanInfo does: one request, up to three tries, each timed and each failure
// counted, with the last error returned when all fail.
cx_common::Status ApiCall::ReportJobSliceInfo(const std::string& jobId, const std::string& jobName, int64_t pidNum,
                                              int64_t fileNum, int64_t size) {
  auto log = opts_.logger.With({String("jobId", jobId)});
  log.Info("ApiCall.ReportJobSliceInfo", {Int("pidNum", pidNum), Int("fileNum", fileNum), Int("size", size)});
  auto req = std::make_shared<dravo::MAReportJobSliceInfoRequest>();
  req->JobId = jobId;
  req->JobName = jobName;
  req->PidNum = std::to_string(pidNum);
  req->FileNum = std::to_string(fileNum);
  req->Size = std::to_string(size);
  return cx_common::Retry(cx_common::Background(), *opts_.clock, ThreeTries(), [&](int attempt) -> cx_common::Status {
    auto start = opts_.clock->Now();
    auto resp = client_->MAReportJobSliceInfo(req);
    metrics::ObserveCall("ReportJobSliceInfo", jobId, Since(start));
    if (resp) {
      log.Info("MAReportJobSliceInfo", {String("response", (*resp)->ToJsonString())});
      return cx_common::Ok();
    }
    log.Error("MAReportJobSliceInfo err, retry times", {ErrorField(resp.error()), Int("count", attempt - 1)});
    metrics::CountError("ReportJobSliceInfo", jobId);
    return cx_common::Fail(resp.error());
  });
}

// One try only, so a failure goes straight back to the caller, who decides whether to report
// again.
cx_common::Status ApiCall::ReportJobStopReason(const std::string& jobId, const std::string& stopReason) {
  auto log = opts_.logger.With({String("jobId", jobId)});
  log.Info("ApiCall.ReportJobStopReason", {String("stopReason", stopReason)});
  auto req = std::make_shared<dravo::ReportJobStopReasonReq>();
  req->JobId = jobId;
  req->StopReason = stopReason;
  log.Info("ReportJobStopReason", {String("req", req->ToJsonString())});
  auto start = opts_.clock->Now();
  auto resp = client_->ReportJobStopReason(req);
  metrics::ObserveCall("ReportJobStopReason", jobId, Since(start));
  if (!resp) {
    LogFailure(log, "ReportJobStopReason err", req->ToJsonString(), resp.error());
    metrics::CountError("ReportJobStopReason", jobId);
    return cx_common::Fail(resp.error());
  }
  log.Info("ReportJobStopReason", {String("response", (*resp)->ToJsonString())});
  return cx_common::Ok();
}

// Sends the job's totals and one entry per worker that has results. In mode 1 with at least one
// worker a heart report follows, and its outcome alone is returned; in other cases the outcome of
// the progress report is.
bool ApiCall::ReportTaskProgress(models::task::Task& task, const cx_logger::Logger&) {
  const std::string jobId = task.Id();
  auto log = opts_.logger.With({String("jobId", jobId)});
  std::vector<dravo::AgentWorkerInfo> workers;
  const int64_t podUnit = opts_.speedPodUnit();
  task.AgentIpTaskResultMap.Range([&](const std::string& ip, const std::shared_ptr<models::task::AgentTaskResult>& r) {
    // Returning true goes on to the next entry; false here would end the walk and drop the
    // remaining workers.
    if (ip.empty() || !r) return true;
    dravo::AgentWorkerInfo w;
    w.Ip = ip;
    w.Port = "0";
    w.AgentStatus = 1;
    // The grant the bandwidth allocator keeps for the worker in the job; the pod unit when none.
    auto grant = task.WorkSpeedInfo.Load(ip);
    // Integer division rounds down to whole millions: a grant of 25'000'000 is sent as 25, and
    // anything below 1'000'000 as 0.
    w.LimitSpeed = (grant ? grant->SpeedLimit : podUnit) / 1'000'000;
    w.FileSuccessNumTotal = r->BaseInfo->SuccessfulFileNum.load();
    w.FileSuccessSizeTotal = r->BaseInfo->SuccessfulSize.load();
    w.FileFailNumTotal = r->BaseInfo->FailedFileNum.load();
    w.FileFailSizeTotal = r->BaseInfo->FailedSize.load();
    workers.push_back(std::move(w));
    return true;
  });

  const int64_t okNum = task.SuccessfulFileNum(), okSize = task.SuccessfulSize();
  const int64_t failNum = task.FailedFileNum(), failSize = task.FailedSize();
  // The pair comes size first, the reverse of the count-then-size order used around it; swapping
  // the names would compile and send wrong totals.
  const auto [existSize, existNum] = task.GetExistingStat();
  log.Info("ReportTaskProgress", {Int("SuccessfulFileNum", okNum), Int("SuccessfulSize", okSize),
                                  Int("ExistFileSuccessNum", existNum), Int("FailedFileNum", failNum),
                                  Int("FailedSize", failSize), Int("ExistFileSuccessSize", existSize)});

  auto req = std::make_shared<dravo::MAReportJobProgressRequest>();
  req->JobId = jobId;
  // Files that already existed count as successes: 5 transferred and 2 existing give 7, with 500
  // and 20 bytes giving 520. The fields are filled by position: success count, success size,
  // failure count, failure size.
  req->Summary = dravo::WorkerSummary{okNum + existNum, okSize + existSize, failNum, failSize};
  // A copy, because the heart report below still needs the list and tests whether it is empty.
  req->WorkersInfo = workers;

  // The pause lets the latest frag results reach the counters before the totals go out;
  // the histogram counts it in.
  auto start = opts_.clock->Now();
  opts_.clock->SleepFor(nullptr, std::chrono::milliseconds(70));
  // start is not reset between tries, so the time observed for a second or third try also holds
  // the pause and the tries before it.
  const bool ok = cx_common::Retry(cx_common::Background(), *opts_.clock, ThreeTries(), [&](int attempt) -> cx_common::Status {
                    auto resp = client_->MAReportJobProgress(req);
                    metrics::ObserveCall("ReportJobProgress", jobId, Since(start));
                    if (resp) {
                      log.Info("MAReportJobProgress", {String("resp", (*resp)->ToJsonString())});
                      return cx_common::Ok();
                    }
                    log.Error("MAReportJobProgress err, retry times",
                              {String("req", req->ToJsonString()), ErrorField(resp.error()), Int("count", attempt - 1)});
                    return cx_common::Fail(resp.error());
                  }).has_value();

  // A job without workers has nothing to put in a heart report, so none is sent and the progress
  // outcome stands even in mode 1.
  if (opts_.mode() == 1 && !workers.empty()) {
    auto heart = std::make_shared<dravo::MAReportJobHeartRequest>();
    heart->JobId = jobId;
    heart->WorkersInfo = std::move(workers);
    // Sent once, even when all three progress tries failed. Success here makes the whole report
    // succeed, and failure makes it fail although the progress went through.
    auto resp = client_->MAReportJobHeart(heart);
    if (!resp) log.Error("MAReportJobHeart err", {String("req", heart->ToJsonString()), ErrorField(resp.error())});
    return resp.has_value();
  }
  return ok;
}

// Up to three tries, timed one by one. The caller learns only whether one of them succeeded; the
// error text does not leave this method.
bool ApiCall::ReportTaskResultUploadState(const std::string& jobId, const std::string& state) {
  auto req = std::make_shared<dravo::MAReportJobResultStoreStatusReq>();
  req->JobId = jobId;
  req->Status = state;
  return cx_common::Retry(cx_common::Background(), *opts_.clock, ThreeTries(), [&](int attempt) -> cx_common::Status {
           auto start = opts_.clock->Now();
           auto resp = client_->MAReportJobResultStoreStatus(req);
           metrics::ObserveCall("ReportTaskResultUploadState", jobId, Since(start));
           if (resp) {
             opts_.logger.Info("ReportTaskResultUploadState success", {String("resp", (*resp)->ToJsonString())});
             return cx_common::Ok();
           }
           opts_.logger.Error("ReportTaskResultUploadState err. retry times", {Int("count", attempt - 1)});
           return cx_common::Fail(resp.error());
         })
      .has_value();
}

// The error and the bool answer different questions: an error means the call failed, false means
// the control plane answered and refused the state. Callers must check both.
cx_common::Result<bool> ApiCall::ReportTaskState(const std::string& jobId, const std::string& state) {
  auto log = opts_.logger.With({String("jobId", jobId)});
  log.Info("ReportTaskState request", {String("taskState", state)});
  auto req = std::make_shared<dravo::MAReportJobStatusRequest>();
  req->JobId = jobId;
  req->Status = state;
  log.Info("ReportTaskState MAReportJobStatus", {String("req", req->ToJsonString())});
  auto start = opts_.clock->Now();
  auto resp = client_->MAReportJobStatus(req);
  metrics::ObserveCall("ReportTaskState", jobId, Since(start));
  if (!resp) {
    LogFailure(log, "ReportTaskState MAReportJobStatus err", req->ToJsonString(), resp.error());
    metrics::CountError("ReportTaskState", jobId);
    return std::unexpected(resp.error());
  }
  // The control plane answers a state it refuses with a result code other than "0"; a reply
  // that carries no code refuses nothing.
  const auto& result = (*resp)->Response ? (*resp)->Response->Result : std::nullopt;
  // Accepted when there is no response body, no result, no code or an empty code, and for "0".
  // Other codes refuse, so "1" and "FailedOperation.JobIsFinal" both give false.
  return !result || !result->Code || result->Code->empty() || *result->Code == "0";
}

bool IsLoopbackHost(std::string_view host) { return fennic::IsLoopbackHost(host); }

// Scheme starts as HTTPS and changes only when both conditions hold, so a misspelt or empty
// setting, or a host that is not loopback, leaves it there.
CloudSettings CloudSettingsFromConfig() {
  CloudSettings s{cx_config::ToText(cx_config::Get("quenlor_cloud.SecretId")),
                  cx_config::ToText(cx_config::Get("quenlor_cloud.SecretKey")),
                  cx_config::ToText(cx_config::Get("quenlor_cloud.Host"))};
  std::string scheme = cx_config::ToText(cx_config::Get("quenlor_cloud.Scheme"));
  // Makes "http" and "HTTP" equal for the comparison. The cast to unsigned char is required, since
  // toupper is undefined for negative char values.
  for (auto& ch : scheme) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (scheme == "HTTP" && IsLoopbackHost(s.Host)) s.Scheme = "HTTP";
  return s;
}

cx_logger::Field CloudSettingsField(const CloudSettings& s) {
  return cx_logger::Object("conf", {String("SecretId", s.SecretId),
                                    String("SecretKey", cx_common::MaskIfSecret("SecretKey", s.SecretKey)),
                                    String("Host", s.Host), String("Scheme", s.Scheme)});
}

// The scheme is taken from the argument and not from s.Scheme, so a caller who wants the
// configured one has to pass it, as BuildProcessApiCall does.
std::shared_ptr<dravo::Client> BuildClient(const CloudSettings& s, fennic::TransportPtr transport,
                                           const std::string& scheme) {
  auto profile = quenlorcloud::common::profile::ListerProfile(s.Host);
  profile->HttpProfile->Scheme = scheme;
  auto c = dravo::NewClient(quenlorcloud::common::Credential(s.SecretId, s.SecretKey), "", profile,
                            std::move(transport));
  return *c;  // NewClient never fails
}

namespace {
// Guards the logger that ProcessLogger returns; both users of that function hold it while they
// read or assign.
std::mutex process_logger_mu;
// A function-local static is constructed on first use, so SetProcessLogger works even when called
// during static initialisation of another source file.
cx_logger::Logger& ProcessLogger() {
  static cx_logger::Logger logger;
  return logger;
}

std::shared_ptr<ApiCallIf> BuildProcessApiCall() {
  static std::once_flag once;
  static std::shared_ptr<ApiCallIf> call;
  // Concurrent first callers wait until the one build is done and then share its result. If the
  // build throws, the flag stays unset and the next call tries again.
  std::call_once(once, [] {
    CloudSettings s = CloudSettingsFromConfig();
    Options o;
    {
      std::lock_guard lock(process_logger_mu);
      // The logger is copied at this moment, so a later SetProcessLogger does not reach the
      // instance already built.
      o.logger = ProcessLogger();
    }
    call = std::make_shared<ApiCall>(BuildClient(s, nullptr, s.Scheme), o);
    o.logger.Info("init ApiCall success", {CloudSettingsField(s)});
  });
  return call;
}
}  // namespace

// Takes effect only for an instance not built yet.
void SetProcessLogger(cx_logger::Logger logger) {
  std::lock_guard lock(process_logger_mu);
  ProcessLogger() = std::move(logger);
}

// A plain variable without a lock: replace it only while no other thread may be calling it.
std::function<std::shared_ptr<ApiCallIf>()> GetApiCall = BuildProcessApiCall;

}  // namespace lister::service::apicall
