// What OSS is as a source: its header signature's scheme.
#pragma once

#include "sources/common/sign.h"

namespace sources::oss {

// "OSS" over the x-oss-* headers.
common::HeaderScheme OSSScheme();

}  // namespace sources::oss
