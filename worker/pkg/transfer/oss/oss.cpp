/*
 * Builds the source that reads from OSS on the shared objsource frame. New validates the options,
 * endpoint and bucket name before it makes a client, then sets the URL builder, signer, header
 * translation and error reader, and moves the frame into a Source. DealHeader is kept in that
 * frame and translates the headers of metadata answers, mostly by a plain copy from a table.
 */
#include "worker/pkg/transfer/oss/oss.h"

#include "framework/fennic/curl_transport.h"
#include "sources/oss/oss.h"
#include "worker/pkg/transfer/objsource/objsource.h"
#include "worker/tools/tools.h"

namespace worker::transfer::oss {
namespace {

using cx_common::ErrorKind;

constexpr std::string_view kMetaPrefix = "x-oss-meta-";

}  // namespace

std::pair<HeaderMap, HeaderMap> DealHeader(const fennic::Headers& headers) {
  HeaderMap h;
  const std::string cls = headers.Get("x-oss-storage-class");
  // Only the exact spellings "IA" and "Archive" are mapped; others, such as "ColdArchive" or "ia",
  // become STANDARD.
  h.Set("StorageClass", cls == "IA" ? "STANDARD_IA" : cls == "Archive" ? "ARCHIVE" : "STANDARD");
  static const std::pair<std::string_view, std::string_view> kCopied[] = {
      {"ContentLength", "Content-Length"}, {"ContentType", "Content-Type"},     {"CacheControl", "Cache-Control"},
      {"ContentEncoding", "Content-Encoding"}, {"Expires", "Expires"},       {"LastModified", "Last-Modified"},
      {"Etag", "Etag"},                   {"ContentMd5", "Content-Md5"},       {"Crc64", "X-Oss-Hash-Crc64ecma"},
  };
  // Sets each entry even when the header is missing, so readers find an empty value and not a gap.
  for (const auto& [entry, header] : kCopied) h.Set(entry, headers.Get(header));
  // Kept out of the table because the file name is re-encoded: a blank in it becomes "+" and "é"
  // becomes "%C3%A9".
  h.Set("ContentDisposition", tools::UrlEncodeContentDispositionFilename(headers.Get("Content-Disposition")));
  return {std::move(h), objsource::UserMeta(headers, kMetaPrefix)};
}

cx_common::Result<std::shared_ptr<TransInMem>> New(std::string accessKey, std::string secretKey, std::string endpoint,
                                                   std::string bucket, std::string jobId, Options options) {
  auto s = objsource::Frame("oss", std::move(jobId), options);
  if (!s) return cx_common::Fail(s.error());
  auto [scheme, host] = objsource::SchemeAndHost(endpoint);
  if (host.empty()) return cx_common::Fail(ErrorKind::kInvalidArgument, "oss endpoint \"" + endpoint + "\" names no host");
  // The bucket becomes the first label of the host name below, so it has to pass the service's
  // rule before a URL is built from it.
  if (auto st = sources::oss::CheckBucketName(bucket); !st) {
    s->logger.Error("get client err", {cx_logger::String("jobid", s->jobId), cx_logger::ErrorField(st.error())});
    return cx_common::Fail(st.error());
  }
  const int64_t timeout = objsource::PartTimeoutSeconds(options.settings);
  fennic::TransportPtr client = options.transport;
  // The caller's transport replaces the whole pool, and the timeouts and idle limits below are
  // then not applied.
  if (!client) {
    fennic::CurlOptions o;
    o.connect_timeout = std::chrono::seconds(timeout);
    // One number of seconds, 300 unless set, bounds connecting, a stalled transfer and the life of
    // an idle connection.
    o.low_speed_time = std::chrono::seconds(timeout);
    o.idle_conn_timeout = std::chrono::seconds(timeout);
    o.max_idle_conns = kMaxIdlePerHost;
    o.max_idle_conns_per_host = kMaxIdlePerHost;
    client = fennic::NewCurlTransport(o);
  }
  s->client = std::move(client);
  s->url = objsource::VirtualHostURL(scheme + bucket + "." + host);
  s->sign = objsource::HeaderSigner(sources::oss::OSSScheme(), std::move(accessKey), std::move(secretKey), bucket,
                                    options.clock);
  s->dealHeader = DealHeader;
  s->answerError = objsource::XmlAnswerError("oss");
  // Chunk reads do not wait on the file's own limiters, unlike those of the OBS member.
  s->perFile = false;
  s->metaErrorMessage = "GetObjectDetailedMeta Err";
  return std::shared_ptr<TransInMem>(std::make_shared<objsource::Source>(std::move(*s)));
}

}  // namespace worker::transfer::oss
