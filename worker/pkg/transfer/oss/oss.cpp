#include "worker/pkg/transfer/oss/oss.h"

#include "framework/fennic/curl_transport.h"
#include "framework/fennic/escape.h"
#include "lister/pkg/utils/applog.h"
#include "sources/oss/oss.h"
#include "worker/pkg/transfer/objsource/objsource.h"
#include "worker/tools/tools.h"

namespace worker::transfer::oss {
namespace {

using cx_common::ErrorKind;

constexpr int64_t kDefaultTimeout = 300;
constexpr std::string_view kMetaPrefix = "x-oss-meta-";

}  // namespace

std::pair<HeaderMap, HeaderMap> DealHeader(const fennic::Headers& headers) {
  HeaderMap h;
  const std::string cls = headers.Get("x-oss-storage-class");
  h.Set("StorageClass", cls == "IA" ? "STANDARD_IA" : cls == "Archive" ? "ARCHIVE" : "STANDARD");
  static const std::pair<std::string_view, std::string_view> kCopied[] = {
      {"ContentLength", "Content-Length"}, {"ContentType", "Content-Type"},     {"CacheControl", "Cache-Control"},
      {"ContentEncoding", "Content-Encoding"}, {"Expires", "Expires"},       {"LastModified", "Last-Modified"},
      {"Etag", "Etag"},                   {"ContentMd5", "Content-Md5"},       {"Crc64", "X-Oss-Hash-Crc64ecma"},
  };
  for (const auto& [entry, header] : kCopied) h.Set(entry, headers.Get(header));
  h.Set("ContentDisposition", tools::UrlEncodeContentDispositionFilename(headers.Get("Content-Disposition")));
  return {std::move(h), objsource::UserMeta(headers, kMetaPrefix)};
}

cx_common::Result<std::shared_ptr<TransInMem>> New(std::string accessKey, std::string secretKey, std::string endpoint,
                                                   std::string bucket, std::string jobId, Options options) {
  if (!options.counter) return cx_common::Fail(ErrorKind::kInvalidArgument, "oss downloader: no body counter");
  const cx_logger::Logger logger = options.logger ? *options.logger : lister::utils::AppLogger();
  auto [scheme, host] = objsource::SchemeAndHost(endpoint);
  if (host.empty()) return cx_common::Fail(ErrorKind::kInvalidArgument, "oss endpoint \"" + endpoint + "\" names no host");
  if (auto st = sources::oss::CheckBucketName(bucket); !st) {
    logger.Error("get client err", {cx_logger::String("jobid", jobId), cx_logger::ErrorField(st.error())});
    return cx_common::Fail(st.error());
  }
  const int64_t timeout = options.settings.DownloadPartTimeout > 0 ? options.settings.DownloadPartTimeout : kDefaultTimeout;
  fennic::TransportPtr client = options.transport;
  if (!client) {
    fennic::CurlOptions o;
    o.connect_timeout = std::chrono::seconds(timeout);
    o.low_speed_time = std::chrono::seconds(timeout);
    o.idle_conn_timeout = std::chrono::seconds(timeout);
    o.max_idle_conns = kMaxIdlePerHost;
    o.max_idle_conns_per_host = kMaxIdlePerHost;
    client = fennic::NewCurlTransport(o);
  }
  objsource::Service s;
  s.jobId = std::move(jobId);
  s.client = std::move(client);
  s.url = [base = scheme + bucket + "." + host](const std::string& key) {
    return base + "/" + fennic::PercentEncode(key, "/");
  };
  s.sign = [ak = std::move(accessKey), sk = std::move(secretKey), bucket,
            clock = cx_common::OrSystemClock(options.clock)](fennic::Request& req, const std::string& key) {
    // The signed resource names the key as it is, not as the URL escapes it.
    (void)sources::common::SignHeader(req, sources::oss::OSSScheme(), ak, sk, "/" + bucket + "/" + key, clock->WallNow());
    return cx_common::Ok();
  };
  s.dealHeader = DealHeader;
  s.answerError = [](const fennic::Response& resp, std::string_view body) {
    auto [code, message] = objsource::XmlErrorFields(body);
    return objsource::StatusError("oss", resp.status, code, message);
  };
  s.perFile = false;
  s.metaErrorMessage = "GetObjectDetailedMeta Err";
  s.counter = std::move(options.counter);
  s.logger = logger;
  return std::shared_ptr<TransInMem>(std::make_shared<objsource::Source>(std::move(s)));
}

}  // namespace worker::transfer::oss
