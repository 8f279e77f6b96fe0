/*
 * Reads a job's source objects from the object store: metadata by HEAD, chunks and samples by GET.
 * New settles the bucket's host and builds the signed clients once, and the reads then share them
 * unchanged. A read picks a client through GetClient, asks the route service for a permit through
 * RouteTake, and only then sends its request. Pacing, chunk attempts and digests are left to the
 * shared downloader helpers, which call back into lambdas that send one storage call.
 */
#include "worker/pkg/transfer/vabo/downloader.h"

#include "framework/cx_common/clock.h"
#include "framework/cx_logger/applog.h"
#include "trelkit/object.h"
#include "worker/pkg/loadmanager/metrics.h"
#include "worker/pkg/transfer/downloader/core.h"
#include "worker/pkg/transfer/vabo/header.h"
#include "worker/tools/tools.h"

namespace worker::transfer::vabo {
namespace {

using cx_common::Error;
using cx_common::ErrorKind;
using cx_logger::String;
using SteadyTime = std::chrono::steady_clock::time_point;

// Seconds, used when DownloadPartTimeout is 0 or less.
constexpr int64_t kDefaultTimeout = 300;

// The storage client's answer or its failure, as the member reads them.
cx_common::Result<trelkit::ResponsePtr> Answer(cx_common::Result<trelkit::ResponsePtr> r) {
  if (!r) return cx_common::Fail(r.error());
  // A result can hold a null pointer, so callers that dereference twice, as DownloadMeta does with
  // (*head)->Header, need this turned into an error first.
  if (!*r) return cx_common::Fail(ErrorKind::kInternal, "storage client gave no answer");
  return *r;
}


uint64_t ElapsedMs(SteadyTime start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(cx_common::SystemClock()->Now() - start);
  // The value becomes unsigned, so a negative difference would wrap to a huge time; -5 ms is
  // returned as 0.
  return static_cast<uint64_t>(std::max<int64_t>(ms.count(), 0));
}

}  // namespace

// Builds the downloader in two steps: the host is worked out first, because the object's config is
// const, and the clients are made afterwards because MakeClient reads that config. A failure on
// the way returns an error and no downloader.
cx_common::Result<std::shared_ptr<Downloader>> New(std::string secretId, std::string secretKey, std::string region,
                                                   std::string bucket, std::string jobId, Options options) {
  // Download calls the counter without testing it, and an empty std::function would throw there.
  if (!options.counter) return cx_common::Fail(ErrorKind::kInvalidArgument, "vabo downloader: no body counter");
  Settings& s = options.settings;
  // The value is later cast to size_t, where a negative number would turn into an enormous idle
  // limit.
  if (s.PerHostMaxIdle < 1) s.PerHostMaxIdle = 100;
  // Filled by position: Config has Bucket before Region, the reverse of this function's
  // parameters. Host stays empty until a branch below sets it.
  Config c{std::move(secretId), std::move(secretKey), std::move(bucket), std::move(region),
           s.DownloadPartTimeout > 0 ? s.DownloadPartTimeout : kDefaultTimeout, ""};
  std::string base;
  if (tools::CheckDomainFormat(c.Region)) {
    // A custom endpoint names the bucket already.
    base = c.Region.find("://") == std::string::npos ? "http://" + c.Region : c.Region;
    c.Host = tools::UrlHostName(base);
  } else if (s.UseInternalDomain) {
    c.Host = tools::FillEndpointTemplate(s.InternalTemplate, c.Bucket, c.Region);
    base = "http://" + c.Host;
  } else {
    // With bucket src-1250000000 and region ap-test, the default template gives
    // src-1250000000.vb.ap-test.vabocloud.com.
    c.Host = tools::FillEndpointTemplate(s.PublicTemplate, c.Bucket, c.Region);
    base = "https://" + c.Host;
  }
  std::shared_ptr<Downloader> d(new Downloader(std::move(c), std::move(jobId), std::move(options)));
  d->baseURL_ = base;
  // The local options were moved into the object, so settings and transport must be read from its
  // own copy from here on.
  const auto& o = d->options_;
  d->client_ = d->MakeClient(
      base, o.transport ? o.transport : ruvo::NewPooledTransport(static_cast<size_t>(o.settings.PerHostMaxIdle)), "");
  if (o.route) {
    // Made once, outside the factory below, so the clients of all route addresses share one
    // transport.
    fennic::TransportPtr routeTransport = o.transport ? o.transport : ruvo::NewPooledTransport(ruvo::kRouteIdlePerHost);
    // A raw pointer, since the downloader owns routeClients_ and a shared_ptr held in the factory
    // would keep the object alive for ever.
    Downloader* raw = d.get();
    d->routeClients_ = std::make_unique<ruvo::RouteClients>(
        o.route, d->config_.Region,
        [raw, routeTransport](const std::string& addr) {
          return raw->MakeClient("http://" + addr, routeTransport, raw->config_.Host);
        },
        d->logger_);
    // With addressing on, a region that yields no address fails construction here, not at the
    // first read.
    if (auto st = d->routeClients_->Fill(kClientsWithRuvoIsEmpty); !st) return cx_common::Fail(st.error());
  }
  return d;
}

// Members are initialized in declaration order, and logger_ reads options_, so options_ must stay
// declared before it.
Downloader::Downloader(Config config, std::string jobId, Options options)
    : config_(std::move(config)),
      jobId_(std::move(jobId)),
      options_(std::move(options)),
      logger_(options_.logger ? *options_.logger : cx_logger::AppLogger()) {}

trelkit::ClientPtr Downloader::MakeClient(const std::string& baseURL, fennic::TransportPtr inner,
                                          const std::string& host) const {
  // Redirects are answered, never followed: a source bucket cannot send the worker elsewhere.
  return ruvo::NewSignedClient({config_.SecretId, config_.SecretKey, std::chrono::seconds(config_.Timeout), false},
                               baseURL, std::move(inner), host);
}

// Once routeClients_ exists, client_ is no longer handed out: a failure to get an address is
// returned, with no fallback to the bucket's host.
cx_common::Result<Downloader::Chosen> Downloader::GetClient() {
  if (!routeClients_) return Chosen{client_, ""};
  auto next = routeClients_->Next();
  if (!next) return cx_common::Fail(next.error());
  return Chosen{std::move(next->client), std::move(next->addr)};
}

// Passes at once with addressing off, so callers need not test for it.
cx_common::Status Downloader::RouteTake(const std::string& addr, const cx_logger::Logger& log) const {
  if (options_.route && !options_.route->RuvoQpsTake(addr)) {
    log.Error(kRuvoQpsTakeError);
    return cx_common::Fail(ErrorKind::kUnavailable, std::string(kRuvoQpsTakeError));
  }
  return cx_common::Ok();
}

// The namespace must be spelled out: an unqualified call would find this member and recurse.
bool Downloader::CheckErrorCanRetry(const std::optional<cx_common::Error>& err) { return vabo::CheckErrorCanRetry(err); }

// Sends one HEAD and turns its headers into SourceMeta. The steps before the HEAD can each end the
// call with nothing sent, counted or reported to the route service.
cx_common::Result<SourceMeta> Downloader::DownloadMeta(const cx_common::ContextPtr& ctx, const Task& task,
                                                       tokenbucket::TokenBucket& qpsLimiter) {
  const cx_logger::Logger log = logger_.With(
      {String("jobId", jobId_), cx_logger::Int("fragId", task.FragId), String("filePath", task.FilePath)});
  auto chosen = GetClient();
  if (!chosen) return cx_common::Fail(chosen.error());
  if (auto st = RouteTake(chosen->addr, log); !st) return cx_common::Fail(st.error());
  const SteadyTime start = cx_common::SystemClock()->Now();
  if (auto st = downloader::TakeMetaSlots(ctx, qpsLimiter); !st) return cx_common::Fail(st.error());
  // A null context is accepted and replaced by the background one.
  auto head = Answer(chosen->client->Object.Head(ctx ? ctx : cx_common::Background(), task.FilePath));
  // Counted whether the HEAD succeeded or failed, since the request was made either way.
  if (options_.countHead) {
    options_.countHead(jobId_);
  } else {
    loadmanager::UpdateJobSrcHeadTimes(jobId_);
  }
  // Reported before the headers are parsed, so an answer with unusable headers still counts as a
  // success of the address, while a 404 counts as a failure.
  if (options_.route) {
    options_.route->UpdateSvr(chosen->addr, head ? ruvo::kCallSucceeded : ruvo::kCallFailed, ElapsedMs(start));
  }
  if (!head) {
    log.Error("DownloadMeta Error", {cx_logger::ErrorField(head.error())});
    // The storage error is passed on as it came, so the caller can read its status and hand it to
    // CheckErrorCanRetry.
    return cx_common::Fail(head.error());
  }
  if ((*head)->Body) (*head)->Body.reset();
  auto meta = DealHeader((*head)->Header);
  if (!meta) {
    log.Error("DownloadMeta Error", {cx_logger::ErrorField(meta.error())});
    return cx_common::Fail(meta.error());
  }
  downloader::LogMetaSuccess(log, *meta);
  return meta;
}

cx_common::Result<fennic::BodyReaderPtr> Downloader::Download(const cx_common::ContextPtr& ctx, const Task& task,
                                                              TaskChunkNode& tn, tokenbucket::TokenBucket& qpsLimiter) {
  const cx_logger::Logger log =
      logger_.With({String("jobId", jobId_), cx_logger::Int("fragId", task.FragId), String("filePath", task.FilePath),
                    cx_logger::Int("chunkNum", tn.ChunkNum)});
  // Kept outside the attempt because the lambdas below capture it by reference. Without a value no
  // Range is sent and the whole object is read.
  const std::optional<std::string> range = ChunkRange(tn);
  downloader::ReadRules rules{true, [](const cx_common::Error& e) { return vabo::CheckErrorCanRetry(e); }};
  auto resp = downloader::ReadChunk(
      ctx, tn, qpsLimiter, log, rules, [&]() -> std::expected<downloader::ReadAttempt, downloader::Refusal> {
        auto chosen = GetClient();
        if (!chosen) return std::unexpected(downloader::Refusal{chosen.error(), false});
        if (auto st = RouteTake(chosen->addr, log); !st) return std::unexpected(downloader::Refusal{st.error(), true});
        // The client is captured by value, since chosen is gone by the time ReadChunk runs the
        // returned attempt.
        return downloader::ReadAttempt{[client = chosen->client, &task, &range]() -> cx_common::Result<fennic::Response> {
          trelkit::ObjectGetOptions opt;
          if (range) opt.Range = *range;
          // The optional header map must exist before the next line dereferences it.
          opt.XOptionHeader.emplace();
          downloader::AddVersionCondition(*opt.XOptionHeader, task.Version);
          // Not the caller's context: it bounds the reading of the body, through the counter.
          return ReadAnswer(client->Object.Get(cx_common::Background(), task.FilePath, &opt));
        }};
      });
  if (!resp) return cx_common::Fail(resp.error());
  return options_.counter(ctx, tn, std::move(resp->body));
}

cx_common::Result<std::vector<std::string>> Downloader::DownloadSample(const cx_common::ContextPtr& ctx,
                                                                       const Task& task,
                                                                       tokenbucket::TokenBucket& qpsLimiter,
                                                                       const std::vector<std::string>& ranges) {
  const cx_logger::Logger log = logger_.With(
      {String("jobId", jobId_), cx_logger::Int("fragId", task.FragId), String("filePath", task.FilePath)});
  return downloader::SampleDigests(ctx, qpsLimiter, task, ranges, [&](const std::string& r) -> cx_common::Result<fennic::Response> {
    // Runs for each range fetched, so samples of one object may come from different route
    // addresses, and each takes its own permit.
    auto chosen = GetClient();
    if (!chosen) return cx_common::Fail(chosen.error());
    if (auto st = RouteTake(chosen->addr, log); !st) return cx_common::Fail(st.error());
    trelkit::ObjectGetOptions opt;
    // Ranges arrive without the unit: 0-9 becomes bytes=0-9, the first ten bytes.
    opt.Range = "bytes=" + r;
    opt.XOptionHeader.emplace();
    downloader::AddVersionCondition(*opt.XOptionHeader, task.Version);
    return ReadAnswer(chosen->client->Object.Get(cx_common::Background(), task.FilePath, &opt));
  });
}

}  // namespace worker::transfer::vabo
