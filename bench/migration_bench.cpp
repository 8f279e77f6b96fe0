// The whole migration against rclone: kevrane and trulmet (processes, the local default
// configuration) on the local-migration driver (testing/road) beside `rclone copy` of the same
// source, in these cases:
//
//   1. the mixed tree (1,000 files of 1 MiB and one of 1 GiB) from s3rver into the object-store
//      stand-in by the pair, one worker; then by `rclone copy` from the same s3rver bucket to a
//      local directory, and into a second object-store stand-in through rclone's S3 backend
//      (path-style, listing version 1, unsigned: the stand-in checks only its own signature
//      form, which rclone does not speak, so this one accepts unsigned requests; the migration's
//      stand-in checks signatures as the service does);
//   2. the mixed tree from a bucket of the object-store stand-in into another bucket of it (a
//      "VABO" job), once for each worker count of --workers: the services measured where
//      s3rver, one JavaScript thread, is not what bounds them;
//   3. 5,000 files of 0 to 4 KiB from s3rver, by the pair (one worker) and by `rclone copy` into
//      a second stand-in, in files per second.
//
// The pair's copy is timed from the first worker's start until every object has landed whole
// in the store; beside it, the time until the control-plane stand-in saw the job's final state
// (the figure that counts the job's end) and the delay from the last object to that state.
// Every copy is then checked object by object against its source bytes (and, in the stand-ins,
// the CRC-64 the stand-in computed when it stored the object). The rates and the ratios
// migration / rclone are printed side by side at the end.
//
// Flags: --quick: 20 files of 64 KiB and one of 3 MiB (three parts of 1 MiB), 50 small files, a
// smoke run that must complete and match but is not a measurement (it does not wait for the
// job's end, which the lister notices on its next heartbeat round). --workers N[,N...]: the
// worker counts of case 2 (default 1). --logs DIR keeps the services' logs in DIR (a directory
// per case). rclone runs with --transfers 16 and 8 MiB parts, 16 at once, after the services
// have stopped. Needs about 8 GiB of memory and 6 GiB in TMPDIR (source files, s3rver's data,
// rclone's local copy), removed at exit.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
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
constexpr char kStoreSourceBucket[] = "bench-src-1250000000";

struct Sizes {
  int smallFiles = 1000;
  int64_t smallSize = kMiB;
  int64_t bigSize = 1024 * kMiB;
  std::chrono::seconds limit{1800};  // for each copy
  int64_t partSize = 0;              // the worker's part size; 0: the local default's
  int tinyFiles = 5000;              // case 3, each of 0 to 4 KiB
};
Sizes sizes;
std::string keepLogs;  // --logs DIR: the services' logs stay there
bool waitForJob = true;
std::vector<int> workerCounts = {1};

// rclone reaches its peers directly, and the CA bundle the environment may name is for TLS peers
// (rclone's S3 client refuses to start with one on its plain-HTTP transport).
const std::vector<std::string> kUnsetForRclone = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                                  "all_proxy",  "ALL_PROXY",   "no_proxy",   "NO_PROXY",
                                                  "AWS_CA_BUNDLE", "RCLONE_CONFIG"};

testing_support::TempDir& Dir() {
  static testing_support::TempDir dir{"migration-bench"};
  return dir;
}

// A source tree in files under the bench's directory.
struct Tree {
  std::vector<testing_road::SourceObject> objects;
  int64_t Bytes() const { return static_cast<int64_t>(testing_road::TotalBytes(objects)); }
};

bool ReadTree(const fs::path& root, size_t want, Tree& tree) {
  auto t = testing_road::DirectoryTree(root.string());
  if (!t) return upload_bench::Fail("source tree: " + t.error().Text());
  tree.objects = std::move(*t);
  return tree.objects.size() == want || upload_bench::Fail("source tree incomplete");
}

// Each small file its own bytes (they differ in their first eight), the big one random throughout.
std::optional<Tree> MixedTree() {
  const fs::path root = Dir().Path("tree");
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
  Tree tree;
  if (!ReadTree(root, static_cast<size_t>(sizes.smallFiles) + 1, tree)) return std::nullopt;
  return tree;
}

