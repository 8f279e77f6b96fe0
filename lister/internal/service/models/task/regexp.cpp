/*
 * Compiles a pattern with PCRE2 and runs it against keys within fixed limits. Compile bundles the
 * code with a match context holding the limits, which copies of a Regexp share. Find runs a match
 * and tells no match from a failure, and Match reduces that to a bool and logs the failure.
 */
#include "lister/internal/service/models/task/regexp.h"

// Has to precede the include: it makes the unsuffixed PCRE2 names stand for the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace lister::service::models::task {

struct Regexp::Code {
  pcre2_code* code = nullptr;
  pcre2_match_context* limits = nullptr;
  // Both frees accept null, so a holder whose context could not be created is still destroyed
  // correctly.
  ~Code() {
    pcre2_match_context_free(limits);
    pcre2_code_free(code);
  }
};

cx_common::Result<Regexp> Regexp::Compile(std::string_view pattern, cx_logger::Logger log) {
  if (pattern.size() > kMaxPatternLength)
    return cx_common::Fail("error parsing regexp: pattern of " + std::to_string(pattern.size()) +
                           " bytes is longer than " + std::to_string(kMaxPatternLength));
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &error,
                                   &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(error, buf, sizeof(buf));
    return cx_common::Fail("error parsing regexp " + std::string(pattern) + " at offset " + std::to_string(offset) +
                           ": " + reinterpret_cast<const char*>(buf));
  }
  // Owns the compiled code from here on, so the out-of-memory return below releases it.
  auto holder = std::make_shared<Code>();
  holder->code = code;
  holder->limits = pcre2_match_context_create(nullptr);
  if (holder->limits == nullptr) return cx_common::Fail("error parsing regexp " + std::string(pattern) + ": out of memory");
  pcre2_set_match_limit(holder->limits, kMatchLimit);
  pcre2_set_depth_limit(holder->limits, kDepthLimit);
  return Regexp(std::string(pattern), std::move(holder), std::move(log));
}

bool Regexp::Match(std::string_view subject) const {
  auto found = Find(subject);
  if (!found) {
    log_.Error("regexp match failed, key not matched",
               {cx_logger::String("key", std::string(subject)), cx_logger::String("rule", pattern_),
                cx_logger::String("error", found.error().Text())});
    return false;
  }
  return *found;
}

cx_common::Result<bool> Regexp::Find(std::string_view subject) const {
  // A match writes its results here, so this cannot be shared between calls as the compiled code
  // is.
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_->code, nullptr);
  if (md == nullptr) return cx_common::Fail("regexp match: out of memory");
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md,
                       code_->limits);
  // Freed before the result is examined, so no return below can leak it; rc is all that is needed.
  pcre2_match_data_free(md);
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  PCRE2_UCHAR buf[256];
  pcre2_get_error_message(rc, buf, sizeof(buf));
  return cx_common::Fail(std::string("regexp match: ") + reinterpret_cast<const char*>(buf));
}

}  // namespace lister::service::models::task
