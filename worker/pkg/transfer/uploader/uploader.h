// The uploader: a job's only road to its destination bucket. One Uploader per job, made by the
// job set-up with New and shared by every file and part task of the job; it is the job's
// TransOutMem (HEAD for the overwrite check, whole uploads, the steps of a multipart upload,
// delete, and ranged reads whose digests verify a copy).
//
// Every operation picks a client (the job's plain client, or the client of a route address when
// route-service addressing is on), turns the source path into the destination key, takes a
// request slot of the route address and one token of the process-wide destination limiter, then
// calls the storage client. The uploader retries nothing itself except DstHeaderWithRetry;
// errors of the storage client come back unchanged (a service error as a peer-status error
// carrying the HTTP status).
//
// Safe for concurrent use once New has returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/error.h"
#include "framework/cx_common/ratelimit.h"
#include "framework/cx_logger/logger.h"
#include "framework/fennic/transport.h"
#include "trelkit/client.h"
#include "worker/pkg/ruvo/addressing.h"
#include "worker/pkg/ruvo/clients.h"
#include "worker/pkg/transfer/transfer.h"
#include "worker/pkg/transfer/uploader/config.h"

namespace worker::transfer::uploader {

inline constexpr std::string_view kRuvoQpsTakeError = "RuvoQpsTakeError";
inline constexpr std::string_view kInitMultiUploadEmptyUploadId = "InitMultiUpload empty UploadId";
inline constexpr std::string_view kDownloadSampleRespNil = "DownloadSample resp nil";
inline constexpr std::string_view kDownloadSampleCountError =
    "DownloadSample verify data exception: len(result) != len(ranges)";
inline constexpr std::string_view kClientsWithRuvoIsZero = "ClientsWithRuvoIsZero";
inline constexpr std::string_view kTrafficLimitHeader = "x-vabo-traffic-limit";

// The worker settings the uploader reads, and the endpoint templates of the deployment. In a
// template "{bucket}" and "{region}" are replaced; the bucket is always the leftmost label.
struct Settings {
  bool UseInternalDomain = false;
  bool UseInternalAccDomain = false;
  int PerHostMaxIdle = 100;        // idle connections per host are twice this
  int64_t UploadPartTimeout = 0;   // whole seconds per request; 0 or less: 60
  int FileMigrateTryTimes = 3;     // DstHeaderWithRetry attempts; below 1: 3
  int64_t FileMigrateRetryInterval = 5;  // whole seconds between them; below 1: 5
  std::string PublicTemplate = "{bucket}.vb.{region}.vabocloud.com";                  // https
  std::string InternalTemplate = "{bucket}.vb-internal.{region}.vabo-cloud.net";      // http
  std::string InternalAccTemplate = "{bucket}.vb-internal.accelerate.vabo-cloud.net";  // http
  // Domains of the storage service: a custom endpoint under one of them is dialled directly,
  // any other through the outbound-safe client, since the job names it.
  std::vector<std::string> VaboDomains = {"vabocloud.com", "vabo-cloud.net"};
};

// Route-service addressing (the process's is ruvo::Route(), null while it is off). Unset: the
// plain client serves every request, slots always grant and reports go nowhere.
using RouteService = ruvo::RouteService;

// The per-job counters the uploader feeds.
class JobMetrics {
 public:
  virtual ~JobMetrics() = default;
  virtual void UpdateJobUploadTimes(const std::string& jobId) = 0;
  virtual void UpdateJobUploadSize(const std::string& jobId, int64_t size) = 0;
  virtual void UpdateJobDstHeadTimes(const std::string& jobId) = 0;
};

struct Options {
  Settings settings;
  ruvo::RouteServicePtr route;             // null: addressing off
  std::shared_ptr<JobMetrics> metrics;     // null: counted nowhere
  cx_common::RateLimiterPtr dstLimiter;    // null: the process-wide destination limiter
  // The HTTP transport under the signer; null: the uploader's own (per-host idle limit, idle
  // time-out, no proxy; the outbound-safe client for a custom endpoint outside VaboDomains).
  fennic::TransportPtr transport;
  cx_common::ClockPtr clock;               // pauses of DstHeaderWithRetry; null: system clock
  std::optional<cx_logger::Logger> logger;  // null: the application logger
};

class Uploader;

// The job's uploader; `config` is completed in place (see Config). Fails when route-service
// addressing is on and the region has no address.
cx_common::Result<std::shared_ptr<Uploader>> New(Config& config, std::string jobId, Options options = {});

class Uploader final : public TransOutMem {
 public:
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // The client of the next request and its route address ("" with addressing off).
  struct Chosen {
    trelkit::ClientPtr client;
    std::string addr;
  };
  cx_common::Result<Chosen> GetClient();

