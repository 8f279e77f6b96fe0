// The stand-in's answer to a select request: an event stream of framed messages built by the
// stand-in's own encoder and CRC-32 (nothing of any client), from the object's bytes as records.
// The stand-in evaluates no expression: a script says how the records are cut into messages,
// which other messages go between them, and what is wrong with the stream.
//
// Message layout (integers big-endian): total length (int32), headers length (int32), CRC-32 of
// those 8 bytes, the header entries (name length int8, name, type byte 7, value length int16,
// value), the payload, and the CRC-32 of everything before it.
//
// All functions are pure and safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_vabo {

using SelectHeaders = std::vector<std::pair<std::string, std::string>>;

struct SelectMessage {
  enum class Kind { Records, Cont, Progress, Stats, End, Error };
  Kind kind = Kind::Records;
  // Records: the next this many bytes of the object (npos: the rest of it; 0: an empty payload).
  size_t bytes = std::string::npos;
  std::string content_type;  // ":content-type" of a records message; none when empty
  std::string xml;           // the payload of a progress or statistics message
  std::string code, message;  // ":error-code", ":error-message"
  // Header entries sent instead of the kind's own.
  std::optional<SelectHeaders> headers = std::nullopt;
  // The header block's bytes as given instead of encoded entries (malformed entries).
  std::optional<std::string> raw_headers = std::nullopt;
  // Faults of this message. Lengths announced instead of the true ones (the prelude CRC is
  // computed over what is announced); a prelude byte (0-11) or payload byte changed after both
  // CRCs were computed; a message CRC that is off by one.
  std::optional<int32_t> total_length = std::nullopt;
  std::optional<int32_t> header_length = std::nullopt;
  int flip_prelude = -1;
  int flip_payload = -1;
  bool bad_crc = false;
};

struct SelectScript {
  // Empty: the whole object as one records message, then a statistics and the end message.
  std::vector<SelectMessage> messages;
  // The stream ends after this many bytes (a complete answer, only shorter).
  std::optional<uint64_t> end_at;
  // After this many bytes the answer stalls until the server stops; its announced length is the
  // whole stream's.
  std::optional<uint64_t> stall_at;
};

// CRC-32 (IEEE 802.3, reflected 0xEDB88320), continued from `crc` (0 for none).
uint32_t SelectCrc32(uint32_t crc, std::string_view data);

// One message: prelude, header entries, payload, message CRC.
std::string EncodeSelectMessage(const SelectHeaders& headers, std::string_view payload);

// The stream of `script` over the object's bytes (end_at applied; stall_at is the server's).
std::string BuildSelectStream(const SelectScript& script, std::string_view object);

}  // namespace testing_vabo
