// The per-frag and upload records as the restart recovery reads them back from a job's store:
// the input's records (store_records.h) join the store of a sound job, all but the job record's
// own "Task." keys (store_task's), and BackupBundle::LoadFromDB reads the queued marks
// ("FragSet.Queued."), retry counts ("FragSet.Retry.") and both result files' upload state, the
// older one-record form moved into the current one on the way. What must hold: a record that does
// not read back is left out and the job is still rebuilt; retry counts are never negative; upload
// state is the store's own job's only; each upload record writes again (MetaJson) to a form that
// reads back to the same form; and a second read of the same store, after the first moved the
// older records, gives the same state.
#include "fuzz/fuzz.h"
#include "fuzz/store_records.h"

namespace {

void CheckUploads(const lister::service::taskupload::UploadBackup& u) {
  namespace tu = lister::service::taskupload;
  for (const auto& [job, name] : u.FilePathMap) {
    (void)name;
    FUZZ_EXPECT(job == cx_fuzz::kFuzzJobId);
  }
  for (const auto& [job, b] : u.UploadInfoMap) {
    FUZZ_EXPECT(job == cx_fuzz::kFuzzJobId);
    const std::string meta = tu::MetaJson(b);
    tu::TaskUploadInfoBackup back;
    auto st = tu::ParseMetaJson(meta, back);
    FUZZ_EXPECT(st.has_value());
    FUZZ_EXPECT(tu::MetaJson(back) == meta);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cx_fuzz::UseFuzzCredentialKey();
  const auto logger = cx_logger::Logger::Nop();
  auto records = cx_fuzz::BaseJobRecords();
  for (auto& kv : cx_fuzz::ParseRecords(cx_fuzz::Text(data, size))) {
    if (!kv.first.starts_with("Task.")) records.push_back(std::move(kv));
  }
  auto store = cx_fuzz::StoreOf(records);
  lister::service::backup::BackupBundle first;
  auto st = first.LoadFromDB(store, logger);
  FUZZ_EXPECT(st.has_value());
  for (const auto& [id, retry] : first.FragRetries) {
    (void)id;
    FUZZ_EXPECT(retry >= 0);
  }
  CheckUploads(first.UploadFailBreakPoint);
  CheckUploads(first.UploadReportBreakPoint);
  lister::service::backup::BackupBundle again;
  FUZZ_EXPECT(again.LoadFromDB(store, logger).has_value());
  FUZZ_EXPECT(cx_fuzz::BundleStateText(first) == cx_fuzz::BundleStateText(again));
  return 0;
}
