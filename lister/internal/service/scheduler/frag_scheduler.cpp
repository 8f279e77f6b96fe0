#include "lister/internal/service/scheduler/frag_scheduler.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <optional>
#include <thread>
#include <utility>

#include "api/migrate_rpc_lister.pb.h"
#include "framework/cx_common/priority_queue.h"
#include "framework/cx_common/recover.h"
#include "framework/cx_common/saturate.h"
#include "framework/cx_logger/applog.h"
#include "lister/internal/service/conf/conf.h"
#include "lister/internal/service/models/task/task.h"
#include "lister/internal/service/scheduler/speed_allocator.h"
#include "lister/internal/service/scheduler/speed_allocator_v2.h"
#include "lister/internal/service/scheduler/worker_group.h"

namespace lister::service::scheduler {

using cx_common::ErrorKind;
using cx_common::Fail;
using cx_logger::Int;
using cx_logger::String;

models::FragPtr CopyFrag(const models::Frag& frag) {
  auto base = std::make_shared<models::FragBaseInfo>();
  base->TaskId = frag.BaseInfo->TaskId;
  base->FragId = frag.BaseInfo->FragId;
  base->Files.reserve(frag.BaseInfo->Files.size());
  for (const auto& f : frag.BaseInfo->Files) {
    if (!f) continue;
    auto file = std::make_shared<api::File>();
    file->set_fullpath(f->fullpath());
    file->set_size(f->size());
    file->set_failedreason(f->failedreason());
    file->set_uploadid(f->uploadid());
    file->set_srcetag(f->srcetag());
    base->Files.push_back(std::move(file));
  }
  auto copy = std::make_shared<models::Frag>(std::move(base));
  if (auto t = frag.RuntimeInfo.FirstHeart.Load()) copy->RuntimeInfo.FirstHeart.Store(*t);
  if (auto t = frag.RuntimeInfo.LastHeart.Load()) copy->RuntimeInfo.LastHeart.Store(*t);
  copy->RuntimeInfo.Retry.store(frag.RuntimeInfo.Retry.load());
  copy->Over.store(frag.Over.load());
  return copy;
}

namespace {

// Every queued frag has the same priority, so frags leave in the order the queue's heap gives
// equal entries: the first queued first, then the newest still waiting.
constexpr double kFragPriority = 1.0;


std::shared_ptr<api::Frag> ToWire(const models::Frag& frag) {
  auto out = std::make_shared<api::Frag>();
  out->set_taskid(frag.BaseInfo->TaskId);
  out->set_fragid(frag.BaseInfo->FragId);
  out->set_retrynum(frag.RuntimeInfo.Retry.load());
  int64_t scan = 0;
  for (const auto& f : frag.BaseInfo->Files) {
    api::SendFile* s = out->add_files();
    s->set_path(f->fullpath());
    s->set_size(f->size());
    s->set_uploadid(f->uploadid());
    // The version listed, and beside an upload id the version whose parts that upload holds.
    s->set_srcetag(f->srcetag());
    // A listing that reports absurd sizes must not wrap the sum into a negative figure.
    scan = cx_common::SaturatingAdd(scan, f->size());
  }
  out->set_scansize(scan);
  return out;
}

cx_common::ContextPtr OrBackground(const cx_common::ContextPtr& ctx) {
  return ctx ? ctx : cx_common::Background();
}

}  // namespace

// One job's queue. Its mutex orders the fullness test with the insertion and the removal with
// both, so a queue never holds more than the limit and a waiting commit learns of a pull or of
// the job's removal at once.
class FragAndSpeedScheduler::queueAdmin {
 public:
  explicit queueAdmin(const cx_common::ContextPtr& parent) {
    std::tie(ctx, cancel) = cx_common::WithCancel(OrBackground(parent));
  }

  // Wakes every waiting commit (removal, or the end of a commit's context).
  void WakeAll() {
    { std::lock_guard lock(mu); }
    cv.notify_all();
  }

