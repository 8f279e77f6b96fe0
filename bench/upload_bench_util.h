// What the upload benchmarks share: a temporary directory with a file of random bytes and the
// same bytes cut into equal part files, the curl program started without a shell as the
// reference uploader, and a wall-time measurement reported as "MB/s" (10^6 bytes per second).
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testing/support/child_process.h"

namespace upload_bench {

// A directory under TMPDIR holding "source.bin" (`size` random bytes) and "part<N>.bin" (the
// same bytes in `parts` equal pieces); removed with the object.
struct SourceFiles {
  std::filesystem::path dir;
  std::string file;
  std::vector<std::string> part_files;
  bool ok = false;

  SourceFiles(const char* name, int64_t size, int parts, uint64_t seed) {
    const char* tmp = std::getenv("TMPDIR");
    char tmpl[512];
    std::snprintf(tmpl, sizeof tmpl, "%s/%s-XXXXXX", tmp != nullptr ? tmp : "/tmp", name);
    if (::mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    file = (dir / "source.bin").string();
    // Random bytes, so that nothing on the way can shortcut repeated content.
    std::vector<uint64_t> block(1 << 17);
    std::mt19937_64 rng(seed);
    std::ofstream out(file, std::ios::binary);
    std::vector<std::ofstream> pieces;
    for (int i = 0; i < parts; ++i) {
      part_files.push_back((dir / ("part" + std::to_string(i + 1) + ".bin")).string());
      pieces.emplace_back(part_files.back(), std::ios::binary);
    }
    const int64_t partSize = size / parts;
    const int64_t block_bytes = static_cast<int64_t>(block.size() * sizeof(uint64_t));
    for (int64_t done = 0; done < size; done += block_bytes) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()), block_bytes);
      pieces[static_cast<size_t>(done / partSize)].write(reinterpret_cast<const char*>(block.data()), block_bytes);
    }
    ok = static_cast<bool>(out);
  }
  ~SourceFiles() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  SourceFiles(const SourceFiles&) = delete;
  SourceFiles& operator=(const SourceFiles&) = delete;
};

// `n` random bytes from `seed`, so that nothing on the way can shortcut repeated content.
inline std::string RandomBytes(int64_t n, uint64_t seed) {
  std::string s(static_cast<size_t>(n), '\0');
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i + 8 <= s.size(); i += 8) {
    const uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

inline bool Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return false;
}

// The curl program (no shell), started and not yet waited for; null when it could not start.
using CurlChild = std::unique_ptr<testing_support::ChildProcess>;
inline CurlChild StartCurl(std::vector<std::string> args) {
  args.insert(args.begin(), {"-s", "-S", "-f", "--noproxy", "*", "-o", "/dev/null", "-H", "Expect:"});
  auto child = testing_support::ChildProcess::Start({"curl", std::move(args)});
  if (!child) {
    std::fprintf(stderr, "curl: %s\n", child.error().c_str());
    return nullptr;
  }
  return std::move(*child);
}
// Waits for every one; true when each exited 0.
inline bool WaitAll(const std::vector<CurlChild>& children) {
  bool ok = true;
  for (const auto& c : children) {
    std::optional<int> code = c->Wait(std::chrono::minutes(10));
    if (code != 0) std::fprintf(stderr, "curl ended with %d: %s\n", code.value_or(-1), c->Err().c_str());
    ok &= code == 0;
  }
  return ok;
}
inline bool RunCurl(std::vector<std::string> args) {
  std::vector<CurlChild> one;
  one.push_back(StartCurl(std::move(args)));
  return one.back() != nullptr && WaitAll(one);
}

// Times each iteration by the wall clock and reports the rate of `bytes` per iteration.
template <class F>
void Measure(benchmark::State& state, bool ready, int64_t bytes, F&& transfer) {
  if (!ready) {
    state.SkipWithError("environment not set up");
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!transfer()) {
      state.SkipWithError("transfer failed");
      return;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    seconds += s;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
  state.counters["MB/s"] = static_cast<double>(bytes) * static_cast<double>(state.iterations()) / 1e6 / seconds;
}

}  // namespace upload_bench
