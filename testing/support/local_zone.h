// Sets the process's local time zone (the TZ variable) for one test and puts back the one it
// found when the object goes away. Not for tests whose other threads read the local zone
// meanwhile.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "framework/cx_common/date.h"

namespace testing_support {

class LocalZone {
 public:
  LocalZone() {
    if (const char* tz = getenv("TZ")) saved_ = tz;
  }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;
  ~LocalZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    cx_common::ResetLocalZone();
  }
  // A zone name or a POSIX rule ("EST5EDT,M3.2.0,M11.1.0" needs no zone database).
  void Use(const char* tz) {
    setenv("TZ", tz, 1);
    cx_common::ResetLocalZone();
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace testing_support
