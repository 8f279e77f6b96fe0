// What a TimeZone holds: its name and the zone library's rules. For the sources of the ORM that
// hand a zone to the zone library; everything else sees TimeZone only (value.h).
#pragma once

#include <string>

#include <absl/time/time.h>

#include "tavesk/components/yelt/sqldb/value.h"

namespace tavesk::components::yelt::sqldb {

struct TimeZone::Impl {
  std::string name;
  absl::TimeZone zone;
};

}  // namespace tavesk::components::yelt::sqldb
