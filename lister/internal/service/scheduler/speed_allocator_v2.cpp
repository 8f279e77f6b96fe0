/*
 * Answers workers that ask how fast they may go, instead of sending them grants. AddTask,
 * UpdateTask and DelTask keep a table of jobs with their totals, and each job holds a record per
 * worker of the last grant. NextSpeed renews the grant of one job, while ExecutedJobInfo offers a
 * worker the jobs it does not run yet; both compute the figure in AllocateLocked with mu_ held. No
 * thread runs here, so a changed total reaches a worker when it next asks. The configured limit
 * policy and grant bounds are built here too, and the first generation uses them as well.
 */
#include "lister/internal/service/scheduler/speed_allocator_v2.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

#include "api/migrate_rpc_lister.pb.h"
#include "lister/internal/service/conf/conf.h"
#include "lister/internal/service/deal/deal.h"
#include "lister/internal/service/models/task/task.h"

namespace lister::service::scheduler {
namespace {

using cx_logger::Int;
using cx_logger::String;

// ceil(v × f) as a whole number of bits per second.
int64_t ScaleUp(int64_t v, double f) { return static_cast<int64_t>(std::ceil(static_cast<double>(v) * f)); }

// Empty pieces are kept: "a||b" gives "a", "" and "b", and an empty string gives one empty piece.
// An empty piece selects the jobs recorded without a destination region.
std::vector<std::string> SplitRegions(const std::string& regions) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t bar = regions.find('|', start);
    out.push_back(regions.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) return out;
    start = bar + 1;
  }
}

}  // namespace

SpeedLimitFunc ConfiguredSpeedLimit(const cx_logger::Logger& logger) {
  // Held by a shared pointer inside the returned function, so the deal lives as long as that
  // function and its copies use the same object.
  auto deal = std::make_shared<deal::CroServiceDeal>(deal::NEWCroServiceDeal(logger));
  return [deal](const models::task::Task& task) { return deal->GetSpeedLimit(task); };
}

// Settings that are zero or negative are passed over, which leaves the defaults of GrantBounds in
// place.
GrantBounds ConfiguredGrantBounds() {
  const auto& g = conf::ListerConfig.GlobalConf;
  GrantBounds b;
  if (g.SpeedPodUnit > 0) b.SpeedPodUnit = g.SpeedPodUnit;
  if (g.DefaultMaxQuarlSpeed > 0) b.DefaultMaxQuarlSpeed = g.DefaultMaxQuarlSpeed;
  return b;
}

SpeedAllocatorOptions ConfiguredAllocatorOptions(cx_logger::Logger logger, cx_common::ClockPtr clock) {
  // Has to come before the logger is moved into the options.
  SpeedLimitFunc limit = ConfiguredSpeedLimit(logger);
  return SpeedAllocatorOptions{
      .logger = std::move(logger), .clock = std::move(clock), .bounds = ConfiguredGrantBounds(), .speedLimit = std::move(limit)};
}

SpeedAllocatorV2::SpeedAllocatorV2(std::shared_ptr<const WorkerAdmin> registry, SpeedAllocatorOptions options)
    : registry_(std::move(registry)),
      logger_(options.logger.With({String("name", "SpeedAdminV2")})),
      clock_(cx_common::OrSystemClock(std::move(options.clock))),
      bounds_(options.bounds),
      speedLimit_(options.speedLimit ? std::move(options.speedLimit) : ConfiguredSpeedLimit(options.logger)) {}

void SpeedAllocatorV2::AddTask(const std::shared_ptr<models::task::Task>& taskPtr) {
  if (!taskPtr) return;
  const models::task::Task& task = *taskPtr;
  const std::string id = task.Id();
  std::lock_guard lock(mu_);
  // A second AddTask must not replace the record, or the grants already made to its workers would
  // be lost from the sums.
  if (jobSpeedAdmin_.contains(id)) return;
  SpeedRecordAdminV2 rec;
  rec.jobSpeed = speedLimit_(task);
  // Read once, when the job is added; UpdateTask does not refresh it. Without job info or the
  // field, the job is filed under the empty region.
  if (auto job = task.GetJobInfo()) rec.jobDstRegion = job->Text("DstRegion").value_or("");
  rec.jobId = id;
  rec.logger = logger_.With({String("speedAdmin", "speedAdmin"), String("jobId", id)});
  jobSpeedAdmin_.emplace(id, std::move(rec));
  logger_.Debug("addJobSpeedAdmin", {String("task.Id", id)});
}

