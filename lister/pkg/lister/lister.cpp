#include "lister/pkg/lister/lister.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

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

void Result::Combine(const Result& b) {
  Marker = b.Marker;
  IsTruncated = b.IsTruncated;
  Size += b.Size;
  Num += b.Num;
  TotalNum += b.TotalNum;
  Skip += b.Skip;
  Contents.insert(Contents.end(), b.Contents.begin(), b.Contents.end());
}

bool FilterObject(const Content& object, const std::vector<ObjectFilter>& filters) {
  for (const auto& f : filters) {
    if (f && !f(object)) return false;
  }
  return true;
}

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

bool Batcher::Offer(ContentPtr object) {
  if (!FilterObject(*object, args_.filters)) {
    ++result_.Skip;
  } else {
    ++result_.Num;
    result_.Size += object->Size;
    result_.Contents.push_back(std::move(object));
  }
  return result_.Num >= args_.fragFileNum || result_.Size >= args_.fragMaxSize ||
         (skipFills_ && result_.Skip >= args_.fragFileNum);
}

void Batcher::Add(ContentPtr object, std::string_view marker) {
  if (Offer(std::move(object))) HandOver(std::string(marker), false);
}

void Batcher::Add(ContentPtr object, const std::function<std::string()>& marker) {
  if (Offer(std::move(object))) HandOver(marker(), false);
}

void Batcher::Finish(std::string_view marker, bool logFinished) {
  if (logFinished) args_.logger.Info("listing objects finished");
  if (!result_.Contents.empty() || (skipFills_ && result_.Skip > 0)) HandOver(std::string(marker), true);
}

void Batcher::HandOver(std::string marker, bool last) {
  result_.Marker = std::move(marker);
  if (args_.handler) {
    if (auto st = args_.handler(args_.taskId, result_); !st) {
      // The batch is not offered again: the listing goes on, and its marker still moves past it.
      args_.logger.Error(last ? "result handler error (last batch)" : "result handler error",
                         {cx_logger::ErrorField(st.error()), cx_logger::Int("retry", retryShown_)});
    }
  }
  result_.Rest();
}

// ---- RetryBudget -----------------------------------------------------------------------------

RetryBudget::RetryBudget(int max, std::chrono::milliseconds pause, bool restore, cx_common::Clock* clock)
    : max_(max), pause_(pause), restore_(restore), clock_(clock ? *clock : cx_common::SystemClock()), remaining_(max) {}

bool RetryBudget::Failed(const cx_common::ContextPtr& ctx, const cx_logger::Logger& logger, std::string_view what,
                         const cx_common::Error& error) {
  --remaining_;
  logger.Error(what, {cx_logger::ErrorField(error), cx_logger::Int("retry", remaining_)});
  if (remaining_ <= 0) {
    logger.Error("max retry limit reached", {cx_logger::ErrorField(error)});
    return false;
  }
  if (pause_.count() > 0) clock_.SleepFor(ctx, pause_);
  return true;
}

void RetryBudget::Succeeded() {
  if (restore_) remaining_ = max_;
}

bool CheckCanceled(const cx_common::ContextPtr& ctx, const cx_logger::Logger& logger) {
  if (!ctx || !ctx->Done()) return false;
  logger.Info("listing objects canceled");
  return true;
}

void LogStart(const cx_logger::Logger& logger, int64_t fragFileNum, int64_t fragMaxSize) {
  logger.Info("start listing objects", {cx_logger::Int("fragFileNum", fragFileNum), cx_logger::Int("fragMaxSize", fragMaxSize)});
}

// ---- ConcurList ------------------------------------------------------------------------------

cx_common::Status ConcurList(const cx_common::ContextPtr& ctx, const std::string& taskId, const std::string& srcPrefix,
                             const std::map<std::string, std::string>& prefixMap, const ResultHandler& handler,
                             std::shared_ptr<FileLister> fl, const cx_logger::Logger& logger,
                             const std::vector<ObjectFilter>& filters, const std::function<ListLimits()>& limits) {
  // Room for one result per prefix: a task that finishes after the caller returned still
  // delivers without waiting, and its result goes with the queue.
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<cx_common::Status> results;
  };
  auto queue = std::make_shared<Queue>();
  logger.Info("start concurrent listing tasks", {cx_logger::Int("cnt", static_cast<int64_t>(prefixMap.size()))});
  if (prefixMap.empty()) return cx_common::Ok();
  const ListLimits l = limits ? limits() : ListLimits{};
  for (const auto& [prefix, marker] : prefixMap) {
    auto args = std::make_shared<ListArgs>(ListArgs{ctx, taskId, srcPrefix, prefix, marker, l.fragFileNum,
                                                    l.fragMaxSize, handler, logger, filters});
    std::thread([queue, args, fl] {
      cx_common::Status st = cx_common::Fail("listing task crashed");
      try {
        st = fl->List(*args);
      } catch (const std::exception& e) {
        st = cx_common::Fail(std::string("listing task crashed: ") + e.what());
      } catch (...) {
      }
      {
        std::lock_guard lock(queue->mu);
        queue->results.push_back(std::move(st));
      }
      queue->cv.notify_all();
    }).detach();
  }
  for (size_t taken = 0; taken < prefixMap.size(); ++taken) {
    std::unique_lock lock(queue->mu);
    queue->cv.wait(lock, [&] { return !queue->results.empty(); });
    cx_common::Status st = std::move(queue->results.front());
    queue->results.pop_front();
    if (!st) return st;
  }
  return cx_common::Ok();
}

}  // namespace lister::lister
