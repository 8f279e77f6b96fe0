/*
 * Reads files from USS for a copy job by turning the worker's options into a configured client and
 * the client's answers into the shared source types. New builds the client through NewUpYun and
 * hands it to a Downloader. DownloadMeta takes its slots, sends the HEAD and maps the result with
 * DealHeader, which also records the version that later reads are pinned to. Download and
 * DownloadSample both go through Get, the one place where a GET is put together, while the shared
 * downloader helpers handle slots, attempts and digests.
 */
#include "worker/pkg/transfer/uss/uss.h"

#include "framework/cx_common/codec.h"
#include "framework/cx_common/date.h"
#include "framework/cx_logger/applog.h"
#include "worker/tools/tools.h"

namespace worker::transfer::uss {
namespace {

using cx_common::ErrorKind;

// The zone comes from the host, so the text varies between workers while the instant does not:
// 1600000000 reads 12:26:40 UTC on one host and 20:26:40 CST on a host in Shanghai.
std::string LocalRFC1123(cx_common::WallTime t) {
  return cx_common::FormatLayout(t, "%a, %d %b %Y %H:%M:%S %Z", cx_common::Zone::kLocal);
}

}  // namespace

// The config is taken by value because its host table may be changed below before it moves into
// the client.
std::shared_ptr<upyun::UpYun> NewUpYun(upyun::UpYunConfig config, const Options& options) {
  upyun::ClientOptions co;
  co.transport = options.transport;
  co.followRedirects = false;
  // A whole file travels in one GET, so no bound on the whole request: the part time-out bounds
  // the time without a byte instead.
  co.lowSpeedBytes = 1;
  // Together with the one-byte limit this ends a transfer that has moved nothing for the part
  // time-out, while a slow but steady one may run as long as it needs.
  co.lowSpeedTime = s3::PartTimeout(options.settings);
  co.logger = options.logger;
  // Only the entry for the REST host is replaced; other hosts in the config stay as given.
  if (!options.endpoint.empty()) config.Hosts[std::string(upyun::kRestHost)] = "http://" + options.endpoint;
  return std::make_shared<upyun::UpYun>(std::move(config), std::move(co));
}

SourceMeta DealHeader(const upyun::FileInfo& info) {
  SourceMeta out;
  out.header.Set("StorageClass", "STANDARD");
  out.header.Set("ContentLength", std::to_string(info.Size));
  out.header.Set("ContentType", info.ContentType);
  // These entries are present with an empty value, which Has tells apart from a missing entry.
  for (const char* empty : {"CacheControl", "ContentDisposition", "ContentEncoding", "Expires"}) out.header.Set(empty, "");
  // Without a time the header shows WallTime's zero value, but the version below stays unset, so
  // no later read is pinned to that made-up date.
  out.header.Set("LastModified", LocalRFC1123(info.Time.value_or(cx_common::WallTime{})));
  // The destination checks the single upload against this digest, so only a whole MD5 goes.
  if (auto md5 = tools::DecodeHexOrBase64(info.MD5); md5 && (md5->empty() || md5->size() == 16)) {
    // 32 hex digits or 24 Base64 characters both decode to 16 bytes and are written as Base64.
    // "abcd" is valid hex for only two bytes and gets no entry, while an empty MD5 gets an empty
    // one.
    out.header.Set("ContentMd5", cx_common::EncodeBase64(*md5));
  }
  for (const auto& [key, value] : info.Meta) {
    // The prefix is cut off by length and not compared, so each key in info.Meta has to carry it.
    // The bare prefix "x-upyun-meta-" leaves an empty name and is skipped.
    const std::string name = key.substr(upyun::kMetaPrefix.size());
    if (!name.empty()) out.meta.Set(std::string(kUserMetaPrefix) + name, value);
  }
  out.size = info.Size;
  // The service names no entity tag in its file information: its reads are pinned by the time.
  if (info.Time) out.version.lastModified = cx_common::FormatHTTPDate(*info.Time);
  return out;
}

// The bucket is copied into the client's config and options go in by reference, because both are
// moved into the Downloader afterwards. Keep that order when changing this.
cx_common::Result<std::shared_ptr<Downloader>> New(std::string oprator, std::string password, std::string bucket,
                                                   std::string cdnDomain, std::string jobId, Options options) {
  if (!options.counter) return cx_common::Fail(ErrorKind::kInvalidArgument, "uss downloader: no body counter");
  if (!cdnDomain.starts_with("http")) cdnDomain = "http://" + cdnDomain;
  auto client = NewUpYun({bucket, std::move(oprator), std::move(password), "", {}, ""}, options);
  return std::make_shared<Downloader>(std::move(client), std::move(jobId), std::move(cdnDomain), std::move(bucket),
                                      std::move(options));
}

// logger_ is built from options_ and not from the parameter, which has been moved from by then.
// This needs options_ to stay declared before logger_ in the class.
Downloader::Downloader(std::shared_ptr<upyun::UpYun> client, std::string jobId, std::string cdnDomain,
                       std::string bucket, Options options)
    : upyun_(std::move(client)),
      jobId_(std::move(jobId)),
      cdnDomain_(std::move(cdnDomain)),
      bucket_(std::move(bucket)),
      options_(std::move(options)),
      logger_(options_.logger ? *options_.logger : cx_logger::AppLogger()) {}

// Makes one attempt and leaves repeating to the callers. A set pin adds a condition header, so a
// file changed since its metadata was read is not mixed into the copy. The client's result is
// repacked as a fennic::Response for the shared helpers, with its body still open.
cx_common::Result<fennic::Response> Downloader::Get(const cx_common::ContextPtr& ctx, const std::string& path,
                                                    std::optional<std::string> range, const SourceVersion& pin,
                                                    const cx_logger::Logger& log) const {
  upyun::GetObjectConfig cfg;
  cfg.Path = path;
  if (range) cfg.Headers["Range"] = *range;
  if (auto c = downloader::VersionCondition(pin)) cfg.Headers[c->first] = c->second;
  auto got = upyun_->GetBody(ctx, cfg);
  if (!got) {
    log.Error("upyun.GetBody", {cx_logger::ErrorField(got.error())});
    return cx_common::Fail(got.error());
  }
  fennic::Response resp;
  resp.status = got->status;
  resp.headers = std::move(got->headers);
  resp.body = std::move(got->body);
  return resp;
}

cx_common::Result<SourceMeta> Downloader::DownloadMeta(const cx_common::ContextPtr& ctx, const Task& task,
                                                       tokenbucket::TokenBucket& qpsLimiter) {
  const cx_logger::Logger log = downloader::FileLogger(logger_, jobId_, task);
  return downloader::Guarded<SourceMeta>(log, "DownloadMeta panic", [&]() -> cx_common::Result<SourceMeta> {
    // Slots come before the HEAD, so a wait that fails ends here and sends nothing.
    if (auto st = downloader::TakeMetaSlots(ctx, qpsLimiter); !st) return cx_common::Fail(st.error());
    auto info = upyun_->GetInfo(ctx, task.FilePath);
    if (!info) {
      log.Error("GetInfo Err", {cx_logger::ErrorField(info.error())});
      return cx_common::Fail(info.error());
    }
    SourceMeta out = DealHeader(*info);
    downloader::LogMetaSuccess(log, out);
    return out;
  });
}

cx_common::Result<fennic::BodyReaderPtr> Downloader::Download(const cx_common::ContextPtr& ctx, const Task& task,
                                                              TaskChunkNode& tn, tokenbucket::TokenBucket& qpsLimiter) {
  const cx_logger::Logger log = downloader::ChunkLogger(logger_, jobId_, task, tn);
  return downloader::Guarded<fennic::BodyReaderPtr>(log, "Download panic", [&]() -> cx_common::Result<fennic::BodyReaderPtr> {
    // No Range for a whole-file read (End 0).
    const std::optional<std::string> range = ChunkRange(tn);
    downloader::ReadRules rules{true, nullptr, ""};
    auto resp = downloader::ReadChunk(ctx, tn, qpsLimiter, log, rules,
                                      [&]() -> std::expected<downloader::ReadAttempt, downloader::Refusal> {
                                        // ReadChunk gets a function and not a response, so that
                                        // each attempt sends a new GET with the same range and
                                        // pin. The captures are references to locals of this call.
                                        return downloader::ReadAttempt{[&] { return Get(ctx, task.FilePath, range, task.Version, log); }};
                                      });
    if (!resp) return cx_common::Fail(resp.error());
    // Only a successful read reaches the counter, which takes over the body; the caller then reads
    // the bytes through the returned reader.
    return options_.counter(ctx, tn, std::move(resp->body));
  });
}

cx_common::Result<std::vector<std::string>> Downloader::DownloadSample(const cx_common::ContextPtr& ctx,
                                                                       const Task& task,
                                                                       tokenbucket::TokenBucket& qpsLimiter,
                                                                       const std::vector<std::string>& ranges) {
  const cx_logger::Logger log = downloader::FileLogger(logger_, jobId_, task);
  return downloader::SampleDigests(ctx, qpsLimiter, task, ranges, [&](const std::string& range) {
    // A range such as "0-3" becomes "bytes=0-3". The pin is the same as for the copy, so the
    // digests describe the version that was copied.
    return Get(ctx, task.FilePath, "bytes=" + range, task.Version, log);
  });
}

}  // namespace worker::transfer::uss
