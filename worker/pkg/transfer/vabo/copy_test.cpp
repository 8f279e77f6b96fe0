// A file copied by the job's pipeline from one bucket of the storage stand-in to another: read by
// this downloader, written by the job's uploader, whole and part by part. The copy is judged by
// its bytes read back and by the CRC-64 the stand-in computed on each side.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "framework/fennic/curl_transport.h"
#include "testing/vabo/crc.h"
#include "worker/pkg/transfer/scheduler.h"
#include "worker/pkg/transfer/transfertest/storecopy_testing.h"
#include "worker/pkg/transfer/vabo/downloader.h"

namespace worker::transfer::vabo {
namespace {

using transfertest::TwoBuckets;
constexpr int64_t kMiB = 1 << 20;

struct Copier : transfertest::StoreCopy {
  std::shared_ptr<Downloader> in;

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
    auto made = New(kSrcKey, kSrcSecret, kRegion, kSrcBucket, kJob, std::move(dopt));
    if (!made) {
      ADD_FAILURE() << made.error().Text();
      return;
    }
    in = *made;
  }

  FileResult Copy(const std::string& key, int64_t size) {
    auto r = StoreCopy::Copy(in, key, size);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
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
  ASSERT_TRUE(c.in);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string content = TwoBuckets::Content(k.size, k.key[0]);
    ASSERT_TRUE(c.src->Put(k.key, content));
    (void)c.wire->Take();  // only the copy's requests are counted
    const uint64_t stagedBefore = fennic::StagedBodyBytes();
    const FileResult r = c.Copy(k.key, static_cast<int64_t>(k.size));
    ASSERT_FALSE(r.Err.has_value()) << r.Err->Text();
    // The upload hands its own buffer down to the source's body, which receives into it: the
    // bytes are not held on their way (only a piece that comes with the answer's headers, or
    // beyond the upload's buffer).
    const uint64_t staged = fennic::StagedBodyBytes() - stagedBefore;
    if (k.size >= kMiB) EXPECT_LT(staged, k.size / 4) << staged << " of " << k.size << " bytes held on the way";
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

    // The file's parts, each sent once (an upload's marks go past them and are none of them).
    std::map<int, int> partPuts;
    for (const auto& s : c.wire->Take()) {
      const size_t at = s.target.find("partNumber=");
      if (s.method != "PUT" || at == std::string::npos) continue;
      const int number = std::atoi(s.target.c_str() + at + 11);
      if (number <= k.parts) ++partPuts[number];
    }
    std::map<int, int> once;
    for (int n = 1; n <= k.parts; ++n) once[n] = 1;
    EXPECT_EQ(partPuts, once);
    EXPECT_EQ(c.server->UploadCount(TwoBuckets::kDstBucket), 0u) << "an upload left open";
  }
}

}  // namespace
}  // namespace worker::transfer::vabo
