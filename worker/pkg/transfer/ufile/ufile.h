// The member of the source family for UFile ("UFile" jobs). Metadata comes from a signed HEAD of
// "http://bucket.filehost/key"; bytes come from GETs of the file's private URL (signed for 24
// hours) through the member's own HTTP client, with the file's Bc and Br. A GET answered other
// than 200 or 206 fails at once ("download error: <status line>"); other failures get the
// second attempt. The header map always holds its eight entries ("StorageClass" "STANDARD_IA"
// for the class "IA"); user metadata is not carried. URLs in log lines and errors never carry
// their signing query. Safe for concurrent use once made.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "framework/cx_logger/logger.h"
#include "framework/fennic/transport.h"
#include "worker/pkg/transfer/downloader/core.h"
#include "worker/pkg/transfer/s3/member.h"
#include "worker/pkg/transfer/transfer.h"

namespace worker::transfer::ufile {

inline constexpr std::string_view kNoBucketOrHost = "管理文件上传必须要提供 bucket 名字和所在地域的 Host 域名";
inline constexpr std::chrono::hours kPrivateURLValidity{24};

struct Config {
  std::string PublicKey, PrivateKey, BucketName, FileHost;
};

// "/bucket/key" signed as the service wants it: Base64 of HMAC-SHA1(private key, method, an
// empty Content-MD5 and Content-Type, and the date or expiry, each with a line feed, then the
// resource).
std::string Signature(const Config& cfg, std::string_view method, std::string_view dateOrExpires, std::string_view key);

// One operation's view of the file: made afresh for each call.
class Request {
 public:
  // Fails with kNoBucketOrHost when the bucket or the file host is empty once trimmed.
  static cx_common::Result<Request> Make(const Config& cfg);
  // "http://bucket.filehost/<key, percent-encoded, "/" kept>".
  std::string FileURL(const std::string& key) const;
  // The file's URL with "UCloudPublicKey", "Signature" and "Expires" (Unix seconds) for a GET.
  std::string PrivateURL(const std::string& key, cx_common::WallTime expires) const;
  // The Authorization header of the file's HEAD.
  std::string HeadAuthorization(const std::string& key) const;

 private:
  explicit Request(Config cfg) : cfg_(std::move(cfg)) {}
  Config cfg_;
};

// The text of a HEAD answer outside 200 to 226.
std::string RemoteResponseError(int status);

class Downloader;
// Cannot fail (but for a missing body counter); makes no network call.
cx_common::Result<std::shared_ptr<Downloader>> New(std::string accessKey, std::string secretKey, std::string fileHost,
                                                   std::string bucket, std::string jobId, s3::Options options);

class Downloader final : public TransInMem {
 public:
  Downloader(Config cfg, std::string jobId, fennic::TransportPtr client, s3::Options options);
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

  const Config& cfg() const { return cfg_; }

 private:
  cx_common::Result<fennic::Response> Get(const std::string& url, const std::string& range, const SourceVersion& pin) const;

  const Config cfg_;
  const std::string jobId_;
  const fennic::TransportPtr client_;
  const s3::Options options_;
  const cx_logger::Logger logger_;
};

}  // namespace worker::transfer::ufile
