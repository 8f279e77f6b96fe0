/*
 * Lists the objects of one bucket page by page under a prefix and descends into the common
 * prefixes that a page reports. NewVABOLister checks its input and builds the client. List gives
 * RunPagedListing two callbacks, one that fetches a page and one that calls List again for its
 * common prefixes. Both share the marker of the page in hand, and a failed nested listing ends the
 * listings above it.
 */
#include "lister/pkg/lister/innervabo/innervabo.h"

#include "framework/cx_common/date.h"
#include "framework/fennic/escape.h"
#include "lister/pkg/lister/vabo/vabo.h"
#include "sources/s3/s3client.h"

namespace lister::lister::innervabo {

using cx_logger::String;

namespace {

// Gives both the logged bucketURL and the client's URL, so the two agree. The endpoint must carry
// no scheme of its own.
std::string BucketURLText(const std::string& bucket, const std::string& endpoint) {
  return "https://" + bucket + "." + endpoint;
}

}  // namespace

// Completes a page key that comes without the listed prefix. With prefix a/, the page key b
// becomes a/b, while a/b stays as it is. With an empty prefix nothing is added.
std::string ObjectKey(std::string_view prefix, std::string_view pageKey) {
  if (pageKey.starts_with(prefix)) return std::string(pageKey);
  std::string whole(prefix);
  whole += pageKey;
  return whole;
}

VaboObjectLister::VaboObjectLister(std::string bucket, std::string endpoint, internal_trelkit::ClientPtr client,
                                   RetryOptions retry)
    : bucket_(std::move(bucket)), endpoint_(std::move(endpoint)), client_(std::move(client)), retry_(retry) {}

cx_common::Status VaboObjectLister::ListCommonPrefixes(const ListArgs& args, const std::string& marker,
                                                       const Page& page, const cx_logger::Logger& logger) {
  for (const std::string& sub : page.CommonPrefixes) {
    // A prefix that does not reach below the listed one would list the same range again, for ever.
    if (sub.size() <= args.prefix.size() || sub.compare(0, args.prefix.size(), args.prefix) != 0) {
      cx_common::Error e("common prefix \"" + sub + "\" is not below the listed prefix \"" + args.prefix + "\"");
      logger.Error("sub-prefix list failed, abort parent listing", {String("subPrefix", sub), cx_logger::ErrorField(e)});
      return cx_common::Fail(e);
    }
    ListArgs nested = args;
    // Not empty after the check above, so the nested List does not fall back to srcPrefix.
    nested.prefix = sub;
    nested.marker = fennic::QueryEscape(marker);  // given as a batch marker is: encoded
    logger.Info("listing objects recursively", {String("prefix", sub), String("marker", marker)});
    // The objects of a sub-prefix that cannot be listed would be lost while the listing reports
    // success: its failure ends the parent's listing.
    if (auto st = List(nested); !st) {
      logger.Error("sub-prefix list failed, abort parent listing",
                   {String("subPrefix", sub), cx_logger::ErrorField(st.error())});
      return st;
    }
    logger.Info("listing objects recursively done", {String("prefix", sub), String("marker", marker)});
  }
  return cx_common::Ok();
}

cx_common::Status VaboObjectLister::List(const ListArgs& args) {
  ListArgs call = args;
  // Changed in the copy, so the requests, the log fields and the check of sub-prefixes work with
  // the same prefix.
  if (call.prefix.empty()) call.prefix = call.srcPrefix;

  // The marker of the page being handled: a nested listing starts from it.
  std::string current;
  PageRules rules;
  rules.logFields = {String("platform", "VABO"), String("prefix", call.prefix),
                     String("bucketURL", BucketURLText(bucket_, endpoint_))};
  // Captures locals of List by reference, as fetch below does, so neither callback may be kept
  // after List returns.
  rules.commonPrefixes = [this, &call, &current](const Page& page, const cx_logger::Logger& logger) {
    return ListCommonPrefixes(call, current, page, logger);
  };
  const std::string prefix = call.prefix;
  PageFetch fetch = [this, &prefix, &current](const cx_common::ContextPtr& ctx, const PageRequest& in,
                                              const cx_logger::Logger& logger) -> cx_common::Result<Page> {
    internal_trelkit::BucketGetOptions opt;
    opt.Prefix = prefix;
    opt.Marker = in.marker;
    opt.MaxKeys = static_cast<int>(in.maxKeys);
    // Set to the marker that asks for this page, not the one that follows it. A nested listing
    // started from a later marker would pass over keys of the sub-prefix that sort before it.
    current = in.marker;
    auto r = client_->Bucket.Get(ctx, &opt);
    if (!r) return cx_common::Fail(std::move(r.error()));
    return vabo::ToPage(std::move(r->Result), cx_common::ParseRFC1123,
                        [&prefix](const std::string& key) { return ObjectKey(prefix, key); }, logger);
  };
  return RunPagedListing(call, fetch, rules, retry_);
}

cx_common::Result<std::shared_ptr<VaboObjectLister>> NewVABOLister(const std::string& secretID,
                                                                  const std::string& secretKey,
                                                                  const std::string& bucket,
                                                                  const std::string& endpoint,
                                                                  InnerVaboListerOptions options) {
  // An empty part would still join into a URL text, with a host that begins or ends with a dot, so
  // it is refused first.
  if (endpoint.empty() || bucket.empty()) return cx_common::Fail("bucketURL empty && region or bucket empty");
  if (auto st = sources::s3::CheckBucketName(bucket); !st) return cx_common::Fail(st.error());
  const std::string text = BucketURLText(bucket, endpoint);
  auto url = trelkit::Url::Parse(text);
  if (!url) return cx_common::Fail(url.error());

  fennic::TransportPtr inner = std::move(options.transport);
  if (!inner) inner = vabo::NewListerTransport();
  internal_trelkit::HttpClient http;
  http.Transport = internal_trelkit::NewAuthorizationTransport(secretID, secretKey, std::move(inner));

  internal_trelkit::UserConfig uc;
  uc.Host = url->Hostname();
  uc.SID = secretID;
  uc.SKey = secretKey;
  uc.UseVestrel = false;
  uc.URL = text;
  auto client = internal_trelkit::NewClient(std::move(http), std::move(uc));
  return std::make_shared<VaboObjectLister>(bucket, endpoint, std::move(client), options.retry);
}

}  // namespace lister::lister::innervabo
