// Small algorithms the registry client shares: a binary search over cumulative weights and a
// weighted random choice on it, a concurrent random source, a millisecond timestamp, hash sets,
// a string hash, the address of a network interface, and directory helpers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/cx_common/error.h"
#include "vestrel/pkg/model/error.h"

namespace vestrel::algorithm {

// Cumulative weights in index order; the values never decrease from one index to the next.
class SearchableSlice {
 public:
  virtual ~SearchableSlice() = default;
  virtual int Count() const = 0;
  virtual uint64_t GetValue(int index) const = 0;
};

class WeightedSlice : public SearchableSlice {
 public:
  // Equal to the last cumulative value.
  virtual int64_t TotalWeight() const = 0;
};

// A WeightedSlice over the cumulative sums of plain weights.
class CumulativeWeights final : public WeightedSlice {
 public:
  explicit CumulativeWeights(const std::vector<uint64_t>& weights);
  int Count() const override { return static_cast<int>(sums_.size()); }
  uint64_t GetValue(int index) const override { return sums_[static_cast<size_t>(index)]; }
  int64_t TotalWeight() const override { return sums_.empty() ? 0 : static_cast<int64_t>(sums_.back()); }

 private:
  std::vector<uint64_t> sums_;
};

// The first index whose cumulative value reaches `selector`; 0 when none does or the slice is
// empty.
int selectLoop(const SearchableSlice& slice, uint64_t selector);

// A source of uniform draws in [0, n).
class RandSource {
 public:
  virtual ~RandSource() = default;
  // n at least 1; 0 for a smaller n.
  virtual int64_t Intn(int64_t n) = 0;
};

// A random source for many threads at once: a pool of generators, each drawn by one thread at a
// time, so that draws share no lock. Every generator gets a seed no other got: by default from
// the time in nanoseconds, claimed by compare-and-swap; with a base seed, the base and the
// numbers after it, so that a test replays the same draws.
class ScalableRand final : public RandSource {
 public:
  explicit ScalableRand(std::optional<int64_t> baseSeed = std::nullopt);
  ScalableRand(const ScalableRand&) = delete;
  ScalableRand& operator=(const ScalableRand&) = delete;

  int64_t Intn(int64_t n) override;

 private:
  struct Slot {
    std::mutex mu;
    std::mt19937_64 gen;
  };
  int64_t getRandSeed();

  const bool timeSeeded_;
  std::atomic<int64_t> initSeed_;
  std::vector<std::unique_ptr<Slot>> randPool_;
};

std::unique_ptr<ScalableRand> NewScalableRand(std::optional<int64_t> baseSeed = std::nullopt);

// The index of an entry chosen with probability weight / total (entries of weight 0 never);
// none when the total weight is below 1, where no choice exists.
std::optional<int> SelectWeightedRandItem(RandSource& rand, const WeightedSlice& slice);

// Milliseconds since 1970-01-01 UTC.
int64_t CurrentMillisecond();

template <typename T, typename H = std::hash<T>>
class HashSet {
 public:
  void Add(const T& v) { values_[v] = true; }
  // Whether `v` was a member.
  bool Delete(const T& v) { return values_.erase(v) > 0; }
  bool Contains(const T& v) const { return values_.contains(v); }
  HashSet Copy() const { return *this; }
  size_t Size() const { return values_.size(); }

 private:
  std::unordered_map<T, bool, H> values_;
};

template <typename T, typename H = std::hash<T>>
class SyncHashSet {
 public:
  void Add(const T& v) {
    std::lock_guard lock(mutex_);
    values_.Add(v);
  }
  bool Contains(const T& v) const {
    std::lock_guard lock(mutex_);
    return values_.Contains(v);
  }

 private:
  HashSet<T, H> values_;
  mutable std::mutex mutex_;
};

// 64-bit FNV-1: for each byte multiply by the prime, then XOR the byte.
uint64_t HashStr(std::string_view text);

// The text form of the first IPv4 or IPv6 address of the named interface (loopback included);
// "net interfaces is empty" when no interface has the name or it has no such address.
cx_common::Result<std::string> GetIP(std::string_view interfaceName);

// The current user's home directory: HOME when it is set and not empty, else the account's entry;
// none when neither gives one.
std::optional<std::string> HomeDir();
// `path` with a leading "$HOME" replaced by the home directory ("." without one), when the path
// is longer than 4 characters; any other path unchanged.
std::string ReplaceHomeVar(std::string_view path);
std::string ReplaceHomeVar(std::string_view path, const std::optional<std::string>& home);

// Whether the path's status can be read.
bool PathExist(const std::string& path);

// Makes the directory with its parents (0755) when missing. Fails with code 3001 when the path
// is a file ("path %s is a file path") or cannot be made ("unable to create dir %s").
cx_common::Status EnsureAndVerifyDir(const std::string& dir, model::Version version = model::Version::kCurrent);

}  // namespace vestrel::algorithm