void SpeedAllocatorV2::UpdateTask(const std::shared_ptr<models::task::Task>& taskPtr) {
  if (!taskPtr) return;
  const models::task::Task& task = *taskPtr;
  const std::string id = task.Id();
  std::lock_guard lock(mu_);
  auto it = jobSpeedAdmin_.find(id);
  // Grants already made stay as they are. After a cut, each worker's figure is brought in line
  // when it next asks.
  if (it != jobSpeedAdmin_.end()) it->second.jobSpeed = speedLimit_(task);
}

void SpeedAllocatorV2::DelTask(const std::string& taskId) {
  std::lock_guard lock(mu_);
  // Logged before the lookup, so the line also appears for a job that is not in the table.
  logger_.Debug("DelTask admin", {String("taskId", taskId)});
  jobSpeedAdmin_.erase(taskId);
}

// Works out and records one worker's next grant for one job. The caller holds mu_ and has checked
// that the worker is available. It sums what the other workers hold, picks a first grant or
// adjusts the last one by how much of it was used, then applies the floor and the cap. An unknown
// job gets 0 and no record.
int64_t SpeedAllocatorV2::AllocateLocked(const std::string& jobId, const std::string& addr, int64_t inUsed,
                                         int64_t workerSpeed, bool isQuarl, const std::string& region) {
  auto jit = jobSpeedAdmin_.find(jobId);
  if (jit == jobSpeedAdmin_.end()) {
    logger_.Warn("noValidJobRecord", {String("jobId", jobId)});
    return 0;
  }
  SpeedRecordAdminV2& job = jit->second;
  const int64_t total = job.jobSpeed;

  int64_t availableWorkerNum = 0;
  int64_t allUsed = 0;
  for (auto& [a, r] : job.srs) {
    if (registry_->Available(a)) {
      ++availableWorkerNum;
      // The asking worker's own grant is left out, so canBeUsed is the most it may hold in all,
      // not what it may gain. With a total of 100M and 60M held by others, it is 40M.
      if (a != addr) allUsed += r.SpeedAllocated;
    } else {
      // Its share goes back to the job's pool until it reports again.
      job.logger.Warn("worker is not available", {String("addr", a)});
      // A grant of 0 also sends the worker down the first-grant path when it asks again, so it
      // doesn't resume at its old speed.
      r.SpeedAllocated = 0;
      r.SpeedInUse = 0;
    }
  }
  // The others can hold more than the total, through the floor or after the total was lowered; the
  // limit then is 0 rather than negative.
  const int64_t canBeUsed = std::max<int64_t>(total - allUsed, 0);
  if (logger_.Enabled(cx_logger::Level::Info)) {
    logger_.Info("allocateDetail", {Int("total", total), Int("inUsed", inUsed), Int("allUsed", allUsed),
                                    Int("canBeUsed", canBeUsed), String("jobId", jobId)});
  }

  // A record made here was not part of the sweep: the asking worker is then not counted.
  auto [rit, created] = job.srs.try_emplace(addr, TaskWorkerSpeedRecordV2{.WorkerAddr = addr, .WorkerRegion = region});
  TaskWorkerSpeedRecordV2& rec = rit->second;
  const int64_t now = UnixSeconds(clock_->WallNow());

  int64_t grant = 0;
  // True for a new record and for one the sweep had set to 0 on an earlier call.
  if (rec.SpeedAllocated == 0) {
    // Dividing by at least 10 keeps the first workers from taking everything. For a total of 100M
    // and 3 workers the first grant is 10M, not 33M; with 20 workers it is 5M, before the floor is
    // applied.
    const int64_t allocatedWorkerNum = std::max<int64_t>(availableWorkerNum, 10);
    const int64_t averageSpeed = total / allocatedWorkerNum;
    grant = std::min(averageSpeed, canBeUsed);
    rec.LastHeart = now;
    if (logger_.Enabled(cx_logger::Level::Info)) {
      logger_.Info("firstAllocateSpeed", {String("jobId", jobId), Int("availableWorkerNum", availableWorkerNum),
                                          Int("allocatedWorkerNum", allocatedWorkerNum), Int("total", total),
                                          Int("averageSpeed", averageSpeed), Int("canBeUsed", canBeUsed),
                                          Int("realSpeed", grant)});
    }
  } else {
    const int64_t prev = rec.SpeedAllocated;
    // prev is not 0 in this branch, so the division is sound.
    const double rate = static_cast<double>(inUsed) / static_cast<double>(prev);
    // A worker using nearly all of its grant gets a tenth more. Holding 50M and using 46M gives
    // 0.92, so the step is 5M and the new grant 55M, if the others leave that much.
    if (rate >= 0.9) {
      const int64_t improvedSpeed = ScaleUp(prev, 0.1);
      grant = prev + improvedSpeed;
      if (grant > canBeUsed) {
        bool stealSuccess = false;
        // Taking from another worker needs a second one to take from; this also keeps 0 out of the
        // division below.
        if (availableWorkerNum >= 2) {
          const int64_t averageSpeed = total / availableWorkerNum;
          if (grant < averageSpeed) {
            // Below the fair share while another worker holds well above it: take the step from it.
            for (auto& [a, r] : job.srs) {
              // The margin of one step means the giver still holds more than the average after the
              // cut. Workers found unavailable were set to 0 by the sweep and are not picked.
              if (a != addr && r.SpeedAllocated > averageSpeed + improvedSpeed) {
                // Only the record changes here; the giver learns of its lower grant when it next
                // asks.
                r.SpeedAllocated -= improvedSpeed;
                // canBeUsed was summed before the cut, so the freed step is added. With a total of
                // 100M, an asker using all of its 20M and another holding 80M: canBeUsed is 20M,
                // the step 2M and the average 50M. As 80M is above 52M, the other drops to 78M and
                // the asker gets 22M.
                grant = canBeUsed + improvedSpeed;
                stealSuccess = true;
                break;
              }
            }
          }
        }
        // Without a giver the worker gets what the others leave, which can be less than it had if
        // the total was lowered.
        if (!stealSuccess) grant = canBeUsed;
      }
    } else {
      // Use between 0.8 and 0.9 keeps the grant, so it does not swing up and down with each
      // request. Below 0.8 it shrinks by a tenth at a time: 50M with 30M in use becomes 45M, not
      // 30M.
      grant = rate < 0.8 ? ScaleUp(prev, 0.9) : prev;
      grant = std::min(grant, canBeUsed);
    }
    rec.SpeedInUse = inUsed;
    rec.LastHeart = now;
  }

  // The floor holds even when the job has nothing left, so a job's grants may add up past its total.
  grant = std::max(grant, bounds_.SpeedPodUnit);
  if (isQuarl) {
    logger_.Info("QuarlSpeedAllocInfo", {String("jobId", jobId), Int("workerSpeed", workerSpeed), Int("speedAllocated", grant)});
    // Kept as the workers expect it: a grant above 0.8 × the worker's speed is not capped.
    if (!(static_cast<double>(grant) > 0.8 * static_cast<double>(workerSpeed))) {
      grant = std::min(grant, bounds_.DefaultMaxQuarlSpeed);
    }
  }
  // Stored after the floor and the cap, so the next request is measured against the figure the
  // worker really received.
  rec.SpeedAllocated = grant;
  return grant;
}

