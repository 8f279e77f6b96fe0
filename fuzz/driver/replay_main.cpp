// The test build's runner of one fuzz target: the target's corpus first, then a fixed number of
// mutations of it, drawn from a seeded generator so that every run tries the same inputs. The
// clang build links libFuzzer's own main instead (scripts/fuzz).
//
//   fuzz_<name> --corpus DIR [--mutations N] [--seed S] [--max-len BYTES] [--slow-ms MS]
//   fuzz_<name> FILE...        replays the given inputs once each
//
// A crash or a sanitizer report ends the process, as it does under libFuzzer; before that the
// input at hand is written to "crash-<name>-<hash>" in the working directory and its path
// printed, so that it can join the corpus once the decoder is mended. An input that takes longer
// than --slow-ms (default 10,000, generous for the debug build; libFuzzer's own runs use 1 s)
// fails the run as a hang. At the end: the inputs tried, the slowest input's time.
#include <sanitizer/common_interface_defs.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

std::string g_name = "target";
// The input being decoded, for the crash file; set before each call.
const std::string* g_current = nullptr;

uint64_t Fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

void WriteCurrent() {
  if (g_current == nullptr) return;
  char name[128];
  std::snprintf(name, sizeof name, "crash-%s-%016llx", g_name.c_str(), static_cast<unsigned long long>(Fnv1a(*g_current)));
  if (FILE* f = std::fopen(name, "wb")) {
    std::fwrite(g_current->data(), 1, g_current->size(), f);
    std::fclose(f);
    std::fprintf(stderr, "fuzz: the input that failed (%zu bytes) is in %s/%s\n", g_current->size(),
                 fs::current_path().c_str(), name);
  }
  g_current = nullptr;
}

void OnDeath() { WriteCurrent(); }

