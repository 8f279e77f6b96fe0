/*
 * Carries cancellation, deadlines and keyed values down a tree of contexts. A context made by
 * WithCancel or WithDeadline has a CancelState of its own, while one made by WithValue shares its
 * parent's, so both end together. Cancel on a state records the error, wakes the waiters, ends the
 * child states and then runs the callbacks. A context holds its parent strongly, but a state holds
 * its children weakly, so a parent does not keep dropped children alive. Deadlines still to come
 * reach Cancel through a single timer thread.
 */
#include "framework/cx_common/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace cx_common {
namespace internal {

struct CancelState : std::enable_shared_from_this<CancelState> {
  explicit CancelState(bool cancellable) : cancellable(cancellable) {}

  const bool cancellable;
  // Written only before the state is shared, which is why Deadline() can read it without mu.
  std::optional<TimePoint> deadline;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::atomic<bool> done{false};
  Error err;                                        // guarded by mu, fixed once done
  std::vector<std::weak_ptr<CancelState>> children; // guarded by mu
  std::map<uint64_t, std::function<void()>> callbacks;
  // Starts at 1 because AfterDone returns 0 for a callback it ran at once.
  uint64_t nextId = 1;

  // The first call wins: a context cancelled by hand keeps that error when its deadline passes
  // later.
  void Cancel(const Error& e) {
    std::vector<std::weak_ptr<CancelState>> kids;
    std::map<uint64_t, std::function<void()>> fns;
    {
      std::lock_guard lock(mu);
      if (done.load(std::memory_order_relaxed)) return;
      err = e;
      // Set under mu although it is atomic, so that a waiter that has just found it false cannot
      // miss the notify before it sleeps.
      done.store(true, std::memory_order_release);
      // Moved out to be run without mu: a callback may call Err, AfterDone or StopAfterDone on
      // this same context, and each of them locks mu.
      kids.swap(children);
      fns.swap(callbacks);
    }
    cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->Cancel(e);
    }
    for (auto& [id, fn] : fns) fn();
  }

  // Links `child` below this state, or ends it at once when this state has ended.
  void Adopt(const std::shared_ptr<CancelState>& child) {
    // The background state does not end, so it keeps no list, which would otherwise grow with the
    // contexts made below it.
    if (!cancellable) return;
    Error e;
    {
      std::lock_guard lock(mu);
      if (!done.load(std::memory_order_relaxed)) {
        // Pruned at each adoption, or a long-lived parent would collect dead entries of
        // short-lived children.
        std::erase_if(children, [](const std::weak_ptr<CancelState>& w) { return w.expired(); });
        children.push_back(child);
        return;
      }
      e = err;
    }
    child->Cancel(e);
  }

  bool WaitUntil(TimePoint t) const {
    if (done.load(std::memory_order_acquire)) return true;
    std::unique_lock lock(mu);
    return cv.wait_until(lock, t, [&] { return done.load(std::memory_order_relaxed); });
  }
};

namespace {

// One thread ends every context whose deadline passes. Entries of contexts that are gone or
// ended early are dropped when their time comes.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    // Never destroyed: contexts may still end during static destruction.
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void Add(TimePoint when, std::weak_ptr<CancelState> state) {
    bool earliest;
    {
      std::lock_guard lock(mu_);
      earliest = queue_.empty() || when < queue_.top().when;
      queue_.push(Entry{when, std::move(state)});
    }
    // A later entry needs no wake-up: with the thread asleep until 10s, adding 12s changes
    // nothing, while adding 8s must shorten the sleep.
    if (earliest) cv_.notify_one();
  }

 private:
  struct Entry {
    TimePoint when;
    std::weak_ptr<CancelState> state;
    // Together with std::greater this puts the earliest deadline on top of the queue.
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  // The thread lives as long as the timer, which is the process.
  DeadlineTimer() : thread_([this] { Run(); }) {}

