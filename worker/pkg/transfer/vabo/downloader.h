// The member of the source family that reads from the object store itself through its public
// client ("VABO" jobs). One Downloader per job, shared by every task of the job.
//
// The client is the bucket's: on a custom endpoint when the job's region is one in domain form,
// else on the bucket's host under the public (https) or, with UseInternalDomain, the internal
// (http) template of the region. With route-service addressing on, every request goes to a
// route address of the region, with the bucket's host as its Host. Redirects are never
// followed: a 3xx reaches the caller as the answer it is.
//
// Safe for concurrent use once New has returned.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/cx_logger/logger.h"
#include "framework/fennic/transport.h"
#include "trelkit/client.h"
#include "worker/pkg/ruvo/addressing.h"
#include "worker/pkg/ruvo/clients.h"
#include "worker/pkg/transfer/downloader/core.h"
#include "worker/pkg/transfer/transfer.h"

namespace worker::transfer::vabo {

inline constexpr std::string_view kClientsWithRuvoIsEmpty = "ClientsWithRuvoIsEmpty";
inline constexpr std::string_view kRuvoQpsTakeError = "RuvoQpsTakeError";

struct Settings {
  bool UseInternalDomain = false;
  int PerHostMaxIdle = 100;
  int64_t DownloadPartTimeout = 0;  // whole seconds per request, body included; 0 or less: 300
  // "{bucket}" and "{region}" are replaced; the bucket is the leftmost label.
  std::string PublicTemplate = "{bucket}.vb.{region}.vabocloud.com";              // https
  std::string InternalTemplate = "{bucket}.vb-internal.{region}.vabo-cloud.net";  // http
};

using downloader::BodyCounter;

struct Options {
  Settings settings;
  ruvo::RouteServicePtr route;      // null: addressing off
  BodyCounter counter;              // required
  fennic::TransportPtr transport;   // under the signer; null: the member's own
  std::function<void(const std::string& jobId)> countHead;  // each source HEAD; null: the job metrics
  std::optional<cx_logger::Logger> logger;
};

struct Config {
  std::string SecretId, SecretKey, Bucket, Region;
  int64_t Timeout = 0;  // seconds
  std::string Host;     // the bucket's host, the Host of requests to route addresses
};

class Downloader;
cx_common::Result<std::shared_ptr<Downloader>> New(std::string secretId, std::string secretKey, std::string region,
                                                   std::string bucket, std::string jobId, Options options);

class Downloader final : public TransInMem {
 public:
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  struct Chosen {
    trelkit::ClientPtr client;
    std::string addr;  // "" with addressing off
  };
  cx_common::Result<Chosen> GetClient();

  bool CheckErrorCanRetry(const std::optional<cx_common::Error>& err) override;
  cx_common::Result<fennic::BodyReaderPtr> Download(const cx_common::ContextPtr& ctx, const Task& task,
                                                    TaskChunkNode& tn, tokenbucket::TokenBucket& qpsLimiter) override;
  cx_common::Result<SourceMeta> DownloadMeta(const cx_common::ContextPtr& ctx, const Task& task,
                                             tokenbucket::TokenBucket& qpsLimiter) override;
  cx_common::Result<std::vector<std::string>> DownloadSample(const cx_common::ContextPtr& ctx, const Task& task,
                                                             tokenbucket::TokenBucket& qpsLimiter,
                                                             const std::vector<std::string>& ranges) override;

  const Config& config() const { return config_; }
  const std::string& BaseURL() const { return baseURL_; }

 private:
  friend cx_common::Result<std::shared_ptr<Downloader>> New(std::string, std::string, std::string, std::string,
                                                            std::string, Options);
  Downloader(Config config, std::string jobId, Options options);
  trelkit::ClientPtr MakeClient(const std::string& baseURL, fennic::TransportPtr inner, const std::string& host) const;
  cx_common::Status RouteTake(const std::string& addr, const cx_logger::Logger& log) const;

  const Config config_;
  const std::string jobId_;
  const Options options_;
  const cx_logger::Logger logger_;
  std::string baseURL_;
  trelkit::ClientPtr client_;
  std::unique_ptr<ruvo::RouteClients> routeClients_;  // route addressing on: one client per address
};

}  // namespace worker::transfer::vabo
