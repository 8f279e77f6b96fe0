// The call options every registry request carries: an optional time-out and retry count. Absent
// means "the configured API values"; the engine writes what it used back into the request.
#pragma once

#include <optional>

#include "framework/cx_common/context.h"

namespace vestrel::model {

struct CallOptions {
  std::optional<cx_common::Duration> Timeout;
  std::optional<int> RetryCount;

  void SetTimeout(cx_common::Duration timeout) { Timeout = timeout; }
  void SetRetryCount(int retryCount) { RetryCount = retryCount; }
  // The stored value, or none when it was never set.
  const std::optional<cx_common::Duration>& GetTimeoutPtr() const { return Timeout; }
  const std::optional<int>& GetRetryCountPtr() const { return RetryCount; }
};

}  // namespace vestrel::model