void OnSignal(int sig) {
  WriteCurrent();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

std::vector<std::string> ReadCorpus(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());  // the same order, and so the same mutations, everywhere
  for (const auto& p : files) {
    std::ifstream in(p, std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// Bytes that decoders tend to branch on.
constexpr std::string_view kTokens[] = {
    "0", "-1", "18446744073709551616", "9223372036854775807", "-9223372036854775808", "1e309", "NaN",
    "\"", "\\", "\\u0000", "\\ud800", "{", "}", "[", "]", ":", ",", "<", ">", "</", "/>", "&amp;", "&#0;",
    "<![CDATA[", "]]>", "null", "true", "%", "%zz", "%00", "\r\n", "\n", "\t", "=", ";", "*", "bytes=",
    "bytes ", "-", "/", "..", "'", " ", "\xff", "\xc3", "\xe2\x82", "\0"};

class Mutator {
 public:
  Mutator(uint64_t seed, size_t maxLen) : rng_(seed), maxLen_(maxLen) {}

  std::string Mutate(const std::vector<std::string>& corpus) {
    std::string s = corpus.empty() ? std::string() : corpus[Below(corpus.size())];
    const size_t rounds = 1 + Below(4);
    for (size_t r = 0; r < rounds; ++r) Step(s, corpus);
    if (s.size() > maxLen_) s.resize(maxLen_);
    return s;
  }

 private:
  size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }

  void Step(std::string& s, const std::vector<std::string>& corpus) {
    switch (Below(9)) {
      case 0:  // flip a bit
        if (!s.empty()) s[Below(s.size())] ^= static_cast<char>(1u << Below(8));
        break;
      case 1:  // set a byte
        if (!s.empty()) s[Below(s.size())] = static_cast<char>(Below(256));
        break;
      case 2: {  // insert random bytes
        std::string bytes(1 + Below(8), '\0');
        for (char& c : bytes) c = static_cast<char>(Below(256));
        s.insert(Below(s.size() + 1), bytes);
        break;
      }
      case 3:  // erase a range
        if (!s.empty()) {
          const size_t at = Below(s.size());
          s.erase(at, 1 + Below(std::min<size_t>(s.size() - at, 64)));
        }
        break;
      case 4:  // cut the tail
        s.resize(Below(s.size() + 1));
        break;
      case 5: {  // repeat a range
        if (s.empty()) break;
        const size_t at = Below(s.size());
        const size_t len = 1 + Below(std::min<size_t>(s.size() - at, 256));
        const std::string piece = s.substr(at, len);
        const size_t times = 1 + Below(16);
        for (size_t i = 0; i < times && s.size() < maxLen_; ++i) s.insert(at, piece);
        break;
      }
      case 6:  // a token
        s.insert(Below(s.size() + 1), kTokens[Below(std::size(kTokens))]);
        break;
      case 7: {  // splice another corpus entry in
        if (corpus.empty()) break;
        const std::string& other = corpus[Below(corpus.size())];
        if (other.empty()) break;
        const size_t from = Below(other.size());
        s.insert(Below(s.size() + 1), other.substr(from, 1 + Below(other.size() - from)));
        break;
      }
      default: {  // overwrite a run of digits with another number
        const size_t at = s.find_first_of("0123456789", Below(s.size() + 1));
        if (at == std::string::npos) break;
        size_t end = at;
        while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
        static constexpr std::string_view kNumbers[] = {"0", "1", "255", "256", "65535", "2147483648",
                                                        "4294967296", "99999999999999999999", "-5"};
        s.replace(at, end - at, kNumbers[Below(std::size(kNumbers))]);
        break;
      }
    }
  }

  std::mt19937_64 rng_;
  size_t maxLen_;
};

int Usage() {
  std::fprintf(stderr, "usage: fuzz_%s --corpus DIR [--mutations N] [--seed S] [--max-len BYTES] [--slow-ms MS] | FILE...\n",
               g_name.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  g_name = fs::path(argv[0]).filename().string();
  if (g_name.starts_with("fuzz_")) g_name = g_name.substr(5);
  std::string corpusDir;
  uint64_t mutations = 0, seed = 1;
  size_t maxLen = 64 * 1024;
  int64_t slowMs = 10'000;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--corpus" && (v = value())) corpusDir = v;
    else if (a == "--mutations" && (v = value())) mutations = std::strtoull(v, nullptr, 10);
    else if (a == "--seed" && (v = value())) seed = std::strtoull(v, nullptr, 10);
    else if (a == "--max-len" && (v = value())) maxLen = std::strtoull(v, nullptr, 10);
    else if (a == "--slow-ms" && (v = value())) slowMs = std::strtoll(v, nullptr, 10);
    else if (a == "-h" || a == "--help") return Usage();
    else if (!a.starts_with("--")) files.emplace_back(a);
    else return Usage();
  }
  if (corpusDir.empty() && files.empty()) return Usage();

  __sanitizer_set_death_callback(OnDeath);
  std::signal(SIGABRT, OnSignal);
  std::signal(SIGSEGV, OnSignal);
  std::signal(SIGFPE, OnSignal);
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);

  std::vector<std::string> corpus;
  if (!corpusDir.empty()) {
    if (!fs::is_directory(corpusDir)) {
      std::fprintf(stderr, "fuzz: no corpus at %s\n", corpusDir.c_str());
      return 2;
    }
    corpus = ReadCorpus(corpusDir);
    if (corpus.empty()) {
      std::fprintf(stderr, "fuzz: the corpus at %s is empty\n", corpusDir.c_str());
      return 2;
    }
  }
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "fuzz: cannot read %s\n", f.c_str());
      return 2;
    }
    corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  uint64_t tried = 0;
  int64_t slowest = 0;
  auto run = [&](const std::string& input) {
    g_current = &input;
    const auto began = std::chrono::steady_clock::now();
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    slowest = std::max(slowest, ms);
    ++tried;
    if (ms > slowMs) {
      std::fprintf(stderr, "fuzz: an input of %zu bytes took %lld ms (over %lld): a hang\n", input.size(),
                   static_cast<long long>(ms), static_cast<long long>(slowMs));
      WriteCurrent();
      std::exit(1);
    }
    g_current = nullptr;
  };
  for (const auto& input : corpus) run(input);
  Mutator m(seed, maxLen);
  for (uint64_t i = 0; i < mutations; ++i) run(m.Mutate(corpus));
  std::printf("fuzz_%s: %llu inputs tried (%zu of the corpus, %llu mutations, seed %llu), slowest %lld ms\n",
              g_name.c_str(), static_cast<unsigned long long>(tried), corpus.size(),
              static_cast<unsigned long long>(mutations), static_cast<unsigned long long>(seed),
              static_cast<long long>(slowest));
  return 0;
}
