// The control plane's answers about one job, the bytes read three ways:
// - as the body of the job-state answer (MADescribeJobInfo), decoded as the cloud API client
//   decodes an answer and then read by the lister's state query over its client
//   (ApiCall::GetStatus);
// - as one job description (the JSON object the job list carries per job), decoded
//   (DecodeJobInfo) and built into a job record (InnerApiCall::ConstructAllTaskInfo), which
//   deciphers its four credentials and reads its agent settings and progress;
// - as one enciphered secret (Base64 of AES-ECB ciphertext), deciphered (DecryptSecret).
//
// What must hold: no crash, no sanitizer report, no exception out of the decoding; what does
// not decode or decipher is an error with a text; the state answer re-encodes to the same bytes
// after one round, the query fails exactly when the answer does not decode or holds no decimal
// status, and otherwise gives that status; a description encodes and decodes back to itself;
// a record is built only when each credential deciphers to text, and holds that text, and a
// refused description keeps its enciphered values; a deciphered secret enciphers and
// deciphers back to itself.
#include <charconv>
#include <string>

#include "framework/cx_common/utf8.h"
#include "framework/cx_logger/logger.h"
#include "fuzz/controlplane.h"
#include "fuzz/fuzz.h"
#include "lister/internal/service/apicall/apicall.h"
#include "lister/internal/service/innercall/innercall.h"
#include "lister/internal/service/models/dravo/dravo.h"
#include "lister/internal/service/models/task/cipher.h"
#include "lister/internal/service/models/task/task.h"
#include "lister/tools/aesTool/aes_tool.h"
#include "quenlorcloud/common/http/request.h"

namespace {

namespace dravo = lister::service::models::dravo;
namespace aes = lister::tools::aesTool;

void StateAnswer(std::string_view body) {
  auto client = cx_fuzz::ClientAnswering(body);
  dravo::MADescribeJobInfoResponse decoded;
  const auto failure = quenlorcloud::common::http::ParseFromHttpResponse(200, "200 OK", body, decoded);
  std::optional<int32_t> state;
  if (failure) {
    FUZZ_EXPECT(!failure->ToError().Text().empty());
  } else {
    const std::string once = decoded.ToJsonString();
    dravo::MADescribeJobInfoResponse again;
    FUZZ_EXPECT(again.FromJsonString(once).has_value());
    FUZZ_EXPECT(again.ToJsonString() == once);
    if (decoded.Response && decoded.Response->JobInfo && decoded.Response->JobInfo->Status) {
      const std::string& s = *decoded.Response->JobInfo->Status;
      int32_t v = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) state = v;
    }
  }
  lister::service::apicall::Options options;
  options.logger = cx_logger::Logger::Nop();
  lister::service::apicall::ApiCall api(client, options);
  auto got = api.GetStatus("job-fuzz");
  FUZZ_EXPECT(got.has_value() == state.has_value());
  if (got) {
    FUZZ_EXPECT(*got == *state);
  } else {
    FUZZ_EXPECT(!got.error().Text().empty());
  }
}

void Description(std::string_view text) {
  auto job = dravo::DecodeJobInfo(text);
  if (!job) {
    FUZZ_EXPECT(!job.error().Text().empty());
    return;
  }
  auto encoded = dravo::EncodeJobInfo(*job);
  FUZZ_EXPECT(encoded.has_value());
  auto back = dravo::DecodeJobInfo(*encoded);
  FUZZ_EXPECT(back.has_value());
  FUZZ_EXPECT(*back == *job);

  (void)cx_fuzz::ClientAnswering("{}");  // sets the key
  lister::service::innercall::InnerApiCall inner(nullptr, {cx_logger::Logger::Nop(), nullptr});
  lister::service::models::task::Task task;
  dravo::JobInfo built = *job;
  auto st = inner.ConstructAllTaskInfo(task, built);
  struct {
    const char* key;
    std::optional<std::string> dravo::JobInfo::*field;
  } secrets[] = {{"SrcSecretId", &dravo::JobInfo::SrcSecretID},
                 {"SrcSecretKey", &dravo::JobInfo::SrcSecretKey},
                 {"DstSecretId", &dravo::JobInfo::DstSecretID},
                 {"DstSecretKey", &dravo::JobInfo::DstSecretKey}};
  if (!st) {
    FUZZ_EXPECT(!st.error().Text().empty());
    FUZZ_EXPECT(built == *job);
    return;
  }
  auto info = task.GetJobInfo();
  FUZZ_EXPECT(info != nullptr);
  FUZZ_EXPECT(task.Id() == job->JobID);
  for (const auto& s : secrets) {
    FUZZ_EXPECT(((*job).*s.field).has_value());
    auto clear = aes::DecryptSecret(*((*job).*s.field));
    FUZZ_EXPECT(clear.has_value());
    FUZZ_EXPECT(cx_common::IsUtf8(*clear));
    FUZZ_EXPECT(built.*s.field == *clear);
    FUZZ_EXPECT(info->Text(s.key) == *clear);
  }
}

void Secret(std::string_view text) {
  (void)cx_fuzz::ClientAnswering("{}");  // sets the key
  auto clear = aes::DecryptSecret(text);
  if (!clear) {
    FUZZ_EXPECT(!clear.error().Text().empty());
    return;
  }
  auto stored = lister::service::models::task::EncipherStoreValue(*clear);
  FUZZ_EXPECT(stored.has_value());
  auto again = aes::DecryptSecret(*stored);
  FUZZ_EXPECT(again.has_value());
  FUZZ_EXPECT(*again == *clear);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = cx_fuzz::Text(data, size);
  StateAnswer(bytes);
  Description(bytes);
  Secret(bytes);
  return 0;
}
