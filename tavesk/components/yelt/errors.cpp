/*
 * Recognises error values by the address of their detail along the cause chain, and builds the
 * misuse exception.
 */
#include "tavesk/components/yelt/errors.h"

#include <utility>

namespace tavesk::components::yelt {

bool Is(const cx_common::Error& err, const cx_common::Error& target) {
  const ErrorValue* want = target.Detail<ErrorValue>();
  // Otherwise null would equal null below, matching errors that carry no ErrorValue.
  if (want == nullptr) return false;
  for (const cx_common::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Detail<ErrorValue>() == want) return true;
  }
  return false;
}

// error_ must stay declared before text_, whose initialiser reads it.
Panic::Panic(std::string message)
    : error_(cx_common::ErrorKind::kInvalidArgument, std::move(message)), text_(error_.Text()) {}
Panic::Panic(cx_common::Error error) : error_(std::move(error)), text_(error_.Text()) {}

}  // namespace tavesk::components::yelt
