// The object facade's single-request extras as rows over invoke, and the few operations whose
// own rules sit around their row (copy, append, tagging values, fetch tasks, links, existence).
#include "trelkit/object_ext.h"

#include <array>

#include "trelkit/encoding.h"
#include "trelkit/invoke.h"
#include "trelkit/reader.h"

namespace trelkit {

// ---- record tables ---------------------------------------------------------------------------

// The tables of this unit (internal linkage, but for the owner and access-control records, which
// extended.h declares for the bucket rows too).
static const rec::RecordDesc& Describe(const Object*);
// These declarations come before the tables because a table may hold a member that is itself a
// record, such as Owner inside Object or ACLGrantee inside ACLGrant. A record type that is added
// as a member needs its overload declared up here as well as defined below.
static const rec::RecordDesc& Describe(const ObjectCopyHeaderOptions*);
static const rec::RecordDesc& Describe(const CASJobParameters*);
static const rec::RecordDesc& Describe(const ObjectDeleteMultiError*);
static const rec::RecordDesc& Describe(const ObjectTaggingTag*);
static const rec::RecordDesc& Describe(const PutFetchTaskResultData*);
static const rec::RecordDesc& Describe(const GetFetchTaskResultData*);

namespace objext {

using rec::kAlways;
using rec::Kind;
using rec::kList;
using rec::kMap;
using rec::kOmit;
using rec::kSecret;

const rec::Field kOwnerFields[] = {
    TK_FIELD(Owner, UIN, "uin", Kind::Element, kOmit),
    TK_FIELD(Owner, ID, "", Kind::Element, kOmit),
    TK_FIELD(Owner, DisplayName, "", Kind::Element, kOmit),
};
// One table serves wherever an Owner is nested: in a listing entry and in the access-control
// document. A changed element name here therefore changes both the reading of GetACL and the
// document PutACL writes.
const rec::RecordDesc kOwner{"Owner", "", kOwnerFields};

const rec::Field kObjectFields[] = {
    TK_FIELD(Object, Key, "", Kind::Element, kOmit),          TK_FIELD(Object, ETag, "", Kind::Element, kOmit),
    TK_FIELD(Object, Size, "", Kind::Element, kOmit),         TK_FIELD(Object, PartNumber, "", Kind::Element, kOmit),
    TK_FIELD(Object, LastModified, "", Kind::Element, kOmit), TK_FIELD(Object, StorageClass, "", Kind::Element, kOmit),
    TK_FIELD(Object, Owner, "", Kind::Element, kOmit),        TK_FIELD(Object, VersionId, "", Kind::Element, kOmit),
    TK_FIELD(Object, StorageTier, "", Kind::Element, kOmit),  TK_FIELD(Object, RestoreStatus, "", Kind::Element, kOmit),
};
const rec::RecordDesc kObject{"Object", "", kObjectFields};

const rec::Field kACLHeaderFields[] = {
    TK_FIELD(ACLHeaderOptions, XVaboACL, "x-vabo-acl", Kind::Header, kOmit),
    TK_FIELD(ACLHeaderOptions, XVaboGrantRead, "x-vabo-grant-read", Kind::Header, kOmit),
    TK_FIELD(ACLHeaderOptions, XVaboGrantWrite, "x-vabo-grant-write", Kind::Header, kOmit),
    TK_FIELD(ACLHeaderOptions, XVaboGrantFullControl, "x-vabo-grant-full-control", Kind::Header, kOmit),
    TK_FIELD(ACLHeaderOptions, XVaboGrantReadACP, "x-vabo-grant-read-acp", Kind::Header, kOmit),
    TK_FIELD(ACLHeaderOptions, XVaboGrantWriteACP, "x-vabo-grant-write-acp", Kind::Header, kOmit),
};
const rec::RecordDesc kACLHeader{"ACLHeaderOptions", "", kACLHeaderFields, {}, &rec::Make<ACLHeaderOptions>};

// XVaboCopySource is the one entry marked kAlways, since a copy without a source is no copy.
// CopyFromSource overwrites that member on its own copy of the record, so a value the caller left
// in it is not sent. The two customer keys, for the target and for the source, also carry kSecret;
// a new header that holds key material needs the same flag.
const rec::Field kCopyHeaderFields[] = {
    TK_FIELD(ObjectCopyHeaderOptions, CacheControl, "Cache-Control", Kind::Header, kOmit),
    TK_FIELD(ObjectCopyHeaderOptions, ContentDisposition, "Content-Disposition", Kind::Header, kOmit),
    TK_FIELD(ObjectCopyHeaderOptions, ContentEncoding, "Content-Encoding", Kind::Header, kOmit),
    TK_FIELD(ObjectCopyHeaderOptions, ContentLanguage, "Content-Language", Kind::Header, kOmit),
    TK_FIELD(ObjectCopyHeaderOptions, ContentType, "Content-Type", Kind::Header, kOmit),
    TK_FIELD(ObjectCopyHeaderOptions, Expires, "Expires", Kind::Header, kOmit),
    TK_FIELD(ObjectCopyHeaderOptions, Expect, "Expect", Kind::Header, kOmit),
    TK_FIELD(ObjectCopyHeaderOptions, XVaboMetadataDirective, "x-vabo-metadata-directive", Kind::Header, kOmit),
    TK_FIELD(ObjectCopyHeaderOptions, XVaboCopySourceIfModifiedSince, "x-vabo-copy-source-If-Modified-Since",
             Kind::Header, kOmit),
    TK_FIELD(ObjectCopyHeaderOptions, XVaboCopySourceIfUnmodifiedSince, "x-vabo-copy-source-If-Unmodified-Since",
             Kind::Header, kOmit),
    TK_FIELD(ObjectCopyHeaderOptions, XVaboCopySourceIfMatch, "x-vabo-copy-source-If-Match", Kind::Header, kOmit),
    TK_FIELD(ObjectCopyHeaderOptions, XVaboCopySourceIfNoneMatch, "x-vabo-copy-source-If-None-Match", Kind::Header,
             kOmit),
    TK_FIELD(ObjectCopyHeaderOptions, XVaboStorageClass, "x-vabo-storage-class", Kind::Header, kOmit),
    TK_FIELD(ObjectCopyHeaderOptions, XVaboMetaXXX, "", Kind::FreeHeaders, kOmit),
    TK_FIELD(ObjectCopyHeaderOptions, XVaboCopySource, "x-vabo-copy-source", Kind::Header, kAlways),
    TK_FIELD(ObjectCopyHeaderOptions, XVaboServerSideEncryption, "x-vabo-server-side-encryption", Kind::Header, kOmit),
    TK_FIELD(ObjectCopyHeaderOptions, XVaboSSECustomerAglo, "x-vabo-server-side-encryption-customer-algorithm",
             Kind::Header, kOmit),
    TK_FIELD(ObjectCopyHeaderOptions, XVaboSSECustomerKey, "x-vabo-server-side-encryption-customer-key", Kind::Header,
             kOmit | kSecret),
    TK_FIELD(ObjectCopyHeaderOptions, XVaboSSECustomerKeyMD5, "x-vabo-server-side-encryption-customer-key-MD5",
             Kind::Header, kOmit),
    TK_FIELD(ObjectCopyHeaderOptions, XVaboCopySourceSSECustomerAglo,
             "x-vabo-copy-source-server-side-encryption-customer-algorithm", Kind::Header, kOmit),
    TK_FIELD(ObjectCopyHeaderOptions, XVaboCopySourceSSECustomerKey,
             "x-vabo-copy-source-server-side-encryption-customer-key", Kind::Header, kOmit | kSecret),
    TK_FIELD(ObjectCopyHeaderOptions, XVaboCopySourceSSECustomerKeyMD5,
             "x-vabo-copy-source-server-side-encryption-customer-key-MD5", Kind::Header, kOmit),
    TK_FIELD(ObjectCopyHeaderOptions, XOptionHeader, "", Kind::FreeHeaders, kOmit),
};
const rec::RecordDesc kCopyHeader{"ObjectCopyHeaderOptions", "", kCopyHeaderFields};

// Neither entry is a header by itself: each HeaderSet stands for a nested record whose own table
// lists the headers. Both members are optional in the options, and CopyFromSource fills them in
// before the call.
const rec::Field kCopyFields[] = {
    TK_FIELD(ObjectCopyOptions, ObjectCopyHeaderOptions, "", Kind::HeaderSet, kOmit),
    TK_FIELD(ObjectCopyOptions, ACLHeaderOptions, "", Kind::HeaderSet, kOmit),
};
const rec::RecordDesc kCopy{"ObjectCopyOptions", "", kCopyFields, {}, &rec::Make<ObjectCopyOptions>};

// The part form has no access-control, metadata or storage-class headers, only the source, its
// range and its conditions. As with Copy, the source member is replaced by the value built from
// the sourceURL argument of CopyPart.
const rec::Field kCopyPartFields[] = {
    TK_FIELD(ObjectCopyPartOptions, XVaboCopySource, "x-vabo-copy-source", Kind::Header, kAlways),
    TK_FIELD(ObjectCopyPartOptions, XVaboCopySourceRange, "x-vabo-copy-source-range", Kind::Header, kOmit),
    TK_FIELD(ObjectCopyPartOptions, XVaboCopySourceIfModifiedSince, "x-vabo-copy-source-If-Modified-Since",
             Kind::Header, kOmit),
    TK_FIELD(ObjectCopyPartOptions, XVaboCopySourceIfUnmodifiedSince, "x-vabo-copy-source-If-Unmodified-Since",
             Kind::Header, kOmit),
    TK_FIELD(ObjectCopyPartOptions, XVaboCopySourceIfMatch, "x-vabo-copy-source-If-Match", Kind::Header, kOmit),
    TK_FIELD(ObjectCopyPartOptions, XVaboCopySourceIfNoneMatch, "x-vabo-copy-source-If-None-Match", Kind::Header,
             kOmit),
    TK_FIELD(ObjectCopyPartOptions, XVaboCopySourceSSECustomerAglo,
             "x-vabo-copy-source-server-side-encryption-customer-algorithm", Kind::Header, kOmit),
    TK_FIELD(ObjectCopyPartOptions, XVaboCopySourceSSECustomerKey,
             "x-vabo-copy-source-server-side-encryption-customer-key", Kind::Header, kOmit | kSecret),
    TK_FIELD(ObjectCopyPartOptions, XVaboCopySourceSSECustomerKeyMD5,
             "x-vabo-copy-source-server-side-encryption-customer-key-MD5", Kind::Header, kOmit),
    TK_FIELD(ObjectCopyPartOptions, XOptionHeader, "", Kind::FreeHeaders, kOmit),
};
const rec::RecordDesc kCopyPart{"ObjectCopyPartOptions", "", kCopyPartFields, {}, &rec::Make<ObjectCopyPartOptions>};

const rec::Field kCopyPartResultFields[] = {
    TK_FIELD(CopyPartResult, ETag, "", Kind::Element, kOmit),
    TK_FIELD(CopyPartResult, LastModified, "", Kind::Element, kOmit),
};
const rec::RecordDesc kCopyPartResult{
    "CopyPartResult", "CopyPartResult", kCopyPartResultFields, {}, &rec::Make<CopyPartResult>};

const rec::Field kCopyResultFields[] = {
    TK_FIELD(ObjectCopyResult, ETag, "", Kind::Element, kOmit),
    TK_FIELD(ObjectCopyResult, LastModified, "", Kind::Element, kOmit),
    TK_FIELD(ObjectCopyResult, CRC64, "", Kind::Element, kOmit),
    TK_FIELD(ObjectCopyResult, VersionId, "", Kind::Element, kOmit),
};
// CopyFromSource takes a body for a result as soon as ReadXml accepts it against this record, and
// turns to kErrorDoc only when that fails. The root name here and the one in kErrorDoc are what
// set the two answers apart, so neither should be loosened.
const rec::RecordDesc kCopyResult{
    "ObjectCopyResult", "CopyObjectResult", kCopyResultFields, {}, &rec::Make<ObjectCopyResult>};

// The service's error document, as a copy's 200 answer may carry it.
struct ErrorDoc {
  // All five stay empty when the answer had no body. CopyAnswerError then takes the request and
  // trace ids from the response headers, while Code, Message and Resource reach the caller empty.
  std::string Code, Message, Resource, RequestId, TraceId;
};
const rec::Field kErrorDocFields[] = {
    TK_FIELD(ErrorDoc, Code, "", Kind::Element, kOmit),     TK_FIELD(ErrorDoc, Message, "", Kind::Element, kOmit),
    TK_FIELD(ErrorDoc, Resource, "", Kind::Element, kOmit), TK_FIELD(ErrorDoc, RequestId, "", Kind::Element, kOmit),
    TK_FIELD(ErrorDoc, TraceId, "", Kind::Element, kOmit),
};
const rec::RecordDesc kErrorDoc{"Error", "Error", kErrorDocFields};

const rec::Field kCASFields[] = {TK_FIELD(CASJobParameters, Tier, "", Kind::Element, rec::kNone)};
const rec::RecordDesc kCAS{"CASJobParameters", "", kCASFields};
// PostRestore hands the same options record to invoke twice, as body and as options. The Element
// entries make up the XML document and the FreeHeaders entry the extra headers, so the kind of an
// entry decides where a new member ends up.
const rec::Field kRestoreFields[] = {
    TK_FIELD(ObjectRestoreOptions, Days, "", Kind::Element, kOmit),
    TK_FIELD(ObjectRestoreOptions, Tier, "CASJobParameters", Kind::Element, kOmit),
    TK_FIELD(ObjectRestoreOptions, XOptionHeader, "", Kind::FreeHeaders, kOmit),
};
const rec::RecordDesc kRestore{
    "ObjectRestoreOptions", "RestoreRequest", kRestoreFields, {}, &rec::Make<ObjectRestoreOptions>};

const rec::Field kDeleteMultiFields[] = {
    TK_FIELD(ObjectDeleteMultiOptions, Quiet, "", Kind::Element, rec::kNone),
    TK_FIELD(ObjectDeleteMultiOptions, Objects, "Object", Kind::Element, kList),
};
const rec::RecordDesc kDeleteMulti{
    "ObjectDeleteMultiOptions", "Delete", kDeleteMultiFields, {}, &rec::Make<ObjectDeleteMultiOptions>};
const rec::Field kDeleteErrorFields[] = {
    TK_FIELD(ObjectDeleteMultiError, Key, "", Kind::Element, kOmit),
    TK_FIELD(ObjectDeleteMultiError, Code, "", Kind::Element, kOmit),
    TK_FIELD(ObjectDeleteMultiError, Message, "", Kind::Element, kOmit),
    TK_FIELD(ObjectDeleteMultiError, VersionId, "", Kind::Element, kOmit),
};
const rec::RecordDesc kDeleteError{"ObjectDeleteMultiError", "", kDeleteErrorFields};
const rec::Field kDeleteResultFields[] = {
    TK_FIELD(ObjectDeleteMultiResult, DeletedObjects, "Deleted", Kind::Element, kOmit | kList),
    TK_FIELD(ObjectDeleteMultiResult, Errors, "Error", Kind::Element, kOmit | kList),
};
const rec::RecordDesc kDeleteResult{
    "ObjectDeleteMultiResult", "DeleteResult", kDeleteResultFields, {}, &rec::Make<ObjectDeleteMultiResult>};

const rec::Field kTagFields[] = {
    TK_FIELD(ObjectTaggingTag, Key, "", Kind::Element, rec::kNone),
    TK_FIELD(ObjectTaggingTag, Value, "", Kind::Element, rec::kNone),
};
const rec::RecordDesc kTag{"ObjectTaggingTag", "", kTagFields};
// "TagSet>Tag" is a path of two elements: each tag is a Tag inside one enclosing TagSet. The get
// result below uses the same path and the same root, so what PutTagging writes is what GetTagging
// reads. The record is also used twice per call, for the body and for the extra headers.
const rec::Field kPutTaggingFields[] = {
    TK_FIELD(ObjectPutTaggingOptions, TagSet, "TagSet>Tag", Kind::Element, kOmit | kList),
    TK_FIELD(ObjectPutTaggingOptions, XOptionHeader, "", Kind::FreeHeaders, kOmit),
};
const rec::RecordDesc kPutTagging{
    "ObjectPutTaggingOptions", "Tagging", kPutTaggingFields, {}, &rec::Make<ObjectPutTaggingOptions>};
// The DeleteTagging rows use this record too, so a member added for GetTagging would also be sent
// with deletes.
const rec::Field kGetTaggingOptFields[] = {
    TK_FIELD(ObjectGetTaggingOptions, XOptionHeader, "", Kind::FreeHeaders, kOmit),
};
const rec::RecordDesc kGetTaggingOpt{
    "ObjectGetTaggingOptions", "", kGetTaggingOptFields, {}, &rec::Make<ObjectGetTaggingOptions>};
const rec::Field kGetTaggingFields[] = {
    TK_FIELD(ObjectGetTaggingResult, TagSet, "TagSet>Tag", Kind::Element, kOmit | kList),
};
const rec::RecordDesc kGetTagging{
    "ObjectGetTaggingResult", "Tagging", kGetTaggingFields, {}, &rec::Make<ObjectGetTaggingResult>};

// The row names this table as its body record only. The XOptionHeader entry does not carry the
// headers of the request: PutFetchTask copies that member into a FetchHeaders record and passes it
// separately.
const rec::Field kPutFetchFields[] = {
    TK_FIELD(PutFetchTaskOptions, Url, "", Kind::Json, kOmit),
    TK_FIELD(PutFetchTaskOptions, Key, "", Kind::Json, kOmit),
    TK_FIELD(PutFetchTaskOptions, MD5, "", Kind::Json, kOmit),
    TK_FIELD(PutFetchTaskOptions, OnKeyExist, "", Kind::Json, kOmit),
    TK_FIELD(PutFetchTaskOptions, IgnoreSameKey, "", Kind::Json, kOmit),
    TK_FIELD(PutFetchTaskOptions, SuccessCallbackUrl, "", Kind::Json, kOmit),
    TK_FIELD(PutFetchTaskOptions, FailureCallbackUrl, "", Kind::Json, kOmit),
    TK_FIELD(PutFetchTaskOptions, XOptionHeader, "", Kind::FreeHeaders, kOmit),
};
const rec::RecordDesc kPutFetch{"PutFetchTaskOptions", "", kPutFetchFields, {}, &rec::Make<PutFetchTaskOptions>};
const rec::Field kPutFetchDataFields[] = {TK_FIELD(PutFetchTaskResultData, TaskId, "taskId", Kind::Json, kOmit)};
const rec::RecordDesc kPutFetchData{"PutFetchTaskResultData", "", kPutFetchDataFields};
// The nested record is named "Data" here and "data" in the answer of GetFetchTask, so the two
// result tables cannot be merged even though their other names agree.
const rec::Field kPutFetchResultFields[] = {
    TK_FIELD(PutFetchTaskResult, Code, "code", Kind::Json, kOmit),
    TK_FIELD(PutFetchTaskResult, Message, "message", Kind::Json, kOmit),
    TK_FIELD(PutFetchTaskResult, RequestId, "request_id", Kind::Json, kOmit),
    TK_FIELD(PutFetchTaskResult, Data, "Data", Kind::Json, kOmit),
};
const rec::RecordDesc kPutFetchResult{
    "PutFetchTaskResult", "", kPutFetchResultFields, {}, &rec::Make<PutFetchTaskResult>};
const rec::Field kGetFetchDataFields[] = {
    TK_FIELD(GetFetchTaskResultData, Code, "code", Kind::Json, kOmit),
    TK_FIELD(GetFetchTaskResultData, Msg, "msg", Kind::Json, kOmit),
    TK_FIELD(GetFetchTaskResultData, Percent, "percent", Kind::Json, kOmit),
    TK_FIELD(GetFetchTaskResultData, Status, "status", Kind::Json, kOmit),
};
const rec::RecordDesc kGetFetchData{"GetFetchTaskResultData", "", kGetFetchDataFields};
const rec::Field kGetFetchResultFields[] = {
    TK_FIELD(GetFetchTaskResult, Code, "code", Kind::Json, kOmit),
    TK_FIELD(GetFetchTaskResult, Message, "message", Kind::Json, kOmit),
    TK_FIELD(GetFetchTaskResult, RequestId, "request_id", Kind::Json, kOmit),
    TK_FIELD(GetFetchTaskResult, Data, "data", Kind::Json, kOmit),
};
const rec::RecordDesc kGetFetchResult{
    "GetFetchTaskResult", "", kGetFetchResultFields, {}, &rec::Make<GetFetchTaskResult>};

// The target goes out as a header value, not as a body. The table sends the member as it stands;
// PutSymlink escapes it beforehand on a copy of the options.
const rec::Field kPutSymlinkFields[] = {
    TK_FIELD(ObjectPutSymlinkOptions, SymlinkTarget, "x-vabo-symlink-target", Kind::Header, kOmit),
    TK_FIELD(ObjectPutSymlinkOptions, XOptionHeader, "", Kind::FreeHeaders, kOmit),
};
const rec::RecordDesc kPutSymlink{
    "ObjectPutSymlinkOptions", "", kPutSymlinkFields, {}, &rec::Make<ObjectPutSymlinkOptions>};

const rec::Field kOptionsFields[] = {
    TK_FIELD(ObjectOptionsOptions, Origin, "Origin", Kind::Header, kAlways),
    TK_FIELD(ObjectOptionsOptions, AccessControlRequestMethod, "Access-Control-Request-Method", Kind::Header, kAlways),
    TK_FIELD(ObjectOptionsOptions, AccessControlRequestHeaders, "Access-Control-Request-Headers", Kind::Header, kOmit),
};
const rec::RecordDesc kOptions{"ObjectOptionsOptions", "", kOptionsFields, {}, &rec::Make<ObjectOptionsOptions>};

const rec::Field kGranteeFields[] = {
    TK_FIELD(ACLGrantee, TypeAttr, "", Kind::Attr, kOmit | kMap),
    TK_FIELD(ACLGrantee, Type, "type", Kind::Attr, kOmit),
    TK_FIELD(ACLGrantee, UIN, "uin", Kind::Element, kOmit),
    TK_FIELD(ACLGrantee, URI, "", Kind::Element, kOmit),
    TK_FIELD(ACLGrantee, ID, "", Kind::Element, kOmit),
    TK_FIELD(ACLGrantee, DisplayName, "", Kind::Element, kOmit),
    TK_FIELD(ACLGrantee, SubAccount, "Subaccount", Kind::Element, kOmit),
};
const rec::RecordDesc kGrantee{"ACLGrantee", "", kGranteeFields};
const rec::Field kGrantFields[] = {
    TK_FIELD(ACLGrant, Grantee, "", Kind::Element, kOmit),
    TK_FIELD(ACLGrant, Permission, "", Kind::Element, rec::kNone),
};
const rec::RecordDesc kGrant{"ACLGrant", "", kGrantFields};
// Used in both directions: GetACL decodes the answer with this table and PutACL writes its body
// with it. A change made to read one more element also changes what is sent.
const rec::Field kACLFields[] = {
    TK_FIELD(ACLXml, Owner, "", Kind::Element, rec::kNone),
    TK_FIELD(ACLXml, AccessControlList, "AccessControlList>Grant", Kind::Element, kOmit | kList),
};
const rec::RecordDesc kACL{"ACLXml", "AccessControlPolicy", kACLFields, {}, &rec::Make<ACLXml>};

}  // namespace objext

// The pointer only selects the overload by its type; none of these functions reads it, so a null
// pointer of the right type is enough. The static ones are visible in this unit alone, while the
// others can be called from other units and must keep matching their declarations.
const rec::RecordDesc& Describe(const Owner*) { return objext::kOwner; }
static const rec::RecordDesc& Describe(const Object*) { return objext::kObject; }
const rec::RecordDesc& Describe(const ACLHeaderOptions*) { return objext::kACLHeader; }
static const rec::RecordDesc& Describe(const ObjectCopyHeaderOptions*) { return objext::kCopyHeader; }
static const rec::RecordDesc& Describe(const CASJobParameters*) { return objext::kCAS; }
static const rec::RecordDesc& Describe(const ObjectDeleteMultiError*) { return objext::kDeleteError; }
static const rec::RecordDesc& Describe(const ObjectTaggingTag*) { return objext::kTag; }
static const rec::RecordDesc& Describe(const PutFetchTaskResultData*) { return objext::kPutFetchData; }
static const rec::RecordDesc& Describe(const GetFetchTaskResultData*) { return objext::kGetFetchData; }
const rec::RecordDesc& Describe(const ACLGrantee*) { return objext::kGrantee; }
const rec::RecordDesc& Describe(const ACLGrant*) { return objext::kGrant; }
const rec::RecordDesc& Describe(const ACLXml*) { return objext::kACL; }
const rec::RecordDesc& Describe(const ObjectCopyOptions*) { return objext::kCopy; }
const rec::RecordDesc& Describe(const ObjectCopyPartOptions*) { return objext::kCopyPart; }
const rec::RecordDesc& Describe(const ObjectCopyResult*) { return objext::kCopyResult; }
const rec::RecordDesc& Describe(const CopyPartResult*) { return objext::kCopyPartResult; }

// ---- rows --------------------------------------------------------------------------------------

namespace objext {

// The arrays have the fixed size kMaxPathArgs and the slots not named here are empty views. The
// names stand in the order in which the path takes its arguments, which is also the order the
// methods below put them in their argument arrays.
constexpr std::array<std::string_view, kMaxPathArgs> kKey{"key"};
constexpr std::array<std::string_view, kMaxPathArgs> kKeyVersion{"key", "versionId"};
// The name is there twice because the path has two versionId placeholders, one for each id that
// GetTagging or DeleteTagging was given.
constexpr std::array<std::string_view, kMaxPathArgs> kKeyVersions{"key", "versionId", "versionId"};

// The two path forms of a row that takes at most one version id.
struct Versioned {
  OpDef plain, version;
  // Only an empty list is told apart from a non-empty one, so two ids would silently pick the
  // one-id path. The callers reject more than one id before they get here, and they must pass two
  // path arguments exactly when this returns `version`.
  const OpDef& For(const std::vector<std::string>& id) const { return id.empty() ? plain : version; }
};
// The version form is a copy of the plain one with only the path and the argument names replaced.
// Method, records and the other settings therefore cannot drift apart: "<key>?acl" and
// "<key>?acl&versionId=%s" share everything else.
constexpr Versioned Forms(OpDef plain, std::string_view versionPath) {
  OpDef v = plain;
  v.path = versionPath;
  v.argNames = kKeyVersion;
  return {plain, v};
}

// The result kind is Bytes and not Xml because a copy may answer 200 with an error document. The
// body goes untouched into the BodyCopy sink, and CopyFromSource decides afterwards which document
// it holds. CopyPart works the same way.
const OpDef kCopyRow{.name = "Copy",
                     .facade = "Object",
                     .method = "PUT",
                     .path = "<key>",
                     .argNames = kKey,
                     .headers = &kCopy,
                     .result = ResultKind::Bytes};
// This is the order of the placeholders in the path, part number before upload id. The CopyPart
// method takes its parameters the other way round and reorders them when it builds the argument
// array.
constexpr std::array<std::string_view, kMaxPathArgs> kKeyPartUpload{"key", "partNumber", "uploadId"};
const OpDef kCopyPartRow{.name = "CopyPart",
                         .facade = "Object",
                         .method = "PUT",
                         .path = "<key>?partNumber=%s&uploadId=%s",
                         .argNames = kKeyPartUpload,
                         .headers = &kCopyPart,
                         .result = ResultKind::Bytes};
const Versioned kPostRestoreRows = Forms({.name = "PostRestore",
                                          .facade = "Object",
                                          .method = "POST",
                                          .path = "<key>?restore",
                                          .argNames = kKey,
                                          .body = BodyKind::Xml,
                                          .bodyRecord = &kRestore,
                                          .options = &kRestore},
                                         "<key>?restore&versionId=%s");
// No key stands in the path, so the row has no argument names: the request goes to the bucket and
// the keys to delete travel in the XML body.
const OpDef kDeleteMultiRow{.name = "DeleteMulti",
                            .facade = "Object",
                            .method = "POST",
                            .path = "/?delete",
                            .body = BodyKind::Xml,
                            .bodyRecord = &kDeleteMulti,
                            .result = ResultKind::Xml,
                            .resultRecord = &kDeleteResult};
const Versioned kPutTaggingRows = Forms({.name = "PutTagging",
                                         .facade = "Object",
                                         .method = "PUT",
                                         .path = "<key>?tagging",
                                         .argNames = kKey,
                                         .body = BodyKind::Xml,
                                         .bodyRecord = &kPutTagging,
                                         .options = &kPutTagging},
                                        "<key>?tagging&versionId=%s");
// GetTagging and DeleteTagging: no, one or two version ids.
const OpDef kGetTaggingRows[] = {
    {.name = "GetTagging",
     .facade = "Object",
     .method = "GET",
     .path = "<key>?tagging",
     .argNames = kKey,
     .options = &kGetTaggingOpt,
     .result = ResultKind::Xml,
     .resultRecord = &kGetTagging},
    {.name = "GetTagging",
     .facade = "Object",
     .method = "GET",
     .path = "<key>?tagging&versionId=%s",
     .argNames = kKeyVersion,
     .options = &kGetTaggingOpt,
     .result = ResultKind::Xml,
     .resultRecord = &kGetTagging},
    {.name = "GetTagging",
     .facade = "Object",
     .method = "GET",
     .path = "<key>?tagging&versionId=%s&versionId=%s",
     .argNames = kKeyVersions,
     .options = &kGetTaggingOpt,
     .result = ResultKind::Xml,
     .resultRecord = &kGetTagging},
};
// The method picks a row by the number of version ids, with path.size() - 1 as the index: a key
// alone gives 0, a key with two ids gives 2. The rows must stay in this order, here as well as in
// kGetTaggingRows, and the limit of two in TaggingArgs keeps the index inside the arrays.
const OpDef kDeleteTaggingRows[] = {
    {.name = "DeleteTagging",
     .facade = "Object",
     .method = "DELETE",
     .path = "<key>?tagging",
     .argNames = kKey,
     .options = &kGetTaggingOpt},
    {.name = "DeleteTagging",
     .facade = "Object",
     .method = "DELETE",
     .path = "<key>?tagging&versionId=%s",
     .argNames = kKeyVersion,
     .options = &kGetTaggingOpt},
    {.name = "DeleteTagging",
     .facade = "Object",
     .method = "DELETE",
     .path = "<key>?tagging&versionId=%s&versionId=%s",
     .argNames = kKeyVersions,
     .options = &kGetTaggingOpt},
};
// The fetch task's headers: a set of their own (a copy of the caller's, then the JSON type).
struct FetchHeaders {
  fennic::Headers Header;
};
const rec::Field kFetchHeadersFields[] = {TK_FIELD(FetchHeaders, Header, "", Kind::FreeHeaders, kOmit)};
const rec::RecordDesc kFetchHeaders{"FetchHeaders", "", kFetchHeadersFields};
// The fetch rows differ from the others in two ways: they use the Fetch base, with the bucket as a
// part of the path, and they turn retry off. A POST that was repeated after a lost answer could
// start the same task a second time.
const OpDef kPutFetchTaskRow{.name = "PutFetchTask",
                             .facade = "Object",
                             .method = "POST",
                             .base = BaseKind::Fetch,
                             .path = "/%s/",
                             .argNames = {"bucket"},
                             .body = BodyKind::Json,
                             .bodyRecord = &kPutFetch,
                             .headers = &kFetchHeaders,
                             .result = ResultKind::Json,
                             .resultRecord = &kPutFetchResult,
                             .retry = false};
const OpDef kGetFetchTaskRow{.name = "GetFetchTask",
                             .facade = "Object",
                             .method = "GET",
                             .base = BaseKind::Fetch,
                             .path = "/%s/%s",
                             .argNames = {"bucket", "taskId"},
                             .result = ResultKind::Json,
                             .resultRecord = &kGetFetchResult,
                             .retry = false};
const OpDef kPutSymlinkRow{.name = "PutSymlink",
                           .facade = "Object",
                           .method = "PUT",
                           .path = "<key>?symlink",
                           .argNames = kKey,
                           .options = &kPutSymlink};
// The row names no result record because the link's target comes back in a response header, which
// GetSymlink reads itself.
const OpDef kGetSymlinkRow{
    .name = "GetSymlink", .facade = "Object", .method = "GET", .path = "<key>?symlink", .argNames = kKey};
const Versioned kGetACLRows = Forms({.name = "GetACL",
                                     .facade = "Object",
                                     .method = "GET",
                                     .path = "<key>?acl",
                                     .argNames = kKey,
                                     .result = ResultKind::Xml,
                                     .resultRecord = &kACL},
                                    "<key>?acl&versionId=%s");
const Versioned kPutACLRows = Forms({.name = "PutACL",
                                     .facade = "Object",
                                     .method = "PUT",
                                     .path = "<key>?acl",
                                     .argNames = kKey,
                                     .body = BodyKind::Xml,
                                     .bodyRecord = &kACL,
                                     .headers = &kACLHeader},
                                    "<key>?acl&versionId=%s");
const OpDef kOptionsRow{.name = "Options",
                        .facade = "Object",
                        .method = "OPTIONS",
                        .path = "<key>",
                        .argNames = kKey,
                        .options = &kOptions,
                        .retry = false};

// This is what ObjectExtOps hands out. Rows with two forms appear by their plain form only, and
// Copy, CopyPart, GetTagging, DeleteTagging and PutFetchTask are not in it. A new row does not
// show up there until it is entered here; its method works without that, because the methods name
// their rows directly.
const OpDef* const kRows[] = {&kPostRestoreRows.plain, &kDeleteMultiRow,   &kPutTaggingRows.plain,
                              &kGetACLRows.plain,      &kPutACLRows.plain, &kGetFetchTaskRow,
                              &kPutSymlinkRow,         &kGetSymlinkRow,    &kOptionsRow};

// The shared answer to too many version ids: more than one for copy, restore, put tagging and the
// access-control calls, more than two values for GetTagging and DeleteTagging.
cx_common::Error WrongParams() { return cx_common::Error("wrong params"); }

// Keeps the whole answer in memory so that it can be parsed twice, first as the copy's result and
// then, if that fails, as an error document. Write appends, since the body may arrive in several
// pieces.
class BodyCopy final : public ResultWriter {
 public:
  cx_common::Status Write(std::string_view data) override {
    text.append(data);
    return cx_common::Ok();
  }
  std::string text;
};

// The digest of an append's bytes that the answer's "x-vabo-content-sha1" gives, as lower-case
// hex: their MD5, or their SHA-1.
class AppendDigestSink final : public ChecksumSink {
 public:
  explicit AppendDigestSink(bool sha1) : sha1_(sha1) {}
  // The bytes are only collected here; the hash is taken in Sum over everything held so far. Sum
  // can therefore be called again without harm, and the memory used grows with the length of the
  // append.
  cx_common::Status Write(std::string_view data) override {
    data_.append(data);
    return cx_common::Ok();
  }
  // There is no CRC-64 to report, and the 0 is not a checksum of anything. Append tells the tee
  // reader through its last argument that a digest sink is in use, so that this value is not held
  // against the service's CRC.
  uint64_t Sum64() const override { return 0; }
  // The result must be lower-case hex, because Append compares it with the response header
  // character by character.
  std::string Sum() const override {
    if (sha1_) return Sha1Hex(data_);
    static constexpr char kHex[] = "0123456789abcdef";
    const std::string raw = calMD5Digest(data_);
    std::string out;
    // Each byte gives two digits, the high half first: 0xAF gives 0xAF >> 4 = 10, "a", and 0xAF &
    // 15 = 15, "f". The loop variable is unsigned because a signed char from 0x80 upwards would
    // turn negative and index before the table.
    for (unsigned char c : raw) {
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    return out;
  }
  // Drops the collected bytes, so that a body read again from its start is not hashed together
  // with its first reading.
  void Reset() override { data_.clear(); }

 private:
  bool sha1_;
  std::string data_;
};

// Text for the error of a failed append check. Fields with the same canonical name are gathered in
// the order they came, and the map sorts the names, so equal headers always print alike. X-B: 3,
// X-A: 1, X-A: 2 gives "map[X-A:[1 2] X-B:[3]]", and no headers at all give "map[]".
std::string HeaderDump(const fennic::Headers& h) {
  std::map<std::string, std::vector<std::string>> all;
  for (const auto& [name, value] : h.Fields()) all[CanonicalHeaderKey(name)].push_back(value);
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, values] : all) {
    out += first ? "" : " ";
    first = false;
    out += name + ":[";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? " " : "") + values[i];
    out += "]";
  }
  return out + "]";
}

