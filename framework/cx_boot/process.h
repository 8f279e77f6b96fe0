// Where a service process lives.
#pragma once

#include <string>

#include "framework/cx_common/error.h"

namespace cx_boot {

// The service's root path: the parent of the directory that holds the executable, made
// absolute (for /srv/app/bin/worker it is /srv/app).
cx_common::Result<std::string> RootPath(const std::string& argv0);

}  // namespace cx_boot
