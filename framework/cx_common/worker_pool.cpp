/*
 * Threads share one State: its mutex guards the queue, the counters and the closed flag, and its
 * single condition variable serves workers, submitters and Wait alike, hence notify_all. Submit
 * and TrySubmit queue a task against an idle worker; Work takes it and runs it outside the lock.
 * Close only sets the flag: workers drain the queue before they leave, and the destructor joins
 * them.
 */
#include "framework/cx_common/worker_pool.h"

#include "framework/cx_common/recover.h"

namespace cx_common {

WorkerPool::WorkerPool(size_t size, std::string name)
    : size_(size == 0 ? 1 : size), name_(std::move(name)), state_(std::make_shared<State>()) {
  workers_.reserve(size_);
  for (size_t i = 0; i < size_; ++i) workers_.emplace_back([this] { Work(); });
  // Ready once every worker waits for work, so that TrySubmit on a new pool is taken.
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->idle == size_; });
}

WorkerPool::~WorkerPool() {
  Close();
  for (auto& w : workers_) w.join();
}

void WorkerPool::Work() {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  for (;;) {
    ++s.idle;
    // Wakes the constructor and Submit, which wait on idle, and also Wait, since running went down
    // under this same lock hold.
    s.cv.notify_all();
    s.cv.wait(lock, [&] { return !s.pending.empty() || s.closed; });
    --s.idle;
    if (s.pending.empty()) return;  // closed and drained
    auto task = std::move(s.pending.front());
    s.pending.pop_front();
    // Popped and counted under one lock hold, so Wait never finds the task in neither place.
    ++s.running;
    lock.unlock();
    RunWithRecover(name_, task);
    lock.lock();
    --s.running;
  }
}

Status WorkerPool::Submit(const ContextPtr& ctx, std::function<void()> task) {
  const ContextPtr& c = ctx ? ctx : Background();
  std::weak_ptr<State> weak = state_;
  // The callback holds a weak_ptr, so it does nothing once the State is gone, and takes the mutex
  // so that its notify cannot fall between a waiter's check and its sleep.
  uint64_t id = c->AfterDone([weak] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    }
  });
  Status result = Ok();
  {
    std::unique_lock lock(state_->mu);
    // A task is accepted only when an idle worker is there to take it, so that no more than
    // size_ tasks are ever in hand.
    state_->cv.wait(lock, [&] { return state_->closed || c->Done() || state_->pending.size() < state_->idle; });
    if (state_->closed) {
      result = Fail("worker pool " + name_ + " is closed");
    } else if (c->Done()) {
      result = c->Err();
    } else {
      state_->pending.push_back(std::move(task));
    }
  }
  state_->cv.notify_all();
  if (id != 0) c->StopAfterDone(id);
  return result;
}

bool WorkerPool::TrySubmit(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mu);
    // idle drops only when a worker wakes, so queued tasks count against it: with 2 idle and 1
    // queued, one more fits, then none.
    if (state_->closed || state_->pending.size() >= state_->idle) return false;
    state_->pending.push_back(std::move(task));
  }
  state_->cv.notify_all();
  return true;
}

void WorkerPool::Wait() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->pending.empty() && state_->running == 0; });
}

void WorkerPool::Close() {
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
  }
  state_->cv.notify_all();
}

size_t WorkerPool::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

}  // namespace cx_common
