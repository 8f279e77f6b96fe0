/*
 * Lists an S3 bucket by fitting the S3 client to the shared paged listing. The factory checks the
 * bucket name and builds the client; List wraps that client in a page fetch and hands it to
 * RunPagedListing with the log fields and retry options. For each page the fetch turns the neutral
 * request into a ListObjects call and the answer into a neutral Page.
 */
#include "lister/pkg/lister/aws/aws.h"

namespace lister::lister::aws {

using cx_logger::String;

Page ToPage(sources::s3::ListObjectsOutput out) {
  Page p;
  p.Marker = std::move(out.Marker);
  p.NextMarker = std::move(out.NextMarker);
  // Passed on as received, so an answer without the element stays distinct from one that says
  // false.
  p.IsTruncated = out.IsTruncated;
  p.EncodingType = std::move(out.EncodingType);
  p.CommonPrefixes = std::move(out.CommonPrefixes);
  p.Objects.reserve(out.Contents.size());
  for (sources::s3::Object& o : out.Contents) p.Objects.push_back({std::move(o.Key), o.LastModified, o.Size});
  auto text = std::make_shared<const std::string>(out.String());
  p.Describe = [text] { return *text; };
  return p;
}

PageFetch S3PageFetch(const sources::s3::Client& svc, std::string bucket) {
  // The client is captured by reference and the bucket by value. No position is kept between
  // calls: each request brings its own marker, so a page can be asked for again.
  return [&svc, bucket = std::move(bucket)](const cx_common::ContextPtr& ctx, const PageRequest& req,
                                            const cx_logger::Logger&) -> cx_common::Result<Page> {
    sources::s3::ListObjectsInput in;
    in.bucket = bucket;
    in.prefix = req.prefix;
    in.marker = req.marker;
    in.maxKeys = req.maxKeys;
    in.encodingType = req.encodingType;
    auto out = svc.ListObjects(ctx, in);
    // A failure is returned as it is; repeating the request is left to the caller.
    if (!out) return cx_common::Fail(out.error());
    return ToPage(std::move(*out));
  };
}

S3ObjectLister::S3ObjectLister(std::string bucket, std::string region, std::shared_ptr<const sources::s3::Client> svc,
                               RetryOptions retry)
    : bucket_(std::move(bucket)), region_(std::move(region)), svc_(std::move(svc)), retry_(retry) {}

cx_common::Status S3ObjectLister::List(const ListArgs& args) {
  PageRules rules;
  rules.logFields = {String("platform", "S3"), String("bucket", bucket_), String("region", region_),
                     String("prefix", args.prefix)};
  // The fetch's reference to the client stays valid because this lister shares ownership of it.
  return RunPagedListing(args, S3PageFetch(*svc_, bucket_), rules, retry_);
}

cx_common::Result<std::shared_ptr<S3ObjectLister>> NewS3ObjectLister(const std::string& accessKeyID,
                                                                    const std::string& secretAccessKey,
                                                                    const std::string& bucket,
                                                                    const std::string& region,
                                                                    S3ListerOptions options) {
  // The bucket becomes part of the host: a name that could move the request elsewhere is refused
  // before anything is built.
  if (auto st = sources::s3::CheckBucketName(bucket); !st) return cx_common::Fail(st.error());
  sources::s3::Config cfg;
  cfg.credentials = {accessKeyID, secretAccessKey, ""};
  cfg.region = region;
  cfg.endpoint = options.endpoint;
  cfg.tls = options.tls;
  cfg.pathStyle = options.pathStyle;
  cfg.transport = SourceTransport(options);
  // The client is const from here on, which lets concurrent List calls share it.
  auto svc = std::make_shared<const sources::s3::Client>(std::move(cfg));
  return std::make_shared<S3ObjectLister>(bucket, region, std::move(svc), options.retry);
}

}  // namespace lister::lister::aws
