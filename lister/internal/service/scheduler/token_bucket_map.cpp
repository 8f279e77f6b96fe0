/*
 * Hands out each job's request tokens from a map of buckets guarded by one mutex. Creation, rate
 * change, draw and removal find the bucket by job id, and a miss is logged and otherwise harmless.
 * The free functions at the end give callers the process-wide table and log a change before they
 * pass it on.
 */
#include "lister/internal/service/scheduler/token_bucket_map.h"

#include <utility>

#include "framework/cx_logger/applog.h"

namespace lister::service::scheduler {

using cx_logger::Int;
using cx_logger::String;

tokenBucketMap::tokenBucketMap(std::optional<cx_logger::Logger> logger, cx_common::ClockPtr clock)
    : logger_(std::move(logger)), clock_(cx_common::OrSystemClock(std::move(clock))) {}

// The application logger is looked up at each call, not stored, so a later change of it takes
// effect here.
cx_logger::Logger tokenBucketMap::Log(const std::string& jobId) const {
  return (logger_ ? *logger_ : cx_logger::AppLogger()).With({String("jobId", jobId)});
}

void tokenBucketMap::CloseTokenBucket(const std::string& jobId) {
  std::lock_guard lock(mu_);
  buckets_.erase(jobId);
  Log(jobId).Info("CloseTokenBucket Success");
}

int64_t tokenBucketMap::ConsumeToken(const std::string& jobId, int64_t n) {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(jobId);
  if (it == buckets_.end()) {
    Log(jobId).Info("NoMatchBucket");
    return 0;
  }
  // The lock is held across the draw, so the bucket cannot be replaced or erased while it is in
  // use.
  int64_t granted = it->second->AsyncTakeN(n);
  Log(jobId).Info("ConsumeToken", {Int("req", n), Int("resp", granted)});
  return granted;
}

void tokenBucketMap::CreateBucket(const std::string& jobId, int64_t rate) {
  // Built before the lock: the table's lock covers one map update only.
  auto bucket = tokenbucket::NewTokenBucket(rate, clock_);
  std::lock_guard lock(mu_);
  buckets_[jobId] = std::move(bucket);
  Log(jobId).Info("CreateBucket Success");
}

void tokenBucketMap::UpdateRate(const std::string& jobId, int64_t rate) {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(jobId);
  if (it == buckets_.end()) {
    Log(jobId).Info("NoMatchBucket");
    return;
  }
  // Changes the bucket in place, so tokens already held survive, unlike with CreateBucket.
  it->second->UpdateRate(rate);
}

std::shared_ptr<TokenBucketAdmin> tokenBucketAdmin() {
  // A function-local static is initialised once even when several threads make the first call
  // together.
  static const std::shared_ptr<TokenBucketAdmin> admin = std::make_shared<tokenBucketMap>();
  return admin;
}

void CreateBucket(TokenBucketAdmin& admin, const std::string& jobId, int64_t rate, const cx_logger::Logger& logger) {
  logger.Info("CreateBucket", {String("jobId", jobId), Int("rate", rate)});
  admin.CreateBucket(jobId, rate);
}

void UpdateRate(TokenBucketAdmin& admin, const std::string& jobId, int64_t rate, const cx_logger::Logger& logger) {
  logger.Info("UpdateRate", {String("jobId", jobId), Int("newRate", rate)});
  admin.UpdateRate(jobId, rate);
}

}  // namespace lister::service::scheduler