// Files of 0 to 4 KiB, spread over 50 directories; each its own bytes.
std::optional<Tree> TinyTree() {
  const fs::path root = Dir().Path("tiny");
  const std::string bytes = upload_bench::RandomBytes(4096 + 8, 23);
  for (int i = 0; i < sizes.tinyFiles; ++i) {
    const fs::path d = root / ("d" + std::to_string(i % 50));
    std::error_code ec;
    fs::create_directories(d, ec);
    const size_t size = static_cast<size_t>(i) * 2654435761u % 4097;
    std::string body = bytes.substr(static_cast<size_t>(i) % 8, size);
    if (size >= sizeof i) std::memcpy(body.data(), &i, sizeof i);
    std::ofstream(d / (std::to_string(i) + ".txt"), std::ios::binary) << body;
  }
  Tree tree;
  if (!ReadTree(root, static_cast<size_t>(sizes.tinyFiles), tree)) return std::nullopt;
  return tree;
}

Tree& Mixed() {
  static Tree t = MixedTree().value_or(Tree{});
  return t;
}

// One job of the pair over `tree`.
std::unique_ptr<testing_road::Road> StartRoad(const Tree& tree, testing_road::Options::Source source,
                                              const std::string& name) {
  testing_road::Options o;
  o.kevraneBin = CX_KEVRANE_BIN;
  o.trulmetBin = CX_TRULMET_BIN;
  o.kevraneConfig = std::string(CX_SOURCE_DIR) + "/configs/kevrane/cx_config.yaml";
  o.trulmetConfig = std::string(CX_SOURCE_DIR) + "/configs/trulmet/cx_config.yaml";
  o.s3rverScript = std::string(CX_SOURCE_DIR) + "/tools/peers/node_modules/s3rver/bin/s3rver.js";
  o.workDir = Dir().Path("road-" + name);
  if (!keepLogs.empty()) o.logDir = (fs::path(keepLogs) / name).string();
  o.objects = tree.objects;
  o.jobId = "migration-bench-" + name;
  o.source = source;
  if (source == testing_road::Options::Source::kStore) o.bucket = kStoreSourceBucket;
  // No grant below what loopback can carry: the job's limits are not what is measured.
  o.limitSpeed = 1'000'000;
  o.limitQps = 100'000;
  // The clock starts when the workers do.
  o.startWorkers = false;
  if (sizes.partSize > 0) o.workerSettings.push_back({"globalConf.PartSize", std::to_string(sizes.partSize)});
  auto r = testing_road::Road::Start(std::move(o));
  if (!r) {
    upload_bench::Fail("local migration " + name + ": " + r.error().Text());
    return nullptr;
  }
  return std::move(*r);
}

// The workers, then the lister, stopped by SIGTERM; true when all exited 0. s3rver stays for rclone.
bool StopServices(testing_road::Road& r) {
  bool clean = true;
  std::vector<testing_support::ChildProcess*> all;
  for (int i = 0; i < r.workerCount(); ++i) all.push_back(r.worker(i));
  all.push_back(r.lister());
  for (testing_support::ChildProcess* p : all) {
    if (p == nullptr) continue;
    const int code = p->Stop(SIGTERM, 20s);
    if (code != 0) clean = upload_bench::Fail("a service exited with " + std::to_string(code) + "; logs in " + r.logDir());
  }
  return clean;
}

// What one job of the pair took.
struct PairTimes {
  double copy = 0;  // seconds from the workers' start until every object had landed whole
  double end = 0;   // ... until the control plane saw the job's final state; 0: not waited for
};

// Starts `workers` workers, waits for every object, checks them and (unless --quick) the job's
// SUCCESS, then stops the services. Nothing when any of it failed.
std::optional<PairTimes> RunPair(testing_road::Road& r, int workers) {
  const auto start = std::chrono::steady_clock::now();
  auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  for (int i = 0; i < workers; ++i) {
    if (auto st = r.StartWorker(i); !st) {
      upload_bench::Fail(st.error().Text());
      return std::nullopt;
    }
  }
  std::atomic<bool> stop{false};
  std::atomic<double> end{0};
  // Notes when the job's state turns final, while the copy is checked.
  std::jthread watcher([&] {
    if (testing_road::FinalState(r.WaitFinal(sizes.limit, [&] { return stop.load(); }))) end = since();
  });
  PairTimes t;
  const auto until = start + sizes.limit;
  for (;;) {
    const testing_road::Progress p = r.Poll();
    if (p.filesLanded == p.filesTotal) break;
    if (testing_road::FinalState(p.state)) {
      upload_bench::Fail("the job ended in state \"" + p.state + "\" with " + std::to_string(p.filesLanded) + " of " +
                         std::to_string(p.filesTotal) + " files; logs in " + r.logDir());
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= until) {
      upload_bench::Fail("the files did not land in time; logs in " + r.logDir());
      return std::nullopt;
    }
    std::this_thread::sleep_for(20ms);
  }
  t.copy = since();
  const testing_road::Check c = r.Verify();
  if (!c.Passed()) {
    upload_bench::Fail(c.Describe());
    return std::nullopt;
  }
  if (!waitForJob) stop = true;
  watcher.join();
  t.end = end;
  const std::string now = r.Poll().state;
  const bool state = waitForJob ? now == "9" : now == "7" || now == "9";
  if (!state) {
    upload_bench::Fail("the job is in state \"" + now + "\"; logs in " + r.logDir());
    return std::nullopt;
  }
  // The services stop before rclone runs: the stand-in control plane keeps listing the job, and
  // the lister would take it up again on its next intake and copy everything anew.
  if (!StopServices(r)) return std::nullopt;
  return t;
}

