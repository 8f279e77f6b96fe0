/*
 * Computes request signatures in three styles: a header signature with HMAC-SHA1 whose scheme sets
 * the name and header prefixes, bce-auth-v1, and Shared Key. Each signer reduces the request to a
 * canonical text, runs an HMAC over it and writes the Authorization header into the same request.
 * URL, method and the headers to be signed must therefore be final before the call, apart from the
 * time headers that SignHeader and SignBce set themselves. The signers also return the text they
 * signed, SignBce as part of its BceSignature, so a mismatch can be compared with what the service
 * expected. Nothing is kept between calls.
 */
#include "lister/pkg/lister/cloudsign/cloudsign.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <map>

#include "framework/cx_common/codec.h"
#include "framework/cx_common/date.h"
#include "framework/fennic/escape.h"

namespace lister::lister::cloudsign {

namespace {

// Returns the raw digest, 20 bytes for SHA-1 and 32 for SHA-256. It may contain zero bytes, so the
// string is built with an explicit length.
std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// The cast to unsigned char matters: std::tolower is undefined for negative values other than EOF,
// which a plain char above 127 can be.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips only spaces and tabs at the ends; a value made of nothing else becomes the empty string,
// and inner blanks stay.
std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// The headers of `headers` whose lower-cased names start with one of `prefixes`, sorted, values
// of one name joined by ",".
std::map<std::string, std::string> PrefixedHeaders(const fennic::Headers& headers,
                                                   std::span<const std::string_view> prefixes, bool squeeze) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) {
    std::string lower = Lower(name);
    if (std::none_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return lower.starts_with(p); })) {
      continue;
    }
    std::string v = squeeze ? CanonicalHeaderValue(value) : Trim(value);
    // emplace leaves an existing entry alone, so repeated names are joined in the order they are
    // met: "X-Oss-A: 1" then "x-oss-a: 2" gives "1,2". The map supplies the sorted order the
    // canonical text needs.
    auto [it, fresh] = out.emplace(lower, v);
    if (!fresh) it->second += "," + v;
  }
  return out;
}

}  // namespace

// Trims the ends and turns each inner run of spaces and tabs into one space, so " a \t b " becomes
// "a b".
std::string CanonicalHeaderValue(std::string_view value) {
  std::string out;
  bool blank = false;
  for (char c : Trim(value)) {
    if (c == ' ' || c == '\t') {
      if (!blank) out.push_back(' ');
      blank = true;
    } else {
      out.push_back(c);
      blank = false;
    }
  }
  return out;
}

std::string HmacSha1(std::string_view key, std::string_view data) { return Hmac(EVP_sha1(), key, data); }
std::string HmacSha256(std::string_view key, std::string_view data) { return Hmac(EVP_sha256(), key, data); }

std::string LowerHex(std::string_view bytes) {
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Iterating as unsigned char keeps both table indexes between 0 and 15; byte 0xAF gives "af".
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string Base64(std::string_view bytes) { return cx_common::EncodeBase64(bytes); }

// Strict decoding: empty text, a length that is not a multiple of 4, and misplaced padding are all
// errors, and nothing decoded so far is returned.
cx_common::Result<std::string> DecodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return cx_common::Fail("illegal base64 data: length " + std::to_string(text.size()));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + static_cast<size_t>(j)];
      // Padding counts only in the last two places of the final group. Once one '=' was seen, a
      // following digit is forced to -1 below, so "TW=E" is refused at byte 3.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      v[j] = pad ? -1 : cx_common::Base64DigitValue(c);
      if (v[j] < 0) return cx_common::Fail("illegal base64 data at input byte " + std::to_string(i + static_cast<size_t>(j)));
    }
    // Four 6-bit values form 24 bits, and each '=' drops one output byte. "TWE=" has the values
    // 19, 22, 4 and 0, giving 0x4D6100, from which the two bytes "Ma" are written.
    const unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

UrlParts SplitUrl(std::string_view url) {
  UrlParts p;
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t slash = url.find_first_of("/?", start);
  p.authority = std::string(url.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
  if (slash != std::string_view::npos) {
    std::string_view rest = url.substr(slash);
    size_t q = rest.find('?');
    p.path = std::string(rest.substr(0, q));
    if (q != std::string_view::npos) p.query = std::string(rest.substr(q + 1));
  }
  if (p.path.empty()) p.path = "/";
  return p;
}

// Keeps the order and repeats of the parameters. Empty parts, as in "a=1&&b=2", are skipped, and a
// name without "=" gets an empty value.
cx_common::Result<std::vector<std::pair<std::string, std::string>>> DecodeQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i < query.size()) {
    size_t amp = query.find('&', i);
    std::string_view part = query.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i);
    if (!part.empty()) {
      size_t eq = part.find('=');
      // Decoding comes after the split at "&" and "=", so an escaped %26 or %3D inside a value
      // cannot be mistaken for a separator.
      auto name = fennic::PathUnescape(part.substr(0, eq));
      auto value = fennic::PathUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
      if (!name) return cx_common::Fail(name.error());
      if (!value) return cx_common::Fail(value.error());
      out.emplace_back(std::move(*name), std::move(*value));
    }
    if (amp == std::string_view::npos) break;
    i = amp + 1;
  }
  return out;
}

