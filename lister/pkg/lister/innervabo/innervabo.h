// The internal vabo lister: a bucket of vabo listed as a migration source at an internal endpoint
// the job names, through the internal variant of the client, page by page in the paged listing
// the S3-family listers share. The internal endpoints take no encoding type, so pages carry plain
// keys; the lister hands keys on query-encoded itself and sends NextMarker back exactly as given.
//
// A lister holds only values fixed at its creation and is safe for concurrent List calls, one
// per prefix; every lister has its own HTTP transport, shared by its calls.
#pragma once

#include <memory>
#include <string>

#include "framework/fennic/transport.h"
#include "internal-trelkit/client.h"
#include "lister/pkg/lister/lister.h"
#include "lister/pkg/lister/paged.h"

namespace lister::lister::innervabo {

struct InnerVaboListerOptions {
  // Under the signer; null: a transport of the lister's own (1000 idle connections, no proxy,
  // no time-outs).
  fennic::TransportPtr transport;
  RetryOptions retry;
};

class VaboObjectLister final : public FileLister {
 public:
  VaboObjectLister(std::string bucket, std::string endpoint, internal_trelkit::ClientPtr client,
                   RetryOptions retry);
  cx_common::Status List(const ListArgs& args) override;

  const std::string& Bucket() const { return bucket_; }
  const std::string& Endpoint() const { return endpoint_; }
  const internal_trelkit::Client& client() const { return *client_; }

 private:
  cx_common::Status ListCommonPrefixes(const ListArgs& args, const std::string& marker, const Page& page,
                                       const cx_logger::Logger& logger);

  const std::string bucket_;
  const std::string endpoint_;
  const internal_trelkit::ClientPtr client_;
  const RetryOptions retry_;
};

// The lister of the source service "InnerVABO": requests go to "https://<bucket>.<endpoint>".
cx_common::Result<std::shared_ptr<VaboObjectLister>> NewVABOLister(const std::string& secretID,
                                                                  const std::string& secretKey,
                                                                  const std::string& bucket,
                                                                  const std::string& endpoint,
                                                                  InnerVaboListerOptions options = {});

// The object's whole key for a page key listed under `prefix` (handed on query-encoded, as every
// key). Pages of this protocol carry whole keys, which already begin with the prefix; a key that
// does not is taken as relative to the prefix and the prefix is put in front.
std::string ObjectKey(std::string_view prefix, std::string_view pageKey);

}  // namespace lister::lister::innervabo
