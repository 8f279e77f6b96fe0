// Random identifiers of the client: cache revisions, record ids, the client's uid.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace vestrel::model {

// A random (version 4) UUID in its 36-character upper-case text form.
std::string RandomUuid();
// The sixteen bytes of a random (version 4) UUID.
std::array<uint8_t, 16> RandomUuidBytes();
// The first four bytes of a random UUID read big-endian (connection and request ids).
uint32_t RandomUuidPrefix();

}  // namespace vestrel::model
