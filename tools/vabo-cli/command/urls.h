// The commands over URLs: a presigned URL of an object (printed alone on the output, never
// logged), and an upload of what a URL serves.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "framework/cx_boot/flags.h"
#include "framework/cx_common/error.h"

namespace trelkit {
class Client;
}

namespace tools::vabo_cli::command {

void AddURLFlags(cx_boot::FlagSet& f, const std::string& command);
// presign METHOD KEY (-expires S) [-merged]: `merged` is the bare flag, taken out before parsing.
int Presign(trelkit::Client& c, const cx_boot::FlagSet& f, const std::vector<std::string>& positional, bool merged,
            std::ostream& out, std::ostream& err);
// put-from-url KEY URL [-part-size MiB]
int PutFromURL(trelkit::Client& c, const cx_boot::FlagSet& f, const std::vector<std::string>& positional,
               std::ostream& out, std::ostream& err);

}  // namespace tools::vabo_cli::command
