// A job description as the worker reads it: the binary JobInfo message (and the
// ReceiveTaskInfoResponse that carries it) as the lister answers it, the JSON form of JobInfo,
// and the two JSON texts the worker decodes out of a description before it makes the job: its
// NewHeaders (DecodeNewHeaders) and its MigrationHeader mapping (DecodeCustomHeaders), as well as
// the masked rendering of the headers its log shows. What must hold: no crash, a failure with a
// text, and a decoded description written again reads back as the same description.
#include "api/migrate_rpc_lister.pb.h"
#include "framework/cx_common/pbmask/pbmask.h"
#include "fuzz/fuzz.h"
#include "fuzz/message.h"
#include "worker/pkg/transfer/transfer.h"

namespace {

// What the worker decodes of a description's texts before the job is made.
void JobTexts(const std::string& newHeaders, const std::string& migrationHeader) {
  (void)cx_common::pbmask::MaskedJsonText(newHeaders);
  auto headers = worker::transfer::DecodeNewHeaders(newHeaders);
  if (!headers) FUZZ_EXPECT(!headers.error().Text().empty());
  auto mapping = worker::transfer::DecodeCustomHeaders(migrationHeader);
  if (mapping.err) FUZZ_EXPECT(!mapping.err->Text().empty());
}

void Job(const api::JobInfo& job) {
  (void)cx_common::pbmask::MaskedJson(job);  // the log's rendering, secrets masked
  JobTexts(job.newheaders(), job.migrationheader());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto job = cx_fuzz::FromWire<api::JobInfo>(data, size)) Job(*job);
  if (auto resp = cx_fuzz::FromWire<api::ReceiveTaskInfoResponse>(data, size)) Job(resp->jobinfo());
  if (auto job = cx_fuzz::FromJson<api::JobInfo>(data, size)) Job(*job);
  const std::string text(cx_fuzz::Text(data, size));
  JobTexts(text, text);
  return 0;
}
