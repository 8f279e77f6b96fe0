/*
 * Signs a request in place with bce-auth-v1. The date header is set first so that it can be
 * signed; then path, query and headers are each brought to a canonical form and joined into the
 * canonical request. A key derived from the secret signs that text, and the result goes into the
 * Authorization header and is returned with its intermediate values.
 */
#include "sources/bos/bos.h"

#include <algorithm>
#include <map>

#include "framework/cx_common/date.h"
#include "framework/fennic/escape.h"
#include "sources/common/sign.h"

namespace sources::bos {

using common::DecodeQuery;
using common::HmacSha256;
using common::Lower;
using common::LowerHex;
using common::SplitUrl;
using common::Trim;
using common::UrlParts;

BceSignature SignBce(fennic::Request& req, std::string_view accessKey, std::string_view secretKey,
                     cx_common::WallTime when, int expirationSeconds, const std::vector<std::string>& signedHeaders) {
  const std::string timestamp = cx_common::FormatLayout(when, "%Y-%m-%dT%H:%M:%SZ", cx_common::Zone::kUTC);
  req.headers.Set("x-bce-date", timestamp);
  const UrlParts url = SplitUrl(req.url);

  std::string path = url.path;
  // Decoding before encoding gives one spelling however the caller escaped the path. A path that
  // does not decode is signed as written.
  if (auto plain = fennic::PathUnescape(path)) path = fennic::PercentEncode(*plain, "/");

  std::vector<std::string> query;
  if (auto pairs = DecodeQuery(url.query)) {
    for (const auto& [k, v] : *pairs) {
      if (Lower(k) == "authorization") continue;
      query.push_back(fennic::PercentEncode(k) + "=" + fennic::PercentEncode(v));
    }
  }
  // Whole "name=value" texts are sorted, not names: "text10=test" precedes "text1=..." because "0"
  // sorts before "=".
  std::sort(query.begin(), query.end());

  std::map<std::string, std::string> chosen;
  const std::string host = req.headers.Has("Host") ? req.headers.Get("Host") : url.authority;
  auto wanted = [&](const std::string& lower) {
    // A given list replaces the defaults entirely, so even x-bce-date is signed only when listed.
    if (!signedHeaders.empty()) {
      return std::any_of(signedHeaders.begin(), signedHeaders.end(), [&](const std::string& h) { return Lower(h) == lower; });
    }
    return lower == "host" || lower == "content-length" || lower == "content-type" || lower == "content-md5" ||
           lower.starts_with("x-bce-");
  };
  if (wanted("host")) chosen["host"] = Trim(host);
  for (const auto& [name, value] : req.headers) {
    std::string lower = Lower(name);
    // The host was chosen above, from the header or else the URL, and is not taken again here.
    if (lower == "host" || !wanted(lower)) continue;
    chosen[lower] = Trim(value);
  }
  std::vector<std::string> lines;
  for (const auto& [name, value] : chosen) {
    if (value.empty()) continue;
    lines.push_back(fennic::PercentEncode(name) + ":" + fennic::PercentEncode(value));
  }
  std::sort(lines.begin(), lines.end());

  BceSignature sig;
  sig.canonicalRequest = req.method + "\n" + path + "\n";
  for (size_t i = 0; i < query.size(); ++i) sig.canonicalRequest += (i ? "&" : "") + query[i];
  sig.canonicalRequest += "\n";
  for (size_t i = 0; i < lines.size(); ++i) sig.canonicalRequest += (i ? "\n" : "") + lines[i];

  // This prefix both derives the signing key and opens the authorization, so the key is bound to
  // the access key, the time and the lifetime.
  const std::string authPrefix = "bce-auth-v1/" + std::string(accessKey) + "/" + timestamp + "/" +
                                 std::to_string(expirationSeconds);
  sig.signingKey = LowerHex(HmacSha256(secretKey, authPrefix));
  // The key is the 64 hex characters as text, not the 32 bytes they stand for.
  sig.signature = LowerHex(HmacSha256(sig.signingKey, sig.canonicalRequest));
  // With the default set this stays empty, which leaves "//" in the authorization.
  std::string names;
  if (!signedHeaders.empty()) {
    std::vector<std::string> sorted;
    for (const auto& h : signedHeaders) sorted.push_back(Lower(h));
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size(); ++i) names += (i ? ";" : "") + sorted[i];
  }
  sig.authorization = authPrefix + "/" + names + "/" + sig.signature;
  req.headers.Set("Authorization", sig.authorization);
  return sig;
}

}  // namespace sources::bos
