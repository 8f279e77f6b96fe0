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
#include "worker/pkg/transfer/s3/s3rver_fixture.h"
#include "worker/pkg/transfer/uploader/uploader.h"

namespace worker::transfer::s3 {
namespace {

using testpeer::S3rverFixture;

constexpr char kDst[] = "dst-1250000000";

std::string Bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

cx_common::Result<std::string> ReadBack(const std::string& endpoint, const std::string& key) {
  fennic::Request req;
  req.url = endpoint + "/" + lister::lister::s3client::UriEncode(key, true);
  auto resp = fennic::NewCurlTransport()->Send(std::move(req));
  if (!resp) return cx_common::Fail(resp.error());
  if (resp->status != 200) return cx_common::Fail("read back answered " + std::to_string(resp->status));
  return fennic::ReadAll(*resp->body, 64u << 20);
}

TEST(S3Copy, PipelineCopiesFromS3rverToTheObjectStoreWholeAndInParts) {
  S3rverFixture f;
  ASSERT_TRUE(f.ok()) << f.server.error();
  f.Bucket("src");
  const std::string single = Bytes(300 * 1024 + 7, 1);
  const std::string multi = Bytes((3 << 20) + 12345, 2);  // four parts of 1 MiB
  f.Put("src", "dir/single file.bin", single, {{"Content-Type", "application/x-test"}, {"x-amz-meta-origin", "s3"}});
  f.Put("src", "dir/multi.bin", multi);

  testing_vabo::Options vo;
  vo.default_bucket = kDst;
  vo.buckets = {kDst};
  auto dst = testing_vabo::Server::Start(vo);
  ASSERT_TRUE(dst) << dst.error().Text();

  uploader::Config uc;
  uc.SecretId = "AKIDdst";
  uc.SecretKey = "dst-secret";
  uc.Bucket = kDst;
  uc.Region = "ap-test";
  uploader::Options uo;
  uo.transport = std::make_shared<testing_support::RedirectTransport>((*dst)->Endpoint(), fennic::NewCurlTransport());
  auto out = uploader::New(uc, "copy-job", uo);
  ASSERT_TRUE(out) << out.error().Text();

  Options so = f.MemberOptions();
  so.endpoint = f.server.hostPort();
  so.counter = NewIOCounter;  // the job's own IO counter, as the worker gives it
  auto in = New(testpeer::s3c::testpeer::kS3rverKey, testpeer::s3c::testpeer::kS3rverSecret, "us-east-1", "src",
                "copy-job", so);
  ASSERT_TRUE(in) << in.error().Text();

  EPManagerImpl pools;
  TransferSettings ts;
  ts.PartSize = 1 << 20;
  ts.FileMigrateRetryInterval = std::chrono::milliseconds(10);
  ts.pools = &pools;
  auto info = std::make_shared<api::JobInfo>();
  info->set_jobid("copy-job");
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  auto p = New(ctx, *in, *out, std::make_shared<transfertest::CountingBucket>(), info, ts);
  ASSERT_TRUE(p) << p.error().Text();

  cx_common::Channel<FileResult> results(2);
  for (const char* key : {"dir/single file.bin", "dir/multi.bin"}) {
    Task t;
    t.TaskId = "copy-job";
    t.SrcBucket = "src";
    t.FilePath = key;
    t.DstBucket = kDst;
    (*p)->Transfer(ctx, t, results, 7);  // a running job
  }
  results.Close();
  int done = 0;
  while (auto r = results.Receive(nullptr)) {
    EXPECT_FALSE(r->Err) << r->FilePath << ": " << r->Err->Text();
    ++done;
  }
  EXPECT_EQ(done, 2);
  for (const auto& [key, want] : {std::pair<std::string, const std::string*>{"dir/single file.bin", &single},
                                  {"dir/multi.bin", &multi}}) {
    auto got = ReadBack((*dst)->Endpoint(), key);
    ASSERT_TRUE(got) << key << ": " << got.error().Text();
    EXPECT_EQ(got->size(), want->size()) << key;
    EXPECT_TRUE(*got == *want) << key << ": the copy's bytes differ";
  }
  cancel();
  (*p)->Release();
  pools.DeleteEPool("copy-job");
}

}  // namespace
}  // namespace worker::transfer::s3
