/*
 * Keeps failures in a flat list and turns it into a single Error whose detail carries a copy of
 * that list. Of finds the detail again, which lets Append and Prefix work on the separate failures
 * instead of on the joined text.
 */
#include "vestrel/pkg/model/collected_error.h"

#include <memory>
#include <utility>

#include <fmt/format.h>

namespace vestrel::model {

namespace {

// What a collected error carries as its detail, so that appending it flattens it.
struct CollectedDetail final : cx_common::ErrorDetail {
  explicit CollectedDetail(CollectedError e) : errors(std::move(e)) {}
  CollectedError errors;
};

}  // namespace

void CollectedError::Append(const cx_common::Error& error) {
  if (const CollectedError* nested = Of(error)) {
    Append(*nested);
    return;
  }
  errors_.push_back(error);
}

void CollectedError::Append(const cx_common::Status& status) {
  if (!status.has_value()) Append(status.error());
}

void CollectedError::Append(const CollectedError& other) {
  // A copy first: `other` may be this very list.
  std::vector<cx_common::Error> items = other.errors_;
  // Inserting a vector's own range into itself is not allowed, so the range comes from the copy.
  errors_.insert(errors_.end(), items.begin(), items.end());
}

void CollectedError::Append(std::string message) { errors_.emplace_back(std::move(message)); }

std::string CollectedError::Text() const {
  if (errors_.empty()) return {};
  if (errors_.size() == 1) return fmt::format("1 error occurred:\n\t* {}\n\n", errors_[0].Text());
  std::string list;
  for (size_t i = 0; i < errors_.size(); ++i) {
    if (i > 0) list += "\n\t";
    list += "* ";
    list += errors_[i].Text();
  }
  return fmt::format("{} errors occurred:\n\t{}\n\n", errors_.size(), list);
}

std::optional<cx_common::Error> CollectedError::ToError() const {
  if (errors_.empty()) return std::nullopt;
  // The detail copies the list, so later appends here do not change an error already handed out.
  return cx_common::Error(errors_.front().Kind(), Text()).WithDetail(std::make_shared<const CollectedDetail>(*this));
}

cx_common::Status CollectedError::ToStatus() const {
  std::optional<cx_common::Error> e = ToError();
  if (!e) return cx_common::Ok();
  return cx_common::Fail(std::move(*e));
}

// The pointer refers into the error's detail and must not outlive it.
const CollectedError* CollectedError::Of(const cx_common::Error& error) {
  const auto* d = error.Detail<CollectedDetail>();
  return d != nullptr ? &d->errors : nullptr;
}

cx_common::Error Prefix(const cx_common::Error& error, std::string_view prefix) {
  if (const CollectedError* nested = CollectedError::Of(error)) {
    CollectedError prefixed;
    for (const cx_common::Error& e : nested->Errors()) prefixed.Append(Prefix(e, prefix));
    // Safe to dereference: ToError attaches the detail only to a non-empty list, so at least one
    // failure was appended.
    return *prefixed.ToError();
  }
  return cx_common::Error(error.Kind(), fmt::format("{} {}", prefix, error.Text()));
}

}  // namespace vestrel::model
