// The bucket operations of the internal endpoints and their list of buckets: the option and
// result records whose documents differ from the public client's, each with its field table (the
// others are the public client's records and tables, trelkit/bucket_config.h and bucket_ext.h),
// and one table of rows that the facades' methods hand to trelkit's invoke (trelkit/invoke.h).
// The bucket is the one the endpoint of each attempt addresses, so no operation names it.
//
// Records are plain values, read-only for the calls that take them; the tables and rows are
// constant and safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/fennic/transport.h"
#include "internal-trelkit/client.h"
#include "trelkit/bucket_config.h"
#include "trelkit/bucket_ext.h"
#include "trelkit/invoke.h"
#include "trelkit/object.h"

namespace internal_trelkit {

// The public client's records that these documents hold with the same members and wire form
// (BucketHeaderOptions and the tagging and versioning records: client.h).
using trelkit::BucketInventoryEncryption;
using trelkit::BucketInventoryOptionalFields;
using trelkit::BucketLifecycleAbortIncompleteMultipartUpload;
using trelkit::BucketTaggingTag;
using trelkit::ListVersionsResultDeleteMarker;
using trelkit::ListVersionsResultVersion;
using trelkit::Owner;
using trelkit::RedirectRequestsProtocol;

// Only "x-vabo-acl": the internal create sends no grant or tagging header and no body.
struct BucketPutOptions {
  std::string XVaboACL;  // "x-vabo-acl"
};

// No "encoding-type" in either: the internal listing neither takes one nor answers one.
struct BucketGetObjectVersionsOptions {
  std::string Prefix;           // "prefix"
  std::string Delimiter;        // "delimiter"
  std::string KeyMarker;        // "key-marker"
  std::string VersionIdMarker;  // "version-id-marker"
  int MaxKeys = 0;              // "max-keys"
  std::optional<fennic::Headers> XOptionHeader;
};
struct BucketGetObjectVersionsResult {  // <ListVersionsResult>
  std::string Name, Prefix, KeyMarker, VersionIdMarker;
  int MaxKeys = 0;
  std::string Delimiter;
  bool IsTruncated = false;
  std::string NextKeyMarker, NextVersionIdMarker;
  std::vector<std::string> CommonPrefixes;                 // "CommonPrefixes>Prefix"
  std::vector<ListVersionsResultVersion> Version;          // "Version"
  std::vector<ListVersionsResultDeleteMarker> DeleteMarker;  // "DeleteMarker"
};

// Every member of a rule is one element, written even when empty (the public rule has lists).
struct BucketCORSRule {
  std::string ID;
  std::string AllowedMethod;
  std::string AllowedOrigin;
  std::string AllowedHeader;
  int MaxAgeSeconds = 0;
  std::string ExposeHeader;
  std::string AllowCredentials;
};
struct BucketPutCORSOptions {  // <CORSConfiguration>
  std::vector<BucketCORSRule> Rules;  // "CORSRule"
};
struct BucketGetCORSResult : BucketPutCORSOptions {};

// A plain "Prefix" (the public filter nests it in "And").
struct BucketInventoryFilter {
  std::string Prefix;
};
// "Frequency" written even when empty, and no monthly date.
struct BucketInventorySchedule {
  std::string Frequency;
};
struct BucketInventoryTimeHorizon {
  int64_t StartTime = 0;
  int64_t EndTime = 0;
};
// The public members, but its table adds "VABOBucketDestination": this document nests deeper.
struct BucketInventoryDestination {  // "Destination>VABOBucketDestination"
  std::string Bucket, AccountId, Prefix, Format;
  std::optional<BucketInventoryEncryption> Encryption;
};
// The document is the one configuration of the endpoint's bucket, wrapped as a listing.
struct BucketPutInventoryOptions {  // <ListInventoryConfigurationResult><InventoryConfiguration>
  std::string ID;  // "Id"
  std::string IsEnabled;
  std::string IncludedObjectVersions;
  std::optional<BucketInventoryFilter> Filter;
  std::optional<BucketInventoryOptionalFields> OptionalFields;
  BucketInventorySchedule Schedule;
  std::optional<BucketInventoryTimeHorizon> TimeHorizon;
  BucketInventoryDestination Destination;
  // Not sent: the write sends its document only.
  std::optional<fennic::Headers> XOptionHeader;
};
struct BucketGetInventoryResult : BucketPutInventoryOptions {};

// The internal rules: transitions by DaysAfterUpload, and no dates, tags or storage classes.
struct BucketLifecycleFilter {
  std::string Prefix;
};
struct BucketLifecycleTransition {
  int DaysAfterUpload = 0;
};
struct BucketLifecycleExpiration {
  int Days = 0;
  bool ExpiredObjectDeleteMarker = false;
};
struct BucketLifecycleNoncurrentVersion {
  int NoncurrentDays = 0;
};
struct BucketLifecycleRule {
  std::string ID, Status;
  std::optional<BucketLifecycleFilter> Filter;
  std::vector<BucketLifecycleTransition> Transition;
  std::optional<BucketLifecycleExpiration> Expiration;
  std::optional<BucketLifecycleAbortIncompleteMultipartUpload> AbortIncompleteMultipartUpload;
  std::optional<BucketLifecycleNoncurrentVersion> NoncurrentVersionExpiration;
};
// Sent as the document and as header fields (its extra fields).
struct BucketPutLifecycleOptions {  // <LifecycleConfiguration>
  std::vector<BucketLifecycleRule> Rules;  // "Rule"
  std::optional<fennic::Headers> XOptionHeader;
};
struct BucketGetLifecycleResult : BucketPutLifecycleOptions {};

// No role, filters or encryption, and a rule's Prefix written even when empty.
struct ReplicationDestination {
  std::string Bucket, StorageClass;
};
struct BucketReplicationRule {
  std::string ID, Status, Prefix;
  ReplicationDestination Destination;
};
struct PutBucketReplicationOptions {  // <ReplicationConfiguration>
  std::vector<BucketReplicationRule> Rule;
};
struct GetBucketReplicationResult : PutBucketReplicationOptions {};

// A routing rule's redirect names a host, an error document has only its key, and no
// auto-addressing.
struct WebsiteErrorDocument {
  std::string Key;
};
struct WebsiteRoutingRule {
  std::string ConditionErrorCode;        // "Condition>HttpErrorCodeReturnedEquals"
  std::string ConditionPrefix;           // "Condition>KeyPrefixEquals"
  std::string RedirectProtocol;          // "Redirect>Protocol"
  std::string RedirectHostName;          // "Redirect>HostName"
  std::string RedirectReplaceKey;        // "Redirect>ReplaceKeyWith"
  std::string RedirectReplaceKeyPrefix;  // "Redirect>ReplaceKeyPrefixWith"
};
struct WebsiteRoutingRules {
  std::vector<WebsiteRoutingRule> Rules;  // "RoutingRule"
};
struct BucketPutWebsiteOptions {  // <WebsiteConfiguration>
  std::string Index;  // "IndexDocument>Suffix", written even when empty
  std::optional<RedirectRequestsProtocol> RedirectProtocol;  // "RedirectAllRequestsTo"
  std::optional<WebsiteErrorDocument> Error;                 // "ErrorDocument"
  std::optional<WebsiteRoutingRules> RoutingRules;
};
struct BucketGetWebsiteResult : BucketPutWebsiteOptions {};

// The list of buckets: no options, one attempt; its buckets carry their ACL, not a region.
struct ServiceGetOptions {};
struct ServiceBucket {
  std::string Name;
  std::string XVaboACL;  // "x-vabo-acl"
  std::string CreateDate;
};
struct ServiceGetResult {  // <ListAllMyBucketsResult>
  std::vector<ServiceBucket> Buckets;  // "Buckets>Bucket"
  std::string Marker, NextMarker;
  bool IsTruncated = false;
};

// The rows of the bucket facade and of the list of buckets, in the facades' order.
std::span<const trelkit::OpDef* const> InternalBucketOps();

}  // namespace internal_trelkit
