// The two Kodo listers: the Kodo S3 lister (the S3 page source over Kodo's S3 interface, the
// bucket named by the endpoint's first label) and the Kodo CDN lister (the listing core's paged
// listing over Kodo's own file listing, sources/kodo/storage.h).
//
// Both are safe for concurrent List calls, one per prefix.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "lister/pkg/lister/aws/aws.h"
#include "sources/kodo/kodo.h"
#include "sources/kodo/storage.h"

namespace lister::lister::kodo {

// The service's client and the addressing of its S3 interface.
using namespace ::sources::kodo;

using Options = SourceOptions;

class KodoS3ObjectLister final : public FileLister {
 public:
  KodoS3ObjectLister(std::string bucket, std::string region, std::string endpoint, std::string virtualBucketName,
                     std::shared_ptr<const sources::s3::Client> svc, RetryOptions retry);
  cx_common::Status List(const ListArgs& args) override;

  const std::string& endpoint() const { return endpoint_; }
  const std::string& virtualBucketName() const { return virtualBucketName_; }
  const sources::s3::Client& svc() const { return *svc_; }

 private:
  const std::string bucket_;
  const std::string region_;
  const std::string endpoint_;
  const std::string virtualBucketName_;
  const std::shared_ptr<const sources::s3::Client> svc_;
  const RetryOptions retry_;
};

cx_common::Result<std::shared_ptr<KodoS3ObjectLister>> NewKODOS3Lister(const std::string& accessKeyID,
                                                                      const std::string& secretAccessKey,
                                                                      const std::string& bucket,
                                                                      const std::string& region,
                                                                      const std::string& endpoint,
                                                                      Options options = OptionsFromConfig());

class KodoCDNObjectLister final : public FileLister {
 public:
  KodoCDNObjectLister(std::string bucket, std::string region, Mac mac, Config cfg, fennic::TransportPtr client,
                      RetryOptions retry);
  KodoCDNObjectLister(const KodoCDNObjectLister&) = delete;
  KodoCDNObjectLister& operator=(const KodoCDNObjectLister&) = delete;
  cx_common::Status List(const ListArgs& args) override;

  const Config& cfg() const { return cfg_; }

 private:
  const std::string bucket_;
  const std::string region_;
  const Config cfg_;
  // One for the lister's life, shared by its calls, so that a bucket's region is asked once.
  const BucketManager manager_;
  const RetryOptions retry_;
};

struct CDNOptions {
  fennic::TransportPtr client;  // null: the Kodo client's default HTTP client
  std::string rsfURL;           // tests point the listing at a stand-in
  std::string ucURL;            // and the bucket query service; empty: the client's default
  RetryOptions retry;
};

cx_common::Result<std::shared_ptr<KodoCDNObjectLister>> NewKODOCDNLister(const std::string& accessKey,
                                                                        const std::string& secretKey,
                                                                        const std::string& bucket,
                                                                        const std::string& region,
                                                                        CDNOptions options = {});

// An item of the file listing as a listed object: the key query-encoded, the put time
// (100-ns units) as a time, the size. A put time beyond what a time holds (some 292 years either
// side of 1970) is an error that names the item; the CDN lister fails the item's page with it.
cx_common::Result<ContentPtr> cdnVOtoListerObject(const ListItem& item);

}  // namespace lister::lister::kodo
