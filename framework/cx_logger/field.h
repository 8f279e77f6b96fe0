// Structured record fields: a key and a typed value, rendered by the encoders in the order they
// were added (duplicate keys are kept, each written where it was added).
//
// A Field is a plain value, cheap enough to build per call and safe to copy between threads.
// Object fields nest other fields (a configuration section, for instance); their keys take part
// in secret masking like top-level keys.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/error.h"

namespace cx_logger {

using WallTime = std::chrono::system_clock::time_point;

struct Field {
  enum class Kind : uint8_t { String, Int, Uint, Float, Bool, Strings, Time, Duration, Object, Null };

  std::string key;
  Kind kind = Kind::Null;
  std::string str;                     // String
  int64_t i = 0;                       // Int; Time (ns since the epoch); Duration (ns)
  uint64_t u = 0;                      // Uint
  double f = 0;                        // Float
  bool b = false;                      // Bool
  std::vector<std::string> strs;       // Strings
  std::shared_ptr<const std::vector<Field>> obj;  // Object
  // A text already masked by a renderer that knew the type of every value in it (a message
  // rendered by pbmask): the logger's text masking, which sees only characters, leaves it alone.
  bool masked = false;
};

Field String(std::string key, std::string value);
// A text whose secrets its renderer has masked already (see Field::masked).
Field MaskedString(std::string key, std::string value);
Field Int(std::string key, int64_t value);
Field Uint(std::string key, uint64_t value);
Field Float(std::string key, double value);
Field Bool(std::string key, bool value);
Field Strings(std::string key, std::vector<std::string> values);
Field Time(std::string key, WallTime value);
Field Duration(std::string key, std::chrono::nanoseconds value);
Field Object(std::string key, std::vector<Field> members);
Field Null(std::string key);
// The error's full text under "error".
Field ErrorField(const cx_common::Error& error);

// A borrowed list of fields for one logging call: a braced list or a vector.
class Fields {
 public:
  Fields() = default;
  // Fields is only ever a parameter: the braced list outlives the call it is passed to, which
  // is all the borrowing needs, so the lifetime warning does not apply here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
#endif
  Fields(std::initializer_list<Field> list) : data_(list.begin()), size_(list.size()) {}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  Fields(const std::vector<Field>& list) : data_(list.data()), size_(list.size()) {}  // NOLINT: implicit on purpose

  const Field* begin() const { return data_; }
  const Field* end() const { return data_ + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  const Field* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace cx_logger
