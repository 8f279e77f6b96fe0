/*
 * Describes the bucket listing request as constant tables and sends it. Get puts the caller's
 * options into an InvokeArgs and passes it to invokeFor with the kServiceGet row, which names the
 * query-field table for the request and the XML record for the answer. ServiceOps exposes that
 * same row, so a change to it affects both the call and the list of operations.
 */
#include "trelkit/service.h"

#include "trelkit/bucket_config.h"
#include "trelkit/client.h"

namespace trelkit {

using rec::Kind;
using rec::kList;
using rec::kOmit;


const rec::Field kServiceGetOptionsFields[] = {
    TK_LINE(ServiceGetOptions, TagKey, "tagkey", Query, kOmit),         TK_LINE(ServiceGetOptions, TagValue, "tagvalue", Query, kOmit),
    TK_LINE(ServiceGetOptions, MaxKeys, "max-keys", Query, kOmit),      TK_LINE(ServiceGetOptions, Marker, "marker", Query, kOmit),
    TK_LINE(ServiceGetOptions, Range, "range", Query, kOmit),           TK_LINE(ServiceGetOptions, CreateTime, "create-time", Query, kOmit),
    TK_LINE(ServiceGetOptions, Region, "region", Query, kOmit),
};
const rec::RecordDesc kServiceGetOptions{"ServiceGetOptions", "", kServiceGetOptionsFields, {}, &rec::Make<ServiceGetOptions>};

const rec::Field kBucketFields[] = {
    TK_LINE(Bucket, Name, "", Element, kOmit),         TK_LINE(Bucket, Region, "Location", Element, kOmit),
    TK_LINE(Bucket, CreationDate, "", Element, kOmit), TK_LINE(Bucket, Type, "", Element, kOmit),
    TK_LINE(Bucket, BucketType, "", Element, kOmit),
};
const rec::RecordDesc kBucket{"Bucket", "", kBucketFields, {}, &rec::Make<Bucket>};
// Overload resolution on the pointer type picks the table; the argument is unnamed and never read,
// so a null Bucket pointer serves as well.
const rec::RecordDesc& Describe(const Bucket*) { return kBucket; }

const rec::Field kServiceGetResultFields[] = {
    TK_LINE(ServiceGetResult, Owner, "", Element, kOmit),
    TK_LINE(ServiceGetResult, Buckets, "Buckets>Bucket", Element, kList | kOmit),
    TK_LINE(ServiceGetResult, Marker, "", Element, kOmit),
    TK_LINE(ServiceGetResult, NextMarker, "", Element, kOmit),
    TK_LINE(ServiceGetResult, IsTruncated, "", Element, kOmit),
};
const rec::RecordDesc kServiceGetResult{"ServiceGetResult", "ListAllMyBucketsResult", kServiceGetResultFields, {},
                                        &rec::Make<ServiceGetResult>};


namespace {

const OpDef kServiceGet{.name = "Get", .facade = "Service", .method = "GET", .base = BaseKind::Service, .path = "/",
                        .options = &kServiceGetOptions, .result = ResultKind::Xml, .resultRecord = &kServiceGetResult};
// Points at the row that Get uses rather than holding a copy, so both see one definition.
const OpDef* const kServiceOps[] = {&kServiceGet};

}  // namespace

std::span<const OpDef* const> ServiceOps() { return kServiceOps; }

// The options pointer is handed on without a check or a copy here, so the pointed-to options must
// outlive the call.
ConfigRead<ServiceGetResult> ServiceService::Get(const cx_common::ContextPtr& ctx, const ServiceGetOptions* opt) const {
  InvokeArgs a;
  a.options = opt;
  return invokeFor<ServiceGetResult>(*client, ctx, kServiceGet, a);
}

}  // namespace trelkit