// `rclone copy` of s3rver's bucket of `r` to `dest`; true when rclone exited 0.
bool Rclone(testing_road::Road& r, const std::string& dest) {
  const std::string config = Dir().Path("rclone.conf");
  std::ofstream(config).flush();  // an empty configuration: the remotes are all in the arguments
  const std::string source = ":s3,provider=Other,access_key_id=S3RVER,secret_access_key=S3RVER,force_path_style=true,"
                             "endpoint='" + r.sourceEndpoint() + "':" + r.options().bucket;
  testing_support::Command c("rclone",
                             {"copy", source, dest, "--config", config, "--transfers", "16", "--checkers", "16",
                              "--s3-chunk-size", "8M", "--s3-upload-concurrency", "16", "--multi-thread-streams", "16",
                              "--s3-no-check-bucket", "-q"});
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

// rclone's destination of the same kind as the pair's, unsigned.
std::unique_ptr<testing_vabo::Server> RcloneStore() {
  testing_vabo::Options vo;
  vo.buckets = {kRcloneBucket};
  vo.min_part_size = static_cast<uint64_t>(kMiB);
  vo.threads = 256;
  auto s = testing_vabo::Server::Start(vo);
  if (!s) {
    upload_bench::Fail("stand-in: " + s.error().Text());
    return nullptr;
  }
  return std::move(*s);
}

std::string StoreRemote(const testing_vabo::Server& s) {
  return ":s3,provider=Other,access_key_id=rclone,secret_access_key=rclone,force_path_style=true,list_version=1,"
         "endpoint='" + s.Endpoint() + "':" + kRcloneBucket;
}

// Every source object in `dir`, byte for byte.
bool CheckDirectory(const Tree& tree, const fs::path& root) {
  bool all = true;
  for (const auto& obj : tree.objects) {
    auto want = obj.Bytes();
    std::ifstream in(root / obj.key, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) all = upload_bench::Fail("rclone's copy of " + obj.key + " cannot be read");
    else if (!want || got != *want) all = upload_bench::Fail("rclone's copy of " + obj.key + " differs from its source");
  }
  return all;
}

// Every source object in rclone's stand-in, byte for byte, under the stand-in's own CRC-64.
bool CheckStore(const Tree& tree, const testing_vabo::Server& s) {
  std::map<std::string, uint64_t> crcs;
  for (const auto& o : s.Objects(kRcloneBucket)) crcs[o.key] = o.crc64;
  bool all = crcs.size() == tree.objects.size() || upload_bench::Fail("rclone's stand-in holds other objects");
  for (const auto& obj : tree.objects) {
    auto want = obj.Bytes();
    auto got = s.ObjectBytes(kRcloneBucket, obj.key);
    if (!want || !got || *got != *want || crcs[obj.key] != testing_vabo::Crc64(*want)) {
      all = upload_bench::Fail("rclone's copy of " + obj.key + " in the stand-in differs from its source");
    }
  }
  return all;
}

// The figures of every copy by name: MB/s, files/s, and for the pair the end-counting ones.
struct Figure {
  double seconds = 0, endSeconds = 0;
  int64_t bytes = 0, files = 0;
  double MBs() const { return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0; }
  double FilesPerSecond() const { return seconds > 0 ? static_cast<double>(files) / seconds : 0; }
  double EndMBs() const { return endSeconds > 0 ? static_cast<double>(bytes) / 1e6 / endSeconds : 0; }
  double EndFilesPerSecond() const { return endSeconds > 0 ? static_cast<double>(files) / endSeconds : 0; }
};
std::map<std::string, Figure> figures;
bool allOk = true;

void Record(benchmark::State& state, const std::string& name, const Tree& tree, double seconds, double endSeconds = 0) {
  Figure f{seconds, endSeconds, tree.Bytes(), static_cast<int64_t>(tree.objects.size())};
  state.SetIterationTime(seconds);
  state.counters["MB/s"] = f.MBs();
  state.counters["files/s"] = f.FilesPerSecond();
  if (endSeconds > 0) {
    state.counters["end MB/s"] = f.EndMBs();
    state.counters["end delay s"] = endSeconds - seconds;
  }
  state.SetBytesProcessed(f.bytes);
  figures[name] = f;
}

void Failed(benchmark::State& state, const std::string& what) {
  allOk = false;
  state.SkipWithError(what.c_str());
}

// A copy by the pair; the Road stays (its s3rver serves rclone after it) in `keep` when set.
void Pair(benchmark::State& state, const std::string& name, const Tree& tree, testing_road::Options::Source source,
          int workers, std::unique_ptr<testing_road::Road>* keep) {
  if (tree.objects.empty()) return Failed(state, "no source tree");
  for (auto _ : state) {
    auto road = StartRoad(tree, source, name);
    if (!road) return Failed(state, "environment not set up");
    auto t = RunPair(*road, workers);
    if (!t) return Failed(state, "copy failed or does not match its source");
    Record(state, name, tree, t->copy, t->end);
    if (keep) {
      *keep = std::move(road);
    } else if (auto st = road->Stop(); !st) {
      return Failed(state, "stopping the services: " + st.error().Text());
    }
  }
}

// A copy by rclone from the s3rver of `road`, timed once, then checked.
template <class Check>
void RcloneCopy(benchmark::State& state, const std::string& name, const Tree& tree, testing_road::Road* road,
                const std::string& dest, Check&& check) {
  if (road == nullptr) return Failed(state, "no source: the pair's case failed");
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool copied = Rclone(*road, dest);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!copied || !check()) return Failed(state, "copy failed or does not match its source");
    Record(state, name, tree, s);
  }
}

