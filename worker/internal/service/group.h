// The tasks of the service layer, counted so that Stop can end and wait for them. Each task runs
// on a thread of its own that the group joins once the task has ended: the next Go or Wait joins
// the ended ones, and the group's destructor the rest. The last holder of the group may be one of
// its own tasks, and a thread cannot join itself: a group destroyed on one of its threads leaves
// that thread, about to end, to the next Go or Wait of any group, or else to the process's exit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace worker::service {

class TaskGroup : public std::enable_shared_from_this<TaskGroup> {
 public:
  TaskGroup();
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `fn` on a new thread; a throw out of it is reported and ends only that task.
  void Go(std::function<void()> fn);
  // Counts as a task of the group until the handle goes: for work run by a pool.
  std::shared_ptr<void> Hold();
  // `fn` as work for a pool, counted as a task of the group until it and what it holds are gone,
  // run or dropped unrun: what goes with it (a job's entry, whose pools are ended by a task of the
  // group) goes before a Wait can see the group idle.
  std::function<void()> Held(std::function<void()> fn);
  // Waits until no task of the group runs, and joins the threads of those that ended; false when
  // `timeout` passed first.
  bool Wait(std::chrono::milliseconds timeout);
  int64_t Live() const;

 private:
  struct Thread {
    std::thread thread;
    bool ended = false;  // under mu_: the task is done and its thread lets go of the group
  };
  void Leave();
  void End(std::list<Thread>::iterator it);
  // The threads of ended tasks, taken out of threads_ to be joined outside the lock.
  std::vector<std::thread> TakeEndedLocked();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t live_ = 0;
  std::list<Thread> threads_;
};

}  // namespace worker::service
