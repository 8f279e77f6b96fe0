#include "trelkit/bucket_ext.h"

#include "trelkit/client.h"
#include "trelkit/hosts.h"

namespace trelkit {

using rec::Kind;
using rec::kList;
using rec::kOmit;

#define BE_F(R, M, W, K, MK) TK_FIELD(R, M, W, Kind::K, MK)
#define BE_REC(T, ROOT, ...)                                              \
  const rec::Field k##T##Fields[] = {__VA_ARGS__};                        \
  const rec::RecordDesc k##T{#T, ROOT, k##T##Fields, {}, &rec::Make<T>}; \
  const rec::RecordDesc& Describe(const T*) { return k##T; }

BE_REC(CreateBucketConfiguration, "CreateBucketConfiguration",
       BE_F(CreateBucketConfiguration, BucketAZConfig, "", Element, kOmit),
       BE_F(CreateBucketConfiguration, BucketArchConfig, "", Element, kOmit))
BE_REC(BucketPutOptions, "", BE_F(BucketPutOptions, XVaboACL, "x-vabo-acl", Header, kOmit),
       BE_F(BucketPutOptions, XVaboGrantRead, "x-vabo-grant-read", Header, kOmit),
       BE_F(BucketPutOptions, XVaboGrantWrite, "x-vabo-grant-write", Header, kOmit),
       BE_F(BucketPutOptions, XVaboGrantFullControl, "x-vabo-grant-full-control", Header, kOmit),
       BE_F(BucketPutOptions, XVaboGrantReadACP, "x-vabo-grant-read-acp", Header, kOmit),
       BE_F(BucketPutOptions, XVaboGrantWriteACP, "x-vabo-grant-write-acp", Header, kOmit),
       BE_F(BucketPutOptions, XVaboTagging, "x-vabo-tagging", Header, kOmit),
       BE_F(BucketPutOptions, XOptionHeader, "", FreeHeaders, kOmit))
BE_REC(BucketDeleteOptions, "", BE_F(BucketDeleteOptions, XOptionHeader, "", FreeHeaders, kOmit))

BE_REC(BucketGetObjectVersionsOptions, "", BE_F(BucketGetObjectVersionsOptions, Prefix, "prefix", Query, kOmit),
       BE_F(BucketGetObjectVersionsOptions, Delimiter, "delimiter", Query, kOmit),
       BE_F(BucketGetObjectVersionsOptions, EncodingType, "encoding-type", Query, kOmit),
       BE_F(BucketGetObjectVersionsOptions, KeyMarker, "key-marker", Query, kOmit),
       BE_F(BucketGetObjectVersionsOptions, VersionIdMarker, "version-id-marker", Query, kOmit),
       BE_F(BucketGetObjectVersionsOptions, MaxKeys, "max-keys", Query, kOmit),
       BE_F(BucketGetObjectVersionsOptions, XOptionHeader, "", FreeHeaders, kOmit))
BE_REC(ListVersionsResultVersion, "", BE_F(ListVersionsResultVersion, Key, "", Element, kOmit),
       BE_F(ListVersionsResultVersion, VersionId, "", Element, kOmit),
       BE_F(ListVersionsResultVersion, IsLatest, "", Element, kOmit),
       BE_F(ListVersionsResultVersion, LastModified, "", Element, kOmit),
       BE_F(ListVersionsResultVersion, ETag, "", Element, kOmit), BE_F(ListVersionsResultVersion, Size, "", Element, kOmit),
       BE_F(ListVersionsResultVersion, StorageClass, "", Element, kOmit),
       BE_F(ListVersionsResultVersion, Owner, "", Element, kOmit))
BE_REC(ListVersionsResultDeleteMarker, "", BE_F(ListVersionsResultDeleteMarker, Key, "", Element, kOmit),
       BE_F(ListVersionsResultDeleteMarker, VersionId, "", Element, kOmit),
       BE_F(ListVersionsResultDeleteMarker, IsLatest, "", Element, kOmit),
       BE_F(ListVersionsResultDeleteMarker, LastModified, "", Element, kOmit),
       BE_F(ListVersionsResultDeleteMarker, Owner, "", Element, kOmit))
BE_REC(BucketGetObjectVersionsResult, "ListVersionsResult", BE_F(BucketGetObjectVersionsResult, Name, "", Element, kOmit),
       BE_F(BucketGetObjectVersionsResult, EncodingType, "", Element, kOmit),
       BE_F(BucketGetObjectVersionsResult, Prefix, "", Element, kOmit),
       BE_F(BucketGetObjectVersionsResult, KeyMarker, "", Element, kOmit),
       BE_F(BucketGetObjectVersionsResult, VersionIdMarker, "", Element, kOmit),
       BE_F(BucketGetObjectVersionsResult, MaxKeys, "", Element, kOmit),
       BE_F(BucketGetObjectVersionsResult, Delimiter, "", Element, kOmit),
       BE_F(BucketGetObjectVersionsResult, IsTruncated, "", Element, kOmit),
       BE_F(BucketGetObjectVersionsResult, NextKeyMarker, "", Element, kOmit),
       BE_F(BucketGetObjectVersionsResult, NextVersionIdMarker, "", Element, kOmit),
       BE_F(BucketGetObjectVersionsResult, CommonPrefixes, "CommonPrefixes>Prefix", Element, kList | kOmit),
       BE_F(BucketGetObjectVersionsResult, Version, "", Element, kList | kOmit),
       BE_F(BucketGetObjectVersionsResult, DeleteMarker, "", Element, kList | kOmit))

BE_REC(ListMultipartUploadsOptions, "", BE_F(ListMultipartUploadsOptions, Delimiter, "delimiter", Query, kOmit),
       BE_F(ListMultipartUploadsOptions, EncodingType, "encoding-type", Query, kOmit),
       BE_F(ListMultipartUploadsOptions, Prefix, "prefix", Query, kOmit),
       BE_F(ListMultipartUploadsOptions, MaxUploads, "max-uploads", Query, kOmit),
       BE_F(ListMultipartUploadsOptions, KeyMarker, "key-marker", Query, kOmit),
       BE_F(ListMultipartUploadsOptions, UploadIDMarker, "upload-id-marker", Query, kOmit),
       BE_F(ListMultipartUploadsOptions, XOptionHeader, "", FreeHeaders, kOmit))
BE_REC(Initiator, "", BE_F(Initiator, UIN, "uin", Element, kOmit), BE_F(Initiator, ID, "", Element, kOmit),
       BE_F(Initiator, DisplayName, "", Element, kOmit))
BE_REC(ListUploadsResultUpload, "", BE_F(ListUploadsResultUpload, Key, "", Element, 0),
       BE_F(ListUploadsResultUpload, UploadID, "UploadId", Element, 0),
       BE_F(ListUploadsResultUpload, StorageClass, "", Element, 0),
       BE_F(ListUploadsResultUpload, Initiator, "", Element, 0), BE_F(ListUploadsResultUpload, Owner, "", Element, 0),
       BE_F(ListUploadsResultUpload, Initiated, "", Element, 0))
BE_REC(ListMultipartUploadsResult, "ListMultipartUploadsResult", BE_F(ListMultipartUploadsResult, Bucket, "", Element, 0),
       BE_F(ListMultipartUploadsResult, EncodingType, "Encoding-Type", Element, 0),
       BE_F(ListMultipartUploadsResult, KeyMarker, "", Element, 0),
       BE_F(ListMultipartUploadsResult, UploadIDMarker, "UploadIdMarker", Element, 0),
       BE_F(ListMultipartUploadsResult, NextKeyMarker, "", Element, 0),
       BE_F(ListMultipartUploadsResult, NextUploadIDMarker, "NextUploadIdMarker", Element, 0),
       BE_F(ListMultipartUploadsResult, MaxUploads, "", Element, 0),
       BE_F(ListMultipartUploadsResult, IsTruncated, "", Element, 0),
       BE_F(ListMultipartUploadsResult, Uploads, "Upload", Element, kList | kOmit),
       BE_F(ListMultipartUploadsResult, Prefix, "", Element, 0),
       BE_F(ListMultipartUploadsResult, Delimiter, "delimiter", Element, kOmit),
       BE_F(ListMultipartUploadsResult, CommonPrefixes, "CommonPrefixs>Prefix", Element, kList | kOmit))

BE_REC(BucketGetLocationResult, "LocationConstraint", BE_F(BucketGetLocationResult, Location, "", Text, 0))
BE_REC(BucketPutAccelerateOptions, "AccelerateConfiguration", BE_F(BucketPutAccelerateOptions, Status, "", Element, kOmit),
       BE_F(BucketPutAccelerateOptions, Type, "", Element, kOmit))

BE_REC(ACLHeaderOptions, "", BE_F(ACLHeaderOptions, XVaboACL, "x-vabo-acl", Header, kOmit),
       BE_F(ACLHeaderOptions, XVaboGrantRead, "x-vabo-grant-read", Header, kOmit),
       BE_F(ACLHeaderOptions, XVaboGrantWrite, "x-vabo-grant-write", Header, kOmit),
       BE_F(ACLHeaderOptions, XVaboGrantFullControl, "x-vabo-grant-full-control", Header, kOmit),
       BE_F(ACLHeaderOptions, XVaboGrantReadACP, "x-vabo-grant-read-acp", Header, kOmit),
       BE_F(ACLHeaderOptions, XVaboGrantWriteACP, "x-vabo-grant-write-acp", Header, kOmit))
BE_REC(ACLGrantee, "", BE_F(ACLGrantee, Type, "type", Attr, kOmit), BE_F(ACLGrantee, ID, "", Element, kOmit),
       BE_F(ACLGrantee, URI, "", Element, kOmit))
BE_REC(ACLGrant, "", BE_F(ACLGrant, Grantee, "", Element, kOmit), BE_F(ACLGrant, Permission, "", Element, 0))
BE_REC(ACLXml, "AccessControlPolicy", BE_F(ACLXml, OwnerID, "Owner>ID", Element, kOmit),
       BE_F(ACLXml, AccessControlList, "AccessControlList>Grant", Element, kList | kOmit))
BE_REC(BucketPutACLOptions, "", BE_F(BucketPutACLOptions, Header, "", HeaderSet, kOmit))

namespace {

constexpr OpDef BeRow(std::string_view name, std::string_view method, std::string_view path) {
  return OpDef{.name = name, .facade = "Bucket", .method = method, .path = path};
}
constexpr OpDef BeRead(std::string_view name, std::string_view path, const rec::RecordDesc& result,
                       const rec::RecordDesc* options = nullptr) {
  OpDef op = BeRow(name, "GET", path);
  op.options = options;
  op.result = ResultKind::Xml;
  op.resultRecord = &result;
  return op;
}

const OpDef kBucketPut{.name = "Put", .facade = "Bucket", .method = "PUT", .path = "/", .body = BodyKind::Xml,
                       .bodyRecord = &kCreateBucketConfiguration, .options = &kBucketPutOptions};
const OpDef kBucketDelete{.name = "Delete", .facade = "Bucket", .method = "DELETE", .path = "/",
                          .options = &kBucketDeleteOptions};
const OpDef kBucketHead{.name = "Head", .facade = "Bucket", .method = "HEAD", .path = "/", .options = &kBucketDeleteOptions};
const OpDef kGetObjectVersions =
    BeRead("GetObjectVersions", "/?versions", kBucketGetObjectVersionsResult, &kBucketGetObjectVersionsOptions);
const OpDef kListMultipartUploads =
    BeRead("ListMultipartUploads", "/?uploads", kListMultipartUploadsResult, &kListMultipartUploadsOptions);
const OpDef kGetLocation = BeRead("GetLocation", "/?location", kBucketGetLocationResult);
const OpDef kPutAccelerate{.name = "PutAccelerate", .facade = "Bucket", .method = "PUT", .path = "/?accelerate",
                           .body = BodyKind::Xml, .bodyRecord = &kBucketPutAccelerateOptions};
const OpDef kGetAccelerate = BeRead("GetAccelerate", "/?accelerate", kBucketPutAccelerateOptions);
const OpDef kGetACL = BeRead("GetACL", "/?acl", kACLXml);
const OpDef kPutACL{.name = "PutACL", .facade = "Bucket", .method = "PUT", .path = "/?acl", .body = BodyKind::Xml,
                    .bodyRecord = &kACLXml, .options = &kBucketPutACLOptions};

const OpDef* const kBucketExtOps[] = {&kBucketPut,  &kBucketDelete, &kBucketHead,    &kGetObjectVersions,
                                      &kListMultipartUploads, &kGetLocation, &kPutAccelerate, &kGetAccelerate,
                                      &kGetACL,     &kPutACL};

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
  for (size_t start = 0;;) {
    const size_t dot = h.find('.', start);
    labels.push_back(h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels.size() < 5 || labels[1] != kStorageLabel || !hosts::MatchDomainSuffix(h)) return false;
  bucket = labels[0];
  region = labels[2];
  return true;
}

bool BeNotFound(const cx_common::Error& err) {
  const ErrorResponse* e = AsErrorResponse(err);
  return e != nullptr && e->StatusCode() == 404;
}

// One read of GetMeta: the member filled, absent on a 404; another failure ends the gathering.
template <class R, class Read>
cx_common::Status BeGather(std::optional<R>& member, ResponsePtr& last, Read read) {
  auto r = read();
  if (!r) {
    if (!BeNotFound(r.error())) return cx_common::Fail(std::move(r.error()));
    last = FailedResponse(r.error());
    return cx_common::Ok();
  }
  last = r->Response;
  member = std::move(r->Result);
  return cx_common::Ok();
}

}  // namespace

std::span<const OpDef* const> BucketExtOps() { return kBucketExtOps; }

using BeCtx = cx_common::ContextPtr;

ConfigDone BucketService::Put(const BeCtx& ctx, const BucketPutOptions* opt) const { return invoke(*client, ctx, kBucketPut, BeArgs(opt && opt->CreateBucketConfiguration ? &*opt->CreateBucketConfiguration : nullptr, opt)); }
ConfigDone BucketService::Delete(const BeCtx& ctx, const BucketDeleteOptions* opt) const { return invoke(*client, ctx, kBucketDelete, BeArgs(nullptr, opt)); }
ConfigDone BucketService::Head(const BeCtx& ctx, const BucketHeadOptions* opt) const { return invoke(*client, ctx, kBucketHead, BeArgs(nullptr, opt)); }
ConfigRead<BucketGetObjectVersionsResult> BucketService::GetObjectVersions(const BeCtx& ctx, const BucketGetObjectVersionsOptions* opt) const { return invokeFor<BucketGetObjectVersionsResult>(*client, ctx, kGetObjectVersions, BeArgs(nullptr, opt)); }
ConfigRead<ListMultipartUploadsResult> BucketService::ListMultipartUploads(const BeCtx& ctx, const ListMultipartUploadsOptions* opt) const { return invokeFor<ListMultipartUploadsResult>(*client, ctx, kListMultipartUploads, BeArgs(nullptr, opt)); }
ConfigRead<BucketGetLocationResult> BucketService::GetLocation(const BeCtx& ctx) const { return invokeFor<BucketGetLocationResult>(*client, ctx, kGetLocation, {}); }
ConfigDone BucketService::PutAccelerate(const BeCtx& ctx, const BucketPutAccelerateOptions* opt) const { return invoke(*client, ctx, kPutAccelerate, BeArgs(opt, nullptr)); }
ConfigRead<BucketGetAccelerateResult> BucketService::GetAccelerate(const BeCtx& ctx) const { return invokeFor<BucketGetAccelerateResult>(*client, ctx, kGetAccelerate, {}); }
ConfigDone BucketService::PutACL(const BeCtx& ctx, const BucketPutACLOptions* opt) const { return invoke(*client, ctx, kPutACL, BeArgs(opt && opt->Body ? &*opt->Body : nullptr, opt)); }

// The answer completed with the ACL headers the service left out.
ConfigRead<ACLXml> BucketService::GetACL(const BeCtx& ctx) const {
  auto r = invokeFor<ACLXml>(*client, ctx, kGetACL, {});
  if (r && r->Response) decodeACL(*r->Response, r->Result);
  return r;
}

// Only a 404 says the bucket is not there; any other failure is the caller's to see.
cx_common::Result<bool> BucketService::IsExist(const BeCtx& ctx) const {
  auto r = Head(ctx);
  if (r) return true;
  if (BeNotFound(r.error())) return false;
  return cx_common::Fail(std::move(r.error()));
}

ConfigRead<BucketGetMetadataResult> BucketService::GetMeta(const BeCtx& ctx, std::string_view bucket) const {
  const auto& base = client->BaseURL.BucketURL;
  if (!base) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "BucketURL is empty");
  Reply<BucketGetMetadataResult> out;
  BucketGetMetadataResult& m = out.Result;
  const bool standard = BeStandardHost(base->Hostname(), m.BucketName, m.Location);
  if (!standard) {
    if (!hosts::MatchBucketName(bucket))
      return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                             "you must provide bucket-appid param in using custom domain");
    m.BucketName = bucket;
  }
  auto head = Head(ctx);
  if (!head) return cx_common::Fail(std::move(head.error()));
  const fennic::Headers& h = (*head)->Header;
  if (!standard) m.Location = h.Get("X-Vabo-Bucket-Region");
  m.BucketUrl = BucketURLText("https", m.BucketName, m.Location);
  m.MAZ = h.Get("X-Vabo-Bucket-Az-Type") == "MAZ";
  m.OFS = h.Get("X-Vabo-Bucket-Arch") == "OFS";
  ResponsePtr last = *head;
  // The configuration reads, one after another, in this order.
  cx_common::Status st = BeGather(m.Encryption, last, [&] { return GetEncryption(ctx); });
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
  out.Response = std::move(last);
  return out;
}

#undef BE_REC
#undef BE_F

}  // namespace trelkit