  cx_common::PriorityQueue<models::FragPtr> q;
  cx_common::ContextPtr ctx;  // ended when the queue is removed; nothing waits on it
  cx_common::CancelFunc cancel;
  std::mutex mu;
  std::condition_variable cv;  // a frag left the queue, or the queue was removed
  bool removed = false;        // under mu
};

FragAndSpeedScheduler::FragAndSpeedScheduler(Options options) : opts_(std::move(options)) {}

FragAndSpeedScheduler::~FragAndSpeedScheduler() {
  // Commits still waiting end as for a removed job.
  for (auto& [id, q] : pQueue_) {
    {
      std::lock_guard lock(q->mu);
      q->removed = true;
    }
    q->cv.notify_all();
    q->cancel();
  }
}

std::shared_ptr<FragAndSpeedScheduler::queueAdmin> FragAndSpeedScheduler::QueueOf(const std::string& jobId) const {
  std::lock_guard lock(mu_);
  auto it = pQueue_.find(jobId);
  return it == pQueue_.end() ? nullptr : it->second;
}

TaskPtr FragAndSpeedScheduler::RegisteredTask(const std::string& jobId) const {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(jobId);
  return it == tasks_.end() ? nullptr : it->second;
}

void FragAndSpeedScheduler::addTask(const cx_common::ContextPtr& ctx, const TaskPtr& task) {
  const std::string id = task->Id();
  {
    std::lock_guard lock(mu_);
    if (!pQueue_.contains(id)) pQueue_.emplace(id, std::make_shared<queueAdmin>(ctx));
    tasks_[id] = task;
  }
  if (opts_.sa) opts_.sa->AddTask(task);
}

void FragAndSpeedScheduler::updateTask(const cx_common::ContextPtr&, const TaskPtr& task) {
  {
    std::lock_guard lock(mu_);
    tasks_[task->Id()] = task;
  }
  if (opts_.sa) opts_.sa->UpdateTask(task);
}

void FragAndSpeedScheduler::delTask(const cx_common::ContextPtr&, const std::string& jobId) {
  std::shared_ptr<queueAdmin> q;
  {
    std::lock_guard lock(mu_);
    tasks_.erase(jobId);
    if (auto it = pQueue_.find(jobId); it != pQueue_.end()) {
      q = std::move(it->second);
      pQueue_.erase(it);
    }
  }
  if (q) {
    {
      std::lock_guard lock(q->mu);
      q->removed = true;
      q->q.Clear();
    }
    q->cv.notify_all();
    q->cancel();
  }
  if (opts_.sa) opts_.sa->DelTask(jobId);
  opts_.logger.Debug("delTask", {String("taskId", jobId)});
}

cx_common::Status FragAndSpeedScheduler::commitFrag(const cx_common::ContextPtr& ctx, const models::Frag& frag) {
  if (!frag.BaseInfo) return Fail(ErrorKind::kInvalidArgument, "frag without base info");
  models::FragPtr copy = CopyFrag(frag);
  std::shared_ptr<queueAdmin> q = QueueOf(copy->BaseInfo->TaskId);
  if (!q) return Fail(ErrorKind::kNotFound, std::string(kQueueNilText));

  const cx_common::ContextPtr waitCtx = OrBackground(ctx);
  // Registered before the queue's lock is taken: on a context that has ended already the
  // callback runs at once, on this thread.
  const uint64_t wake = waitCtx->AfterDone([q] { q->WakeAll(); });
  const auto limit = static_cast<size_t>(std::max<int64_t>(opts_.maxFragNumInQueue, 1));
  cx_common::Status result = cx_common::Ok();
  {
    std::unique_lock lock(q->mu);
    q->cv.wait(lock, [&] { return q->removed || q->q.Len() < limit || waitCtx->Done(); });
    if (q->removed) {
      result = Fail(ErrorKind::kNotFound, std::string(kQueueNilText));
    } else if (q->q.Len() < limit) {
      q->q.Insert(std::move(copy), kFragPriority);
    } else {
      result = Fail(waitCtx->Err().error());
    }
  }
  (void)waitCtx->StopAfterDone(wake);  // false only when the callback ran, which is harmless
  return result;
}

cx_common::Result<std::shared_ptr<api::Frag>> FragAndSpeedScheduler::ConsumerFragByApi(const cx_common::ContextPtr&,
                                                                                       const std::string& jobId) {
  std::shared_ptr<queueAdmin> q = QueueOf(jobId);
  if (!q) {
    opts_.logger.Info("scheduler queue is nil, no frags to consume", {String("taskId", jobId)});
    return std::shared_ptr<api::Frag>();
  }
  std::optional<cx_common::Result<models::FragPtr>> taken;
  {
    std::lock_guard lock(q->mu);
    if (!q->removed && q->q.Len() > 0) taken = q->q.Pop();
  }
  if (!taken) {
    opts_.logger.Info("scheduler queue is empty, no frags to consume", {String("taskId", jobId)});
    return std::shared_ptr<api::Frag>();
  }
  if (!*taken) {
    opts_.logger.Error("consume frag err", {cx_logger::ErrorField(taken->error()), String("taskId", jobId)});
    return Fail(taken->error());
  }
  // One frag left, so one waiting commit can go on.
  q->cv.notify_one();
  const models::Frag& frag = ***taken;
  // Handed out from here on: a restart no longer queues it at once but waits for its holder's
  // report. Cleared before the worker has the frag, so no result of it can come first.
  if (auto task = RegisteredTask(jobId); task && task->BackupDB() && frag.BaseInfo) {
    if (auto s = models::MarkFragQueued(*task->BackupDB(), frag.BaseInfo->FragId, false); !s) {
      opts_.logger.Warn("failed to clear queued mark", {String("taskId", jobId), Int("fragId", frag.BaseInfo->FragId),
                                                        cx_logger::ErrorField(s.error())});
    }
  }
  return ToWire(frag);
}

std::vector<models::FragPtr> FragAndSpeedScheduler::DumpFrags(const std::string& jobId) {
  std::shared_ptr<queueAdmin> q = QueueOf(jobId);
  if (!q) return {};
  return q->q.DumpItems();
}

namespace {

std::atomic<std::shared_ptr<Scheduler>> process_sch;
std::atomic<std::shared_ptr<WorkGroup>> process_wa;
std::atomic<std::shared_ptr<SpeedAllocatorV2>> process_sa;

// The registry's availability check, running for the life of the process; stopped and joined
// when the process ends so that it never outlives the registry it reads.
class HeartCheckTask {
 public:
  explicit HeartCheckTask(std::shared_ptr<WorkGroup> registry) {
    std::tie(ctx_, cancel_) = cx_common::WithCancel(cx_common::Background());
    thread_ = std::jthread([registry = std::move(registry), ctx = ctx_] {
      cx_common::RunWithRecover([&] { registry->WorkerHeartCheck(ctx); });
    });
  }
  ~HeartCheckTask() { cancel_(); }

