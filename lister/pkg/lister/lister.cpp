/*
 * Implements the batching, retry logging and concurrent running that listers share. Batcher
 * gathers objects into one reused Result, passes it to the handler when a limit is reached or the
 * source ends, and clears it afterwards. ConcurList runs one List call per prefix on a worker pool
 * and collects the outcomes through a queue held in shared state. If it returns early on an error,
 * it gives the pool to a background reaper thread, so tasks may outlive the call and must own or
 * share whatever they use.
 */
#include "lister/pkg/lister/lister.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "framework/cx_common/recover.h"
#include "framework/cx_common/saturate.h"
#include "framework/cx_common/worker_pool.h"

namespace lister::lister {


void Result::Rest() {
  Marker.clear();
  IsTruncated = false;
  Size = 0;
  Num = 0;
  Contents = {};
  TotalNum = 0;
  Skip = 0;
}

// `b` must be the later batch, because its marker replaces this one. TaskId and Prefix stay as
// they are. The size stops at the integer limit instead of wrapping.
void Result::Combine(const Result& b) {
  Marker = b.Marker;
  IsTruncated = b.IsTruncated;
  Size = cx_common::SaturatingAdd(Size, b.Size);
  Num += b.Num;
  TotalNum += b.TotalNum;
  Skip += b.Skip;
  Contents.insert(Contents.end(), b.Contents.begin(), b.Contents.end());
}

// An empty std::function in the list is passed over, and an empty list keeps the object.
bool FilterObject(const Content& object, const std::vector<ObjectFilter>& filters) {
  for (const auto& f : filters) {
    if (f && !f(object)) return false;
  }
  return true;
}

// These errors are function-local statics, built on first use, so they can be used during static
// initialisation in any order.
const cx_common::Error& FileEmpty() {
  static const cx_common::Error e("file Content-Length=0");
  return e;
}
const cx_common::Error& ErrHeadUrlListFileForbidden() {
  static const cx_common::Error e("Head url list file error: 403 Forbidden");
  return e;
}
const cx_common::Error& ErrInvalidURLEmptyLine() {
  static const cx_common::Error e("invalid URL, empty line");
  return e;
}

// ---- Batcher ---------------------------------------------------------------------------------

Batcher::Batcher(const ListArgs& args, std::string prefix, bool skipFills) : args_(args), skipFills_(skipFills) {
  result_.TaskId = args.taskId;
  result_.Prefix = std::move(prefix);
}

// Returns whether the batch is now full. Limits are tested after the object is added, so a batch
// can exceed fragMaxSize by part of its last object: with a limit of 100, sizes 60 and 50 go out
// together as 110. A limit of 0 is met at once, so the batch goes out after each object.
bool Batcher::Offer(ContentPtr object) {
  if (!FilterObject(*object, args_.filters)) {
    ++result_.Skip;
  } else {
    ++result_.Num;
    result_.Size = cx_common::SaturatingAdd(result_.Size, object->Size);
    result_.Contents.push_back(std::move(object));
  }
  return result_.Num >= args_.fragFileNum || result_.Size >= args_.fragMaxSize ||
         (skipFills_ && result_.Skip >= args_.fragFileNum);
}

cx_common::Status Batcher::Add(ContentPtr object, std::string_view marker) {
  if (Offer(std::move(object))) return HandOver(std::string(marker), false);
  return cx_common::Ok();
}

cx_common::Status Batcher::Add(ContentPtr object, const std::function<std::string()>& marker) {
  if (Offer(std::move(object))) return HandOver(marker(), false);
  return cx_common::Ok();
}

cx_common::Status Batcher::Finish(std::string_view marker, bool logFinished) {
  if (logFinished) args_.logger.Info("listing objects finished");
  // A listing whose last object filled a batch has nothing pending here, so no empty batch follows
  // it.
  if (!result_.Contents.empty() || (skipFills_ && result_.Skip > 0)) return HandOver(std::string(marker), true);
  return cx_common::Ok();
}

// The batch is cleared whether the handler accepts or refuses it, and also when no handler is set.
// Clearing also puts Contents back in a known state after a handler has moved it out.
cx_common::Status Batcher::HandOver(std::string marker, bool last) {
  result_.Marker = std::move(marker);
  if (args_.handler) {
    if (auto st = args_.handler(args_.taskId, result_); !st) {
      args_.logger.Error(last ? "result handler error (last batch)" : "result handler error",
                         {cx_logger::ErrorField(st.error()), cx_logger::Int("retry", retryShown_)});
      result_.Rest();
      return st;
    }
  }
  result_.Rest();
  return cx_common::Ok();
}

// ---- retries -------------------------------------------------------------------------------

cx_common::RetryPolicy ListingRetry(int max, std::chrono::milliseconds pause) {
  // A `max` of 0 or less still gives one try.
  return cx_common::RetryPolicy::Fixed(std::max(max, 1), pause);
}

void LogFailedTry(const cx_logger::Logger& logger, std::string_view what, const cx_common::Error& error, int left) {
  logger.Error(what, {cx_logger::ErrorField(error), cx_logger::Int("retry", left)});
  if (left <= 0) logger.Error("max retry limit reached", {cx_logger::ErrorField(error)});
}

bool CheckCanceled(const cx_common::ContextPtr& ctx, const cx_logger::Logger& logger) {
  // A null context counts as one that never ends.
  if (!ctx || !ctx->Done()) return false;
  logger.Info("listing objects canceled");
  return true;
}

void LogStart(const cx_logger::Logger& logger, int64_t fragFileNum, int64_t fragMaxSize) {
  logger.Info("start listing objects", {cx_logger::Int("fragFileNum", fragFileNum), cx_logger::Int("fragMaxSize", fragMaxSize)});
}

// ---- ConcurList ------------------------------------------------------------------------------

namespace {

// Joins the pools of concurrent listings that returned at a first error while other prefixes
// were still being listed. A pool is never destroyed by one of its own workers, and no caller
// waits for the slow prefixes it has given up on.
class PoolReaper {
 public:
  PoolReaper() : thread_([this](std::stop_token stop) { Run(stop); }) {}
  ~PoolReaper() {
    {
      // Requesting the stop under the lock keeps it from falling between the waiting thread's
      // check of its predicate and its sleep, where the notification would be lost.
      std::lock_guard lock(mu_);
      thread_.request_stop();
    }
    cv_.notify_all();
  }

