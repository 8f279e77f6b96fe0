// The shared core of the stand-ins of the header-signed and bce-signed object services
// (testing/oss, testing/obs, testing/bos, testing/ufile): buckets of objects kept in memory in
// the byte order of their keys, the paging of a listing from a marker, injected faults, the
// service-independent pieces of their signature checks, and a loopback HTTP server.
//
// Written apart from every client it judges: its own encoders, digests and canonical forms
// (over OpenSSL's HMAC), nothing of the clients' code. Every type here is safe for concurrent use.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/cx_common/error.h"

namespace testing_bucketpeer {

struct Object {
  std::string data;
  int64_t mtime = 0;  // seconds since 1970
  // Non-empty: listed in place of the real modification time or size, for answers a client must
  // survive (a time that is no time, a size that is no number).
  std::string listedTime = {};
  std::string listedSize = {};
  // Sent with every answer for the object (Content-Type, the service's storage-class and
  // metadata headers, ...), as the service would store them.
  std::vector<std::pair<std::string, std::string>> headers = {};
};

struct ListQuery {
  std::string prefix;
  std::string marker;     // keys after it
  std::string delimiter;  // non-empty: keys with it past the prefix roll up into common prefixes
  int64_t maxKeys = 1000;
};

struct ListPage {
  std::vector<std::pair<std::string, Object>> objects;
  std::vector<std::string> commonPrefixes;
  bool truncated = false;
  std::string nextMarker;  // of a truncated page: its last key or common prefix
};

class Store {
 public:
  void CreateBucket(const std::string& bucket);
  bool HasBucket(const std::string& bucket) const;
  // Creates the bucket when it is not there.
  void Put(const std::string& bucket, const std::string& key, Object object);
  std::optional<Object> Get(const std::string& bucket, const std::string& key) const;
  // False when there was no such object.
  bool Delete(const std::string& bucket, const std::string& key);
  ListPage List(const std::string& bucket, const ListQuery& query) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, Object>> buckets_;
};

// A fault answers the next `times` requests of its method (empty: any) instead of serving them,
// once the request has passed the signature check (a bad signature is refused first, as the
// real service does).
struct Fault {
  std::string method;
  int times = 1;
  int status = 503;
  std::string code = "ServiceUnavailable";
  std::string message = "injected fault";
  std::string target = {};  // non-empty: only requests whose raw target (path and query) holds it
};

class Faults {
 public:
  void Add(Fault fault);
  std::optional<Fault> Take(const std::string& method, const std::string& target = {});
  int Pending() const;

 private:
  mutable std::mutex mu_;
  std::vector<Fault> faults_;
};

// Access key -> secret.
using Credentials = std::map<std::string, std::string>;

// Switches for what some real servers do and clients must survive.
struct Quirks {
  bool omitNextMarker = false;  // a truncated listing page names no next marker
};

// The bucket and key a request addresses: the first label of a host name with at least three
// labels that is not an address ("bkt.service.example"), else the first segment of the path.
// The key is the rest of the percent-decoded path.
struct Target {
  std::string bucket;
  std::string key;
};
Target TargetOf(const httplib::Request& req);

// Percent-encoding: letters, digits, "-", "_", ".", "~" and `keep` stay; a space becomes "+"
// when `spaceAsPlus`; upper-case hex.
std::string Encode(std::string_view s, std::string_view keep = {}, bool spaceAsPlus = false);

std::string Lowered(std::string s);
// Without leading and trailing blanks and tabs.
std::string Trimmed(const std::string& s);

std::string HmacSha1Base64(const std::string& key, const std::string& data);
std::string HmacSha256Hex(const std::string& key, const std::string& data);

// The string of the header signature: VERB, Content-MD5, Content-Type, Date lines, the headers
// whose lower-cased names start with one of `prefixes` (sorted, values trimmed, repeats joined by
// ","), then `resource`.
std::string HeaderStringToSign(const std::string& method, const httplib::Headers& headers,
                               const std::vector<std::string>& prefixes, const std::string& resource);

// Seconds between an HTTP date and now; nullopt when the text is no HTTP date.
std::optional<int64_t> SecondsFromNow(const std::string& httpDate);

// A verdict of a request's signature: empty when good, else the service's error.
struct Refusal {
  int status = 403;
  std::string code;
  std::string message;
};

// What comes before any operation, in the order the real services keep: the signature's verdict
// `refused`, then an injected fault, then the bucket. The bucket and key addressed; nullopt once
// `fail` has written the refusal.
std::optional<Target> Admit(const httplib::Request& req, httplib::Response& res, Faults& faults, const Store& store,
                            const std::optional<Refusal>& refused, const Refusal& noSuchBucket,
                            const std::function<void(httplib::Response&, const Refusal&)>& fail);

// The entity tag the services answer for an object: the MD5 of its bytes in quoted lower-case hex.
std::string ETagOf(const Object& object);

// The refusal of a GET or HEAD of `object` whose If-Match (a list of entity tags or "*", compared
// with ETagOf as the ETag field gives it; a weak tag never matches) or, without If-Match,
// If-Unmodified-Since (against its modification time) does not hold: 412 "PreconditionFailed",
// for the service's own error body. Nullopt when the read may go on.
std::optional<Refusal> Preconditions(const httplib::Request& req, const Object& object);

// The answer to a GET or HEAD of an object: its headers, Last-Modified from its time, an ETag of
// its MD5 (ETagOf), and its bytes, of which a GET with one Range gets exactly that range (206 with its
// Content-Range, or 416 when it starts past the end).
void AnswerObject(const httplib::Request& req, const Object& object, httplib::Response& res);

// What the downloaders' tests use of every stand-in: its port, its buckets and its faults.
class StoreServer {
 public:
  virtual ~StoreServer() = default;
  virtual int Port() const = 0;
  virtual Store& store() = 0;
  virtual Faults& faults() = 0;
};

// A cpp-httplib server on 127.0.0.1 (a free port), serving every method through `handler`,
// until Stop or destruction.
class HttpPeer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  explicit HttpPeer(Handler handler);
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  int Port() const { return port_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  uint64_t RequestCount() const { return requests_.load(); }
  void Stop();

 private:
  Handler handler_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;
  std::atomic<uint64_t> requests_{0};
};

}  // namespace testing_bucketpeer
