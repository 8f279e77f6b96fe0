// The bucket-level operations of BucketService beside listing and the configuration
// sub-resources: creating, removing and probing a bucket, version and unfinished-upload
// listings, the region, transfer acceleration, the bucket ACL, and GetMeta, which gathers a
// bucket's whole description (its region, its kind and every configuration read) in one call.
//
// Records are plain values; tables and rows are constant and safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "framework/fennic/transport.h"
#include "trelkit/bucket_config.h"
#include "trelkit/extended.h"
#include "trelkit/multipart.h"
#include "trelkit/object.h"

namespace trelkit {

struct CreateBucketConfiguration {  // <CreateBucketConfiguration>
  std::string BucketAZConfig, BucketArchConfig;
};
// Headers of a bucket creation; CreateBucketConfiguration, when set, is the body.
struct BucketPutOptions {
  std::string XVaboACL;               // "x-vabo-acl"
  std::string XVaboGrantRead;         // "x-vabo-grant-read"
  std::string XVaboGrantWrite;        // "x-vabo-grant-write"
  std::string XVaboGrantFullControl;  // "x-vabo-grant-full-control"
  std::string XVaboGrantReadACP;      // "x-vabo-grant-read-acp"
  std::string XVaboGrantWriteACP;     // "x-vabo-grant-write-acp"
  std::string XVaboTagging;           // "x-vabo-tagging"
  std::optional<fennic::Headers> XOptionHeader;
  std::optional<trelkit::CreateBucketConfiguration> CreateBucketConfiguration;
};
struct BucketDeleteOptions {
  std::optional<fennic::Headers> XOptionHeader;
};
struct BucketHeadOptions : BucketDeleteOptions {};

struct BucketGetObjectVersionsOptions {
  std::string Prefix, Delimiter, EncodingType, KeyMarker, VersionIdMarker;  // "prefix", ...
  int MaxKeys = 0;                                                          // "max-keys"
  std::optional<fennic::Headers> XOptionHeader;
};
struct ListVersionsResultVersion {
  std::string Key, VersionId;
  bool IsLatest = false;
  std::string LastModified, ETag;
  int64_t Size = 0;
  std::string StorageClass;
  std::optional<trelkit::Owner> Owner;
};
struct ListVersionsResultDeleteMarker {
  std::string Key, VersionId;
  bool IsLatest = false;
  std::string LastModified;
  std::optional<trelkit::Owner> Owner;
};
struct BucketGetObjectVersionsResult {  // <ListVersionsResult>
  std::string Name, EncodingType, Prefix, KeyMarker, VersionIdMarker;
  int MaxKeys = 0;
  std::string Delimiter;
  bool IsTruncated = false;
  std::string NextKeyMarker, NextVersionIdMarker;
  std::vector<std::string> CommonPrefixes;  // "CommonPrefixes>Prefix"
  std::vector<ListVersionsResultVersion> Version;
  std::vector<ListVersionsResultDeleteMarker> DeleteMarker;
};

struct ListMultipartUploadsOptions {
  std::string Delimiter, EncodingType, Prefix;  // "delimiter", "encoding-type", "prefix"
  int MaxUploads = 0;                           // "max-uploads"
  std::string KeyMarker, UploadIDMarker;        // "key-marker", "upload-id-marker"
  std::optional<fennic::Headers> XOptionHeader;
};
// One page of unfinished uploads; keys and prefixes as the service sent them.
struct ListMultipartUploadsResult {  // <ListMultipartUploadsResult>
  std::string Bucket;
  std::string EncodingType;  // "Encoding-Type"
  std::string KeyMarker;
  std::string UploadIDMarker;  // "UploadIdMarker"
  std::string NextKeyMarker;
  std::string NextUploadIDMarker;  // "NextUploadIdMarker"
  int MaxUploads = 0;
  bool IsTruncated = false;
  std::vector<ListUploadsResultUpload> Uploads;  // "Upload"
  std::string Prefix;
  std::string Delimiter;                    // "delimiter"
  std::vector<std::string> CommonPrefixes;  // "CommonPrefixs>Prefix": the service's spelling
};

struct BucketGetLocationResult {  // <LocationConstraint>
  std::string Location;           // the element's text
};
struct BucketPutAccelerateOptions {  // <AccelerateConfiguration>
  std::string Status, Type;
};
struct BucketGetAccelerateResult : BucketPutAccelerateOptions {};

// The bucket ACL: the access-control document of extended.h with its headers.
using BucketGetACLResult = ACLXml;
struct BucketPutACLOptions {
  std::optional<ACLHeaderOptions> Header;
  std::optional<ACLXml> Body;
};

// A bucket's whole description; each configuration absent when the bucket has none.
struct BucketGetMetadataResult {
  std::string BucketUrl, BucketName, Location;
  bool MAZ = false, OFS = false;
  std::optional<BucketGetEncryptionResult> Encryption;
  std::optional<BucketGetACLResult> ACL;
  std::optional<BucketGetWebsiteResult> Website;
  std::optional<BucketGetLoggingResult> Logging;
  std::optional<BucketGetCORSResult> CORS;
  std::optional<BucketGetVersionResult> Versioning;
  std::optional<BucketGetLifecycleResult> Lifecycle;
  std::optional<ListIntelligentTieringConfigurations> IntelligentTiering;
  std::optional<BucketGetTaggingResult> Tagging;
  std::optional<BucketGetObjectLockResult> ObjectLock;
  std::optional<GetBucketReplicationResult> Replication;
};

// Every row of this file.
std::span<const OpDef* const> BucketExtOps();

// The tables of the records the internal client's bucket operations use as they are.
const rec::RecordDesc& Describe(const BucketDeleteOptions*);
const rec::RecordDesc& Describe(const ListVersionsResultVersion*);
const rec::RecordDesc& Describe(const ListVersionsResultDeleteMarker*);

}  // namespace trelkit
