// The BOS lister: the paged listing over the service's JSON bucket listing (keys as they stand,
// no encoding asked), signed with bce-auth-v1, at the endpoint the job names or the public one
// of its region.
//
// Safe for concurrent List calls, one per prefix: a lister keeps only its construction values,
// and each List makes its own client over the shared connection pool.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/cx_common/clock.h"
#include "lister/pkg/lister/lister.h"
#include "lister/pkg/lister/paged.h"
#include "lister/pkg/lister/source_options.h"

namespace lister::lister::bos {

struct Options : SourceOptions {
  explicit Options(SourceOptions base = {}) : SourceOptions(std::move(base)) {}
  bool tls = true;                      // for an endpoint written without a scheme
  cx_common::ClockPtr clock = nullptr;  // of the signature's time; null: the system clock
};

// One page of the bucket listing, absent elements unset.
struct ListObjectsOutput {
  std::optional<std::string> marker;
  std::optional<std::string> nextMarker;
  std::optional<bool> isTruncated;
  struct Object {
    std::string key;
    std::string lastModified;  // as listed
    std::optional<int64_t> size;
  };
  std::vector<Object> contents;
  std::string text;  // the answer, for error texts
};

// The listing requests of one bucket; sends each once.
class Client {
 public:
  Client(std::string accessKeyId, std::string secretAccessKey, std::string host, bool tls,
         fennic::TransportPtr transport, cx_common::ClockPtr clock);
  cx_common::Result<ListObjectsOutput> ListObjects(const cx_common::ContextPtr& ctx, const std::string& bucket,
                                                   const std::string& prefix, const std::string& marker,
                                                   int64_t maxKeys) const;

 private:
  const std::string accessKeyId_, secretAccessKey_, host_;
  const bool tls_;
  const fennic::TransportPtr transport_;
  const cx_common::ClockPtr clock_;
};

// A listing page as the paged listing takes it. An object whose time does not read as RFC 3339
// is still listed, with the time of `clock` and a warning.
Page ToPage(ListObjectsOutput out, const cx_common::Clock& clock, const cx_logger::Logger& logger);

class BOSObjectLister final : public FileLister {
 public:
  BOSObjectLister(std::string accessKeyId, std::string secretAccessKey, std::string bucket, std::string region,
                  std::string endpoint, std::string host, bool tls, fennic::TransportPtr transport,
                  cx_common::ClockPtr clock, RetryOptions retry);
  cx_common::Status List(const ListArgs& args) override;

  const std::string& Endpoint() const { return Endpoint_; }

 private:
  const std::string accessKeyId_, secretAccessKey_, Bucket_, Region_, Endpoint_;
  const std::string host_;
  const bool tls_;
  const fennic::TransportPtr transport_;
  const cx_common::ClockPtr clock_;
  const RetryOptions retry_;
};

// An empty `endpoint` is "https://" + the region in lower case + "." + sources::bos::kServiceDomain.
cx_common::Result<std::shared_ptr<BOSObjectLister>> NewBOSObjectLister(const std::string& accessKeyId,
                                                                      const std::string& secretAccessKey,
                                                                      const std::string& bucket,
                                                                      const std::string& region, std::string endpoint,
                                                                      Options options = Options(OptionsFromConfig()));

}  // namespace lister::lister::bos
