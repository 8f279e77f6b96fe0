// The OBS lister: the paged listing over the service's S3-shaped bucket listing (keys asked for
// url-encoded), signed with the "OBS" header signature, at the endpoint given as the job's region.
// A parallel-file-system bucket (obs_conf) is listed level by level: every page is asked with the
// delimiter "/", and its sub-prefixes are listed, depth first, before its own objects.
//
// Safe for concurrent List calls, one per prefix; the recursion runs in the calling task.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lister/pkg/lister/lister.h"
#include "lister/pkg/lister/paged.h"
#include "lister/pkg/lister/source_options.h"
#include "sources/s3/s3client.h"

namespace lister::lister::obs {

// The obs_conf section of the lister's configuration.
struct ObsConfig {
  bool IsParallelFileSystem = false;
  std::vector<std::string> ParallelFileSystemBuckets;  // empty: every bucket

  // Exact, case-sensitive.
  bool IsPFSBucket(const std::string& bucket) const;
};

struct Options : SourceOptions {
  explicit Options(SourceOptions base = {}) : SourceOptions(std::move(base)) {}
  bool tls = true;  // for an endpoint written without a scheme
  // Read at the start of every List, so that a reloaded configuration counts; null: flag off.
  std::function<ObsConfig()> obsConf;
};

class OBSObjectLister final : public FileLister {
 public:
  OBSObjectLister(std::string bucket, std::string region, std::shared_ptr<const sources::s3::Client> svc,
                  std::function<ObsConfig()> obsConf, RetryOptions retry);
  cx_common::Status List(const ListArgs& args) override;

  const sources::s3::Client& svc() const { return *svc_; }

 private:
  cx_common::Status ListLevel(const ListArgs& args, bool pfs);

  const std::string bucket_;
  const std::string region_;
  const std::shared_ptr<const sources::s3::Client> svc_;
  const std::function<ObsConfig()> obsConf_;
  const RetryOptions retry_;
};

// `region` is the service endpoint; `endpoint` takes part only in the emptiness check.
cx_common::Result<std::shared_ptr<OBSObjectLister>> NewOBSObjectLister(const std::string& accessKey,
                                                                      const std::string& secretKey,
                                                                      const std::string& bucket,
                                                                      const std::string& region,
                                                                      const std::string& endpoint,
                                                                      Options options = Options(OptionsFromConfig()));

}  // namespace lister::lister::obs
