// The batch jobs as rows over invoke: each goes once to the batch base URL, with the account id
// in a header.
#include "trelkit/batch.h"

#include "trelkit/invoke.h"

namespace trelkit {

// ---- record tables -----------------------------------------------------------------------------

#define TK_DESCRIBED(T) static const rec::RecordDesc& Describe(const T*);
// Field tables map each batch record to headers, query parameters or XML elements, and operation
// rows pair those tables with a verb and a path. A BatchService method picks its row, packs path
// values, query options, body and headers with ArgsOf, and hands both to invokeFor or invoke.
// Records that sit inside other records each have a Describe overload, declared ahead of the
// tables and defined after them because it returns one. Tables and rows are constants with static
// storage, so the pointers between them stay valid. Row, table and C++ type are matched by hand
// and must change together.
TK_DESCRIBED(BatchJobManifestLocation)
TK_DESCRIBED(BatchJobManifestSpec)
TK_DESCRIBED(BatchJobManifest)
TK_DESCRIBED(BatchGrantee)
TK_DESCRIBED(BatchVABOGrant)
TK_DESCRIBED(BatchAccessControlGrants)
TK_DESCRIBED(BatchMetadata)
TK_DESCRIBED(BatchNewObjectMetadata)
TK_DESCRIBED(BatchVABOTag)
TK_DESCRIBED(BatchNewObjectTagging)
TK_DESCRIBED(BatchJobOperationCopy)
TK_DESCRIBED(BatchInitiateRestoreObject)
TK_DESCRIBED(BatchPutObjectTagging)
TK_DESCRIBED(BatchJobOperation)
TK_DESCRIBED(BatchJobReport)
TK_DESCRIBED(BatchJobFailureReasons)
TK_DESCRIBED(BatchProgressSummary)
TK_DESCRIBED(BatchDescribeJob)
TK_DESCRIBED(BatchListJobsMember)
TK_DESCRIBED(BatchListJobs)
#undef TK_DESCRIBED

namespace batchrec {

using rec::kAlways;
using rec::Kind;
using rec::kList;
using rec::kNone;
using rec::kOmit;

// All the rows share this table, so a header added here reaches every batch call. kAlways keeps
// x-vabo-appid in the request when the id is 0, which kOmit would treat as unset; the two string
// headers are left out when empty.
const rec::Field kHeadersFields[] = {
    TK_FIELD(BatchRequestHeaders, XVaboAppid, "x-vabo-appid", Kind::Header, kAlways),
    TK_FIELD(BatchRequestHeaders, ContentLength, "Content-Length", Kind::Header, kOmit),
    TK_FIELD(BatchRequestHeaders, ContentType, "Content-Type", Kind::Header, kOmit),
};
// rec::Make is given for the records that an operation row points at directly. Records that are
// only members of others go without it and have a Describe overload instead.
const rec::RecordDesc kHeaders{"BatchRequestHeaders", "", kHeadersFields, {}, &rec::Make<BatchRequestHeaders>};

// Only the version id carries kOmit: a manifest object without a version leaves that element out,
// while ETag and ObjectArn stay in the record even when empty.
const rec::Field kLocationFields[] = {
    TK_FIELD(BatchJobManifestLocation, ETag, "", Kind::Element, kNone),
    TK_FIELD(BatchJobManifestLocation, ObjectArn, "", Kind::Element, kNone),
    TK_FIELD(BatchJobManifestLocation, ObjectVersionId, "", Kind::Element, kOmit),
};
const rec::RecordDesc kLocation{"BatchJobManifestLocation", "", kLocationFields};
// "Fields>member" is a path: one Fields element wraps a member element per entry, in vector order.
// Two entries give one Fields holding two members, and with kOmit an empty vector leaves the list
// out.
const rec::Field kSpecFields[] = {
    TK_FIELD(BatchJobManifestSpec, Fields, "Fields>member", Kind::Element, kOmit | kList),
    TK_FIELD(BatchJobManifestSpec, Format, "", Kind::Element, kNone),
};
const rec::RecordDesc kSpec{"BatchJobManifestSpec", "", kSpecFields};
// Both members are plain values rather than optionals, so a manifest cannot be marked as lacking
// its location or its spec.
const rec::Field kManifestFields[] = {
    TK_FIELD(BatchJobManifest, Location, "", Kind::Element, kNone),
    TK_FIELD(BatchJobManifest, Spec, "", Kind::Element, kNone),
};
const rec::RecordDesc kManifest{"BatchJobManifest", "", kManifestFields};

const rec::Field kGranteeFields[] = {
    TK_FIELD(BatchGrantee, DisplayName, "", Kind::Element, kOmit),
    TK_FIELD(BatchGrantee, Identifier, "", Kind::Element, kNone),
    TK_FIELD(BatchGrantee, TypeIdentifier, "", Kind::Element, kNone),
};
const rec::RecordDesc kGrantee{"BatchGrantee", "", kGranteeFields};
const rec::Field kGrantFields[] = {
    TK_FIELD(BatchVABOGrant, Grantee, "", Kind::Element, kNone),
    TK_FIELD(BatchVABOGrant, Permission, "", Kind::Element, kNone),
};
const rec::RecordDesc kGrant{"BatchVABOGrant", "", kGrantFields};
// The member name is plural, but it is a single optional without kList, so a record carries one
// grant at most. The element name is the singular VABOGrant and has to be spelled out because it
// differs from the member.
const rec::Field kGrantsFields[] = {TK_FIELD(BatchAccessControlGrants, VABOGrants, "VABOGrant", Kind::Element, kOmit)};
const rec::RecordDesc kGrants{"BatchAccessControlGrants", "", kGrantsFields};
// Key and Value are kNone here but kOmit in kTagFields: a metadata pair with an empty value keeps
// its Value element, while a tag with an empty value drops it.
const rec::Field kMetadataFields[] = {
    TK_FIELD(BatchMetadata, Key, "", Kind::Element, kNone),
    TK_FIELD(BatchMetadata, Value, "", Kind::Element, kNone),
};
const rec::RecordDesc kMetadata{"BatchMetadata", "", kMetadataFields};
// User metadata is the one repeated field and uses the wrapped form, a member element per pair
// under UserMetadata. The others are single strings that vanish when empty, so an empty string
// cannot be sent on purpose to clear a value.
const rec::Field kNewMetadataFields[] = {
    TK_FIELD(BatchNewObjectMetadata, CacheControl, "", Kind::Element, kOmit),
    TK_FIELD(BatchNewObjectMetadata, ContentDisposition, "", Kind::Element, kOmit),
    TK_FIELD(BatchNewObjectMetadata, ContentEncoding, "", Kind::Element, kOmit),
    TK_FIELD(BatchNewObjectMetadata, ContentType, "", Kind::Element, kOmit),
    TK_FIELD(BatchNewObjectMetadata, HttpExpiresDate, "", Kind::Element, kOmit),
    TK_FIELD(BatchNewObjectMetadata, SSEAlgorithm, "", Kind::Element, kOmit),
    TK_FIELD(BatchNewObjectMetadata, UserMetadata, "UserMetadata>member", Kind::Element, kOmit | kList),
};
const rec::RecordDesc kNewMetadata{"BatchNewObjectMetadata", "", kNewMetadataFields};
const rec::Field kTagFields[] = {
    TK_FIELD(BatchVABOTag, Key, "", Kind::Element, kOmit),
    TK_FIELD(BatchVABOTag, Value, "", Kind::Element, kOmit),
};
const rec::RecordDesc kTag{"BatchVABOTag", "", kTagFields};
// The list has no wrapper path, unlike UserMetadata: the VABOTag elements repeat directly inside
// whatever element holds this record. Three tags give three sibling VABOTag elements.
const rec::Field kTaggingFields[] = {TK_FIELD(BatchNewObjectTagging, VABOTag, "", Kind::Element, kOmit | kList)};
const rec::RecordDesc kTagging{"BatchNewObjectTagging", "", kTaggingFields};
// TargetResource is the only field without kOmit, so a copy always names its target. For the rest
// the default value means unset: PrefixReplace false and a time constraint of 0 are left out, and
// the record has no way to tell an explicit false or 0 from one never filled in.
const rec::Field kCopyFields[] = {
    TK_FIELD(BatchJobOperationCopy, AccessControlDirective, "", Kind::Element, kOmit),
    TK_FIELD(BatchJobOperationCopy, AccessControlGrants, "", Kind::Element, kOmit),
    TK_FIELD(BatchJobOperationCopy, CannedAccessControlList, "", Kind::Element, kOmit),
    TK_FIELD(BatchJobOperationCopy, PrefixReplace, "", Kind::Element, kOmit),
    TK_FIELD(BatchJobOperationCopy, ResourcesPrefix, "", Kind::Element, kOmit),
    TK_FIELD(BatchJobOperationCopy, TargetKeyPrefix, "", Kind::Element, kOmit),
    TK_FIELD(BatchJobOperationCopy, MetadataDirective, "", Kind::Element, kOmit),
    TK_FIELD(BatchJobOperationCopy, ModifiedSinceConstraint, "", Kind::Element, kOmit),
    TK_FIELD(BatchJobOperationCopy, UnModifiedSinceConstraint, "", Kind::Element, kOmit),
    TK_FIELD(BatchJobOperationCopy, NewObjectMetadata, "", Kind::Element, kOmit),
    TK_FIELD(BatchJobOperationCopy, TaggingDirective, "", Kind::Element, kOmit),
    TK_FIELD(BatchJobOperationCopy, NewObjectTagging, "", Kind::Element, kOmit),
    TK_FIELD(BatchJobOperationCopy, StorageClass, "", Kind::Element, kOmit),
    TK_FIELD(BatchJobOperationCopy, TargetResource, "", Kind::Element, kNone),
};
const rec::RecordDesc kCopy{"BatchJobOperationCopy", "", kCopyFields};
// Neither field has kOmit, so an ExpirationInDays of 0 is written as 0 rather than dropped; the
// caller has to set the number it wants.
const rec::Field kRestoreFields[] = {
    TK_FIELD(BatchInitiateRestoreObject, ExpirationInDays, "", Kind::Element, kNone),
    TK_FIELD(BatchInitiateRestoreObject, JobTier, "", Kind::Element, kNone),
};
const rec::RecordDesc kRestore{"BatchInitiateRestoreObject", "", kRestoreFields};
// TagSet has the same type as NewObjectTagging in the copy operation, so a change to
// kTaggingFields alters the XML of both operations.
const rec::Field kPutTaggingFields[] = {
    TK_FIELD(BatchPutObjectTagging, TaggingDirective, "", Kind::Element, kNone),
    TK_FIELD(BatchPutObjectTagging, TagSet, "", Kind::Element, kNone),
};
const rec::RecordDesc kPutTagging{"BatchPutObjectTagging", "", kPutTaggingFields};
// The element names carry a VABO prefix that the members lack, and RestoreObject maps to
// VABOInitiateRestoreObject, so renaming a member must leave these strings alone. kOmit keeps the
// two unset operations out of the XML, which leaves just the chosen one; the table itself does not
// enforce that exactly one is set.
const rec::Field kOperationFields[] = {
    TK_FIELD(BatchJobOperation, PutObjectCopy, "VABOPutObjectCopy", Kind::Element, kOmit),
    TK_FIELD(BatchJobOperation, RestoreObject, "VABOInitiateRestoreObject", Kind::Element, kOmit),
    TK_FIELD(BatchJobOperation, PutObjectTagging, "VABOPutObjectTagging", Kind::Element, kOmit),
};
const rec::RecordDesc kOperation{"BatchJobOperation", "", kOperationFields};
// Enabled is a string, not a bool, so it travels exactly as the caller spelled it. Prefix is the
// only part that disappears when empty.
const rec::Field kReportFields[] = {
    TK_FIELD(BatchJobReport, Bucket, "", Kind::Element, kNone),
    TK_FIELD(BatchJobReport, Enabled, "", Kind::Element, kNone),
    TK_FIELD(BatchJobReport, Format, "", Kind::Element, kNone),
    TK_FIELD(BatchJobReport, Prefix, "", Kind::Element, kOmit),
    TK_FIELD(BatchJobReport, ReportScope, "", Kind::Element, kNone),
};
const rec::RecordDesc kReport{"BatchJobReport", "", kReportFields};

// ConfirmationRequired is a string so that three states stay apart: empty is left out, while
// "true" and "false" are both written. A bool under kOmit would lose the explicit false. Priority
// has no kOmit, so 0 is written as a real priority.
const rec::Field kCreateFields[] = {
    TK_FIELD(BatchCreateJobOptions, ClientRequestToken, "", Kind::Element, kNone),
    TK_FIELD(BatchCreateJobOptions, ConfirmationRequired, "", Kind::Element, kOmit),
    TK_FIELD(BatchCreateJobOptions, Description, "", Kind::Element, kOmit),
    TK_FIELD(BatchCreateJobOptions, Manifest, "", Kind::Element, kNone),
    TK_FIELD(BatchCreateJobOptions, Operation, "", Kind::Element, kNone),
    TK_FIELD(BatchCreateJobOptions, Priority, "", Kind::Element, kNone),
    TK_FIELD(BatchCreateJobOptions, Report, "", Kind::Element, kNone),
    TK_FIELD(BatchCreateJobOptions, RoleArn, "", Kind::Element, kNone),
};
// CreateJobRequest is the root element name of the body and differs from the C++ type name, so
// renaming the type must not touch it.
const rec::RecordDesc kCreate{
    "BatchCreateJobOptions", "CreateJobRequest", kCreateFields, {}, &rec::Make<BatchCreateJobOptions>};
const rec::Field kCreateResultFields[] = {TK_FIELD(BatchCreateJobResult, JobId, "", Kind::Element, kOmit)};
const rec::RecordDesc kCreateResult{
    "BatchCreateJobResult", "CreateJobResult", kCreateResultFields, {}, &rec::Make<BatchCreateJobResult>};

const rec::Field kFailureFields[] = {
    TK_FIELD(BatchJobFailureReasons, FailureCode, "", Kind::Element, kNone),
    TK_FIELD(BatchJobFailureReasons, FailureReason, "", Kind::Element, kNone),
};
const rec::RecordDesc kFailure{"BatchJobFailureReasons", "", kFailureFields};
// These counters are used both in a described job and in each listed job, so a change here affects
// the reading of both replies.
const rec::Field kProgressFields[] = {
    TK_FIELD(BatchProgressSummary, NumberOfTasksFailed, "", Kind::Element, kNone),
    TK_FIELD(BatchProgressSummary, NumberOfTasksSucceeded, "", Kind::Element, kNone),
    TK_FIELD(BatchProgressSummary, TotalNumberOfTasks, "", Kind::Element, kNone),
};
const rec::RecordDesc kProgress{"BatchProgressSummary", "", kProgressFields};
// Manifest, Operation and Report use the same tables as the create request, so editing one of
// those for sending also changes how a described job is read back. FailureReasons steps through
// the wrapper to JobFailure but is one optional record, not a list. Dates stay strings, and this
// code does not parse them.
const rec::Field kJobFields[] = {
    TK_FIELD(BatchDescribeJob, ConfirmationRequired, "", Kind::Element, kOmit),
    TK_FIELD(BatchDescribeJob, CreationTime, "", Kind::Element, kOmit),
    TK_FIELD(BatchDescribeJob, Description, "", Kind::Element, kOmit),
    TK_FIELD(BatchDescribeJob, FailureReasons, "FailureReasons>JobFailure", Kind::Element, kOmit),
    TK_FIELD(BatchDescribeJob, JobId, "", Kind::Element, kNone),
    TK_FIELD(BatchDescribeJob, Manifest, "", Kind::Element, kNone),
    TK_FIELD(BatchDescribeJob, Operation, "", Kind::Element, kNone),
    TK_FIELD(BatchDescribeJob, Priority, "", Kind::Element, kNone),
    TK_FIELD(BatchDescribeJob, ProgressSummary, "", Kind::Element, kNone),
    TK_FIELD(BatchDescribeJob, Report, "", Kind::Element, kOmit),
    TK_FIELD(BatchDescribeJob, RoleArn, "", Kind::Element, kOmit),
    TK_FIELD(BatchDescribeJob, Status, "", Kind::Element, kOmit),
    TK_FIELD(BatchDescribeJob, StatusUpdateReason, "", Kind::Element, kOmit),
    TK_FIELD(BatchDescribeJob, SuspendedCause, "", Kind::Element, kOmit),
    TK_FIELD(BatchDescribeJob, SuspendedDate, "", Kind::Element, kOmit),
    TK_FIELD(BatchDescribeJob, TerminationDate, "", Kind::Element, kOmit),
};
const rec::RecordDesc kJob{"BatchDescribeJob", "", kJobFields};
// Job is an optional in the result, so a caller has to test it before reading the job, even after
// a successful call.
const rec::Field kDescribeResultFields[] = {TK_FIELD(BatchDescribeJobResult, Job, "", Kind::Element, kOmit)};
const rec::RecordDesc kDescribeResult{
    "BatchDescribeJobResult", "DescribeJobResult", kDescribeResultFields, {}, &rec::Make<BatchDescribeJobResult>};

// With kOmit the defaults add nothing to the query: a MaxResults of 0 means no limit was given,
// not a limit of zero, and an empty NextToken asks for the first page. A MaxResults of 50 alone
// gives maxResults=50.
const rec::Field kListOptionsFields[] = {
    TK_FIELD(BatchListJobsOptions, JobStatuses, "jobStatuses", Kind::Query, kOmit),
    TK_FIELD(BatchListJobsOptions, MaxResults, "maxResults", Kind::Query, kOmit),
    TK_FIELD(BatchListJobsOptions, NextToken, "nextToken", Kind::Query, kOmit),
};
const rec::RecordDesc kListOptions{
    "BatchListJobsOptions", "", kListOptionsFields, {}, &rec::Make<BatchListJobsOptions>};
// A listed job is a shorter view than a described one: Operation is a plain string here but a
// nested record in kJobFields, and ProgressSummary is optional here but a plain value there. The
// two tables therefore cannot be swapped or merged as they stand.
const rec::Field kMemberFields[] = {
    TK_FIELD(BatchListJobsMember, CreationTime, "", Kind::Element, kOmit),
    TK_FIELD(BatchListJobsMember, Description, "", Kind::Element, kOmit),
    TK_FIELD(BatchListJobsMember, JobId, "", Kind::Element, kOmit),
    TK_FIELD(BatchListJobsMember, Operation, "", Kind::Element, kOmit),
    TK_FIELD(BatchListJobsMember, Priority, "", Kind::Element, kOmit),
    TK_FIELD(BatchListJobsMember, ProgressSummary, "", Kind::Element, kOmit),
    TK_FIELD(BatchListJobsMember, Status, "", Kind::Element, kOmit),
    TK_FIELD(BatchListJobsMember, TerminationDate, "", Kind::Element, kOmit),
};
const rec::RecordDesc kMember{"BatchListJobsMember", "", kMemberFields};
const rec::Field kListFields[] = {TK_FIELD(BatchListJobs, Members, "member", Kind::Element, kOmit | kList)};
// The trailing underscore keeps this apart from the kList flag, which the using declaration above
// already brings into this namespace; the same name would not compile.
const rec::RecordDesc kList_{"BatchListJobs", "", kListFields};
// NextToken belongs to the result and not to Jobs, so it can be read even when Jobs is unset. To
// continue a listing, the caller copies it into BatchListJobsOptions::NextToken.
const rec::Field kListResultFields[] = {
    TK_FIELD(BatchListJobsResult, Jobs, "", Kind::Element, kOmit),
    TK_FIELD(BatchListJobsResult, NextToken, "", Kind::Element, kOmit),
};
const rec::RecordDesc kListResult{
    "BatchListJobsResult", "ListJobsResult", kListResultFields, {}, &rec::Make<BatchListJobsResult>};

// The job id of the update options goes into the path only.
const rec::Field kPriorityFields[] = {TK_FIELD(BatchUpdatePriorityOptions, Priority, "priority", Kind::Query, kAlways)};
// kAlways matters here because 0 is a usable priority: a Priority of 0 is sent as priority=0
// instead of being dropped as unset.
const rec::RecordDesc kPriority{
    "BatchUpdatePriorityOptions", "", kPriorityFields, {}, &rec::Make<BatchUpdatePriorityOptions>};
const rec::Field kPriorityResultFields[] = {
    TK_FIELD(BatchUpdatePriorityResult, JobId, "", Kind::Element, kOmit),
    TK_FIELD(BatchUpdatePriorityResult, Priority, "", Kind::Element, kOmit),
};
const rec::RecordDesc kPriorityResult{"BatchUpdatePriorityResult",
                                      "UpdateJobPriorityResult",
                                      kPriorityResultFields,
                                      {},
                                      &rec::Make<BatchUpdatePriorityResult>};
// The requested status is the point of the call, so kAlways sends it even when empty, while the
// reason goes along only if there is one. JobId has no entry because it fills the path, and an
// entry here would send it a second time.
const rec::Field kStatusFields[] = {
    TK_FIELD(BatchUpdateStatusOptions, RequestedJobStatus, "requestedJobStatus", Kind::Query, kAlways),
    TK_FIELD(BatchUpdateStatusOptions, StatusUpdateReason, "statusUpdateReason", Kind::Query, kOmit),
};
const rec::RecordDesc kStatus{"BatchUpdateStatusOptions", "", kStatusFields, {}, &rec::Make<BatchUpdateStatusOptions>};
// The reply repeats the id with the status and the reason. All three are kOmit strings, so an
// empty one does not tell whether the element was missing or blank.
const rec::Field kStatusResultFields[] = {
    TK_FIELD(BatchUpdateStatusResult, JobId, "", Kind::Element, kOmit),
    TK_FIELD(BatchUpdateStatusResult, Status, "", Kind::Element, kOmit),
    TK_FIELD(BatchUpdateStatusResult, StatusUpdateReason, "", Kind::Element, kOmit),
};
const rec::RecordDesc kStatusResult{
    "BatchUpdateStatusResult", "UpdateJobStatusResult", kStatusResultFields, {}, &rec::Make<BatchUpdateStatusResult>};

}  // namespace batchrec

// The pointer parameter is unnamed and never read; its type alone selects the overload, so no
// object is needed to ask for a table. A new nested record needs both a TK_DESCRIBED line above
// and a definition here, since a static function that is declared and used but not defined breaks
// the build.
static const rec::RecordDesc& Describe(const BatchJobManifestLocation*) { return batchrec::kLocation; }
static const rec::RecordDesc& Describe(const BatchJobManifestSpec*) { return batchrec::kSpec; }
static const rec::RecordDesc& Describe(const BatchJobManifest*) { return batchrec::kManifest; }
static const rec::RecordDesc& Describe(const BatchGrantee*) { return batchrec::kGrantee; }
static const rec::RecordDesc& Describe(const BatchVABOGrant*) { return batchrec::kGrant; }
static const rec::RecordDesc& Describe(const BatchAccessControlGrants*) { return batchrec::kGrants; }
static const rec::RecordDesc& Describe(const BatchMetadata*) { return batchrec::kMetadata; }
static const rec::RecordDesc& Describe(const BatchNewObjectMetadata*) { return batchrec::kNewMetadata; }
static const rec::RecordDesc& Describe(const BatchVABOTag*) { return batchrec::kTag; }
static const rec::RecordDesc& Describe(const BatchNewObjectTagging*) { return batchrec::kTagging; }
static const rec::RecordDesc& Describe(const BatchJobOperationCopy*) { return batchrec::kCopy; }
static const rec::RecordDesc& Describe(const BatchInitiateRestoreObject*) { return batchrec::kRestore; }
static const rec::RecordDesc& Describe(const BatchPutObjectTagging*) { return batchrec::kPutTagging; }
static const rec::RecordDesc& Describe(const BatchJobOperation*) { return batchrec::kOperation; }
static const rec::RecordDesc& Describe(const BatchJobReport*) { return batchrec::kReport; }
static const rec::RecordDesc& Describe(const BatchJobFailureReasons*) { return batchrec::kFailure; }
static const rec::RecordDesc& Describe(const BatchProgressSummary*) { return batchrec::kProgress; }
static const rec::RecordDesc& Describe(const BatchDescribeJob*) { return batchrec::kJob; }
static const rec::RecordDesc& Describe(const BatchListJobsMember*) { return batchrec::kMember; }
static const rec::RecordDesc& Describe(const BatchListJobs*) { return batchrec::kList_; }

// ---- rows --------------------------------------------------------------------------------------

namespace batchrec {

// This is the only row with a body. bodyRecord must describe the type that CreateJob passes as
// body, and resultRecord the type it names in invokeFor. As in all the rows, the designated
// initializers have to follow the order in which OpDef declares its members.
const OpDef kCreateJob{.name = "CreateJob",
                       .facade = "Batch",
                       .method = "POST",
                       .base = BaseKind::Batch,
                       .path = "/jobs",
                       .body = BodyKind::Xml,
                       .bodyRecord = &kCreate,
                       .headers = &kHeaders,
                       .result = ResultKind::Xml,
                       .resultRecord = &kCreateResult,
                       .retry = false};
// argNames has one name for each %s in the path, in the same order as the path array that the
// method builds. An id of "j1" gives /jobs/j1.
const OpDef kDescribeJob{.name = "DescribeJob",
                         .facade = "Batch",
                         .method = "GET",
                         .base = BaseKind::Batch,
                         .path = "/jobs/%s",
                         .argNames = {"jobId"},
                         .headers = &kHeaders,
                         .result = ResultKind::Xml,
                         .resultRecord = &kDescribeResult,
                         .retry = false};
// The path is the same as for CreateJob, so only the method tells the two apart: GET lists and
// POST creates. The filters go in as options, that is, in the query.
const OpDef kListJobs{.name = "ListJobs",
                      .facade = "Batch",
                      .method = "GET",
                      .base = BaseKind::Batch,
                      .path = "/jobs",
                      .options = &kListOptions,
                      .headers = &kHeaders,
                      .result = ResultKind::Xml,
                      .resultRecord = &kListResult,
                      .retry = false};
// The new priority travels in the query although this is a POST; the row sets no body.
const OpDef kUpdateJobPriority{.name = "UpdateJobPriority",
                               .facade = "Batch",
                               .method = "POST",
                               .base = BaseKind::Batch,
                               .path = "/jobs/%s/priority",
                               .argNames = {"jobId"},
                               .options = &kPriority,
                               .headers = &kHeaders,
                               .result = ResultKind::Xml,
                               .resultRecord = &kPriorityResult,
                               .retry = false};
// This has the same shape as the priority row: the id in the path, the change in the query and no
// body. The last path segment keeps the two updates apart.
const OpDef kUpdateJobStatus{.name = "UpdateJobStatus",
                             .facade = "Batch",
                             .method = "POST",
                             .base = BaseKind::Batch,
                             .path = "/jobs/%s/status",
                             .argNames = {"jobId"},
                             .options = &kStatus,
                             .headers = &kHeaders,
                             .result = ResultKind::Xml,
                             .resultRecord = &kStatusResult,
                             .retry = false};
// No result kind or record is set, which is why DeleteJob goes through invoke and returns the
// plain response instead of a typed reply.
const OpDef kDeleteJob{.name = "DeleteJob",
                       .facade = "Batch",
                       .method = "DELETE",
                       .base = BaseKind::Batch,
                       .path = "/jobs/%s",
                       .argNames = {"jobId"},
                       .headers = &kHeaders,
                       .retry = false};

// The service methods name their rows directly and do not look here, so a row missing from this
// array still works when called but is absent from what BatchOps reports. Add each new row here as
// well.
const OpDef* const kRows[] = {&kCreateJob,         &kDescribeJob,     &kListJobs,
                              &kUpdateJobPriority, &kUpdateJobStatus, &kDeleteJob};

}  // namespace batchrec

// The span borrows the static array, so it stays valid after the call and the caller must not free
// anything.
std::span<const OpDef* const> BatchOps() { return batchrec::kRows; }

cx_common::Result<Reply<BatchCreateJobResult>> BatchService::CreateJob(const cx_common::ContextPtr& ctx,
                                                                       const BatchCreateJobOptions* opt,
                                                                       const BatchRequestHeaders* headers) const {
  // ArgsOf takes path values, query options, body and headers, in that order. The job record goes
  // in the third place because the row sends it as the body; in the second it would count as query
  // options.
  return invokeFor<BatchCreateJobResult>(*client, ctx, batchrec::kCreateJob, ArgsOf({}, nullptr, opt, headers));
}

cx_common::Result<Reply<BatchDescribeJobResult>> BatchService::DescribeJob(const cx_common::ContextPtr& ctx,
                                                                           std::string_view id,
                                                                           const BatchRequestHeaders* headers) const {
  // The array is a named local so that the view handed to ArgsOf still points at live storage
  // while the call runs. The id itself is borrowed from the caller.
  const std::string_view path[] = {id};
  return invokeFor<BatchDescribeJobResult>(*client, ctx, batchrec::kDescribeJob,
                                           ArgsOf(path, nullptr, nullptr, headers));
}

// One call fetches one page; it does not follow NextToken. A caller that wants every job repeats
// the call with the returned token.
cx_common::Result<Reply<BatchListJobsResult>> BatchService::ListJobs(const cx_common::ContextPtr& ctx,
                                                                     const BatchListJobsOptions* opt,
                                                                     const BatchRequestHeaders* headers) const {
  // The options go in the second place, for the query, and the body stays null. The path has no
  // placeholder, so its list is empty.
  return invokeFor<BatchListJobsResult>(*client, ctx, batchrec::kListJobs, ArgsOf({}, opt, nullptr, headers));
}

cx_common::Result<Reply<BatchUpdatePriorityResult>> BatchService::UpdateJobPriority(
    const cx_common::ContextPtr& ctx, const BatchUpdatePriorityOptions& opt, const BatchRequestHeaders* headers) const {
  // The same record feeds two places: its JobId fills the path here, and the record is then passed
  // on as the query options. A JobId of "j1" with a Priority of 5 gives
  // /jobs/j1/priority?priority=5.
  const std::string_view path[] = {opt.JobId};
  return invokeFor<BatchUpdatePriorityResult>(*client, ctx, batchrec::kUpdateJobPriority,
                                              ArgsOf(path, &opt, nullptr, headers));
}

// The requested status is passed on as the caller wrote it, with no check against a set of known
// values here. The options are a reference, since the call cannot do without an id and a status.
cx_common::Result<Reply<BatchUpdateStatusResult>> BatchService::UpdateJobStatus(
    const cx_common::ContextPtr& ctx, const BatchUpdateStatusOptions& opt, const BatchRequestHeaders* headers) const {
  // The view borrows opt.JobId, so the options must stay unchanged until the call returns.
  const std::string_view path[] = {opt.JobId};
  return invokeFor<BatchUpdateStatusResult>(*client, ctx, batchrec::kUpdateJobStatus,
                                            ArgsOf(path, &opt, nullptr, headers));
}

cx_common::Result<ResponsePtr> BatchService::DeleteJob(const cx_common::ContextPtr& ctx, std::string_view id,
                                                       const BatchRequestHeaders* headers) const {
  // An empty id would turn the path into /jobs/, which names no single job, so the call fails here
  // before any request is built.
  if (id.empty()) return cx_common::Fail(cx_common::Error("Id is invalid"));
  const std::string_view path[] = {id};
  // This uses invoke and not invokeFor because there is no record to decode; the caller gets the
  // response itself.
  return invoke(*client, ctx, batchrec::kDeleteJob, ArgsOf(path, nullptr, nullptr, headers));
}

}  // namespace trelkit
