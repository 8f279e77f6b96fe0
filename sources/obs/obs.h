// What OBS is as a source: its header signature's scheme.
#pragma once

#include "sources/common/sign.h"

namespace sources::obs {

// "OBS" over the x-obs-* headers, the key signed in the URL's encoding.
common::HeaderScheme OBSScheme();

}  // namespace sources::obs
