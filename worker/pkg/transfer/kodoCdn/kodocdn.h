// The member of the source family that reads the keys behind a Kodo CDN domain ("KODOCDN" jobs)
// through private download URLs signed with the job's Kodo credentials: a URL-list source whose
// every request carries a URL signed afresh, valid for 12 hours.
//
// The signed URL is a bearer credential for those 12 hours: logs and error texts name a URL
// without its query, never with its token. Redirects are followed only under the family's
// redirect guard, and every connection goes through the outbound-safe client.
//
// A downloader is safe for concurrent use once New has returned.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/cx_common/clock.h"
#include "framework/cx_logger/logger.h"
#include "framework/fennic/transport.h"
#include "worker/pkg/transfer/transfer.h"
#include "worker/pkg/transfer/urls/urls.h"

namespace worker::transfer::kodoCdn {

inline constexpr std::chrono::hours kPrivateUrlLifetime{12};

struct Settings {
  int PerHostMaxIdle = 100;
  int64_t DownloadPartTimeout = 0;  // whole seconds per request, body included; 0 or less: 300
};

struct Options {
  Settings settings;
  downloader::BodyCounter counter;  // required
  fennic::TransportPtr transport;   // replaces the guarded client (tests)
  cx_common::ClockPtr clock;        // null: the system's
  std::optional<cx_logger::Logger> logger;
};

// The domain as requests use it: "http://" in front unless it has 4 characters or more and begins
// with "http".
std::string DomainUrl(std::string_view domain);

// The downloader of a job: `domain` is the job's SrcRegion, `bucket` is carried only. Fails only
// without a body counter.
cx_common::Result<std::shared_ptr<TransInMem>> New(std::string accessKey, std::string secretKey, std::string bucket,
                                                   std::string domain, std::string jobId, Options options);

}  // namespace worker::transfer::kodoCdn
