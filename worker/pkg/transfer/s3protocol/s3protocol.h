// The member of the source family for any endpoint that speaks the S3 protocol ("S3Protocol"
// jobs). The endpoint is the job's: an "https" URL is spoken to over TLS, an "http" URL or a bare
// host over plain http; a host that begins with the bucket as its first label is addressed
// virtual-host style (the bucket taken off and put back by the client), any other path style.
// The signing region is the job's, or "virtual-region" when it gives none. Redirects pass the
// family's guard; the endpoint is reached through the outbound-safe client unless it lies in a
// provider domain. The file's Bc and Br are taken before each GET; an answer of 400 to 499 is
// final. Safe for concurrent use once made.
#pragma once

#include <memory>
#include <string>

#include "worker/pkg/transfer/s3/member.h"

namespace worker::transfer::s3protocol {

inline constexpr std::string_view kNoEndpoint = "invalid argument: no endpoint provided";
inline constexpr std::string_view kVirtualRegion = "virtual-region";

// Makes no network call.
cx_common::Result<std::shared_ptr<s3::Downloader>> New(std::string accessKey, std::string secretKey,
                                                       std::string bucket, std::string jobId, std::string endpoint,
                                                       std::string region, s3::Options options);

}  // namespace worker::transfer::s3protocol
