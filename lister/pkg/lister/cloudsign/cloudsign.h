// The request signatures of the object services whose sources are listed and read beside S3:
// the header signature (HMAC-SHA1 over a string of the request, under the service's scheme
// name and header prefix), the bce-auth-v1 signature (HMAC-SHA256 with a derived key over a
// canonical request) and the Shared Key signature (HMAC-SHA256 over the canonical headers and
// resource). Listers and downloaders sign through these, so that each rule is written once.
//
// Pure functions over a request value; safe for concurrent use.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/error.h"
#include "framework/fennic/transport.h"

namespace lister::lister::cloudsign {

std::string HmacSha1(std::string_view key, std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);
std::string LowerHex(std::string_view bytes);
// Standard Base64 with "=" padding; decoding refuses anything else (no blanks, no missing pad).
std::string Base64(std::string_view bytes);
cx_common::Result<std::string> DecodeBase64(std::string_view text);
// A header value as Signature Version 4 and the Shared Key signature sign it: spaces and tabs cut
// from both ends and each inner run of them made one space. The service signs this form, so a
// value with a run of blanks ("a   b") signs as "a b" while it goes out unchanged.
std::string CanonicalHeaderValue(std::string_view value);

// The pieces of a URL as it goes out: authority ("host[:port]"), the encoded path ("/" when
// empty) and the encoded query without "?".
struct UrlParts {
  std::string authority;
  std::string path;
  std::string query;
};
UrlParts SplitUrl(std::string_view url);
// The query's name/value pairs, percent-decoded ("+" kept as it stands), in the order sent.
cx_common::Result<std::vector<std::pair<std::string, std::string>>> DecodeQuery(std::string_view query);

// ---- header signature -----------------------------------------------------------------------

struct HeaderScheme {
  std::string_view name;                          // "OSS", "OBS", "UCloud", "KSS"
  std::vector<std::string_view> headerPrefixes;  // the service's own headers, lower case
};
HeaderScheme OSSScheme();
HeaderScheme OBSScheme();
HeaderScheme UFileScheme();

// VERB, Content-MD5, Content-Type and Date lines, the service's headers (lower-cased names,
// trimmed values, sorted, repeated names joined by ","), then `resource`.
std::string HeaderStringToSign(std::string_view method, const fennic::Headers& headers,
                               std::span<const std::string_view> prefixes, std::string_view resource);
// Sets Date (from `when`) and "Authorization: <scheme> <accessKey>:<Base64 HMAC-SHA1>"; returns the
// string that was signed.
std::string SignHeader(fennic::Request& req, const HeaderScheme& scheme, std::string_view accessKey,
                       std::string_view secretKey, std::string_view resource, cx_common::WallTime when);

// ---- bce-auth-v1 ----------------------------------------------------------------------------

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

// ---- Shared Key -----------------------------------------------------------------------------

// The string to sign of `req` for `account`: the verb and the eleven standard header lines
// (Content-Length empty when 0), the x-ms-* headers, and the resource: "/<account><path>" then
// one line per query name (lower case, sorted) with its decoded values sorted and joined by ",".
cx_common::Result<std::string> SharedKeyStringToSign(const fennic::Request& req, std::string_view account);
// Sets "Authorization: SharedKey <account>:<Base64 HMAC-SHA256>" with the decoded account key; the
// caller has set x-ms-date and x-ms-version. Returns the string that was signed.
cx_common::Result<std::string> SignSharedKey(fennic::Request& req, std::string_view account, std::string_view key);

}  // namespace lister::lister::cloudsign
