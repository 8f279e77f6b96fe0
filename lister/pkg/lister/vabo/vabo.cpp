#include "lister/pkg/lister/vabo/vabo.h"

#include <array>
#include <cctype>
#include <chrono>

#include "framework/cx_config/cx_config.h"
#include "framework/cx_config/convert.h"
#include "framework/fennic/curl_transport.h"
#include "framework/fennic/safe.h"
#include "lister/pkg/lister/s3client/s3client.h"
#include "lister/pkg/lister/source_options.h"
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

// A fraction of a second at `pos` (after "." or ","), when there is one; false when the
// separator is not followed by a digit.
bool ReadFraction(std::string_view s, size_t& pos, std::chrono::nanoseconds& frac) {
  frac = std::chrono::nanoseconds(0);
  if (pos >= s.size() || (s[pos] != '.' && s[pos] != ',')) return true;
  ++pos;
  const size_t start = pos;
  int64_t ns = 0, scale = 100000000;
  while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
    ns += (s[pos] - '0') * scale;
    scale /= 10;
    ++pos;
  }
  frac = std::chrono::nanoseconds(ns);
  return pos > start;
}

cx_common::Result<cx_common::WallTime> ToWallTime(int year, unsigned month, int day, int hour, int minute, int second,
                                                  int offsetMinutes, std::chrono::nanoseconds frac) {
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                           std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return cx_common::Fail("out of range");
  const sys_seconds t = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) - minutes(offsetMinutes);
  return time_point_cast<system_clock::duration>(t + frac);
}

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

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
  std::chrono::nanoseconds frac;
  if (!ReadFraction(s, pos, frac)) return bad();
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
  auto t = ToWallTime(year, static_cast<unsigned>(month), day, hour, minute, second, offsetMinutes, frac);
  if (!t) return bad();
  return t;
}

cx_common::Result<cx_common::WallTime> ParseRFC1123(std::string_view s) {
  auto bad = [&]() { return cx_common::Fail("parsing time \"" + std::string(s) + "\" as RFC 1123"); };
  // "Mon, 02 Jan 2006 15:04:05 GMT"
  if (s.size() < 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':') {
    return bad();
  }
  bool dayName = false;
  for (auto d : kDays) dayName = dayName || s.substr(0, 3) == d;
  unsigned month = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i)
    if (s.substr(8, 3) == kMonths[i]) month = i + 1;
  int day, year, hour, minute, second;
  if (!dayName || month == 0 || !Digits(s, 5, 2, day) || !Digits(s, 12, 4, year) || !Digits(s, 17, 2, hour) ||
      !Digits(s, 20, 2, minute) || !Digits(s, 23, 2, second)) {
    return bad();
  }
  size_t pos = 25;
  std::chrono::nanoseconds frac;
  if (!ReadFraction(s, pos, frac) || pos >= s.size() || s[pos] != ' ') return bad();
  const std::string_view zone = s.substr(pos + 1);
  if (zone.size() < 3 || zone.size() > 5) return bad();
  for (char c : zone)
    if (c < 'A' || c > 'Z') return bad();
  auto t = ToWallTime(year, month, day, hour, minute, second, 0, frac);
  if (!t) return bad();
  return t;
}

Page ToPage(trelkit::BucketGetResult r, const TimeReader& readTime, const KeyMaker& keyOf,
            const cx_logger::Logger& logger) {
  Page p;
  p.Marker = std::move(r.Marker);
  if (!r.NextMarker.empty()) p.NextMarker = std::move(r.NextMarker);
  p.IsTruncated = r.IsTruncated;
  if (!r.EncodingType.empty()) p.EncodingType = std::move(r.EncodingType);
  p.CommonPrefixes = std::move(r.CommonPrefixes);
  p.Objects.reserve(r.Contents.size());
  for (trelkit::Object& o : r.Contents) {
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

  PageRules rules;
  rules.logFields = {String("platform", "VABO"), String("prefix", call.prefix),
                     String("bucketURL", trelkit::BucketURLText("https", bucket_, region_))};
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
    if (!r.ok()) return cx_common::Fail(r.err->ToError());
    return ToPage(std::move(r.Result), ParseRFC3339, nullptr, logger);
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
  if (auto st = s3client::CheckBucketName(bucket); !st) return cx_common::Fail(st.error());
  const bool internal = options.useInternalDomain.has_value()
                            ? *options.useInternalDomain
                            : cx_config::ToBool(cx_config::Get("global_conf.UseInternalDomain"));
  auto url = trelkit::Url::Parse(VaboBucketURL(bucket, region, internal));
  if (!url) return cx_common::Fail(url.error());

  fennic::TransportPtr inner = std::move(options.transport);
  const bool jobEndpoint = region.find('.') != std::string::npos;
  if (!inner && jobEndpoint && options.innerMode.value_or(InnerModeFromConfig())) {
    inner = fennic::NewSafeClient(fennic::WithConfMaxIdleConns(1000), fennic::WithAllowPorts({"allow_all"}));
  }
  if (!inner) inner = NewListerTransport();
  trelkit::HttpClient http;
  http.Transport = std::make_shared<trelkit::AuthorizationTransport>(secretID, secretKey, "", std::move(inner));
  trelkit::BaseURL base;
  base.BucketURL = *url;
  auto client = trelkit::NewClient(base, std::move(http));
  return std::make_shared<VaboObjectLister>(bucket, region, std::move(base), std::move(client), options.retry);
}

}  // namespace lister::lister::vabo