 private:
  cx_common::ContextPtr ctx_;
  cx_common::CancelFunc cancel_;
  std::jthread thread_;  // declared last: joined before the context it waits on goes
};

}  // namespace

std::shared_ptr<Scheduler> Sch() { return process_sch.load(); }
std::shared_ptr<WorkGroup> wa() { return process_wa.load(); }
std::shared_ptr<SpeedAllocatorV2> SpeedAdminV2() { return process_sa.load(); }

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    const auto& g = conf::ListerConfig.GlobalConf;
    auto registry = std::make_shared<WorkGroup>(ConfiguredWorkGroupOptions(cx_logger::AppLogger()));
    process_wa.store(registry);
    auto v2 = std::make_shared<SpeedAllocatorV2>(registry, ConfiguredAllocatorOptions(cx_logger::AppLogger()));
    process_sa.store(v2);

    FragAndSpeedScheduler::Options o;
    o.logger = cx_logger::AppLogger();
    o.maxFragNumInQueue = g.MaxFragNumInQueue;
    o.fragInterval = g.FragInterval;
    o.speedInterval = g.SpeedInterval;
    if (g.SpeedVersion != 0) {
      o.sa = v2;
    } else {
      o.sa = std::make_shared<SpeedAllocator>(registry, ConfiguredFirstGenOptions(cx_logger::AppLogger()));
    }
    process_sch.store(std::make_shared<FragAndSpeedScheduler>(std::move(o)));

    static HeartCheckTask heartCheck(registry);
  });
}

}  // namespace lister::service::scheduler
