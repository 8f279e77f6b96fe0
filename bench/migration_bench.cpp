// The whole migration against rclone: one source tree in s3rver, copied
//
//   1. by kevrane and trulmet (processes, local default configuration, one worker) into the
//      object-store stand-in: a job of the local-migration driver (testing/road), timed from the
//      worker's start until every object has landed whole (the job's SUCCESS at the control
//      plane is timed beside it);
//   2. by `rclone copy` from the same s3rver bucket to a local directory;
//   3. by `rclone copy` from the same bucket into a second object-store stand-in, through
//      rclone's S3 backend (path-style, listing version 1, unsigned: the stand-in checks only its
//      own signature form, which rclone does not speak, so this one accepts unsigned requests;
//      the migration's stand-in checks signatures as the service does).
//
// Every copy is then checked object by object against its source bytes (and, in the stand-ins,
// the CRC-64 the stand-in computed when it stored the object). The rates and the ratios
// migration / rclone are printed side by side at the end.
//
// Sizes: 1,000 files of 1 MiB and one 1 GiB file (the local default's part size); --quick: 20
// files of 64 KiB and one of 3 MiB (three parts of 1 MiB), a smoke run that must complete and
// match but is not a measurement. --logs DIR keeps the services' logs in DIR. rclone runs with
// --transfers 16 and 8 MiB parts, 16 at once, after the services have stopped. Needs about 4 GiB of memory and 6 GiB in TMPDIR (source
// files, s3rver's data, rclone's local copy), removed at exit.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/upload_bench_util.h"
#include "testing/road/road.h"
#include "testing/support/child_process.h"
#include "testing/support/temp_dir.h"
#include "testing/vabo/crc.h"
#include "testing/vabo/standin.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kMiB = 1 << 20;
constexpr char kRcloneBucket[] = "rclone-dst";

struct Sizes {
  int smallFiles = 1000;
  int64_t smallSize = kMiB;
  int64_t bigSize = 1024 * kMiB;
  std::chrono::seconds limit{1800};  // for each copy
  int64_t partSize = 0;              // the worker's part size; 0: the local default's
};
Sizes sizes;
std::string keepLogs;  // --logs DIR: the services' logs stay there
bool waitForJob = true;

// rclone reaches its peers directly, and the CA bundle the environment may name is for TLS peers
// (rclone's S3 client refuses to start with one on its plain-HTTP transport).
const std::vector<std::string> kUnsetForRclone = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                                  "all_proxy",  "ALL_PROXY",   "no_proxy",   "NO_PROXY",
                                                  "AWS_CA_BUNDLE", "RCLONE_CONFIG"};

struct Env {
  testing_support::TempDir dir{"migration-bench"};
  std::unique_ptr<testing_road::Road> road;
  std::unique_ptr<testing_vabo::Server> rcloneStore;  // rclone's destination of the same kind
  std::vector<testing_road::SourceObject> objects;
  bool ok = false;

  Env() {
    if (!MakeTree()) return;
    testing_vabo::Options vo;
    vo.buckets = {kRcloneBucket};
    vo.min_part_size = static_cast<uint64_t>(kMiB);
    vo.threads = 256;
    auto s = testing_vabo::Server::Start(vo);
    if (!s) {
      upload_bench::Fail("stand-in: " + s.error().Text());
      return;
    }
    rcloneStore = std::move(*s);

    testing_road::Options o;
    o.kevraneBin = CX_KEVRANE_BIN;
    o.trulmetBin = CX_TRULMET_BIN;
    o.kevraneConfig = std::string(CX_SOURCE_DIR) + "/configs/kevrane/cx_config.yaml";
    o.trulmetConfig = std::string(CX_SOURCE_DIR) + "/configs/trulmet/cx_config.yaml";
    o.s3rverScript = std::string(CX_SOURCE_DIR) + "/tools/peers/node_modules/s3rver/bin/s3rver.js";
    o.workDir = dir.Path("road");
    o.logDir = keepLogs;
    o.objects = objects;
    o.jobId = "migration-bench-1";
    // No grant below what loopback can carry: the job's limits are not what is measured.
    o.limitSpeed = 1'000'000;
    o.limitQps = 100'000;
    // The clock starts when the worker does.
    o.startWorkers = false;
    if (sizes.partSize > 0) o.workerSettings.push_back({"globalConf.PartSize", std::to_string(sizes.partSize)});
    auto r = testing_road::Road::Start(std::move(o));
    if (!r) {
      upload_bench::Fail("local migration: " + r.error().Text());
      return;
    }
    road = std::move(*r);
    ok = true;
  }
  ~Env() { (void)Close(); }

  // Stops the services; false when one did not stop cleanly.
  bool Close() {
    if (!road) return true;
    auto st = road->Stop();
    road.reset();
    return st.has_value() || upload_bench::Fail("stopping the services: " + st.error().Text());
  }

