/*
 * Runs one thread per job that evens out the job's bandwidth over its workers and sends them the
 * result. AddTask starts the thread in Loop, which alternates Pass with a sleep until the job's
 * context is cancelled. Pass merges the registry's worker lists into the job's records, takes back
 * unused bandwidth, spreads the remainder and sends each grant through allocate. UpdateTask
 * changes just the total, which a pass reads late, at its spreading step. DelTask and the
 * destructor must cancel before they join, since the cancel is what ends a sleeping loop.
 */
#include "lister/internal/service/scheduler/speed_allocator.h"

#include <thread>
#include <utility>
#include <vector>

#include "api/migration_rpc_worker.pb.h"
#include "lister/internal/service/conf/conf.h"
#include "lister/internal/service/models/task/task.h"
#include "api/worker/worker_client.h"

namespace lister::service::scheduler {
namespace {

using cx_logger::Int;
using cx_logger::String;

}  // namespace

// Shared between the job table and the job's own thread, so it outlives its removal from the table
// until the thread is done. The fields set in AddTask before the thread starts are not reassigned
// later, so the loop reads them without a lock.
struct SpeedAllocator::SpeedRecordAdmin {
  cx_common::ContextPtr ctx;
  cx_common::CancelFunc cancel;
  std::string jobId;
  // Atomic because UpdateTask stores it while holding mu_, whereas a pass loads it holding recMu:
  // no common lock orders the two.
  std::atomic<int64_t> jobSpeed{0};
  cx_logger::Logger logger;
  std::mutex recMu;  // held by a pass for its whole run, and by Records
  std::map<std::string, TaskWorkerSpeedRecord> srs;
  std::thread loop;
};

FirstGenOptions ConfiguredFirstGenOptions(cx_logger::Logger logger, cx_common::ClockPtr clock) {
  // Built before the logger is moved into the options below; the other way round it would get a
  // moved-from logger.
  SpeedLimitFunc limit = ConfiguredSpeedLimit(logger);
  FirstGenOptions o{.logger = std::move(logger), .clock = std::move(clock), .bounds = ConfiguredGrantBounds(),
                    .speedLimit = std::move(limit)};
  // A zero or negative setting leaves the default of 60 seconds, so the loop doesn't run its
  // passes back to back.
  if (conf::ListerConfig.GlobalConf.SpeedInterval > 0) o.SpeedInterval = conf::ListerConfig.GlobalConf.SpeedInterval;
  return o;
}

// Succeeds only when a client was found and its call went through. Every failure is logged here
// with the speed really sent, after the clamp to 0, so callers need only look at success or
// failure.
cx_common::Status allocate(WorkerAdmin& registry, const cx_common::ContextPtr& ctx, const std::string& jobId,
                           const std::string& addr, int64_t speed, const cx_logger::Logger& logger) {
  api::SpeedAllocateRequest req;
  req.set_taskid(jobId);
  req.set_speedallocate(speed < 0 ? 0 : speed);
  auto fail = [&](const cx_common::Error& e) {
    logger.Error("SpeedAllocate error",
                 {cx_logger::ErrorField(e), cx_logger::Object("req", {String("TaskId", jobId), Int("SpeedAllocate", req.speedallocate()),
                                                                      String("addr", addr)})});
    return cx_common::Fail(e);
  };
  auto client = registry.GetWorkerClientByAddr(addr);
  // A missing client counts as a failed push like a failed call, so in a pass it moves the
  // worker's record towards removal in the same way.
  if (client == nullptr) return fail(cx_common::Error(cx_common::ErrorKind::kUnavailable, "no client for worker " + addr));
  auto resp = client->SpeedAllocate(ctx, req);
  if (!resp) return fail(resp.error());
  return cx_common::Ok();
}

SpeedAllocator::SpeedAllocator(std::shared_ptr<WorkerAdmin> registry, FirstGenOptions options)
    : registry_(std::move(registry)), options_(std::move(options)), clock_(cx_common::OrSystemClock(options_.clock)) {
  // Fills the gap once, so AddTask and UpdateTask can call speedLimit without a check.
  if (!options_.speedLimit) options_.speedLimit = ConfiguredSpeedLimit(options_.logger);
}

SpeedAllocator::~SpeedAllocator() {
  std::unordered_map<std::string, std::shared_ptr<SpeedRecordAdmin>> jobs;
  {
    std::lock_guard lock(mu_);
    // Empties the table under the lock but joins outside it, so a caller of Records is not held up
    // by loops winding down.
    jobs.swap(jobSpeedAdmin_);
  }
  // All loops are cancelled before the first join, so they wind down side by side and the wait is
  // that of the slowest, not the sum of them all.
  for (auto& [id, job] : jobs) job->cancel();
  for (auto& [id, job] : jobs) {
    if (job->loop.joinable()) job->loop.join();
  }
}

void SpeedAllocator::AddTask(const std::shared_ptr<models::task::Task>& task) {
  if (!task) return;
  const std::string id = task->Id();
  std::lock_guard lock(mu_);
  if (jobSpeedAdmin_.contains(id)) return;
  auto job = std::make_shared<SpeedRecordAdmin>();
  std::tie(job->ctx, job->cancel) = cx_common::WithCancel(cx_common::Background());
  job->jobId = id;
  // Set before the thread starts, because the first pass runs at once and divides this total.
  job->jobSpeed.store(options_.speedLimit(*task));
  job->logger = options_.logger.With({String("speedAdmin", "speedAdmin"), String("jobId", id)});
  options_.logger.Debug("addJobSpeedAdmin", {String("task.Id", id)});
  // The lambda holds its own reference to the job but a bare this, which is why the loop has to be
  // joined before the allocator goes away. Starting it with mu_ held is fine, as neither Loop nor
  // Pass takes mu_.
  job->loop = std::thread([this, job] { Loop(job); });
  jobSpeedAdmin_.emplace(id, std::move(job));
}

// Does not wake the loop. The new total counts from the next time a pass reaches its step 4, which
// may be in a pass already running.
void SpeedAllocator::UpdateTask(const std::shared_ptr<models::task::Task>& task) {
  if (!task) return;
  std::lock_guard lock(mu_);
  auto it = jobSpeedAdmin_.find(task->Id());
  if (it != jobSpeedAdmin_.end()) it->second->jobSpeed.store(options_.speedLimit(*task));
}

void SpeedAllocator::DelTask(const std::string& taskId) {
  std::shared_ptr<SpeedRecordAdmin> job;
  {
    std::lock_guard lock(mu_);
    auto it = jobSpeedAdmin_.find(taskId);
    if (it == jobSpeedAdmin_.end()) {
      options_.logger.Debug("DelTask No admin", {String("taskId", taskId)});
      return;
    }
    // Taken out of the table first, so that Records no longer finds the job and the join below can
    // run without mu_. A new AddTask for the same id may then start a fresh loop while the old one
    // is still ending.
    job = std::move(it->second);
    jobSpeedAdmin_.erase(it);
    options_.logger.Debug("DelTask admin", {String("taskId", taskId)});
  }
  job->logger.Info("job SpeedRecordAdmin exit");
  job->cancel();
  // Outside our mutex: a pass may still be finishing a push, which ends with the job's context.
  if (job->loop.joinable() && job->loop.get_id() != std::this_thread::get_id()) job->loop.join();
}

std::optional<std::map<std::string, TaskWorkerSpeedRecord>> SpeedAllocator::Records(const std::string& jobId) const {
  std::shared_ptr<SpeedRecordAdmin> job;
  {
    std::lock_guard lock(mu_);
    auto it = jobSpeedAdmin_.find(jobId);
    if (it == jobSpeedAdmin_.end()) return std::nullopt;
    job = it->second;
  }
  // mu_ is released by now, so waiting here for a long pass blocks this caller but not the job
  // table. The shared pointer keeps the records alive if DelTask runs in between.
  std::lock_guard lock(job->recMu);
  return job->srs;
}

void SpeedAllocator::Loop(const std::shared_ptr<SpeedRecordAdmin>& job) {
  while (true) {
    // Catches a cancel that came while the last pass was still pushing, before another pass
    // begins.
    if (job->ctx->Done()) {
      job->logger.Info("job ctx cancel");
      return;
    }
    Pass(*job);
    // The interval starts when a pass ends, so passes of one job do not overlap and their period
    // is the interval plus the length of a pass.
    if (!clock_->SleepFor(job->ctx, std::chrono::seconds(options_.SpeedInterval))) {
      job->logger.Info("job ctx cancel");
      return;
    }
  }
}

void SpeedAllocator::Pass(SpeedRecordAdmin& job) {
  std::lock_guard lock(job.recMu);
  auto& srs = job.srs;
  const std::string& jobId = job.jobId;
  const int64_t now = UnixSeconds(clock_->WallNow());
  auto push = [&](const std::string& addr, int64_t speed) {
    return allocate(*registry_, job.ctx, jobId, addr, speed, job.logger).has_value();
  };
  job.logger.Debug("SpeedRecordAdmin Start");

  // 1. Available workers, each with its own figures for this job.
  const std::vector<WorkerSnapshot> aWorkers = registry_->AvailableWorkers();
  // Points into aWorkers and naWorkers, which stay unchanged until the pass returns. Step 3 uses
  // it to find out whether a worker has frags of this job.
  std::map<std::string, const WorkerSnapshot*> known;
  for (const WorkerSnapshot& w : aWorkers) {
    const std::string addr = w.Addr();
    known[addr] = &w;
    auto entry = w.TaskInfo.find(jobId);
    auto rit = srs.find(addr);
    if (entry != w.TaskInfo.end() && rit != srs.end()) {
      TaskWorkerSpeedRecord& r = rit->second;
      // A push failed earlier, so the same grant is tried once more: success puts the record back
      // in step, a second failure removes it.
      if (r.State == SpeedState::PreClean) {
        if (push(addr, r.SpeedAllocated)) {
          r.State = SpeedState::Normal;
        } else {
          srs.erase(rit);
        }
      } else if (entry->second.LastHeart > r.LastHeart) {
        r.SpeedInUse = entry->second.SpeedInUse;
        r.SpeedAllocated = entry->second.SpeedAllocated;
        r.LastHeart = entry->second.LastHeart;
      }
    } else if (entry != w.TaskInfo.end()) {
      srs[addr] = TaskWorkerSpeedRecord{.State = SpeedState::Normal,
                                        .WorkerAddr = addr,
                                        .SpeedAllocated = entry->second.SpeedAllocated,
                                        .SpeedInUse = entry->second.SpeedInUse,
                                        .LastHeart = entry->second.LastHeart};
    } else if (rit != srs.end()) {
      rit->second.State = SpeedState::Normal;
    } else {
      // A worker without any figures for the job starts at 0, so that step 4 counts it and gives
      // it a share.
      srs[addr] = TaskWorkerSpeedRecord{.State = SpeedState::Normal, .WorkerAddr = addr, .LastHeart = now};
    }
  }
  job.logger.Debug("aWorkers", {Int("n", static_cast<int64_t>(aWorkers.size()))});

  // 2. Unavailable workers: each is pushed what it holds; two failures in a row drop its record.
  const std::vector<WorkerSnapshot> naWorkers = registry_->NotAvailableWorkers();
  for (const WorkerSnapshot& w : naWorkers) {
    const std::string addr = w.Addr();
    known[addr] = &w;
    auto rit = srs.find(addr);
    if (rit != srs.end()) {
      TaskWorkerSpeedRecord& r = rit->second;
      const bool ok = push(addr, r.SpeedAllocated);
      // Reports up to this moment no longer override the record should the worker become available
      // again.
      r.LastHeart = now;
      if (r.State == SpeedState::PreClean) {
        if (!ok) {
          // The erase ends the life of r, so the loop has to move on without touching it.
          srs.erase(rit);
          continue;
        }
        r.State = SpeedState::Normal;
        // Sets use equal to grant, a ratio of 1, so step 3 does not cut a worker that has just
        // become reachable again.
        r.SpeedInUse = r.SpeedAllocated;
      } else if (!ok) {
        r.State = SpeedState::PreClean;
        r.SpeedInUse = r.SpeedAllocated;
      }
      continue;
    }
    auto entry = w.TaskInfo.find(jobId);
    if (entry == w.TaskInfo.end()) continue;
    const bool ok = push(addr, entry->second.SpeedAllocated);
    srs[addr] = TaskWorkerSpeedRecord{.State = ok ? SpeedState::Normal : SpeedState::PreClean,
                                      .WorkerAddr = addr,
                                      .SpeedAllocated = entry->second.SpeedAllocated,
                                      .SpeedInUse = entry->second.SpeedInUse,
                                      .LastHeart = entry->second.LastHeart};
  }
  job.logger.Debug("naWorkers", {Int("n", static_cast<int64_t>(naWorkers.size()))});

  // 3. Sum what is held; a worker using well under its grant is brought down to its use first.
  int64_t allocated = 0;
  int64_t normal = 0;
  for (auto& [addr, r] : srs) {
    // The worker may still run at this speed, so its grant stays in the sum, but it takes no part
    // in the spreading.
    if (r.State == SpeedState::PreClean) {
      allocated += r.SpeedAllocated;
      continue;
    }
    // A use of 10M out of 50M gives 0.2 and is cut to 10M; 40M out of 50M gives exactly 0.8 and
    // stays. A new record has 0 / 0, which is NaN in floating point and compares false, so it is
    // not pushed here.
    if (static_cast<double>(r.SpeedInUse) / static_cast<double>(r.SpeedAllocated) < 0.8) {
      if (!push(addr, r.SpeedInUse)) {
        r.State = SpeedState::PreClean;
      } else {
        r.SpeedAllocated = r.SpeedInUse;
        auto w = known.find(addr);
        if (w != known.end()) {
          auto entry = w->second->TaskInfo.find(jobId);
          // A worker with frags in flight is counted with at least one SpeedPodUnit. With a unit
          // of 10M, a use of 4M is pushed as 4M but recorded as 10M, and step 4 starts from the
          // 10M.
          if (entry != w->second->TaskInfo.end() && !entry->second.FragSet.empty() &&
              r.SpeedAllocated < options_.bounds.SpeedPodUnit) {
            r.SpeedAllocated = options_.bounds.SpeedPodUnit;
          }
        }
      }
    }
    allocated += r.SpeedAllocated;
    ++normal;
  }
  job.logger.Debug("allocated", {Int("allocated", allocated), Int("normal", normal)});

  // 4. Spread the difference to the job's total evenly over the records in step, and push them.
  if (normal == 0) return;
  const int64_t jobSpeed = job.jobSpeed.load();
  // Pointers into the map's nodes, valid because nothing is inserted or erased from here to the
  // end of the pass.
  std::vector<TaskWorkerSpeedRecord*> inStep;
  for (auto& [addr, r] : srs) {
    if (r.State == SpeedState::Normal) inStep.push_back(&r);
  }
  if (allocated > jobSpeed) {
    // A record smaller than the average stops at 0: 100M and 20M held against a total of 60M give
    // an average of 30M and leave 70M and 0.
    const int64_t avg = (allocated - jobSpeed) / normal;
    for (auto* r : inStep) r->SpeedAllocated = std::max<int64_t>(r->SpeedAllocated - avg, 0);
  } else {
    // With 10M and 50M held and a total of 100M, the average is 20M and the grants become 30M and
    // 70M. The remainder of the integer division is not handed out.
    const int64_t avg = (jobSpeed - allocated) / normal;
    for (auto* r : inStep) r->SpeedAllocated += avg;
  }
  // One thread per push, so a slow worker does not delay the grants of the others. Each thread
  // writes to its own record alone.
  std::vector<std::thread> pushes;
  pushes.reserve(inStep.size());
  for (auto* r : inStep) {
    pushes.emplace_back([&push, r] {
      // The record keeps the new grant although the worker did not confirm it; that figure is what
      // the next pass tries again.
      if (!push(r->WorkerAddr, r->SpeedAllocated)) r->State = SpeedState::PreClean;
    });
  }
  // The threads use push and the records by reference, so all must end before this function
  // returns and recMu is released.
  for (auto& t : pushes) t.join();
  job.logger.Debug("afterAllocated", {Int("jobSpeed", jobSpeed)});
}

}  // namespace lister::service::scheduler
