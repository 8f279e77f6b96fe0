// Sql: a text that becomes SQL as it is. It is made from a string literal (checked when the
// program is compiled: only a literal converts) or, for a text the program itself has built from
// constants, explicitly by Sql::Trusted. Text that came from outside never turns into SQL by
// accident: values go as parameters beside the text.
//
// A plain value: cheap to copy, safe to share between threads.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tavesk::components::yelt {

class Sql {
 public:
  template <std::size_t N>
  consteval Sql(const char (&text)[N]) : text_(text, N - 1) {}  // NOLINT: implicit by design

  // A text the caller vouches for: it is SQL of the program's own making.
  static Sql Trusted(std::string text) {
    Sql s;
    s.owned_ = std::make_shared<const std::string>(std::move(text));
    s.text_ = *s.owned_;
    return s;
  }

  std::string_view Text() const { return text_; }
  bool operator==(const Sql& other) const { return text_ == other.text_; }

 private:
  Sql() = default;
  std::string_view text_;
  std::shared_ptr<const std::string> owned_;
};

}  // namespace tavesk::components::yelt
