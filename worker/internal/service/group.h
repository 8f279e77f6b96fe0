// The tasks of the service layer, counted so that Stop can end and wait for them. Each task runs
// on a thread of its own that is never joined by another: the last holder of a job entry may be
// any of the job's own tasks, and a thread cannot join itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace worker::service {

class TaskGroup : public std::enable_shared_from_this<TaskGroup> {
 public:
  // Runs `fn` on a new thread; a throw out of it is reported and ends only that task.
  void Go(std::function<void()> fn);
  // Counts as a task of the group until the handle goes: for work run by a pool.
  std::shared_ptr<void> Hold();
  // Waits until no task of the group runs; false when `timeout` passed first.
  bool Wait(std::chrono::milliseconds timeout);
  int64_t Live() const;

 private:
  void Leave();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t live_ = 0;
};

}  // namespace worker::service
