// What UFile is as a source: its header signature's scheme.
#pragma once

#include "sources/common/sign.h"

namespace sources::ufile {

// "UCloud" over the x-ufile-*, x-ucloud-* headers.
common::HeaderScheme UFileScheme();

}  // namespace sources::ufile