  // The source tree in files: each small file its own bytes (they differ in their first eight),
  // the big one random throughout.
  bool MakeTree() {
    const fs::path root = dir.Path("tree");
    std::error_code ec;
    fs::create_directories(root / "files", ec);
    fs::create_directories(root / "big", ec);
    std::string one = upload_bench::RandomBytes(sizes.smallSize, 21);
    for (int i = 0; i < sizes.smallFiles; ++i) {
      std::memcpy(one.data(), &i, sizeof i);
      char name[32];
      std::snprintf(name, sizeof name, "%04d.bin", i);
      std::ofstream(root / "files" / name, std::ios::binary) << one;
    }
    std::ofstream(root / "big" / "one.bin", std::ios::binary) << upload_bench::RandomBytes(sizes.bigSize, 22);
    auto tree = testing_road::DirectoryTree(root.string());
    if (!tree) return upload_bench::Fail("source tree: " + tree.error().Text());
    objects = std::move(*tree);
    return objects.size() == static_cast<size_t>(sizes.smallFiles) + 1 || upload_bench::Fail("source tree incomplete");
  }

  int64_t Bytes() const { return static_cast<int64_t>(testing_road::TotalBytes(objects)); }

  // rclone's on-the-fly remote of s3rver's bucket (s3rver's own keys).
  std::string SourceRemote() const {
    return ":s3,provider=Other,access_key_id=S3RVER,secret_access_key=S3RVER,force_path_style=true,endpoint='" +
           road->sourceEndpoint() + "':" + road->options().bucket;
  }
  std::string StoreRemote() const {
    return ":s3,provider=Other,access_key_id=rclone,secret_access_key=rclone,force_path_style=true,list_version=1,"
           "endpoint='" +
           rcloneStore->Endpoint() + "':" + kRcloneBucket;
  }

  // `rclone copy` of the source to `dest`; true when rclone exited 0.
  bool Rclone(const std::string& dest) {
    const std::string config = dir.Path("rclone.conf");
    std::ofstream(config).flush();  // an empty configuration: the remotes are all in the arguments
    testing_support::Command c("rclone",
                               {"copy", SourceRemote(), dest, "--config", config, "--transfers", "16", "--checkers", "16",
                                "--s3-chunk-size", "8M", "--s3-upload-concurrency", "16", "--multi-thread-streams",
                                "16", "--s3-no-check-bucket", "-q"});
    c.unsetEnv = kUnsetForRclone;
    auto child = testing_support::ChildProcess::Start(c);
    if (!child) return upload_bench::Fail("rclone: " + child.error());
    std::optional<int> code = (*child)->Wait(sizes.limit);
    if (code != 0) {
      if (!code) (*child)->Signal(SIGKILL);
      return upload_bench::Fail("rclone copy to " + dest + " ended with " + std::to_string(code.value_or(-1)) + ": " +
                                (*child)->Err());
    }
    return true;
  }

  // Every source object in `dir`, byte for byte.
  bool CheckDirectory(const fs::path& root) const {
    bool all = true;
    for (const auto& obj : objects) {
      auto want = obj.Bytes();
      std::ifstream in(root / obj.key, std::ios::binary);
      const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.good() && !in.eof()) all = upload_bench::Fail("rclone's copy of " + obj.key + " cannot be read");
      else if (!want || got != *want) all = upload_bench::Fail("rclone's copy of " + obj.key + " differs from its source");
    }
    return all;
  }

  // Every source object in rclone's stand-in, byte for byte, under the stand-in's own CRC-64.
  bool CheckStore() const {
    std::map<std::string, uint64_t> crcs;
    for (const auto& o : rcloneStore->Objects(kRcloneBucket)) crcs[o.key] = o.crc64;
    bool all = crcs.size() == objects.size() || upload_bench::Fail("rclone's stand-in holds other objects");
    for (const auto& obj : objects) {
      auto want = obj.Bytes();
      auto got = rcloneStore->ObjectBytes(kRcloneBucket, obj.key);
      if (!want || !got || *got != *want || crcs[obj.key] != testing_vabo::Crc64(*want)) {
        all = upload_bench::Fail("rclone's copy of " + obj.key + " in the stand-in differs from its source");
      }
    }
    return all;
  }
};

Env& E() {
  static Env env;
  return env;
}

std::map<std::string, double> rates;  // MB/s by copy

// Times `copy` by the wall clock (once: a migration is one job), then checks it, untimed.
template <class Copy, class Check>
void Measure(benchmark::State& state, const std::string& name, Copy&& copy, Check&& check) {
  if (!E().ok) {
    state.SkipWithError("environment not set up");
    return;
  }
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool copied = copy();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    if (!copied || !check()) {
      state.SkipWithError("copy failed or does not match its source");
      return;
    }
    state.counters["MB/s"] = static_cast<double>(E().Bytes()) / 1e6 / s;
    state.counters["files"] = static_cast<double>(E().objects.size());
  }
  state.SetBytesProcessed(E().Bytes());
  rates[name] = state.counters["MB/s"];
}