std::unique_ptr<testing_road::Road> mixedRoad, tinyRoad;
std::unique_ptr<testing_vabo::Server> rcloneStore;
Tree tiny;

void BM_Migration(benchmark::State& state) {
  Pair(state, "migration", Mixed(), testing_road::Options::Source::kS3rver, 1, &mixedRoad);
}

void BM_RcloneToDirectory(benchmark::State& state) {
  const std::string dest = Dir().Path("rclone-local");
  RcloneCopy(state, "rclone directory", Mixed(), mixedRoad.get(), dest, [&] {
    const bool ok = CheckDirectory(Mixed(), dest);
    std::error_code ec;
    fs::remove_all(dest, ec);
    return ok;
  });
}

void BM_RcloneToStandin(benchmark::State& state) {
  rcloneStore = RcloneStore();
  if (!rcloneStore) return Failed(state, "no stand-in");
  RcloneCopy(state, "rclone stand-in", Mixed(), mixedRoad.get(), StoreRemote(*rcloneStore),
             [] { return CheckStore(Mixed(), *rcloneStore); });
  rcloneStore.reset();
  if (mixedRoad) {
    if (auto st = mixedRoad->Stop(); !st) Failed(state, "stopping the services: " + st.error().Text());
    mixedRoad.reset();
    std::error_code ec;
    fs::remove_all(Dir().Path("road-migration"), ec);  // s3rver's copy of the tree
  }
}

void BM_MigrationFromStore(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  Pair(state, "store workers " + std::to_string(workers), Mixed(), testing_road::Options::Source::kStore, workers,
       nullptr);
}

void BM_SmallFiles_Migration(benchmark::State& state) {
  tiny = TinyTree().value_or(Tree{});
  Pair(state, "small migration", tiny, testing_road::Options::Source::kS3rver, 1, &tinyRoad);
}

void BM_SmallFiles_RcloneToStandin(benchmark::State& state) {
  rcloneStore = RcloneStore();
  if (!rcloneStore) return Failed(state, "no stand-in");
  RcloneCopy(state, "small rclone stand-in", tiny, tinyRoad.get(), StoreRemote(*rcloneStore),
             [] { return CheckStore(tiny, *rcloneStore); });
  rcloneStore.reset();
  if (tinyRoad) {
    if (auto st = tinyRoad->Stop(); !st) Failed(state, "stopping the services: " + st.error().Text());
    tinyRoad.reset();
  }
}

