// The public vabo lister: a bucket of vabo listed as a migration source through the public
// client, page by page in the paged listing the S3-family listers share. Keys come URL-encoded
// from the service and are handed on as they come; only what is sent back as a marker is decoded.
//
// A lister holds only values fixed at its creation and is safe for concurrent List calls, one
// per prefix; every lister has its own HTTP transport, shared by its calls.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/fennic/transport.h"
#include "lister/pkg/lister/lister.h"
#include "lister/pkg/lister/paged.h"
#include "trelkit/client.h"
#include "trelkit/object.h"

namespace lister::lister::vabo {

struct VaboListerOptions {
  // Unset: global_conf.UseInternalDomain of the process configuration.
  std::optional<bool> useInternalDomain;
  // Unset: `Mode` of listerInfo. In inner mode an endpoint the job names (a region with ".") is
  // reached only through the outbound-safe client.
  std::optional<bool> innerMode;
  // Under the signer; null: a transport of the lister's own (1000 idle connections, no proxy,
  // no time-outs), the safe one for a job's endpoint in inner mode.
  fennic::TransportPtr transport;
  RetryOptions retry;
};

class VaboObjectLister final : public FileLister {
 public:
  VaboObjectLister(std::string bucket, std::string region, trelkit::BaseURL baseURL, trelkit::ClientPtr client,
                   RetryOptions retry);
  cx_common::Status List(const ListArgs& args) override;

  const std::string& Bucket() const { return bucket_; }
  const std::string& Region() const { return region_; }
  const trelkit::BaseURL& BaseURL() const { return baseURL_; }

 private:
  cx_common::Status ListCommonPrefixes(const ListArgs& args, const Page& page, const cx_logger::Logger& logger);

  const std::string bucket_;
  const std::string region_;
  const trelkit::BaseURL baseURL_;
  const trelkit::ClientPtr client_;
  const RetryOptions retry_;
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

// A page of the vabo client in the listing core's page form. Marker and IsTruncated are
// always present on this service's pages; an empty NextMarker names no position. An object
// whose time `readTime` refuses is left out with a warning; `keyOf` (when set) makes the key
// handed on from the page's key.
using TimeReader = std::function<cx_common::Result<cx_common::WallTime>(std::string_view)>;
using KeyMaker = std::function<std::string(const std::string&)>;
Page ToPage(trelkit::BucketGetResult r, const TimeReader& readTime, const KeyMaker& keyOf,
            const cx_logger::Logger& logger);

}  // namespace lister::lister::vabo
