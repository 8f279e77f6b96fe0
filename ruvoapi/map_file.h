// The library's file-mapping utilities: whole files mapped shared and read-write. The client's
// own reads of agent files do not use them (it reads through read-only descriptors, see
// client_state.h); they stay for callers that want a shared view of a file.
//
// Mappings are never released. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>

namespace ruvoapi {
namespace IPC_WRAPPER {

// Maps an existing, non-empty file whole, shared and read-write, and closes its descriptor:
// the address, or nullptr when the file is missing, empty or cannot be mapped. Never creates a
// file.
void* MapFile(const std::string& path);

}  // namespace IPC_WRAPPER

// Opens `path` read-write, creating it (0666) when missing. With `size` > 0 the file is cut or
// extended to `size` bytes and that many are mapped shared; with `size` <= 0 its current size is
// mapped and an empty file gives nullptr. A file that cannot be opened gives, for `size` > 0, a
// private anonymous zero-filled mapping of `size` bytes (not shared with child processes), and
// nullptr otherwise. A failed mapping gives nullptr.
void* map_file(const std::string& path, int64_t size);

}  // namespace ruvoapi
