/*
 * Builds and takes apart the size-prefixed frames exchanged with the broker. The encoders write
 * numbers through PutU32 and PutU16; DecodeFrame and SplitBatch walk received bytes with a Reader,
 * whose empty result at the end of the data becomes an error through Bad. DecodeFrame leaves a
 * batched payload whole, for SplitBatch to divide by a count the caller supplies. Both return
 * copies, so the received buffer need not outlive the call.
 */
#include "lister/pkg/pemmet/frame.h"

#include <algorithm>
#include <array>

namespace lister::pemmet {

namespace {

using cx_common::ErrorKind;

constexpr uint16_t kMagicCrc32c = 0x0e01;
constexpr uint16_t kMagicBrokerEntryMetadata = 0x0e02;

// Entry i is what eight one-bit steps make of the byte i, so Crc32c can take a whole byte at a
// time. Entry 0x80 is shifted down to 1 in seven steps and becomes 0x82F63B78 in the eighth.
const std::array<uint32_t, 256>& CrcTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

void PutU32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// A cursor over a frame that refuses to read past its end.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  size_t Left() const { return data_.size() - at_; }
  std::optional<uint32_t> U32() {
    if (Left() < 4) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + at_);
    at_ += 4;
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
  }
  // Leaves the cursor in place, so DecodeFrame can test for the optional mark and then test the
  // same two bytes for the checksum mark.
  std::optional<uint16_t> PeekU16() const {
    if (Left() < 2) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + at_);
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
  }
  // Makes no bounds check: call it only after a peek has shown that the bytes are there.
  void Skip(size_t n) { at_ += n; }
  std::optional<std::string_view> Bytes(size_t n) {
    if (Left() < n) return std::nullopt;
    std::string_view s = data_.substr(at_, n);
    at_ += n;
    return s;
  }
  // Does not move the cursor, so the bytes just checksummed can still be read as metadata size,
  // metadata and payload.
  std::string_view Rest() const { return data_.substr(at_); }

 private:
  std::string_view data_;
  size_t at_ = 0;
};

cx_common::Error Bad(std::string what) { return cx_common::Error(ErrorKind::kInvalidArgument, "queue frame: " + what); }

}  // namespace

// The inversion on entry undoes the one that ended an earlier call, so passing the sum of one
// piece as crc continues it over the next. Empty data returns crc unchanged.
uint32_t Crc32c(std::string_view data, uint32_t crc) {
  const auto& t = CrcTable();
  uint32_t c = ~crc;
  for (unsigned char b : data) c = t[(c ^ b) & 0xff] ^ (c >> 8);
  return ~c;
}

std::string EncodeCommand(const proto::BaseCommand& command) {
  const std::string cmd = command.SerializePartialAsString();
  std::string out;
  out.reserve(8 + cmd.size());
  // The total does not count its own four bytes: a 10-byte command gives a total of 14 in an
  // 18-byte string.
  PutU32(out, static_cast<uint32_t>(4 + cmd.size()));
  PutU32(out, static_cast<uint32_t>(cmd.size()));
  out += cmd;
  return out;
}

std::string EncodePayloadCommand(const proto::BaseCommand& command, const proto::MessageMetadata& metadata,
                                 std::string_view payload) {
  const std::string cmd = command.SerializePartialAsString();
  const std::string meta = metadata.SerializePartialAsString();
  // Built first because the checksum covers these bytes yet stands before them. With a 10-byte
  // command, 20 bytes of metadata and 5 of payload, this part is 29 bytes and the total 4 + 10 + 2
  // + 4 + 29 = 49.
  std::string checked;
  PutU32(checked, static_cast<uint32_t>(meta.size()));
  checked += meta;
  checked += payload;
  std::string out;
  PutU32(out, static_cast<uint32_t>(4 + cmd.size() + 2 + 4 + checked.size()));
  PutU32(out, static_cast<uint32_t>(cmd.size()));
  out += cmd;
  PutU16(out, kMagicCrc32c);
  PutU32(out, Crc32c(checked));
  out += checked;
  return out;
}

