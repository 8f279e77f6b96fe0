/*
 * Describes the bucket calls of a storage client as data and sends them all down one generic path.
 * The tables say where a record's field travels: header, query, free headers or XML element. Rows
 * pair those records with a method and a path, and a facade method hands its row to Call with
 * untyped pointers to options and body, which go on to trelkit's invoke or invokeFor. Since the
 * pointers are void, the struct a facade passes must be the one its row's record describes. Order
 * matters here: rows take the addresses of records, so records stand above them.
 */
#include "internal-trelkit/bucket.h"

#include "internal-trelkit/client.h"

namespace internal_trelkit {

namespace rec = trelkit::rec;
using rec::kList;
using rec::kOmit;
using trelkit::BaseKind;
using trelkit::BodyKind;
using trelkit::InvokeArgs;
using trelkit::OpDef;
using trelkit::ResultKind;

// ---- the records' tables ----------------------------------------------------------------------

TK_TOP_RECORD(BucketPutOptions, "", TK_LINE(BucketPutOptions, XVaboACL, "x-vabo-acl", Header, kOmit))

TK_TOP_RECORD(BucketGetObjectVersionsOptions, "",
              TK_LINE(BucketGetObjectVersionsOptions, Prefix, "prefix", Query, kOmit),
              TK_LINE(BucketGetObjectVersionsOptions, Delimiter, "delimiter", Query, kOmit),
              TK_LINE(BucketGetObjectVersionsOptions, KeyMarker, "key-marker", Query, kOmit),
              TK_LINE(BucketGetObjectVersionsOptions, VersionIdMarker, "version-id-marker", Query, kOmit),
              TK_LINE(BucketGetObjectVersionsOptions, MaxKeys, "max-keys", Query, kOmit),
              TK_LINE(BucketGetObjectVersionsOptions, XOptionHeader, "", FreeHeaders, kOmit))
TK_TOP_RECORD(BucketGetObjectVersionsResult, "ListVersionsResult",
              TK_LINE(BucketGetObjectVersionsResult, Name, "", Element, kOmit),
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

TK_RECORD(BucketCORSRule, "", TK_LINE(BucketCORSRule, ID, "", Element, 0),
          TK_LINE(BucketCORSRule, AllowedMethod, "", Element, 0), TK_LINE(BucketCORSRule, AllowedOrigin, "", Element, 0),
          TK_LINE(BucketCORSRule, AllowedHeader, "", Element, 0), TK_LINE(BucketCORSRule, MaxAgeSeconds, "", Element, 0),
          TK_LINE(BucketCORSRule, ExposeHeader, "", Element, 0),
          TK_LINE(BucketCORSRule, AllowCredentials, "", Element, 0))
TK_TOP_RECORD(BucketPutCORSOptions, "CORSConfiguration",
              TK_LINE(BucketPutCORSOptions, Rules, "CORSRule", Element, kList | kOmit))

TK_RECORD(BucketInventoryFilter, "", TK_LINE(BucketInventoryFilter, Prefix, "", Element, kOmit))
TK_RECORD(BucketInventorySchedule, "", TK_LINE(BucketInventorySchedule, Frequency, "", Element, 0))
TK_RECORD(BucketInventoryTimeHorizon, "", TK_LINE(BucketInventoryTimeHorizon, StartTime, "", Element, kOmit),
          TK_LINE(BucketInventoryTimeHorizon, EndTime, "", Element, kOmit))
TK_RECORD(BucketInventoryDestination, "",
          TK_LINE(BucketInventoryDestination, Bucket, "VABOBucketDestination>Bucket", Element, 0),
          TK_LINE(BucketInventoryDestination, AccountId, "VABOBucketDestination>AccountId", Element, kOmit),
          TK_LINE(BucketInventoryDestination, Prefix, "VABOBucketDestination>Prefix", Element, kOmit),
          TK_LINE(BucketInventoryDestination, Format, "VABOBucketDestination>Format", Element, 0),
          TK_LINE(BucketInventoryDestination, Encryption, "VABOBucketDestination>Encryption", Element, kOmit))
TK_TOP_RECORD(BucketPutInventoryOptions, "ListInventoryConfigurationResult",
              TK_LINE(BucketPutInventoryOptions, ID, "InventoryConfiguration>Id", Element, 0),
              TK_LINE(BucketPutInventoryOptions, IsEnabled, "InventoryConfiguration>IsEnabled", Element, 0),
              TK_LINE(BucketPutInventoryOptions, IncludedObjectVersions,
                      "InventoryConfiguration>IncludedObjectVersions", Element, 0),
              TK_LINE(BucketPutInventoryOptions, Filter, "InventoryConfiguration>Filter", Element, kOmit),
              TK_LINE(BucketPutInventoryOptions, OptionalFields, "InventoryConfiguration>OptionalFields", Element,
                      kOmit),
              TK_LINE(BucketPutInventoryOptions, Schedule, "InventoryConfiguration>Schedule", Element, 0),
              TK_LINE(BucketPutInventoryOptions, TimeHorizon, "InventoryConfiguration>TimeHorizon", Element, kOmit),
              TK_LINE(BucketPutInventoryOptions, Destination, "InventoryConfiguration>Destination", Element, 0),
              TK_LINE(BucketPutInventoryOptions, XOptionHeader, "", FreeHeaders, kOmit))

TK_RECORD(BucketLifecycleFilter, "", TK_LINE(BucketLifecycleFilter, Prefix, "", Element, kOmit))
TK_RECORD(BucketLifecycleTransition, "", TK_LINE(BucketLifecycleTransition, DaysAfterUpload, "", Element, kOmit))
TK_RECORD(BucketLifecycleExpiration, "", TK_LINE(BucketLifecycleExpiration, Days, "", Element, kOmit),
          TK_LINE(BucketLifecycleExpiration, ExpiredObjectDeleteMarker, "", Element, kOmit))
TK_RECORD(BucketLifecycleNoncurrentVersion, "",
          TK_LINE(BucketLifecycleNoncurrentVersion, NoncurrentDays, "", Element, kOmit))
TK_RECORD(BucketLifecycleRule, "", TK_LINE(BucketLifecycleRule, ID, "", Element, kOmit),
          TK_LINE(BucketLifecycleRule, Status, "", Element, kOmit),
          TK_LINE(BucketLifecycleRule, Filter, "", Element, kOmit),
          TK_LINE(BucketLifecycleRule, Transition, "", Element, kList | kOmit),
          TK_LINE(BucketLifecycleRule, Expiration, "", Element, kOmit),
          TK_LINE(BucketLifecycleRule, AbortIncompleteMultipartUpload, "", Element, kOmit),
          TK_LINE(BucketLifecycleRule, NoncurrentVersionExpiration, "", Element, kOmit))
TK_TOP_RECORD(BucketPutLifecycleOptions, "LifecycleConfiguration",
              TK_LINE(BucketPutLifecycleOptions, Rules, "Rule", Element, kList | kOmit),
              TK_LINE(BucketPutLifecycleOptions, XOptionHeader, "", FreeHeaders, kOmit))

TK_RECORD(ReplicationDestination, "", TK_LINE(ReplicationDestination, Bucket, "", Element, 0),
          TK_LINE(ReplicationDestination, StorageClass, "", Element, kOmit))
TK_RECORD(BucketReplicationRule, "", TK_LINE(BucketReplicationRule, ID, "", Element, kOmit),
          TK_LINE(BucketReplicationRule, Status, "", Element, 0), TK_LINE(BucketReplicationRule, Prefix, "", Element, 0),
          TK_LINE(BucketReplicationRule, Destination, "", Element, 0))
TK_TOP_RECORD(PutBucketReplicationOptions, "ReplicationConfiguration",
              TK_LINE(PutBucketReplicationOptions, Rule, "", Element, kList))

TK_RECORD(WebsiteErrorDocument, "", TK_LINE(WebsiteErrorDocument, Key, "", Element, kOmit))
TK_RECORD(WebsiteRoutingRule, "",
          TK_LINE(WebsiteRoutingRule, ConditionErrorCode, "Condition>HttpErrorCodeReturnedEquals", Element, kOmit),
          TK_LINE(WebsiteRoutingRule, ConditionPrefix, "Condition>KeyPrefixEquals", Element, kOmit),
          TK_LINE(WebsiteRoutingRule, RedirectProtocol, "Redirect>Protocol", Element, kOmit),
          TK_LINE(WebsiteRoutingRule, RedirectHostName, "Redirect>HostName", Element, kOmit),
          TK_LINE(WebsiteRoutingRule, RedirectReplaceKey, "Redirect>ReplaceKeyWith", Element, kOmit),
          TK_LINE(WebsiteRoutingRule, RedirectReplaceKeyPrefix, "Redirect>ReplaceKeyPrefixWith", Element, kOmit))
TK_RECORD(WebsiteRoutingRules, "", TK_LINE(WebsiteRoutingRules, Rules, "RoutingRule", Element, kList | kOmit))
TK_TOP_RECORD(BucketPutWebsiteOptions, "WebsiteConfiguration",
              TK_LINE(BucketPutWebsiteOptions, Index, "IndexDocument>Suffix", Element, 0),
              TK_LINE(BucketPutWebsiteOptions, RedirectProtocol, "RedirectAllRequestsTo", Element, kOmit),
              TK_LINE(BucketPutWebsiteOptions, Error, "ErrorDocument", Element, kOmit),
              TK_LINE(BucketPutWebsiteOptions, RoutingRules, "", Element, kOmit))

const rec::RecordDesc kServiceGetOptions{"ServiceGetOptions", "", {}, {}, &rec::Make<ServiceGetOptions>};
// Here the ACL comes back as an XML element of a listed bucket, while BucketPutOptions sends its
// field of the same name as a header. The element name is spelled out because "x-vabo-acl" cannot
// be a C++ member name.
TK_RECORD(ServiceBucket, "", TK_LINE(ServiceBucket, Name, "", Element, 0),
          TK_LINE(ServiceBucket, XVaboACL, "x-vabo-acl", Element, kOmit),
          TK_LINE(ServiceBucket, CreateDate, "", Element, kOmit))
TK_TOP_RECORD(ServiceGetResult, "ListAllMyBucketsResult",
              TK_LINE(ServiceGetResult, Buckets, "Buckets>Bucket", Element, kList | kOmit),
              TK_LINE(ServiceGetResult, Marker, "", Element, 0), TK_LINE(ServiceGetResult, NextMarker, "", Element, 0),
              TK_LINE(ServiceGetResult, IsTruncated, "", Element, 0))

// The public client's tables of the records this variant shares with it.
const rec::RecordDesc& kBucketHeaderOptions = *rec::RecordOf<BucketHeaderOptions>();
// A reference, so taking its address in a row yields the shared record itself and no copy. It is
// bound by dereferencing RecordOf's result during static initialisation, so it must stay above the
// rows: initialisers within one source file run from top to bottom.
const rec::RecordDesc& kBucketPutTaggingOptions = *rec::RecordOf<BucketPutTaggingOptions>();
const rec::RecordDesc& kBucketPutVersionOptions = *rec::RecordOf<BucketPutVersionOptions>();

// ---- the rows ---------------------------------------------------------------------------------

namespace {

// Every bucket operation goes through doRetry; `headers` is the options record of its fields.
OpDef Plain(std::string_view name, std::string_view method, std::string_view path,
            const rec::RecordDesc* headers = nullptr) {
  // Members not named here keep OpDef's defaults. Base and retry are among them, and kServiceGet
  // sets both itself, which is why it is not built with this helper. Without `headers` the row has
  // no options record, so its facade should have no options to pass.
  return OpDef{.name = name, .facade = "Bucket", .method = method, .path = path, .options = headers};
}
// Builds a GET row with an XML answer. The record of the answer is required and comes before the
// optional one of the request: GetLifecycle, for example, reads kBucketPutLifecycleOptions and
// sends kBucketHeaderOptions.
OpDef Reads(std::string_view name, std::string_view path, const rec::RecordDesc& result,
            const rec::RecordDesc* options = nullptr) {
  OpDef op = Plain(name, "GET", path, options);
  op.result = ResultKind::Xml;
  // Only the address is kept, so the record must live as long as the row. The tables above have
  // namespace scope and meet this; a local or temporary record would leave the row dangling.
  op.resultRecord = &result;
  return op;
}
// Builds a PUT row with an XML body. `body` describes what is written as XML and `headers` what
// goes into the request around it. When `headers` is left out, the facade must pass its struct as
// the body and null as the options.
OpDef Writes(std::string_view name, std::string_view path, const rec::RecordDesc& body,
             const rec::RecordDesc* headers = nullptr) {
  OpDef op = Plain(name, "PUT", path, headers);
  op.body = BodyKind::Xml;
  // The address must stay valid as long as the row, as with the result record in Reads.
  op.bodyRecord = &body;
  return op;
}

// The options record holds a single field, the x-vabo-acl header, and the row names no body
// record, so creating a bucket sends nothing else from the caller's struct.
const OpDef kPut = Plain("Put", "PUT", "/", &kBucketPutOptions);
// Delete and Head share one header record, as do GetLifecycle and DeleteLifecycle below, so a
// change to that record reaches all four calls.
const OpDef kDelete = Plain("Delete", "DELETE", "/", &kBucketHeaderOptions);
const OpDef kHead = Plain("Head", "HEAD", "/", &kBucketHeaderOptions);
// The path already carries a query ("versions"), and the options add more query fields such as
// prefix and key-marker, so these have to join the existing query and not start a new one.
const OpDef kGetObjectVersions =
    Reads("GetObjectVersions", "/?versions", kBucketGetObjectVersionsResult, &kBucketGetObjectVersionsOptions);
// Reads into the record that PutCORS writes. One table serves both directions, so an element
// changed for the request also changes how the answer is read. The inventory, lifecycle,
// replication, tagging, versioning and website pairs work the same way.
const OpDef kGetCORS = Reads("GetCORS", "/?cors", kBucketPutCORSOptions);
const OpDef kPutCORS = Writes("PutCORS", "/?cors", kBucketPutCORSOptions);
const OpDef kDeleteCORS = Plain("DeleteCORS", "DELETE", "/?cors");
// The body only: the record's extra fields are not sent.
const OpDef kPutInventory = Writes("PutInventory", "/?inventory", kBucketPutInventoryOptions);
// Unlike GetLifecycle this names no options record, and its facade takes only a context.
const OpDef kGetInventory = Reads("GetInventory", "/?inventory", kBucketPutInventoryOptions);
const OpDef kDeleteInventory = Plain("DeleteInventory", "DELETE", "/?inventory");
const OpDef kGetLifecycle = Reads("GetLifecycle", "/?lifecycle", kBucketPutLifecycleOptions, &kBucketHeaderOptions);
// The same record is named twice because its fields travel two ways: Rules is an element of the
// XML body, while XOptionHeader is marked FreeHeaders. With the second mention gone, the extra
// headers would have no description in this row.
const OpDef kPutLifecycle =
    Writes("PutLifecycle", "/?lifecycle", kBucketPutLifecycleOptions, &kBucketPutLifecycleOptions);
const OpDef kDeleteLifecycle = Plain("DeleteLifecycle", "DELETE", "/?lifecycle", &kBucketHeaderOptions);
// The record's Rule list is marked kList without kOmit, unlike the other lists in these tables, so
// it is not flagged as a field that may be left out.
const OpDef kPutBucketReplication = Writes("PutBucketReplication", "/?replication", kPutBucketReplicationOptions);
const OpDef kGetBucketReplication = Reads("GetBucketReplication", "/?replication", kPutBucketReplicationOptions);
const OpDef kDeleteBucketReplication = Plain("DeleteBucketReplication", "DELETE", "/?replication");
const OpDef kGetTagging = Reads("GetTagging", "/?tagging", kBucketPutTaggingOptions);
const OpDef kPutTagging = Writes("PutTagging", "/?tagging", kBucketPutTaggingOptions);
const OpDef kDeleteTagging = Plain("DeleteTagging", "DELETE", "/?tagging");
const OpDef kPutVersioning = Writes("PutVersioning", "/?versioning", kBucketPutVersionOptions);
const OpDef kGetVersioning = Reads("GetVersioning", "/?versioning", kBucketPutVersionOptions);
// The record mixes plain elements with paths: Index is written as Suffix inside IndexDocument, and
// a routing rule's ConditionPrefix as KeyPrefixEquals inside Condition. The path text, not the
// member name, decides the XML form.
const OpDef kPutWebsite = Writes("PutWebsite", "/?website", kBucketPutWebsiteOptions);
const OpDef kGetWebsite = Reads("GetWebsite", "/?website", kBucketPutWebsiteOptions);
const OpDef kDeleteWebsite = Plain("DeleteWebsite", "DELETE", "/?website");
// The list of buckets: one attempt, through send.
const OpDef kServiceGet{.name = "Get", .facade = "Service", .method = "GET", .base = BaseKind::Service, .path = "/",
                        .options = &kServiceGetOptions, .result = ResultKind::Xml, .resultRecord = &kServiceGetResult,
                        .retry = false};

// Lists the rows for InternalBucketOps. The facades use their rows directly, so a new row left out
// here would still work when called but would be absent from that listing.
const OpDef* const kRows[] = {
    &kPut,           &kDelete,        &kHead,          &kGetObjectVersions,    &kGetCORS,
    &kPutCORS,       &kDeleteCORS,    &kPutInventory,  &kGetInventory,         &kDeleteInventory,
    &kGetLifecycle,  &kPutLifecycle,  &kDeleteLifecycle, &kPutBucketReplication, &kGetBucketReplication,
    &kDeleteBucketReplication, &kGetTagging, &kPutTagging, &kDeleteTagging, &kPutVersioning,
    &kGetVersioning, &kPutWebsite,    &kGetWebsite,    &kDeleteWebsite,        &kServiceGet,
};

// A call of a row without path arguments: the options (query and header fields) and the body.
InvokeArgs Args(const void* options, const void* body = nullptr) { return trelkit::ArgsOf({}, options, body); }

template <class R>
Read<R> Call(trelkit::Client* c, const cx_common::ContextPtr& ctx, const OpDef& op, const void* options = nullptr) {
  // The body stays null, so a call made this way can carry options only. `c` is dereferenced
  // unchecked, so a service object needs its client set before use.
  return trelkit::invokeFor<R>(*c, ctx, op, Args(options));
}
// For calls with no parsed result. Options come before the body and both are void pointers, so
// swapping them compiles. A facade with only a body must pass nullptr in the options place, as
// PutCORS does.
Done Call(trelkit::Client* c, const cx_common::ContextPtr& ctx, const OpDef& op, const void* options = nullptr,
          const void* body = nullptr) {
  return trelkit::invoke(*c, ctx, op, Args(options, body));
}

}  // namespace

// The span views a static array, so the caller owns nothing and may keep it. Read the rows behind
// it only after static initialisation, since they are filled by function calls that run at program
// start.
std::span<const OpDef* const> InternalBucketOps() { return kRows; }

// ---- the facades ------------------------------------------------------------------------------

Read<ServiceGetResult> ServiceService::Get(const cx_common::ContextPtr& ctx, const ServiceGetOptions* opt) const {
  // The only facade here whose row uses BaseKind::Service and turns retry off, so a failed attempt
  // is not repeated. A caller wanting another try must make the call again.
  return Call<ServiceGetResult>(client, ctx, kServiceGet, opt);
}

// A null `opt` is the same as giving no options, because Call's own default for that argument is
// null.
Done BucketService::Put(const cx_common::ContextPtr& ctx, const BucketPutOptions* opt) const {
  return Call(client, ctx, kPut, opt);
}
// The row describes `opt` through kBucketHeaderOptions, so BucketDeleteOptions must be the type
// that record describes. The same holds for the option types of Head, GetLifecycle and
// DeleteLifecycle.
Done BucketService::Delete(const cx_common::ContextPtr& ctx, const BucketDeleteOptions* opt) const {
  return Call(client, ctx, kDelete, opt);
}
Done BucketService::Head(const cx_common::ContextPtr& ctx, const BucketHeadOptions* opt) const {
  return Call(client, ctx, kHead, opt);
}
// Makes one request and returns one page. When IsTruncated is set, the caller continues by passing
// NextKeyMarker and NextVersionIdMarker back as KeyMarker and VersionIdMarker.
Read<BucketGetObjectVersionsResult> BucketService::GetObjectVersions(const cx_common::ContextPtr& ctx,
                                                                     const BucketGetObjectVersionsOptions* opt) const {
  return Call<BucketGetObjectVersionsResult>(client, ctx, kGetObjectVersions, opt);
}
Read<BucketGetCORSResult> BucketService::GetCORS(const cx_common::ContextPtr& ctx) const {
  return Call<BucketGetCORSResult>(client, ctx, kGetCORS);
}
// `opt` goes in the body place, since its rules are XML elements and the row has no options
// record.
Done BucketService::PutCORS(const cx_common::ContextPtr& ctx, const BucketPutCORSOptions* opt) const {
  return Call(client, ctx, kPutCORS, nullptr, opt);
}
Done BucketService::DeleteCORS(const cx_common::ContextPtr& ctx) const { return Call(client, ctx, kDeleteCORS); }
// Because `opt` is passed only as the body, anything in its XOptionHeader stays behind. Sending it
// would need both an options record in the row and `opt` in the options place here, as
// PutLifecycle has.
Done BucketService::PutInventory(const cx_common::ContextPtr& ctx, const BucketPutInventoryOptions* opt) const {
  return Call(client, ctx, kPutInventory, nullptr, opt);
}
Read<BucketGetInventoryResult> BucketService::GetInventory(const cx_common::ContextPtr& ctx) const {
  return Call<BucketGetInventoryResult>(client, ctx, kGetInventory);
}
Done BucketService::DeleteInventory(const cx_common::ContextPtr& ctx) const {
  return Call(client, ctx, kDeleteInventory);
}
Read<BucketGetLifecycleResult> BucketService::GetLifecycle(const cx_common::ContextPtr& ctx,
                                                           const BucketGetLifecycleOptions* opt) const {
  return Call<BucketGetLifecycleResult>(client, ctx, kGetLifecycle, opt);
}
Done BucketService::PutLifecycle(const cx_common::ContextPtr& ctx, const BucketPutLifecycleOptions* opt) const {
  // `opt` is passed twice on purpose, once for the free headers and once for the XML body,
  // matching the two records in kPutLifecycle. Row and call must change together.
  return Call(client, ctx, kPutLifecycle, opt, opt);
}
Done BucketService::DeleteLifecycle(const cx_common::ContextPtr& ctx, const BucketDeleteLifecycleOptions* opt) const {
  return Call(client, ctx, kDeleteLifecycle, opt);
}
Done BucketService::PutBucketReplication(const cx_common::ContextPtr& ctx,
                                         const PutBucketReplicationOptions* opt) const {
  return Call(client, ctx, kPutBucketReplication, nullptr, opt);
}
Read<GetBucketReplicationResult> BucketService::GetBucketReplication(const cx_common::ContextPtr& ctx) const {
  return Call<GetBucketReplicationResult>(client, ctx, kGetBucketReplication);
}
Done BucketService::DeleteBucketReplication(const cx_common::ContextPtr& ctx) const {
  return Call(client, ctx, kDeleteBucketReplication);
}
Read<BucketGetTaggingResult> BucketService::GetTagging(const cx_common::ContextPtr& ctx) const {
  return Call<BucketGetTaggingResult>(client, ctx, kGetTagging);
}
// Tagging uses the public client's record, so a change to that table also alters what this call
// sends and what GetTagging reads.
Done BucketService::PutTagging(const cx_common::ContextPtr& ctx, const BucketPutTaggingOptions* opt) const {
  return Call(client, ctx, kPutTagging, nullptr, opt);
}
Done BucketService::DeleteTagging(const cx_common::ContextPtr& ctx) const { return Call(client, ctx, kDeleteTagging); }
Done BucketService::PutVersioning(const cx_common::ContextPtr& ctx, const BucketPutVersionOptions* opt) const {
  return Call(client, ctx, kPutVersioning, nullptr, opt);
}
Read<BucketGetVersionResult> BucketService::GetVersioning(const cx_common::ContextPtr& ctx) const {
  return Call<BucketGetVersionResult>(client, ctx, kGetVersioning);
}
Done BucketService::PutWebsite(const cx_common::ContextPtr& ctx, const BucketPutWebsiteOptions* opt) const {
  return Call(client, ctx, kPutWebsite, nullptr, opt);
}
// The answer is read with the table PutWebsite writes with, so BucketGetWebsiteResult must be the
// type kBucketPutWebsiteOptions describes.
Read<BucketGetWebsiteResult> BucketService::GetWebsite(const cx_common::ContextPtr& ctx) const {
  return Call<BucketGetWebsiteResult>(client, ctx, kGetWebsite);
}
Done BucketService::DeleteWebsite(const cx_common::ContextPtr& ctx) const { return Call(client, ctx, kDeleteWebsite); }

}  // namespace internal_trelkit