// A copy's answer that is not its result: on a 200 an error document is the service's error
// (an empty or unreadable one still is); otherwise the decoding error with the answer.
cx_common::Error CopyAnswerError(const ResponsePtr& response, const std::string& text, cx_common::Error parse) {
  ErrorDoc doc;
  // An empty text counts as an error document with no fields and is not given to ReadXml. A 200
  // whose body fits neither the result nor the error record, any other status, and a missing
  // response all fall through to the decoding error the caller passed in.
  if (response && response->StatusCode == 200 && (text.empty() || rec::ReadXml(kErrorDoc, &doc, text))) {
    ErrorResponse e;
    e.Response = response;
    e.Code = doc.Code;
    e.Message = doc.Message;
    e.Resource = doc.Resource;
    // The id in the document is preferred; the header is the fallback, so an error from an empty
    // body can still be traced to its request. The trace id below follows the same rule.
    e.RequestID = doc.RequestId.empty() ? response->Header.Get("X-Vabo-Request-Id") : doc.RequestId;
    e.TraceID = doc.TraceId.empty() ? response->Header.Get("X-Vabo-Trace-Id") : doc.TraceId;
    return ServiceError(std::move(e));
  }
  return WithResponse(std::move(parse), response);
}

}  // namespace objext

std::span<const OpDef* const> ObjectExtOps() { return objext::kRows; }

