// Upload and download throughput of 1 GiB through the storage client and the stand-in server
// (with a data directory, as a real run would use it) on loopback: one stream, and 8 parts in
// parallel (multipart upload, ranged reads). Beside each, the curl program copies the same bytes
// to and from the same server, so the client's own cost is the difference between the two.
//
// Every figure is wall time of the whole transfer (for the parallel upload: initiate, the 8
// parts and complete), shown as the "MB/s" counter (10^6 bytes per second).
//
// Run from a Release build without sanitizers; needs about 4 GiB in the temporary directory
// (TMPDIR), which is removed at exit.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/upload_bench_util.h"
#include "framework/fennic/curl_transport.h"
#include "testing/vabo/standin.h"
#include "trelkit/auth.h"
#include "trelkit/client.h"
#include "trelkit/multipart.h"
#include "trelkit/object.h"

namespace {

constexpr int64_t kSize = 1LL << 30;
constexpr int kParts = 8;
constexpr int64_t kPartSize = kSize / kParts;
constexpr char kObject[] = "bench/object";

using upload_bench::CurlChild;
using upload_bench::Fail;
using upload_bench::RunCurl;
using upload_bench::StartCurl;
using upload_bench::WaitAll;

struct Env {
  upload_bench::SourceFiles src{"trelkit-ops-bench", kSize, kParts, 42};
  const std::string& file = src.file;
  const std::vector<std::string>& part_files = src.part_files;
  std::unique_ptr<testing_vabo::Server> server;
  trelkit::ClientPtr client;
  bool ok = false;

