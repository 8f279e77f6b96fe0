// The member of the source family for Amazon S3 ("S3" and "S3International" jobs): HEAD and
// ranged GET of the job's bucket at the region's standard endpoint over https, signed with
// Signature Version 4; redirects are answered, never followed; no per-file slots; an answer of
// 400 to 499 is final. Safe for concurrent use once made.
#pragma once

#include <memory>
#include <string>

#include "worker/pkg/transfer/s3/member.h"

namespace worker::transfer::s3 {

// Makes no network call. Fails ("get client err" logged) when the region cannot name an endpoint.
cx_common::Result<std::shared_ptr<Downloader>> New(std::string accessKey, std::string secretKey, std::string region,
                                                   std::string bucket, std::string jobId, Options options);

}  // namespace worker::transfer::s3
