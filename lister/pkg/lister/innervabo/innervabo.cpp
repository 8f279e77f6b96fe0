#include "lister/pkg/lister/innervabo/innervabo.h"

#include <array>
#include <cctype>
#include <chrono>

#include "lister/pkg/lister/s3client/s3client.h"
#include "lister/pkg/lister/vabo/vabo.h"

namespace lister::lister::innervabo {

using cx_logger::String;

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::string BucketURLText(const std::string& bucket, const std::string& endpoint) {
  return "https://" + bucket + "." + endpoint;
}

// A page of the internal client in the form the shared paging loop reads, keys made whole.
s3client::ListObjectsOutput ToPage(trelkit::BucketGetResult r, const std::string& prefix,
                                   const cx_logger::Logger& logger) {
  s3client::ListObjectsOutput p;
  p.Name = std::move(r.Name);
  p.Prefix = std::move(r.Prefix);
  p.Marker = std::move(r.Marker);
  if (!r.NextMarker.empty()) p.NextMarker = std::move(r.NextMarker);
  p.IsTruncated = r.IsTruncated;
  p.CommonPrefixes = std::move(r.CommonPrefixes);
  p.Contents.reserve(r.Contents.size());
  for (trelkit::Object& o : r.Contents) {
    auto t = ParseRFC1123(o.LastModified);
    if (!t) {
      // Counted neither as listed nor as skipped: the object is not seen at all.
      logger.Warn("failed to parse object metadata", {cx_logger::ErrorField(t.error()), String("key", o.Key)});
      continue;
    }
    s3client::Object so;
    so.Key = ObjectKey(prefix, o.Key);
    so.LastModified = *t;
    so.Size = o.Size;
    p.Contents.push_back(std::move(so));
  }
  return p;
}

}  // namespace

std::string ObjectKey(std::string_view prefix, std::string_view pageKey) {
  if (pageKey.starts_with(prefix)) return s3client::QueryEscape(pageKey);
  std::string whole(prefix);
  whole += pageKey;
  return s3client::QueryEscape(whole);
}

cx_common::Result<cx_common::WallTime> ParseRFC1123(std::string_view s) {
  auto bad = [&]() { return cx_common::Fail("parsing time \"" + std::string(s) + "\" as RFC 1123"); };
  // "Mon, 02 Jan 2006 15:04:05 GMT"
  if (s.size() < 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':') {
    return bad();
  }
  bool day_name = false;
  for (auto d : kDays) day_name = day_name || s.substr(0, 3) == d;
  unsigned month = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i)
    if (s.substr(8, 3) == kMonths[i]) month = i + 1;
  int day, year, hour, minute, second;
  if (!day_name || month == 0 || !Digits(s, 5, 2, day) || !Digits(s, 12, 4, year) || !Digits(s, 17, 2, hour) ||
      !Digits(s, 20, 2, minute) || !Digits(s, 23, 2, second)) {
    return bad();
  }
  size_t pos = 25;
  std::chrono::nanoseconds frac{0};
  if (s[pos] == '.' || s[pos] == ',') {
    ++pos;
    const size_t start = pos;
    int64_t ns = 0, scale = 100000000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
    frac = std::chrono::nanoseconds(ns);
  }
  if (pos >= s.size() || s[pos] != ' ') return bad();
  const std::string_view zone = s.substr(pos + 1);
  if (zone.size() < 3 || zone.size() > 5) return bad();
  for (char c : zone)
    if (c < 'A' || c > 'Z') return bad();
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                           std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  const sys_seconds t = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second);
  return time_point_cast<system_clock::duration>(t + frac);
}

VaboObjectLister::VaboObjectLister(std::string bucket, std::string endpoint, internal_trelkit::ClientPtr client,
                                   aws::RetryOptions retry)
    : Bucket_(std::move(bucket)), Endpoint_(std::move(endpoint)), client_(std::move(client)), retry_(retry) {}

cx_common::Status VaboObjectLister::ListCommonPrefixes(const ListArgs& args, const std::string& marker,
                                                       const s3client::ListObjectsOutput& page,
                                                       const cx_logger::Logger& logger) {
  for (const std::string& sub : page.CommonPrefixes) {
    // A prefix that does not reach below the listed one would list the same range again, for ever.
    if (sub.size() <= args.prefix.size() || sub.compare(0, args.prefix.size(), args.prefix) != 0) {
      cx_common::Error e("common prefix \"" + sub + "\" is not below the listed prefix \"" + args.prefix + "\"");
      logger.Error("sub-prefix list failed, abort parent listing", {String("subPrefix", sub), cx_logger::ErrorField(e)});
      return cx_common::Fail(e);
    }
    ListArgs nested = args;
    nested.prefix = sub;
    nested.marker = marker;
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
  if (call.prefix.empty()) call.prefix = call.srcPrefix;

  // The marker of the page being handled: a nested listing starts from it.
  std::string current;
  aws::PageRules rules;
  rules.bucket = Bucket_;
  rules.logFields = {String("platform", "VABO"), String("prefix", call.prefix),
                     String("bucketURL", BucketURLText(Bucket_, Endpoint_))};
  rules.decodeMarkers = false;
  rules.commonPrefixes = [this, &call, &current](const s3client::ListObjectsOutput& page,
                                                 const cx_logger::Logger& logger) {
    return ListCommonPrefixes(call, current, page, logger);
  };
  const std::string prefix = call.prefix;
  aws::PageFetch fetch = [this, &prefix, &current](const cx_common::ContextPtr& ctx,
                                                   const s3client::ListObjectsInput& in,
                                                   const cx_logger::Logger& logger)
      -> cx_common::Result<s3client::ListObjectsOutput> {
    internal_trelkit::BucketGetOptions opt;
    opt.Prefix = prefix;
    opt.Marker = in.marker;
    opt.MaxKeys = static_cast<int>(in.maxKeys);
    current = in.marker;
    auto r = client_->Bucket.Get(ctx, &opt);
    if (!r.ok()) return cx_common::Fail(r.err->ToError());
    return ToPage(std::move(r.Result), prefix, logger);
  };
  return aws::RunPagedListing(call, fetch, rules, retry_);
}

cx_common::Result<std::shared_ptr<VaboObjectLister>> NewVABOLister(const std::string& secretID,
                                                                  const std::string& secretKey,
                                                                  const std::string& bucket,
                                                                  const std::string& endpoint,
                                                                  InnerVaboListerOptions options) {
  if (endpoint.empty() || bucket.empty()) return cx_common::Fail("bucketURL empty && region or bucket empty");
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
