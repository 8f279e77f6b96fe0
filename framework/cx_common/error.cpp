#include "framework/cx_common/error.h"

namespace cx_common {

std::string Error::Text() const {
  std::string text = message_;
  for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    if (c->message_.empty()) continue;
    if (!text.empty()) text += ": ";
    text += c->message_;
  }
  return text;
}

}  // namespace cx_common
