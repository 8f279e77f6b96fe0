// Upload throughput of the job uploader to the storage stand-in on loopback (with a data
// directory, as a real run would use it): one whole-object Put of 256 MiB, and a multipart upload
// of the same bytes in 8 parts sent at once (initiate, parts, complete). Beside each, the curl
// program uploads the same bytes to the same server, so the uploader's own cost is the difference.
//
// Every figure is the wall time of the whole transfer, shown as the "MB/s" counter (10^6 bytes
// per second). Run from a Release build without sanitizers; needs about 1.5 GiB in TMPDIR,
// removed at exit.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/uploader_bench_util.h"
#include "framework/cx_logger/logger.h"
#include "framework/cx_logger/writer.h"
#include "framework/fennic/curl_transport.h"
#include "testing/support/redirect_transport.h"
#include "testing/vabo/standin.h"
#include "trelkit/multipart.h"
#include "trelkit/reader.h"
#include "worker/pkg/transfer/uploader/uploader.h"

namespace {

namespace up = worker::transfer::uploader;

constexpr int64_t kSize = 256LL << 20;
constexpr int kParts = 8;
constexpr int64_t kPartSize = kSize / kParts;
constexpr char kBucket[] = "bench-1250000000";

using upload_bench::CurlChild;
using upload_bench::Fail;
using upload_bench::StartCurl;
using upload_bench::WaitAll;

struct Env {
  upload_bench::SourceFiles src{"uploader-bench", kSize, kParts, 7};
  std::unique_ptr<testing_vabo::Server> server;
  std::shared_ptr<up::Uploader> uploader;
  bool ok = false;

  Env() {
    if (!src.ok) return;
    testing_vabo::Options o;
    o.data_dir = (src.dir / "data").string();
    o.default_bucket = kBucket;
    o.buckets = {kBucket};
    auto s = testing_vabo::Server::Start(o);
    if (!s) {
      std::fprintf(stderr, "stand-in: %s\n", s.error().Text().c_str());
      return;
    }
    server = std::move(*s);
    uploader = upload_bench::BenchUploader(server->Endpoint(), kBucket, "bench");
    if (!uploader) return;
    ok = true;
  }
  ~Env() {
    uploader.reset();
    server.reset();
  }
  std::string Url(const std::string& key) const { return server->Endpoint() + "/" + key; }
};

Env& E() {
  static Env env;
  return env;
}

template <class F>
void Measure(benchmark::State& state, F&& transfer) {
  upload_bench::Measure(state, E().ok, kSize, std::forward<F>(transfer));
}

std::shared_ptr<worker::transfer::File> TheFile(std::string path) {
  auto f = std::make_shared<worker::transfer::File>();
  f->TaskId = "bench-job";
  f->FilePath = std::move(path);
  f->Header.Set("ContentLength", std::to_string(kSize));
  return f;
}

bool UploaderPutSingle() {
  auto r = trelkit::FileSliceReader::Open(E().src.file, 0, kSize);
  if (!r) return Fail(r.error().Text());
  worker::transfer::TaskChunkNode tn;
  tn.ParentFile = TheFile("single");
  auto put = E().uploader->Put(nullptr, tn, *r);
  return put.has_value() || Fail(put.error().Text());
}

bool UploaderPutParts() {
  auto file = TheFile("parts");
  auto id = E().uploader->InitMultiUpload(nullptr, *file);
  if (!id) return Fail(id.error().Text());
  std::vector<std::string> etags(kParts);
  std::atomic<bool> ok{true};
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < kParts; ++i) {
      senders.emplace_back([&, i] {
        auto slice = trelkit::FileSliceReader::Open(E().src.file, i * kPartSize, kPartSize);
        if (!slice) {
          ok = false;
          return;
        }
        worker::transfer::TaskChunkNode tn;
        tn.ParentFile = file;
        tn.UploadId = *id;
        tn.ChunkNum = i + 1;
        tn.ChunkSize = kPartSize;
        auto etag = E().uploader->UploadPart(nullptr, tn, *slice);
        if (!etag) {
          Fail(etag.error().Text());
          ok = false;
          return;
        }
        etags[static_cast<size_t>(i)] = *etag;
      });
    }
  }
  if (!ok) return false;
  trelkit::CompleteMultipartUploadOptions done;
  for (int i = 0; i < kParts; ++i) {
    trelkit::Object p;
    p.PartNumber = i + 1;
    p.ETag = etags[static_cast<size_t>(i)];
    done.Parts.push_back(p);
  }
  auto res = E().uploader->CompleteMultiUpload(nullptr, *file, *id, done);
  return res.has_value() || Fail(res.error().Text());
}

bool CurlPutSingle() { return upload_bench::RunCurl({"-T", E().src.file, E().Url("bench/curl")}); }

bool CurlPutParts() {
  // Initiation and completion go through the uploader: the same two small requests either way.
  return upload_bench::CurlMultipart(*E().uploader, *TheFile("curl-parts"), E().Url("bench/curl-parts"),
                                     E().src.part_files, kParts);
}

void BM_Upload256MiB_Uploader_Single(benchmark::State& s) { Measure(s, UploaderPutSingle); }
void BM_Upload256MiB_Curl_Single(benchmark::State& s) { Measure(s, CurlPutSingle); }
void BM_Upload256MiB_Uploader_8Parts(benchmark::State& s) { Measure(s, UploaderPutParts); }
void BM_Upload256MiB_Curl_8Parts(benchmark::State& s) { Measure(s, CurlPutParts); }

#define UPLOAD(fn) BENCHMARK(fn)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond)
UPLOAD(BM_Upload256MiB_Uploader_Single);
UPLOAD(BM_Upload256MiB_Curl_Single);
UPLOAD(BM_Upload256MiB_Uploader_8Parts);
UPLOAD(BM_Upload256MiB_Curl_8Parts);

}  // namespace

BENCHMARK_MAIN();
