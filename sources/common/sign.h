// The pieces the object services' request signatures are made of: HMAC, hex and Base64, the
// canonical form of a header value and of a service's own headers, the split of a URL as it goes
// out and the decoding of its query; and the header signature (HMAC-SHA1 over a string of the
// request, under a service's scheme name and header prefixes), which OSS, OBS, UFile and KS3
// share. Each service's scheme and its other signatures live in its own package under sources/.
//
// Pure functions over a request value; safe for concurrent use.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/error.h"
#include "framework/fennic/transport.h"

namespace sources::common {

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
// `s` in ASCII lower case; `s` with spaces and tabs cut from both ends.
std::string Lower(std::string_view s);
std::string Trim(std::string_view s);
// The headers of `headers` whose lower-cased names start with one of `prefixes`, by lower-cased
// name in order, the values of one name joined by ","; each value trimmed, or in its canonical
// form (CanonicalHeaderValue) when `squeeze`.
std::map<std::string, std::string> PrefixedHeaders(const fennic::Headers& headers,
                                                   std::span<const std::string_view> prefixes, bool squeeze);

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

// A service's header signature: its scheme name, its own headers' prefixes and how its signed
// resource writes a key (each service's package gives its own).
struct HeaderScheme {
  std::string_view name;                          // "OSS", "OBS", "UCloud", "KSS"
  std::vector<std::string_view> headerPrefixes;  // the service's own headers, lower case
  bool keyEncoded = false;  // the key in the URL's encoding ("/" kept), else as it stands
};

// The resource `scheme` signs for `key` in `bucket`: "/<bucket>/<key>", "/<key>" without a bucket.
std::string HeaderResource(const HeaderScheme& scheme, std::string_view bucket, std::string_view key);

// VERB, Content-MD5, Content-Type and Date lines, the service's headers (lower-cased names,
// trimmed values, sorted, repeated names joined by ","), then `resource`.
std::string HeaderStringToSign(std::string_view method, const fennic::Headers& headers,
                               std::span<const std::string_view> prefixes, std::string_view resource);
// Sets Date (from `when`) and "Authorization: <scheme> <accessKey>:<Base64 HMAC-SHA1>"; returns the
// string that was signed.
std::string SignHeader(fennic::Request& req, const HeaderScheme& scheme, std::string_view accessKey,
                       std::string_view secretKey, std::string_view resource, cx_common::WallTime when);

}  // namespace sources::common
