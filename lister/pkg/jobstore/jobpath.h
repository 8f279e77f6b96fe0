// Job ids become directory names of the lister's local stores. A job id comes from the control
// plane, so it is checked to be a plain name before any path is built from it, and the joined
// path is checked to stay directly under its base directory. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "framework/cx_common/error.h"

namespace lister::jobstore {

// A plain name: not empty, not "." , no "/" or "..", no NUL byte.
cx_common::Status CheckJobId(std::string_view job_id);

// base_dir joined with the checked job id ("backup/" + "j1" -> "backup/j1"), in the normal form
// below. Lexical only: the file system is not consulted.
cx_common::Result<std::string> JobStorePath(std::string_view base_dir, std::string_view job_id);

// The one form of a store path that opening, closing and deleting all use: lexically normal ("."
// segments and doubled separators gone, ".." folded where it can be), without a trailing "/"
// except for the root. "a//b/./j/" and "a/b/j" are one store; links are not resolved.
std::string NormalStorePath(std::string_view path);

}  // namespace lister::jobstore
