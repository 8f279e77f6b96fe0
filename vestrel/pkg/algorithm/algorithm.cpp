/*
 * Implements weighted choice, pooled random numbers, hashing, time, and lookups of addresses and
 * directories. For a weighted choice, SelectWeightedRandItem draws a number below the total
 * weight, shifts it to start at 1 and lets selectLoop find the entry whose cumulative range holds
 * it. ScalableRand spreads threads over separately locked generators and takes new seeds from one
 * atomic counter or the clock. The system helpers report failure through a Result, a Status or an
 * empty optional.
 */
#include "vestrel/pkg/algorithm/algorithm.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "framework/cx_common/clock.h"

namespace vestrel::algorithm {

CumulativeWeights::CumulativeWeights(const std::vector<uint64_t>& weights) {
  sums_.reserve(weights.size());
  uint64_t sum = 0;
  // Stores the running total after each weight: 10, 0, 20 becomes 10, 10, 30. A zero weight
  // repeats the value before it.
  for (uint64_t w : weights) sums_.push_back(sum += w);
}

int selectLoop(const SearchableSlice& slice, uint64_t selector) {
  // Signed bounds: high becomes -1 when the match is below index 0's value.
  const int count = slice.Count();
  int low = 0;
  int high = count;
  // high starts at count, one past the last index, so an empty slice or a selector above every
  // value arrives at mid == count and returns 0 before GetValue is called out of range.
  while (high >= low) {
    const int mid = low + (high - low) / 2;
    if (mid == count) return 0;
    const uint64_t v = slice.GetValue(mid);
    const uint64_t p = mid == 0 ? 0 : slice.GetValue(mid - 1);
    // Entry mid owns the selectors above its predecessor's value up to its own. With 10, 10, 30,
    // selector 10 first tries index 1, fails because the predecessor is also 10, and moves left to
    // index 0. A zero-weight entry owns an empty range and can't match.
    if (v >= selector && p < selector) return mid;
    if (v >= selector) {
      high = mid - 1;
    } else {
      low = mid + 1;
    }
  }
  return 0;
}

ScalableRand::ScalableRand(std::optional<int64_t> baseSeed)
    : timeSeeded_(!baseSeed.has_value()), initSeed_(baseSeed.value_or(0)) {
  // hardware_concurrency may return 0 when it can't tell, and Intn's modulo needs at least one
  // slot.
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  randPool_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    // Held by pointer because a mutex can't be moved, while vector elements must be movable.
    auto slot = std::make_unique<Slot>();
    slot->gen.seed(static_cast<uint64_t>(getRandSeed()));
    randPool_.push_back(std::move(slot));
  }
}

int64_t ScalableRand::getRandSeed() {
  // fetch_add returns the old value, so base 42 gives the slots 42, 43, 44 and so on; generators
  // made later in Intn carry on from there.
  if (!timeSeeded_) return initSeed_.fetch_add(1, std::memory_order_relaxed);
  for (;;) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(cx_common::SystemClock()->WallNow().time_since_epoch())
            .count();
    int64_t old = initSeed_.load(std::memory_order_relaxed);
    // The exchange succeeds for one thread per stored value. A thread that loses, or reads the
    // same nanosecond as the last seed, sleeps briefly and reads the clock again.
    if (now != old && initSeed_.compare_exchange_strong(old, now, std::memory_order_relaxed)) return now;
    std::this_thread::sleep_for(std::chrono::nanoseconds(1));
  }
}

int64_t ScalableRand::Intn(int64_t n) {
  if (n < 1) return 0;
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  // Each thread starts at a slot of its own and takes the first free one from there.
  static thread_local const size_t home = std::hash<std::thread::id>{}(std::this_thread::get_id());
  const size_t size = randPool_.size();
  for (size_t i = 0; i < size; ++i) {
    Slot& slot = *randPool_[(home + i) % size];
    // try_to_lock never waits: if another thread holds this slot, the loop moves to the next. Two
    // threads may hash to the same home, so the lock is needed even there.
    std::unique_lock lock(slot.mu, std::try_to_lock);
    if (lock.owns_lock()) return dist(slot.gen);
  }
  // Every generator is busy: a fresh one, as an empty pool would give.
  std::mt19937_64 gen(static_cast<uint64_t>(getRandSeed()));
  return dist(gen);
}

std::unique_ptr<ScalableRand> NewScalableRand(std::optional<int64_t> baseSeed) {
  return std::make_unique<ScalableRand>(baseSeed);
}