// ---- copy --------------------------------------------------------------------------------------

cx_common::Result<std::string> CopySourceValue(std::string_view source, const std::vector<std::string>& id) {
  if (source.starts_with("http://") || source.starts_with("https://"))
    return cx_common::Fail(cx_common::Error("sourceURL format is invalid."));
  // Only the first slash separates, so a key may contain more of them: "h/a/b" gives the host "h"
  // and the key "a/b". The host part is copied as it is, and only the key is escaped.
  const size_t slash = source.find('/');
  if (slash == std::string_view::npos)
    return cx_common::Fail(cx_common::Error("x-vabo-copy-source format error: " + std::string(source)));
  const std::string_view host = source.substr(0, slash);
  std::string_view key = source.substr(slash + 1);
  const std::string prefix = std::string(host) + "/";
  // With an explicit id the whole rest is taken as the key, so a "?versionId=" inside it is not
  // looked for, and the id is appended exactly as given. The key goes through EncodeURIComponent
  // here but through escKeyKeepSlash in the forms below, which changes how its slashes are
  // written.
  if (id.size() == 1) return prefix + EncodeURIComponent(key) + "?versionId=" + id.front();
  if (id.size() > 1) return cx_common::Fail(objext::WrongParams());
  // With no id argument the version may be part of the source itself. The 11 is the length of
  // "?versionId=". For "h/a/b?versionId=7" the key part is "a/b?versionId=7", v is 3, the key is
  // "a/b" and the version starts at 14, "7". Splitting before escaping keeps the "?" as a
  // separator and lets key and version each have their own escaping.
  if (const size_t v = key.find("?versionId="); v != std::string_view::npos) {
    return prefix + escKeyKeepSlash(key.substr(0, v)) + "?versionId=" + escCopyVersion(key.substr(v + 11));
  }
  return prefix + escKeyKeepSlash(key);
}

