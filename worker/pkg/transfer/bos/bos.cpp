/*
 * Sets up a reader for BOS objects without a class of its own. New takes a frame from objsource,
 * fills in the client, the URL builder, the signer, the header mapping and the error reader, and
 * moves it into an objsource::Source that calls them. The frame has to come first, since the key
 * check already logs through it.
 */
#include "worker/pkg/transfer/bos/bos.h"

#include "framework/cx_common/json.h"
#include "sources/bos/bos.h"
#include "worker/pkg/transfer/downloader/redirect.h"
#include "worker/pkg/transfer/objsource/objsource.h"

namespace worker::transfer::bos {
namespace {

using cx_common::ErrorKind;

constexpr std::string_view kMetaPrefix = "x-bce-meta-";

}  // namespace

std::pair<HeaderMap, HeaderMap> DealHeader(const fennic::Headers& headers) {
  HeaderMap h;
  const std::string cls = headers.Get("x-bce-storage-class");
  // A missing class and "COLD" both become "STANDARD"; other classes keep the service's own name.
  h.Set("StorageClass", cls.empty() || cls == "COLD" ? "STANDARD" : cls);
  h.Set("ContentLength", std::to_string(downloader::ParseLength(headers.Get("Content-Length")).value_or(0)));
  static const std::pair<std::string_view, std::string_view> kCopied[] = {
      {"ContentType", "Content-Type"},        {"CacheControl", "Cache-Control"}, {"ContentDisposition", "Content-Disposition"},
      {"ContentEncoding", "Content-Encoding"}, {"Expires", "Expires"},           {"LastModified", "Last-Modified"},
      {"ContentMd5", "Content-MD5"},
  };
  // Set without a test for emptiness, unlike the Azure mapping, which leaves out empty entries of
  // this kind.
  for (const auto& [entry, header] : kCopied) h.Set(entry, headers.Get(header));
  return {std::move(h), objsource::UserMeta(headers, kMetaPrefix)};
}

cx_common::Result<std::shared_ptr<TransInMem>> New(std::string accessKey, std::string secretKey, std::string region,
                                                   std::string bucket, std::string jobId, Options options) {
  auto s = objsource::Frame("bos", std::move(jobId), options);
  if (!s) return cx_common::Fail(s.error());
  const std::string endpoint = region + "." + std::string(sources::bos::kServiceDomain);
  // True when exactly one key is missing. With both empty the job goes on and its requests are
  // left unsigned.
  if (accessKey.empty() != secretKey.empty()) {
    const cx_common::Error err(ErrorKind::kInvalidArgument,
                               "init bos client fail, err: " + std::string(accessKey.empty() ? "access key" : "secret key") +
                                   " is empty while the other is given");
    s->logger.Error("get client err", {cx_logger::String("jobid", s->jobId), cx_logger::ErrorField(err)});
    return cx_common::Fail(err);
  }
  const int64_t timeout = objsource::PartTimeoutSeconds(options.settings);
  fennic::TransportPtr client = options.transport;
  if (!client) {
    // The timeout is captured by value because the callback may run after New has returned.
    client = downloader::NewGuardedClient({[timeout](fennic::SecParams& p) { p.ConfTimeout = std::chrono::seconds(timeout); }});
  }
  s->client = std::move(client);
  s->url = objsource::VirtualHostURL("https://" + bucket + "." + endpoint);
  if (!accessKey.empty()) {
    // The keys move into the callback, so nothing below may read them. The clock is chosen once
    // but read for each request, so every signature carries the time of its own signing.
    s->sign = [ak = std::move(accessKey), sk = std::move(secretKey),
              clock = cx_common::OrSystemClock(options.clock)](fennic::Request& req, const std::string&) {
      (void)sources::bos::SignBce(req, ak, sk, clock->WallNow());
      return cx_common::Ok();
    };
  }
  s->dealHeader = DealHeader;
  s->answerError = [](const fennic::Response& resp, std::string_view body) {
    std::string code, message;
    // A body that is not JSON, is not an object, or holds a "code" that is no string makes the
    // library throw. What was read before that stays, and the status is reported in either case.
    try {
      if (!body.empty()) {
        const auto j = nlohmann::json::parse(body);
        code = j.value("code", "");
        message = j.value("message", "");
      }
    } catch (const std::exception&) {
      // Not the service's error document: the status alone says what happened.
    }
    return objsource::StatusError("bos", resp.status, code, message);
  };
  s->perFile = true;
  s->metaErrorMessage = "GetObjectMeta Err";
  return std::shared_ptr<TransInMem>(std::make_shared<objsource::Source>(std::move(*s)));
}

}  // namespace worker::transfer::bos
