// A fixed-size pool of worker threads that never runs more tasks at once than its size.
//
// Submit hands a task to an idle worker and blocks while none is idle, so that a producer is
// held back instead of piling up work; TrySubmit refuses at once instead. A task that throws is
// reported (see recover.h) and the worker goes on. The pool is safe for concurrent use; the
// destructor refuses new tasks, lets the accepted ones finish and joins the workers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"

namespace cx_common {

class WorkerPool {
 public:
  explicit WorkerPool(size_t size, std::string name = "pool");
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // Blocks until a worker takes the task, `ctx` ends or the pool is closed.
  Status Submit(const ContextPtr& ctx, std::function<void()> task);
  // Hands the task over only when a worker is idle now.
  bool TrySubmit(std::function<void()> task);
  // Blocks until no task is waiting or running.
  void Wait();
  // Refuses new tasks; accepted ones still run. The destructor waits for them.
  void Close();

  size_t Size() const { return size_; }
  size_t Running() const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> pending;
    size_t idle = 0;
    size_t running = 0;
    bool closed = false;
  };

  void Work();

  const size_t size_;
  const std::string name_;
  std::shared_ptr<State> state_;
  std::vector<std::jthread> workers_;
};

}  // namespace cx_common
