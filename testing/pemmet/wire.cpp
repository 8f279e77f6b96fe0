#include "testing/pemmet/wire.h"

namespace testing_pemmet {

namespace {

void Be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

uint32_t ReadBe32(std::string_view s) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[static_cast<size_t>(i)]);
  return v;
}

}  // namespace

uint32_t Crc32cBitwise(std::string_view data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : data) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

std::string Frame(const pemmet::proto::BaseCommand& command) {
  std::string body = command.SerializeAsString();
  std::string out;
  Be32(out, static_cast<uint32_t>(body.size() + 4));
  // The total counts this second size but not itself: a PING command of 5 bytes gives 9, then 5.
  Be32(out, static_cast<uint32_t>(body.size()));
  return out + body;
}

std::string MessageFrame(const pemmet::proto::BaseCommand& command, const pemmet::proto::MessageMetadata& metadata,
                         std::string_view payload) {
  const std::string cmd = command.SerializeAsString();
  const std::string meta = metadata.SerializeAsString();
  // Built apart because the checksum covers exactly these bytes: metadata size, metadata and
  // payload.
  std::string tail;
  Be32(tail, static_cast<uint32_t>(meta.size()));
  tail += meta;
  tail.append(payload);
  std::string out;
  // For the known message frame this is 4 + 12 + 2 + 4 + 16 = 38, the 16 being 4 + 7 of metadata
  // and 5 of payload.
  Be32(out, static_cast<uint32_t>(4 + cmd.size() + 2 + 4 + tail.size()));
  Be32(out, static_cast<uint32_t>(cmd.size()));
  out += cmd;
  out.push_back('\x0e');
  out.push_back('\x01');
  Be32(out, Crc32cBitwise(tail));
  return out + tail;
}

std::string BatchPayload(const std::vector<std::string>& payloads) {
  std::string out;
  for (const auto& p : payloads) {
    pemmet::proto::SingleMessageMetadata single;
    single.set_payload_size(static_cast<int32_t>(p.size()));
    const std::string meta = single.SerializeAsString();
    Be32(out, static_cast<uint32_t>(meta.size()));
    out += meta;
    out += p;
  }
  return out;
}

std::optional<pemmet::proto::BaseCommand> ReadCommand(std::string_view body) {
  if (body.size() < 4) return std::nullopt;
  const uint32_t size = ReadBe32(body);
  // The check above keeps the subtraction from wrapping; adding 4 to a 32-bit size near its
  // maximum would wrap and let it pass.
  if (size > body.size() - 4) return std::nullopt;
  pemmet::proto::BaseCommand command;
  if (!command.ParseFromArray(body.data() + 4, static_cast<int>(size))) return std::nullopt;
  return command;
}

}  // namespace testing_pemmet
