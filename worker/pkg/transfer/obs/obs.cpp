/*
 * Builds the source that reads from OBS out of the shared objsource parts. New checks the options,
 * endpoint and bucket, then fills the frame with a transport, a URL builder, a signer and the two
 * OBS-specific readers, DealHeader and the error reader, and moves it into a Source. DealHeader
 * runs later, on metadata answers, and turns their headers into the entry names and storage
 * classes that the pipeline works with.
 */
#include "worker/pkg/transfer/obs/obs.h"

#include "framework/cx_common/date.h"
#include "framework/fennic/curl_transport.h"
#include "sources/obs/obs.h"
#include "worker/pkg/transfer/objsource/objsource.h"

namespace worker::transfer::obs {
namespace {

using cx_common::ErrorKind;

constexpr std::string_view kMetaPrefix = "x-obs-meta-";

}  // namespace

std::pair<HeaderMap, HeaderMap> DealHeader(const fennic::Headers& headers) {
  HeaderMap h;
  const std::string cls = headers.Get("x-obs-storage-class");
  // The match is exact and case-sensitive: "WARM" gives STANDARD_IA, but "warm", an unknown class
  // or no header gives STANDARD.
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
  // A date that does not parse is handed on as it came, so the entry then keeps the service's own
  // text.
  h.Set("LastModified", when ? cx_common::FormatHTTPDate(*when) : lm);
  return {std::move(h), objsource::UserMeta(headers, kMetaPrefix)};
}

cx_common::Result<std::shared_ptr<TransInMem>> New(std::string accessKey, std::string secretKey, std::string endpoint,
                                                   std::string bucket, std::string jobId, Options options) {
  auto s = objsource::Frame("obs", std::move(jobId), options);
  if (!s) return cx_common::Fail(s.error());
  auto [scheme, host] = objsource::SchemeAndHost(endpoint);
  if (host.empty() || bucket.empty()) {
    auto err = cx_common::Error(ErrorKind::kInvalidArgument, "obs endpoint \"" + endpoint + "\" or bucket is empty");
    // Reads the job id from the frame because the parameter was moved into it above.
    s->logger.Error("get client err", {cx_logger::String("jobid", s->jobId), cx_logger::ErrorField(err)});
    return cx_common::Fail(err);
  }
  const Settings& st = options.settings;
  const int64_t timeout = objsource::PartTimeoutSeconds(st);
  fennic::TransportPtr client = options.transport;
  // A transport given in the options is used as it is, and none of the connection limits below
  // apply to it.
  if (!client) {
    // Zero or a negative value counts as 100. All three limits are twice the number: a setting of
    // 50 allows 100 connections, the default 200.
    const size_t perHost = static_cast<size_t>(st.PerHostMaxIdle > 0 ? st.PerHostMaxIdle : 100);
    fennic::CurlOptions o;
    o.connect_timeout = std::chrono::seconds(timeout);
    o.max_conns_per_host = 2 * perHost;
    o.max_idle_conns_per_host = 2 * perHost;
    o.max_idle_conns = 2 * perHost;
    client = fennic::NewCurlTransport(o);
  }
  s->client = std::move(client);
  s->url = objsource::VirtualHostURL(scheme + bucket + "." + host);
  // The keys are moved into the signer and are no longer usable here; the bucket is passed
  // separately because it is part of the signed resource.
  s->sign = objsource::HeaderSigner(sources::obs::OBSScheme(), std::move(accessKey), std::move(secretKey), bucket,
                                    options.clock);
  s->dealHeader = DealHeader;
  s->answerError = objsource::XmlAnswerError("obs", "x-obs-error-code");
  // Makes chunk reads pass the file's own limiters, which ProduceChunkNode shares among all chunks
  // of one file.
  s->perFile = true;
  s->metaErrorMessage = "GetObjectMetadata Err";
  return std::shared_ptr<TransInMem>(std::make_shared<objsource::Source>(std::move(*s)));
}

}  // namespace worker::transfer::obs
