/*
 * Lists a bucket by handing RunPagedListing a function that fetches one page and, for a bucket
 * walked as a directory tree, a hook that lists the page's sub-prefixes. List settles the mode
 * once and passes it to ListLevel, which the hook calls again for each sub-prefix. The hook runs
 * after a page is decoded and before its objects are batched, so deeper levels reach the handler
 * first. The factory below checks its input before it builds a client.
 */
#include "lister/pkg/lister/obs/obs.h"

#include <algorithm>

#include "lister/pkg/lister/aws/aws.h"

namespace lister::lister::obs {

using cx_logger::String;

// The flag outranks the list: {false, {"a"}} gives false even for "a", while {true, {"a"}} accepts
// "a" and refuses "b".
bool ObsConfig::IsPFSBucket(const std::string& bucket) const {
  if (!IsParallelFileSystem) return false;
  if (ParallelFileSystemBuckets.empty()) return true;
  return std::find(ParallelFileSystemBuckets.begin(), ParallelFileSystemBuckets.end(), bucket) !=
         ParallelFileSystemBuckets.end();
}

OBSObjectLister::OBSObjectLister(std::string bucket, std::string region, std::shared_ptr<const sources::s3::Client> svc,
                                 std::function<ObsConfig()> obsConf, RetryOptions retry)
    : bucket_(std::move(bucket)),
      region_(std::move(region)),
      svc_(std::move(svc)),
      obsConf_(std::move(obsConf)),
      retry_(retry) {}

cx_common::Status OBSObjectLister::List(const ListArgs& args) {
  // Read once per List and passed down, so a configuration reloaded in the middle of a walk cannot
  // mix delimited and flat levels.
  const bool pfs = obsConf_ && obsConf_().IsPFSBucket(bucket_);
  args.logger.Debug("obs list delimiter", {String("delimiter", pfs ? "/" : ""), String("bucket", bucket_),
                                           cx_logger::Bool("isPFS", pfs)});
  return ListLevel(args, pfs);
}

cx_common::Status OBSObjectLister::ListLevel(const ListArgs& args, bool pfs) {
  PageRules rules;
  if (pfs) {
    // Holding `args` by reference is sound because the hook lives in `rules`, which ends with this
    // call. An error returned here ends RunPagedListing before the page's objects are added to a
    // batch.
    rules.commonPrefixes = [this, &args](const Page& page, const cx_logger::Logger& logger) -> cx_common::Status {
      for (const std::string& sub : page.CommonPrefixes) {
        // A prefix that does not reach below the listed one would list the same range for ever.
        if (sub.size() <= args.prefix.size() || sub.compare(0, args.prefix.size(), args.prefix) != 0) {
          // With "x/" listed, "x/y/" goes on, while "x/" itself and "z/" end here. Each accepted
          // prefix is longer than its parent, which bounds the recursion.
          cx_common::Error e("common prefix \"" + sub + "\" is not below the listed prefix \"" + args.prefix + "\"");
          logger.Error("sub-prefix list failed, abort parent listing", {String("subPrefix", sub), cx_logger::ErrorField(e)});
          return cx_common::Fail(e);
        }
        logger.Debug("listing objects recursively", {String("prefix", sub)});
        ListArgs nested = args;
        nested.prefix = sub;
        // The marker is a position in the parent's listing; a sub-prefix has to start from its own
        // beginning.
        nested.marker.clear();
        if (auto st = ListLevel(nested, true); !st) {
          logger.Error("sub-prefix list failed, abort parent listing",
                       {String("subPrefix", sub), cx_logger::ErrorField(st.error())});
          return st;
        }
        logger.Debug("listing objects recursively done", {String("prefix", sub)});
      }
      return cx_common::Ok();
    };
  }
  PageFetch fetch = [this, pfs](const cx_common::ContextPtr& ctx, const PageRequest& req,
                                const cx_logger::Logger&) -> cx_common::Result<Page> {
    sources::s3::ListObjectsInput in;
    in.bucket = bucket_;
    in.prefix = req.prefix;
    in.marker = req.marker;
    in.maxKeys = req.maxKeys;
    in.encodingType = req.encodingType;
    // The delimiter makes the service group deeper keys into common prefixes, which the hook needs
    // to find the next level.
    if (pfs) in.delimiter = "/";
    auto out = svc_->ListObjects(ctx, in);
    // Goes back to the retry loop of RunPagedListing, which counts the try and asks again while
    // any are left.
    if (!out) return cx_common::Fail(out.error());
    return aws::ToPage(std::move(*out));
  };
  return RunPagedListing(args, fetch, rules, retry_);
}

cx_common::Result<std::shared_ptr<OBSObjectLister>> NewOBSObjectLister(const std::string& accessKey,
                                                                      const std::string& secretKey,
                                                                      const std::string& bucket,
                                                                      const std::string& region,
                                                                      const std::string& endpoint, Options options) {
  // An empty region with an endpoint passes here but is refused by the host checks below.
  if (region.empty() && endpoint.empty()) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "invalid argument: neither region nor endpoint provided");
  }
  // The client's endpoint is the region text alone.
  auto host = ParseEndpointHost(region);
  if (!host) return cx_common::Fail(host.error());
  if (auto st = CheckEndpointHost(host->host); !st) return cx_common::Fail(st.error());
  if (auto st = sources::s3::CheckBucketName(bucket); !st) return cx_common::Fail(st.error());
  sources::s3::Config cfg;
  cfg.credentials = {accessKey, secretKey, ""};
  cfg.endpoint = host->host;
  cfg.tls = host->isURL ? host->tls : options.tls;
  cfg.signer = sources::s3::Signer::kOBS;
  cfg.transport = SourceTransport(options);
  return std::make_shared<OBSObjectLister>(bucket, region, std::make_shared<const sources::s3::Client>(std::move(cfg)),
                                           std::move(options.obsConf), options.retry);
}

}  // namespace lister::lister::obs