bool ParseWorkers(const std::string& text) {
  workerCounts.clear();
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    char* end = nullptr;
    const long n = std::strtol(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || n < 1 || n > 16) return false;
    workerCounts.push_back(static_cast<int>(n));
  }
  return !workerCounts.empty();
}

void Print() {
  std::printf("%d x %lld KiB + 1 x %lld MiB:\n", sizes.smallFiles, static_cast<long long>(sizes.smallSize >> 10),
              static_cast<long long>(sizes.bigSize >> 20));
  const double m = figures.count("migration") ? figures["migration"].MBs() : 0;
  auto line = [&](const char* what, const std::string& name) {
    if (!figures.count(name)) return;
    const Figure& f = figures[name];
    std::printf("  %-52s %8.1f MB/s", what, f.MBs());
    if (name.starts_with("rclone") && f.MBs() > 0 && m > 0) std::printf("   migration / this %.2f", m / f.MBs());
    std::printf("\n");
    if (f.endSeconds > 0) {
      std::printf("  %-52s %8.1f MB/s   final state %.1f s after the last object\n", "  counting the job's end",
                  f.EndMBs(), f.endSeconds - f.seconds);
    }
  };
  line("kevrane + trulmet, s3rver -> object-store stand-in", "migration");
  line("rclone copy, s3rver -> local directory", "rclone directory");
  line("rclone copy, s3rver -> object-store stand-in", "rclone stand-in");
  for (int w : workerCounts) {
    char what[96];
    std::snprintf(what, sizeof what, "kevrane + %d trulmet, stand-in -> stand-in", w);
    line(what, "store workers " + std::to_string(w));
  }
  if (figures.count("small migration") || figures.count("small rclone stand-in")) {
    std::printf("%d files of 0-4 KiB from s3rver:\n", sizes.tinyFiles);
    const double pm = figures.count("small migration") ? figures["small migration"].FilesPerSecond() : 0;
    const double rc = figures.count("small rclone stand-in") ? figures["small rclone stand-in"].FilesPerSecond() : 0;
    if (pm > 0) {
      std::printf("  %-52s %8.1f files/s\n", "kevrane + trulmet -> object-store stand-in", pm);
      const Figure& f = figures["small migration"];
      if (f.endSeconds > 0) {
        std::printf("  %-52s %8.1f files/s   final state %.1f s after the last object\n", "  counting the job's end",
                    f.EndFilesPerSecond(), f.endSeconds - f.seconds);
      }
    }
    if (rc > 0) {
      std::printf("  %-52s %8.1f files/s", "rclone copy -> object-store stand-in", rc);
      if (pm > 0) std::printf("   migration / this %.2f", pm / rc);
      std::printf("\n");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      sizes = Sizes{20, 64 << 10, 3 * kMiB, std::chrono::seconds(120), kMiB, 50};
      waitForJob = false;
    } else if (std::strcmp(argv[i], "--logs") == 0 && i + 1 < argc) {
      keepLogs = argv[++i];
    } else if (std::strcmp(argv[i], "--workers") == 0 && i + 1 < argc) {
      if (!ParseWorkers(argv[++i])) {
        std::fprintf(stderr, "--workers takes worker counts from 1 to 16, separated by commas\n");
        return 2;
      }
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto reg = [](const char* name, void (*fn)(benchmark::State&)) {
    return benchmark::RegisterBenchmark(name, fn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  };
  reg("BM_Migration", &BM_Migration);
  reg("BM_RcloneToDirectory", &BM_RcloneToDirectory);
  reg("BM_RcloneToStandin", &BM_RcloneToStandin);
  auto* store = reg("BM_MigrationFromStore", &BM_MigrationFromStore)->ArgName("workers");
  for (int w : workerCounts) store->Arg(w);
  reg("BM_SmallFiles_Migration", &BM_SmallFiles_Migration);
  reg("BM_SmallFiles_RcloneToStandin", &BM_SmallFiles_RcloneToStandin);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Print();
  // A smoke run judges by the exit code: every copy ran and matched its source, and the services
  // stopped cleanly.
  const size_t want = 5 + workerCounts.size();
  return allOk && figures.size() == want ? 0 : 1;
}
