// The append-only change lists of the service cache reporter: every change the cache, a breaker
// or a routed call makes is linked to the list of its object with a sequence number and a time,
// and the upload task takes the whole list at once.
//
// Safe for concurrent use: any number of tasks append while one task drains. Appending takes its
// sequence number before it takes the list's spin lock, so two concurrent appends may be linked
// out of number order; the lock is held only to link or detach nodes. A node linked while a drain
// runs lands in that drain or in the next one, never in both and never in none.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "framework/cx_common/clock.h"
#include "monitor/vestrel/v1/circuitbreak.pb.h"
#include "monitor/vestrel/v1/sdkcache.pb.h"

namespace vestrel::plugin::statreporter::serviceinfo {

// A new instance list: its revision (empty for a deletion) and what changed.
struct instancesChangeData {
  std::string revision;
  v1::InstancesChange changes;
};

// A breaker status change and the breaker that made it.
struct circuitBreakNode {
  v1::StatusChange status = v1::Unknown;
  std::string reason;
};

// A routed cluster entering or leaving recover-all.
struct recoverAllChange {
  v1::RecoverAllStatus statusChange = v1::Invalid;
  std::string clusterInfo;
  std::string reason;
};

// A revision text (empty for a deletion) or one of the records above.
using ChangeData = std::variant<std::string, instancesChangeData, circuitBreakNode, recoverAllChange>;

struct statusNode {
  uint32_t changeSeq = 0;
  cx_common::WallTime changeTime;
  ChangeData changeData;
  std::unique_ptr<statusNode> next;
};

// What one drain took: the nodes in list order, how many, and the sequence value at the drain
// (0: the object was deleted and nothing changed since).
class DrainedNodes {
 public:
  DrainedNodes() = default;
  DrainedNodes(std::unique_ptr<statusNode> first, uint32_t count, uint32_t seq);
  DrainedNodes(DrainedNodes&&) noexcept = default;
  DrainedNodes& operator=(DrainedNodes&&) noexcept;
  ~DrainedNodes();

  uint32_t Count() const { return count_; }
  uint32_t Seq() const { return seq_; }
  // The `Count()` nodes from the first.
  std::vector<const statusNode*> Nodes() const;

 private:
  std::unique_ptr<statusNode> first_;
  uint32_t count_ = 0;
  uint32_t seq_ = 0;
};

class statusList {
 public:
  statusList() = default;
  statusList(const statusList&) = delete;
  statusList& operator=(const statusList&) = delete;
  ~statusList();

  // Links a change numbered with the next sequence value; returns that number.
  uint32_t Append(ChangeData data, cx_common::WallTime time);
  // Links the deletion, then sets the sequence value back to 0 unless a change came in between
  // (that change keeps its number, and the object counts as present).
  uint32_t AppendDeletion(ChangeData data, cx_common::WallTime time);
  // Takes every node linked since the last drain.
  DrainedNodes Drain();
  // The last sequence value handed out (0 after a deletion).
  uint32_t Seq() const { return seq_.load(std::memory_order_acquire); }

 private:
  void Lock();
  void Unlock() { lock_.store(0, std::memory_order_release); }

  statusNode head_;
  statusNode* tail_ = &head_;
  uint32_t count_ = 0;  // guarded by lock_
  std::atomic<uint32_t> seq_{0};
  std::atomic<uint32_t> lock_{0};
};

}  // namespace vestrel::plugin::statreporter::serviceinfo
