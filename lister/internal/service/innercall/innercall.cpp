/*
 * Turns the control plane's job list into Task records and reports the worker channel addresses.
 * GetTasks makes the list call, sets aside jobs that are not ready or not readable, and hands each
 * remaining one to ConstructAllTaskInfo, which checks the fields, copies limits, state and
 * progress into the record, and deciphers the credentials last. Failures inside one job become log
 * records and skips, while a failed call is returned to the caller. The process-wide instance is
 * built on first use from the configuration and the logger given to SetProcessLogger, so that
 * logger has to be set before.
 */
#include "lister/internal/service/innercall/innercall.h"

#include <charconv>
#include <limits>
#include <mutex>
#include <optional>

#include "framework/cx_common/json.h"
#include "framework/cx_common/secret.h"
#include "framework/cx_common/utf8.h"
#include "lister/internal/service/apicall/apicall.h"
#include "lister/internal/service/models/task/jobinfo.h"
#include "lister/pkg/metrics/metrics.h"
#include "lister/tools/aesTool/aes_tool.h"
#include "quenlorcloud/common/http/json.h"

namespace lister::service::innercall {
namespace {

using cx_logger::ErrorField;
using cx_logger::Int;
using cx_logger::String;
using nlohmann::json;

// The whole text as a decimal number of type T; nullopt for empty text, anything around the
// digits or a number out of T's range.
template <typename T>
std::optional<T> ReadDecimal(const std::string& s) {
  // std::from_chars skips no blanks and takes no plus sign, so " 103" and "+7" fail at once. For
  // "103 " it stops after the 3 without an error, and only the comparison of r.ptr with the end of
  // the text refuses it.
  T v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Text that does not read becomes 0 here without a word, so "fast" gives 0. That suits an agent
// limit but not a job state, which is why JobStatusOf keeps the nullopt.
int64_t Decimal(const std::string& s) { return ReadDecimal<int64_t>(s).value_or(0); }

// The job state as the control plane lists it; nullopt when the text is no job state.
std::optional<int32_t> JobStatusOf(const std::string& s) { return ReadDecimal<int32_t>(s); }

// The fields construction reads; a description without one of them cannot be taken.
cx_common::Status CheckReadFields(const dravo::JobInfo& job) {
  // The names are gathered first, so one error lists every absent field, as in "job description
  // lacks JobId, Priority". They are the wire names, not the C++ member names. Presence alone is
  // checked: an empty text passes.
  std::vector<std::string> missing;
  auto need = [&](bool present, const char* key) {
    if (!present) missing.emplace_back(key);
  };
  need(job.JobID.has_value(), "JobId");
  need(job.LimitSpeed.has_value(), "LimitSpeed");
  need(job.LimitQPS.has_value(), "LimitQPS");
  need(job.Priority.has_value(), "Priority");
  need(job.SpeedLimitInfo.has_value(), "SpeedLimitInfo");
  need(job.AgentInfo.has_value(), "AgentInfo");
  need(job.JobStatus.has_value(), "JobStatus");
  need(job.SrcSecretID.has_value(), "SrcSecretId");
  need(job.SrcSecretKey.has_value(), "SrcSecretKey");
  need(job.DstSecretID.has_value(), "DstSecretId");
  need(job.DstSecretKey.has_value(), "DstSecretKey");
  if (missing.empty()) return cx_common::Ok();
  std::string list;
  for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
  return cx_common::Fail("job description lacks " + list);
}

// "LimitSpeed" megabits per second as bytes per second (x 1,048,576 / 8, that is x 131,072). A
// limit beyond the 64-bit range is clamped to its end rather than wrapped into a nonsense limit.
int64_t SpeedLimitOf(int64_t limit_speed, const cx_logger::Logger& log) {
  int64_t bytes = 0;
  // The builtin returns true on overflow and leaves the wrapped product in bytes, so the next line
  // must overwrite it. The factor is positive, so the sign of limit_speed alone tells which end
  // was passed. A limit of 100 gives 13,107,200.
  if (!__builtin_mul_overflow(limit_speed, int64_t{131072}, &bytes)) return bytes;
  bytes = limit_speed < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  log.Warn("LimitSpeed out of range, clamped", {Int("LimitSpeed", limit_speed), Int("SpeedLimit", bytes)});
  return bytes;
}

// ordered_json keeps the members in the order written here. The replace handler matters for the
// two text totals: with the default handler, dump throws on bytes that are not UTF-8.
std::string ProgressJson(const JobProgress& p) {
  return nlohmann::ordered_json{{"FileFailNumTotal", p.FileFailNumTotal},
                                {"FileFailSizeTotal", p.FileFailSizeTotal},
                                {"FileSuccessNumTotal", p.FileSuccessNumTotal},
                                {"FileSuccessSizeTotal", p.FileSuccessSizeTotal},
                                {"FileTotal", p.FileTotal},
                                {"FileSizeTotal", p.FileSizeTotal}}
      .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

cx_common::Result<JobProgress> DecodeJobProgress(std::string_view text) {
  namespace h = quenlorcloud::common::http;
  auto j = h::ParseJson(text);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return cx_common::Fail(std::string("job progress: expected an object, got ") + j->type_name());
  JobProgress p;
  // Each read runs only while the ones before it succeeded, so the first bad member decides the
  // error and the half-filled totals are dropped. An absent member is no error and keeps its
  // default, so a progress with only the success totals decodes.
  cx_common::Status st = h::ReadInt(*j, "FileFailNumTotal", p.FileFailNumTotal);
  if (st) st = h::ReadInt(*j, "FileFailSizeTotal", p.FileFailSizeTotal);
  if (st) st = h::ReadInt(*j, "FileSuccessNumTotal", p.FileSuccessNumTotal);
  if (st) st = h::ReadInt(*j, "FileSuccessSizeTotal", p.FileSuccessSizeTotal);
  if (st) st = h::ReadText(*j, "FileTotal", p.FileTotal);
  if (st) st = h::ReadText(*j, "FileSizeTotal", p.FileSizeTotal);
  if (!st) return std::unexpected(st.error());
  return p;
}

InnerApiCall::InnerApiCall(std::shared_ptr<dravo::Client> client, Options options)
    : client_(std::move(client)), opts_(std::move(options)) {
  // The clock is settled once here, so the timing code can use opts_.clock without testing for
  // null.
  opts_.clock = cx_common::OrSystemClock(std::move(opts_.clock));
}

std::chrono::nanoseconds InnerApiCall::Since(std::chrono::steady_clock::time_point start) const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(opts_.clock->Now() - start);
}

cx_common::Result<std::vector<TaskPtr>> InnerApiCall::GetTasks(const std::string& diversionId,
                                                               const cx_logger::Logger& logger) {
  auto req = std::make_shared<dravo::MAListMigrationJobsV2Request>();
  req->JobId = diversionId;
  logger.Info("MAListMigrationJobsV2 start", {String("diversionId", diversionId)});
  auto start = opts_.clock->Now();
  // This is the one place where the whole pass can fail. From here on a job is either taken or
  // skipped, and the result is a success even when no job is left.
  auto reply = client_->MAListMigrationJobsV2(req);
  // Observed before the reply is checked, so the duration of a failed call is recorded too.
  metrics::ObserveCall("GetTasks", "all", Since(start));
  if (!reply) return std::unexpected(reply.error());
  const auto& resp = *reply;
  // The reply's record masks the credentials, enciphered as they still are.
  logger.Info("MAListMigrationJobsV2 result", {String("resp", resp->ToJsonString()), String("diversionId", diversionId)});

  std::vector<TaskPtr> out;
  if (resp->Response) {
    // Runs before the test for an empty list, so a reply whose jobs were all refused still has
    // each of them logged and counted.
    for (const auto& refused : resp->Response->Refused) {
      // Its description does not read: the job stays as it is until a pass reads it.
      logger.Error("MAListMigrationJobsV2 job description undecodable, job left as it is until the next pass",
                   {Int("index", static_cast<int64_t>(refused.Index)),
                    refused.JobId ? String("jobId", *refused.JobId) : cx_logger::Null("jobId"), ErrorField(refused.Error)});
      metrics::CountError("GetTasks", "all");
    }
  }
  // A reply without "Response" is treated like an empty list: success with no records.
  if (!resp->Response || resp->Response->JobsInfo.empty()) {
    logger.Info("MAListMigrationJobsV2 JobsInfo is nil");
    return out;
  }
  for (auto& job : resp->Response->JobsInfo) {
    // An absent IsIncrease counts as 0, an ordinary job. An increase job without its source
    // information is merely early, so it is warned about but not counted as an error, and a later
    // pass can take it.
    if (job.IsIncrease.value_or(0) == 1 && job.IncrSrcInfo.value_or("").empty()) {
      logger.Warn("increase job is not ready", {String("job", dravo::MaskedJobInfo(job))});
      continue;
    }
    // Only a state that is present and unreadable is caught here. An absent one goes on to
    // ConstructAllTaskInfo, whose field check refuses the job as an error.
    if (job.JobStatus && !JobStatusOf(*job.JobStatus)) {
      // A state that does not read is unknown, not 0: acted on, it would have a held job (a
      // suspended one too) reported RUNNING. The job stays as it is until a pass reads its state.
      logger.Warn("JobStatus unreadable, job left as it is until the next pass",
                  {String("jobId", job.JobID.value_or("")), String("JobStatus", *job.JobStatus)});
      continue;
    }
    auto task = std::make_shared<Task>();
    cx_common::Status c = cx_common::Ok();
    try {
      // On success this also changes job: its credentials are clear text afterwards. Later log
      // records of the job must therefore go through MaskedJobInfo.
      c = ConstructAllTaskInfo(*task, job);
    } catch (const std::exception& e) {
      // One job that breaks its construction is that job's failure, not the pass's.
      c = cx_common::Fail(std::string("job construction failed: ") + e.what());
    }
    if (!c) {
      logger.Error("ConstructAllTaskInfo error", {ErrorField(c.error()), String("job", dravo::MaskedJobInfo(job))});
      metrics::CountError("GetTasks", "all");
      continue;
    }
    // Absent and empty differ here: a job with an empty BucketType is taken, one without the
    // member is dropped although its record is already built.
    if (!job.BucketType) {
      logger.Warn("MAListMigrationJobsV2 task has nil JobInfo.BucketType",
                  {String("task.JobInfo", dravo::MaskedJobInfo(job))});
      continue;
    }
    out.push_back(std::move(task));
  }
  return out;
}

// The order of steps matters. The field check comes first because the code below dereferences the
// optionals without asking again, and the credentials are replaced only after all four deciphered.
cx_common::Status InnerApiCall::ConstructAllTaskInfo(Task& task, dravo::JobInfo& job) {
  const std::string id = job.JobID.value_or("");
  // A missing id is logged as null, which tells it apart from an id that is present but empty.
  auto log = opts_.logger.With({job.JobID ? String("jobId", id) : cx_logger::Null("jobId")});
  log.Info("ConstructAllTaskInfo", {String("job", dravo::MaskedJobInfo(job))});
  if (auto st = CheckReadFields(job); !st) return st;

  // The record has no store yet: its setters keep the values in memory and report the missing
  // store, which is expected here.
  (void)task.SetId(id);
  (void)task.SetSpeedLimit(SpeedLimitOf(*job.LimitSpeed, log));
  (void)task.SetQpsLimit(*job.LimitQPS);
  (void)task.SetPriority(*job.Priority);
  (void)task.SetSpeedLimitInfo(*job.SpeedLimitInfo);

  if (!job.AgentInfo->empty()) {
    // With exceptions turned off, broken text yields a discarded value instead of a throw, so bad
    // agent information cannot end the construction.
    auto info = json::parse(*job.AgentInfo, nullptr, false);
    if (info.is_discarded() || !info.is_object()) {
      log.Error("json decode agent info error",
                {String("info", *job.AgentInfo), String("job", dravo::MaskedJobInfo(job)),
                 ErrorField(cx_common::Error(info.is_discarded() ? "invalid JSON" : "not a JSON object"))});
      metrics::CountError("ConstructAllTaskInfo", id);
      // An empty object stands in for the unusable text, so the lookup below finds nothing and the
      // job goes on without an agent limit.
      info = json::object();
    }
    if (auto it = info.find("LimitAgentSpeed"); it != info.end()) {
      // The limit counts only as text: "7" sets 7, while the number 5 is warned about and sets
      // nothing.
      if (it->is_string()) {
        (void)task.SetAgentSpeedLimit(Decimal(it->get<std::string>()));
      } else {
        log.Warn("failed to parse AgentInfo.LimitAgentSpeed", {String("LimitAgentSpeed", "")});
      }
    }
  }

  // GetTasks has already set such jobs aside, but this method can be called directly, so it
  // refuses them itself.
  const auto state = JobStatusOf(*job.JobStatus);
  if (!state) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                           "JobStatus is no job state: \"" + *job.JobStatus + "\"");
  }
  (void)task.SetState(*state);
  log.Info("ConstructAllTaskInfo", {Int("Status", *state)});

