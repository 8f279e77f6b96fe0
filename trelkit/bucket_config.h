// The configuration documents that hang off a bucket as sub-resources ("?cors", "?lifecycle",
// "?origin", ...) and the retention of single objects: their records, each with its field table,
// and the operation rows of BucketService and ObjectService that read, write and remove them.
// A read's result record has the members, root and wire names of the matching write's options
// record (it derives from it); free header members are never part of a document.
//
// Records are plain values; tables and rows are constant and safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/fennic/transport.h"
#include "trelkit/invoke.h"
#include "trelkit/object.h"
#include "trelkit/record.h"

namespace trelkit {

// ---- cross-origin rules, domains, certificates, encryption -----------------------------------

struct BucketCORSRule {
  std::string ID;
  std::vector<std::string> AllowedMethods;  // "AllowedMethod"
  std::vector<std::string> AllowedOrigins;  // "AllowedOrigin"
  std::vector<std::string> AllowedHeaders;  // "AllowedHeader"
  int MaxAgeSeconds = 0;
  std::vector<std::string> ExposeHeaders;  // "ExposeHeader"
};
struct BucketPutCORSOptions {  // <CORSConfiguration>
  std::vector<BucketCORSRule> Rules;  // "CORSRule"
  std::string ResponseVary;
};
struct BucketGetCORSResult : BucketPutCORSOptions {};

struct BucketDomainRule {
  std::string Status, Name, Type, ForcedReplacement;
};
struct BucketPutDomainOptions {  // <DomainConfiguration>
  std::vector<BucketDomainRule> Rules;  // "DomainRule"
};
struct BucketGetDomainResult : BucketPutDomainOptions {};
struct BucketGetDomainOptions {
  std::optional<fennic::Headers> XOptionHeader;
};
struct BucketDeleteDomainOptions : BucketGetDomainOptions {};

struct BucketDomainCustomCert {
  std::string CertId, Cert, PrivateKey;  // PrivateKey: secret
};
struct BucketDomainCertificateInfo {
  std::string CertType;
  std::optional<BucketDomainCustomCert> CustomCert;
};
struct BucketPutDomainCertificateOptions {  // <DomainCertificate>
  BucketDomainCertificateInfo CertificateInfo;
  std::vector<std::string> DomainList;  // "DomainList>DomainName"
};
struct BucketGetDomainCertificateOptions {
  std::string DomainName;  // q:"domainname", always sent
};
struct BucketDeleteDomainCertificateOptions : BucketGetDomainCertificateOptions {};
struct GetBucketDomainCertificateInfo {
  std::string CertId;
  int64_t ValidityBegin = 0;
  int64_t ValidityExpire = 0;
};
struct BucketGetDomainCertificateResult {  // <DomainCertificate>
  std::string Status;
  GetBucketDomainCertificateInfo CertificateInfo;
};

struct BucketEncryptionConfiguration {
  std::string SSEAlgorithm, KMSMasterKeyID, KMSAlgorithm;
};
struct BucketPutEncryptionOptions {  // <ServerSideEncryptionConfiguration>
  BucketEncryptionConfiguration Rule;  // "Rule>ApplyServerSideEncryptionByDefault"
};
struct BucketGetEncryptionResult : BucketPutEncryptionOptions {};

// ---- intelligent tiering -----------------------------------------------------------------------

struct BucketTaggingTag {
  std::string Key, Value;
};

struct BucketIntelligentTieringTransition {
  std::string AccessTier;
  int Days = 0;
  int RequestFrequent = 0;
};
struct BucketIntelligentTieringFilterAnd {
  std::string Prefix;
  std::vector<BucketTaggingTag> Tag;
};
struct BucketIntelligentTieringFilter {
  std::optional<BucketIntelligentTieringFilterAnd> And;
  std::string Prefix;
  std::vector<BucketTaggingTag> Tag;
};
struct BucketPutIntelligentTieringOptions {  // <IntelligentTieringConfiguration>
  std::string Status;
  std::optional<BucketIntelligentTieringTransition> Transition;
  std::string Id;
  std::vector<BucketIntelligentTieringTransition> Tiering;
  std::optional<BucketIntelligentTieringFilter> Filter;
  std::optional<fennic::Headers> XOptionHeader;
};
struct BucketGetIntelligentTieringResult : BucketPutIntelligentTieringOptions {};
struct BucketGetIntelligentTieringOptions {
  std::optional<fennic::Headers> XOptionHeader;
};
struct IntelligentTieringConfiguration {
  std::string Id, Status;
  std::vector<BucketIntelligentTieringTransition> Tiering;
  std::optional<BucketIntelligentTieringFilter> Filter;
};
struct ListIntelligentTieringConfigurations {  // <ListBucketIntelligentTieringConfigurationsOutput>
  std::vector<IntelligentTieringConfiguration> Configurations;  // "IntelligentTieringConfiguration"
};

// ---- inventory -----------------------------------------------------------------------------------

struct BucketInventoryFilterPeriod {
  int64_t StartTime = 0, EndTime = 0;
};
struct BucketInventoryFilter {
  std::string Prefix;                  // "And>Prefix"
  std::vector<BucketTaggingTag> Tags;  // "And>Tag"
  std::string StorageClass;            // "And>StorageClass"
  std::optional<BucketInventoryFilterPeriod> Period;
};
struct BucketInventoryOptionalFields {
  std::vector<std::string> BucketInventoryFields;  // "Field"
};
struct BucketInventorySchedule {
  std::string Frequency;
  int MonthlyDate = 0;
};
struct BucketInventoryEncryption {
  std::string SSEVABO;  // "SSE-VABO", written also when empty
};
struct BucketInventoryDestination {
  std::string Bucket, AccountId, Prefix, Format;
  std::optional<BucketInventoryEncryption> Encryption;
};
struct BucketPutInventoryOptions {  // <InventoryConfiguration>
  std::string ID;  // "Id"
  std::string IsEnabled;
  std::string IncludedObjectVersions;
  std::optional<BucketInventoryFilter> Filter;
  std::optional<BucketInventoryOptionalFields> OptionalFields;
  BucketInventorySchedule Schedule;
  BucketInventoryDestination Destination;  // "Destination>VABOBucketDestination"
};
struct BucketGetInventoryResult : BucketPutInventoryOptions {};
using BucketListInventoryConfiguartion = BucketPutInventoryOptions;
struct BucketPostInventoryOptions {  // <InventoryConfiguration>, a one-off inventory
  std::string ID;  // "Id"
  std::string IncludedObjectVersions;
  std::optional<BucketInventoryFilter> Filter;
  std::optional<BucketInventoryOptionalFields> OptionalFields;
  BucketInventoryDestination Destination;  // "Destination>VABOBucketDestination"
};
struct ListBucketInventoryConfigResult {  // <ListInventoryConfigurationResult>
  std::vector<BucketListInventoryConfiguartion> InventoryConfigurations;  // "InventoryConfiguration"
  bool IsTruncated = false;
  std::string ContinuationToken, NextContinuationToken;
};

// ---- lifecycle, logging, object lock, retention ----------------------------------------------

struct BucketAccessFrequency {
  int AccessCountLessThan = 0, RecentDays = 0;
};
struct BucketLifecycleAndOperator {
  std::string Prefix;
  std::vector<BucketTaggingTag> Tag;
  std::string PrefixNotEquals;
  int64_t ObjectSizeGreaterThan = 0, ObjectSizeLessThan = 0;
};
struct BucketLifecycleFilter {
  std::string Prefix;
  std::optional<BucketTaggingTag> Tag;
  std::optional<BucketLifecycleAndOperator> And;
};
struct BucketLifecycleTransition {
  std::string Date;
  int Days = 0;
  std::string StorageClass;
  std::optional<BucketAccessFrequency> AccessFrequency;
};
struct BucketLifecycleExpiration {
  std::string Date;
  int Days = 0;
  bool ExpiredObjectDeleteMarker = false;
};
struct BucketLifecycleAbortIncompleteMultipartUpload {
  int DaysAfterInitiation = 0;
};
struct BucketLifecycleNoncurrentVersion {
  int NoncurrentDays = 0;
  std::string StorageClass;
  std::optional<BucketAccessFrequency> AccessFrequency;
};
struct BucketLifecycleRule {
  std::string ID, Status;
  std::optional<BucketLifecycleFilter> Filter;
  std::vector<BucketLifecycleTransition> Transition;
  std::optional<BucketLifecycleExpiration> Expiration;
  std::optional<BucketLifecycleAbortIncompleteMultipartUpload> AbortIncompleteMultipartUpload;
  std::vector<BucketLifecycleNoncurrentVersion> NoncurrentVersionTransition;
  std::optional<BucketLifecycleNoncurrentVersion> NoncurrentVersionExpiration;
};
struct BucketPutLifecycleOptions {  // <LifecycleConfiguration>
  std::vector<BucketLifecycleRule> Rules;  // "Rule"
  std::optional<fennic::Headers> XOptionHeader;
};
struct BucketGetLifecycleResult : BucketPutLifecycleOptions {};
struct BucketGetLifecycleOptions {
  std::optional<fennic::Headers> XOptionHeader;
};
struct BucketDeleteLifecycleOptions : BucketGetLifecycleOptions {};

struct BucketLoggingEnabled {
  std::string TargetBucket, TargetPrefix;
};
struct BucketPutLoggingOptions {  // <BucketLoggingStatus>
  std::optional<BucketLoggingEnabled> LoggingEnabled;
};
struct BucketGetLoggingResult : BucketPutLoggingOptions {};

struct ObjectLockRule {
  int Days = 0;  // "DefaultRetention>Days"
};
struct BucketPutObjectLockOptions {  // <ObjectLockConfiguration>
  std::string ObjectLockEnabled;
  std::optional<ObjectLockRule> Rule;
};
struct BucketGetObjectLockResult : BucketPutObjectLockOptions {};

struct ObjectPutRetentionOptions {  // <Retention>
  std::string RetainUntilDate, Mode;
};
struct ObjectGetRetentionResult : ObjectPutRetentionOptions {};
struct ObjectGetRetentionOptions {
  std::optional<fennic::Headers> XOptionHeader;
};

// ---- origin rules ----------------------------------------------------------------------------------

struct BucketOriginCondition {
  std::string HTTPStatusCode, Prefix, Suffix;
};
struct OriginHttpHeader {
  std::string Key, Value;
};
struct BucketOriginHttpHeader {
  std::optional<bool> FollowAllHeaders;
  std::vector<OriginHttpHeader> NewHttpHeaders;       // "NewHttpHeaders>Header"
  std::vector<OriginHttpHeader> FollowHttpHeaders;    // "FollowHttpHeaders>Header"
  std::vector<OriginHttpHeader> ForbidFollowHeaders;  // "ForbidFollowHttpHeaders>Header"
};
struct FollowRedirectionConfiguration {
  bool FollowOriginHeaders = false, FollowUrlAutoDecode = false;
};
struct BucketOriginParameter {
  std::string Protocol;
  std::optional<bool> TransparentErrorCode, FollowQueryString;
  std::optional<BucketOriginHttpHeader> HttpHeader;
  std::optional<bool> FollowRedirection;
  std::optional<trelkit::FollowRedirectionConfiguration> FollowRedirectionConfiguration;
  std::string HttpRedirectCode;
  std::optional<bool> CopyOriginData;
};
struct BucketOriginCredentialProvider {
  std::string AuthorizationAlgorithm, Region, SecretId, SecretKey, EncryptedSecretKey, Role;  // secrets: SecretId, SecretKey
};
struct BucketOriginPrivateHost {
  int64_t Index = 0;  // numbers the element name ("PrivateStandbyHost_<Index>")
  std::string Host;
  std::optional<BucketOriginCredentialProvider> CredentialProvider;
};
struct BucketOriginStandbyHost {
  int64_t Index = 0;  // numbers the element name ("StandbyHostName_<Index>")
  std::string HostName;
};
// Written and read by the origin's own code (see bucket_config.cpp).
struct BucketOriginHostInfo {
  std::string HostName;
  int64_t Weight = 0;
  std::vector<std::string> StandbyHostName_N;
  std::vector<BucketOriginStandbyHost> StandbyHostName;
  std::optional<BucketOriginPrivateHost> PrivateHost;
  std::vector<BucketOriginPrivateHost> PrivateStandbyHost_N;
};
struct OriginPrefixConfiguration {
  std::string Prefix, ReplacedWithPrefix;
};
struct OriginSuffixConfiguration {
  std::string Suffix, ReplacedWithSuffix;
};
struct OriginFixedFileConfiguration {
  std::string FixedFilePath;
};
struct BucketOriginFileInfo {
  bool PrefixDirective = false;
  std::string Prefix, Suffix;
  std::optional<OriginPrefixConfiguration> PrefixConfiguration;
  std::optional<OriginSuffixConfiguration> SuffixConfiguration;
  std::optional<OriginFixedFileConfiguration> FixedFileConfiguration;
};
struct BucketOriginInfo {
  std::vector<BucketOriginHostInfo> HostInfos;  // "HostInfo"
  std::optional<BucketOriginFileInfo> FileInfo;
  std::optional<BucketOriginHostInfo> HostInfo;  // the single-host shortcut; not a wire member
};
struct HTTPStandbyCode {
  std::vector<std::string> StatusCode;
};
struct BucketOriginRule {
  int RulePriority = 0;
  std::string OriginType;
  std::optional<BucketOriginCondition> OriginCondition;
  std::optional<BucketOriginParameter> OriginParameter;
  std::optional<BucketOriginInfo> OriginInfo;
  std::optional<trelkit::HTTPStandbyCode> HttpStandbyCode;  // "HTTPStandbyCode"
};
struct BucketPutOriginOptions {  // <OriginConfiguration>
  std::vector<BucketOriginRule> Rule;  // "OriginRule"
};
struct BucketGetOriginResult : BucketPutOriginOptions {};

// ---- policy (JSON), referer, replication, tagging, versioning, website ----------------------

// The policy's maps keep each value as its JSON text: a principal's list of ids, a condition's
// map of keys to values.
struct BucketStatement {
  std::map<std::string, Any> Principal;                       // "principal"
  std::vector<std::string> Action;                            // "action"
  std::string Effect;                                         // "effect"
  std::vector<std::string> Resource;                          // "resource"
  std::map<std::string, Any> Condition;                         // "condition"
  std::string Sid;                                              // "sid"
};
struct BucketPutPolicyOptions {
  std::vector<BucketStatement> Statement;                     // "statement"
  std::string Version;                                        // "version"
  std::map<std::string, Any> Principal;                       // "principal"
};
struct BucketGetPolicyResult : BucketPutPolicyOptions {};

struct BucketPutRefererOptions {  // <RefererConfiguration>
  std::string Status, RefererType;
  std::vector<std::string> DomainList;  // "DomainList>Domain"
  std::string EmptyReferConfiguration, VerifySignatureURL;
};
struct BucketGetRefererResult : BucketPutRefererOptions {};

struct ReplicationFilterAnd {
  std::string Prefix;
  std::vector<BucketTaggingTag> Tag;
};
struct ReplicationFilter {
  std::optional<ReplicationFilterAnd> And;
  std::string Prefix;
};
struct ReplicationEncryptionConfiguration {
  std::string ReplicaKmsKeyID;
};
struct ReplicationDestination {
  std::string Bucket, StorageClass;
  std::optional<ReplicationEncryptionConfiguration> EncryptionConfiguration;
};
struct DeleteMarkerReplication {
  std::string Status;
};
struct SseKmsEncryptedObjects {
  std::string Status;
};
struct SourceSelectionCriteria {
  std::optional<trelkit::SseKmsEncryptedObjects> SseKmsEncryptedObjects;
};
struct BucketReplicationRule {
  std::string ID, Status;
  int Priority = 0;
  std::string Prefix;
  std::optional<ReplicationFilter> Filter;
  ReplicationDestination Destination;
  std::optional<trelkit::DeleteMarkerReplication> DeleteMarkerReplication;
  std::optional<trelkit::SourceSelectionCriteria> SourceSelectionCriteria;
};
struct PutBucketReplicationOptions {  // <ReplicationConfiguration>
  std::string Role;
  std::vector<BucketReplicationRule> Rule;
};
struct GetBucketReplicationResult : PutBucketReplicationOptions {};

struct BucketPutTaggingOptions {  // <Tagging>
  std::vector<BucketTaggingTag> TagSet;  // "TagSet>Tag"
};
struct BucketGetTaggingResult : BucketPutTaggingOptions {};

struct BucketPutVersionOptions {  // <VersioningConfiguration>
  std::string Status;
};
struct BucketGetVersionResult : BucketPutVersionOptions {};

struct RedirectRequestsProtocol {
  std::string Protocol;
};
struct AutoAddressing {
  std::string Status;
};
struct ErrorDocument {
  std::string Key, OriginalHttpStatus;
};
struct WebsiteRoutingRule {
  std::string ConditionErrorCode;        // "Condition>HttpErrorCodeReturnedEquals"
  std::string ConditionPrefix;           // "Condition>KeyPrefixEquals"
  std::string RedirectProtocol;          // "Redirect>Protocol"
  std::string RedirectReplaceKey;        // "Redirect>ReplaceKeyWith"
  std::string RedirectReplaceKeyPrefix;  // "Redirect>ReplaceKeyPrefixWith"
};
struct WebsiteRoutingRules {
  std::vector<WebsiteRoutingRule> Rules;  // "RoutingRule"
};
struct BucketPutWebsiteOptions {  // <WebsiteConfiguration>
  std::string Index;  // "IndexDocument>Suffix"
  std::optional<RedirectRequestsProtocol> RedirectProtocol;  // "RedirectAllRequestsTo"
  std::optional<trelkit::AutoAddressing> AutoAddressing;
  std::optional<ErrorDocument> Error;  // "ErrorDocument"
  std::optional<WebsiteRoutingRules> RoutingRules;
};
struct BucketGetWebsiteResult : BucketPutWebsiteOptions {};

// ---- tables and rows --------------------------------------------------------------------------

// One line of a family's table, and a record's table with its descriptor kT (root ROOT) and its
// Describe overload, for the sources that define the families' records. TK_TOP_RECORD also lets
// callers that know only a row make the record (rows' options, bodies and results).
#define TK_LINE(R, M, W, K, MK) TK_FIELD(R, M, W, ::trelkit::rec::Kind::K, MK)
#define TK_RECORD_WITH(T, ROOT, MAKE, ...)                         \
  const ::trelkit::rec::Field k##T##Fields[] = {__VA_ARGS__};      \
  const ::trelkit::rec::RecordDesc k##T{#T, ROOT, k##T##Fields, {}, MAKE}; \
  const ::trelkit::rec::RecordDesc& Describe(const T*) { return k##T; }
#define TK_RECORD(T, ROOT, ...) TK_RECORD_WITH(T, ROOT, nullptr, __VA_ARGS__)
#define TK_TOP_RECORD(T, ROOT, ...) TK_RECORD_WITH(T, ROOT, &::trelkit::rec::Make<T>, __VA_ARGS__)

// The table of each record (the result records share their write's table).
const rec::RecordDesc& Describe(const Owner*);
const rec::RecordDesc& Describe(const BucketTaggingTag*);
// The tables of the records the internal client's documents hold as they are.
const rec::RecordDesc& Describe(const BucketInventoryOptionalFields*);
const rec::RecordDesc& Describe(const BucketInventoryEncryption*);
const rec::RecordDesc& Describe(const BucketLifecycleAbortIncompleteMultipartUpload*);
const rec::RecordDesc& Describe(const BucketPutTaggingOptions*);
const rec::RecordDesc& Describe(const BucketPutVersionOptions*);
const rec::RecordDesc& Describe(const RedirectRequestsProtocol*);

// Every sub-resource row, in the order of the facades' methods.
std::span<const OpDef* const> BucketConfigOps();

// The origin rules' document forms, exposed for their tests.
cx_common::Result<std::string> WriteOriginConfiguration(const BucketPutOriginOptions& o);
cx_common::Status ReadOriginConfiguration(BucketPutOriginOptions& o, std::string_view body);

}  // namespace trelkit
