// The records of the registry client's background work: a periodic task (a named job with a
// period and a callback over a set of items, each a key and a value), a priority task (a one-off
// job served ahead of the periodic work), and the two interfaces through which the engine and the
// rest of the client reach a task's routine (TaskRoutine, TaskValues).
//
// The records are values; callbacks and task values are shared and must be safe to call from the
// routine's runner thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "framework/cx_common/channel.h"
#include "framework/cx_common/clock.h"
#include "framework/cx_common/error.h"
#include "vestrel/pkg/model/types.h"

namespace vestrel::flow::schedule {

// An item's key: a service (the per-service tasks) or a text (the report tasks, by task name).
using TaskKey = std::variant<std::string, model::ServiceKey>;
struct TaskKeyHash {
  size_t operator()(const TaskKey& key) const;
};
// The key's text form: the text itself, or the service key's.
std::string KeyText(const TaskKey& key);

class TaskValue {
 public:
  virtual ~TaskValue() = default;
  // 0 when `other` is equal for the routine's purposes, any other number when it differs.
  virtual int CompareTo(const TaskValue& other) const = 0;
  // Whether the item holding this value may be removed now.
  virtual bool EnsureDeleted(const TaskValue& value) const = 0;
};
using TaskValuePtr = std::shared_ptr<const TaskValue>;

// The value where only the key matters.
class AllEqualsComparable final : public TaskValue {
 public:
  int CompareTo(const TaskValue&) const override { return 0; }
  bool EnsureDeleted(const TaskValue&) const override { return true; }
};

enum TaskEvent : int { EventStart = 0, EventStop = 1 };

enum TaskResult : int {
  CONTINUE = 0,   // the item ran
  SKIP = 1,       // the item was not due; nothing is recorded
  TERMINATE = 2,  // the item has ended and is removed
};

class PeriodicCallBack {
 public:
  virtual ~PeriodicCallBack() = default;
  virtual void OnTaskEvent(TaskEvent event) = 0;
  // `lastProcessTime` is the item's last run (on the client's cached clock), none if it never ran.
  virtual TaskResult Process(const TaskKey& key, const TaskValuePtr& value,
                             std::optional<cx_common::TimePoint> lastProcessTime) = 0;
};

class PriorityCallBack {
 public:
  virtual ~PriorityCallBack() = default;
  virtual void Process() = 0;
};

inline constexpr std::chrono::milliseconds kMinPeriod{10};
inline constexpr size_t kPriorityQueueSize = 100;

struct PeriodicTask {
  std::string Name;
  std::shared_ptr<PeriodicCallBack> CallBack;
  bool TakePriority = false;  // the routine owns a priority queue and serves it
  bool LongRun = false;       // the runner is not stopped when the last item leaves
  cx_common::Duration Period{0};
  bool DelayStart = false;  // a new item counts as processed when it was added
};

struct PriorityTask {
  std::string Name;
  std::shared_ptr<PriorityCallBack> CallBack;
  bool AddPeriodicTask = false;  // the key and value become an item once the task ran
  TaskKey PeriodicTaskKey;
  TaskValuePtr PeriodicTaskValue;

  // The record with its field names.
  std::string String() const;
};

class TaskValues {
 public:
  virtual ~TaskValues() = default;
  virtual void AddValue(const TaskKey& key, TaskValuePtr value) = 0;
  virtual void DeleteValue(const TaskKey& key, const TaskValuePtr& value) = 0;
  virtual void Start() = 0;
  virtual bool Started() const = 0;
};

// The send side of a routine's priority queue (capacity 100). Send waits while the queue is full
// and fails once the routine is destroyed, or when `ctx` ends first.
class PrioritySender {
 public:
  virtual ~PrioritySender() = default;
  virtual cx_common::Status Send(const cx_common::ContextPtr& ctx, PriorityTask task) = 0;
  virtual size_t Len() const = 0;
};

class TaskRoutine {
 public:
  virtual ~TaskRoutine() = default;
  // Stops the runner for good and waits for it (unless called from the runner itself).
  virtual void Destroy() = 0;
  struct Scheduled {
    std::shared_ptr<PrioritySender> priority;  // null when the task takes no priority
    TaskValues* values = nullptr;              // valid as long as the routine
  };
  virtual Scheduled Schedule() = 0;
};

}  // namespace vestrel::flow::schedule
