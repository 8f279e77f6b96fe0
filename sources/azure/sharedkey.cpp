/*
 * Computes the Shared Key signature in two steps: the request is flattened into one canonical
 * text, then the HMAC of that text goes into the Authorization header. The service rebuilds the
 * same text from what it receives, so line order, sorting and blank lines must match exactly.
 */
#include "sources/azure/sharedkey.h"

#include <algorithm>
#include <map>
#include <vector>

#include "sources/common/sign.h"

namespace sources::azure {

using common::Base64;
using common::DecodeQuery;
using common::HmacSha256;
using common::Lower;
using common::PrefixedHeaders;
using common::SplitUrl;
using common::UrlParts;

cx_common::Result<std::string> SharedKeyStringToSign(const fennic::Request& req, std::string_view account) {
  const fennic::Headers& h = req.headers;
  std::string length = h.Get("Content-Length");
  if (length == "0") length.clear();
  // An absent header still contributes its empty line; dropping one would shift those after it.
  std::string s = req.method + "\n" + h.Get("Content-Encoding") + "\n" + h.Get("Content-Language") + "\n" + length +
                  "\n" + h.Get("Content-MD5") + "\n" + h.Get("Content-Type") + "\n" + h.Get("Date") + "\n" +
                  h.Get("If-Modified-Since") + "\n" + h.Get("If-Match") + "\n" + h.Get("If-None-Match") + "\n" +
                  h.Get("If-Unmodified-Since") + "\n" + h.Get("Range") + "\n";
  static constexpr std::string_view kMs[] = {"x-ms-"};
  for (const auto& [name, value] : PrefixedHeaders(h, kMs, /*squeeze=*/true)) s += name + ":" + value + "\n";

  const UrlParts url = SplitUrl(req.url);
  // The account is put before the path even if the path already starts with it: "/acct/c" becomes
  // "/acct/acct/c".
  s += "/" + std::string(account) + url.path;
  auto pairs = DecodeQuery(url.query);
  if (!pairs) return cx_common::Fail(pairs.error());
  std::map<std::string, std::vector<std::string>> params;
  // Names differing only in case share one entry, and the map keeps the names sorted.
  for (auto& [k, v] : *pairs) params[Lower(k)].push_back(std::move(v));
  for (auto& [name, values] : params) {
    std::sort(values.begin(), values.end());
    s += "\n" + name + ":";
    for (size_t i = 0; i < values.size(); ++i) s += (i ? "," : "") + values[i];
  }
  return s;
}

cx_common::Result<std::string> SignSharedKey(fennic::Request& req, std::string_view account, std::string_view key) {
  auto toSign = SharedKeyStringToSign(req, account);
  // On failure the Authorization header is left as it was.
  if (!toSign) return toSign;
  req.headers.Set("Authorization",
                  "SharedKey " + std::string(account) + ":" + Base64(HmacSha256(key, *toSign)));
  return toSign;
}

}  // namespace sources::azure
