// The frag records as the restart recovery reads them back from a job's store: each input record
// (store_records.h) is the value of "FragSet.BaseInfo." + its key in the store of a sound job, and
// BackupBundle::LoadFromDB reads them. What must hold: a frag record that does not read back is
// left out and the job is still rebuilt; the frags read back are filed under the store's own job
// only; each writes again (FragBaseInfoToJson) to a form that reads back to the same form, or
// is an error with a text; and a second read of the same store gives the same frags.
#include "fuzz/fuzz.h"
#include "fuzz/store_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using lister::service::models::FragBaseInfoFromJson;
  using lister::service::models::FragBaseInfoToJson;
  cx_fuzz::UseFuzzCredentialKey();
  const auto logger = cx_logger::Logger::Nop();
  auto records = cx_fuzz::BaseJobRecords();
  for (auto& [k, v] : cx_fuzz::ParseRecords(cx_fuzz::Text(data, size))) {
    records.emplace_back(std::string(lister::service::models::kFragBaseInfoKeyPrefix) + k, std::move(v));
  }
  auto store = cx_fuzz::StoreOf(records);
  lister::service::backup::BackupBundle first;
  auto st = first.LoadFromDB(store, logger);
  FUZZ_EXPECT(st.has_value());
  FUZZ_EXPECT(first.FragSet.size() <= 1);
  for (const auto& [job, frags] : first.FragSet) {
    FUZZ_EXPECT(job == cx_fuzz::kFuzzJobId);
    for (const auto& [id, base] : frags) {
      (void)id;
      auto json = FragBaseInfoToJson(base);
      if (!json) {
        FUZZ_EXPECT(!json.error().Text().empty());
        continue;
      }
      auto back = FragBaseInfoFromJson(*json);
      FUZZ_EXPECT(back.has_value());
      auto json2 = FragBaseInfoToJson(*back);
      FUZZ_EXPECT(json2.has_value() && *json2 == *json);
    }
  }
  lister::service::backup::BackupBundle again;
  FUZZ_EXPECT(again.LoadFromDB(store, logger).has_value());
  FUZZ_EXPECT(cx_fuzz::BundleStateText(first) == cx_fuzz::BundleStateText(again));
  return 0;
}
