// A bounded key-value cache that drops its least recently used entry when a new key would exceed
// its size, and treats an entry as gone once its owner's callback declares the value expired. The
// cache keeps no time of its own: expiry is whatever the owner decides from the value.
//
// Safe for concurrent use: one reader-writer lock guards the whole cache (Set, Get, Remove,
// Purge and RemoveExpiredElement take it exclusively, since a hit reorders the list; Has, GetALL,
// Keys and Len share it). The expiry callback runs under the shared or the exclusive lock, the
// eviction callback always under the exclusive lock: neither may call back into the same cache,
// and a callback that tries stops the process with a message rather than deadlock.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/cx_common/error.h"

namespace vestrel::metric::lru {

inline constexpr std::string_view kKeyNotFound = "Key not found.";
inline cx_common::Error KeyNotFoundError() { return cx_common::Error(cx_common::ErrorKind::kNotFound, std::string(kKeyNotFound)); }

template <typename K, typename V, typename Hash = std::hash<K>>
class LRUCache {
 public:
  // Called with an entry after it left the cache (not for a replaced value, not by Purge).
  using EvictedFunc = std::function<void(const K&, const V&)>;
  // Whether a value has expired; absent: nothing ever expires.
  using ExpiredFunc = std::function<bool(const V&)>;

  // At most `size` entries; at most one when `size` is 0 or less.
  explicit LRUCache(int size, EvictedFunc evicted = nullptr, ExpiredFunc expired = nullptr)
      : size_(size), evictedFunc_(std::move(evicted)), expiredFunc_(std::move(expired)) {
    items_.reserve(static_cast<size_t>(size_ > 0 ? size_ : 0) + 1);
  }
  LRUCache(const LRUCache&) = delete;
  LRUCache& operator=(const LRUCache&) = delete;

  void Set(const K& key, V value) {
    Guard g(this);
    std::unique_lock lock(mu_);
    if (auto it = items_.find(key); it != items_.end()) {
      // The old value is dropped without a call, whatever its expiry.
      evictList_.splice(evictList_.begin(), evictList_, it->second);
      it->second->value = std::move(value);
      return;
    }
    if (static_cast<long>(evictList_.size()) >= size_) removeOldest();
    evictList_.push_front(lruItem{key, std::move(value)});
    items_.emplace(key, evictList_.begin());
  }

  // The value, moved to the front; KeyNotFoundError for a missing key, and for an expired one,
  // which is then removed.
  cx_common::Result<V> Get(const K& key) {
    Guard g(this);
    std::unique_lock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::unexpected(KeyNotFoundError());
    if (expired(it->second->value)) {
      removeElement(it);
      return std::unexpected(KeyNotFoundError());
    }
    evictList_.splice(evictList_.begin(), evictList_, it->second);
    return it->second->value;
  }

  // Present and live; changes neither the order nor the contents.
  bool Has(const K& key) const {
    Guard g(this);
    std::shared_lock lock(mu_);
    auto it = items_.find(key);
    return it != items_.end() && !expired(it->second->value);
  }

  bool Remove(const K& key) {
    Guard g(this);
    std::unique_lock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return false;
    removeElement(it);
    return true;
  }

  std::unordered_map<K, V, Hash> GetALL(bool checkExpired) const {
    Guard g(this);
    std::shared_lock lock(mu_);
    std::unordered_map<K, V, Hash> out;
    out.reserve(items_.size());
    for (const auto& [k, node] : items_) {
      if (!checkExpired || !expired(node->value)) out.emplace(k, node->value);
    }
    return out;
  }

  std::vector<K> Keys(bool checkExpired) const {
    Guard g(this);
    std::shared_lock lock(mu_);
    std::vector<K> out;
    out.reserve(items_.size());
    for (const auto& [k, node] : items_) {
      if (!checkExpired || !expired(node->value)) out.push_back(k);
    }
    return out;
  }

  int Len(bool checkExpired) const {
    Guard g(this);
    std::shared_lock lock(mu_);
    if (!checkExpired) return static_cast<int>(items_.size());
    int n = 0;
    for (const auto& [k, node] : items_) n += expired(node->value) ? 0 : 1;
    return n;
  }

  // Empties the cache without calling the eviction callback.
  void Purge() {
    Guard g(this);
    std::unique_lock lock(mu_);
    std::unordered_map<K, typename std::list<lruItem>::iterator, Hash> fresh;
    fresh.reserve(static_cast<size_t>(size_ > 0 ? size_ : 0) + 1);
    items_.swap(fresh);
    evictList_.clear();
  }

  // Whether the owner's callback declares the value expired; takes no lock.
  bool IsExpired(const V& value) const { return expired(value); }

  // Removes every expired entry, with the eviction callback for each.
  void RemoveExpiredElement() {
    Guard g(this);
    std::unique_lock lock(mu_);
    if (!expiredFunc_) return;
    for (auto it = items_.begin(); it != items_.end();) {
      auto next = std::next(it);
      if (expired(it->second->value)) removeElement(it);
      it = next;
    }
  }

 private:
  struct lruItem {
    K key;
    V value;
  };
  using Index = std::unordered_map<K, typename std::list<lruItem>::iterator, Hash>;

  // Marks the thread as inside this cache, so that a callback calling back in is caught.
  class Guard {
   public:
    explicit Guard(const LRUCache* c) : prev_(inside()) {
      if (prev_ == c) {
        std::fputs("LRUCache: a callback called back into its own cache\n", stderr);
        std::abort();
      }
      inside() = c;
    }
    ~Guard() { inside() = prev_; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    static const LRUCache*& inside() {
      thread_local const LRUCache* current = nullptr;
      return current;
    }
    const LRUCache* prev_;
  };

  bool expired(const V& value) const { return expiredFunc_ && expiredFunc_(value); }

  void removeOldest() {
    if (evictList_.empty()) return;
    auto it = items_.find(evictList_.back().key);
    if (it != items_.end()) removeElement(it);
  }

  void removeElement(typename Index::iterator it) {
    lruItem item = std::move(*it->second);
    evictList_.erase(it->second);
    items_.erase(it);
    if (evictedFunc_) evictedFunc_(item.key, item.value);
  }

  const long size_;
  mutable std::shared_mutex mu_;
  Index items_;
  EvictedFunc evictedFunc_;
  ExpiredFunc expiredFunc_;
  std::list<lruItem> evictList_;  // most recently used first
};

}  // namespace vestrel::metric::lru
