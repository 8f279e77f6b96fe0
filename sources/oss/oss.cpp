/*
 * Supplies the OSS signing scheme and a bucket-name test, which CheckBucketName turns into a
 * status with a readable reason.
 */
#include "sources/oss/oss.h"

namespace sources::oss {

common::HeaderScheme OSSScheme() { return {"OSS", {"x-oss-"}}; }

bool ValidBucketName(std::string_view b) {
  auto ok = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The length test comes first and short-circuits, so front() and back() are not reached on an
  // empty name, where they would be undefined.
  bool good = b.size() >= 3 && b.size() <= 63 && ok(b.front()) && ok(b.back());
  for (char c : b) good = good && (ok(c) || c == '-');
  return good;
}

cx_common::Status CheckBucketName(std::string_view b) {
  if (ValidBucketName(b)) return cx_common::Ok();
  return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                         "bucket name \"" + std::string(b) +
                             "\" is invalid: 3 to 63 lower-case letters, digits and \"-\", beginning and ending with a "
                             "letter or a digit");
}

}  // namespace sources::oss
