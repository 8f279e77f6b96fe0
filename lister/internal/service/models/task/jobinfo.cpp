/*
 * Checks and stores a job description as JSON text and looks fields up in it by parsing that text
 * again. Text and Int both go through Member, which turns an absent field, a null and a parse
 * failure alike into nullopt, and then test the type themselves.
 */
#include "lister/internal/service/models/task/jobinfo.h"

#include "framework/cx_common/json.h"

namespace lister::service::models::task {

using cx_common::Fail;

cx_common::Result<JobInfo> JobInfo::FromJson(std::string_view json) {
  try {
    auto doc = nlohmann::ordered_json::parse(json);
    if (!doc.is_object()) return Fail("job description is not a JSON object");
    // Keeps the library's compact form of the text, so spacing in the input is not preserved.
    return JobInfo(doc.dump());
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("job description: ") + e.what());
  }
}

namespace {

// Parsed per call: the record reads these fields a few times per job, not per object.
std::optional<nlohmann::ordered_json> Member(const std::string& json, std::string_view name) {
  try {
    auto doc = nlohmann::ordered_json::parse(json);
    auto it = doc.find(std::string(name));
    if (it == doc.end() || it->is_null()) return std::nullopt;
    return *it;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> JobInfo::Text(std::string_view name) const {
  auto v = Member(json_, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<int64_t> JobInfo::Int(std::string_view name) const {
  auto v = Member(json_, name);
  if (!v || !v->is_number_integer()) return std::nullopt;
  return v->get<int64_t>();
}

}  // namespace lister::service::models::task
