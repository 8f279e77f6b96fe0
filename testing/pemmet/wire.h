// The stand-in's own reading and writing of the queue's frames: 32-bit big-endian sizes, the
// command, and for message frames the 0x0e01 mark, the CRC-32C and the metadata. Written apart
// from the client's codec on purpose, so that each judges the other. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemmet_api.pb.h"

namespace testing_pemmet {

// CRC-32C bit by bit (reflected polynomial 0x82F63B78).
uint32_t Crc32cBitwise(std::string_view data);

std::string Frame(const pemmet::proto::BaseCommand& command);
std::string MessageFrame(const pemmet::proto::BaseCommand& command, const pemmet::proto::MessageMetadata& metadata,
                         std::string_view payload);
// The payload of a batch: each entry as [size][single-message metadata][payload].
std::string BatchPayload(const std::vector<std::string>& payloads);

// The command of one frame body (the bytes after the total size). None when the sizes do not
// fit or the command does not parse with its required fields.
std::optional<pemmet::proto::BaseCommand> ReadCommand(std::string_view body);

}  // namespace testing_pemmet
