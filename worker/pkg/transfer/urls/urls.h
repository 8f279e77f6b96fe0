// The members of the source family that read with plain HTTP requests instead of a storage
// client: URL lists ("URLS" jobs, this package's New) and, through HttpSource, Kodo CDN domains
// (package kodoCdn), which differ only in how a file's URL is made and in one header.
//
// Every file is one URL. DownloadMeta is a HEAD, Download and DownloadSample are GETs that ask for
// the identity encoding (so that the bytes counted are the object's) and a Range. An answer other
// than 200 or 206 is final: its text begins "download meta error:" or "download error:", which is
// what the retry rule reads. Transport failures (a time-out, a reset, a refused redirect or
// address) are tried again. A ranged read must be answered with exactly the bytes asked for, or
// the chunk fails (retryably), so an origin that ignores Range cannot pass the whole file off as a
// part. URLs reach logs and error texts without their query, where signed URLs keep their tokens.
//
// A downloader is safe for concurrent use once New has returned; the package's transport is
// shared by every URL-list downloader of the process.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/cx_logger/logger.h"
#include "framework/fennic/safe.h"
#include "framework/fennic/transport.h"
#include "worker/pkg/transfer/downloader/core.h"
#include "worker/pkg/transfer/transfer.h"

namespace worker::transfer::urls {

inline constexpr std::string_view kDownloadError = "download error:";
inline constexpr std::string_view kDownloadMetaError = "download meta error:";

struct Settings {
  // Requests go through the outbound-safe client: public addresses only (and ports 80 and 443),
  // except the object store's own endpoint domains of `Regions`.
  bool DisableInternalURL = false;
  int PerHostMaxIdle = 100;
  int64_t DownloadPartTimeout = 0;  // whole seconds per request, body included; 0 or less: 300
  std::vector<std::string> Regions;  // the worker's regions, for the endpoint domains above
  // "{bucket}" and "{region}" are replaced; the bucket is the leftmost label, dropped here.
  std::string PublicTemplate = "{bucket}.vb.{region}.vabocloud.com";
  std::string InternalTemplate = "{bucket}.vb-internal.{region}.vabo-cloud.net";
};

using downloader::BodyCounter;

struct Options {
  Settings settings;
  BodyCounter counter;             // required
  fennic::TransportPtr transport;  // replaces the client New would choose (tests)
  // Applied after the member's own options of the outbound-safe client (tests: the ports of
  // loopback stand-ins, a resolver).
  std::vector<fennic::SecOption> safeOptions;
  std::optional<cx_logger::Logger> logger;
};

// Which member's header map: Kodo CDN writes no "ContentMd5".
enum class HeaderForm { kUrls, kKodoCdn };

// The header map of a HEAD answer: "StorageClass" ("STANDARD_IA" for a "storage-class" of exactly
// "IA", else "STANDARD"), then the copied headers, each present and empty when absent. No user
// metadata, no "Etag", no "Crc64".
std::pair<HeaderMap, HeaderMap> DealHeader(const fennic::Headers& headers, HeaderForm form);

// False for no error and for a status answer ("download error:", "download meta error:").
bool CheckErrorCanRetry(const std::optional<cx_common::Error>& err);

// The URL of a file of a URL-list job whose host is `host` (a host, a URL prefix or empty): a
// path of more than 3 characters that begins with "http" is used unchanged; else the host with
// one trailing "/" removed, "/", the path, behind "http://" unless the host begins with "http".
std::string GenerateUrl(std::string_view host, std::string_view filePath);

// The object store's endpoint domains of `regions` (public and internal templates, without the
// bucket label), which the outbound-safe client may reach although their addresses are internal.
std::vector<std::string> VaboDomains(const Settings& settings);

// "200 OK", "503 Service Unavailable": the status code with its standard reason phrase.
std::string StatusText(int status);

// A source of one URL per file. `url` makes the URL of a file path, afresh for every metadata
// request and chunk and once per sample call (a signed URL expires).
class HttpSource : public TransInMem {
 public:
  using UrlMaker = std::function<std::string(const std::string& filePath)>;
  struct Parts {
    std::string jobId;
    fennic::TransportPtr client;
    std::chrono::seconds timeout{300};  // per request, body included
    UrlMaker url;
    HeaderForm form = HeaderForm::kUrls;
    BodyCounter counter;
    cx_logger::Logger logger;
  };
  explicit HttpSource(Parts parts);
  HttpSource(const HttpSource&) = delete;
  HttpSource& operator=(const HttpSource&) = delete;

  bool CheckErrorCanRetry(const std::optional<cx_common::Error>& err) override;
  cx_common::Result<fennic::BodyReaderPtr> Download(const cx_common::ContextPtr& ctx, const Task& task,
                                                    TaskChunkNode& tn, tokenbucket::TokenBucket& qpsLimiter) override;
  cx_common::Result<SourceMeta> DownloadMeta(const cx_common::ContextPtr& ctx, const Task& task,
                                             tokenbucket::TokenBucket& qpsLimiter) override;
  cx_common::Result<std::vector<std::string>> DownloadSample(const cx_common::ContextPtr& ctx, const Task& task,
                                                             tokenbucket::TokenBucket& qpsLimiter,
                                                             const std::vector<std::string>& ranges) override;

 private:
  fennic::Request NewRequest(std::string method, const std::string& url) const;
  const Parts p_;
};

// The URL-list downloader of a job: `host` is the job's SrcRegion. Fails only without a body
// counter.
cx_common::Result<std::shared_ptr<TransInMem>> New(std::string host, std::string jobId, Options options);

}  // namespace worker::transfer::urls
