#include "vestrel/pkg/flow/schedule/routine.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "framework/cx_common/channel.h"

#include "framework/cx_common/clock.h"
#include "framework/cx_common/recover.h"
#include "vestrel/pkg/clock/clock.h"
#include "vestrel/pkg/log/registry.h"
#include "vestrel/pkg/model/duration.h"

namespace vestrel::flow::schedule {

namespace {

using log::BaseLog;

cx_common::ClockPtr CachedClock() {
  // The process-wide cached clock is never destroyed; the pointer does not own it.
  static const cx_common::ClockPtr clock(&clock::GlobalClock(model::Version::kCurrent), [](cx_common::Clock*) {});
  return clock;
}

}  // namespace

// The priority queue and the wake-up of the runner that serves it: a sender that queues a task
// wakes the runner out of its wait for the next tick.
class routineQueue final : public PrioritySender {
 public:
  routineQueue() : tasks_(kPriorityQueueSize) {
    auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
    cancel();
    noWait_ = ctx;
  }

  cx_common::Status Send(const cx_common::ContextPtr& ctx, PriorityTask task) override {
    if (cx_common::Status s = tasks_.Send(ctx, std::move(task)); !s) return s;
    // Taking the runner's lock orders this wake-up after its last look at the queue.
    { std::lock_guard lock(wakeMu_); }
    wake_.notify_all();
    return cx_common::Ok();
  }
  size_t Len() const override { return tasks_.Len(); }

  std::optional<PriorityTask> TryTake() { return tasks_.Receive(noWait_); }
  // Releases every waiting sender with an error; later sends fail at once.
  void Close() { tasks_.Close(); }

  // Waits until `due`, a queued task or a stop request; false on the stop request.
  bool Wait(const std::stop_token& stop, std::chrono::steady_clock::time_point due) {
    std::unique_lock lock(wakeMu_);
    wake_.wait_until(lock, stop, due, [this] { return tasks_.Len() > 0; });
    return !stop.stop_requested();
  }

 private:
  cx_common::Channel<PriorityTask> tasks_;
  cx_common::ContextPtr noWait_;
  std::mutex wakeMu_;
  std::condition_variable_any wake_;
};

class routineCore final : public std::enable_shared_from_this<routineCore> {
 public:
  routineCore(std::shared_ptr<PeriodicTask> task, cx_common::ClockPtr clock);

  std::shared_ptr<PrioritySender> Schedule();
  void Destroy();
  void AddValue(const TaskKey& key, TaskValuePtr value);
  void DeleteValue(const TaskKey& key, const TaskValuePtr& value);
  void Start();
  bool Started() const;
  const PeriodicTask& Task() const { return *task_; }

 private:
  using Table = std::unordered_map<TaskKey, std::shared_ptr<TaskItem>, TaskKeyHash>;

  // Under mu_.
  void StartLocked();
  void StopLocked();
  void PublishLocked();
  // Without mu_: hands the queued task events to the callback, in order, from one thread at a time.
  void DeliverEvents();

  void Run(std::stop_token stop, std::jthread previous);
  void Pass(const std::stop_token& stop, bool priorityCheck);
  void ProcessItem(const TaskKey& key, TaskItem& item);
  void ProcessPriority(PriorityTask& task);

  const std::shared_ptr<PeriodicTask> task_;
  const cx_common::ClockPtr clock_;
  std::shared_ptr<routineQueue> priority_;  // set by Schedule when the task takes priority

  mutable std::mutex mu_;
  bool destroyed_ = false;
  bool started_ = false;
  Table mutableTaskValues_;
  std::jthread runner_;   // the live runner
  std::jthread retired_;  // a stopped runner that may still finish its pass
  std::deque<TaskEvent> events_;
  bool delivering_ = false;