cx_common::Result<Reply<ObjectCopyResult>> ObjectService::Copy(const cx_common::ContextPtr& ctx, std::string_view name,
                                                               std::string_view sourceURL, const ObjectCopyOptions* opt,
                                                               const std::vector<std::string>& id) const {
  // The source is checked and built before anything is sent, so a malformed one costs no request.
  // CopyFromSource below expects a value that is already in header form and does not check it
  // again.
  auto value = CopySourceValue(sourceURL, id);
  if (!value) return cx_common::Fail(std::move(value.error()));
  return CopyFromSource(*this, ctx, name, std::move(*value), opt);
}

cx_common::Result<Reply<ObjectCopyResult>> CopyFromSource(const ObjectService& s, const cx_common::ContextPtr& ctx,
                                                          std::string_view name, std::string source,
                                                          const ObjectCopyOptions* opt) {
  // The caller's records are copied, never changed.
  ObjectCopyOptions o;
  // Both records are created even when the caller gave none. The assignment of the source below
  // dereferences the header record and would be undefined on an empty optional.
  o.ObjectCopyHeaderOptions.emplace();
  o.ACLHeaderOptions.emplace();
  if (opt != nullptr && opt->ObjectCopyHeaderOptions) *o.ObjectCopyHeaderOptions = *opt->ObjectCopyHeaderOptions;
  if (opt != nullptr && opt->ACLHeaderOptions) *o.ACLHeaderOptions = *opt->ACLHeaderOptions;
  // Set after the caller's record was copied in, so the source passed as an argument wins over one
  // left in the options.
  o.ObjectCopyHeaderOptions->XVaboCopySource = std::move(source);

  const std::string_view key[] = {name};
  objext::BodyCopy body;
  // The arguments after the path are, in order, options, body and headers. The record must sit in
  // the place its row declares, and kCopyRow declares kCopy under headers. The key array, the
  // options and the sink are all locals that the call only points to, so they have to outlive
  // invoke.
  InvokeArgs a = ArgsOf(key, nullptr, nullptr, &o);
  a.sink = &body;
  auto res = invoke(*s.client, ctx, objext::kCopyRow, a);
  if (!res) return cx_common::Fail(std::move(res.error()));
  Reply<ObjectCopyResult> out;
  out.Response = *res;
  // A copy answered without a body is a success with an unfilled result; the response is still
  // there for its headers. CopyPart treats the same case as an error, because its caller needs the
  // part's ETag.
  if (body.text.empty()) return out;
  auto st = rec::ReadXml(objext::kCopyResult, &out.Result, body.text);
  if (st) return out;
  return cx_common::Fail(objext::CopyAnswerError(out.Response, body.text, std::move(st.error())));
}

