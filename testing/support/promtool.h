// Judges a metrics exposition with the Prometheus project's own linter ("promtool check
// metrics"), so that what a metrics server answers is checked by a parser that is not ours.
#pragma once

#include <string>

#include "framework/cx_common/error.h"

namespace testing_support {

// Ok when promtool parses `exposition`; remarks on naming style (exit code 3) are accepted, since
// family names are the system's own. The error holds promtool's output or why it did not run.
cx_common::Status PromtoolAccepts(const std::string& exposition);

}  // namespace testing_support
