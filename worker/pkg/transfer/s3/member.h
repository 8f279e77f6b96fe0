// What the members of the source family that read through the S3 interface share (Amazon S3,
// S3-compatible endpoints, Kodo's S3 interface, KS3): one downloader over the S3 client, set up
// by each member's New with its own rules (storage-class table, per-file slots, retry rule, what
// it adds to the header map), and the choice of HTTP client for a source host.
//
// The header map holds only the entries whose header the answer has ("StorageClass" always),
// "LastModified" in RFC 1123 form with the zone written "UTC"; no "Etag", "ContentMd5" or "Crc64":
// these sources' tags and digests are not comparable with the destination's. User metadata with
// a value goes to "X-Vabo-Meta-<name>"; metadata without one is skipped.
//
// A Downloader is safe for concurrent use once made; nothing in it changes afterwards.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_logger/logger.h"
#include "framework/fennic/transport.h"
#include "sources/s3/s3client.h"
#include "worker/pkg/transfer/downloader/core.h"
#include "worker/pkg/transfer/transfer.h"

namespace worker::transfer::s3 {

inline constexpr int64_t kDefaultPartTimeout = 300;  // seconds, when the setting gives none

// Provider domains whose hosts are reached with an ordinary client; every other host a job
// names goes through the outbound-safe client, so that a job cannot point the worker at an
// internal address.
inline const std::vector<std::string>& DefaultProviderDomains() {
  static const std::vector<std::string> d = {"amazonaws.com", "amazonaws.com.cn", "qiniucs.com", "ksyuncs.com",
                                             "ufileos.com"};
  return d;
}

struct Settings {
  int PerHostMaxIdle = 100;
  int64_t DownloadPartTimeout = 0;  // whole seconds per request, body included; 0 or less: 300
  std::vector<std::string> ProviderDomains = DefaultProviderDomains();
};

using downloader::BodyCounter;

struct Options {
  Settings settings;
  BodyCounter counter;             // required
  fennic::TransportPtr transport;  // instead of the member's own client (tests)
  // "host:port" reached over plain http instead of the region's endpoint; tests point a member
  // whose endpoint is not the job's to choose at a local server.
  std::string endpoint;
  std::optional<cx_logger::Logger> logger;
};

// How a member's client treats redirects: answered to the member as they are, or followed
// through the family's redirect guard.
enum class Redirects { kAnswered, kGuarded };

// The client of requests to `host` ("host" or "host:port"): `options.transport` when set; an
// ordinary pooled client for a host in a provider domain; else the outbound-safe client (any
// port, every address checked), with the redirect guard for kGuarded. Idle connections close
// after 30 s, at most PerHostMaxIdle are kept per host.
fennic::TransportPtr SourceTransport(const Options& options, std::string_view host, Redirects redirects);

// True when `host` (its port ignored) is `domain` or under it, for one of `domains`.
bool InProviderDomain(std::string_view host, const std::vector<std::string>& domains);

// The request time-out of a member: DownloadPartTimeout seconds, or the default when unset.
std::chrono::milliseconds PartTimeout(const Settings& settings);

// "StorageClass" from the class the HEAD answer names (possibly empty).
using StorageTable = std::function<std::string(const std::string& sourceClass)>;
// The tables of the S3 members.
std::string S3StorageClass(const std::string& sourceClass);
std::string S3ProtocolStorageClass(const std::string& sourceClass);

// The maps of a HEAD answer, by the rules above. An answer whose Content-Length cannot be read is
// an error (retryable): an object of unknown size cannot be copied.
cx_common::Result<SourceMeta> HeadToMeta(const sources::s3::HeadObjectOutput& head,
                                         const StorageTable& storage);

// "Mon, 02 Jan 2006 15:04:05 UTC" of an HTTP date; nullopt when it does not read as one.
std::optional<std::string> LastModifiedUTC(std::string_view httpDate);

struct MemberRules {
  std::string bucket;  // the bucket of every request; empty: the task's SrcBucket
  bool perFile = false;  // Bc and Br of the file before each GET
  StorageTable storage = S3StorageClass;
  // The member's CheckErrorCanRetry; null: final for an answer of 400 to 499.
  std::function<bool(const std::optional<cx_common::Error>&)> canRetry;
  // Runs after the maps are built, with the task (the Kodo stat; KS3's Expires form).
  std::function<cx_common::Status(const cx_common::ContextPtr&, const Task&, SourceMeta&, const cx_logger::Logger&)>
      amendMeta;
  std::string metaPanic = "DownloadMeta panic";
  std::string_view successField = "resp";
};

class Downloader final : public TransInMem {
 public:
  Downloader(std::shared_ptr<const sources::s3::Client> client, std::string jobId, MemberRules rules,
             Options options);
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

  const sources::s3::Client& client() const { return *client_; }
  const MemberRules& rules() const { return rules_; }

 private:
  const std::string& BucketOf(const Task& task) const;
  cx_common::Result<fennic::Response> Get(const Task& task, const std::string& range) const;

  const std::shared_ptr<const sources::s3::Client> client_;
  const std::string jobId_;
  const MemberRules rules_;
  const Options options_;
  const cx_logger::Logger logger_;
};

}  // namespace worker::transfer::s3
