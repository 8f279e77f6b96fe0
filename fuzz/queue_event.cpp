// The incremental events the queue carries and the job's event store keeps: the JSON text that
// DecodeFormatMsg reads (and toListerObject then reads the time of), and the incremental source
// description ParseIncrInfo reads from the same kind of text. What cannot be read is an error
// value with a text; an event that is read, encoded again with EncodeFormatMsg, reads back as
// the same event.
#include <string>

#include "fuzz/fuzz.h"
#include "lister/pkg/lister/pemmet/pemmet.h"

namespace {

namespace incr = lister::lister::pemmet;

void ExpectSameEvent(const incr::FormatMsg& a, const incr::FormatMsg& b) {
  FUZZ_EXPECT(a.MessageId == b.MessageId);
  FUZZ_EXPECT(a.JobId == b.JobId);
  FUZZ_EXPECT(a.Key == b.Key);
  FUZZ_EXPECT(a.Time == b.Time);
  FUZZ_EXPECT(a.Size == b.Size);
  FUZZ_EXPECT(a.Action == b.Action);
  FUZZ_EXPECT(a.Bucket == b.Bucket);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = cx_fuzz::Text(data, size);

  auto info = incr::ParseIncrInfo(text);
  if (!info) FUZZ_EXPECT(!info.error().Text().empty());

  auto event = incr::DecodeFormatMsg(text);
  if (!event) {
    FUZZ_EXPECT(!event.error().Text().empty());
    return 0;
  }
  auto back = incr::DecodeFormatMsg(incr::EncodeFormatMsg(*event));
  FUZZ_EXPECT(back.has_value());
  ExpectSameEvent(*event, *back);

  auto object = incr::toListerObject(*event);
  if (!object) {
    FUZZ_EXPECT(!object.error().Text().empty());
  } else {
    FUZZ_EXPECT(object->Key == event->Key);
    FUZZ_EXPECT(object->Size == event->Size);
  }
  return 0;
}
