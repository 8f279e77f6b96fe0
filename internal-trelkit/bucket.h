// The bucket operations of the internal endpoints and their list of buckets: this variant's
// option and result records, each with its field table, and one table of rows that the facades'
// methods hand to trelkit's invoke (trelkit/invoke.h). The bucket is the one the endpoint of each
// attempt addresses, so no operation names it.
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
#include "trelkit/invoke.h"
#include "trelkit/object.h"

namespace internal_trelkit {

using trelkit::Owner;

struct BucketPutOptions {
  std::string XVaboACL;  // "x-vabo-acl"
};
// Options that are only extra header fields, added as they are.
struct BucketHeaderOptions {
  std::optional<fennic::Headers> XOptionHeader;
};
// BucketDeleteOptions, BucketHeadOptions, BucketGetLifecycleOptions and
// BucketDeleteLifecycleOptions are this record (client.h).

struct BucketGetObjectVersionsOptions {
  std::string Prefix;           // "prefix"
  std::string Delimiter;        // "delimiter"
  std::string KeyMarker;        // "key-marker"
  std::string VersionIdMarker;  // "version-id-marker"
  int MaxKeys = 0;              // "max-keys"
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
  std::string Name, Prefix, KeyMarker, VersionIdMarker;
  int MaxKeys = 0;
  std::string Delimiter;
  bool IsTruncated = false;
  std::string NextKeyMarker, NextVersionIdMarker;
  std::vector<std::string> CommonPrefixes;                 // "CommonPrefixes>Prefix"
  std::vector<ListVersionsResultVersion> Version;          // "Version"
  std::vector<ListVersionsResultDeleteMarker> DeleteMarker;  // "DeleteMarker"
};

// Every member of a rule is one element, written even when empty.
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

struct BucketInventoryFilter {
  std::string Prefix;
};
struct BucketInventoryOptionalFields {
  std::vector<std::string> BucketInventoryFields;  // "Field"
};
struct BucketInventorySchedule {
  std::string Frequency;
};
struct BucketInventoryTimeHorizon {
  int64_t StartTime = 0;
  int64_t EndTime = 0;
};
struct BucketInventoryEncryption {
  std::string SSEVABO;  // "SSE-VABO", written even when empty
};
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
struct BucketLifecycleAbortIncompleteMultipartUpload {
  int DaysAfterInitiation = 0;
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

struct BucketTaggingTag {
  std::string Key, Value;
};
struct BucketPutTaggingOptions {  // <Tagging>
  std::vector<BucketTaggingTag> TagSet;  // "TagSet>Tag"
};
struct BucketGetTaggingResult : BucketPutTaggingOptions {};

struct BucketPutVersionOptions {  // <VersioningConfiguration>
  std::string Status;
};
struct BucketGetVersionResult : BucketPutVersionOptions {};

struct WebsiteRedirectAllRequestsTo {
  std::string Protocol;
};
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
  std::optional<WebsiteRedirectAllRequestsTo> RedirectProtocol;  // "RedirectAllRequestsTo"
  std::optional<WebsiteErrorDocument> Error;                     // "ErrorDocument"
  std::optional<WebsiteRoutingRules> RoutingRules;
};
struct BucketGetWebsiteResult : BucketPutWebsiteOptions {};

// The list of buckets: no options, one attempt.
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