cx_common::Result<Reply<CopyPartResult>> ObjectService::CopyPart(const cx_common::ContextPtr& ctx, std::string_view name,
                                                                 std::string_view uploadID, int partNumber,
                                                                 const ObjectCopyPartOptions* opt,
                                                                 std::string_view sourceURL,
                                                                 const std::vector<std::string>& id) const {
  auto value = CopySourceValue(sourceURL, id);
  if (!value) return cx_common::Fail(std::move(value.error()));
  ObjectCopyPartOptions o = opt != nullptr ? *opt : ObjectCopyPartOptions{};
  o.XVaboCopySource = std::move(*value);

  // Held in a named variable because the array below stores views: a temporary string would be
  // gone before invoke reads it. The array follows the placeholders of the path, so the number
  // comes before the upload id.
  const std::string number = std::to_string(partNumber);
  const std::string_view args[] = {name, number, uploadID};
  objext::BodyCopy body;
  InvokeArgs a = ArgsOf(args, nullptr, nullptr, &o);
  a.sink = &body;
  auto res = invoke(*client, ctx, objext::kCopyPartRow, a);
  if (!res) return cx_common::Fail(std::move(res.error()));
  Reply<CopyPartResult> out;
  out.Response = *res;
  // An empty body is no result either.
  if (body.text.empty())
    return cx_common::Fail(objext::CopyAnswerError(out.Response, body.text, cx_common::Error("EOF")));
  auto st = rec::ReadXml(objext::kCopyPartResult, &out.Result, body.text);
  if (st) return out;
  return cx_common::Fail(objext::CopyAnswerError(out.Response, body.text, std::move(st.error())));
}

