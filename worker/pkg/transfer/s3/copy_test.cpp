// A file copied by the job's pipeline from an s3rver bucket into the object-store stand-in, in
// one piece and in parts; the test compares the bytes on both sides itself.
#include <gtest/gtest.h>

#include <random>

#include "api/migrate_rpc_lister.pb.h"
#include "framework/fennic/curl_transport.h"
#include "testing/support/redirect_transport.h"
#include "testing/vabo/standin.h"
#include "worker/pkg/transfer/pipeline.h"
#include "worker/pkg/transfer/pools.h"
#include "worker/pkg/transfer/scheduler.h"
#include "worker/pkg/transfer/s3/s3.h"
#include "worker/pkg/transfer/s3/s3rver_fixture_testing.h"
#include "worker/pkg/transfer/downloader/core.h"
#include "worker/pkg/transfer/transfertest/swapsource_testing.h"
#include "worker/pkg/transfer/uploader/uploader.h"

namespace worker::transfer::s3 {
namespace {

using testpeer::S3rverFixture;

constexpr char kDst[] = "dst-1250000000";

// The same seed gives the same bytes on every run, so a failure can be repeated; different seeds
// give different contents of equal length.
std::string Bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

cx_common::Result<std::string> ReadBack(const std::string& endpoint, const std::string& key) {
  fennic::Request req;
  req.url = endpoint + "/" + sources::s3::UriEncode(key, true);
  auto resp = fennic::NewCurlTransport()->Send(std::move(req));
  if (!resp) return cx_common::Fail(resp.error());
  if (resp->status != 200) return cx_common::Fail("read back answered " + std::to_string(resp->status));
  return fennic::ReadAll(*resp->body, 64u << 20);
}

// The two ends of a copy: the object-store stand-in with its uploader, and the S3 member over
// the fixture's s3rver bucket "src".
struct Ends {
  std::unique_ptr<testing_vabo::Server> dst;
  std::shared_ptr<TransOutMem> out;
  std::shared_ptr<TransInMem> in;
};

// Starts the destination first, because the uploader's transport needs its endpoint. The caller
// must keep the returned Ends for the whole copy, since it owns the server that the uploader talks
// to.
cx_common::Result<Ends> StartEnds(S3rverFixture& f, const std::string& job) {
  Ends e;
  testing_vabo::Options vo;
  vo.default_bucket = kDst;
  vo.buckets = {kDst};
  auto dst = testing_vabo::Server::Start(vo);
  if (!dst) return cx_common::Fail(dst.error());
  e.dst = std::move(*dst);
  uploader::Config uc;
  uc.SecretId = "AKIDdst";
  uc.SecretKey = "dst-secret";
  uc.Bucket = kDst;
  uc.Region = "ap-test";
  uploader::Options uo;
  uo.transport = std::make_shared<testing_support::RedirectTransport>(e.dst->Endpoint(), fennic::NewCurlTransport());
  auto out = uploader::New(uc, job, uo);
  if (!out) return cx_common::Fail(out.error());
  e.out = *out;
  Options so = f.MemberOptions();
  so.endpoint = f.server.hostPort();
  so.counter = NewIOCounter;  // the job's own IO counter, as the worker gives it
  auto in = New(testpeer::s3c::testpeer::kS3rverKey, testpeer::s3c::testpeer::kS3rverSecret, "us-east-1", "src", job, so);
  if (!in) return cx_common::Fail(in.error());
  e.in = *in;
  return e;
}

TEST(S3Copy, PipelineCopiesFromS3rverToTheObjectStoreWholeAndInParts) {
  S3rverFixture f;
  ASSERT_TRUE(f.ok()) << f.server.error();
  f.Bucket("src");
  // 307207 bytes, below the part size of 1 MiB, so this file goes in one piece.
  const std::string single = Bytes(300 * 1024 + 7, 1);
  // The last part holds only the 12345 bytes left after three full ones, so a short tail is
  // covered too.
  const std::string multi = Bytes((3 << 20) + 12345, 2);  // four parts of 1 MiB
  f.Put("src", "dir/single file.bin", single, {{"Content-Type", "application/x-test"}, {"x-amz-meta-origin", "s3"}});
  f.Put("src", "dir/multi.bin", multi);
  auto ends = StartEnds(f, "copy-job");
  ASSERT_TRUE(ends) << ends.error().Text();
  auto& dst = ends->dst;

  // A table of the test's own, leaving the process-wide one alone. The settings keep a plain
  // pointer to it, so it is declared before the pipeline and outlives it.
  EPManagerImpl pools;
  TransferSettings ts;
  ts.PartSize = 1 << 20;
  ts.FileMigrateRetryInterval = std::chrono::milliseconds(10);
  ts.pools = &pools;
  auto info = std::make_shared<api::JobInfo>();
  info->set_jobid("copy-job");
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  auto p = New(ctx, ends->in, ends->out, std::make_shared<transfertest::CountingBucket>(), info, ts);
  ASSERT_TRUE(p) << p.error().Text();

  // One slot for each file, since nothing receives until both transfers have been called.
  cx_common::Channel<FileResult> results(2);
  for (const char* key : {"dir/single file.bin", "dir/multi.bin"}) {
    Task t;
    t.TaskId = "copy-job";
    t.SrcBucket = "src";
    t.FilePath = key;
    t.DstBucket = kDst;
    (*p)->Transfer(ctx, t, results, 7);  // a running job
  }
  // Closing ends the receive loop below, which has no context to stop it.
  results.Close();
  int done = 0;
  while (auto r = results.Receive(nullptr)) {
    // The streamed message is evaluated only when the check fails, so an empty Err is not
    // dereferenced.
    EXPECT_FALSE(r->Err) << r->FilePath << ": " << r->Err->Text();
    ++done;
  }
  EXPECT_EQ(done, 2);
  for (const auto& [key, want] : {std::pair<std::string, const std::string*>{"dir/single file.bin", &single},
                                  {"dir/multi.bin", &multi}}) {
    auto got = ReadBack(dst->Endpoint(), key);
    ASSERT_TRUE(got) << key << ": " << got.error().Text();
    EXPECT_EQ(got->size(), want->size()) << key;
    EXPECT_TRUE(*got == *want) << key << ": the copy's bytes differ";
  }
  cancel();
  (*p)->Release();
  // Does nothing if the table no longer has an entry for the job.
  pools.DeleteEPool("copy-job");
}

// A file of four parts whose source object is overwritten (same size, other bytes) once part 1
// has been read, or right after the metadata read: the copy fails with the reason and leaves no
// object at the destination, since every read is of the version the copy began with or of none.
// The same copy without the overwrite arrives whole.
TEST(S3Copy, AnObjectOverwrittenMidCopyFailsTheFileAndLeavesNoObject) {
  S3rverFixture f;
  ASSERT_TRUE(f.ok()) << f.server.error();
  f.Bucket("src");
  // 3146727 bytes: three full parts and a fourth of 999 bytes.
  const std::string first = Bytes((3 << 20) + 999, 3);
  // The size is kept equal so that a length check alone could not reveal the overwrite.
  const std::string second = Bytes(first.size(), 4);
  auto ends = StartEnds(f, "swap-job");
  ASSERT_TRUE(ends) << ends.error().Text();

  using At = transfertest::SwapSource::At;
  const struct {
    std::string name;
    bool overwrite;
    At at;
  } rows[] = {
      {"unchanged", false, At::kAfterFirstPart},
      {"overwritten after part 1", true, At::kAfterFirstPart},
      {"overwritten between the metadata read and the first read", true, At::kAfterMeta},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const bool overwrite = row.overwrite;
    // Each row has its own key, file-1 to file-3, so the object left by the unchanged row cannot
    // be read back as the result of a later one.
    const std::string key = "dir/file-" + std::to_string(++n) + ".bin";
    f.Put("src", key, first);
    // The hook is called in the unchanged row too and merely skips the overwrite, which is why
    // Swapped is expected in every row.
    auto in = std::make_shared<transfertest::SwapSource>(ends->in, row.at, [&] {
      if (overwrite) f.Put("src", key, second);
    });
    // Made anew for each row: the rows share a job id, and a table that still had its entry would
    // hand back the earlier row's pool with the earlier row's copier.
    EPManagerImpl pools;
    TransferSettings ts;
    ts.PartSize = 1 << 20;
    ts.FileMigrateRetryInterval = std::chrono::milliseconds(10);
    ts.pools = &pools;
    auto info = std::make_shared<api::JobInfo>();
    info->set_jobid("swap-job");
    auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
    auto p = New(ctx, in, ends->out, std::make_shared<transfertest::CountingBucket>(), info, ts);
    ASSERT_TRUE(p) << p.error().Text();
    cx_common::Channel<FileResult> results(1);
    Task t;
    t.TaskId = "swap-job";
    t.SrcBucket = "src";
    t.FilePath = key;
    t.DstBucket = kDst;
    (*p)->Transfer(ctx, t, results, 7);
    results.Close();
    auto r = results.Receive(nullptr);
    ASSERT_TRUE(r);
    EXPECT_TRUE(in->Swapped());
    auto got = ReadBack(ends->dst->Endpoint(), key);
    if (overwrite) {
      ASSERT_TRUE(r->Err) << "a copy of two versions was reported done";
      // Checks the reason as well as the failure, so an unrelated error does not pass for a
      // detected overwrite.
      EXPECT_TRUE(r->Err->Text().starts_with(downloader::kSourceChanged)) << r->Err->Text();
      EXPECT_FALSE(got) << "an object was completed at the destination";
    } else {
      EXPECT_FALSE(r->Err) << r->Err->Text();
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_TRUE(*got == first) << "the copy's bytes differ";
      EXPECT_FALSE(r->SrcEtag.empty()) << "the result names the version copied";
    }
    cancel();
    (*p)->Release();
    pools.DeleteEPool("swap-job");
  }
}

}  // namespace
}  // namespace worker::transfer::s3
