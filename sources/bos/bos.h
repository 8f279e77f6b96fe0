// What BOS is as a source: the domain of its regions' endpoints and its bce-auth-v1 request
// signature (HMAC-SHA256 with a derived key over a canonical request).
//
// Pure functions over a request value; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/fennic/transport.h"

namespace sources::bos {

// A region's endpoint is "<region>." and this domain.
inline constexpr std::string_view kServiceDomain = "bcebos.com";

struct BceSignature {
  std::string canonicalRequest;
  std::string signingKey;  // lower-case hex, used as text for the second HMAC
  std::string signature;
  std::string authorization;
};
inline constexpr int kBceExpirationSeconds = 1800;
// Signs `req` in place: sets x-bce-date and Authorization. With `signedHeaders` empty the default
// set is signed (host, content-length, content-type, content-md5 and every x-bce-* header) and
// the authorization names none; otherwise exactly the listed headers, named in it.
BceSignature SignBce(fennic::Request& req, std::string_view accessKey, std::string_view secretKey,
                     cx_common::WallTime when, int expirationSeconds = kBceExpirationSeconds,
                     const std::vector<std::string>& signedHeaders = {});

}  // namespace sources::bos
