// The member of the source family for KS3 ("KS3" jobs): HEAD and ranged GET of
// "bucket.endpoint/key" through the shared S3-interface downloader, signed with KS3's header
// signature. The job's region field holds the endpoint host, which must be one of KS3's
// (endpoint2region); requests go over https. "StorageClass" is always "STANDARD"; "Expires" is
// written in the client's time form ("1994-12-01 16:00:00 +0000 UTC"); user metadata comes from
// the "x-kss-meta-" headers. Every error may be tried again. Safe for concurrent use once made.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "worker/pkg/transfer/s3/member.h"

namespace worker::transfer::ks3 {

// "2006-01-02 15:04:05 +0000 UTC" of an HTTP date; nullopt when it does not read as one.
std::optional<std::string> ExpiresForm(std::string_view httpDate);

// Makes no network call; fails with "can not obtain region: endpoint=<endpoint>" for an endpoint
// that is not KS3's.
cx_common::Result<std::shared_ptr<s3::Downloader>> New(std::string accessKey, std::string secretKey,
                                                       std::string endpoint, std::string bucket, std::string jobId,
                                                       s3::Options options);

}  // namespace worker::transfer::ks3
