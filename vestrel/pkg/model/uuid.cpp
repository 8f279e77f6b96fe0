/*
 * Draws random UUIDs from libuuid and hands them out as text, as raw bytes or as a number made of
 * the first bytes.
 */
#include "vestrel/pkg/model/uuid.h"

#include <uuid/uuid.h>

namespace vestrel::model {

std::string RandomUuid() {
  uuid_t id;
  uuid_generate_random(id);
  // Room for 36 characters and the terminating NUL.
  char text[37];
  uuid_unparse_upper(id, text);
  return std::string(text, 36);
}

std::array<uint8_t, 16> RandomUuidBytes() {
  uuid_t id;
  uuid_generate_random(id);
  std::array<uint8_t, 16> out;
  for (size_t i = 0; i < out.size(); ++i) out[i] = id[i];
  return out;
}

uint32_t RandomUuidPrefix() {
  const auto b = RandomUuidBytes();
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

}  // namespace vestrel::model
