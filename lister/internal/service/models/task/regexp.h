// A compiled migration rule: a backtracking regular expression (PCRE2, the nearest engine to the
// rules' .NET-style dialect). Compiled with default options. Constructs of that dialect PCRE2
// does not know fail to compile with PCRE2's message: balancing groups "(?<a-b>...)" and
// character class subtraction "[a-z-[aeiou]]". Right-to-left matching has no counterpart.
//
// A Regexp is immutable after compiling; Match may be called from many threads at once (each
// call uses its own match data).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "framework/cx_common/error.h"

namespace lister::service::models::task {

class Regexp {
 public:
  static cx_common::Result<Regexp> Compile(std::string_view pattern);

  const std::string& Pattern() const { return pattern_; }
  // True when the expression matches somewhere in `subject`.
  bool Match(std::string_view subject) const;

 private:
  struct Code;
  Regexp(std::string pattern, std::shared_ptr<const Code> code)
      : pattern_(std::move(pattern)), code_(std::move(code)) {}
  std::string pattern_;
  std::shared_ptr<const Code> code_;
};

}  // namespace lister::service::models::task