  // Progress is optional. When it does not decode, the failure is logged and counted, the existing
  // totals are left unset and the job is still taken.
  if (job.JobProgress && !job.JobProgress->empty()) {
    auto p = DecodeJobProgress(*job.JobProgress);
    if (!p) {
      log.Error("job progress convert object fail", {ErrorField(p.error())});
      metrics::CountError("ConstructAllTaskInfo", id);
    } else {
      (void)task.SetExistFileSuccessNum(p->FileSuccessNumTotal);
      (void)task.SetExistFileSuccessSize(p->FileSuccessSizeTotal);
      log.Info("ConstructAllTaskInfo", {String("JobProgress", ProgressJson(*p))});
    }
  }

  struct Secret {
    std::optional<std::string>* field;
    const char* message;
    const char* logField;
  } secrets[] = {
      {&job.SrcSecretID, "Decrypt srcSecretID err", "srcSecretID"},
      {&job.SrcSecretKey, "Decrypt srcSecretKey err", "SrcSecretKey"},
      {&job.DstSecretID, "Decrypt dstSecretId err", "dstSecretId"},
      {&job.DstSecretKey, "Decrypt dstSecretKey err", "dstSecretKey"},
  };
  // Clear texts wait here until the loop has passed all four. If the third fails, the first two
  // have not touched the description, which still holds its enciphered values.
  std::string clear[4];
  for (size_t i = 0; i < 4; ++i) {
    auto d = tools::aesTool::DecryptSecret(**secrets[i].field);
    // A key that does not match gives bytes, not text: the job cannot be described or stored.
    if (d && !cx_common::IsUtf8(*d)) d = cx_common::Fail("decrypted secret is not UTF-8 text");
    if (!d) {
      // Even enciphered, a credential stays out of the log: the cipher is weak.
      log.Error(secrets[i].message, {String(secrets[i].logField, std::string(cx_common::kSecretMask)), ErrorField(d.error())});
      return std::unexpected(d.error());
    }
    clear[i] = std::move(*d);
  }
  for (size_t i = 0; i < 4; ++i) *secrets[i].field = std::move(clear[i]);

