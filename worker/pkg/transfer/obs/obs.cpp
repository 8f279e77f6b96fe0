#include "worker/pkg/transfer/obs/obs.h"

#include "framework/cx_common/date.h"
#include "framework/fennic/curl_transport.h"
#include "framework/fennic/escape.h"
#include "lister/pkg/utils/applog.h"
#include "sources/obs/obs.h"
#include "worker/pkg/transfer/objsource/objsource.h"

namespace worker::transfer::obs {
namespace {

using cx_common::ErrorKind;

constexpr int64_t kDefaultTimeout = 300;
constexpr std::string_view kMetaPrefix = "x-obs-meta-";

}  // namespace

std::pair<HeaderMap, HeaderMap> DealHeader(const fennic::Headers& headers) {
  HeaderMap h;
  const std::string cls = headers.Get("x-obs-storage-class");
  h.Set("StorageClass", cls == "WARM"                  ? "STANDARD_IA"
                        : cls == "COLD"                ? "ARCHIVE"
                        : cls == "INTELLIGENT_TIERING" ? "INTELLIGENT_TIERING"
                                                       : "STANDARD");
  const auto length = downloader::ParseLength(headers.Get("Content-Length"));
  h.Set("ContentLength", std::to_string(length.value_or(0)));
  h.Set("ContentType", headers.Get("Content-Type"));
  for (const char* empty : {"CacheControl", "ContentDisposition", "ContentEncoding"}) h.Set(empty, "");
  h.Set("Expires", headers.Get("x-obs-expiration"));
  const std::string lm = headers.Get("Last-Modified");
  auto when = cx_common::ParseHTTPDate(lm);
  h.Set("LastModified", when ? cx_common::FormatHTTPDate(*when) : lm);
  return {std::move(h), objsource::UserMeta(headers, kMetaPrefix)};
}

cx_common::Result<std::shared_ptr<TransInMem>> New(std::string accessKey, std::string secretKey, std::string endpoint,
                                                   std::string bucket, std::string jobId, Options options) {
  if (!options.counter) return cx_common::Fail(ErrorKind::kInvalidArgument, "obs downloader: no body counter");
  const cx_logger::Logger logger = options.logger ? *options.logger : lister::utils::AppLogger();
  auto [scheme, host] = objsource::SchemeAndHost(endpoint);
  if (host.empty() || bucket.empty()) {
    auto err = cx_common::Error(ErrorKind::kInvalidArgument, "obs endpoint \"" + endpoint + "\" or bucket is empty");
    logger.Error("get client err", {cx_logger::String("jobid", jobId), cx_logger::ErrorField(err)});
    return cx_common::Fail(err);
  }
  const Settings& st = options.settings;
  const int64_t timeout = st.DownloadPartTimeout > 0 ? st.DownloadPartTimeout : kDefaultTimeout;
  fennic::TransportPtr client = options.transport;
  if (!client) {
    const size_t perHost = static_cast<size_t>(st.PerHostMaxIdle > 0 ? st.PerHostMaxIdle : 100);
    fennic::CurlOptions o;
    o.connect_timeout = std::chrono::seconds(timeout);
    o.max_conns_per_host = 2 * perHost;
    o.max_idle_conns_per_host = 2 * perHost;
    o.max_idle_conns = 2 * perHost;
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
    (void)sources::common::SignHeader(req, sources::obs::OBSScheme(), ak, sk,
                                "/" + bucket + "/" + fennic::PercentEncode(key, "/~"), clock->WallNow());
    return cx_common::Ok();
  };
  s.dealHeader = DealHeader;
  s.answerError = [](const fennic::Response& resp, std::string_view body) {
    auto [code, message] = objsource::XmlErrorFields(body);
    if (code.empty()) code = resp.headers.Get("x-obs-error-code");
    return objsource::StatusError("obs", resp.status, code, message);
  };
  s.perFile = true;
  s.metaErrorMessage = "GetObjectMetadata Err";
  s.counter = std::move(options.counter);
  s.logger = logger;
  return std::shared_ptr<TransInMem>(std::make_shared<objsource::Source>(std::move(s)));
}

}  // namespace worker::transfer::obs
