/*
 * Supplies the scheme name and header prefixes that common::SignHeader signs with.
 */
#include "sources/ufile/ufile.h"

namespace sources::ufile {

common::HeaderScheme UFileScheme() { return {"UCloud", {"x-ufile-", "x-ucloud-"}}; }

}  // namespace sources::ufile
