/*
 * Reads objects for one job through a client that signs with the job's credentials. New settles
 * the endpoint, the transport stack and the limits once, and the Downloader it returns only reads
 * these afterwards. DownloadMeta takes its slots, sends a HEAD and turns the answer's headers into
 * a SourceMeta. Download and DownloadSample leave pacing and repetition to the shared downloader
 * helpers and give them Get as the single request to run; Download then wraps the body in the
 * job's counter.
 */
#include "worker/pkg/transfer/innervabo/downloader.h"

#include "framework/cx_logger/applog.h"
#include "worker/pkg/loadmanager/metrics.h"
#include "worker/pkg/ruvo/clients.h"
#include "worker/pkg/transfer/downloader/core.h"
#include "worker/pkg/transfer/innervabo/settings.h"
#include "worker/pkg/transfer/vabo/header.h"

namespace worker::transfer::innervabo {
namespace {

using cx_common::ErrorKind;
using cx_logger::String;

// In seconds.
constexpr int64_t kDefaultTimeout = 300;

}  // namespace

cx_common::Result<std::shared_ptr<Downloader>> New(std::string secretId, std::string secretKey, std::string endpoint,
                                                   std::string bucket, std::string jobId, Options options) {
  // Download calls the counter without testing it, and calling an empty std::function throws, so
  // its absence is refused up front.
  if (!options.counter) return cx_common::Fail(ErrorKind::kInvalidArgument, "internal vabo downloader: no body counter");
  const cx_logger::Logger log = options.logger ? *options.logger : cx_logger::AppLogger();
  auto settings = EndpointSettings(options.userConfigPath, secretId, secretKey, bucket, endpoint, log);
  if (!settings) return cx_common::Fail(settings.error());
  // Done before the cast to size_t below, where a negative count would turn into a huge one.
  if (options.PerHostMaxIdle < 1) options.PerHostMaxIdle = 100;
  const int64_t secs = options.DownloadPartTimeout > 0 ? options.DownloadPartTimeout : kDefaultTimeout;
  trelkit::HttpClient http;
  fennic::TransportPtr inner =
      options.transport ? options.transport : ruvo::NewPooledTransport(static_cast<size_t>(options.PerHostMaxIdle));
  // The settings file's keys sign nothing: the job's own credentials do.
  http.Transport = internal_trelkit::NewAuthorizationTransport(secretId, secretKey, std::move(inner));
  http.FollowRedirects = false;
  http.Timeouts.total = std::chrono::seconds(secs);
  internal_trelkit::Config conf;
  conf.EnableCRC = true;
  conf.RequestBodyClose = false;
  conf.RetryOpt = internal_trelkit::RetryOptions{.Count = 3, .Interval = std::chrono::milliseconds(0), .StatusCode = {}};
  auto client = internal_trelkit::NewClient(std::move(http), *std::move(settings), conf);
  // The constructor is private and open to New as a friend, which std::make_shared is not; hence
  // the plain new.
  return std::shared_ptr<Downloader>(new Downloader(std::move(jobId), std::move(options), std::move(client)));
}

// The parameter `options` is moved from by the time logger_ is set, so logger_ reads the member
// options_. This relies on options_ being declared before logger_ in the class.
Downloader::Downloader(std::string jobId, Options options, internal_trelkit::ClientPtr client)
    : jobId_(std::move(jobId)),
      options_(std::move(options)),
      logger_(options_.logger ? *options_.logger : cx_logger::AppLogger()),
      client_(std::move(client)) {}

// The same judgement that Download puts into its ReadRules, so a caller's retries and the chunk
// reader's agree.
bool Downloader::CheckErrorCanRetry(const std::optional<cx_common::Error>& err) { return vabo::CheckErrorCanRetry(err); }

cx_common::Result<SourceMeta> Downloader::DownloadMeta(const cx_common::ContextPtr& ctx, const Task& task,
                                                       tokenbucket::TokenBucket& qpsLimiter) {
  const cx_logger::Logger log = logger_.With(
      {String("jobId", jobId_), cx_logger::Int("fragId", task.FragId), String("filePath", task.FilePath)});
  // A failure here returns before the HEAD is sent, so it is not counted as one.
  if (auto st = downloader::TakeMetaSlots(ctx, qpsLimiter); !st) return cx_common::Fail(st.error());
  // A null context is allowed and replaced by the background one.
  auto head = client_->Object.Head(ctx ? ctx : cx_common::Background(), task.FilePath);
  // Counted before the result is looked at, so a failed HEAD counts too.
  if (options_.countHead) {
    options_.countHead(jobId_);
  } else {
    loadmanager::UpdateJobSrcHeadTimes(jobId_);
  }
  // A success that carries a null pointer is turned into an error, so that the code below may
  // dereference the answer.
  if (head && !*head) head = cx_common::Fail(ErrorKind::kInternal, "storage client gave no answer");
  if (!head) {
    log.Error("DownloadMeta Error", {cx_logger::ErrorField(head.error())});
    return cx_common::Fail(head.error());
  }
  (*head)->Body.reset();
  auto meta = vabo::DealHeader((*head)->Header, vabo::HeadForm::kInternal);
  if (!meta) {
    log.Error("DownloadMeta Error", {cx_logger::ErrorField(meta.error())});
    return cx_common::Fail(meta.error());
  }
  log.Info("DownloadMeta Success", {cx_logger::Int("size", meta->size)});
  return meta;
}

// Sends one GET; an error status or a failed read is left to the callers' helpers to judge.
// `range` is the complete header value, "bytes=" included.
cx_common::Result<fennic::Response> Downloader::Get(const Task& task, const std::string& range) const {
  internal_trelkit::ObjectGetOptions opt;
  opt.Range = range;
  // The optional must hold a value before the next line dereferences it.
  opt.XOptionHeader.emplace();
  downloader::AddVersionCondition(*opt.XOptionHeader, task.Version);
  // Not the caller's context: it bounds the reading of the body, through the counter.
  return vabo::ReadAnswer(client_->Object.Get(cx_common::Background(), task.FilePath, &opt));
}

cx_common::Result<fennic::BodyReaderPtr> Downloader::Download(const cx_common::ContextPtr& ctx, const Task& task,
                                                              TaskChunkNode& tn, tokenbucket::TokenBucket& qpsLimiter) {
  const cx_logger::Logger log =
      logger_.With({String("jobId", jobId_), cx_logger::Int("fragId", task.FragId), String("filePath", task.FilePath),
                    cx_logger::Int("chunkNum", tn.ChunkNum)});
  // Worked out once and reused by each attempt; a chunk for which ChunkRange gives no range is
  // requested with an empty one.
  const std::string range = ChunkRange(tn).value_or("");
  downloader::ReadRules rules{true, [](const cx_common::Error& e) { return vabo::CheckErrorCanRetry(e); }};
  // The outer callback always yields an attempt and never a Refusal. The inner one holds `task`
  // and `range` by reference, so it must not be kept beyond this call.
  auto resp = downloader::ReadChunk(ctx, tn, qpsLimiter, log, rules,
                                    [&]() -> std::expected<downloader::ReadAttempt, downloader::Refusal> {
                                      return downloader::ReadAttempt{[&] { return Get(task, range); }};
                                    });
  if (!resp) return cx_common::Fail(resp.error());
  // The body is handed on unread; the caller's context reaches it here, through the counter.
  return options_.counter(ctx, tn, std::move(resp->body));
}

cx_common::Result<std::vector<std::string>> Downloader::DownloadSample(const cx_common::ContextPtr& ctx,
                                                                       const Task& task,
                                                                       tokenbucket::TokenBucket& qpsLimiter,
                                                                       const std::vector<std::string>& ranges) {
  // The ranges come without a unit, so "0-9" is sent as "bytes=0-9".
  return downloader::SampleDigests(ctx, qpsLimiter, task, ranges,
                                   [&](const std::string& r) { return Get(task, "bytes=" + r); });
}

}  // namespace worker::transfer::innervabo
