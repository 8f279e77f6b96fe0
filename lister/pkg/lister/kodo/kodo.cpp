/*
 * Lists Kodo buckets as a migration source in two ways that share one paging loop,
 * RunPagedListing. Each lister gives that loop a way to fetch one page, its log fields and its
 * rules; the loop drives the fetch and applies the retry options. The S3 way uses the common S3
 * page fetch over a client that its creating function has addressed to the bucket. The other way
 * asks a BucketManager for the file listing and turns each item into a page object. The creating
 * functions check their arguments, so a bad region or endpoint fails before any listing starts.
 */
#include "lister/pkg/lister/kodo/kodo.h"

#include "framework/cx_common/date.h"

namespace lister::lister::kodo {

using cx_logger::String;

namespace {

// The put time counts units of 100 ns.
using PutTicks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;

// A put time beyond what a time holds fails the item, as a field that does not decode fails it
// in the listing answer.
cx_common::Result<PageObject> ToPageObject(const ListItem& item) {
  // The conversion is checked because the time is finer than the put time: in nanoseconds the
  // count grows a hundredfold, and beyond 92233720368547758 units it would overflow 64 bits.
  // 16000000000000000 units are 1600000000 seconds after 1970.
  auto when = cx_common::SinceUnixEpoch(PutTicks(item.PutTime));
  if (!when) return cx_common::Fail("kodo listing answer: putTime of \"" + item.Key + "\": " + when.error().Text());
  return PageObject{item.Key, *when, item.Fsize};
}

}  // namespace

// ---- Kodo S3 --------------------------------------------------------------------------------

KodoS3ObjectLister::KodoS3ObjectLister(std::string bucket, std::string region, std::string endpoint,
                                       std::string virtualBucketName, std::shared_ptr<const sources::s3::Client> svc,
                                       RetryOptions retry)
    : bucket_(std::move(bucket)),
      region_(std::move(region)),
      endpoint_(std::move(endpoint)),
      virtualBucketName_(std::move(virtualBucketName)),
      svc_(std::move(svc)),
      retry_(retry) {}

// The log names the bucket as the job gave it, while the requests go to virtualBucketName_, taken
// from the endpoint. The two can differ, so a log line need not show the bucket that was really
// listed.
cx_common::Status KodoS3ObjectLister::List(const ListArgs& args) {
  PageRules rules;
  rules.logFields = {String("platform", "KODO"), String("Bucket", bucket_), String("Region", region_),
                     String("prefix", args.prefix)};
  return RunPagedListing(args, aws::S3PageFetch(*svc_, virtualBucketName_), rules, retry_);
}

// Works out host and bucket first, since an endpoint carries both: "other.kodo.test" gives the
// host "kodo.test" and the bucket "other", whatever bucket was passed. With only the region "z0",
// the host is that region's and the bucket is the one passed.
cx_common::Result<std::shared_ptr<KodoS3ObjectLister>> NewKODOS3Lister(const std::string& accessKeyID,
                                                                      const std::string& secretAccessKey,
                                                                      const std::string& bucket,
                                                                      const std::string& region,
                                                                      const std::string& endpoint, Options options) {
  sources::s3::Config cfg;
  cfg.credentials = {accessKeyID, secretAccessKey, ""};
  cfg.region = region;
  cfg.signRegionAsGiven = true;  // Kodo's S3 interface checks the scope with the zone as the job gave it
  cfg.pathStyle = false;
  cfg.tls = false;
  auto target = KodoS3Target(bucket, region, endpoint);
  if (!target) return cx_common::Fail(target.error());
  const std::string host = target->host;
  const std::string virtualBucket = target->virtualBucketName;
  // An endpoint such as "vb." passes the split but leaves nothing after its first label, so the
  // empty host is caught here.
  if (host.empty()) return cx_common::Fail("can not obtain endpoint by Region");
  // The name checked is the one that becomes part of the host, not the one the job passed.
  if (auto st = sources::s3::CheckBucketName(virtualBucket); !st) return cx_common::Fail(st.error());
  cfg.endpoint = host;
  cfg.transport = SourceTransport(options);
  auto svc = std::make_shared<const sources::s3::Client>(std::move(cfg));
  return std::make_shared<KodoS3ObjectLister>(bucket, region, host, virtualBucket, std::move(svc), options.retry);
}

// ---- Kodo CDN -------------------------------------------------------------------------------

cx_common::Result<ContentPtr> cdnVOtoListerObject(const ListItem& item) {
  // Uses the same conversion as the listing itself, so both accept the same put times; the key is
  // encoded afterwards, in ToContent.
  auto object = ToPageObject(item);
  if (!object) return cx_common::Fail(object.error());
  return ToContent(*object);
}

// cfg is copied into cfg_ and only then moved into manager_. Members are initialised in the order
// of their declaration, so cfg_ must stay declared before manager_, or it would copy a config
// already moved from.
KodoCDNObjectLister::KodoCDNObjectLister(std::string bucket, std::string region, Mac mac, Config cfg,
                                         fennic::TransportPtr client, RetryOptions retry)
    : bucket_(std::move(bucket)),
      region_(std::move(region)),
      cfg_(cfg),
      manager_(std::move(mac), std::move(cfg), std::move(client)),
      retry_(retry) {}

cx_common::Status KodoCDNObjectLister::List(const ListArgs& args) {
  PageRules rules;
  rules.logFields = {String("platform", "KODOCDN"), String("bucket", bucket_), String("region", region_),
                     String("prefix", args.prefix)};
  // The file listing echoes no marker: a batch carries the one its page was asked with.
  rules.batchMarkerIsRequestMarker = true;
  // The marker is a token of the service and not a key, so keys need not sort after it: a page
  // asked for with "m1" may well begin with "d".
  rules.keysAfterMarker = false;
  // The fetch keeps no position of its own. Prefix, marker and limit come with each request, so a
  // page tried again is asked for in the same way.
  PageFetch fetch = [this](const cx_common::ContextPtr& ctx, const PageRequest& req,
                           const cx_logger::Logger&) -> cx_common::Result<Page> {
    auto files = manager_.ListFiles(ctx, bucket_, req.prefix, "", req.marker, static_cast<int>(req.maxKeys));
    if (!files) return cx_common::Fail(files.error());
    std::vector<PageObject> objects;
    objects.reserve(files->items.size());
    for (const ListItem& item : files->items) {
      auto object = ToPageObject(item);
      // One item that cannot be converted fails the whole page, and the objects gathered so far
      // are dropped with it. Skipping the item would leave an object out of the migration
      // unnoticed.
      if (!object) return cx_common::Fail(object.error());
      objects.push_back(std::move(*object));
    }
    // An empty NextMarker names no position, as an absent one: the has-next flag decides alone.
    return Page{.Marker = std::nullopt,
                .NextMarker = std::move(files->nextMarker),
                .IsTruncated = files->hasNext,
                .EncodingType = std::nullopt,
                .Objects = std::move(objects),
                .CommonPrefixes = {},
                .Describe = nullptr};
  };
  return RunPagedListing(args, fetch, rules, retry_);
}

// An empty region is allowed and leaves cfg.Region unset, in which case the manager finds the
// bucket's region by a query. A region that is given must be known, and is refused here otherwise.
cx_common::Result<std::shared_ptr<KodoCDNObjectLister>> NewKODOCDNLister(const std::string& accessKey,
                                                                        const std::string& secretKey,
                                                                        const std::string& bucket,
                                                                        const std::string& region,
                                                                        CDNOptions options) {
  Mac mac{accessKey, secretKey};
  Config cfg;
  if (!region.empty()) {
    auto r = GetRegionByID(region);
    if (!r) return cx_common::Fail("invalid argument: unknown KODO Region " + region);
    cfg.Region = *r;
  }
  cfg.RsfURL = options.rsfURL;
  // Config brings a default address for this service, which an empty option must not overwrite.
  if (!options.ucURL.empty()) cfg.UcURL = options.ucURL;
  return std::make_shared<KodoCDNObjectLister>(bucket, region, std::move(mac), std::move(cfg),
                                               options.client ? options.client : DefaultClient(), options.retry);
}

}  // namespace lister::lister::kodo
