// Digests the stand-in needs: MD5 for ETags and Content-MD5, SHA-1 and HMAC-SHA1 for the
// request signature, SHA-256 to turn object keys into file names. Thin calls into OpenSSL's
// EVP layer; all functions are pure and safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace testing_vabo {

// Raw digest bytes.
std::string Md5(std::string_view data);
std::string Sha1(std::string_view data);
std::string Sha256(std::string_view data);
std::string HmacSha1(std::string_view key, std::string_view data);

// Lower-case hexadecimal of raw bytes.
std::string Hex(std::string_view bytes);

// Standard base64 with padding, and its inverse; DecodeBase64 gives false on malformed input.
std::string Base64(std::string_view bytes);
bool DecodeBase64(std::string_view text, std::string* out);

// Incremental MD5, fed as an upload streams in.
class Md5Stream {
 public:
  Md5Stream();
  ~Md5Stream();
  Md5Stream(const Md5Stream&) = delete;
  Md5Stream& operator=(const Md5Stream&) = delete;
  void Write(const void* data, size_t n);
  // The digest of everything written; the stream is finished afterwards.
  std::string Finish();

 private:
  void* ctx_;
};

}  // namespace testing_vabo
