// A hash map for many concurrent readers and writers: the key space is split over shards, each
// guarded by a reader-writer mutex of its own, so that tasks working on different keys rarely
// meet on a lock.
//
// Values are returned by copy: store shared pointers (or other cheap handles) for records that
// tasks change in place. Range visits a snapshot of each shard taken under its lock and calls
// the function without any lock held, so the function may Load, Store or Delete freely; a key
// is visited at most once, and entries added or removed during the walk may or may not be seen.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace cx_common {

template <typename K, typename V, typename Hash = std::hash<K>, size_t Shards = 32>
class ConcurrentMap {
  static_assert((Shards & (Shards - 1)) == 0, "shard count must be a power of two");

 public:
  ConcurrentMap() = default;
  ConcurrentMap(const ConcurrentMap&) = delete;
  ConcurrentMap& operator=(const ConcurrentMap&) = delete;

  std::optional<V> Load(const K& key) const {
    const Shard& s = ShardOf(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  void Store(const K& key, V value) {
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    s.map.insert_or_assign(key, std::move(value));
  }

  // The value already under `key` and true, or `value` (now stored) and false.
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    auto [it, inserted] = s.map.try_emplace(key, std::move(value));
    return {it->second, !inserted};
  }

  // Like LoadOrStore, but the value is made by `make` only when the key is missing. `make`
  // runs under the shard's lock and must not touch this map.
  template <typename F>
  std::pair<V, bool> LoadOrCompute(const K& key, F&& make) {
    Shard& s = ShardOf(key);
    {
      std::shared_lock lock(s.mu);
      auto it = s.map.find(key);
      if (it != s.map.end()) return {it->second, true};
    }
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it != s.map.end()) return {it->second, true};
    it = s.map.emplace(key, make()).first;
    return {it->second, false};
  }

  // True when the key was there.
  bool Delete(const K& key) {
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    return s.map.erase(key) > 0;
  }

  std::optional<V> LoadAndDelete(const K& key) {
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> v(std::move(it->second));
    s.map.erase(it);
    return v;
  }

  // Calls fn(key, value) for each entry until fn returns false.
  void Range(const std::function<bool(const K&, const V&)>& fn) const {
    std::vector<std::pair<K, V>> snapshot;
    for (const Shard& s : shards_) {
      snapshot.clear();
      {
        std::shared_lock lock(s.mu);
        snapshot.assign(s.map.begin(), s.map.end());
      }
      for (const auto& [k, v] : snapshot) {
        if (!fn(k, v)) return;
      }
    }
  }

  size_t Size() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.map.size();
    }
    return n;
  }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<K, V, Hash> map;
  };

  Shard& ShardOf(const K& key) { return shards_[Index(key)]; }
  const Shard& ShardOf(const K& key) const { return shards_[Index(key)]; }
  static size_t Index(const K& key) {
    size_t h = Hash{}(key);
    h ^= h >> 17;  // std::hash of integers is the identity: mix before taking low bits
    h *= 0x9E3779B97F4A7C15ull;
    return (h >> 32) & (Shards - 1);
  }

  std::array<Shard, Shards> shards_;
};

}  // namespace cx_common