  // The published snapshot. Only the pointer is copied under its own small lock (never the
  // routine's mutex): libstdc++'s atomic shared pointer hides its lock from the thread checker.
  std::shared_ptr<const Table> LoadSnapshot() const;
  mutable std::mutex snapshotMu_;
  std::shared_ptr<const Table> immutableTaskValues_;
};

taskRoutine::taskRoutine(std::shared_ptr<PeriodicTask> task, cx_common::ClockPtr clock)
    : core_(std::make_shared<routineCore>(std::move(task), std::move(clock))) {}

taskRoutine::~taskRoutine() { Destroy(); }

TaskRoutine::Scheduled taskRoutine::Schedule() { return Scheduled{core_->Schedule(), this}; }
void taskRoutine::Destroy() { core_->Destroy(); }
void taskRoutine::AddValue(const TaskKey& key, TaskValuePtr value) { core_->AddValue(key, std::move(value)); }
void taskRoutine::DeleteValue(const TaskKey& key, const TaskValuePtr& value) { core_->DeleteValue(key, value); }
void taskRoutine::Start() { core_->Start(); }
bool taskRoutine::Started() const { return core_->Started(); }
const PeriodicTask& taskRoutine::Task() const { return core_->Task(); }

routineCore::routineCore(std::shared_ptr<PeriodicTask> task, cx_common::ClockPtr clock)
    : task_(std::move(task)), clock_(clock ? std::move(clock) : CachedClock()) {
  immutableTaskValues_ = std::make_shared<const Table>();
}

std::shared_ptr<PrioritySender> routineCore::Schedule() {
  std::lock_guard lock(mu_);
  if (task_->TakePriority && !priority_) priority_ = std::make_shared<routineQueue>();
  task_->Period = std::max<cx_common::Duration>(task_->Period, kMinPeriod);
  return priority_;
}

void routineCore::Destroy() {
  std::jthread stopping;
  {
    std::lock_guard lock(mu_);
    if (!destroyed_) {
      if (auto* l = BaseLog()) l->Infof("task {} has been destroy", task_->Name);
      destroyed_ = true;
    }
    StopLocked();
    stopping = std::move(retired_);
    // No caller thread may hang on a queue that nobody will serve again.
    if (priority_) priority_->Close();
  }
  DeliverEvents();
  if (stopping.joinable()) {
    if (stopping.get_id() == std::this_thread::get_id()) {
      // Destroyed from its own callback: the runner ends once the callback returns, on the core
      // it holds.
      stopping.detach();
    } else {
      stopping.join();
    }
  }
}

void routineCore::AddValue(const TaskKey& key, TaskValuePtr value) {
  {
    std::lock_guard lock(mu_);
    auto it = mutableTaskValues_.find(key);
    bool changed = true;
    if (it != mutableTaskValues_.end()) {
      const TaskValuePtr& old = it->second->Value();
      if (!old || !value) {
        changed = static_cast<bool>(old) != static_cast<bool>(value);
      } else {
        changed = old->CompareTo(*value) != 0;
      }
    }
    std::optional<cx_common::TimePoint> last;
    if (task_->DelayStart) last = clock_->Now();
    mutableTaskValues_[key] = std::make_shared<TaskItem>(std::move(value), last);
    if (auto* l = BaseLog()) l->Infof("item {} in task {} has added", KeyText(key), task_->Name);
    if (changed) PublishLocked();
    if (!started_) StartLocked();
  }
  DeliverEvents();
}

void routineCore::DeleteValue(const TaskKey& key, const TaskValuePtr&) {
  {
    std::lock_guard lock(mu_);
    auto it = mutableTaskValues_.find(key);
    if (it == mutableTaskValues_.end()) {
      if (auto* l = BaseLog()) l->Warnf("delete non-exist item {} in task {}", KeyText(key), task_->Name);
      return;
    }
    // The stored value decides, not the one the caller holds.
    const TaskValuePtr& stored = it->second->Value();
    if (stored && !stored->EnsureDeleted(*stored)) {
      PublishLocked();
      return;
    }
    if (auto* l = BaseLog()) l->Infof("item {} in task {} has deleted", KeyText(key), task_->Name);
    mutableTaskValues_.erase(it);
    PublishLocked();
    if (!task_->LongRun && !task_->TakePriority && mutableTaskValues_.empty()) StopLocked();
  }
  DeliverEvents();
}

void routineCore::Start() {
  {
    std::lock_guard lock(mu_);
    StartLocked();
  }
  DeliverEvents();
}

bool routineCore::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

void routineCore::StartLocked() {
  if (destroyed_ || started_) return;
  started_ = true;
  events_.push_back(EventStart);
  const bool priority = task_->TakePriority && priority_;
  if (auto* l = BaseLog()) {
    if (priority) {
      l->Infof("task {} started priority", task_->Name);
    } else {
      l->Infof("task {} started period {}", task_->Name, model::DurationText(task_->Period));
    }
  }
  runner_ = std::jthread([self = shared_from_this()](std::stop_token stop, std::jthread previous) {
                           self->Run(std::move(stop), std::move(previous));
                         },
                         std::move(retired_));
}

void routineCore::StopLocked() {
  if (!started_) return;
  runner_.request_stop();
  // A runner stopped before is joined by the runner that replaced it, so at most one waits here.
  retired_ = std::move(runner_);
  started_ = false;
  events_.push_back(EventStop);
}

void routineCore::PublishLocked() {
  auto next = std::make_shared<const Table>(mutableTaskValues_);
  std::lock_guard lock(snapshotMu_);
  immutableTaskValues_.swap(next);
}

std::shared_ptr<const routineCore::Table> routineCore::LoadSnapshot() const {
  std::lock_guard lock(snapshotMu_);
  return immutableTaskValues_;
}

void routineCore::DeliverEvents() {
  std::unique_lock lock(mu_);
  // A delivery already going on (on this thread, from the callback's own add, or on another)
  // takes the new events too, in order.
  if (delivering_) return;
  delivering_ = true;
  while (!events_.empty()) {
    const TaskEvent event = events_.front();
    events_.pop_front();
    lock.unlock();
    (void)cx_common::RunWithRecover(task_->Name, [&] { task_->CallBack->OnTaskEvent(event); });
    lock.lock();
  }
  delivering_ = false;
}

void routineCore::Run(std::stop_token stop, std::jthread previous) {
  // The runner this one replaces finishes its last pass first: callbacks never overlap.
  if (previous.joinable()) previous.join();
  const cx_common::Duration period = task_->Period;
  const bool priority = task_->TakePriority && priority_;
  auto due = cx_common::SystemClock()->Now() + period;
  Pass(stop, priority);
  for (;;) {
    bool awake = false;
    if (priority) {
      awake = priority_->Wait(stop, due);
    } else {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      awake = !cv.wait_until(lock, stop, due, [] { return false; }) && !stop.stop_requested();
    }
    if (!awake) break;
    if (priority) {
      if (auto task = priority_->TryTake()) {
        ProcessPriority(*task);
        continue;
      }
    }
    const auto now = cx_common::SystemClock()->Now();
    if (now < due) continue;
    Pass(stop, priority);
    // At most one tick stays pending when a pass overran the beat.
    due += period;
    const auto after = cx_common::SystemClock()->Now();
    if (due <= after) due += ((after - due) / period) * period;
  }
  if (auto* l = BaseLog()) l->Infof("task {} has done", task_->Name);
}

void routineCore::Pass(const std::stop_token& stop, bool priorityCheck) {
  const std::shared_ptr<const Table> snapshot = LoadSnapshot();
  if (!snapshot || snapshot->empty()) return;
  for (const auto& [key, item] : *snapshot) {
    if (stop.stop_requested()) return;
    // Waiting priority work goes first; the rest of the items wait for the next tick.
    if (priorityCheck && priority_->Len() > 0) return;
    ProcessItem(key, *item);
  }
}

void routineCore::ProcessItem(const TaskKey& key, TaskItem& item) {
  TaskResult result = SKIP;
  if (!cx_common::RunWithRecover(task_->Name, [&] {
        result = task_->CallBack->Process(key, item.value_, item.lastProcessTime_);
      })) {
    return;
  }
  switch (result) {
    case CONTINUE:
      item.lastProcessTime_ = clock_->Now();
      break;
    case TERMINATE:
      if (auto* l = BaseLog()) l->Infof("item {} in task {} has terminated", KeyText(key), task_->Name);
      item.lastProcessTime_ = clock_->Now();
      DeleteValue(key, item.value_);
      break;
    default:
      break;
  }
}

void routineCore::ProcessPriority(PriorityTask& task) {
  if (auto* l = BaseLog()) l->Infof("start to process priority task {}, task: {}", task.Name, task.String());
  if (task.CallBack) (void)cx_common::RunWithRecover(task.Name, [&] { task.CallBack->Process(); });
  if (task.AddPeriodicTask) AddValue(task.PeriodicTaskKey, task.PeriodicTaskValue);
}

void StartTask(const std::string& taskName, TaskValues& taskValues, const TaskValueTable& values) {
  for (const auto& [key, value] : values) taskValues.AddValue(key, value);
  if (auto* l = BaseLog()) l->Infof("task {} has been started", taskName);
}

}  // namespace vestrel::flow::schedule
