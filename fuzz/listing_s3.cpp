// The ListObjects answers of the S3 family (ListBucketResult XML): ParseListObjects, the decoder
// that the S3, S3-compatible, KS3, OSS and OBS listers all read their pages with, and then each
// of those listers (OBS flat and as a parallel file system) listing one page of the same bytes
// from a stand-in transport, which decodes the page's url-encoded elements and hands its
// objects on in batches.
//
// What must hold: an answer that does not decode is an error with a text, and a listing of it
// fails with one (it never passes for an empty page); a decoded time writes out and reads back as
// the same time; every key handed on is in query-encoded form and decodes, and no listing hands
// on more objects than the page has.
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "fuzz/listing_page.h"
#include "lister/pkg/lister/aws/aws.h"
#include "lister/pkg/lister/ks3/ks3.h"
#include "lister/pkg/lister/obs/obs.h"
#include "lister/pkg/lister/oss/oss.h"
#include "lister/pkg/lister/s3protocol/s3protocol.h"
#include "sources/s3/s3client.h"

namespace {

template <typename T>
std::shared_ptr<lister::lister::FileLister> Must(cx_common::Result<std::shared_ptr<T>> r) {
  if (!r) {
    std::fprintf(stderr, "fuzz: lister set-up failed: %s\n", r.error().Text().c_str());
    std::abort();
  }
  return *r;
}

struct Listers {
  std::shared_ptr<cx_fuzz::OnePage> transport = std::make_shared<cx_fuzz::OnePage>();
  std::vector<std::shared_ptr<lister::lister::FileLister>> all;

  lister::lister::SourceOptions Outer() const {
    lister::lister::SourceOptions o;
    o.innerMode = false;
    o.transport = transport;
    o.retry.pause = std::chrono::milliseconds(0);
    return o;
  }

  Listers() {
    namespace l = lister::lister;
    all.push_back(Must(l::aws::NewS3ObjectLister("ak", "sk", "bucket", "us-east-1", l::aws::S3ListerOptions(Outer()))));
    all.push_back(Must(l::s3protocol::NewS3Lister("ak", "sk", "bucket", "http://s3.example.com", "", Outer())));
    // No time-out of the request: each would leave an entry with the deadline timer for its
    // whole length, and the stand-in answers at once.
    l::ks3::Options ks3(Outer());
    ks3.requestTimeout = std::chrono::milliseconds(0);
    all.push_back(Must(l::ks3::NewKS3ObjectLister("ak", "sk", "bucket", "BEIJING", "", ks3)));
    all.push_back(Must(l::oss::NewOSSLister("ak", "sk", "oss.example.com", "bucket", l::oss::Options(Outer()))));
    for (bool pfs : {false, true}) {
      l::obs::Options o(Outer());
      o.obsConf = [pfs] { return l::obs::ObsConfig{.IsParallelFileSystem = pfs, .ParallelFileSystemBuckets = {}}; };
      all.push_back(Must(l::obs::NewOBSObjectLister("ak", "sk", "bucket", "obs.example.com", "", o)));
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Listers listers;
  listers.transport->body = std::string(cx_fuzz::Text(data, size));

  auto page = sources::s3::ParseListObjects(listers.transport->body);
  if (!page) {
    FUZZ_EXPECT(!page.error().Text().empty());
  } else {
    (void)page->String();
    for (const sources::s3::Object& o : page->Contents) {
      if (o.LastModified) cx_fuzz::ExpectTimeRoundTrip(*o.LastModified);
    }
  }

  for (const auto& l : listers.all) {
    size_t handed = 0;
    const cx_common::Status st = cx_fuzz::ListOnePage(*l, *listers.transport, [&](std::string) { ++handed; });
    if (!page) FUZZ_EXPECT(!st && handed == 0);
    if (page) FUZZ_EXPECT(handed <= page->Contents.size());
  }
  return 0;
}