  // Encoded after the replacement, so the description stored in the record carries the credentials
  // in clear text. The UTF-8 check above is what lets them be written as JSON.
  auto text = dravo::EncodeJobInfo(job);
  if (!text) return std::unexpected(text.error());
  auto desc = models::task::JobInfo::FromJson(*text);
  if (!desc) return std::unexpected(desc.error());
  (void)task.SetJobInfo(std::make_shared<const models::task::JobInfo>(std::move(*desc)));
  return cx_common::Ok();
}

cx_common::Result<std::vector<dravo::ChannelIp>> InnerApiCall::GetWorkerIpChannel() {
  auto req = std::make_shared<dravo::MADescribeChannelIpRequest>();
  if (auto st = req->FromJsonString("{}"); !st) {
    opts_.logger.Info("describeChannelIp FromJsonString err", {String("err", st.error().Text())});
    metrics::CountError("GetWorkerIpChannel", "all");
    return std::unexpected(st.error());
  }
  auto start = opts_.clock->Now();
  auto resp = client_->MADescribeChannelIp(req);
  metrics::ObserveCall("GetWorkerIpChannel", "all", Since(start));
  if (!resp) {
    metrics::CountError("GetWorkerIpChannel", "all");
    return std::unexpected(resp.error());
  }
  std::vector<dravo::ChannelIp> ips;
  if ((*resp)->Response) ips = (*resp)->Response->Ips;
  // An empty list is logged as an error but returned as a success, so callers have to handle zero
  // addresses.
  if (ips.empty()) opts_.logger.Error("DescribeChannelIp result ", {Int("The length of Ips", 0)});
  return ips;
}

namespace {
// Creating the static logger is thread-safe by itself, but assigning and copying it are not. Both
// happen under this mutex.
std::mutex process_logger_mu;
cx_logger::Logger& ProcessLogger() {
  static cx_logger::Logger logger;
  return logger;
}
}  // namespace

void SetProcessLogger(cx_logger::Logger logger) {
  std::lock_guard lock(process_logger_mu);
  ProcessLogger() = std::move(logger);
}

std::shared_ptr<InnerApiCall> GetInnerApiCall() {
  static std::once_flag once;
  static std::shared_ptr<InnerApiCall> call;
  // Concurrent first callers wait until the one running the lambda is done, then share its result.
  // If the lambda throws, the flag stays unset and the next caller tries again.
  std::call_once(once, [] {
    cx_logger::Logger logger;
    {
      // The lock covers just the copy and is released before the configuration is read and the
      // client is built. The instance keeps this copy, so a later SetProcessLogger does not reach
      // it.
      std::lock_guard lock(process_logger_mu);
      logger = ProcessLogger();
    }
    auto s = apicall::CloudSettingsFromConfig();
    call = std::make_shared<InnerApiCall>(apicall::BuildClient(s, nullptr, s.Scheme), InnerApiCall::Options{logger, nullptr});
    logger.Info("init inner api success", {apicall::CloudSettingsField(s)});
  });
  return call;
}

}  // namespace lister::service::innercall