  void Run() {
    const Error deadline(ErrorKind::kDeadline, std::string(kDeadlineExceededText));
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // A copy, because Add may reorder the queue while wait_until has the lock released.
      TimePoint when = queue_.top().when;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::vector<std::weak_ptr<CancelState>> due;
      auto now = std::chrono::steady_clock::now();
      while (!queue_.empty() && queue_.top().when <= now) {
        due.push_back(queue_.top().state);
        queue_.pop();
      }
      // Cancel runs callbacks on this thread, and one that makes a context with a deadline calls
      // Add, which locks mu_.
      lock.unlock();
      for (auto& w : due) {
        if (auto s = w.lock()) s->Cancel(deadline);
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  std::jthread thread_;  // last: it starts once the rest is built
};

CancelFunc MakeCancel(const std::shared_ptr<CancelState>& state) {
  // Held weakly, so a cancel function kept for long does not keep the state alive, and calling it
  // after the state is gone does nothing.
  std::weak_ptr<CancelState> weak = state;
  return [weak] {
    if (auto s = weak.lock()) s->Cancel(Error(ErrorKind::kCancelled, std::string(kCanceledText)));
  };
}

}  // namespace
}  // namespace internal

Context::Context(std::shared_ptr<internal::CancelState> state, ContextPtr parent)
    : state_(std::move(state)), parent_(std::move(parent)) {}

Context::~Context() = default;

bool Context::Done() const { return state_->done.load(std::memory_order_acquire); }

Status Context::Err() const {
  if (!Done()) return Ok();
  std::lock_guard lock(state_->mu);
  return Fail(state_->err);
}

std::optional<TimePoint> Context::Deadline() const { return state_->deadline; }

bool Context::WaitFor(Duration d) const { return WaitUntil(std::chrono::steady_clock::now() + d); }

bool Context::WaitUntil(TimePoint t) const { return state_->WaitUntil(t); }

// On the background context this blocks forever, since nothing cancels that state.
void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done.load(std::memory_order_relaxed); });
}

// The callback runs once, on the thread that ends the context, or on the caller's before this
// returns when the context has ended already.
uint64_t Context::AfterDone(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done.load(std::memory_order_relaxed)) {
      uint64_t id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

bool Context::StopAfterDone(uint64_t id) const {
  std::lock_guard lock(state_->mu);
  // False also when Cancel has already taken the callbacks out; the callback may then still be
  // running or about to run.
  return state_->callbacks.erase(id) > 0;
}

const std::any* Context::Value(std::string_view key) const {
  // The nearest context wins, so a child's value hides its parent's under the same key. The
  // pointer stays valid while this context lives, as the chain keeps the ancestors alive.
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (c->key_ && *c->key_ == key) return &c->value_;
  }
  return nullptr;
}

ContextPtr Background() {
  static const ContextPtr root(
      new Context(std::make_shared<internal::CancelState>(false), nullptr));
  return root;
}

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) {
  const ContextPtr& p = parent ? parent : Background();
  auto state = std::make_shared<internal::CancelState>(true);
  state->deadline = p->state_->deadline;
  ContextPtr ctx(new Context(state, p));
  p->state_->Adopt(state);
  return {ctx, internal::MakeCancel(state)};
}

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, TimePoint deadline) {
  const ContextPtr& p = parent ? parent : Background();
  // The parent's end reaches the child anyway, so no timer entry is needed: under a parent ending
  // at 5s, a request for 8s gives a context whose Deadline() is 5s.
  if (p->state_->deadline && *p->state_->deadline <= deadline) return WithCancel(p);
  auto state = std::make_shared<internal::CancelState>(true);
  state->deadline = deadline;
  ContextPtr ctx(new Context(state, p));
  p->state_->Adopt(state);
  // Checked after Adopt, so that under a parent that has already ended the child keeps the
  // parent's error rather than this one.
  if (deadline <= std::chrono::steady_clock::now()) {
    state->Cancel(Error(ErrorKind::kDeadline, std::string(kDeadlineExceededText)));
  } else {
    internal::DeadlineTimer::Instance().Add(deadline, state);
  }
  return {ctx, internal::MakeCancel(state)};
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

ContextPtr WithValue(const ContextPtr& parent, std::string key, std::any value) {
  const ContextPtr& p = parent ? parent : Background();
  std::shared_ptr<Context> ctx(new Context(p->state_, p));
  ctx->key_ = std::move(key);
  ctx->value_ = std::move(value);
  return ctx;
}

bool SleepFor(const ContextPtr& ctx, Duration d) {
  const ContextPtr& c = ctx ? ctx : Background();
  // True after the full pause, false when the context ended first.
  return !c->WaitFor(d);
}

}  // namespace cx_common
