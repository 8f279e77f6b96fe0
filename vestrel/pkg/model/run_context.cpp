#include "vestrel/pkg/model/run_context.h"

#include <utility>

namespace vestrel::model {

RunContext::RunContext() { std::tie(ctx_, cancel_) = cx_common::WithCancel(cx_common::Background()); }

cx_common::Status RunContext::Destroy() {
  cancel_();
  return cx_common::Ok();
}

Notifier::Notifier() { std::tie(ctx_, cancel_) = cx_common::WithCancel(cx_common::Background()); }

void Notifier::Notify(std::optional<cx_common::Error> error) {
  // The error is in place before any waiter wakes, so a woken waiter always reads it.
  if (error) {
    std::lock_guard lock(mu_);
    sdkError_ = std::move(*error);
  }
  cancel_();
}

std::optional<cx_common::Error> Notifier::GetError() const {
  std::lock_guard lock(mu_);
  return sdkError_;
}

}  // namespace vestrel::model