  Env() {
    if (!src.ok) return;
    testing_vabo::Options o;
    o.data_dir = (src.dir / "data").string();
    o.default_bucket = "bench-1250000000";
    o.buckets = {o.default_bucket};
    o.max_object_size = 2ULL << 30;
    auto s = testing_vabo::Server::Start(o);
    if (!s) {
      std::fprintf(stderr, "stand-in: %s\n", s.error().Text().c_str());
      return;
    }
    server = std::move(*s);
    trelkit::BaseURL u;
    u.BucketURL = *trelkit::Url::Parse(server->Endpoint());
    trelkit::HttpClient h;
    fennic::CurlOptions co;
    co.max_idle_conns_per_host = 16;
    h.Transport = std::make_shared<trelkit::AuthorizationTransport>("AKIDbench", "bench-secret", "",
                                                                    fennic::NewCurlTransport(co));
    client = trelkit::NewClient(u, h);
    ok = true;
  }
  ~Env() {
    client.reset();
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

// Reads a body to its end, counting the bytes.
int64_t Drain(fennic::BodyReader& body) {
  std::vector<char> buf(1 << 20);
  int64_t total = 0;
  while (true) {
    auto n = body.Read(buf);
    if (!n) return -1;
    if (*n == 0) return total;
    total += static_cast<int64_t>(*n);
  }
}

bool ClientPutSingle() {
  auto r = trelkit::FileReader::Open(E().file);
  if (!r) return Fail(r.error().Text());
  auto res = E().client->Object.Put(nullptr, kObject, *r);
  return res.has_value() || Fail(res.error().Text());
}

bool ClientGetSingle() {
  auto res = E().client->Object.Get(nullptr, kObject);
  if (!res) return Fail(res.error().Text());
  return Drain(*(*res)->Body) == kSize || Fail("short body");
}

bool ClientPutParts() {
  auto& obj = E().client->Object;
  auto init = obj.InitiateMultipartUpload(nullptr, "bench/parts");
  if (!init) return Fail(init.error().Text());
  std::vector<std::string> etags(kParts);
  std::atomic<bool> ok{true};
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < kParts; ++i) {
      senders.emplace_back([&, i] {
        auto f = trelkit::FileReader::Open(E().file);
        if (!f || !(*f)->SeekTo(i * kPartSize)) {
          ok = false;
          return;
        }
        auto part = std::make_shared<trelkit::LimitedReader>(*f, kPartSize);
        auto res = obj.UploadPart(nullptr, "bench/parts", init->Result.UploadID, i + 1, part);
        if (!res) {
          Fail(res.error().Text());
          ok = false;
          return;
        }
        etags[static_cast<size_t>(i)] = (*res)->Header.Get("ETag");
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
  auto res = obj.CompleteMultipartUpload(nullptr, "bench/parts", init->Result.UploadID, &done);
  return res.has_value() || Fail(res.error().Text());
}

bool ClientGetParts() {
  std::atomic<bool> ok{true};
  {
    std::vector<std::jthread> readers;
    for (int i = 0; i < kParts; ++i) {
      readers.emplace_back([&, i] {
        trelkit::RangeOptions r{true, true, i * kPartSize, (i + 1) * kPartSize - 1};
        trelkit::ObjectGetOptions g;
        g.Range = trelkit::FormatRangeOptions(&r);
        auto res = E().client->Object.Get(nullptr, kObject, &g);
        if (!res || Drain(*(*res)->Body) != kPartSize) ok = false;
      });
    }
  }
  return ok || Fail("ranged read failed");
}

bool CurlPutSingle() { return RunCurl({"-T", E().file, E().Url("bench/curl")}); }
bool CurlGetSingle() { return RunCurl({E().Url(kObject)}); }

bool CurlPutParts() {
  auto& obj = E().client->Object;
  auto init = obj.InitiateMultipartUpload(nullptr, "bench/curl-parts");
  if (!init) return Fail(init.error().Text());
  std::vector<CurlChild> children;
  for (int i = 0; i < kParts; ++i) {
    const std::string url = E().Url("bench/curl-parts") + "?partNumber=" + std::to_string(i + 1) +
                            "&uploadId=" + init->Result.UploadID;
    children.push_back(StartCurl({"-T", E().part_files[static_cast<size_t>(i)], url}));
    if (children.back() == nullptr) return Fail("spawn curl");
  }
  if (!WaitAll(children)) return Fail("curl part upload failed");
  // The part ETags are what the service lists; completing is the same call as the client's.
  auto listed = obj.ListParts(nullptr, "bench/curl-parts", init->Result.UploadID);
  if (!listed || listed->Result.Parts.size() != kParts) return Fail("list parts");
  trelkit::CompleteMultipartUploadOptions done;
  for (const auto& p : listed->Result.Parts) {
    trelkit::Object part;
    part.PartNumber = p.PartNumber;
    part.ETag = p.ETag;
    done.Parts.push_back(part);
  }
  auto res = obj.CompleteMultipartUpload(nullptr, "bench/curl-parts", init->Result.UploadID, &done);
  return res.has_value() || Fail(res.error().Text());
}

bool CurlGetParts() {
  std::vector<CurlChild> children;
  for (int i = 0; i < kParts; ++i) {
    const std::string range = std::to_string(i * kPartSize) + "-" + std::to_string((i + 1) * kPartSize - 1);
    children.push_back(StartCurl({"-r", range, E().Url(kObject)}));
    if (children.back() == nullptr) return Fail("spawn curl");
  }
  return WaitAll(children) || Fail("curl ranged read failed");
}

void BM_Upload1GiB_Client_Single(benchmark::State& s) { Measure(s, ClientPutSingle); }
void BM_Upload1GiB_Curl_Single(benchmark::State& s) { Measure(s, CurlPutSingle); }
void BM_Download1GiB_Client_Single(benchmark::State& s) { Measure(s, ClientGetSingle); }
void BM_Download1GiB_Curl_Single(benchmark::State& s) { Measure(s, CurlGetSingle); }
void BM_Upload1GiB_Client_8Parts(benchmark::State& s) { Measure(s, ClientPutParts); }
void BM_Upload1GiB_Curl_8Parts(benchmark::State& s) { Measure(s, CurlPutParts); }
void BM_Download1GiB_Client_8Ranges(benchmark::State& s) { Measure(s, ClientGetParts); }
void BM_Download1GiB_Curl_8Ranges(benchmark::State& s) { Measure(s, CurlGetParts); }

// The uploads come first: the downloads read the object the single upload wrote.
#define ONE_GIB(fn) BENCHMARK(fn)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond)
ONE_GIB(BM_Upload1GiB_Client_Single);
ONE_GIB(BM_Upload1GiB_Curl_Single);
ONE_GIB(BM_Download1GiB_Client_Single);
ONE_GIB(BM_Download1GiB_Curl_Single);
ONE_GIB(BM_Upload1GiB_Client_8Parts);
ONE_GIB(BM_Upload1GiB_Curl_8Parts);
ONE_GIB(BM_Download1GiB_Client_8Ranges);
ONE_GIB(BM_Download1GiB_Curl_8Ranges);

}  // namespace

BENCHMARK_MAIN();
