// The UFile lister: the paged listing over the service's JSON object listing ("?listobjects",
// sizes as decimal text, times as seconds since 1970), signed with the "UCloud" header signature,
// on the file host the job names as its region.
//
// Safe for concurrent List calls, one per prefix: a lister keeps only its construction values,
// and each List makes its own request object from them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/cx_common/clock.h"
#include "lister/pkg/lister/lister.h"
#include "lister/pkg/lister/paged.h"
#include "lister/pkg/lister/source_options.h"

namespace lister::lister::ufile {

// The client configuration of a job's source.
struct Config {
  std::string PublicKey;
  std::string PrivateKey;
  std::string BucketName;
  std::string FileHost;    // "<region>.ufileos.com", or a URL
  std::string BucketHost;  // unused by listings
  bool VerifyUploadMD5 = false;
};

struct Options : SourceOptions {
  explicit Options(SourceOptions base = {}) : SourceOptions(std::move(base)) {}
  bool tls = true;                      // for a file host written without a scheme
  cx_common::ClockPtr clock = nullptr;  // of the signature's date; null: the system clock
};

struct ListObjectsOutput {
  std::optional<std::string> nextMarker;
  std::optional<bool> isTruncated;
  struct Object {
    std::string key;
    std::optional<int64_t> lastModified;  // seconds since 1970
    std::string size;                     // as listed
  };
  std::vector<Object> contents;
  std::string text;  // the answer, for error texts
};

// The listing requests of one bucket; sends each once.
class Request {
 public:
  // Fails when the bucket or the file host is empty (after trimming blanks) or no host.
  static cx_common::Result<Request> New(const Config& cfg, const Options& options, fennic::TransportPtr transport);
  cx_common::Result<ListObjectsOutput> ListObjects(const cx_common::ContextPtr& ctx, const std::string& prefix,
                                                   const std::string& marker, const std::string& delimiter,
                                                   int64_t maxKeys) const;

 private:
  Config cfg_;
  std::string host_;
  bool tls_ = true;
  fennic::TransportPtr transport_;
  cx_common::ClockPtr clock_;
};

// A listing page as the paged listing takes it. An object whose size is no decimal number is
// still listed, with size 0 and a warning; one whose time lies beyond what a listing holds, with
// no time and a warning.
Page ToPage(ListObjectsOutput out, const cx_logger::Logger& logger);

class UFileObjectLister final : public FileLister {
 public:
  // Builds without checking anything: a configuration the client refuses fails every List.
  UFileObjectLister(std::string publicKey, std::string privateKey, std::string bucket, std::string region,
                    Config cfg, Options options = Options(OptionsFromConfig()));
  cx_common::Status List(const ListArgs& args) override;

 private:
  const std::string publicKey_, privateKey_, Bucket_, Region_;
  const Config cfg_;
  const Options options_;
  const fennic::TransportPtr transport_;
};

}  // namespace lister::lister::ufile
