/*
 * Builds and takes apart the strings that request signatures are made of. SignHeader runs the
 * header signature: it stamps Date, HeaderStringToSign reads that header back along with the lines
 * PrefixedHeaders yields, and the HMAC-SHA1 of the result goes out in Base64 as Authorization. The
 * resource comes from the caller and can be made with HeaderResource. SplitUrl leaves path and
 * query encoded, and DecodeQuery undoes the encoding for a query. Nothing is kept between calls.
 */
#include "sources/common/sign.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <map>

#include "framework/cx_common/codec.h"
#include "framework/cx_common/date.h"
#include "framework/fennic/escape.h"

namespace sources::common {

namespace {

// The digest comes back as raw bytes (20 for SHA-1, 32 for SHA-256), not as hex. It may hold zero
// bytes, so the string is built with the length HMAC reports.
std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for a negative char, so the byte goes through unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  // A value that is empty or all blanks ends here; otherwise substr would get npos as its start
  // and throw.
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

std::map<std::string, std::string> PrefixedHeaders(const fennic::Headers& headers,
                                                   std::span<const std::string_view> prefixes, bool squeeze) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) {
    std::string lower = Lower(name);
    // The prefixes are compared as given with a lower-cased name, so one written with capitals
    // matches nothing. An empty list of prefixes selects no header.
    if (std::none_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return lower.starts_with(p); })) {
      continue;
    }
    std::string v = squeeze ? CanonicalHeaderValue(value) : Trim(value);
    auto [it, fresh] = out.emplace(lower, v);
    // emplace leaves an existing entry alone, so a repeated name lands here and its values join in
    // the order the headers are walked.
    if (!fresh) it->second += "," + v;
  }
  return out;
}

std::string CanonicalHeaderValue(std::string_view value) {
  std::string out;
  bool blank = false;
  // With the ends cut first, the flag has just inner runs to handle: the first blank writes a
  // space and the rest write nothing.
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
  // An unsigned byte keeps both indexes within 0 to 15; 0xfb is written as "fb".
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string Base64(std::string_view bytes) { return cx_common::EncodeBase64(bytes); }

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
      // Padding counts just in the third and fourth places of the last group. Elsewhere "=" is
      // looked up like an ordinary digit.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      // Once a pad has been seen, a further digit is refused, so "Zg=a" fails at byte 3.
      v[j] = pad ? -1 : cx_common::Base64DigitValue(c);
      if (v[j] < 0) return cx_common::Fail("illegal base64 data at input byte " + std::to_string(i + static_cast<size_t>(j)));
    }
    // Four 6-bit digits make 24 bits. "aGk=" reads as 26, 6, 36 and a zero for the pad, giving
    // 0x686900; one pad drops the last byte and leaves "hi".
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

cx_common::Result<std::vector<std::pair<std::string, std::string>>> DecodeQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i < query.size()) {
    size_t amp = query.find('&', i);
    std::string_view part = query.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i);
    // Empty parts are skipped and a name without "=" gets an empty value: "a=1&&b" gives ("a","1")
    // and ("b",""). The split is at the first "=", so later ones stay in the value.
    if (!part.empty()) {
      size_t eq = part.find('=');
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

std::string HeaderStringToSign(std::string_view method, const fennic::Headers& headers,
                               std::span<const std::string_view> prefixes, std::string_view resource) {
  std::string s(method);
  // An absent header still leaves its line, empty, so the fields after it keep their places.
  s += "\n" + headers.Get("Content-MD5") + "\n" + headers.Get("Content-Type") + "\n" + headers.Get("Date") + "\n";
  for (const auto& [name, value] : PrefixedHeaders(headers, prefixes, /*squeeze=*/false)) s += name + ":" + value + "\n";
  s += resource;
  return s;
}

std::string HeaderResource(const HeaderScheme& scheme, std::string_view bucket, std::string_view key) {
  std::string resource = "/";
  if (!bucket.empty()) resource += std::string(bucket) + "/";
  // The bucket is written as it stands in both modes; just the key is encoded, with "/" kept.
  resource += scheme.keyEncoded ? fennic::PercentEncode(key, "/") : std::string(key);
  return resource;
}

std::string SignHeader(fennic::Request& req, const HeaderScheme& scheme, std::string_view accessKey,
                       std::string_view secretKey, std::string_view resource, cx_common::WallTime when) {
  // Date has to be set before the string is built, which reads it from the request. Headers under
  // the scheme's prefixes must also be in place by now, or the signature will not cover them.
  req.headers.Set("Date", cx_common::FormatHTTPDate(when));
  std::string toSign = HeaderStringToSign(req.method, req.headers, scheme.headerPrefixes, resource);
  req.headers.Set("Authorization", std::string(scheme.name) + " " + std::string(accessKey) + ":" +
                                       Base64(HmacSha1(secretKey, toSign)));
  return toSign;
}

}  // namespace sources::common
