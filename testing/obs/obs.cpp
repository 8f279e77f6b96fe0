/*
 * Describes OBS as plain data: the returned dialect holds the signature scheme, header prefix,
 * subresources and listing settings, and the Server in the header hands it to XmlServer. No
 * request is handled here.
 */
#include "testing/obs/obs.h"

namespace testing_obs {

testing_bucketpeer::XmlDialect Dialect() {
  testing_bucketpeer::XmlDialect d;
  d.scheme = "OBS";
  d.prefixes = {"x-obs-"};
  d.keyEncodedInResource = true;
  // In OBS header signing, query parameters with these names are part of the signed resource,
  // while others, such as prefix or marker, are not.
  d.subresources = {"acl", "attname", "cors", "customdomain", "delete", "deletebucket", "encryption", "length",
                    "lifecycle", "location", "logging", "metadata", "modify", "name", "notification", "partNumber",
                    "policy", "position", "quota", "rename", "replication", "response-cache-control",
                    "response-content-disposition", "response-content-encoding", "response-content-language",
                    "response-content-type", "response-expires", "restore", "storageClass", "storagePolicy",
                    "storageinfo", "tagging", "torrent", "truncate", "uploadId", "uploads", "versionId", "versioning",
                    "versions", "website", "x-obs-security-token"};
  d.xmlns = "http://obs.myhwclouds.com/doc/2015-06-30/";
  // A blank in "a b" is thus written "a%20b", not "a+b".
  d.spaceAsPlus = false;
  d.requestIdHeader = "x-obs-request-id";
  d.defaultMaxKeys = 1000;
  d.accessDeniedText = "The access key Id you provided does not exist in our records.";
  return d;
}

}  // namespace testing_obs
