// The public vabo lister: a bucket of vabo listed as a migration source through the public
// client, page by page in the paged listing the S3-family listers share. Keys come URL-encoded
// from the service and are handed on as they come; only what is sent back as a marker is decoded.
//
// A lister holds only values fixed at its creation and is safe for concurrent List calls, one
// per prefix; every lister has its own HTTP transport, shared by its calls.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "framework/fennic/transport.h"
#include "lister/pkg/lister/aws/aws.h"
#include "lister/pkg/lister/lister.h"
#include "trelkit/client.h"

namespace lister::lister::vabo {

struct VaboListerOptions {
  // Unset: global_conf.UseInternalDomain of the process configuration.
  std::optional<bool> useInternalDomain;
  // Under the signer; null: a transport of the lister's own (1000 idle connections, no proxy,
  // no time-outs).
  fennic::TransportPtr transport;
  aws::RetryOptions retry;
};

class VaboObjectLister final : public FileLister {
 public:
  VaboObjectLister(std::string bucket, std::string region, trelkit::BaseURL baseURL, trelkit::ClientPtr client,
                   aws::RetryOptions retry);
  cx_common::Status List(const ListArgs& args) override;

  const std::string& Bucket() const { return Bucket_; }
  const std::string& Region() const { return Region_; }
  const trelkit::BaseURL& BaseURL() const { return BaseURL_; }

 private:
  cx_common::Status ListCommonPrefixes(const ListArgs& args, const s3client::ListObjectsOutput& page,
                                       const cx_logger::Logger& logger);

  const std::string Bucket_;
  const std::string Region_;
  const trelkit::BaseURL BaseURL_;
  const trelkit::ClientPtr client_;
  const aws::RetryOptions retry_;
};

// The transport of one vabo lister: 1000 idle connections in all and per host, no proxy, no
// time-outs (only the listing's context bounds a request).
fennic::TransportPtr NewListerTransport();

// The bucket URL the lister's client uses: a region name gives the public host over https, or
// the internal host over plain http when `useInternalDomain`; a region with "." is an endpoint.
std::string VaboBucketURL(const std::string& bucket, const std::string& region, bool useInternalDomain);

// The lister of the source service "VABO".
cx_common::Result<std::shared_ptr<VaboObjectLister>> NewVABOLister(const std::string& secretID,
                                                                  const std::string& secretKey,
                                                                  const std::string& bucket,
                                                                  const std::string& region,
                                                                  VaboListerOptions options = {});

// A listing time: RFC 3339, with an optional fraction of a second after the seconds.
cx_common::Result<cx_common::WallTime> ParseRFC3339(std::string_view text);

}  // namespace lister::lister::vabo
