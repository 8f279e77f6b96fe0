#include "trelkit/service.h"

#include "trelkit/bucket_config.h"
#include "trelkit/client.h"

namespace trelkit {

using rec::Kind;
using rec::kList;
using rec::kOmit;

#define SV_F(R, M, W, K, MK) TK_FIELD(R, M, W, Kind::K, MK)

const rec::Field kServiceGetOptionsFields[] = {
    SV_F(ServiceGetOptions, TagKey, "tagkey", Query, kOmit),         SV_F(ServiceGetOptions, TagValue, "tagvalue", Query, kOmit),
    SV_F(ServiceGetOptions, MaxKeys, "max-keys", Query, kOmit),      SV_F(ServiceGetOptions, Marker, "marker", Query, kOmit),
    SV_F(ServiceGetOptions, Range, "range", Query, kOmit),           SV_F(ServiceGetOptions, CreateTime, "create-time", Query, kOmit),
    SV_F(ServiceGetOptions, Region, "region", Query, kOmit),
};
const rec::RecordDesc kServiceGetOptions{"ServiceGetOptions", "", kServiceGetOptionsFields, {}, &rec::Make<ServiceGetOptions>};

const rec::Field kBucketFields[] = {
    SV_F(Bucket, Name, "", Element, kOmit),         SV_F(Bucket, Region, "Location", Element, kOmit),
    SV_F(Bucket, CreationDate, "", Element, kOmit), SV_F(Bucket, Type, "", Element, kOmit),
    SV_F(Bucket, BucketType, "", Element, kOmit),
};
const rec::RecordDesc kBucket{"Bucket", "", kBucketFields, {}, &rec::Make<Bucket>};
const rec::RecordDesc& Describe(const Bucket*) { return kBucket; }

const rec::Field kServiceGetResultFields[] = {
    SV_F(ServiceGetResult, Owner, "", Element, kOmit),
    SV_F(ServiceGetResult, Buckets, "Buckets>Bucket", Element, kList | kOmit),
    SV_F(ServiceGetResult, Marker, "", Element, kOmit),
    SV_F(ServiceGetResult, NextMarker, "", Element, kOmit),
    SV_F(ServiceGetResult, IsTruncated, "", Element, kOmit),
};
const rec::RecordDesc kServiceGetResult{"ServiceGetResult", "ListAllMyBucketsResult", kServiceGetResultFields, {},
                                        &rec::Make<ServiceGetResult>};

#undef SV_F

namespace {

const OpDef kServiceGet{.name = "Get", .facade = "Service", .method = "GET", .base = BaseKind::Service, .path = "/",
                        .options = &kServiceGetOptions, .result = ResultKind::Xml, .resultRecord = &kServiceGetResult};
const OpDef* const kServiceOps[] = {&kServiceGet};

}  // namespace

std::span<const OpDef* const> ServiceOps() { return kServiceOps; }

ConfigRead<ServiceGetResult> ServiceService::Get(const cx_common::ContextPtr& ctx, const ServiceGetOptions* opt) const {
  InvokeArgs a;
  a.options = opt;
  return invokeFor<ServiceGetResult>(*client, ctx, kServiceGet, a);
}

}  // namespace trelkit