// The copy is timed until every object has landed in the store whole; the job's own end, which
// the lister notices on its frag heartbeat (at least every 30 s), is timed beside it. The quick
// run does not wait for that heartbeat: it judges the objects, and that the job has not failed.
std::chrono::steady_clock::time_point migrationStart;
std::atomic<double> jobSeconds{0};
std::atomic<bool> stopWatching{false};
std::jthread jobWatcher;  // notes when the job's state turns final, while the copy is checked

// The worker, then the lister, stopped by SIGTERM; true when both exited 0.
bool StopServices(testing_road::Road& r) {
  bool clean = true;
  for (testing_support::ChildProcess* p : {r.worker(0), r.lister()}) {
    if (p == nullptr) continue;
    const int code = p->Stop(SIGTERM, 20s);
    if (code != 0) clean = upload_bench::Fail("a service exited with " + std::to_string(code) + "; logs in " + r.logDir());
  }
  return clean;
}

void BM_Migration(benchmark::State& state) {
  Measure(
      state, "migration",
      [] {
        testing_road::Road& r = *E().road;
        migrationStart = std::chrono::steady_clock::now();
        if (auto st = r.StartWorker(0); !st) return upload_bench::Fail(st.error().Text());
        jobWatcher = std::jthread([&r] {
          if (testing_road::FinalState(r.WaitFinal(sizes.limit, [] { return stopWatching.load(); }))) {
            jobSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - migrationStart).count();
          }
        });
        const auto until = migrationStart + sizes.limit;
        while (std::chrono::steady_clock::now() < until) {
          const testing_road::Progress p = r.Poll();
          if (p.filesLanded == p.filesTotal) return true;
          if (testing_road::FinalState(p.state)) {
            return upload_bench::Fail("the job ended in state \"" + p.state + "\" with " +
                                      std::to_string(p.filesLanded) + " of " + std::to_string(p.filesTotal) +
                                      " files; logs in " + r.logDir());
          }
          std::this_thread::sleep_for(20ms);
        }
        return upload_bench::Fail("the files did not land in time; logs in " + r.logDir());
      },
      [] {
        testing_road::Road& r = *E().road;
        const testing_road::Check c = r.Verify();
        if (!c.Passed()) return upload_bench::Fail(c.Describe());
        if (!waitForJob) stopWatching = true;
        if (jobWatcher.joinable()) jobWatcher.join();
        const std::string now = r.Poll().state;
        const bool state = waitForJob ? now == "9" : now == "7" || now == "9";
        if (!state) return upload_bench::Fail("the job is in state \"" + now + "\"; logs in " + r.logDir());
        // The services stop before rclone runs: the stand-in control plane keeps listing the job,
        // and the lister would take it up again on its next intake and copy everything anew.
        return StopServices(r);
      });
}

void BM_RcloneToDirectory(benchmark::State& state) {
  const std::string dest = E().dir.Path("rclone-local");
  Measure(
      state, "rclone directory", [&] { return E().Rclone(dest); }, [&] { return E().CheckDirectory(dest); });
}

void BM_RcloneToStandin(benchmark::State& state) {
  Measure(
      state, "rclone stand-in", [] { return E().Rclone(E().StoreRemote()); }, [] { return E().CheckStore(); });
}

}  // namespace

int main(int argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      sizes = Sizes{20, 64 << 10, 3 * kMiB, std::chrono::seconds(120), kMiB};
      waitForJob = false;
    } else if (std::strcmp(argv[i], "--logs") == 0 && i + 1 < argc) {
      keepLogs = argv[++i];
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (auto [name, fn] : {std::pair{"BM_Migration", &BM_Migration}, {"BM_RcloneToDirectory", &BM_RcloneToDirectory},
                          {"BM_RcloneToStandin", &BM_RcloneToStandin}}) {
    benchmark::RegisterBenchmark(name, fn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double m = rates.count("migration") ? rates["migration"] : 0;
  std::printf("%d x %lld KiB + 1 x %lld MiB from s3rver:\n", sizes.smallFiles,
              static_cast<long long>(sizes.smallSize >> 10), static_cast<long long>(sizes.bigSize >> 20));
  auto line = [&](const char* what, const std::string& name) {
    if (!rates.count(name)) return;
    std::printf("  %-44s %8.1f MB/s", what, rates[name]);
    if (name != "migration" && rates[name] > 0 && m > 0) std::printf("   migration / this %.2f", m / rates[name]);
    std::printf("\n");
  };
  line("kevrane + trulmet -> object-store stand-in", "migration");
  if (jobSeconds > 0) {
    std::printf("  (the job reached its final state %.1f s after the worker started)\n", jobSeconds.load());
  }
  line("rclone copy -> local directory", "rclone directory");
  line("rclone copy -> object-store stand-in", "rclone stand-in");
  // A smoke run judges by the exit code: every copy ran and matched its source, and the services
  // stopped cleanly.
  stopWatching = true;
  if (jobWatcher.joinable()) jobWatcher.join();
  const bool stopped = E().Close();
  return rates.size() == 3 && stopped ? 0 : 1;
}