// ---- header signature -----------------------------------------------------------------------

HeaderScheme OSSScheme() { return {"OSS", {"x-oss-"}}; }
HeaderScheme OBSScheme() { return {"OBS", {"x-obs-"}}; }
// Two prefixes feed one sorted map, so "x-ucloud-" lines come before "x-ufile-" lines in the
// signed text.
HeaderScheme UFileScheme() { return {"UCloud", {"x-ufile-", "x-ucloud-"}}; }

// The standard headers are identified by position, not name, so an empty one still takes its line.
// A GET with neither MD5 nor type yields the method, two empty lines, the date, the prefixed
// headers and then the resource, with no newline at the end.
std::string HeaderStringToSign(std::string_view method, const fennic::Headers& headers,
                               std::span<const std::string_view> prefixes, std::string_view resource) {
  std::string s(method);
  s += "\n" + headers.Get("Content-MD5") + "\n" + headers.Get("Content-Type") + "\n" + headers.Get("Date") + "\n";
  for (const auto& [name, value] : PrefixedHeaders(headers, prefixes, /*squeeze=*/false)) s += name + ":" + value + "\n";
  s += resource;
  return s;
}

std::string SignHeader(fennic::Request& req, const HeaderScheme& scheme, std::string_view accessKey,
                       std::string_view secretKey, std::string_view resource, cx_common::WallTime when) {
  // Date is part of the signed text and must be set before that text is built. The caller supplies
  // the resource, which is not derived from the URL here.
  req.headers.Set("Date", cx_common::FormatHTTPDate(when));
  std::string toSign = HeaderStringToSign(req.method, req.headers, scheme.headerPrefixes, resource);
  req.headers.Set("Authorization", std::string(scheme.name) + " " + std::string(accessKey) + ":" +
                                       Base64(HmacSha1(secretKey, toSign)));
  return toSign;
}

// ---- bce-auth-v1 ----------------------------------------------------------------------------

