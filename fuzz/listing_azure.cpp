// The List Blobs answers of Azure Blob Storage (EnumerationResults XML): the container client's
// reading of one segment (ListBlobsFlatSegment over a stand-in transport that answers with the
// input), then the Azure lister listing one page of the same bytes, which hands the blobs on in
// batches.
//
// What must hold: an answer that does not decode is an error with a text, and a listing of it
// fails with one; a decoded time writes out and reads back as the same time; every name handed on
// is in query-encoded form and decodes to the blob's name, in the order of the page.
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "fuzz/listing_page.h"
#include "lister/pkg/lister/azure/azure.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace az = lister::lister::azure;
  static const auto transport = std::make_shared<cx_fuzz::OnePage>();
  static const auto client = std::make_shared<const az::ContainerClient>(
      az::azureContainerInfo{.accountName = "acct",
                             .container = "cont1",
                             .serviceURL = "https://acct.blob.example.com",
                             .containerURL = "https://acct.blob.example.com/cont1"},
      transport);
  static az::AzureBlobLister lister(client, 1000, lister::lister::RetryOptions{.pause = std::chrono::milliseconds(0)});

  transport->body = std::string(cx_fuzz::Text(data, size));
  auto page = client->ListBlobsFlatSegment(cx_common::Background(), "", "", 1000);
  if (!page) {
    FUZZ_EXPECT(!page.error().Text().empty());
  } else {
    for (const az::BlobItem& b : page->items) {
      if (b.lastModified) cx_fuzz::ExpectTimeRoundTrip(*b.lastModified);
    }
  }

  std::vector<std::string> handed;
  const cx_common::Status st =
      cx_fuzz::ListOnePage(lister, *transport, [&](std::string name) { handed.push_back(std::move(name)); });
  if (!page) {
    FUZZ_EXPECT(!st && handed.empty());
  } else {
    FUZZ_EXPECT(handed.size() <= page->items.size());
    for (size_t i = 0; i < handed.size(); ++i) FUZZ_EXPECT(handed[i] == page->items[i].name);
  }
  return 0;
}
