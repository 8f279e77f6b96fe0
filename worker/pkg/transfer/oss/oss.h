// The member of the source family that reads from Aliyun OSS ("OSS" jobs): virtual-host requests
// to "<bucket>.<endpoint>" signed with the OSS header signature, through a pool of up to 2000
// idle connections per host, redirects never followed, no per-file limiter.
//
// Safe for concurrent use once New has returned.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "worker/pkg/transfer/objsource/objsource.h"
#include "worker/pkg/transfer/transfer.h"

namespace worker::transfer::oss {

inline constexpr int kMaxIdlePerHost = 2000;

using objsource::Options;
using objsource::Settings;

// The header map and user metadata of a HEAD answer (every entry present, empty when absent).
std::pair<HeaderMap, HeaderMap> DealHeader(const fennic::Headers& headers);

// The bucket must pass the service's rule (sources::oss::CheckBucketName).
// `endpoint` is the job's SrcRegion (a host, with or without "http://" or "https://"; without one
// the requests go over https).
cx_common::Result<std::shared_ptr<TransInMem>> New(std::string accessKey, std::string secretKey, std::string endpoint,
                                                   std::string bucket, std::string jobId, Options options);

}  // namespace worker::transfer::oss
