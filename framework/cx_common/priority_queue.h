// PriorityQueue: a min-heap of values by a floating-point priority, with lookup by value, shared
// by the tasks that fill a queue and those that drain it (a job's frags, a worker's chunks).
//
// The heap is written out by hand because the order among equal priorities is part of the
// behaviour: the engine queues every frag with priority 1, and frags leave a job's queue in the
// order these sift rules give (the root first, then the most recently appended value), which the
// standard library's heap does not reproduce.
//
// T is the value itself and its identity: two values are the same when std::hash and == say so
// (a std::shared_ptr compares by the object it points to, so distinct frags are distinct values).
//
// Every operation holds the queue's lock for its whole run; safe for concurrent use.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/cx_common/error.h"

namespace cx_common {

template <typename T, typename Hash = std::hash<T>, typename Eq = std::equal_to<T>>
class PriorityQueue {
 public:
  PriorityQueue() = default;
  PriorityQueue(const PriorityQueue&) = delete;
  PriorityQueue& operator=(const PriorityQueue&) = delete;

  // Queues `v`; a value queued already keeps its place and its priority.
  void Insert(T v, double priority) {
    std::lock_guard lock(mutex);
    if (lookup.contains(v)) return;
    auto it = std::make_unique<item>(item{v, priority, itemHeap.size()});
    item* raw = it.get();
    itemHeap.push_back(std::move(it));
    lookup.emplace(std::move(v), raw);
    up(raw->index);
  }

  // The value of lowest priority, removed so that it can be queued again; "empty queue" when
  // nothing is queued.
  cx_common::Result<T> Pop() {
    std::lock_guard lock(mutex);
    if (itemHeap.empty()) return cx_common::Fail("empty queue");
    const size_t n = itemHeap.size() - 1;
    swap(0, n);
    down(0, n);
    std::unique_ptr<item> last = std::move(itemHeap.back());
    itemHeap.pop_back();
    lookup.erase(last->value);
    return std::move(last->value);
  }

  // Gives a queued value a new priority and repairs its place; a value not queued is ignored.
  void UpdatePriority(const T& x, double newPriority) {
    std::lock_guard lock(mutex);
    auto it = lookup.find(x);
    if (it == lookup.end()) return;
    it->second->priority = newPriority;
    fix(it->second->index);
  }

  size_t Len() const {
    std::lock_guard lock(mutex);
    return itemHeap.size();
  }

  // The queued values in the heap's order (level by level from the root), left in the queue.
  // Copies every value: keep it off hot paths.
  std::vector<T> DumpItems() const {
    std::lock_guard lock(mutex);
    std::vector<T> out;
    out.reserve(itemHeap.size());
    for (const auto& it : itemHeap) out.push_back(it->value);
    return out;
  }

  // Drops every queued value at once (the worker's teardown of a job's chunk queue).
  void Clear() {
    std::lock_guard lock(mutex);
    itemHeap.clear();
    lookup.clear();
  }

 private:
  struct item {
    T value;
    double priority;
    size_t index;  // the item's position in itemHeap, kept by every swap
  };

  bool less(size_t i, size_t j) const { return itemHeap[i]->priority < itemHeap[j]->priority; }

  void swap(size_t i, size_t j) {
    std::swap(itemHeap[i], itemHeap[j]);
    itemHeap[i]->index = i;
    itemHeap[j]->index = j;
  }

  void up(size_t j) {
    while (j > 0) {
      const size_t parent = (j - 1) / 2;
      if (!less(j, parent)) break;
      swap(parent, j);
      j = parent;
    }
  }

  // Sifts down from i0 within the first n positions; true when the item moved.
  bool down(size_t i0, size_t n) {
    size_t i = i0;
    for (;;) {
      const size_t left = 2 * i + 1;
      if (left >= n) break;
      size_t j = left;
      if (const size_t right = left + 1; right < n && less(right, left)) j = right;
      if (!less(j, i)) break;
      swap(i, j);
      i = j;
    }
    return i > i0;
  }

  void fix(size_t i) {
    if (!down(i, itemHeap.size())) up(i);
  }

  mutable std::mutex mutex;
  std::vector<std::unique_ptr<item>> itemHeap;
  std::unordered_map<T, item*, Hash, Eq> lookup;
};

}  // namespace cx_common
