/*
 * Describes the basic bucket requests as constant data and runs them through one generic call
 * path. Record tables tie struct members to headers, query parameters or XML elements, and the
 * OpDef rows join such tables to a method and a path. Most BucketService methods here pair a row
 * with pointers to the caller's body and options and leave the exchange to invoke or invokeFor.
 * IsExist and GetMeta are built on top of those methods and give a 404 answer a meaning of its
 * own. Tables and the ACL record reference stand above the rows because the rows take their
 * addresses.
 */
#include "trelkit/bucket_ext.h"

#include "trelkit/client.h"
#include "trelkit/hosts.h"

namespace trelkit {

using rec::Kind;
using rec::kList;
using rec::kOmit;


// Each line ties a member to the place where it travels. Members left empty under kOmit stay off
// the wire: with Delimiter "/" and MaxUploads 2 the uploads listing asks for
// "/?uploads&delimiter=%2F&max-uploads=2". BucketPutOptions has no line for its
// CreateBucketConfiguration member, because Put hands that over separately as the body. The
// "CommonPrefixs>Prefix" path has to keep its spelling, or the prefixes of an uploads listing
// would no longer be found.
TK_TOP_RECORD(CreateBucketConfiguration, "CreateBucketConfiguration",
       TK_LINE(CreateBucketConfiguration, BucketAZConfig, "", Element, kOmit),
       TK_LINE(CreateBucketConfiguration, BucketArchConfig, "", Element, kOmit))
TK_TOP_RECORD(BucketPutOptions, "", TK_LINE(BucketPutOptions, XVaboACL, "x-vabo-acl", Header, kOmit),
       TK_LINE(BucketPutOptions, XVaboGrantRead, "x-vabo-grant-read", Header, kOmit),
       TK_LINE(BucketPutOptions, XVaboGrantWrite, "x-vabo-grant-write", Header, kOmit),
       TK_LINE(BucketPutOptions, XVaboGrantFullControl, "x-vabo-grant-full-control", Header, kOmit),
       TK_LINE(BucketPutOptions, XVaboGrantReadACP, "x-vabo-grant-read-acp", Header, kOmit),
       TK_LINE(BucketPutOptions, XVaboGrantWriteACP, "x-vabo-grant-write-acp", Header, kOmit),
       TK_LINE(BucketPutOptions, XVaboTagging, "x-vabo-tagging", Header, kOmit),
       TK_LINE(BucketPutOptions, XOptionHeader, "", FreeHeaders, kOmit))
TK_TOP_RECORD(BucketDeleteOptions, "", TK_LINE(BucketDeleteOptions, XOptionHeader, "", FreeHeaders, kOmit))

TK_TOP_RECORD(BucketGetObjectVersionsOptions, "", TK_LINE(BucketGetObjectVersionsOptions, Prefix, "prefix", Query, kOmit),
       TK_LINE(BucketGetObjectVersionsOptions, Delimiter, "delimiter", Query, kOmit),
       TK_LINE(BucketGetObjectVersionsOptions, EncodingType, "encoding-type", Query, kOmit),
       TK_LINE(BucketGetObjectVersionsOptions, KeyMarker, "key-marker", Query, kOmit),
       TK_LINE(BucketGetObjectVersionsOptions, VersionIdMarker, "version-id-marker", Query, kOmit),
       TK_LINE(BucketGetObjectVersionsOptions, MaxKeys, "max-keys", Query, kOmit),
       TK_LINE(BucketGetObjectVersionsOptions, XOptionHeader, "", FreeHeaders, kOmit))
TK_RECORD(ListVersionsResultVersion, "", TK_LINE(ListVersionsResultVersion, Key, "", Element, kOmit),
       TK_LINE(ListVersionsResultVersion, VersionId, "", Element, kOmit),
       TK_LINE(ListVersionsResultVersion, IsLatest, "", Element, kOmit),
       TK_LINE(ListVersionsResultVersion, LastModified, "", Element, kOmit),
       TK_LINE(ListVersionsResultVersion, ETag, "", Element, kOmit), TK_LINE(ListVersionsResultVersion, Size, "", Element, kOmit),
       TK_LINE(ListVersionsResultVersion, StorageClass, "", Element, kOmit),
       TK_LINE(ListVersionsResultVersion, Owner, "", Element, kOmit))
TK_RECORD(ListVersionsResultDeleteMarker, "", TK_LINE(ListVersionsResultDeleteMarker, Key, "", Element, kOmit),
       TK_LINE(ListVersionsResultDeleteMarker, VersionId, "", Element, kOmit),
       TK_LINE(ListVersionsResultDeleteMarker, IsLatest, "", Element, kOmit),
       TK_LINE(ListVersionsResultDeleteMarker, LastModified, "", Element, kOmit),
       TK_LINE(ListVersionsResultDeleteMarker, Owner, "", Element, kOmit))
TK_TOP_RECORD(BucketGetObjectVersionsResult, "ListVersionsResult", TK_LINE(BucketGetObjectVersionsResult, Name, "", Element, kOmit),
       TK_LINE(BucketGetObjectVersionsResult, EncodingType, "", Element, kOmit),
       TK_LINE(BucketGetObjectVersionsResult, Prefix, "", Element, kOmit),
       TK_LINE(BucketGetObjectVersionsResult, KeyMarker, "", Element, kOmit),
       TK_LINE(BucketGetObjectVersionsResult, VersionIdMarker, "", Element, kOmit),
       TK_LINE(BucketGetObjectVersionsResult, MaxKeys, "", Element, kOmit),
       TK_LINE(BucketGetObjectVersionsResult, Delimiter, "", Element, kOmit),
       TK_LINE(BucketGetObjectVersionsResult, IsTruncated, "", Element, kOmit),
       TK_LINE(BucketGetObjectVersionsResult, NextKeyMarker, "", Element, kOmit),
       TK_LINE(BucketGetObjectVersionsResult, NextVersionIdMarker, "", Element, kOmit),
       TK_LINE(BucketGetObjectVersionsResult, CommonPrefixes, "CommonPrefixes>Prefix", Element, kList | kOmit),
       TK_LINE(BucketGetObjectVersionsResult, Version, "", Element, kList | kOmit),
       TK_LINE(BucketGetObjectVersionsResult, DeleteMarker, "", Element, kList | kOmit))

TK_TOP_RECORD(ListMultipartUploadsOptions, "", TK_LINE(ListMultipartUploadsOptions, Delimiter, "delimiter", Query, kOmit),
       TK_LINE(ListMultipartUploadsOptions, EncodingType, "encoding-type", Query, kOmit),
       TK_LINE(ListMultipartUploadsOptions, Prefix, "prefix", Query, kOmit),
       TK_LINE(ListMultipartUploadsOptions, MaxUploads, "max-uploads", Query, kOmit),
       TK_LINE(ListMultipartUploadsOptions, KeyMarker, "key-marker", Query, kOmit),
       TK_LINE(ListMultipartUploadsOptions, UploadIDMarker, "upload-id-marker", Query, kOmit),
       TK_LINE(ListMultipartUploadsOptions, XOptionHeader, "", FreeHeaders, kOmit))
TK_RECORD(Initiator, "", TK_LINE(Initiator, UIN, "uin", Element, kOmit), TK_LINE(Initiator, ID, "", Element, kOmit),
       TK_LINE(Initiator, DisplayName, "", Element, kOmit))
TK_RECORD(ListUploadsResultUpload, "", TK_LINE(ListUploadsResultUpload, Key, "", Element, 0),
       TK_LINE(ListUploadsResultUpload, UploadID, "UploadId", Element, 0),
       TK_LINE(ListUploadsResultUpload, StorageClass, "", Element, 0),
       TK_LINE(ListUploadsResultUpload, Initiator, "", Element, 0), TK_LINE(ListUploadsResultUpload, Owner, "", Element, 0),
       TK_LINE(ListUploadsResultUpload, Initiated, "", Element, 0))
TK_TOP_RECORD(ListMultipartUploadsResult, "ListMultipartUploadsResult", TK_LINE(ListMultipartUploadsResult, Bucket, "", Element, 0),
       TK_LINE(ListMultipartUploadsResult, EncodingType, "Encoding-Type", Element, 0),
       TK_LINE(ListMultipartUploadsResult, KeyMarker, "", Element, 0),
       TK_LINE(ListMultipartUploadsResult, UploadIDMarker, "UploadIdMarker", Element, 0),
       TK_LINE(ListMultipartUploadsResult, NextKeyMarker, "", Element, 0),
       TK_LINE(ListMultipartUploadsResult, NextUploadIDMarker, "NextUploadIdMarker", Element, 0),
       TK_LINE(ListMultipartUploadsResult, MaxUploads, "", Element, 0),
       TK_LINE(ListMultipartUploadsResult, IsTruncated, "", Element, 0),
       TK_LINE(ListMultipartUploadsResult, Uploads, "Upload", Element, kList | kOmit),
       TK_LINE(ListMultipartUploadsResult, Prefix, "", Element, 0),
       TK_LINE(ListMultipartUploadsResult, Delimiter, "delimiter", Element, kOmit),
       TK_LINE(ListMultipartUploadsResult, CommonPrefixes, "CommonPrefixs>Prefix", Element, kList | kOmit))

TK_TOP_RECORD(BucketGetLocationResult, "LocationConstraint", TK_LINE(BucketGetLocationResult, Location, "", Text, 0))
TK_TOP_RECORD(BucketPutAccelerateOptions, "AccelerateConfiguration", TK_LINE(BucketPutAccelerateOptions, Status, "", Element, kOmit),
       TK_LINE(BucketPutAccelerateOptions, Type, "", Element, kOmit))

// The access-control records are described once, beside the object ACL rows (extended.h).
TK_TOP_RECORD(BucketPutACLOptions, "", TK_LINE(BucketPutACLOptions, Header, "", HeaderSet, kOmit))

namespace {

// Sets the fields that the read rows share; whatever is not named here keeps the default of OpDef.
constexpr OpDef BeRow(std::string_view name, std::string_view method, std::string_view path) {
  return OpDef{.name = name, .facade = "Bucket", .method = method, .path = path};
}
// Builds a GET row whose answer is an XML document. The row keeps the addresses of both records,
// so they must live as long as the row does; the callers here pass tables of static lifetime.
constexpr OpDef BeRead(std::string_view name, std::string_view path, const rec::RecordDesc& result,
                       const rec::RecordDesc* options = nullptr) {
  OpDef op = BeRow(name, "GET", path);
  op.options = options;
  op.result = ResultKind::Xml;
  op.resultRecord = &result;
  return op;
}

// The body is declared as XML although a caller may give none. Put then passes a null body and the
// request goes out with a length of zero.
const OpDef kBucketPut{.name = "Put", .facade = "Bucket", .method = "PUT", .path = "/", .body = BodyKind::Xml,
                       .bodyRecord = &kCreateBucketConfiguration, .options = &kBucketPutOptions};
const OpDef kBucketDelete{.name = "Delete", .facade = "Bucket", .method = "DELETE", .path = "/",
                          .options = &kBucketDeleteOptions};
// Head borrows the options table of Delete, since BucketHeadOptions only inherits from
// BucketDeleteOptions. A member added to BucketHeadOptions alone would not be covered by this
// table.
const OpDef kBucketHead{.name = "Head", .facade = "Bucket", .method = "HEAD", .path = "/", .options = &kBucketDeleteOptions};
// The path already carries a query, so further parameters are joined with an ampersand, as in
// "/?versions&key-marker=a+b&max-keys=5".
const OpDef kGetObjectVersions =
    BeRead("GetObjectVersions", "/?versions", kBucketGetObjectVersionsResult, &kBucketGetObjectVersionsOptions);
const OpDef kListMultipartUploads =
    BeRead("ListMultipartUploads", "/?uploads", kListMultipartUploadsResult, &kListMultipartUploadsOptions);
const OpDef kGetLocation = BeRead("GetLocation", "/?location", kBucketGetLocationResult);
// The caller's struct is itself the document here, so it is named as the body record and the row
// has no options record.
const OpDef kPutAccelerate{.name = "PutAccelerate", .facade = "Bucket", .method = "PUT", .path = "/?accelerate",
                           .body = BodyKind::Xml, .bodyRecord = &kBucketPutAccelerateOptions};
// Reads back with the same table that writes the document, so a line changed there alters both
// directions. It fits BucketGetAccelerateResult because that type adds nothing to its base.
const OpDef kGetAccelerate = BeRead("GetAccelerate", "/?accelerate", kBucketPutAccelerateOptions);
// The typed null pointer serves to choose the Describe overload for ACLXml; no such object exists
// at this point. The reference must stay above kGetACL and kPutACL, because objects of one source
// file are initialised in the order they are written and both rows use it.
const rec::RecordDesc& kACLXml = Describe(static_cast<const ACLXml*>(nullptr));
const OpDef kGetACL = BeRead("GetACL", "/?acl", kACLXml);
const OpDef kPutACL{.name = "PutACL", .facade = "Bucket", .method = "PUT", .path = "/?acl", .body = BodyKind::Xml,
                    .bodyRecord = &kACLXml, .options = &kBucketPutACLOptions};

// The methods name their rows directly and not through this list, so a new row has to be entered
// here by hand to show up in BucketExtOps().
const OpDef* const kBucketExtOps[] = {&kBucketPut,  &kBucketDelete, &kBucketHead,    &kGetObjectVersions,
                                      &kListMultipartUploads, &kGetLocation, &kPutAccelerate, &kGetAccelerate,
                                      &kGetACL,     &kPutACL};

// The pointers lose their type here, so a caller must pass objects that match the body and options
// records of the row it invokes. They are borrowed, not copied, and have to stay valid during the
// call.
InvokeArgs BeArgs(const void* body, const void* options) {
  InvokeArgs a;
  a.body = body;
  a.options = options;
  return a;
}

// The bucket and region of a bucket URL of the service's own form
// ("<bucket>.<storage label>.<region>.<domain>"), else nothing.
bool BeStandardHost(const std::string& host, std::string& bucket, std::string& region) {
  std::vector<std::string_view> labels;
  std::string_view h = host;
  // Splits the host at its dots and keeps empty pieces, so "a..b" gives "a", "" and "b". There is
  // no loop condition: the exit is the break below.
  for (size_t start = 0;;) {
    const size_t dot = h.find('.', start);
    labels.push_back(h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    // Comes after the push so that the last label, which has no dot behind it, is still recorded.
    // A host without dots ends as one label.
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The count is tested first because it guards the indexing of labels 1 and 2 here and below.
  // Five labels are the least that fit: bucket, storage label, region and a domain of two parts.
  // On a mismatch bucket and region are left untouched, which GetMeta relies on.
  if (labels.size() < 5 || labels[1] != kStorageLabel || !hosts::MatchDomainSuffix(h)) return false;
  // The labels are views into host; assigning them to the strings makes copies that outlive it.
  bucket = labels[0];
  region = labels[2];
  return true;
}

// An error that does not present itself as a service answer gives null and counts as not a 404, so
// a failure of another sort is not mistaken for absence.
bool BeNotFound(const cx_common::Error& err) {
  const ErrorResponse* e = AsErrorResponse(err);
  return e != nullptr && e->StatusCode() == 404;
}

// One read of GetMeta: the member filled, absent on a 404; another failure ends the gathering.
template <class R, class Read>
cx_common::Status BeGather(std::optional<R>& member, ResponsePtr& last, Read read) {
  // The read runs once. Its three outcomes are a value, a 404 and a failure, and only the last
  // returns a bad status, leaving member and last as they were.
  auto r = read();
  if (!r) {
    if (!BeNotFound(r.error())) return cx_common::Fail(std::move(r.error()));
    // A 404 still counts as an answer, so it becomes the latest response while member stays empty.
    last = FailedResponse(r.error());
    return cx_common::Ok();
  }
  last = r->Response;
  member = std::move(r->Result);
  return cx_common::Ok();
}

}  // namespace

// The span views a static array, so callers may keep it.
std::span<const OpDef* const> BucketExtOps() { return kBucketExtOps; }

using BeCtx = cx_common::ContextPtr;

// Turns the optional document into a pointer that is null when either opt or the document is
// missing. With opt null both arguments are null and a bare PUT is sent.
ConfigDone BucketService::Put(const BeCtx& ctx, const BucketPutOptions* opt) const { return invoke(*client, ctx, kBucketPut, BeArgs(opt && opt->CreateBucketConfiguration ? &*opt->CreateBucketConfiguration : nullptr, opt)); }
ConfigDone BucketService::Delete(const BeCtx& ctx, const BucketDeleteOptions* opt) const { return invoke(*client, ctx, kBucketDelete, BeArgs(nullptr, opt)); }
ConfigDone BucketService::Head(const BeCtx& ctx, const BucketHeadOptions* opt) const { return invoke(*client, ctx, kBucketHead, BeArgs(nullptr, opt)); }
ConfigRead<BucketGetObjectVersionsResult> BucketService::GetObjectVersions(const BeCtx& ctx, const BucketGetObjectVersionsOptions* opt) const { return invokeFor<BucketGetObjectVersionsResult>(*client, ctx, kGetObjectVersions, BeArgs(nullptr, opt)); }
ConfigRead<ListMultipartUploadsResult> BucketService::ListMultipartUploads(const BeCtx& ctx, const ListMultipartUploadsOptions* opt) const { return invokeFor<ListMultipartUploadsResult>(*client, ctx, kListMultipartUploads, BeArgs(nullptr, opt)); }
ConfigRead<BucketGetLocationResult> BucketService::GetLocation(const BeCtx& ctx) const { return invokeFor<BucketGetLocationResult>(*client, ctx, kGetLocation, {}); }
// Here opt goes into the body place and the options stay null, matching the kPutAccelerate row.
ConfigDone BucketService::PutAccelerate(const BeCtx& ctx, const BucketPutAccelerateOptions* opt) const { return invoke(*client, ctx, kPutAccelerate, BeArgs(opt, nullptr)); }
ConfigRead<BucketGetAccelerateResult> BucketService::GetAccelerate(const BeCtx& ctx) const { return invokeFor<BucketGetAccelerateResult>(*client, ctx, kGetAccelerate, {}); }
// Headers and document are independent: opt is passed whole for its Header, while Body is sent
// only if set.
ConfigDone BucketService::PutACL(const BeCtx& ctx, const BucketPutACLOptions* opt) const { return invoke(*client, ctx, kPutACL, BeArgs(opt && opt->Body ? &*opt->Body : nullptr, opt)); }

// The answer completed with the ACL headers the service left out.
ConfigRead<ACLXml> BucketService::GetACL(const BeCtx& ctx) const {
  auto r = invokeFor<ACLXml>(*client, ctx, kGetACL, {});
  // Runs only when there is a response to write to; an error passes through unchanged. For an
  // owner user/1, a READ grant to user/2 ends up as an x-vabo-grant-read header on the response,
  // while the owner's own FULL_CONTROL grant adds none.
  if (r && r->Response) decodeACL(*r->Response, r->Result);
  return r;
}

// Only a 404 says the bucket is not there; any other failure is the caller's to see.
cx_common::Result<bool> BucketService::IsExist(const BeCtx& ctx) const {
  // The outcome has two layers: a failed Result means the question could not be answered, and a
  // good one holds the answer, which may be false.
  auto r = Head(ctx);
  if (r) return true;
  if (BeNotFound(r.error())) return false;
  return cx_common::Fail(std::move(r.error()));
}

// Finds the bucket's name and region, probes it with HEAD and then collects the configurations.
// The bucket argument is used only when the host does not have the service's standard form. A
// failure returns the error alone and drops what was gathered so far.
ConfigRead<BucketGetMetadataResult> BucketService::GetMeta(const BeCtx& ctx, std::string_view bucket) const {
  const auto& base = client->BaseURL.BucketURL;
  if (!base) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "BucketURL is empty");
  Reply<BucketGetMetadataResult> out;
  BucketGetMetadataResult& m = out.Result;
  // Writes straight into the result, so a standard host settles name and region before anything is
  // sent.
  const bool standard = BeStandardHost(base->Hostname(), m.BucketName, m.Location);
  if (!standard) {
    // A custom domain does not reveal the bucket, so the caller must name it. The check stands
    // before the HEAD so that a bad name such as "plain" or "name-12a" costs no request.
    if (!hosts::MatchBucketName(bucket))
      return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                             "you must provide bucket-appid param in using custom domain");
    m.BucketName = bucket;
  }
  auto head = Head(ctx);
  // Unlike in the reads below, a 404 is a failure here: without the bucket there is nothing to
  // describe.
  if (!head) return cx_common::Fail(std::move(head.error()));
  const fennic::Headers& h = (*head)->Header;
  // On a custom domain the region is known only from the HEAD answer, so the URL below cannot be
  // built any earlier.
  if (!standard) m.Location = h.Get("X-Vabo-Bucket-Region");
  m.BucketUrl = BucketURLText("https", m.BucketName, m.Location);
  m.MAZ = h.Get("X-Vabo-Bucket-Az-Type") == "MAZ";
  m.OFS = h.Get("X-Vabo-Bucket-Arch") == "OFS";
  // Copied, not moved, because h still refers to the headers of this response.
  ResponsePtr last = *head;
  // The configuration reads, one after another, in this order.
  cx_common::Status st = BeGather(m.Encryption, last, [&] { return GetEncryption(ctx); });
  // Each step runs only while st is good, so the first failure skips the rest. A 403 on tagging,
  // the ninth read, ends the call after ten requests, counting the HEAD.
  if (st) st = BeGather(m.ACL, last, [&] { return GetACL(ctx); });
  if (st) st = BeGather(m.Website, last, [&] { return GetWebsite(ctx); });
  if (st) st = BeGather(m.Logging, last, [&] { return GetLogging(ctx); });
  if (st) st = BeGather(m.CORS, last, [&] { return GetCORS(ctx); });
  if (st) st = BeGather(m.Versioning, last, [&] { return GetVersioning(ctx); });
  if (st) st = BeGather(m.Lifecycle, last, [&] { return GetLifecycle(ctx); });
  if (st) st = BeGather(m.IntelligentTiering, last, [&] { return ListIntelligentTiering(ctx); });
  if (st) st = BeGather(m.Tagging, last, [&] { return GetTagging(ctx); });
  if (st) st = BeGather(m.ObjectLock, last, [&] { return GetObjectLockConfiguration(ctx); });
  if (st) st = BeGather(m.Replication, last, [&] { return GetBucketReplication(ctx); });
  if (!st) return cx_common::Fail(st.error());
  // The response handed back is that of the last read. For a bucket without replication it is a
  // 404 even though the call succeeded.
  out.Response = std::move(last);
  return out;
}


}  // namespace trelkit
