/*
 * Lists a vabo bucket by feeding the shared paged listing with pages from the trelkit client.
 * NewVABOLister checks the names, settles the bucket URL and the transport, and puts the signer on
 * top. List then hands RunPagedListing a fetch that gets one page and converts it with ToPage, and
 * a rule that walks a page's common prefixes by calling List again for each. What belongs to one
 * call lives in that call's own copy of the arguments, so the lister's fields stay unchanged.
 */
#include "lister/pkg/lister/vabo/vabo.h"

#include <chrono>

#include "framework/cx_common/date.h"
#include "framework/cx_config/cx_config.h"
#include "framework/cx_config/convert.h"
#include "framework/fennic/curl_transport.h"
#include "framework/fennic/safe.h"
#include "lister/pkg/lister/source_options.h"
#include "sources/s3/s3client.h"
#include "trelkit/auth.h"
#include "trelkit/hosts.h"
#include "trelkit/object.h"

namespace lister::lister::vabo {

using cx_logger::String;

namespace {

std::string InternalBucketURL(const std::string& bucket, const std::string& region) {
  return "http://" + bucket + "." + std::string(trelkit::kInternalStorageLabel) + "." + region + "." +
         std::string(trelkit::kNewerDomain);
}

}  // namespace

// Takes the result by value so that its strings can be moved out. The page may hold fewer objects
// than the result, because those with an unreadable time are dropped.
Page ToPage(trelkit::BucketGetResult r, const TimeReader& readTime, const KeyMaker& keyOf,
            const cx_logger::Logger& logger) {
  Page p;
  p.Marker = std::move(r.Marker);
  // Left unset when empty, so that the listing core can tell "no next marker" from a position and
  // go on from the page's last key.
  if (!r.NextMarker.empty()) p.NextMarker = std::move(r.NextMarker);
  p.IsTruncated = r.IsTruncated;
  if (!r.EncodingType.empty()) p.EncodingType = std::move(r.EncodingType);
  p.CommonPrefixes = std::move(r.CommonPrefixes);
  p.Objects.reserve(r.Contents.size());
  for (trelkit::Object& o : r.Contents) {
    // Read before the key is moved below, because the warning still needs the key.
    auto t = readTime(o.LastModified);
    if (!t) {
      // Counted neither as listed nor as skipped: the object is not seen at all.
      logger.Warn("failed to parse object metadata", {cx_logger::ErrorField(t.error()), String("key", o.Key)});
      continue;
    }
    PageObject po;
    po.Key = keyOf ? keyOf(o.Key) : std::move(o.Key);
    po.LastModified = *t;
    po.Size = o.Size;
    p.Objects.push_back(std::move(po));
  }
  return p;
}

fennic::TransportPtr NewListerTransport() {
  fennic::CurlOptions co;
  co.max_idle_conns = 1000;
  co.max_idle_conns_per_host = 1000;
  co.proxy_from_environment = false;
  co.connect_timeout = std::chrono::milliseconds(0);
  co.low_speed_bytes = 0;
  co.low_speed_time = std::chrono::milliseconds(0);
  return fennic::NewCurlTransport(co);
}

std::string VaboBucketURL(const std::string& bucket, const std::string& region, bool useInternalDomain) {
  if (region.find('.') == std::string::npos) {
    return useInternalDomain ? InternalBucketURL(bucket, region) : trelkit::BucketURLText("https", bucket, region);
  }
  if (region.size() < 4 || region.rfind("http", 0) != 0) return "http://" + region;
  return region;
}

VaboObjectLister::VaboObjectLister(std::string bucket, std::string region, trelkit::BaseURL baseURL,
                                   trelkit::ClientPtr client, RetryOptions retry)
    : bucket_(std::move(bucket)),
      region_(std::move(region)),
      baseURL_(std::move(baseURL)),
      client_(std::move(client)),
      retry_(retry) {}

// Runs the nested listings one after another and stops at the first failure, which the caller gets
// back. Each nested prefix must be strictly longer than its parent and start with it: under "p/",
// "p/bad/" is listed and "p/" is refused. As the prefix grows with every level, the recursion
// comes to an end.
cx_common::Status VaboObjectLister::ListCommonPrefixes(const ListArgs& args, const Page& page,
                                                       const cx_logger::Logger& logger) {
  for (const std::string& cp : page.CommonPrefixes) {
    const std::string* sub = &cp;
    // A prefix that does not reach below the listed one would list the same range again, for ever.
    if (sub->size() <= args.prefix.size() || sub->compare(0, args.prefix.size(), args.prefix) != 0) {
      cx_common::Error e("common prefix \"" + *sub + "\" is not below the listed prefix \"" + args.prefix + "\"");
      logger.Error("sub-prefix list failed, abort parent listing",
                   {String("subPrefix", *sub), cx_logger::ErrorField(e)});
      return cx_common::Fail(e);
    }
    // The copy keeps the parent's handler and limits, so nested batches reach the same receiver.
    ListArgs nested = args;
    nested.prefix = *sub;
    // The parent's marker is a position in the parent's range; the nested listing has to start at
    // the top of its own.
    nested.marker.clear();
    logger.Debug("listing objects recursively", {String("prefix", *sub)});
    if (auto st = List(nested); !st) {
      logger.Error("sub-prefix list failed, abort parent listing",
                   {String("subPrefix", *sub), cx_logger::ErrorField(st.error())});
      return st;
    }
    logger.Debug("listing objects recursively done", {String("prefix", *sub)});
  }
  return cx_common::Ok();
}

cx_common::Status VaboObjectLister::List(const ListArgs& args) {
  ListArgs call = args;
  // Done before the rules and the fetch are built, so the log, the requests and the check on
  // common prefixes all see the same prefix. Nested calls bring a non-empty one and skip this.
  if (call.prefix.empty()) call.prefix = call.srcPrefix;

  PageRules rules;
  // The URL logged here is the public https form, even when the client uses the internal host or
  // an endpoint.
  rules.logFields = {String("platform", "VABO"), String("prefix", call.prefix),
                     String("bucketURL", trelkit::BucketURLText("https", bucket_, region_))};
  // Both lambdas refer to locals of this call, so neither may be kept after RunPagedListing
  // returns.
  rules.commonPrefixes = [this, &call](const Page& page, const cx_logger::Logger& logger) {
    return ListCommonPrefixes(call, page, logger);
  };
  const std::string prefix = call.prefix;
  PageFetch fetch = [this, &prefix](const cx_common::ContextPtr& ctx, const PageRequest& in,
                                    const cx_logger::Logger& logger) -> cx_common::Result<Page> {
    trelkit::BucketGetOptions opt;
    opt.Prefix = prefix;
    opt.Marker = in.marker;
    opt.MaxKeys = static_cast<int>(in.maxKeys);
    opt.EncodingType = in.encodingType;
    auto r = client_->Bucket.Get(ctx, &opt);
    if (!r) return cx_common::Fail(std::move(r.error()));
    // Without a key maker the keys go on as the service sent them, still encoded.
    return ToPage(std::move(r->Result), cx_common::ParseRFC3339, nullptr, logger);
  };
  return RunPagedListing(call, fetch, rules, retry_);
}

cx_common::Result<std::shared_ptr<VaboObjectLister>> NewVABOLister(const std::string& secretID,
                                                                  const std::string& secretKey,
                                                                  const std::string& bucket,
                                                                  const std::string& region,
                                                                  VaboListerOptions options) {
  if (region.empty() || bucket.empty()) return cx_common::Fail("bucketURL empty && region or bucket empty");
  // A region name puts the bucket into the host: a name that could move the request elsewhere is
  // refused before any URL is built.
  if (auto st = sources::s3::CheckBucketName(bucket); !st) return cx_common::Fail(st.error());
  // The configuration is read only when the option is unset.
  const bool internal = options.useInternalDomain.has_value()
                            ? *options.useInternalDomain
                            : cx_config::ToBool(cx_config::Get("global_conf.UseInternalDomain"));
  auto url = trelkit::Url::Parse(VaboBucketURL(bucket, region, internal));
  if (!url) return cx_common::Fail(url.error());

  fennic::TransportPtr inner = std::move(options.transport);
  const bool jobEndpoint = region.find('.') != std::string::npos;
  // A transport from the caller comes before this choice and is used as given. A region name needs
  // no such client, as its host is built from the service's own domain.
  if (!inner && jobEndpoint && options.innerMode.value_or(InnerModeFromConfig())) {
    inner = fennic::NewSafeClient(fennic::WithConfMaxIdleConns(1000), fennic::WithAllowPorts({"allow_all"}));
  }
  if (!inner) inner = NewListerTransport();
  trelkit::HttpClient http;
  http.Transport = std::make_shared<trelkit::AuthorizationTransport>(secretID, secretKey, "", std::move(inner));
  trelkit::BaseURL base;
  base.BucketURL = *url;
  auto client = trelkit::NewClient(base, std::move(http));
  // base is moved only now, after the client has been built from it.
  return std::make_shared<VaboObjectLister>(bucket, region, std::move(base), std::move(client), options.retry);
}

}  // namespace lister::lister::vabo
