/*
 * Fills in the settings that make the shared XML bucket server behave as OSS, above all in what
 * enters the string to sign.
 */
#include "testing/oss/oss.h"

namespace testing_oss {

testing_bucketpeer::XmlDialect Dialect() {
  testing_bucketpeer::XmlDialect d;
  d.scheme = "OSS";
  d.prefixes = {"x-oss-"};
  // The key is signed decoded: /a%20b enters the string as "/a b".
  d.keyEncodedInResource = false;
  // Query parameters named here are signed with the resource: uploadId=7 is, prefix=p is not.
  d.subresources = {"acl", "uploads", "location", "cors", "logging", "website", "referer", "lifecycle", "delete",
                    "append", "tagging", "objectMeta", "uploadId", "partNumber", "security-token", "position",
                    "symlink", "x-oss-process", "response-content-type", "response-content-language",
                    "response-cache-control", "response-content-disposition", "response-content-encoding",
                    "response-expires", "restore", "callback", "callback-var", "policy", "stat", "encryption",
                    "versions", "versioning", "versionId", "continuation-token"};
  d.spaceAsPlus = true;
  d.requestIdHeader = "x-oss-request-id";
  d.defaultMaxKeys = 100;
  d.accessDeniedText = "The OSS Access Key Id you provided does not exist in our records.";
  return d;
}

}  // namespace testing_oss