// ---- append ------------------------------------------------------------------------------------

cx_common::Result<Reply<int64_t>> ObjectService::Append(const cx_common::ContextPtr& ctx, std::string_view name,
                                                        int64_t position, fennic::BodyReaderPtr r,
                                                        const ObjectPutOptions* opt) const {
  if (!r) return cx_common::Fail(cx_common::Error("reader is nil"));
  // A length that is known and above the client's limit is refused before anything is sent; one
  // exactly at the limit passes. A reader of unknown length is not stopped here.
  if (auto len = GetReaderLen(*r); len && *len > client->Policy.maxSingleUpload)
    return cx_common::Fail(cx_common::Error("The single object size you upload can not be larger than 5GB"));
  ObjectPutOptions o = CloneObjectPutOptions(opt);
  auto& h = *o.ObjectPutHeaderOptions;
  // The total is only for progress reports. When the reader's length is unknown, a listener needs
  // the caller's ContentLength in its place, and without that the length error is returned. With
  // no listener an unknown length is acceptable and the total stays 0.
  int64_t total = 0;
  auto len = GetReaderLen(*r);
  if (!len) {
    if (h.Listener) {
      if (h.ContentLength == 0) return cx_common::Fail(len.error());
      total = h.ContentLength;
    }
  } else {
    total = *len;
    // Filled in only when the caller left it at 0 and the reader is of a kind whose length can be
    // relied on; a non-zero value from the caller is kept. `h` refers to the clone, so the
    // caller's options do not change.
    if (h.ContentLength == 0 && IsSizedReader(*r)) h.ContentLength = *len;
  }
  // Stays null when checking is off, and that null later skips the comparison as well. Despite its
  // name it yields a SHA-1 when the client's policy says so; the choice must match the digest the
  // service puts in its answer.
  std::shared_ptr<objext::AppendDigestSink> md5;
  if (client->Conf.EnableCRC) md5 = std::make_shared<objext::AppendDigestSink>(client->Policy.appendSha1);
  // With the digest on, the pipeline's CRC-64 comparison is off for this request.
  auto tee = std::make_shared<teeReader>(r, md5, total, h.Listener, md5 != nullptr);

  // The encoder keeps plain pointers to the cloned options, and the send options keep one to the
  // encoder, so all three must live until send returns.
  PutHeaderEncoder enc(&*o.ACLHeaderOptions, &h);
  sendOptions so;
  so.baseURL = client->BaseURL.BucketURL;
  // The position is part of the address and says where the service is to add the bytes. The
  // request goes through one send call and not through the attempt loop of sendUpload: after a
  // successful append whose answer was lost, the same position would no longer be the end of the
  // object.
  so.uri = ObjectURI(*client, name) + "?append&position=" + std::to_string(position);
  so.method = "POST";
  so.body = fennic::BodyReaderPtr(tee);
  so.optHeader = &enc;
  auto res = client->send(ctx, so);
  if (!res) return cx_common::Fail(std::move(res.error()));
  Reply<int64_t> out;
  out.Result = position;
  out.Response = *res;
  const fennic::Headers& got = out.Response->Header;
  // The sum is complete only now, after send has read the body through the tee. The comparison is
  // on exact text, and the local side is never empty, since even an empty body has a digest of 32
  // or 40 digits. A missing header therefore fails the check.
  if (md5) {
    const std::string local = md5->Sum();
    const std::string remote = got.Get("x-vabo-content-sha1");
    if (local != remote) {
      // The answer goes with the error: the caller reads the service's next position there.
      return cx_common::Fail(WithResponse(cx_common::Error("append verification failed, want:" + local + ", return:" +
                                                           remote + ", header:" + objext::HeaderDump(got)),
                                          out.Response));
    }
  }
  // By this point the request itself has succeeded. A header that cannot be parsed leaves only the
  // next position unknown, which is why the response goes along with the error.
  int64_t next = 0;
  if (auto st = rec::ParseScalar(rec::Type::Int, &next, got.Get("x-vabo-next-append-position")); !st) {
    out.Result = 0;
    return cx_common::Fail(
        WithResponse(cx_common::Error("x-vabo-next-append-position: " + st.error().Text()), out.Response));
  }
  // The result is the service's own figure, not position plus the bytes sent. It is the value to
  // pass as `position` in the next append.
  out.Result = next;
  return out;
}

