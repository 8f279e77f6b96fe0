// A file copied by the job's pipeline from one bucket of the storage stand-in to another: read by
// this downloader, written by the job's uploader, whole and part by part. The copy is judged by
// its bytes read back and by the CRC-64 the stand-in computed on each side.
#include <gtest/gtest.h>

#include "api/migrate_rpc_lister.pb.h"
#include "testing/vabo/crc.h"
#include "worker/pkg/tokenbucket/tokenbucket.h"
#include "worker/pkg/transfer/pipeline.h"
#include "worker/pkg/transfer/pools.h"
#include "worker/pkg/transfer/scheduler.h"
#include "worker/pkg/transfer/transfertest/standinbucket.h"
#include "worker/pkg/transfer/uploader/uploader.h"
#include "worker/pkg/transfer/vabo/downloader.h"

namespace worker::transfer::vabo {
namespace {

using transfertest::TwoBuckets;
constexpr char kJob[] = "job-copy";
constexpr int64_t kMiB = 1 << 20;

struct Copier : TwoBuckets {
  std::shared_ptr<EPManagerImpl> pools = std::make_shared<EPManagerImpl>(cx_logger::Logger::Nop());
  std::pair<cx_common::ContextPtr, cx_common::CancelFunc> job = cx_common::WithCancel(cx_common::Background());
  std::shared_ptr<TransferPipeline> p;

  Copier() {
    if (auto st = Start(); !st) {
      ADD_FAILURE() << st.error().Text();
      return;
    }
    Options dopt;
    dopt.counter = NewIOCounter;
    dopt.transport = wire;
    dopt.countHead = [](const std::string&) {};
    dopt.logger = cx_logger::Logger::Nop();
    auto in = New(kSrcKey, kSrcSecret, kRegion, kSrcBucket, kJob, std::move(dopt));
    if (!in) {
      ADD_FAILURE() << in.error().Text();
      return;
    }
    uploader::Config uc;
    uc.SecretId = kDstKey;
    uc.SecretKey = kDstSecret;
    uc.Bucket = kDstBucket;
    uc.Region = kRegion;
    uploader::Options uo;
    uo.dstLimiter = std::make_shared<cx_common::RateLimiter>(0);
    uo.transport = wire;
    uo.logger = cx_logger::Logger::Nop();
    auto out = uploader::New(uc, kJob, uo);
    if (!out) {
      ADD_FAILURE() << out.error().Text();
      return;
    }
    TransferSettings ts;
    ts.PartSize = kMiB;
    ts.PerHostMaxIdle = 4;
    ts.FileMigrateRetryInterval = std::chrono::milliseconds(10);
    ts.logger = cx_logger::Logger::Nop();
    ts.pools = pools.get();
    auto info = std::make_shared<api::JobInfo>();
    info->set_jobid(kJob);
    auto made = transfer::New(job.first, *in, *out, tokenbucket::New(1000, 1000, 1000), info, ts);
    if (!made) {
      ADD_FAILURE() << made.error().Text();
      return;
    }
    p = *made;
  }
  ~Copier() {
    job.second();
    if (p) p->Release();
    pools->DeleteEPool(kJob);
  }

  FileResult Copy(const std::string& key, int64_t size) {
    Task t;
    t.TaskId = kJob;
    t.SrcBucket = kSrcBucket;
    t.DstBucket = kDstBucket;
    t.FilePath = key;
    t.Size = size;
    cx_common::Channel<FileResult> results(1);
    p->Transfer(job.first, t, results, 7);
    results.Close();
    auto r = results.Receive(job.first);
    EXPECT_TRUE(r.has_value()) << "no result";
    return r.value_or(FileResult{});
  }
};

TEST(VaboCopy, AFileIsCopiedBetweenTwoBucketsWholeAndPartByPart) {
  struct Case {
    const char* name;
    std::string key;
    size_t size;
    int parts;  // part uploads the stand-in saw
  };
  const Case cases[] = {
      {"small file, one Put", "dir/small file+1.txt", 12345, 0},
      {"exactly the part size, one Put", "edge.bin", kMiB, 0},
      {"three parts, the last one short", "big/ob ject.bin", 2 * kMiB + 54321, 3},
  };
  Copier c;
  ASSERT_TRUE(c.p);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string content = TwoBuckets::Content(k.size, k.key[0]);
    ASSERT_TRUE(c.src->Put(k.key, content));
    (void)c.wire->Take();  // only the copy's requests are counted
    const FileResult r = c.Copy(k.key, static_cast<int64_t>(k.size));
    ASSERT_FALSE(r.Err.has_value()) << r.Err->Text();
    EXPECT_EQ(r.DstPath, k.key);

    // The bytes that arrived, and the stand-in's own CRC-64 on both sides, against one computed
    // here from the content.
    auto copied = c.dst->Get(k.key);
    ASSERT_TRUE(copied) << copied.error().Text();
    EXPECT_TRUE(*copied == content) << "copied bytes differ";
    const std::string want = std::to_string(testing_vabo::Crc64(content));
    auto srcCrc = c.src->Crc64(k.key);
    auto dstCrc = c.dst->Crc64(k.key);
    ASSERT_TRUE(srcCrc && dstCrc);
    EXPECT_EQ(srcCrc->value_or("missing"), want);
    EXPECT_EQ(dstCrc->value_or("missing"), want);
    EXPECT_EQ(r.DstCrc64, want);

    int partPuts = 0;
    for (const auto& s : c.wire->Take()) {
      if (s.method == "PUT" && s.target.find("partNumber=") != std::string::npos) ++partPuts;
    }
    EXPECT_EQ(partPuts, k.parts);
    EXPECT_EQ(c.server->UploadCount(TwoBuckets::kDstBucket), 0u) << "an upload left open";
  }
}

}  // namespace
}  // namespace worker::transfer::vabo
