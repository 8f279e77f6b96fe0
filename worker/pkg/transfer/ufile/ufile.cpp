/*
 * Reads objects of a ufile bucket for the transfer pipeline: metadata by a HEAD signed in its
 * Authorization header, bytes and samples by GETs on a signed URL that expires. Each public read
 * first builds a Request, which checks and trims the configuration, and then goes through the one
 * transport made in New. Chunk and sample reads carry the version held in the task as a condition,
 * so that they concern the same object version. Pacing, retries and sample digests are left to the
 * shared downloader core.
 */
#include "worker/pkg/transfer/ufile/ufile.h"

#include "framework/cx_logger/applog.h"
#include "sources/s3/s3client.h"
#include "sources/ufile/ufile.h"

namespace worker::transfer::ufile {
namespace {

namespace s3c = sources::s3;
namespace sign = sources::common;
using cx_common::ErrorKind;
using cx_logger::String;

// Blanks inside the text stay: " a b\n" has b = 1 and e = 3, so three characters are kept. Text of
// blanks alone gives an empty string.
std::string TrimBlank(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::string_view ReasonText(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace

// Signs the method, the date or expiry, and the resource path with HMAC-SHA1. The key enters the
// resource as it is, while FileURL encodes it for the URL. Since the method is signed too, a
// signature made for GET does not fit a HEAD.
std::string Signature(const Config& cfg, std::string_view method, std::string_view dateOrExpires, std::string_view key) {
  const std::string resource = "/" + cfg.BucketName + "/" + std::string(key);
  // A private URL's expiry stands where a request's Date would.
  fennic::Headers lines;
  if (!dateOrExpires.empty()) lines.Set("Date", std::string(dateOrExpires));
  const auto scheme = sources::ufile::UFileScheme();
  return sign::Base64(sign::HmacSha1(
      cfg.PrivateKey, sign::HeaderStringToSign(method, lines, scheme.headerPrefixes, resource)));
}

// Works on a copy, so the caller's configuration keeps its blanks; the two keys are not trimmed.
// New does not run this check, so a blank bucket or host shows up as an error of the first read.
cx_common::Result<Request> Request::Make(const Config& cfg) {
  Config c = cfg;
  c.BucketName = TrimBlank(c.BucketName);
  c.FileHost = TrimBlank(c.FileHost);
  if (c.BucketName.empty() || c.FileHost.empty()) {
    return cx_common::Fail(ErrorKind::kInvalidArgument, std::string(kNoBucketOrHost));
  }
  return Request(std::move(c));
}

std::string Request::FileURL(const std::string& key) const {
  return "http://" + cfg_.BucketName + "." + cfg_.FileHost + "/" + s3c::UriEncode(key, true);
}

std::string Request::PrivateURL(const std::string& key, cx_common::WallTime expires) const {
  // Whole seconds, with any fraction cut off. The same string is signed and sent as Expires; if
  // the two differed, the signature would not match.
  const std::string exp =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count());
  // Base64 can hold '+', '/' and '=', which have meanings of their own in a query, so the
  // signature is encoded as well.
  return FileURL(key) + "?UCloudPublicKey=" + s3c::UriEncode(cfg_.PublicKey, false) +
         "&Signature=" + s3c::UriEncode(Signature(cfg_, "GET", exp, key), false) + "&Expires=" + exp;
}

// The date is signed as empty, which agrees with DownloadMeta setting no Date header on its
// request.
std::string Request::HeadAuthorization(const std::string& key) const {
  return "UCloud " + cfg_.PublicKey + ":" + Signature(cfg_, "HEAD", "", key);
}

// A status that ReasonText does not list leaves the reason blank, but the number is still in the
// text.
std::string RemoteResponseError(int status) {
  return "Remote response code is " + std::to_string(status) + " - " + std::string(ReasonText(status)) +
         " not 2xx call DumpResponse(true) show details";
}

cx_common::Result<std::shared_ptr<Downloader>> New(std::string accessKey, std::string secretKey, std::string fileHost,
                                                   std::string bucket, std::string jobId, s3::Options options) {
  // Download calls the counter without testing it, so its absence is refused here.
  if (!options.counter) return cx_common::Fail(ErrorKind::kInvalidArgument, "ufile downloader: no body counter");
  // The bucket goes in before the host here, the reverse of the parameter order; both are strings,
  // so the compiler would not notice a swap.
  Config cfg{std::move(accessKey), std::move(secretKey), std::move(bucket), std::move(fileHost)};
  // Must come before the next statement, which moves `cfg` and `options` away.
  auto client = s3::SourceTransport(options, TrimBlank(cfg.FileHost), s3::Redirects::kAnswered);
  return std::make_shared<Downloader>(std::move(cfg), std::move(jobId), std::move(client), std::move(options));
}

// logger_ is set from the member options_, since the parameter has been moved from; options_ must
// therefore stay declared before logger_ in the class.
Downloader::Downloader(Config cfg, std::string jobId, fennic::TransportPtr client, s3::Options options)
    : cfg_(std::move(cfg)),
      jobId_(std::move(jobId)),
      client_(std::move(client)),
      options_(std::move(options)),
      logger_(options_.logger ? *options_.logger : cx_logger::AppLogger()) {}

// Returns an answer of any status as a success. Download checks the status itself, and
// DownloadSample leaves that to the core. An empty range asks for the whole object.
cx_common::Result<fennic::Response> Downloader::Get(const std::string& url, const std::string& range,
                                                    const SourceVersion& pin) const {
  fennic::Request req;
  req.url = url;
  req.headers.Set("Accept-Encoding", "identity");  // the bytes as stored, never recompressed
  if (!range.empty()) req.headers.Set("Range", range);
  downloader::AddVersionCondition(req.headers, pin);
  req.timeouts.total = s3::PartTimeout(options_.settings);
  return client_->Send(std::move(req));
}

cx_common::Result<SourceMeta> Downloader::DownloadMeta(const cx_common::ContextPtr& ctx, const Task& task,
                                                       tokenbucket::TokenBucket& qpsLimiter) {
  const cx_logger::Logger log = downloader::FileLogger(logger_, jobId_, task);
  return downloader::Guarded<SourceMeta>(log, "DownloadMeta panic", [&]() -> cx_common::Result<SourceMeta> {
    auto r = Request::Make(cfg_);
    if (!r) return cx_common::Fail(r.error());
    // Taken after the configuration check, so a request that cannot be built uses up no slots.
    if (auto st = downloader::TakeMetaSlots(ctx, qpsLimiter); !st) return cx_common::Fail(st.error());
    fennic::Request req;
    req.method = "HEAD";
    req.url = r->FileURL(task.FilePath);
    req.ctx = ctx;
    req.headers.Set("Authorization", r->HeadAuthorization(task.FilePath));
    req.timeouts.total = s3::PartTimeout(options_.settings);
    auto resp = client_->Send(std::move(req));
    // Turns an unwanted answer, a redirect such as 302 included, into an error that keeps its
    // status, so that it shares the logging and return below with transport failures.
    if (resp && (resp->status < 200 || resp->status > 226)) {
      resp = cx_common::Fail(cx_common::Error::Peer(resp->status, RemoteResponseError(resp->status)));
    }
    if (!resp) {
      log.Error("HeadFile err", {cx_logger::ErrorField(resp.error())});
      return cx_common::Fail(resp.error());
    }
    resp->body.reset();
    const fennic::Headers& h = resp->headers;
    SourceMeta out;
    out.version = downloader::VersionOf(h);
    // Only the exact value "IA" maps to STANDARD_IA; any other value, or no header, is recorded as
    // STANDARD.
    out.header.Set("StorageClass", h.Get("x-ufile-storage-class") == "IA" ? "STANDARD_IA" : "STANDARD");
    static constexpr std::pair<std::string_view, std::string_view> kCopied[] = {
        {"ContentLength", "Content-Length"}, {"ContentType", "Content-Type"}, {"CacheControl", "Cache-Control"},
        {"ContentDisposition", "Content-Disposition"}, {"ContentEncoding", "Content-Encoding"},
        {"Expires", "Expires"}, {"LastModified", "Last-Modified"},
    };
    for (const auto& [entry, header] : kCopied) out.header.Set(entry, h.Get(header));
    // Has only `out` to work from, so it must follow the loop that fills in ContentLength.
    if (auto st = downloader::SizeFromContentLength(out); !st) {
      log.Error("HeadFile err", {cx_logger::ErrorField(st.error())});
      return cx_common::Fail(st.error());
    }
    downloader::LogMetaSuccess(log, out);
    return out;
  });
}

cx_common::Result<fennic::BodyReaderPtr> Downloader::Download(const cx_common::ContextPtr& ctx, const Task& task,
                                                              TaskChunkNode& tn, tokenbucket::TokenBucket& qpsLimiter) {
  const cx_logger::Logger log = downloader::ChunkLogger(logger_, jobId_, task, tn);
  return downloader::Guarded<fennic::BodyReaderPtr>(log, "Download panic", [&]() -> cx_common::Result<fennic::BodyReaderPtr> {
    auto r = Request::Make(cfg_);
    if (!r) return cx_common::Fail(r.error());
    // Built once, outside the attempt, so repeated attempts share one URL and one expiry.
    const std::string url = r->PrivateURL(task.FilePath, cx_common::SystemClock()->WallNow() + kPrivateURLValidity);
    log.Info("Download privateURL", {String("url", downloader::UrlForLog(url))});
    // A chunk without a range gives an empty string, and Get then sends no Range header.
    const std::string range = ChunkRange(tn).value_or("");
    // A status answer is final: the private URL will not be answered otherwise a moment later.
    downloader::ReadRules rules{true, [](const cx_common::Error& e) { return !e.Is(ErrorKind::kPeerStatus); }};
    auto resp = downloader::ReadChunk(
        ctx, tn, qpsLimiter, log, rules, [&]() -> std::expected<downloader::ReadAttempt, downloader::Refusal> {
          // The attempt refers to `url` and `range` on this frame, so it must not be kept beyond
          // the ReadChunk call.
          return downloader::ReadAttempt{[&]() -> cx_common::Result<fennic::Response> {
            auto got = Get(url, range, task.Version);
            // A 412, for example, becomes the peer error "download error: 412 Precondition
            // Failed", which the rule above does not retry. A transport failure passes through
            // unchanged and may be tried again.
            if (got && got->status != 200 && got->status != 206) {
              const std::string line = std::to_string(got->status) + " " + std::string(ReasonText(got->status));
              return cx_common::Fail(cx_common::Error::Peer(got->status, "download error: " + line));
            }
            return got;
          }};
        });
    if (!resp) return cx_common::Fail(resp.error());
    return options_.counter(ctx, tn, std::move(resp->body));
  });
}

cx_common::Result<std::vector<std::string>> Downloader::DownloadSample(const cx_common::ContextPtr& ctx,
                                                                       const Task& task,
                                                                       tokenbucket::TokenBucket& qpsLimiter,
                                                                       const std::vector<std::string>& ranges) {
  auto r = Request::Make(cfg_);
  if (!r) return cx_common::Fail(r.error());
  // One URL serves all the ranges, so the whole sampling has to fit within kPrivateURLValidity.
  // Ranges come without their unit: "0-99" is sent as "bytes=0-99".
  const std::string url = r->PrivateURL(task.FilePath, cx_common::SystemClock()->WallNow() + kPrivateURLValidity);
  // Each answer is judged by the core: an error page is a failed sample, not a digest to compare.
  return downloader::SampleDigests(ctx, qpsLimiter, task, ranges,
                                   [&](const std::string& range) { return Get(url, "bytes=" + range, task.Version); });
}

}  // namespace worker::transfer::ufile