// ---- the rows' methods -------------------------------------------------------------------------

cx_common::Result<ResponsePtr> ObjectService::PostRestore(const cx_common::ContextPtr& ctx, std::string_view name,
                                                          const ObjectRestoreOptions* opt,
                                                          const std::vector<std::string>& id) const {
  // Checked before the row is chosen, because For cannot tell one id from several. PutTagging,
  // GetACL and PutACL start with the same check for the same reason.
  if (id.size() > 1) return cx_common::Fail(objext::WrongParams());
  // The array always has two slots, and the count given to ArgsOf decides whether the second is
  // used. Without an id the count is 1 and the empty view is never looked at; with one it is 2,
  // matching the single placeholder of the version path.
  const std::string_view path[] = {name, id.empty() ? std::string_view() : std::string_view(id.front())};
  return invoke(*client, ctx, objext::kPostRestoreRows.For(id), ArgsOf({path, id.empty() ? 1u : 2u}, opt, opt));
}

cx_common::Result<Reply<ObjectDeleteMultiResult>> ObjectService::DeleteMulti(
    const cx_common::ContextPtr& ctx, const ObjectDeleteMultiOptions* opt) const {
  // The options are passed as the body, third in ArgsOf, and the path is empty because the row
  // takes no arguments.
  return invokeFor<ObjectDeleteMultiResult>(*client, ctx, objext::kDeleteMultiRow, ArgsOf({}, nullptr, opt));
}

cx_common::Result<ResponsePtr> ObjectService::PutTagging(const cx_common::ContextPtr& ctx, std::string_view name,
                                                         const ObjectPutTaggingOptions* opt,
                                                         const std::vector<std::string>& id) const {
  if (id.size() > 1) return cx_common::Fail(objext::WrongParams());
  const std::string_view path[] = {name, id.empty() ? std::string_view() : std::string_view(id.front())};
  return invoke(*client, ctx, objext::kPutTaggingRows.For(id), ArgsOf({path, id.empty() ? 1u : 2u}, opt, opt));
}

namespace objext {
// The path arguments (key, then the version ids) and the last header options of tagging values.
struct TaggingCall {
  // The entries are views into the name and the option strings of the caller, so a TaggingCall
  // must not outlive the method that built it.
  std::vector<std::string_view> path;
  const ObjectGetTaggingOptions* headers = nullptr;
};
cx_common::Result<TaggingCall> TaggingArgs(std::string_view name, const std::vector<TaggingOption>& opt) {
  // The limit counts all values, header options and null pointers included, not just the ids. It
  // also bounds the path to three entries, which the row index of both callers depends on.
  if (opt.size() > 2) return cx_common::Fail(WrongParams());
  TaggingCall c;
  c.path.push_back(name);
  // Ids are added in the order given. Header pointers do not touch the path: a null one is skipped
  // and the last non-null one wins. The values "v1" and &h give the path {name, "v1"} with h as
  // headers, and so row 1.
  for (const auto& v : opt) {
    if (const auto* s = std::get_if<std::string>(&v)) c.path.push_back(*s);
    if (const auto* o = std::get_if<const ObjectGetTaggingOptions*>(&v); o != nullptr && *o != nullptr) c.headers = *o;
  }
  return c;
}
}  // namespace objext