BceSignature SignBce(fennic::Request& req, std::string_view accessKey, std::string_view secretKey,
                     cx_common::WallTime when, int expirationSeconds, const std::vector<std::string>& signedHeaders) {
  const std::string timestamp = cx_common::FormatLayout(when, "%Y-%m-%dT%H:%M:%SZ", cx_common::Zone::kUTC);
  // Set before the headers are collected, so that the "x-bce-" rule below picks it up. The same
  // timestamp goes into the authorization prefix, and the two must agree.
  req.headers.Set("x-bce-date", timestamp);
  const UrlParts url = SplitUrl(req.url);

  std::string path = url.path;
  // Decoding first keeps existing escapes from being escaped twice: "%20" would otherwise turn
  // into "%2520". Slashes stay as separators, and a path that cannot be decoded is used as it
  // stands.
  if (auto plain = fennic::PathUnescape(path)) path = fennic::PercentEncode(*plain, "/");

  std::vector<std::string> query;
  if (auto pairs = DecodeQuery(url.query)) {
    for (const auto& [k, v] : *pairs) {
      if (Lower(k) == "authorization") continue;
      // The "=" is written even without a value, so "acl" is signed as "acl=". Sorting then acts
      // on the encoded pairs: "prefix=a&maxKeys=2" becomes "maxKeys=2&prefix=a".
      query.push_back(fennic::PercentEncode(k) + "=" + fennic::PercentEncode(v));
    }
  }
  std::sort(query.begin(), query.end());

  std::map<std::string, std::string> chosen;
  // An explicit Host header wins over the URL's authority, since that is the host name the server
  // will see.
  const std::string host = req.headers.Has("Host") ? req.headers.Get("Host") : url.authority;
  // A non-empty signedHeaders replaces the default set completely: host and x-bce-date are then
  // signed only if the list names them. Names are compared without regard to case.
  auto wanted = [&](const std::string& lower) {
    if (!signedHeaders.empty()) {
      return std::any_of(signedHeaders.begin(), signedHeaders.end(), [&](const std::string& h) { return Lower(h) == lower; });
    }
    return lower == "host" || lower == "content-length" || lower == "content-type" || lower == "content-md5" ||
           lower.starts_with("x-bce-");
  };
  if (wanted("host")) chosen["host"] = Trim(host);
  for (const auto& [name, value] : req.headers) {
    std::string lower = Lower(name);
    if (lower == "host" || !wanted(lower)) continue;
    chosen[lower] = Trim(value);
  }
  std::vector<std::string> lines;
  for (const auto& [name, value] : chosen) {
    if (value.empty()) continue;
    lines.push_back(fennic::PercentEncode(name) + ":" + fennic::PercentEncode(value));
  }
  // The map's order by name is not enough, because the lines include the colon. "x-bce-a" sorts
  // before "x-bce-a-b" as a name, but "x-bce-a:" sorts after "x-bce-a-b:" since '-' is smaller
  // than ':'.
  std::sort(lines.begin(), lines.end());

  BceSignature sig;
  sig.canonicalRequest = req.method + "\n" + path + "\n";
  // An absent query still leaves its empty line, and the last header line gets no newline; both
  // shape the bytes that are signed.
  for (size_t i = 0; i < query.size(); ++i) sig.canonicalRequest += (i ? "&" : "") + query[i];
  sig.canonicalRequest += "\n";
  for (size_t i = 0; i < lines.size(); ++i) sig.canonicalRequest += (i ? "\n" : "") + lines[i];

  const std::string authPrefix = "bce-auth-v1/" + std::string(accessKey) + "/" + timestamp + "/" +
                                 std::to_string(expirationSeconds);
  // The second HMAC is keyed with the 64-character hex text of the first, not with its 32 raw
  // bytes.
  sig.signingKey = LowerHex(HmacSha256(secretKey, authPrefix));
  sig.signature = LowerHex(HmacSha256(sig.signingKey, sig.canonicalRequest));
  std::string names;
  // With the default set the name field stays empty, leaving two slashes in a row before the
  // signature. A list of "x-bce-date" and "Host" is written as "host;x-bce-date".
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

// ---- Shared Key -----------------------------------------------------------------------------

cx_common::Result<std::string> SharedKeyStringToSign(const fennic::Request& req, std::string_view account) {
  const fennic::Headers& h = req.headers;
  std::string length = h.Get("Content-Length");
  // Shared Key signs a zero length as an empty line, so "0" and a blank header give the same text.
  if (length == "0") length.clear();
  std::string s = req.method + "\n" + h.Get("Content-Encoding") + "\n" + h.Get("Content-Language") + "\n" + length +
                  "\n" + h.Get("Content-MD5") + "\n" + h.Get("Content-Type") + "\n" + h.Get("Date") + "\n" +
                  h.Get("If-Modified-Since") + "\n" + h.Get("If-Match") + "\n" + h.Get("If-None-Match") + "\n" +
                  h.Get("If-Unmodified-Since") + "\n" + h.Get("Range") + "\n";
  static constexpr std::string_view kMs[] = {"x-ms-"};
  // Blanks inside these values are squeezed, unlike in HeaderStringToSign, which only trims them.
  for (const auto& [name, value] : PrefixedHeaders(h, kMs, /*squeeze=*/true)) s += name + ":" + value + "\n";

  const UrlParts url = SplitUrl(req.url);
  // The path goes in as the URL has it, escapes included; account "acct" and path "/c" give
  // "/acct/c".
  s += "/" + std::string(account) + url.path;
  auto pairs = DecodeQuery(url.query);
  if (!pairs) return cx_common::Fail(pairs.error());
  std::map<std::string, std::vector<std::string>> params;
  // Names differing only in case fall into one entry whose values are sorted and comma-joined:
  // "comp=list&Include=b&include=a" ends as the lines "comp:list" and "include:a,b".
  for (auto& [k, v] : *pairs) params[Lower(k)].push_back(std::move(v));
  for (auto& [name, values] : params) {
    std::sort(values.begin(), values.end());
    s += "\n" + name + ":";
    for (size_t i = 0; i < values.size(); ++i) s += (i ? "," : "") + values[i];
  }
  return s;
}

// `key` is used as raw HMAC key bytes, so a key held as Base64 has to be decoded by the caller. No
// time is set here either: the date header must already be on the request. If the query cannot be
// decoded, the error returns before Authorization is touched.
cx_common::Result<std::string> SignSharedKey(fennic::Request& req, std::string_view account, std::string_view key) {
  auto toSign = SharedKeyStringToSign(req, account);
  if (!toSign) return toSign;
  req.headers.Set("Authorization",
                  "SharedKey " + std::string(account) + ":" + Base64(HmacSha256(key, *toSign)));
  return toSign;
}

}  // namespace lister::lister::cloudsign
