// The stand-ins' own check of the header signature that several S3 dialects share (KS3's "KSS",
// UFile's "UCloud", the older "AWS" form): Base64 of HMAC-SHA1, keyed with the secret, over the
// method, Content-MD5, Content-Type and Date (or the expiry of a signed URL), each with a line
// feed, then the vendor's headers ("name:value\n", names lower case, values trimmed, sorted),
// then the resource. Written apart from the clients' signers, so that one judges the other.
// Header-only; link OpenSSL's crypto library.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support::headersig {

inline std::string StringToSign(std::string_view method, std::string_view contentMd5, std::string_view contentType,
                                std::string_view dateOrExpires,
                                std::vector<std::pair<std::string, std::string>> vendorHeaders,
                                std::string_view resource) {
  for (auto& [name, value] : vendorHeaders) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const size_t b = value.find_first_not_of(" \t");
    const size_t e = value.find_last_not_of(" \t");
    value = b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
  }
  std::sort(vendorHeaders.begin(), vendorHeaders.end());
  std::string s;
  for (std::string_view part : {method, contentMd5, contentType, dateOrExpires}) {
    s.append(part);
    s.push_back('\n');
  }
  for (const auto& [name, value] : vendorHeaders) s += name + ":" + value + "\n";
  s.append(resource);
  return s;
}

inline std::string Signature(std::string_view secret, std::string_view stringToSign) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(stringToSign.data()), stringToSign.size(), mac, &len);
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(len));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Percent-decoding of a URL path or query value ("+" stays as it is).
inline bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

}  // namespace testing_support::headersig
