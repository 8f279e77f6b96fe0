#include "sources/oss/oss.h"

namespace sources::oss {

common::HeaderScheme OSSScheme() { return {"OSS", {"x-oss-"}}; }

}  // namespace sources::oss