std::optional<int> SelectWeightedRandItem(RandSource& rand, const WeightedSlice& slice) {
  const int64_t total = slice.TotalWeight();
  if (total < 1) return std::nullopt;
  // Intn gives 0 to total - 1, and adding 1 makes that 1 to total, because selectLoop matches
  // nothing at 0. For weights 10, 0, 20, draw 9 becomes selector 10 and picks index 0; draw 10
  // becomes 11 and picks index 2.
  const auto selector = static_cast<uint64_t>(rand.Intn(total)) + 1;
  return selectLoop(slice, selector);
}

int64_t CurrentMillisecond() {
  timeval tv{};
  if (gettimeofday(&tv, nullptr) == 0) return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(cx_common::SystemClock()->WallNow().time_since_epoch())
             .count() /
         1000000;
}

uint64_t HashStr(std::string_view text) {
  uint64_t h = 14695981039346656037ULL;
  // Unsigned, because a negative char would sign-extend in the XOR and change the upper bits of
  // the hash.
  for (unsigned char c : text) {
    h *= 1099511628211ULL;
    h ^= c;
  }
  return h;
}

cx_common::Result<std::string> GetIP(std::string_view interfaceName) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return cx_common::Fail(cx_common::ErrorKind::kUnavailable,
                           std::string("list network interfaces: ") + std::strerror(errno));
  }
  std::optional<std::string> found;
  for (ifaddrs* ifa = list; ifa != nullptr && !found; ifa = ifa->ifa_next) {
    // An interface can be listed several times, once per address and possibly with other address
    // families, so an entry without a usable address doesn't end the search.
    if (ifa->ifa_name == nullptr || interfaceName != ifa->ifa_name || ifa->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      if (inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf) != nullptr) found = buf;
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      if (inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf) != nullptr) found = buf;
    }
  }
  // The one place the list is released, reached whether or not an address was found; found holds
  // its own copy of the text.
  freeifaddrs(list);
  if (!found) return cx_common::Fail(cx_common::ErrorKind::kNotFound, "net interfaces is empty");
  return *found;
}

std::optional<std::string> HomeDir() {
  // HOME first, as the shell reads "~": a process started with a HOME of its own (a test, a local
  // run) keeps its cache files and logs there instead of in the account's directory, where
  // another run's cached registry addresses would be served back at start.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return std::string(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no fixed limit, so a default size is used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr && pw.pw_dir != nullptr &&
      pw.pw_dir[0] != '\0') {
    // pw_dir points into buf, so the text is copied before buf goes away.
    return std::string(pw.pw_dir);
  }
  return std::nullopt;
}

std::string ReplaceHomeVar(std::string_view path) { return ReplaceHomeVar(path, HomeDir()); }

std::string ReplaceHomeVar(std::string_view path, const std::optional<std::string>& home) {
  constexpr std::string_view kVar = "$HOME";
  if (path.size() <= 4 || !path.starts_with(kVar)) return std::string(path);
  return home.value_or(".") + std::string(path.substr(kVar.size()));
}

bool PathExist(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

cx_common::Status EnsureAndVerifyDir(const std::string& dir, model::Version version) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return cx_common::Ok();
    return cx_common::Fail(model::NewSDKError(version, model::ErrCodeDiskError, std::nullopt, "path {} is a file path", dir));
  }
  // Each missing level in turn, so that every one gets 0755 (before the umask).
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string level = dir.substr(0, pos);
    // EEXIST covers parents already there and a directory another process made in the meantime. It
    // also lets a file pass as a parent, but then the mkdir below it fails and reports the error.
    if (::mkdir(level.c_str(), 0755) == 0 || errno == EEXIST) continue;
    cx_common::Error cause(cx_common::ErrorKind::kInternal, "mkdir " + level + ": " + std::strerror(errno));
    return cx_common::Fail(model::NewSDKError(version, model::ErrCodeDiskError, cause, "unable to create dir {}", dir));
  }
  // A level that existed as a file ends up here: mkdir said EEXIST but the path is no directory.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    cx_common::Error cause(cx_common::ErrorKind::kInternal, "mkdir " + dir + ": not a directory");
    return cx_common::Fail(model::NewSDKError(version, model::ErrCodeDiskError, cause, "unable to create dir {}", dir));
  }
  return cx_common::Ok();
}

}  // namespace vestrel::algorithm