  cx_common::Status AbortMultiUpload(const cx_common::ContextPtr& ctx, const File& file,
                                     const std::string& uploadId) override;
  cx_common::Result<UploadedObject> CompleteMultiUpload(const cx_common::ContextPtr& ctx, const File& file,
                                                        const std::string& uploadId,
                                                        const trelkit::CompleteMultipartUploadOptions& options) override;
  cx_common::Status DeleteFile(const cx_common::ContextPtr& ctx, const File& file) override;
  cx_common::Result<std::vector<std::string>> DownloadSample(const cx_common::ContextPtr& ctx, const File& file,
                                                             const std::vector<std::string>& ranges) override;
  cx_common::Result<DstHead> DstHeader(const cx_common::ContextPtr& ctx, const std::string& path) override;
  cx_common::Result<DstHead> DstHeaderWithRetry(const cx_common::ContextPtr& ctx, const std::string& path) override;
  cx_common::Result<std::string> InitMultiUpload(const cx_common::ContextPtr& ctx, const File& file) override;
  ListedParts ListParts(const cx_common::ContextPtr& ctx, const File& file, const std::string& uploadId) override;
  cx_common::Result<std::vector<UnfinishedUpload>> ListUploads(const cx_common::ContextPtr& ctx,
                                                               const File& file) override;
  cx_common::Result<UploadedObject> Put(const cx_common::ContextPtr& ctx, TaskChunkNode& tn,
                                        fennic::BodyReaderPtr body) override;
  cx_common::Result<std::string> UploadPart(const cx_common::ContextPtr& ctx, TaskChunkNode& tn,
                                            fennic::BodyReaderPtr body) override;
  cx_common::Status PutMark(const cx_common::ContextPtr& ctx, const std::shared_ptr<const File>& file,
                            const std::string& uploadId, int partNumber, const std::string& bytes) override;

  const Config& config() const { return config_; }
  // The base URL of the plain client ("https://bucket.host" or the custom endpoint).
  const std::string& BaseURL() const { return baseURL_; }
  // Whether the plain client dials through the outbound-safe client.
  bool UsesSafeTransport() const { return safe_; }

 private:
  friend cx_common::Result<std::shared_ptr<Uploader>> New(Config&, std::string, Options);
  Uploader(Config config, std::string jobId, Options options);

  trelkit::ClientPtr MakeClient(const std::string& baseURL, fennic::TransportPtr inner, const std::string& host) const;
  cx_common::Status RouteTake(const std::string& addr);
  // Steps shared by the operations: the client, the key and the route slot, each failure logged.
  struct Prepared {
    Chosen chosen;
    std::string key;
  };
  struct PrepareRules {
    std::string_view keyFailureLog = "GetFileRealPathException";
    bool keyFailureInfo = false;      // the key failure logged at info level
    std::string_view slotKeyField;    // the key's field name in the route-refusal record ("": none)
    bool slotBeforeKey = false;       // the route slot before the key
  };
  cx_common::Result<Prepared> Prepare(const cx_logger::Logger& log, std::string_view path, const PrepareRules& rules);
  void Report(const std::string& addr, bool ok, std::chrono::steady_clock::time_point start) const;
  // One part upload; `counted`: its bytes and the upload go into the job's metrics.
  cx_common::Result<std::string> SendPart(const cx_common::ContextPtr& ctx, TaskChunkNode& tn, fennic::BodyReaderPtr body,
                                          bool counted);

  const Config config_;
  const std::string jobId_;
  const Options options_;
  const cx_logger::Logger logger_;
  const cx_common::ClockPtr clock_;
  cx_common::RateLimiterPtr dstLimiter_;
  std::string baseURL_;
  bool safe_ = false;
  trelkit::ClientPtr client_;
  std::unique_ptr<ruvo::RouteClients> routeClients_;  // route addressing on: one client per address
};

}  // namespace worker::transfer::uploader
