// Config: the destination of one job as the uploader sees it (bucket, region or custom endpoint,
// credentials, key prefix and the header rules). The job set-up fills it from the job's
// description; New completes it (SavePath without leading "/", Region with a scheme, Host).
// Written only before the uploader is shared, read without a lock afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace worker::transfer::uploader {

struct Config {
  std::string SecretId;
  std::string SecretKey;
  int64_t AppId = 0;  // carried, not read
  std::string Bucket;
  std::string BucketType;  // "MAZ": a multi-zone bucket
  std::string Region;      // a region name, or a custom endpoint in domain form
  std::string Host;        // the bucket endpoint's host name; set by New
  bool IsUrlSrcPlat = false;  // the source is a URL list
  std::string SavePath;       // key prefix
  int32_t StorageType = 0;
  int32_t MigrationHeaderType = 0;
  std::string MigrationHeader;                    // JSON list of metadata renames
  std::map<std::string, std::string> NewHeaders;  // added to every uploaded object
  int32_t PathConf = 0;                           // URL lists: non-zero keeps the last segment only
};

}  // namespace worker::transfer::uploader
