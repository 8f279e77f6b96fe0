// The registry servers' answers as the registry client decodes them: the first byte picks the
// answer's schema (even: a version-1 discover answer, odd: a version-2 watch answer), the rest are
// its wire bytes as the stream delivers them. The client converts a version-2 answer to the
// version-1 form (V2WatchRspToV1DiscoverResponse), checks it (ValidateDiscoverResponse), takes
// its key (GetEventKey) and, for a success code, makes the local registry's cached value of it.
// An answer that does not convert or does not pass the check is an error value with a text.
#include <memory>

#include "fuzz/fuzz.h"
#include "fuzz/vestrel_values.h"
#include "v1/model/response.pb.h"
#include "v2/model/request.pb.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/pb/answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool version2 = (data[0] & 1) != 0;
  const int wireSize = static_cast<int>(size - 1);
  std::shared_ptr<api::v1::model::DiscoverResponse> answer;
  if (version2) {
    api::v2::model::WatchRsp watch;
    if (!watch.ParseFromArray(data + 1, wireSize)) return 0;  // the stream refuses it before the client sees it
    auto converted = vestrel::model::pb::V2WatchRspToV1DiscoverResponse(watch);
    if (!converted) {
      FUZZ_EXPECT(!converted.error().Text().empty());
      return 0;
    }
    answer = std::move(*converted);
  } else {
    answer = std::make_shared<api::v1::model::DiscoverResponse>();
    if (!answer->ParseFromArray(data + 1, wireSize)) return 0;
  }
  if (auto st = vestrel::model::pb::ValidateDiscoverResponse(std::nullopt, *answer); !st) {
    FUZZ_EXPECT(!st.error().Text().empty());
    return 0;
  }
  const auto key = vestrel::model::pb::GetEventKey(*answer);
  const uint32_t code = answer->has_code() ? answer->code().value() : 0;
  if (code / vestrel::model::RetCodeDivFactor == 200) cx_fuzz::BuildCachedValue(key.Type, answer);
  return 0;
}
