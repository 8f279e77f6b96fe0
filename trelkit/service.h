// The service-level facade: the listing of the account's buckets on ServiceURL.
//
// Records are plain values; the table and the row are constant and safe for concurrent use.
#pragma once

#include <string>
#include <vector>

#include "trelkit/invoke.h"
#include "trelkit/object.h"

namespace trelkit {

// The listing's filters and paging, each left out when empty.
struct ServiceGetOptions {
  std::string TagKey;      // "tagkey"
  std::string TagValue;    // "tagvalue"
  int64_t MaxKeys = 0;     // "max-keys"
  std::string Marker;      // "marker"
  std::string Range;       // "range"
  int64_t CreateTime = 0;  // "create-time"
  std::string Region;      // "region"
};
struct Bucket {
  std::string Name;
  std::string Region;  // "Location"
  std::string CreationDate;
  std::string Type;
  std::string BucketType;
};
struct ServiceGetResult {  // <ListAllMyBucketsResult>
  std::optional<trelkit::Owner> Owner;
  std::vector<Bucket> Buckets;  // "Buckets>Bucket"
  std::string Marker, NextMarker;
  bool IsTruncated = false;
};

std::span<const OpDef* const> ServiceOps();

}  // namespace trelkit
