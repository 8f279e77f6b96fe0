// A compiled migration rule: a backtracking regular expression (PCRE2, the nearest engine to the
// rules' .NET-style dialect). Compiled with default options. Constructs of that dialect PCRE2
// does not know fail to compile with PCRE2's message: balancing groups "(?<a-b>...)" and
// character class subtraction "[a-z-[aeiou]]". Right-to-left matching has no counterpart.
//
// A Regexp is immutable after compiling; Match may be called from many threads at once (each
// call uses its own match data).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "framework/cx_common/error.h"
#include "framework/cx_logger/logger.h"

namespace lister::service::models::task {

class Regexp {
 public:
  // Rules run on every listed key, so one that backtracks without end must not hang a listing:
  // patterns are capped in length and every match runs under a match and a depth limit.
  static constexpr size_t kMaxPatternLength = 4096;
  static constexpr uint32_t kMatchLimit = 1000000;
  static constexpr uint32_t kDepthLimit = 10000;
  // `log` (a job's rules: the job's logger) receives the keys that Match could not run on.
  static cx_common::Result<Regexp> Compile(std::string_view pattern, cx_logger::Logger log = cx_logger::Logger::Nop());

  const std::string& Pattern() const { return pattern_; }
  // True when the expression matches somewhere in `subject`. A match that PCRE2 gives up on (its
  // match limit, reached by a rule that backtracks without end on this key) is no match, and is
  // logged at error level with the key and the rule, so that a key left out says why.
  bool Match(std::string_view subject) const;
  // The same, with the reason when the match could not be run to its end (a limit reached):
  // an error, which callers count as no match.
  cx_common::Result<bool> Find(std::string_view subject) const;

 private:
  struct Code;
  Regexp(std::string pattern, std::shared_ptr<const Code> code, cx_logger::Logger log)
      : pattern_(std::move(pattern)), code_(std::move(code)), log_(std::move(log)) {}
  std::string pattern_;
  std::shared_ptr<const Code> code_;
  cx_logger::Logger log_;
};

}  // namespace lister::service::models::task
