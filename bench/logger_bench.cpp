// Logger throughput: JSON records to a rotating file (with rotation at the smallest size, and
// gzip on the cleanup thread), through a tee with a level window, and the cost of masking.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "framework/cx_logger/core.h"
#include "framework/cx_logger/logger.h"
#include "framework/cx_logger/mask.h"
#include "framework/cx_logger/rotating_file.h"

namespace {

namespace fs = std::filesystem;

// Creates a new, uniquely named directory on each call; the caller has to remove it.
std::string TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "cxlogbench-XXXXXX").string();
  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer. The pointer
  // it returns refers to that buffer, and its text is copied into the result before tmpl is
  // destroyed.
  return mkdtemp(tmpl.data());
}

cx_logger::EncoderConfig Keys() {
  cx_logger::EncoderConfig c;
  c.messageKey = "msg";
  c.levelKey = "level";
  c.timeKey = "ts";
  c.callerKey = "caller";
  c.timeEncoder = "iso8601";
  return c;
}

// With several threads, each one runs this whole function, so each has its own directory, file and
// logger and they don't share a writer.
void BM_JsonToRotatingFile(benchmark::State& state) {
  std::string dir = TempDir();
  {
    // The inner scope destroys the logger and this handle before remove_all deletes the directory
    // beneath them. The last setting is false for argument 0 and true for 1.
    auto file = std::make_shared<cx_logger::RotatingFile>(dir + "/app.log",
                                                          cx_logger::RotationSettings{1, 3, 3, true, state.range(0) != 0});
    auto enc = cx_logger::NewJSONEncoder(Keys());
    std::vector<cx_logger::CorePtr> cores = {
        cx_logger::NewIOCore(enc, cx_logger::NewLockedWriter(file), cx_logger::AtLeast(cx_logger::AtomicLevel()))};
    cx_logger::Logger log(cx_logger::NewTee(cores), {cx_logger::AddCaller()});
    // These two fields are attached once, outside the timed loop; each iteration passes only its
    // own three.
    log = log.With({cx_logger::String("application", "bench"), cx_logger::String("region", "r1")});
    for (auto _ : state) {
      log.Info("gRPC_request", {cx_logger::String("method", "/api.MigrationService/ReceiveFrag"),
                                cx_logger::Int("elapsed_ms", 12), cx_logger::String("jobId", "job-123456")});
    }
    state.SetItemsProcessed(state.iterations());
    // Runs after the loop, so the wait isn't timed, and before the directory goes.
    file->WaitForCleanup();
  }
  fs::remove_all(dir);
}
// Two arguments times 1, 2 and 4 threads give six runs, with rates taken from wall-clock time.
BENCHMARK(BM_JsonToRotatingFile)->Arg(0)->Arg(1)->ThreadRange(1, 4)->UseRealTime();

void BM_TeeWithLevelWindow(benchmark::State& state) {
  std::string dir = TempDir();
  {
    auto enc = cx_logger::NewJSONEncoder(Keys());
    auto main = std::make_shared<cx_logger::RotatingFile>(dir + "/main.log", cx_logger::RotationSettings{});
    auto warn = std::make_shared<cx_logger::RotatingFile>(dir + "/warn.log", cx_logger::RotationSettings{});
    cx_logger::Logger log(
        cx_logger::NewTee({cx_logger::NewIOCore(enc, cx_logger::NewLockedWriter(main),
                                                cx_logger::AtLeast(cx_logger::AtomicLevel(cx_logger::Level::Info))),
                           cx_logger::NewIOCore(enc, cx_logger::NewLockedWriter(warn),
                                                cx_logger::Window(cx_logger::Level::Warn, cx_logger::Level::Fatal))}),
        {});
    int64_t i = 0;
    for (auto _ : state) {
      // The counter is raised before the test, so calls 10, 20, 30 and so on log at Warn, the rest
      // at Info.
      log.Log((++i % 10 == 0) ? cx_logger::Level::Warn : cx_logger::Level::Info, "record", {cx_logger::Int("i", i)});
    }
    state.SetItemsProcessed(state.iterations());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_TeeWithLevelWindow);

void BM_MaskText(benchmark::State& state) {
  std::string text = "{\"JobId\":\"j1\",\"SrcBucket\":\"b\",\"SrcSecretId\":\"AKID\",\"SrcSecretKey\":\"k\","
                     "\"DstBucket\":\"d\",\"Prefixes\":[\"a/\",\"b/\"],\"SpeedLimit\":100}";
  for (auto _ : state) benchmark::DoNotOptimize(cx_logger::MaskSecretsInText(text));
  // Throughput counts input bytes, not the size of the masked result.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_MaskText);

}  // namespace

BENCHMARK_MAIN();
