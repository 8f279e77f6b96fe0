// The records of the batch jobs (BatchService, client.h): a job applies one operation (a copy, a
// restore or a tagging) to every object a manifest lists and writes a report. The rows are in
// batch.cpp.
//
// Plain values; safe to share once built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trelkit {

// The headers of every batch call; the account id is always sent, also when 0.
struct BatchRequestHeaders {
  int64_t XVaboAppid = 0;     // "x-vabo-appid"
  std::string ContentLength;  // "Content-Length"
  std::string ContentType;    // "Content-Type"
};

struct BatchJobManifestLocation {
  std::string ETag;
  std::string ObjectArn;
  std::string ObjectVersionId;
};
struct BatchJobManifestSpec {
  std::vector<std::string> Fields;  // "Fields>member"
  std::string Format;
};
struct BatchJobManifest {
  BatchJobManifestLocation Location;
  BatchJobManifestSpec Spec;
};

struct BatchGrantee {
  std::string DisplayName;
  std::string Identifier;
  std::string TypeIdentifier;
};
struct BatchVABOGrant {
  BatchGrantee Grantee;
  std::string Permission;
};
struct BatchAccessControlGrants {
  std::optional<BatchVABOGrant> VABOGrants;  // "VABOGrant"
};
struct BatchMetadata {
  std::string Key;
  std::string Value;
};
struct BatchNewObjectMetadata {
  std::string CacheControl;
  std::string ContentDisposition;
  std::string ContentEncoding;
  std::string ContentType;
  std::string HttpExpiresDate;
  std::string SSEAlgorithm;
  std::vector<BatchMetadata> UserMetadata;  // "UserMetadata>member"
};
struct BatchVABOTag {
  std::string Key;
  std::string Value;
};
struct BatchNewObjectTagging {
  std::vector<BatchVABOTag> VABOTag;
};
struct BatchJobOperationCopy {
  std::string AccessControlDirective;
  std::optional<BatchAccessControlGrants> AccessControlGrants;
  std::string CannedAccessControlList;
  bool PrefixReplace = false;
  std::string ResourcesPrefix;
  std::string TargetKeyPrefix;
  std::string MetadataDirective;
  int64_t ModifiedSinceConstraint = 0;
  int64_t UnModifiedSinceConstraint = 0;
  std::optional<BatchNewObjectMetadata> NewObjectMetadata;
  std::string TaggingDirective;
  std::optional<BatchNewObjectTagging> NewObjectTagging;
  std::string StorageClass;
  std::string TargetResource;
};
struct BatchInitiateRestoreObject {
  int64_t ExpirationInDays = 0;
  std::string JobTier;
};
struct BatchPutObjectTagging {
  std::string TaggingDirective;
  BatchNewObjectTagging TagSet;
};
// One of the three members is set.
struct BatchJobOperation {
  std::optional<BatchJobOperationCopy> PutObjectCopy;       // "VABOPutObjectCopy"
  std::optional<BatchInitiateRestoreObject> RestoreObject;  // "VABOInitiateRestoreObject"
  std::optional<BatchPutObjectTagging> PutObjectTagging;    // "VABOPutObjectTagging"
};
struct BatchJobReport {
  std::string Bucket;
  std::string Enabled;
  std::string Format;
  std::string Prefix;
  std::string ReportScope;
};

struct BatchCreateJobOptions {  // "CreateJobRequest"
  std::string ClientRequestToken;
  std::string ConfirmationRequired;
  std::string Description;
  BatchJobManifest Manifest;
  BatchJobOperation Operation;
  int64_t Priority = 0;
  BatchJobReport Report;
  std::string RoleArn;
};
struct BatchCreateJobResult {  // "CreateJobResult"
  std::string JobId;
};

struct BatchJobFailureReasons {
  std::string FailureCode;
  std::string FailureReason;
};
struct BatchProgressSummary {
  int64_t NumberOfTasksFailed = 0;
  int64_t NumberOfTasksSucceeded = 0;
  int64_t TotalNumberOfTasks = 0;
};
struct BatchDescribeJob {
  std::string ConfirmationRequired;
  std::string CreationTime;
  std::string Description;
  std::optional<BatchJobFailureReasons> FailureReasons;  // "FailureReasons>JobFailure"
  std::string JobId;
  BatchJobManifest Manifest;
  BatchJobOperation Operation;
  int64_t Priority = 0;
  BatchProgressSummary ProgressSummary;
  std::optional<BatchJobReport> Report;
  std::string RoleArn;
  std::string Status;
  std::string StatusUpdateReason;
  std::string SuspendedCause;
  std::string SuspendedDate;
  std::string TerminationDate;
};
struct BatchDescribeJobResult {  // "DescribeJobResult"
  std::optional<BatchDescribeJob> Job;
};

struct BatchListJobsOptions {
  std::string JobStatuses;  // "jobStatuses"
  int64_t MaxResults = 0;   // "maxResults"
  std::string NextToken;    // "nextToken"
};
struct BatchListJobsMember {
  std::string CreationTime;
  std::string Description;
  std::string JobId;
  std::string Operation;
  int64_t Priority = 0;
  std::optional<BatchProgressSummary> ProgressSummary;
  std::string Status;
  std::string TerminationDate;
};
struct BatchListJobs {
  std::vector<BatchListJobsMember> Members;  // "member"
};
struct BatchListJobsResult {  // "ListJobsResult"
  std::optional<BatchListJobs> Jobs;
  std::string NextToken;
};

struct BatchUpdatePriorityOptions {
  std::string JobId;     // the path only
  int64_t Priority = 0;  // "priority", always sent
};
struct BatchUpdatePriorityResult {  // "UpdateJobPriorityResult"
  std::string JobId;
  int64_t Priority = 0;
};
struct BatchUpdateStatusOptions {
  std::string JobId;               // the path only
  std::string RequestedJobStatus;  // "requestedJobStatus", always sent
  std::string StatusUpdateReason;  // "statusUpdateReason"
};
struct BatchUpdateStatusResult {  // "UpdateJobStatusResult"
  std::string JobId;
  std::string Status;
  std::string StatusUpdateReason;
};

}  // namespace trelkit
