// A frag in each form the programs read it from outside bytes: the binary Frag message a worker
// pulls from the lister (ReceiveFrag), the binary FragRequest the lister pushes to a worker
// (SendFrag), with the file paths the worker unescapes out of either, the JSON form of the Frag
// message, and the form the lister stores an unfinished frag in (FragBaseInfoFromJson, each file
// by FileFromJson). What must hold: no crash, a failure with a text, and a decoded frag (or
// path) written again reads back as the same.
#include <google/protobuf/util/message_differencer.h>

#include "api/migrate_rpc_lister.pb.h"
#include "api/migration_rpc_worker.pb.h"
#include "framework/fennic/escape.h"
#include "fuzz/fuzz.h"
#include "fuzz/message.h"
#include "lister/internal/service/models/frag.h"

namespace {

namespace models = lister::service::models;
using google::protobuf::util::MessageDifferencer;

bool SameFile(const models::FilePtr& a, const models::FilePtr& b) {
  if (!a || !b) return !a && !b;
  return MessageDifferencer::Equals(*a, *b);
}

// The stored form: what the lister writes of a frag it read must read as the same frag.
void StoredFrag(std::string_view text) {
  auto base = models::FragBaseInfoFromJson(text);
  if (!base) {
    FUZZ_EXPECT(!base.error().Text().empty());
    return;
  }
  auto json = models::FragBaseInfoToJson(*base);  // read from JSON: every text is UTF-8
  FUZZ_EXPECT(json.has_value());
  auto again = models::FragBaseInfoFromJson(*json);
  FUZZ_EXPECT(again.has_value());
  FUZZ_EXPECT(again->TaskId == base->TaskId);
  FUZZ_EXPECT(again->FragId == base->FragId);
  FUZZ_EXPECT(again->Files.size() == base->Files.size());
  for (size_t i = 0; i < base->Files.size(); ++i) FUZZ_EXPECT(SameFile(again->Files[i], base->Files[i]));
}

void StoredFile(std::string_view text) {
  auto file = models::FileFromJson(text);
  if (!file) {
    FUZZ_EXPECT(!file.error().Text().empty());
    return;
  }
  auto json = models::FileToJson(**file);
  FUZZ_EXPECT(json.has_value());
  auto again = models::FileFromJson(*json);
  FUZZ_EXPECT(again.has_value());
  FUZZ_EXPECT(SameFile(*again, *file));
}

// The worker takes each file's path in the query form of percent-encoding.
template <typename Files>
void WorkerPaths(const Files& files) {
  for (const auto& f : files) {
    auto path = fennic::QueryUnescape(f.path());
    if (!path) {
      FUZZ_EXPECT(!path.error().Text().empty());
      continue;
    }
    auto again = fennic::QueryUnescape(fennic::QueryEscape(*path));
    FUZZ_EXPECT(again.has_value() && *again == *path);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto frag = cx_fuzz::FromWire<api::Frag>(data, size)) WorkerPaths(frag->files());
  if (auto req = cx_fuzz::FromWire<api::FragRequest>(data, size)) WorkerPaths(req->files());
  (void)cx_fuzz::FromJson<api::Frag>(data, size);
  StoredFrag(cx_fuzz::Text(data, size));
  StoredFile(cx_fuzz::Text(data, size));
  return 0;
}