cx_common::Result<Frame> DecodeFrame(std::string_view body) {
  Reader r(body);
  auto cmdSize = r.U32();
  if (!cmdSize) return std::unexpected(Bad("shorter than its command size"));
  auto cmd = r.Bytes(*cmdSize);
  if (!cmd) return std::unexpected(Bad("command size " + std::to_string(*cmdSize) + " beyond the frame"));
  Frame f;
  // A full parse would fail on a missing required field before an unknown type could be told from
  // damage; required fields are checked further down.
  if (!f.command.ParsePartialFromArray(cmd->data(), static_cast<int>(cmd->size())))
    return std::unexpected(Bad("command does not parse"));
  // A command of a type this schema lacks reads as a frame without a type: it is passed over
  // rather than treated as damage, since brokers add commands over time.
  if (!f.command.has_type()) {
    f.known = false;
    return f;
  }
  if (!f.command.IsInitialized())
    return std::unexpected(Bad("command lacks required fields: " + f.command.InitializationErrorString()));
  if (r.Left() == 0) return f;

  if (r.PeekU16() == kMagicBrokerEntryMetadata) {
    r.Skip(2);
    auto size = r.U32();
    if (!size || !r.Bytes(*size)) return std::unexpected(Bad("broker entry metadata beyond the frame"));
  }
  // With fewer than two bytes left the peek is empty, which also differs from the mark, so a
  // single stray byte is an error.
  if (r.PeekU16() != kMagicCrc32c) return std::unexpected(Bad("message frame without its checksum mark"));
  r.Skip(2);
  auto crc = r.U32();
  if (!crc) return std::unexpected(Bad("message frame cut inside its checksum"));
  const std::string_view checked = r.Rest();
  if (Crc32c(checked) != *crc) return std::unexpected(Bad("message checksum does not match"));
  auto metaSize = r.U32();
  if (!metaSize) return std::unexpected(Bad("message frame without its metadata size"));
  auto meta = r.Bytes(*metaSize);
  if (!meta) return std::unexpected(Bad("metadata size " + std::to_string(*metaSize) + " beyond the frame"));
  proto::MessageMetadata md;
  if (!md.ParseFromArray(meta->data(), static_cast<int>(meta->size())))
    return std::unexpected(Bad("message metadata does not parse"));
  f.metadata = std::move(md);
  f.payload = std::string(r.Rest());
  return f;
}

// All or nothing: one bad entry gives an error and none of the entries before it. Bytes after the
// last counted entry are ignored.
cx_common::Result<std::vector<BatchEntry>> SplitBatch(std::string_view payload, int count) {
  if (count < 1) return std::unexpected(Bad("batch of " + std::to_string(count) + " messages"));
  Reader r(payload);
  std::vector<BatchEntry> out;
  // The count comes from the sender: room is made only for the entries the payload can hold,
  // each taking at least its 4-byte size.
  out.reserve(std::min(static_cast<size_t>(count), payload.size() / 4));
  for (int i = 0; i < count; ++i) {
    auto size = r.U32();
    if (!size) return std::unexpected(Bad("batch entry " + std::to_string(i) + " cut before its size"));
    auto meta = r.Bytes(*size);
    if (!meta) return std::unexpected(Bad("batch entry " + std::to_string(i) + " metadata beyond the payload"));
    BatchEntry e;
    if (!e.metadata.ParseFromArray(meta->data(), static_cast<int>(meta->size())))
      return std::unexpected(Bad("batch entry " + std::to_string(i) + " metadata does not parse"));
    // Checked before the cast to size_t, which would turn -1 into a huge length.
    if (e.metadata.payload_size() < 0) return std::unexpected(Bad("batch entry with a negative size"));
    auto data = r.Bytes(static_cast<size_t>(e.metadata.payload_size()));
    if (!data) return std::unexpected(Bad("batch entry " + std::to_string(i) + " payload beyond the payload"));
    e.payload = std::string(*data);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace lister::pemmet
