// What tests check in a metrics exposition: that the Prometheus project's own linter
// ("promtool check metrics") parses it, so that a metrics server is judged by a parser that is
// not ours, and the value of one sample.
#pragma once

#include <optional>
#include <string>

#include "framework/cx_common/error.h"

namespace testing_support {

// Ok when promtool parses `exposition`; remarks on naming style (exit code 3) are accepted, since
// family names are the system's own. The error holds promtool's output or why it did not run.
cx_common::Status PromtoolAccepts(const std::string& exposition);

// The value of the sample `<family>{<labels>} <value>` (labels as written, e.g. `JobId="a"`),
// nullopt when there is none. The family may carry a registry namespace ("cx_service_<family>").
std::optional<double> SampleValue(const std::string& exposition, const std::string& family, const std::string& labels);

}  // namespace testing_support
