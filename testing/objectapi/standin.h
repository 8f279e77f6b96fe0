// Stand-ins of two object APIs that sign with the shared header signature: KS3 (HEAD and GET of
// "bucket.endpoint/key", "Authorization: KSS ak:sig" over the request's Date, x-kss- headers and
// "/bucket/<path as sent>") and UFile (HEAD with "Authorization: UCloud pk:sig" over an empty
// Date and "/bucket/<key>", GET by a private URL whose Signature covers its Expires). The bucket
// is the first label of the Host header. Objects are held in memory; ranged GETs are answered
// 206 with their Content-Range.
//
// A judge: each signature is checked with testing/support/headersig.h, which shares no code with
// the clients. A request that fails the check is refused (403) before any injected fault.
// Safe for concurrent use; stopped when destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testing_objectapi {

enum class Dialect { kKS3, kUFile };

struct Options {
  Dialect dialect = Dialect::kKS3;
  std::string accessKey = "object-ak";
  std::string secretKey = "object-sk";
};

class Server {
 public:
  static std::unique_ptr<Server> Start(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string base() const;  // "http://127.0.0.1:<port>"

  // `headers` are answered with the object (Content-Type, Cache-Control, x-kss-meta-*, ...).
  void Put(const std::string& bucket, const std::string& key, std::string content,
           std::vector<std::pair<std::string, std::string>> headers = {});
  // The next `n` requests of `method` that pass the signature check are answered `status`.
  void FailNext(const std::string& method, int status, int n = 1);

  int requests(const std::string& method) const;  // received, refused ones included
  int refused() const;                            // failed the signature check
  // The request targets (path and query) received, in order.
  std::vector<std::string> targets() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_objectapi