int64_t SpeedAllocatorV2::NextSpeed(const ::api::NextSpeedRequest& req) {
  const std::string addr = WorkerKey(req.workerip(), req.workerport());
  // An unavailable worker gets 0 and its record is left alone here; the sweep in AllocateLocked
  // takes back its share when another worker asks for the same job.
  if (!registry_->Available(addr)) {
    logger_.Warn("worker is not available now", {String("addr", addr), String("jobId", req.jobid())});
    return 0;
  }
  std::lock_guard lock(mu_);
  // The request's AllocatedSpeed plays no part: our own record of the last grant is trusted.
  return AllocateLocked(req.jobid(), addr, req.realspeed(), req.workerspeed(), req.isquarl(), req.region());
}

std::map<std::string, int64_t> SpeedAllocatorV2::ExecutedJobInfo(const ::api::ReceiveExecutedJobInfoRequest& req) {
  const std::string addr = WorkerKey(req.workerip(), req.workerport());
  std::map<std::string, int64_t> res;
  if (!registry_->Available(addr)) {
    logger_.Warn("worker is not available now", {String("addr", addr)});
    return res;
  }
  std::lock_guard lock(mu_);
  std::unordered_map<std::string, std::vector<std::string>> byRegion;
  // Grouped afresh on each call from the current table, so there is no second index for AddTask
  // and DelTask to maintain.
  for (const auto& [id, job] : jobSpeedAdmin_) byRegion[job.jobDstRegion].push_back(id);
  if (logger_.Enabled(cx_logger::Level::Info)) {
    std::vector<cx_logger::Field> groups;
    for (const auto& [region, ids] : byRegion) groups.push_back(cx_logger::Strings(region, ids));
    logger_.Info("getAllJobInfo", {cx_logger::Object("result", std::move(groups))});
  }

  std::vector<std::string> availableJobs;
  // A worker that names no region is offered the jobs of all regions.
  if (!req.region().empty()) {
    const std::vector<std::string> regions = SplitRegions(req.region());
    logger_.Info("worker regions info",
                 {String("worker", addr), String("raw region", req.region()), cx_logger::Strings("regions", regions)});
    for (const std::string& name : regions) {
      auto it = byRegion.find(name);
      if (it == byRegion.end()) {
        logger_.Info("no corresponding region job", {String("region", name)});
        continue;
      }
      availableJobs.insert(availableJobs.end(), it->second.begin(), it->second.end());
    }
  } else {
    for (const auto& [region, ids] : byRegion) availableJobs.insert(availableJobs.end(), ids.begin(), ids.end());
  }
  logger_.Info("availableJobs", {cx_logger::Strings("availableJobs", availableJobs), String("request", addr)});

  // Must run before the grants are made. AllocateLocked is called below with a use of 0, which
  // would shrink the grant of a job the worker is busy with.
  std::erase_if(availableJobs, [&](const std::string& id) {
    return std::find(req.currentjobids().begin(), req.currentjobids().end(), id) != req.currentjobids().end();
  });
  for (const std::string& id : availableJobs) {
    // Each offer is recorded at once and counts against the job's total for the other workers. If
    // it is not taken up, the next call finds a grant with no use and cuts it by a tenth, down to
    // the floor.
    res[id] = AllocateLocked(id, addr, 0, 0, req.isquarl(), req.region());
  }
  return res;
}

// An empty result means an unknown job, which keeps it apart from a job whose limit is 0.
std::optional<int64_t> SpeedAllocatorV2::JobSpeed(const std::string& jobId) const {
  std::lock_guard lock(mu_);
  auto it = jobSpeedAdmin_.find(jobId);
  if (it == jobSpeedAdmin_.end()) return std::nullopt;
  return it->second.jobSpeed;
}

std::optional<std::map<std::string, TaskWorkerSpeedRecordV2>> SpeedAllocatorV2::WorkerRecords(
    const std::string& jobId) const {
  std::lock_guard lock(mu_);
  auto it = jobSpeedAdmin_.find(jobId);
  if (it == jobSpeedAdmin_.end()) return std::nullopt;
  // Copied into an ordered map while the lock is held, so the caller sees the records of one
  // moment, sorted by address.
  return std::map<std::string, TaskWorkerSpeedRecordV2>(it->second.srs.begin(), it->second.srs.end());
}

}  // namespace lister::service::scheduler
