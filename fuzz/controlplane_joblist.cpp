// The control plane's answer to the job list (MAListMigrationJobsV2): the bytes are the answer's
// body. It is decoded as the cloud API client decodes an answer (its error forms, then the
// record), and it is then taken through the lister's own handling over its client: the job
// list fetch (InnerApiCall::GetTasks), which deciphers each job's secrets and builds the job
// records.
//
// What must hold: no crash, no sanitizer report, no exception out of the decoding; an answer
// that does not decode, and a fetch that fails, is an error with a text; the fetch fails
// exactly when the decoding does; a listed job that does not decode is refused alone, with an
// error text; each decoded job description encodes and decodes back to itself, and the log
// form of the record decodes back to the same jobs, their credentials masked; a job record
// stands for a listed job, in the answer's order, with that job's deciphered credentials.
#include <string>
#include <utility>

#include "framework/cx_common/secret.h"
#include "framework/cx_logger/logger.h"
#include "fuzz/controlplane.h"
#include "fuzz/fuzz.h"
#include "lister/internal/service/innercall/innercall.h"
#include "lister/internal/service/models/dravo/dravo.h"
#include "lister/internal/service/models/task/task.h"
#include "lister/tools/aesTool/aes_tool.h"
#include "quenlorcloud/common/http/request.h"

namespace {

namespace dravo = lister::service::models::dravo;

// The log form hides the credentials and the secrets inside the JSON-text members; every other
// field of a job reads back as it was.
void ExpectLogFormOf(const dravo::JobInfo& job, dravo::JobInfo logged) {
  for (auto f : {&dravo::JobInfo::SrcSecretID, &dravo::JobInfo::SrcSecretKey, &dravo::JobInfo::DstSecretID,
                 &dravo::JobInfo::DstSecretKey}) {
    FUZZ_EXPECT((job.*f).has_value() == (logged.*f).has_value());
    if ((logged.*f).has_value()) FUZZ_EXPECT(*(logged.*f) == cx_common::kSecretMask);
    logged.*f = job.*f;
  }
  for (auto f : {&dravo::JobInfo::IncrSrcInfo, &dravo::JobInfo::NewHeaders}) {
    FUZZ_EXPECT((job.*f).has_value() == (logged.*f).has_value());
    logged.*f = job.*f;
  }
  FUZZ_EXPECT(logged == job);
}

// Whether `task` is the record of `job`: its id, its bucket type, and its credentials as
// they decipher.
bool Holds(const lister::service::models::task::Task& task, const dravo::JobInfo& job) {
  auto info = task.GetJobInfo();
  FUZZ_EXPECT(info != nullptr);
  if (job.JobID != task.Id() || info->Text("JobId") != job.JobID || info->Text("BucketType") != job.BucketType) {
    return false;
  }
  for (auto [key, enciphered] : {std::pair{"SrcSecretId", &job.SrcSecretID}, std::pair{"SrcSecretKey", &job.SrcSecretKey},
                                 std::pair{"DstSecretId", &job.DstSecretID}, std::pair{"DstSecretKey", &job.DstSecretKey}}) {
    if (!enciphered->has_value()) return false;
    auto clear = lister::tools::aesTool::DecryptSecret(**enciphered);
    if (!clear || info->Text(key) != *clear) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = cx_fuzz::Text(data, size);
  auto client = cx_fuzz::ClientAnswering(body);

  dravo::MAListMigrationJobsV2Response decoded;
  const auto failure = quenlorcloud::common::http::ParseFromHttpResponse(200, "200 OK", body, decoded);
  if (failure) {
    FUZZ_EXPECT(!failure->ToError().Text().empty());
  } else if (decoded.Response) {
    for (const auto& job : decoded.Response->JobsInfo) {
      auto text = dravo::EncodeJobInfo(job);
      FUZZ_EXPECT(text.has_value());
      auto back = dravo::DecodeJobInfo(*text);
      FUZZ_EXPECT(back.has_value());
      FUZZ_EXPECT(*back == job);
    }
    size_t after = 0;  // a refused job is one element of the list, each once, with its error
    for (const auto& refused : decoded.Response->Refused) {
      FUZZ_EXPECT(refused.Index >= after);
      after = refused.Index + 1;
      FUZZ_EXPECT(!refused.Error.Text().empty());
    }
    dravo::MAListMigrationJobsV2Response logged;
    FUZZ_EXPECT(logged.FromJsonString(decoded.ToJsonString()).has_value());
    FUZZ_EXPECT(logged.Response.has_value());
    FUZZ_EXPECT(logged.Response->RequestId == decoded.Response->RequestId);
    FUZZ_EXPECT(logged.Response->JobsInfo.size() == decoded.Response->JobsInfo.size());
    for (size_t i = 0; i < decoded.Response->JobsInfo.size(); ++i) {
      ExpectLogFormOf(decoded.Response->JobsInfo[i], logged.Response->JobsInfo[i]);
    }
  }

  lister::service::innercall::InnerApiCall inner(client, {cx_logger::Logger::Nop(), nullptr});
  auto tasks = inner.GetTasks("lister-fuzz", cx_logger::Logger::Nop());
  FUZZ_EXPECT(tasks.has_value() == !failure.has_value());
  if (!tasks) {
    FUZZ_EXPECT(!tasks.error().Text().empty());
  } else {
    const std::vector<dravo::JobInfo> none;
    const auto& jobs = decoded.Response ? decoded.Response->JobsInfo : none;
    size_t next = 0;  // the records follow the answer's order
    for (const auto& task : *tasks) {
      while (next < jobs.size() && !Holds(*task, jobs[next])) ++next;
      FUZZ_EXPECT(next < jobs.size());
      ++next;
    }
  }

  return 0;
}
