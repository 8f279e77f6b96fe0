/*
 * Keeps a chain of numbered changes that many threads extend at the tail and one call detaches
 * whole. Append numbers a node, then links it under the spin lock; Drain moves the chain out from
 * behind the embedded head node into a DrainedNodes, which owns it from then on. Both owning types
 * free their chain in a loop.
 */
#include "vestrel/pkg/plugin/statreporter/serviceinfo/status_list.h"

#include <thread>

namespace vestrel::plugin::statreporter::serviceinfo {

namespace {

// A list has no length bound: its chain is freed node by node, not by nested destructors.
void FreeChain(std::unique_ptr<statusNode> node) {
  while (node) node = std::move(node->next);
}

}  // namespace

DrainedNodes::DrainedNodes(std::unique_ptr<statusNode> first, uint32_t count, uint32_t seq)
    : first_(std::move(first)), count_(count), seq_(seq) {}

DrainedNodes& DrainedNodes::operator=(DrainedNodes&& other) noexcept {
  if (this != &other) {
    FreeChain(std::move(first_));
    first_ = std::move(other.first_);
    count_ = other.count_;
    seq_ = other.seq_;
  }
  return *this;
}

DrainedNodes::~DrainedNodes() { FreeChain(std::move(first_)); }

std::vector<const statusNode*> DrainedNodes::Nodes() const {
  std::vector<const statusNode*> out;
  out.reserve(count_);
  const statusNode* n = first_.get();
  // A moved-from object keeps its count but has no first node, so the null test ends the walk
  // there.
  for (uint32_t i = 0; i < count_ && n != nullptr; ++i, n = n->next.get()) out.push_back(n);
  return out;
}

statusList::~statusList() { FreeChain(std::move(head_.next)); }

void statusList::Lock() {
  for (int spins = 0;; ++spins) {
    uint32_t expected = 0;
    if (lock_.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    if (spins > 64) std::this_thread::yield();
  }
}

uint32_t statusList::Append(ChangeData data, cx_common::WallTime time) {
  auto node = std::make_unique<statusNode>();
  node->changeSeq = seq_.fetch_add(1, std::memory_order_acq_rel) + 1;
  node->changeTime = time;
  node->changeData = std::move(data);
  // Saved before the node is handed over: after Unlock a drain may already have freed it.
  const uint32_t seq = node->changeSeq;
  Lock();
  tail_->next = std::move(node);
  tail_ = tail_->next.get();
  ++count_;
  Unlock();
  return seq;
}

uint32_t statusList::AppendDeletion(ChangeData data, cx_common::WallTime time) {
  const uint32_t seq = Append(std::move(data), time);
  // Example: the deletion got 3. If the value is still 3 it becomes 0; if another append has made
  // it 4, the exchange fails and 4 stays.
  uint32_t expected = seq;
  (void)seq_.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
  return seq;
}

DrainedNodes statusList::Drain() {
  Lock();
  std::unique_ptr<statusNode> first = std::move(head_.next);
  // Without this the next Append would link into a node that the drained chain owns.
  tail_ = &head_;
  const uint32_t seq = seq_.load(std::memory_order_acquire);
  const uint32_t count = count_;
  count_ = 0;
  Unlock();
  return DrainedNodes(std::move(first), count, seq);
}

}  // namespace vestrel::plugin::statreporter::serviceinfo
