/*
 * Builds the parts a migration job runs on: a downloader for its source service, an uploader into
 * the destination bucket and the pipeline between the two. RegisterDownloaders fills a table with
 * one constructor per source service; each checks its field count, fills that service's options
 * and hands the result back as the common downloader type. StorageUploader returns a factory of
 * the same kind, and UsePipeline installs the pipeline's maker together with its teardown. The
 * downloader and uploader factories keep their own copy of the options but read the global worker
 * configuration only when called, so it has to be loaded before the first job is made.
 */
#include "worker/internal/service/jobparts.h"

#include "api/migrate_rpc_lister.pb.h"
#include "worker/conf/conf.h"
#include "worker/pkg/loadmanager/metrics.h"
#include "worker/pkg/ruvo/addressing.h"
#include "worker/pkg/transfer/azure/downloader.h"
#include "worker/pkg/transfer/bos/bos.h"
#include "worker/pkg/transfer/innervabo/downloader.h"
#include "worker/pkg/transfer/kodoCdn/kodocdn.h"
#include "worker/pkg/transfer/obs/obs.h"
#include "worker/pkg/transfer/oss/oss.h"
#include "worker/pkg/transfer/kodo/kodo.h"
#include "worker/pkg/transfer/ks3/ks3.h"
#include "worker/pkg/transfer/s3/s3.h"
#include "worker/pkg/transfer/s3protocol/s3protocol.h"
#include "worker/pkg/transfer/ufile/ufile.h"
#include "worker/pkg/transfer/uss/uss.h"
#include "worker/pkg/transfer/pipeline.h"
#include "worker/pkg/transfer/pools.h"
#include "worker/pkg/transfer/scheduler.h"
#include "worker/pkg/transfer/uploader/uploader.h"
#include "worker/pkg/transfer/urls/urls.h"
#include "worker/pkg/transfer/vabo/downloader.h"

