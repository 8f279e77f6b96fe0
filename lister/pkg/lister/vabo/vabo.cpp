#include "lister/pkg/lister/vabo/vabo.h"

#include <cctype>
#include <chrono>

#include "framework/cx_config/cx_config.h"
#include "framework/cx_config/convert.h"
#include "framework/fennic/curl_transport.h"
#include "lister/pkg/lister/s3client/s3client.h"
#include "trelkit/auth.h"
#include "trelkit/hosts.h"
#include "trelkit/object.h"

namespace lister::lister::vabo {

using cx_logger::String;

namespace {

// Reads `n` digits at `pos`; false when they are not all digits.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::string InternalBucketURL(const std::string& bucket, const std::string& region) {
  return "http://" + bucket + "." + std::string(trelkit::kInternalStorageLabel) + "." + region + "." +
         std::string(trelkit::kNewerDomain);
}

// One listing page of the client in the form the shared paging loop reads. Marker and
// IsTruncated are always present on this service's pages; an empty NextMarker names no position.
s3client::ListObjectsOutput ToPage(trelkit::BucketGetResult r, const cx_logger::Logger& logger) {
  s3client::ListObjectsOutput p;
  p.Name = std::move(r.Name);
  p.Prefix = std::move(r.Prefix);
  p.Marker = std::move(r.Marker);
  if (!r.NextMarker.empty()) p.NextMarker = std::move(r.NextMarker);
  p.IsTruncated = r.IsTruncated;
  if (!r.EncodingType.empty()) p.EncodingType = std::move(r.EncodingType);
  p.CommonPrefixes = std::move(r.CommonPrefixes);
  p.Contents.reserve(r.Contents.size());
  for (trelkit::Object& o : r.Contents) {
    auto t = ParseRFC3339(o.LastModified);
    if (!t) {
      // Counted neither as listed nor as skipped: the object is not seen at all.
      logger.Warn("failed to parse object metadata", {cx_logger::ErrorField(t.error()), String("key", o.Key)});
      continue;
    }
    s3client::Object so;
    so.Key = std::move(o.Key);
    so.LastModified = *t;
    so.Size = o.Size;
    p.Contents.push_back(std::move(so));
  }
  return p;
}

}  // namespace

cx_common::Result<cx_common::WallTime> ParseRFC3339(std::string_view s) {
  auto bad = [&]() { return cx_common::Fail("parsing time \"" + std::string(s) + "\" as RFC 3339"); };
  int year, month, day, hour, minute, second;
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return bad();
  }
  size_t pos = 19;
  std::chrono::nanoseconds frac{0};
  if (s[pos] == '.' || s[pos] == ',') {
    ++pos;
    size_t start = pos;
    int64_t ns = 0, scale = 100000000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
    frac = std::chrono::nanoseconds(ns);
  }
  if (pos >= s.size()) return bad();
  int offsetMinutes = 0;
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offsetMinutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  sys_seconds t = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) - minutes(offsetMinutes);
  return time_point_cast<system_clock::duration>(t + frac);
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
                                   trelkit::ClientPtr client, aws::RetryOptions retry)
    : Bucket_(std::move(bucket)),
      Region_(std::move(region)),
      BaseURL_(std::move(baseURL)),
      client_(std::move(client)),
      retry_(retry) {}

cx_common::Status VaboObjectLister::ListCommonPrefixes(const ListArgs& args, const s3client::ListObjectsOutput& page,
                                                       const cx_logger::Logger& logger) {
  for (const std::string& cp : page.CommonPrefixes) {
    auto sub = s3client::QueryUnescape(cp);
    if (!sub) {
      logger.Error("failed to decode common prefix", {cx_logger::ErrorField(sub.error()), String("subPrefix", cp)});
      return cx_common::Fail(sub.error());
    }
    // A prefix that does not reach below the listed one would list the same range again, for ever.
    if (sub->size() <= args.prefix.size() || sub->compare(0, args.prefix.size(), args.prefix) != 0) {
      cx_common::Error e("common prefix \"" + *sub + "\" is not below the listed prefix \"" + args.prefix + "\"");
      logger.Error("sub-prefix list failed, abort parent listing",
                   {String("subPrefix", *sub), cx_logger::ErrorField(e)});
      return cx_common::Fail(e);
    }
    ListArgs nested = args;
    nested.prefix = *sub;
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
  if (call.prefix.empty()) call.prefix = call.srcPrefix;

  aws::PageRules rules;
  rules.bucket = Bucket_;
  rules.logFields = {String("platform", "VABO"), String("prefix", call.prefix),
                     String("bucketURL", trelkit::BucketURLText("https", Bucket_, Region_))};
  rules.commonPrefixes = [this, &call](const s3client::ListObjectsOutput& page, const cx_logger::Logger& logger) {
    return ListCommonPrefixes(call, page, logger);
  };
  const std::string prefix = call.prefix;
  aws::PageFetch fetch = [this, &prefix](const cx_common::ContextPtr& ctx, const s3client::ListObjectsInput& in,
                                         const cx_logger::Logger& logger)
      -> cx_common::Result<s3client::ListObjectsOutput> {
    trelkit::BucketGetOptions opt;
    opt.Prefix = prefix;
    opt.Marker = in.marker;
    opt.MaxKeys = static_cast<int>(in.maxKeys);
    opt.EncodingType = in.encodingType;
    auto r = client_->Bucket.Get(ctx, &opt);
    if (!r.ok()) return cx_common::Fail(r.err->ToError());
    return ToPage(std::move(r.Result), logger);
  };
  return aws::RunPagedListing(call, fetch, rules, retry_);
}

cx_common::Result<std::shared_ptr<VaboObjectLister>> NewVABOLister(const std::string& secretID,
                                                                  const std::string& secretKey,
                                                                  const std::string& bucket,
                                                                  const std::string& region,
                                                                  VaboListerOptions options) {
  if (region.empty() || bucket.empty()) return cx_common::Fail("bucketURL empty && region or bucket empty");
  const bool internal = options.useInternalDomain.has_value()
                            ? *options.useInternalDomain
                            : cx_config::ToBool(cx_config::Get("global_conf.UseInternalDomain"));
  auto url = trelkit::Url::Parse(VaboBucketURL(bucket, region, internal));
  if (!url) return cx_common::Fail(url.error());

  fennic::TransportPtr inner = std::move(options.transport);
  if (!inner) inner = NewListerTransport();
  trelkit::HttpClient http;
  http.Transport = std::make_shared<trelkit::AuthorizationTransport>(secretID, secretKey, "", std::move(inner));
  trelkit::BaseURL base;
  base.BucketURL = *url;
  auto client = trelkit::NewClient(base, std::move(http));
  return std::make_shared<VaboObjectLister>(bucket, region, std::move(base), std::move(client), options.retry);
}

}  // namespace lister::lister::vabo
