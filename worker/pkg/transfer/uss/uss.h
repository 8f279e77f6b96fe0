// The member of the source family for USS ("USS" jobs), over the USS REST client: metadata from
// its signed HEAD (GetInfo), bytes from its signed GET with the body left open (GetBody), through
// the worker's variant of the client, which hands a redirect back as a failed answer instead of
// following it. Every failed read gets the second attempt. A USS file is copied in one piece.
//
// The header map: "StorageClass" "STANDARD", the length, the type, empty caching entries,
// "LastModified" in the host's local zone, and "ContentMd5" in Base64 when the service's MD5
// decodes to 16 bytes (empty when it gave an empty one). User metadata "x-upyun-meta-<name>"
// goes to "X-Vabo-Meta-<name>". Requests carry the job's context and end when no byte has moved
// for the part time-out, so that a stalled service cannot hold a copy.
//
// Safe for concurrent use once made.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/cx_logger/logger.h"
#include "sources/uss/upyun.h"
#include "worker/pkg/transfer/s3/member.h"
#include "worker/pkg/transfer/transfer.h"

namespace worker::transfer::uss {

namespace upyun = ::sources::uss;

// `options.endpoint` ("host:port"): the REST API reached over plain http there instead.
using Options = s3::Options;

// The worker's client: redirects answered, the part time-out as the low-speed limit.
std::shared_ptr<upyun::UpYun> NewUpYun(upyun::UpYunConfig config, const Options& options);

// The header map and user metadata of a file's information (from its HEAD).
SourceMeta DealHeader(const upyun::FileInfo& info);

class Downloader;
// Makes no network call; fails only without a body counter.
cx_common::Result<std::shared_ptr<Downloader>> New(std::string oprator, std::string password, std::string bucket,
                                                   std::string cdnDomain, std::string jobId, Options options);

class Downloader final : public TransInMem {
 public:
  Downloader(std::shared_ptr<upyun::UpYun> client, std::string jobId, std::string cdnDomain, std::string bucket,
             Options options);
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  bool CheckErrorCanRetry(const std::optional<cx_common::Error>& err) override { return err.has_value(); }
  cx_common::Result<fennic::BodyReaderPtr> Download(const cx_common::ContextPtr& ctx, const Task& task,
                                                    TaskChunkNode& tn, tokenbucket::TokenBucket& qpsLimiter) override;
  cx_common::Result<SourceMeta> DownloadMeta(const cx_common::ContextPtr& ctx, const Task& task,
                                             tokenbucket::TokenBucket& qpsLimiter) override;
  cx_common::Result<std::vector<std::string>> DownloadSample(const cx_common::ContextPtr& ctx, const Task& task,
                                                             tokenbucket::TokenBucket& qpsLimiter,
                                                             const std::vector<std::string>& ranges) override;

  const std::string& cdnDomain() const { return cdnDomain_; }
  const upyun::UpYun& client() const { return *upyun_; }

 private:
  cx_common::Result<fennic::Response> Get(const cx_common::ContextPtr& ctx, const std::string& path,
                                          std::optional<std::string> range, const SourceVersion& pin,
                                          const cx_logger::Logger& log) const;

  const std::shared_ptr<upyun::UpYun> upyun_;
  const std::string jobId_;
  const std::string cdnDomain_;
  const std::string region_ = "upyun";
  const std::string bucket_;
  const Options options_;
  const cx_logger::Logger logger_;
};

}  // namespace worker::transfer::uss