namespace worker::service {

namespace {

using Made = Result<std::shared_ptr<transfer::TransInMem>>;
using Args = std::vector<std::string>;

// The table hands each constructor exactly its row's fields; a short list is a table fault, not
// a reason to read past the end.
Status NeedArgs(const Args& args, size_t n, std::string_view service) {
  // The count must match exactly, since the constructors index the fields by position. Four fields
  // for VABO give the error "VABO downloader given 4 fields, wants 5".
  if (args.size() == n) return cx_common::Ok();
  return cx_common::Fail(cx_common::ErrorKind::kInternal, std::string(service) + " downloader given " +
                                                              std::to_string(args.size()) + " fields, wants " +
                                                              std::to_string(n));
}

// Turns a result holding a concrete downloader into one holding the common base type. An error
// passes through unchanged; a null pointer inside a good result stays null and is turned into an
// error later by DownloaderTable::New.
template <typename T>
Made Upcast(cx_common::Result<std::shared_ptr<T>> made) {
  if (!made) return cx_common::Fail(made.error());
  return std::shared_ptr<transfer::TransInMem>(*made);
}

// The override for the object store wins over the general one. With neither set the result is
// null, which leaves the piece on its own transport.
fennic::TransportPtr StoreTransport(const PartsOptions& o) { return o.vaboTransport ? o.vaboTransport : o.transport; }
fennic::TransportPtr OtherSourceTransport(const PartsOptions& o) {
  return o.sourceTransport ? o.sourceTransport : o.transport;
}

// The five fields arrive as SrcSecretId, SrcSecretKey, SrcRegion, SrcBucket, JobId, the order of
// the table's standard row; changing either side alone would swap values without a compile error,
// as all are strings.
Made NewVabo(const Args& a, const PartsOptions& o) {
  if (auto st = NeedArgs(a, 5, "VABO"); !st) return cx_common::Fail(st.error());
  const conf::GlobalWorkerConf& g = conf::WorkerConfig.GlobalConf;
  transfer::vabo::Options vo;
  vo.settings.UseInternalDomain = g.UseInternalDomain;
  vo.settings.PerHostMaxIdle = static_cast<int>(g.PerHostMaxIdle);
  vo.settings.DownloadPartTimeout = g.DownloadPartTimeout;
  // Asked for at each construction, so a downloader gets the addressing in force when its job is
  // made.
  vo.route = ruvo::Route();
  vo.counter = transfer::NewIOCounter;
  vo.transport = StoreTransport(o);
  vo.logger = o.logger;
  return Upcast(transfer::vabo::New(a[0], a[1], a[2], a[3], a[4], std::move(vo)));
}

// No route addressing here: the route service hands out public endpoints only.
Made NewInnerVabo(const Args& a, const PartsOptions& o) {
  if (auto st = NeedArgs(a, 5, "InnerVABO"); !st) return cx_common::Fail(st.error());
  const conf::GlobalWorkerConf& g = conf::WorkerConfig.GlobalConf;
  transfer::innervabo::Options io;
  io.PerHostMaxIdle = static_cast<int>(g.PerHostMaxIdle);
  io.DownloadPartTimeout = g.DownloadPartTimeout;
  io.counter = transfer::NewIOCounter;
  // InnerVABO counts as one of the object store's pieces, so it follows vaboTransport and not
  // sourceTransport.
  io.transport = StoreTransport(o);
  io.logger = o.logger;
  return Upcast(transfer::innervabo::New(a[0], a[1], a[2], a[3], a[4], std::move(io)));
}

// The settings every member of the family takes from the worker's configuration, and the
// program's counter, transport and logger.
template <typename MemberOptions>
MemberOptions SourceOptions(const PartsOptions& o) {
  const conf::GlobalWorkerConf& g = conf::WorkerConfig.GlobalConf;
  MemberOptions m;
  // Not every options type has this setting. The requires test is made per instantiation, so a
  // type without the field skips the assignment instead of failing to compile.
  if constexpr (requires { m.settings.PerHostMaxIdle; }) m.settings.PerHostMaxIdle = static_cast<int>(g.PerHostMaxIdle);
  m.settings.DownloadPartTimeout = g.DownloadPartTimeout;
  m.counter = transfer::NewIOCounter;
  m.transport = OtherSourceTransport(o);
  m.logger = o.logger;
  return m;
}

// The two fields are SrcRegion and JobId; a list of URLs has neither credentials nor a bucket in
// its row.
Made NewUrls(const Args& a, const PartsOptions& o) {
  if (auto st = NeedArgs(a, 2, "URLS"); !st) return cx_common::Fail(st.error());
  auto uo = SourceOptions<transfer::urls::Options>(o);
  uo.settings.DisableInternalURL = conf::WorkerConfig.GlobalConf.DisableInternalURL;
  // Only the region names are handed on; the value each is mapped to plays no part.
  for (const auto& [region, on] : conf::WorkerConfig.Regions) uo.settings.Regions.push_back(region);
  return transfer::urls::New(a[0], a[1], std::move(uo));
}

// The bucket comes before the region here: a[2] is SrcBucket and a[3] is SrcRegion, the reverse of
// the standard row. NewAzure and NewUss take the same order.
Made NewKodoCdn(const Args& a, const PartsOptions& o) {
  if (auto st = NeedArgs(a, 5, "KODOCDN"); !st) return cx_common::Fail(st.error());
  return transfer::kodoCdn::New(a[0], a[1], a[2], a[3], a[4], SourceOptions<transfer::kodoCdn::Options>(o));
}

Made NewAzure(const Args& a, const PartsOptions& o) {
  if (auto st = NeedArgs(a, 5, "AZURE"); !st) return cx_common::Fail(st.error());
  return transfer::azure::New(a[0], a[1], a[2], a[3], a[4], SourceOptions<transfer::azure::Options>(o));
}

// OSS, OBS and BOS take the same fields in the same order.
template <typename MemberOptions, auto NewMember>
Made NewSignedObjectMember(const Args& a, const PartsOptions& o, std::string_view service) {
  if (auto st = NeedArgs(a, 5, service); !st) return cx_common::Fail(st.error());
  return NewMember(a[0], a[1], a[2], a[3], a[4], SourceOptions<MemberOptions>(o));
}

Made NewS3(const Args& a, const PartsOptions& o) {
  if (auto st = NeedArgs(a, 5, "S3"); !st) return cx_common::Fail(st.error());
  return Upcast(transfer::s3::New(a[0], a[1], a[2], a[3], a[4], SourceOptions<transfer::s3::Options>(o)));
}

// Six fields in an order of their own: SrcSecretId, SrcSecretKey, SrcBucket, JobId, KodoEndpoint,
// SrcRegion. The job id sits fourth, not last as in the five-field rows.
Made NewS3Protocol(const Args& a, const PartsOptions& o) {
  if (auto st = NeedArgs(a, 6, "S3Protocol"); !st) return cx_common::Fail(st.error());
  return Upcast(transfer::s3protocol::New(a[0], a[1], a[2], a[3], a[4], a[5], SourceOptions<transfer::s3::Options>(o)));
}

// Follows the standard five fields with KodoEndpoint as the sixth.
Made NewKodo(const Args& a, const PartsOptions& o) {
  if (auto st = NeedArgs(a, 6, "KODO"); !st) return cx_common::Fail(st.error());
  transfer::kodo::Options ko;
  ko.s3 = SourceOptions<transfer::s3::Options>(o);
  ko.manageTransport = OtherSourceTransport(o);
  return Upcast(transfer::kodo::New(a[0], a[1], a[2], a[3], a[4], a[5], std::move(ko)));
}

// KS3, UFile and USS reuse the S3 options type, so a change to SourceOptions for S3 reaches them
// as well.
Made NewKS3(const Args& a, const PartsOptions& o) {
  if (auto st = NeedArgs(a, 5, "KS3"); !st) return cx_common::Fail(st.error());
  return Upcast(transfer::ks3::New(a[0], a[1], a[2], a[3], a[4], SourceOptions<transfer::s3::Options>(o)));
}

Made NewUFile(const Args& a, const PartsOptions& o) {
  if (auto st = NeedArgs(a, 5, "UFile"); !st) return cx_common::Fail(st.error());
  return Upcast(transfer::ufile::New(a[0], a[1], a[2], a[3], a[4], SourceOptions<transfer::s3::Options>(o)));
}

Made NewUss(const Args& a, const PartsOptions& o) {
  if (auto st = NeedArgs(a, 5, "USS"); !st) return cx_common::Fail(st.error());
  return Upcast(transfer::uss::New(a[0], a[1], a[2], a[3], a[4], SourceOptions<transfer::s3::Options>(o)));
}

// Forwards the uploader's per-job counts to the load manager's functions. It has no state of its
// own, which is why one instance can serve the uploaders of all jobs.
class LoadManagerJobMetrics final : public transfer::uploader::JobMetrics {
 public:
  void UpdateJobUploadTimes(const std::string& jobId) override { loadmanager::UpdateJobUploadTimes(jobId); }
  void UpdateJobUploadSize(const std::string& jobId, int64_t size) override {
    loadmanager::UpdateJobUploadSize(jobId, size);
  }
  void UpdateJobDstHeadTimes(const std::string& jobId) override { loadmanager::UpdateJobDstHeadTimes(jobId); }
};

}  // namespace

// Each lambda captures its own copy of the options, so the table does not depend on the caller's
// object. The names must match those in DownloaderRows, as DownloaderTable::New looks up the row
// and the constructor by the same string.
void RegisterDownloaders(DownloaderTable& table, PartsOptions options) {
  // One row per source service; the fields come in the order DownloaderArgNames gives.
  table.Register("VABO", [options](const Args& a) { return NewVabo(a, options); });
  table.Register("InnerVABO", [options](const Args& a) { return NewInnerVabo(a, options); });
  table.Register("URLS", [options](const Args& a) { return NewUrls(a, options); });
  table.Register("KODOCDN", [options](const Args& a) { return NewKodoCdn(a, options); });
  table.Register("AZURE", [options](const Args& a) { return NewAzure(a, options); });
  table.Register("OSS", [options](const Args& a) {
    return NewSignedObjectMember<transfer::oss::Options, transfer::oss::New>(a, options, "OSS");
  });
  table.Register("OBS", [options](const Args& a) {
    return NewSignedObjectMember<transfer::obs::Options, transfer::obs::New>(a, options, "OBS");
  });
  table.Register("BOS", [options](const Args& a) {
    return NewSignedObjectMember<transfer::bos::Options, transfer::bos::New>(a, options, "BOS");
  });
  table.Register("S3", [options](const Args& a) { return NewS3(a, options); });
  // Shares NewS3 with the row above, so a field-count error for this service names "S3".
  table.Register("S3International", [options](const Args& a) { return NewS3(a, options); });
  table.Register("S3Protocol", [options](const Args& a) { return NewS3Protocol(a, options); });
  table.Register("KODO", [options](const Args& a) { return NewKodo(a, options); });
  table.Register("KS3", [options](const Args& a) { return NewKS3(a, options); });
  table.Register("UFile", [options](const Args& a) { return NewUFile(a, options); });
  table.Register("USS", [options](const Args& a) { return NewUss(a, options); });
}

// The returned factory owns a copy of the options and shares one metrics object among all
// uploaders it makes.
UploaderFactory StorageUploader(PartsOptions options) {
  auto metrics = std::make_shared<LoadManagerJobMetrics>();
  return [options, metrics](transfer::uploader::Config& config,
                            const std::string& jobId) -> Result<std::shared_ptr<transfer::TransOutMem>> {
    // Read inside the factory and not when it is made, because the configuration may be loaded in
    // between.
    const conf::GlobalWorkerConf& g = conf::WorkerConfig.GlobalConf;
    transfer::uploader::Options uo;
    uo.settings.UseInternalDomain = g.UseInternalDomain;
    uo.settings.UseInternalAccDomain = g.UseInternalAccDomain;
    uo.settings.PerHostMaxIdle = static_cast<int>(g.PerHostMaxIdle);
    uo.settings.UploadPartTimeout = g.UploadPartTimeout;
    uo.settings.FileMigrateTryTimes = static_cast<int>(g.FileMigrateTryTimes);
    uo.settings.FileMigrateRetryInterval = g.FileMigrateRetryInterval;
    uo.route = ruvo::Route();
    uo.metrics = metrics;
    uo.transport = StoreTransport(options);
    uo.logger = options.logger;
    auto u = transfer::uploader::New(config, jobId, std::move(uo));
    if (!u) return cx_common::Fail(u.error());
    // Widens the concrete uploader to the interface the pipeline takes; an error has already been
    // returned above.
    return std::shared_ptr<transfer::TransOutMem>(*u);
  };
}

// Replaces both newTransfer and deleteEPool, including a deleteEPool the caller set before. The
// two belong together: a pool made in one table has to be removed from that same table.
void UsePipeline(Deps& deps, transfer::TransferSettings settings) {
  // A plain pointer that is not owned here: a pool table given in the settings must outlive both
  // functions stored in deps.
  transfer::EndpointPoolManager* pools = settings.pools;
  // The settings are copied into the function and used for every job. The job's context, its two
  // ends, its limiter and its description are passed per call.
  deps.newTransfer = [settings](const ContextPtr& jobCtx, std::shared_ptr<transfer::TransInMem> in,
                                std::shared_ptr<transfer::TransOutMem> out,
                                std::shared_ptr<tokenbucket::TokenBucket> qpsLimiter,
                                std::shared_ptr<const ::api::JobInfo> job) -> Result<std::shared_ptr<transfer::TransferInterface>> {
    auto p = transfer::New(jobCtx, std::move(in), std::move(out), std::move(qpsLimiter), std::move(job), settings);
    if (!p) return cx_common::Fail(p.error());
    return std::shared_ptr<transfer::TransferInterface>(*p);
  };
  // The process's table is looked up at teardown: start-up may set it after the layer is made.
  deps.deleteEPool = [pools](const std::string& jobId) { (pools ? *pools : transfer::EPManager()).DeleteEPool(jobId); };
}

}  // namespace worker::service
