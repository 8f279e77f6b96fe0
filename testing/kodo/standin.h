// A stand-in of Kodo's management API, as far as the worker's Kodo source uses it: the bucket
// query service ("/v4/query?ak=&bucket=", unsigned) that names a bucket's region and hosts, and
// the status call ("/stat/<EncodedEntryURI>") of the region's status host, which answers only a
// request whose QBox access token it has checked itself. Both hosts are this one server.
//
// A judge: it shares no code with the client it serves (its own HMAC-SHA1 and Base64 use, its
// own decoding of the entry). Safe for concurrent use; stopped when destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace testing_kodo {

// "QBox <ak>:<URL-safe Base64 of HMAC-SHA1(sk, pathAndQuery + "\n")>", the token of a request
// without a form body.
std::string QBoxToken(std::string_view accessKey, std::string_view secretKey, std::string_view pathAndQuery);
// "bucket:key" of an EncodedEntryURI; nullopt-like empty pair when it does not decode.
bool DecodeEntry(std::string_view encoded, std::string& bucket, std::string& key);

struct Options {
  std::string accessKey = "kodo-ak";
  std::string secretKey = "kodo-sk";
};

class Server {
 public:
  static std::unique_ptr<Server> Start(Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string base() const;  // "http://127.0.0.1:<port>"
  std::string hostPort() const;

  void AddBucket(const std::string& bucket, const std::string& zone = "z0");
  // `type`: 0 standard, 1 infrequent access, 2 archive, 3 deep archive.
  void PutFile(const std::string& bucket, const std::string& key, int type, int64_t size = 0);
  // Every answer waits this long first (a management host that hangs).
  void SetDelay(std::chrono::milliseconds d);

  int queries() const;   // region queries answered
  int stats() const;     // status calls received, signed or not
  int refused() const;   // status calls whose token did not check

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_kodo
