// The member of the source family for Kodo ("KODO" jobs): HEAD and ranged GET through Kodo's
// S3 interface (the shared S3-interface downloader) and, for each object's storage class, the
// status of the key through Kodo's own management API (bucket manager of the bucket's region,
// asked once in New). "StorageClass" follows the status's type: 1 "STANDARD_IA", 2 "ARCHIVE",
// any other "STANDARD", whatever the HEAD answer names.
//
// Without an endpoint the requests go to the zone's S3 host, for the job's bucket; with one, to
// its host less the first label, which names the bucket of the S3 requests (the status names
// the job's bucket). An "https" endpoint is spoken to over TLS, an "http" one or a bare host
// over plain http, a zone's own host over https. Redirects pass the family's guard. The
// management calls are bounded by ManageTimeout. Safe for concurrent use once made.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "worker/pkg/transfer/s3/member.h"

namespace worker::transfer::kodo {

struct Options {
  s3::Options s3;
  std::chrono::milliseconds ManageTimeout{30000};
  // Tests point the management API at a stand-in: the bucket query service, and the scheme of
  // the status host it names.
  std::string ucURL = "https://uc.qbox.me";
  bool manageHTTPS = true;
  fennic::TransportPtr manageTransport;  // null: the Kodo client's default
};

// "StorageClass" of a status type.
std::string StorageClassOfType(int type);

// Makes one network call: the region query of the bucket ("kodo GetRegion error" logged when it
// fails).
cx_common::Result<std::shared_ptr<s3::Downloader>> New(std::string accessKey, std::string secretKey, std::string region,
                                                       std::string bucket, std::string jobId, std::string endpoint,
                                                       Options options);

}  // namespace worker::transfer::kodo
