// The member of the source family that reads blobs from Azure Blob Storage ("AZURE" jobs). One
// Downloader per job, shared by every task of the job.
//
// Requests go to "https://<account>.blob.<suffix>/<container>/<blob>", signed with the account's
// Shared Key, through a connection pool of the downloader's own; redirects are never followed.
// The only retries are the downloader's second attempt of a chunk and the caller's: every error
// may be tried again. Sampled ranges of at most 4 MiB are judged by the service's MD5 of the
// range without reading them; when the service gives none, the range is read and hashed here.
//
// Safe for concurrent use once New has returned.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "framework/cx_common/clock.h"
#include "framework/cx_logger/logger.h"
#include "framework/fennic/transport.h"
#include "worker/pkg/transfer/downloader/core.h"
#include "worker/pkg/transfer/transfer.h"

namespace worker::transfer::azure {

// The largest range whose MD5 the service computes.
inline constexpr int64_t kServiceMd5Limit = 4 * 1024 * 1024;

struct Settings {
  int PerHostMaxIdle = 100;
  int64_t DownloadPartTimeout = 0;  // whole seconds per request, body included; 0 or less: 300
};

struct Options {
  Settings settings;
  downloader::BodyCounter counter;  // required
  fennic::TransportPtr transport;   // under the signer; null: the downloader's own pool
  cx_common::ClockPtr clock;        // the signing dates; null: the system's
  std::optional<cx_logger::Logger> logger;
};

// The header map and the user metadata of a Get Blob Properties answer: "StorageClass" ("Cool"
// tier: "STANDARD_IA", else "STANDARD"), "ContentLength", "LastModified" (RFC 1123, GMT) always;
// "ContentType", "CacheControl", "ContentDisposition", "ContentEncoding" only when not empty;
// every non-empty "x-ms-meta-<name>" as "x-vabo-meta-<name>" (name in lower case).
std::pair<HeaderMap, HeaderMap> DealHeader(const fennic::Headers& headers);

// Start and end of a range text, split at the first "-"; anything that does not read as two
// numbers gives 0 and 0.
std::pair<int64_t, int64_t> ParseRange(std::string_view text);

// The downloader of a job: the account name and its Base64 key, the container, the endpoint
// suffix (empty: the public cloud's). A key that is not standard Base64, or a service URL that
// does not parse, fails.
cx_common::Result<std::shared_ptr<TransInMem>> New(std::string accountName, std::string accountKey,
                                                   std::string container, std::string suffix, std::string jobId,
                                                   Options options);

}  // namespace worker::transfer::azure
