// A small client of Kodo's own storage API, as far as listing needs it: the access-token
// credentials (Mac), the client configuration, and the bucket manager's file listing (the
// "/list" call of the bucket's listing host, found from the region or asked of the bucket
// query service). Safe for concurrent use; a BucketManager holds only values fixed when made.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/fennic/transport.h"

namespace sources::kodo {

struct Mac {
  std::string AccessKey;
  std::string SecretKey;  // bytes
  // "QBox <ak>:<url-safe base64 of HMAC-SHA1(sk, path?query + "\n")>" for a request without a
  // form body.
  std::string SignRequest(std::string_view pathAndQuery) const;
};

struct Region {
  std::string id;
  std::string rsfHost;
  std::string rsHost;  // the status ("stat") calls
};

// One of Kodo's zones by id (z0, z1, z2, na0, as0).
std::optional<Region> GetRegionByID(std::string_view id);

struct Config {
  std::optional<kodo::Region> Region;  // unset: asked of the bucket query service per listing
  bool UseHTTPS = false;
  // Base URLs instead of the region's hosts ("http://host:port"); tests point them at stand-ins.
  std::string RsfURL;
  std::string RsURL;
  std::string UcURL = "https://uc.qbox.me";
  // Bounds each call, the reading of its answer included; zero: the client's own limits.
  std::chrono::milliseconds Timeout{0};
};

// The status of a key: its size, hash, MIME type, put time (100-ns units) and storage type
// (0 standard, 1 infrequent access, 2 archive, 3 deep archive, ...).
struct FileInfo {
  int64_t Fsize = 0;
  std::string Hash;
  std::string MimeType;
  int64_t PutTime = 0;
  int Type = 0;
};

struct ListItem {
  std::string Key;
  std::string Hash;
  int64_t Fsize = 0;
  int64_t PutTime = 0;  // units of 100 ns since 1970-01-01 00:00:00 UTC
  std::string MimeType;
  int Type = 0;
};

struct ListFilesResult {
  std::vector<ListItem> items;
  std::vector<std::string> commonPrefixes;
  std::string nextMarker;
  bool hasNext = false;
};

// Asks the bucket query service for a bucket's listing host once, when the configuration names
// no region, and keeps the answer for the manager's life. Safe for concurrent use.
class BucketManager {
 public:
  BucketManager(Mac mac, Config cfg, fennic::TransportPtr client);

  cx_common::Result<ListFilesResult> ListFiles(const cx_common::ContextPtr& ctx, const std::string& bucket,
                                               const std::string& prefix, const std::string& delimiter,
                                               const std::string& marker, int limit) const;
  // The status of `key` in `bucket` (the "/stat" call of the region's status host).
  cx_common::Result<FileInfo> Stat(const cx_common::ContextPtr& ctx, const std::string& bucket,
                                   const std::string& key) const;

 private:
  cx_common::Result<std::string> RsfBase(const cx_common::ContextPtr& ctx, const std::string& bucket) const;
  const Mac mac_;
  const Config cfg_;
  const fennic::TransportPtr client_;
  mutable std::mutex mu_;
  mutable std::map<std::string, std::string> rsfBases_;  // bucket -> listing base URL, once found
};

// The client's default HTTP client (one per process).
fennic::TransportPtr DefaultClient();

// The region of `bucket` as the bucket query service (cfg.UcURL) names it, with the hosts of
// its listing and status calls; unsigned, by the access key.
cx_common::Result<Region> GetRegion(const fennic::TransportPtr& client, const cx_common::ContextPtr& ctx,
                                    const Config& cfg, const std::string& accessKey, const std::string& bucket);

// "bucket:key" in URL-safe Base64, as the status call names an entry.
std::string EncodedEntryURI(std::string_view bucket, std::string_view key);

}  // namespace sources::kodo
