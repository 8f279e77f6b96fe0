// The job record as the restart recovery reads it back from a job's store: the input's records
// (store_records.h) are the store, BackupBundle::LoadFromDB reads the job from it, older keys
// moved into the current layout on the way. What must hold: a store no job is rebuilt from is an
// error with a text, of kind kNotFound (no job id) or kInvalidArgument (a stored value that does
// not read back), since the store in memory never fails and the recovery sets aside only stores
// of those kinds; a rebuilt job has its id and description; its stored form, read back from a
// new store, is the same form again (but for what the enciphered form cannot hold, below); and
// a second read of the same store gives the same job.
#include <cstdio>
#include <string>

#include "fuzz/fuzz.h"
#include "fuzz/store_records.h"

namespace {

using lister::service::backup::BackupBundle;

// The enciphered form pads with zero bytes and is cut of them when read (cipher.h), so a queue
// source stored in clear with trailing zero bytes cannot keep them once written again: the
// comparisons take it without them. (The description is JSON written anew, which ends in "}".)
void WithoutZeroTail(BackupBundle& b) {
  while (b.Task.IncrSrcInfo.ends_with('\0')) b.Task.IncrSrcInfo.pop_back();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cx_fuzz::UseFuzzCredentialKey();
  const auto logger = cx_logger::Logger::Nop();
  auto store = cx_fuzz::StoreOf(cx_fuzz::ParseRecords(cx_fuzz::Text(data, size)));
  BackupBundle first;
  auto st = first.LoadFromDB(store, logger);
  if (!st) {
    FUZZ_EXPECT(!st.error().Text().empty());
    const bool setAside =
        st.error().Is(cx_common::ErrorKind::kNotFound) || st.error().Is(cx_common::ErrorKind::kInvalidArgument);
    if (!setAside) {
      std::fprintf(stderr, "fuzz: load error of kind %s: %s\n", std::string(cx_common::KindName(st.error().Kind())).c_str(),
                   st.error().Text().c_str());
    }
    FUZZ_EXPECT(setAside);
    return 0;
  }
  FUZZ_EXPECT(!first.Task.Id.empty());
  FUZZ_EXPECT(first.Task.JobInfo.has_value());
  WithoutZeroTail(first);
  std::string error;
  auto form = cx_fuzz::TaskStoredForm(first, error);
  if (!form) std::fprintf(stderr, "fuzz: stored form: %s\n", error.c_str());
  FUZZ_EXPECT(form.has_value());  // the credential key is set: every value enciphers

  BackupBundle again;
  FUZZ_EXPECT(again.LoadFromDB(store, logger).has_value());
  WithoutZeroTail(again);
  auto form2 = cx_fuzz::TaskStoredForm(again, error);
  FUZZ_EXPECT(form2.has_value());
  FUZZ_EXPECT(cx_fuzz::RecordsText(*form) == cx_fuzz::RecordsText(*form2));
  FUZZ_EXPECT(cx_fuzz::BundleStateText(first) == cx_fuzz::BundleStateText(again));

  BackupBundle rewritten;
  FUZZ_EXPECT(rewritten.LoadFromDB(cx_fuzz::StoreOf(*form), logger).has_value());
  auto form3 = cx_fuzz::TaskStoredForm(rewritten, error);
  FUZZ_EXPECT(form3.has_value());
  FUZZ_EXPECT(cx_fuzz::RecordsText(*form) == cx_fuzz::RecordsText(*form3));
  return 0;
}
