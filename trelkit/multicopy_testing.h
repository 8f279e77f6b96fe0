// The library's own switch of MultiCopyOptions, for its tests: the copy in parts also for a source
// of at most 5 GiB.
#pragma once

#include "trelkit/multicopy.h"

namespace trelkit {

struct MultiCopyInternals {
  static void SetUseMulti(MultiCopyOptions& o, bool on) { o.useMulti = on; }
};

}  // namespace trelkit
