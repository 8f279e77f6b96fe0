// The member of the source family that reads from the object store's internal endpoints through
// the internal client ("InnerVABO" jobs): every request goes to the endpoint of EndpointSettings
// (the settings file's, or https://<bucket>.<endpoint>) with its Host, always signed with the
// job's credentials, redirects never followed. One Downloader per job, shared by every task.
//
// Route-service addressing does not apply: the route service hands out addresses of the public
// endpoints only, so this member takes no route slot and makes no route report.
//
// Safe for concurrent use once New has returned.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/cx_logger/logger.h"
#include "internal-trelkit/client.h"
#include "worker/pkg/transfer/downloader/core.h"
#include "worker/pkg/transfer/transfer.h"

namespace worker::transfer::innervabo {

using downloader::BodyCounter;

struct Options {
  int PerHostMaxIdle = 100;
  int64_t DownloadPartTimeout = 0;  // whole seconds per request, body included; 0 or less: 300
  std::string userConfigPath = "user_config.yaml";
  BodyCounter counter;             // required: the job's IO counter
  fennic::TransportPtr transport;  // under the signer; null: a pooled one
  std::function<void(const std::string& jobId)> countHead;  // each source HEAD; null: the job metrics
  std::optional<cx_logger::Logger> logger;
};

class Downloader;
// Fails only when the job's bucket and endpoint make no host name (or no counter is given).
cx_common::Result<std::shared_ptr<Downloader>> New(std::string secretId, std::string secretKey, std::string endpoint,
                                                   std::string bucket, std::string jobId, Options options);

class Downloader final : public TransInMem {
 public:
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  bool CheckErrorCanRetry(const std::optional<cx_common::Error>& err) override;
  cx_common::Result<fennic::BodyReaderPtr> Download(const cx_common::ContextPtr& ctx, const Task& task,
                                                    TaskChunkNode& tn, tokenbucket::TokenBucket& qpsLimiter) override;
  cx_common::Result<SourceMeta> DownloadMeta(const cx_common::ContextPtr& ctx, const Task& task,
                                             tokenbucket::TokenBucket& qpsLimiter) override;
  cx_common::Result<std::vector<std::string>> DownloadSample(const cx_common::ContextPtr& ctx, const Task& task,
                                                             tokenbucket::TokenBucket& qpsLimiter,
                                                             const std::vector<std::string>& ranges) override;

  const internal_trelkit::Client& client() const { return *client_; }

 private:
  friend cx_common::Result<std::shared_ptr<Downloader>> New(std::string, std::string, std::string, std::string,
                                                            std::string, Options);
  Downloader(std::string jobId, Options options, internal_trelkit::ClientPtr client);
  cx_common::Result<fennic::Response> Get(const Task& task, const std::string& range) const;

  const std::string jobId_;
  const Options options_;
  const cx_logger::Logger logger_;
  const internal_trelkit::ClientPtr client_;
};

}  // namespace worker::transfer::innervabo
