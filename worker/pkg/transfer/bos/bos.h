// The member of the source family that reads from Baidu BOS ("BOS" jobs): requests to
// "<bucket>.<region>.<service domain>" signed with bce-auth-v1, or unsigned when the job gives
// neither key; the file's Bc and Br before each chunk read. Redirects are followed only under the
// family's redirect guard, through the outbound-safe client.
//
// Safe for concurrent use once New has returned.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "worker/pkg/transfer/objsource/objsource.h"
#include "worker/pkg/transfer/transfer.h"

namespace worker::transfer::bos {

using objsource::Options;
using objsource::Settings;

// The header map and user metadata of the object meta: every entry present, the class as the
// service gives it except empty and "COLD" ("STANDARD"); no "Etag" or "Crc64".
std::pair<HeaderMap, HeaderMap> DealHeader(const fennic::Headers& headers);

// `region` is the job's SrcRegion, the label before the service domain.
cx_common::Result<std::shared_ptr<TransInMem>> New(std::string accessKey, std::string secretKey, std::string region,
                                                   std::string bucket, std::string jobId, Options options);

}  // namespace worker::transfer::bos