  void Release(std::unique_ptr<cx_common::WorkerPool> pool) {
    {
      std::lock_guard lock(mu_);
      pools_.push_back(std::move(pool));
    }
    cv_.notify_all();
  }

 private:
  void Run(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !pools_.empty() || stop.stop_requested(); });
      // Reached with an empty queue only after a stop request. Pools still queued at that point
      // are joined first, so destroying the reaper waits for their tasks.
      if (pools_.empty()) return;
      auto pool = std::move(pools_.front());
      pools_.pop_front();
      // Joining a pool can take as long as its slowest listing. Without the unlock, Release would
      // block for that time, and with it the caller that is returning an error.
      lock.unlock();
      pool.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<cx_common::WorkerPool>> pools_;
  std::jthread thread_;  // last: starts once the members it uses exist, joined first
};

PoolReaper& Reaper() {
  // Created at the first failed concurrent listing and destroyed at normal program exit, which
  // waits for any listing still running in a released pool.
  static PoolReaper reaper;
  return reaper;
}

}  // namespace

cx_common::Status ConcurList(const cx_common::ContextPtr& ctx, const std::string& taskId, const std::string& srcPrefix,
                             const std::map<std::string, std::string>& prefixMap, const ResultHandler& handler,
                             std::shared_ptr<FileLister> fl, const cx_logger::Logger& logger,
                             const std::vector<ObjectFilter>& filters, const std::function<ListLimits()>& limits) {
  logger.Info("start concurrent listing tasks", {cx_logger::Int("cnt", static_cast<int64_t>(prefixMap.size()))});
  if (prefixMap.empty()) return cx_common::Ok();
  // Without a `limits` function both limits are 0, which Batcher treats as full after each object.
  const ListLimits l = limits ? limits() : ListLimits{};

  // Room for one result per prefix: a task that finishes after the caller returned still
  // delivers without waiting, and its result goes with the state.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<cx_common::Status> results;
  };
  // Shared by the tasks as well as this call, since a task can deliver after the call has
  // returned.
  auto state = std::make_shared<State>();
  // The first failure stops handing further prefixes to the pool; those already running go on
  // until their List returns, as the caller cancels them through ctx.
  auto [feed, stopFeeding] = cx_common::WithCancel(ctx ? ctx : cx_common::Background());
  // 3 prefixes get 3 workers and 100 get 64. The empty map was handled above, so the count is at
  // least 1.
  auto pool = std::make_unique<cx_common::WorkerPool>(std::min(prefixMap.size(), kMaxListingTasks), "listing");

  size_t submitted = 0;
  for (const auto& [prefix, marker] : prefixMap) {
    // Carries the caller's ctx and not `feed`, so one prefix's failure doesn't cancel the others.
    // The shared pointer keeps the arguments alive for the task, as a Batcher holds only a
    // reference to them.
    auto args = std::make_shared<ListArgs>(ListArgs{ctx, taskId, srcPrefix, prefix, marker, l.fragFileNum,
                                                    l.fragMaxSize, handler, logger, filters});
    auto task = [state, args, fl, stop = stopFeeding] {
      cx_common::Status st = cx_common::Fail("listing task crashed");
      if (!cx_common::RunWithRecover("listing " + args->prefix, [&] { st = fl->List(*args); })) {
        st = cx_common::Fail("listing task of prefix \"" + args->prefix + "\" crashed");
      }
      // Stops the feed before delivering the result: the submitting loop may still be waiting for
      // a free worker and doesn't read results until it ends.
      if (!st) stop();
      {
        std::lock_guard lock(state->mu);
        state->results.push_back(std::move(st));
      }
      state->cv.notify_all();
    };
    if (!pool->Submit(feed, std::move(task))) break;
    ++submitted;
  }
  // Waits for exactly as many results as tasks were accepted, in order of arrival rather than of
  // prefix. A failure that cut the submitting short is among them, so it is returned here and not
  // as the feed's cancellation.
  for (size_t taken = 0; taken < submitted; ++taken) {
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return !state->results.empty(); });
    cx_common::Status st = std::move(state->results.front());
    state->results.pop_front();
    if (!st) {
      lock.unlock();
      // The tasks still running keep their workers; the reaper joins them when they end.
      Reaper().Release(std::move(pool));
      return st;
    }
  }
  pool.reset();  // every task has delivered: joining its worker is immediate
  stopFeeding();
  // The caller's context ended before every prefix was started.
  if (submitted < prefixMap.size()) return feed->Err();
  return cx_common::Ok();
}

}  // namespace lister::lister
