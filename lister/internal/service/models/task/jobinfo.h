// The job description a job record holds: the control plane's description of one job as a JSON
// object, its credential fields already deciphered. The record keeps it whole (every field the
// control plane sent survives a store round trip) and reads the few fields it needs by name.
//
// A JobInfo is an immutable value; share it freely between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/cx_common/error.h"

namespace lister::service::models::task {

class JobInfo {
 public:
  // The empty description: every field absent.
  JobInfo() = default;

  // A description from its JSON text; anything but a JSON object is an error.
  static cx_common::Result<JobInfo> FromJson(std::string_view json);

  // The JSON text of the description ("{}" when empty).
  const std::string& Json() const { return json_; }

  // A field, or nullopt when absent or null. A number given as text (or text as a number) is
  // not converted: the control plane's types are kept as they are.
  std::optional<std::string> Text(std::string_view name) const;
  std::optional<int64_t> Int(std::string_view name) const;

 private:
  explicit JobInfo(std::string json) : json_(std::move(json)) {}
  std::string json_ = "{}";
};

}  // namespace lister::service::models::task
