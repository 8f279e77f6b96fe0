// The registry client's cache files as a restarted process reads them: the input is the file's
// name, a line break, and its content. The name gives the key (FileNameToServiceEventKey; an
// "svcV2#" name a version-2 watch answer, any other a version-1 discover answer), the content the
// record (DecodeCacheText), which is then checked against the key (CheckServiceRecord) and made
// into the local registry's cached value. What cannot be read or does not fit its key is an error
// value with a text; a record that is read, written as a cache file writes it (codec::ToJson),
// reads back as the same record.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <memory>
#include <string>

#include "fuzz/fuzz.h"
#include "fuzz/vestrel_values.h"
#include "v1/model/response.pb.h"
#include "v2/model/request.pb.h"
#include "vestrel-server-api/codec/json.h"
#include "vestrel/pkg/plugin/localregistry/common/persist.h"

namespace {

namespace cache = vestrel::plugin::localregistry::common;

std::string Deterministic(const google::protobuf::Message& m) {
  (void)m.ByteSizeLong();  // the sizes the serializer relies on
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    m.SerializeWithCachedSizes(&coded);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = cx_fuzz::Text(data, size);
  const size_t eol = input.find('\n');
  if (eol == std::string_view::npos) return 0;
  const std::string_view name = input.substr(0, eol);
  const std::string_view text = input.substr(eol + 1);

  auto key = cache::FileNameToServiceEventKey(name);
  if (!key) {
    FUZZ_EXPECT(!key.error().Text().empty());
    return 0;
  }
  const bool version2 = name.substr(name.rfind('/') + 1).starts_with("svcV2#");
  std::shared_ptr<google::protobuf::Message> record;
  if (version2) {
    record = std::make_shared<api::v2::model::WatchRsp>();
  } else {
    record = std::make_shared<api::v1::model::DiscoverResponse>();
  }
  if (auto st = cache::DecodeCacheText(text, record.get()); !st) {
    FUZZ_EXPECT(!st.error().Text().empty());
    return 0;
  }

  auto json = vestrel_server_api::codec::ToJson(*record);
  if (!json) {
    FUZZ_EXPECT(!json.error().Text().empty());
  } else {
    std::unique_ptr<google::protobuf::Message> back(record->New());
    auto st = cache::DecodeCacheText(*json, back.get());
    FUZZ_EXPECT(st.has_value());
    FUZZ_EXPECT(Deterministic(*record) == Deterministic(*back));
  }

  auto answer = cache::CheckServiceRecord(*key, record, version2);
  if (!answer) {
    FUZZ_EXPECT(!answer.error().Text().empty());
    return 0;
  }
  cx_fuzz::BuildCachedValue(key->Type, *answer);
  return 0;
}
