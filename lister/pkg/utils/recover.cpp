#include "lister/pkg/utils/recover.h"

#include <exception>
#include <string>
#include <vector>

#include "framework/cx_common/error.h"
#include "framework/cx_common/stacktrace.h"
#include "lister/pkg/utils/applog.h"

namespace lister::utils {
namespace {

// The text of whatever is in flight; only called from inside a handler.
std::string InFlightText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const cx_common::Error& e) {
    return e.Text();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? std::string(s) : std::string("unknown exception");
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

void RunWithRecover(const std::function<void()>& f) {
  try {
    f();  // an empty function throws too, and is logged like any other failure
  } catch (...) {
    std::string err = InFlightText();
    // Logging must not throw out of the guard either: a failing logger loses this record only.
    try {
      AppLogger().Error("RunWithRecover Panic Trigger",
                        {cx_logger::String("err", std::move(err)), cx_logger::String("stack", cx_common::CurrentStackText())});
    } catch (...) {
    }
  }
}

}  // namespace lister::utils
