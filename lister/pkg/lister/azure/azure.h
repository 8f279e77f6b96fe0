// The Azure Blob lister: the blobs of one container under one prefix, in flat order, page by
// page through the service's List Blobs continuation markers, signed with Shared Key (the
// shared Azure client of sources/azure), on the paged listing of the listing core. An empty prefix lists the job's source prefix, which is
// then the prefix of every batch.
//
// Safe for concurrent List calls, one per prefix: the container information is fixed at
// construction and every call keeps its own listing state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/cx_common/clock.h"
#include "lister/pkg/lister/lister.h"
#include "lister/pkg/lister/paged.h"
#include "lister/pkg/lister/source_options.h"

namespace lister::lister::azure {

// Failed requests in a row that a listing survives, plus one: sixteen failures end it.
inline constexpr int kAzureMaxRetry = kMaxRetry + 1;

struct Options : SourceOptions {
  explicit Options(SourceOptions base = {}) : SourceOptions(std::move(base)) {}
  int32_t maxPerList = static_cast<int32_t>(kDefaultPageSize);
  cx_common::ClockPtr clock = nullptr;  // of x-ms-date; null: the system clock
};

struct BlobItem {
  std::string name;
  std::optional<cx_common::WallTime> lastModified;
  std::optional<int64_t> contentLength;
};

struct BlobsPage {
  std::vector<BlobItem> items;
  std::string nextMarker;  // empty: the last page
  std::string text;        // the answer, for error texts
};

struct azureContainerInfo {
  std::string accountName;
  std::string container;
  std::string serviceURL;
  std::string containerURL;
};

// Sends each request once through the signing transport; safe for concurrent use.
class ContainerClient {
 public:
  ContainerClient(azureContainerInfo info, fennic::TransportPtr signingTransport);
  // One flat segment of blobs; an empty `marker` asks for the first.
  cx_common::Result<BlobsPage> ListBlobsFlatSegment(const cx_common::ContextPtr& ctx, const std::string& marker,
                                                    const std::string& prefix, int32_t maxResults) const;
  const azureContainerInfo& info() const { return info_; }

 private:
  const azureContainerInfo info_;
  const fennic::TransportPtr transport_;
};

class AzureBlobLister final : public FileLister {
 public:
  AzureBlobLister(std::shared_ptr<const ContainerClient> client, int32_t maxPerList, RetryOptions retry);
  cx_common::Status List(const ListArgs& args) override;

  const ContainerClient& client() const { return *client_; }

 private:
  const std::shared_ptr<const ContainerClient> client_;
  const int maxRetry_ = kAzureMaxRetry;
  const int32_t maxPerList_;
  const RetryOptions retry_;
};

cx_common::Result<std::shared_ptr<AzureBlobLister>> NewAzureBlobLister(const std::string& accountName,
                                                                      const std::string& accountKey,
                                                                      const std::string& container,
                                                                      const std::string& suffix,
                                                                      Options options = Options(OptionsFromConfig()));

}  // namespace lister::lister::azure
