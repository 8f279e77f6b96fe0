// The server-side copies as operations of `call`: each is more than one request (a copy in parts
// is a HEAD, an upload, its parts and its completion), so they are not rows of the operation
// tables, but they are called the same way:
//
//   vabo-cli call MultiCopy -arg key=K -arg source=HOST/KEY [-arg versionId=V] [-options FILE.json]
//   vabo-cli call CopyPart -arg key=K -arg uploadId=U -arg partNumber=N -arg source=HOST/KEY
//                          [-arg versionId=V] [-options FILE.json]
//
// The source is the service's copy source (host, "/", key; no scheme). The options file holds
// MultiCopyOptions (OptCopy, PartSize, ThreadPoolSize) or ObjectCopyPartOptions keyed by member
// names; the answer's status and the result record are printed as JSON.
#pragma once

#include <ostream>
#include <string_view>

namespace cx_boot {
class FlagSet;
}
namespace trelkit {
class Client;
}

namespace tools::vabo_cli::command {

// "MultiCopy", "CopyPart", or either with the facade ("Object.MultiCopy").
bool IsCopyCall(std::string_view name);
// The exit status as Run gives it: 2 for arguments that do not fit, 1 for a failed copy.
int CallCopy(trelkit::Client& c, const cx_boot::FlagSet& f, std::string_view name, std::ostream& out, std::ostream& err);

}  // namespace tools::vabo_cli::command
