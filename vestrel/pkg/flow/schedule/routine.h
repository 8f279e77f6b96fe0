// The routine of one periodic task: it holds the task's items, starts one runner thread when the
// first item arrives, calls the task's callback for every item on a fixed beat (at least 10 ms),
// lets items end themselves, serves the task's priority queue ahead of the periodic work, and
// stops when its last item leaves (unless the task is long-running or takes priority) or for
// good when it is destroyed.
//
// Any thread may add and delete items, start and destroy the routine; those calls serialise on
// the routine's mutex. Passes read a published snapshot of the items without any lock (adds and
// removals are rare, the beat is not). The callback never runs twice at once: a restarted
// routine's new runner first waits for the old one to finish its last pass. Task events are
// delivered in order outside the mutex, so a callback may add or delete items from its event.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "framework/cx_common/clock.h"
#include "vestrel/pkg/flow/schedule/task.h"

namespace vestrel::flow::schedule {

class TaskItem {
 public:
  TaskItem(TaskValuePtr value, std::optional<cx_common::TimePoint> last)
      : value_(std::move(value)), lastProcessTime_(last) {}
  const TaskValuePtr& Value() const { return value_; }

 private:
  friend class routineCore;
  const TaskValuePtr value_;
  // Written only by the runner (or before the item is published).
  std::optional<cx_common::TimePoint> lastProcessTime_;
};

// The routine's state lives in a shared core that its runner thread also holds: a routine whose
// last owner lets go of it from inside its own callback (a connector dropping its clean-up task
// during a pass, say) is destroyed on the runner thread, which cannot join itself; the runner then
// finishes its pass on the core it still holds instead of on freed memory.
class routineCore;

class taskRoutine final : public TaskRoutine, public TaskValues {
 public:
  // `task` is shared with the engine; Schedule raises its period. `clock` stamps the items' last
  // runs: the client's cached clock when null.
  explicit taskRoutine(std::shared_ptr<PeriodicTask> task, cx_common::ClockPtr clock = nullptr);
  ~taskRoutine() override;
  taskRoutine(const taskRoutine&) = delete;
  taskRoutine& operator=(const taskRoutine&) = delete;

  Scheduled Schedule() override;
  void Destroy() override;

  void AddValue(const TaskKey& key, TaskValuePtr value) override;
  void DeleteValue(const TaskKey& key, const TaskValuePtr& value) override;
  void Start() override;
  bool Started() const override;

  const PeriodicTask& Task() const;

 private:
  const std::shared_ptr<routineCore> core_;
};

using TaskValueTable = std::unordered_map<TaskKey, TaskValuePtr, TaskKeyHash>;

// Adds every item of `values` to the routine, then logs that the task has been started.
void StartTask(const std::string& taskName, TaskValues& taskValues, const TaskValueTable& values);

}  // namespace vestrel::flow::schedule
