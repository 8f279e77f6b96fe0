// The queue client's frames: the bytes of one frame after its total size, as the consumer's
// connection hands them to DecodeFrame, and for a batched message the entries SplitBatch reads
// of its payload. A frame or batch that cannot be read is an error value with a text; a frame
// that is read, encoded again by the client's own encoder, reads back as the same command,
// metadata and payload. So that mutations reach past the checksum, each input is also decoded
// with the checksum of its message part made right (where the input has one).
#include <string>

#include "fuzz/fuzz.h"
#include "lister/pkg/pemmet/frame.h"

namespace {

namespace mq = lister::pemmet;

void ExpectSameFrame(const mq::Frame& a, const mq::Frame& b) {
  FUZZ_EXPECT(b.known);
  FUZZ_EXPECT(a.command.SerializePartialAsString() == b.command.SerializePartialAsString());
  FUZZ_EXPECT(a.metadata.has_value() == b.metadata.has_value());
  if (a.metadata) FUZZ_EXPECT(a.metadata->SerializePartialAsString() == b.metadata->SerializePartialAsString());
  FUZZ_EXPECT(a.payload == b.payload);
}

uint32_t BigEndian(const std::string& s, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The body with the CRC-32C after its checksum mark set to that of the rest; false when the
// body has no checksum mark where a message frame has it.
bool WithRightChecksum(std::string& body) {
  if (body.size() < 4) return false;
  size_t at = 4 + size_t{BigEndian(body, 0)};
  if (at + 6 <= body.size() && body[at] == '\x0e' && body[at + 1] == '\x02') at += 6 + size_t{BigEndian(body, at + 2)};
  if (at + 6 > body.size() || body[at] != '\x0e' || body[at + 1] != '\x01') return false;
  const uint32_t crc = mq::Crc32c(std::string_view(body).substr(at + 6));
  for (int i = 0; i < 4; ++i) body[at + 2 + i] = static_cast<char>(crc >> (24 - 8 * i));
  return true;
}

void Check(std::string_view body) {
  auto frame = mq::DecodeFrame(body);
  if (!frame) {
    FUZZ_EXPECT(!frame.error().Text().empty());
    return;
  }
  if (!frame->known) return;

  const std::string again = frame->metadata ? mq::EncodePayloadCommand(frame->command, *frame->metadata, frame->payload)
                                            : mq::EncodeCommand(frame->command);
  auto back = mq::DecodeFrame(std::string_view(again).substr(4));
  FUZZ_EXPECT(back.has_value());
  ExpectSameFrame(*frame, *back);

  if (frame->metadata && frame->metadata->has_num_messages_in_batch()) {
    auto entries = mq::SplitBatch(frame->payload, frame->metadata->num_messages_in_batch());
    if (!entries) {
      FUZZ_EXPECT(!entries.error().Text().empty());
    } else {
      FUZZ_EXPECT(entries->size() == static_cast<size_t>(frame->metadata->num_messages_in_batch()));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(cx_fuzz::Text(data, size));
  Check(body);
  const std::string original = body;
  if (WithRightChecksum(body) && body != original) Check(body);
  return 0;
}
