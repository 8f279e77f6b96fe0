// The consumer's frame codec of the queue's binary protocol: size-prefixed commands, the
// checksummed message frames the broker delivers, and the entries of a batched message.
//
// Every size is a 32-bit big-endian number. A plain command frame is
//   [total size][command size][command]
// and a message frame carries after its command
//   [0x0e01][CRC-32C of the rest][metadata size][metadata][payload],
// optionally preceded by [0x0e02][size][broker entry metadata], which is skipped. Pure functions,
// safe for concurrent use. Only the client's own package includes this header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/error.h"
#include "pemmet_api.pb.h"

namespace lister::pemmet {

namespace proto = ::pemmet::proto;

// The largest frame the client reads; the broker's own default limit is 5 MiB, and a
// broker-announced larger limit is taken up to this bound.
inline constexpr uint32_t kMaxFrameSize = 5 * 1024 * 1024 + 10 * 1024;

// CRC-32C (Castagnoli, reflected), `crc` being the value so far for a running sum.
uint32_t Crc32c(std::string_view data, uint32_t crc = 0);

// A command frame with its total size in front.
std::string EncodeCommand(const proto::BaseCommand& command);
// A message frame (command, checksum, metadata, payload) with its total size in front.
std::string EncodePayloadCommand(const proto::BaseCommand& command, const proto::MessageMetadata& metadata,
                                 std::string_view payload);

struct Frame {
  proto::BaseCommand command;
  // Set for a message frame.
  std::optional<proto::MessageMetadata> metadata;
  std::string payload;
  // False when the command's type is one this schema does not know: such a frame is passed over.
  bool known = true;
};

// Reads the frame after its total size (`body` holds exactly total-size bytes). A frame whose
// checksum does not match, whose sizes leave its bounds or whose command is malformed is an
// error of kind kInvalidArgument.
cx_common::Result<Frame> DecodeFrame(std::string_view body);

struct BatchEntry {
  proto::SingleMessageMetadata metadata;
  std::string payload;
};
// The `count` entries of a batched payload: each [size][single-message metadata][payload].
cx_common::Result<std::vector<BatchEntry>> SplitBatch(std::string_view payload, int count);

}  // namespace lister::pemmet
