// The member of the source family that reads from Huawei OBS ("OBS" jobs): virtual-host requests
// to "<bucket>.<endpoint>" signed with the OBS header signature, at most twice PerHostMaxIdle
// connections per host, the file's Bc and Br before each chunk read.
//
// Safe for concurrent use once New has returned.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "worker/pkg/transfer/objsource/objsource.h"
#include "worker/pkg/transfer/transfer.h"

namespace worker::transfer::obs {

using objsource::Options;
using objsource::Settings;

// The header map and user metadata of a metadata answer: "CacheControl", "ContentDisposition" and
// "ContentEncoding" always empty, "Expires" from the service's "x-obs-expiration", "LastModified"
// in RFC 1123 (GMT); no "Etag", "ContentMd5" or "Crc64".
std::pair<HeaderMap, HeaderMap> DealHeader(const fennic::Headers& headers);

// `endpoint` is the job's SrcRegion (a host, with or without a scheme; without one, https).
cx_common::Result<std::shared_ptr<TransInMem>> New(std::string accessKey, std::string secretKey, std::string endpoint,
                                                   std::string bucket, std::string jobId, Options options);

}  // namespace worker::transfer::obs
