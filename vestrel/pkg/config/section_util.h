// Small helpers the section sources share: check failures, optional values in the YAML form,
// and sections made and initialised in one step.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "framework/cx_common/error.h"
#include "vestrel/pkg/config/yaml_writer.h"
#include "vestrel/pkg/model/collected_error.h"
#include "vestrel/pkg/model/duration.h"

namespace vestrel::config::detail {

inline cx_common::Error Invalid(std::string text) {
  return cx_common::Error(cx_common::ErrorKind::kInvalidArgument, std::move(text));
}
inline cx_common::Status Failed(std::string text) { return cx_common::Fail(Invalid(std::move(text))); }
// A section that a check finds absent: "<what> is nil".
inline cx_common::Status Nil(std::string what) { return Failed(std::move(what) + " is nil"); }
inline std::string D(std::chrono::nanoseconds d) { return model::DurationText(d); }

inline YamlNode Opt(const std::optional<std::chrono::nanoseconds>& d) {
  return d ? YamlNode::Duration(*d) : YamlNode::Null();
}
inline YamlNode Opt(const std::optional<bool>& b) { return b ? YamlNode::Bool(*b) : YamlNode::Null(); }
template <typename I>
YamlNode OptInt(const std::optional<I>& i) {
  return i ? YamlNode::Int(*i) : YamlNode::Null();
}

// The YAML form of a section held by pointer, null when absent.
template <typename P>
YamlNode SectionNode(const P& section) {
  return section ? section->ToYaml() : YamlNode::Null();
}

// A new section after its Init.
template <typename T, template <typename...> class Ptr = std::unique_ptr>
Ptr<T> Made() {
  Ptr<T> p(new T());
  p->Init();
  return p;
}

}  // namespace vestrel::config::detail
