#include "worker/pkg/transfer/transfertest/storecopy_testing.h"

#include "api/migrate_rpc_lister.pb.h"
#include "framework/cx_common/ratelimit.h"
#include "worker/pkg/tokenbucket/tokenbucket.h"
#include "worker/pkg/transfer/pipeline.h"
#include "worker/pkg/transfer/pools.h"
#include "worker/pkg/transfer/uploader/uploader.h"

namespace worker::transfer::transfertest {

cx_common::Status StoreCopy::Start() {
  // The base goes first because the uploader sends through `wire`, which TwoBuckets::Start
  // creates.
  if (auto st = TwoBuckets::Start(); !st) return st;
  uploader::Config uc;
  uc.SecretId = kDstKey;
  uc.SecretKey = kDstSecret;
  uc.Bucket = kDstBucket;
  uc.Region = kRegion;
  uploader::Options uo;
  uo.dstLimiter = std::make_shared<cx_common::RateLimiter>(0);
  uo.transport = wire;
  uo.logger = cx_logger::Logger::Nop();
  auto u = uploader::New(uc, kJob, uo);
  if (!u) return cx_common::Fail(u.error());
  out = *u;
  return cx_common::Ok();
}

cx_common::Result<FileResult> StoreCopy::Copy(std::shared_ptr<TransInMem> in, const std::string& key, int64_t size) {
  EPManagerImpl pools(cx_logger::Logger::Nop());
  auto job = cx_common::WithCancel(cx_common::Background());
  TransferSettings ts;
  ts.PartSize = kMinPart;
  ts.PerHostMaxIdle = 4;
  ts.FileMigrateRetryInterval = std::chrono::milliseconds(10);
  ts.logger = cx_logger::Logger::Nop();
  ts.pools = &pools;
  auto info = std::make_shared<::api::JobInfo>();
  info->set_jobid(kJob);
  auto p = transfer::New(job.first, std::move(in), out, tokenbucket::New(1000, 1000, 1000), info, ts);
  if (!p) return cx_common::Fail(p.error());
  Task t;
  t.TaskId = kJob;
  t.SrcBucket = kSrcBucket;
  t.DstBucket = kDstBucket;
  t.FilePath = key;
  t.Size = size;
  t.IsUss = isUss;
  // Transfer runs on this thread before anyone receives, so the channel needs room for the file's
  // one result.
  cx_common::Channel<FileResult> results(1);
  (*p)->Transfer(job.first, t, results, 7);
  // Closing lets Receive end without a value when Transfer sent none; that case becomes the error
  // below.
  results.Close();
  auto r = results.Receive(job.first);
  job.second();
  (*p)->Release();
  // The pipeline was given a pointer to the local `pools`, so it is released before they go.
  pools.DeleteEPool(kJob);
  if (!r) return cx_common::Fail(cx_common::ErrorKind::kInternal, "the pipeline gave no result");
  return *r;
}

}  // namespace worker::transfer::transfertest