cx_common::Result<Reply<ObjectGetTaggingResult>> ObjectService::GetTagging(
    const cx_common::ContextPtr& ctx, std::string_view name, const std::vector<TaggingOption>& opt) const {
  auto c = objext::TaggingArgs(name, opt);
  if (!c) return cx_common::Fail(std::move(c.error()));
  return invokeFor<ObjectGetTaggingResult>(*client, ctx, objext::kGetTaggingRows[c->path.size() - 1],
                                           ArgsOf(c->path, c->headers));
}

cx_common::Result<ResponsePtr> ObjectService::DeleteTagging(const cx_common::ContextPtr& ctx, std::string_view name,
                                                            const std::vector<TaggingOption>& opt) const {
  // An empty key or "/" would make the request address the bucket instead of an object, and for a
  // DELETE that cannot be taken back. This test holds whatever the client's settings are; the full
  // check after it is skipped when the client has key checks turned off.
  if (name.empty() || name == "/") return cx_common::Fail(cx_common::Error("empty object name"));
  if (!FullKeyCheckPasses(*client, name)) return cx_common::Fail(ObjectKeySimplifyCheckErr());
  auto c = objext::TaggingArgs(name, opt);
  if (!c) return cx_common::Fail(std::move(c.error()));
  return invoke(*client, ctx, objext::kDeleteTaggingRows[c->path.size() - 1], ArgsOf(c->path, c->headers));
}

cx_common::Result<Reply<PutFetchTaskResult>> ObjectService::PutFetchTask(const cx_common::ContextPtr& ctx,
                                                                         std::string_view bucket,
                                                                         const PutFetchTaskOptions* opt) const {
  // With no options the request is still sent, using an empty record as its body, and
  // XOptionHeader can be read below without another null test.
  const PutFetchTaskOptions none;
  if (opt == nullptr) opt = &none;
  objext::FetchHeaders headers;
  if (opt->XOptionHeader) headers.Header = *opt->XOptionHeader;
  // Set after the caller's headers were copied, so that the JSON type stands even when they name a
  // different one.
  headers.Header.Set("Content-Type", "application/json");
  const std::string_view path[] = {bucket};
  return invokeFor<PutFetchTaskResult>(*client, ctx, objext::kPutFetchTaskRow, ArgsOf(path, nullptr, opt, &headers));
}

cx_common::Result<Reply<GetFetchTaskResult>> ObjectService::GetFetchTask(const cx_common::ContextPtr& ctx,
                                                                         std::string_view bucket,
                                                                         std::string_view taskid) const {
  const std::string_view path[] = {bucket, taskid};
  return invokeFor<GetFetchTaskResult>(*client, ctx, objext::kGetFetchTaskRow, ArgsOf(path));
}

cx_common::Result<ResponsePtr> ObjectService::PutSymlink(const cx_common::ContextPtr& ctx, std::string_view name,
                                                         const ObjectPutSymlinkOptions* opt) const {
  // A missing target is refused locally, as there would be nothing to link to. Escaping is then
  // done on a copy: changing the caller's record would escape the target a second time when the
  // same options are used again.
  if (opt == nullptr || opt->SymlinkTarget.empty()) return cx_common::Fail(cx_common::Error("SymlinkTarget is empty"));
  ObjectPutSymlinkOptions o = *opt;
  o.SymlinkTarget = escSymlinkTarget(opt->SymlinkTarget);
  const std::string_view path[] = {name};
  return invoke(*client, ctx, objext::kPutSymlinkRow, ArgsOf(path, &o));
}

cx_common::Result<Reply<std::string>> ObjectService::GetSymlink(const cx_common::ContextPtr& ctx, std::string_view name,
                                                                const ObjectGetSymlinkOptions*) const {
  const std::string_view path[] = {name};
  auto res = invoke(*client, ctx, objext::kGetSymlinkRow, ArgsOf(path));
  if (!res) return cx_common::Fail(std::move(res.error()));
  Reply<std::string> out;
  out.Response = *res;
  // Returned exactly as the header holds it. The escaping PutSymlink applies is not undone here,
  // so the value can differ from the target that was first passed in.
  if (out.Response) out.Result = out.Response->Header.Get("x-vabo-symlink-target");
  return out;
}

cx_common::Result<Reply<ACLXml>> ObjectService::GetACL(const cx_common::ContextPtr& ctx, std::string_view name,
                                                       const std::vector<std::string>& id) const {
  if (id.size() > 1) return cx_common::Fail(objext::WrongParams());
  const std::string_view path[] = {name, id.empty() ? std::string_view() : std::string_view(id.front())};
  auto res = invokeFor<ACLXml>(*client, ctx, objext::kGetACLRows.For(id), ArgsOf({path, id.empty() ? 1u : 2u}));
  // A second pass over the decoded document together with the response it came from. It runs only
  // after a successful call that has a response; on failure the error is returned as it is.
  if (res && res->Response) decodeACL(*res->Response, res->Result);
  return res;
}

cx_common::Result<ResponsePtr> ObjectService::PutACL(const cx_common::ContextPtr& ctx, std::string_view name,
                                                     const ObjectPutACLOptions* opt,
                                                     const std::vector<std::string>& id) const {
  if (id.size() > 1) return cx_common::Fail(objext::WrongParams());
  const std::string_view path[] = {name, id.empty() ? std::string_view() : std::string_view(id.front())};
  InvokeArgs a = ArgsOf({path, id.empty() ? 1u : 2u});
  // The document, when there is one, is all that is sent.
  if (opt != nullptr && opt->Body) {
    a.body = &*opt->Body;
  } else if (opt != nullptr && opt->Header) {
    // Reached only when there is no Body, so a Header given next to a Body is ignored. With
    // neither, or with null options, the request is still sent without both. The pointers lead
    // into the caller's record, which has to stay alive for the call.
    a.headers = &*opt->Header;
  }
  return invoke(*client, ctx, objext::kPutACLRows.For(id), a);
}

cx_common::Result<Reply<bool>> ObjectService::IsExist(const cx_common::ContextPtr& ctx, std::string_view name,
                                                      const std::vector<std::string>& id) const {
  // Existence is asked with a HEAD, so no object data is transferred. Any success counts as
  // existing, and the key checks and the handling of version ids are those of Head.
  auto res = Head(ctx, name, nullptr, id);
  Reply<bool> out;
  if (res) {
    out.Result = true;
    out.Response = *res;
    return out;
  }
  const ErrorResponse* e = AsErrorResponse(res.error());
  // Only a 404 from the service means "no": it is returned as a normal reply, with the response
  // attached and the result not set to true. Everything else, such as a 403 or a failed
  // connection, says nothing about the object and stays an error, so callers must test for that
  // before they read the result.
  if (e != nullptr && e->StatusCode() == 404) {
    out.Response = e->Response;
    return out;
  }
  return cx_common::Fail(std::move(res.error()));
}

cx_common::Result<ResponsePtr> ObjectService::Options(const cx_common::ContextPtr& ctx, std::string_view name,
                                                      const ObjectOptionsOptions* opt) const {
  // Null options are replaced by an empty record, so the headers marked kAlways in kOptions still
  // have a record to be read from.
  const ObjectOptionsOptions none;
  const std::string_view path[] = {name};
  return invoke(*client, ctx, objext::kOptionsRow, ArgsOf(path, opt != nullptr ? opt : &none));
}

}  // namespace trelkit
