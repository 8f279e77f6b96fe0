/*
 * Builds a stream of framed binary messages, well formed or damaged as a script asks.
 * BuildSelectStream deals the object's bytes out to the messages and joins the frames that Encode
 * makes. A frame holds two big-endian lengths, their checksum, the headers, the payload and a
 * checksum over everything before it.
 */
#include "testing/vabo/select.h"

#include <algorithm>
#include <array>

namespace testing_vabo {
namespace {

// Each entry is the CRC-32 remainder of one byte value, lowest bit first, worked out at compile
// time.
constexpr std::array<uint32_t, 256> MakeSelectCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kSelectCrcTable = MakeSelectCrcTable();

void PutBE32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}

// Each header is a one-byte name length, the name, a type byte, a two-byte value length and the
// value. Names must therefore fit in 255 bytes and values in 65535.
std::string HeaderBlock(const SelectHeaders& headers) {
  std::string out;
  for (const auto& [name, value] : headers) {
    out.push_back(static_cast<char>(name.size()));
    out += name;
    out.push_back(7);  // a text value
    out.push_back(static_cast<char>((value.size() >> 8) & 0xff));
    out.push_back(static_cast<char>(value.size() & 0xff));
    out += value;
  }
  return out;
}

SelectHeaders OwnHeaders(const SelectMessage& m) {
  switch (m.kind) {
    case SelectMessage::Kind::Records: {
      SelectHeaders h{{":message-type", "event"}, {":event-type", "Records"}};
      if (!m.content_type.empty()) h.emplace_back(":content-type", m.content_type);
      return h;
    }
    case SelectMessage::Kind::Cont: return {{":message-type", "event"}, {":event-type", "Cont"}};
    case SelectMessage::Kind::Progress:
      return {{":message-type", "event"}, {":event-type", "Progress"}, {":content-type", "text/xml"}};
    case SelectMessage::Kind::Stats:
      return {{":message-type", "event"}, {":event-type", "Stats"}, {":content-type", "text/xml"}};
    case SelectMessage::Kind::End: return {{":message-type", "event"}, {":event-type", "End"}};
    case SelectMessage::Kind::Error:
      return {{":message-type", "error"}, {":error-code", m.code}, {":error-message", m.message}};
  }
  return {};
}

std::string Encode(const SelectMessage& m, std::string_view payload) {
  // Raw bytes win over a given header list, which wins over the headers derived from the kind.
  const std::string block = m.raw_headers ? *m.raw_headers : HeaderBlock(m.headers ? *m.headers : OwnHeaders(m));
  // The 16 is two lengths and two checksums of 4 bytes each. An End message has 22 + 18 = 40
  // header bytes and no payload, so its total is 56. An override changes only the announced
  // number, and the checksums still match it.
  const auto total = static_cast<uint32_t>(m.total_length.value_or(static_cast<int32_t>(16 + block.size() + payload.size())));
  const auto hlen = static_cast<uint32_t>(m.header_length.value_or(static_cast<int32_t>(block.size())));
  std::string out;
  PutBE32(out, total);
  PutBE32(out, hlen);
  PutBE32(out, SelectCrc32(0, out));
  out += block;
  out += payload;
  uint32_t crc = SelectCrc32(0, out);
  if (m.bad_crc) ++crc;
  PutBE32(out, crc);
  // Flips come after both checksums are computed, so the damage is detectable. Offsets 0 to 11
  // cover the lengths and their checksum; a negative value flips nothing.
  if (m.flip_prelude >= 0 && m.flip_prelude < 12) out[static_cast<size_t>(m.flip_prelude)] ^= 0x01;
  if (m.flip_payload >= 0 && static_cast<size_t>(m.flip_payload) < payload.size())
    out[12 + block.size() + static_cast<size_t>(m.flip_payload)] ^= 0x01;
  return out;
}

}  // namespace

// Inverting on entry and exit lets a result be passed back as crc to continue over the next piece.
uint32_t SelectCrc32(uint32_t crc, std::string_view data) {
  uint32_t c = ~crc;
  for (unsigned char b : data) c = kSelectCrcTable[(c ^ b) & 0xff] ^ (c >> 8);
  return ~c;
}

std::string EncodeSelectMessage(const SelectHeaders& headers, std::string_view payload) {
  SelectMessage m;
  m.headers = headers;
  return Encode(m, payload);
}

std::string BuildSelectStream(const SelectScript& script, std::string_view object) {
  std::vector<SelectMessage> messages = script.messages;
  if (messages.empty()) {
    SelectMessage records;
    records.content_type = "application/octet-stream";
    SelectMessage stats;
    stats.kind = SelectMessage::Kind::Stats;
    const std::string n = std::to_string(object.size());
    stats.xml = "<Stats><BytesScanned>" + n + "</BytesScanned><BytesProcessed>" + n +
                "</BytesProcessed><BytesReturned>" + n + "</BytesReturned></Stats>";
    SelectMessage end;
    end.kind = SelectMessage::Kind::End;
    messages = {records, stats, end};
  }
  std::string out;
  size_t at = 0;
  for (const SelectMessage& m : messages) {
    std::string_view payload;
    if (m.kind == SelectMessage::Kind::Records) {
      // at never passes the object's end, so the subtraction cannot wrap. With 10 bytes and two
      // Records of 6, the payloads are 6 and 4 bytes; a further one is empty.
      const size_t n = std::min(m.bytes, object.size() - at);
      payload = object.substr(at, n);
      at += n;
    } else if (m.kind == SelectMessage::Kind::Progress || m.kind == SelectMessage::Kind::Stats) {
      payload = m.xml;
    }
    out += Encode(m, payload);
  }
  // Cuts the joined stream at a byte offset, possibly inside a frame; an offset past the end
  // changes nothing.
  if (script.end_at && *script.end_at < out.size()) out.resize(*script.end_at);
  return out;
}

}  // namespace testing_vabo
