// The table of the jobs' request-token buckets: one bucket per job, created when the job is
// registered, re-rated when its limit changes, removed when the job is pruned; workers draw
// request tokens of a job from it and are granted at most what the bucket holds, never waiting.
//
// Safe for concurrent use. One mutex serialises every access to the table and every call made on
// a bucket through it, so a bucket's own lock is always taken after the table's. Buckets are
// built outside the lock and only stored under it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "framework/cx_common/clock.h"
#include "framework/cx_logger/logger.h"
#include "lister/pkg/tokenbucket/tokenbucket.h"

namespace lister::service::scheduler {

class TokenBucketAdmin {
 public:
  virtual ~TokenBucketAdmin() = default;
  // Removes the job's bucket; nothing happens when it has none.
  virtual void CloseTokenBucket(const std::string& jobId) = 0;
  // Grants up to `n` tokens of the job's bucket; 0 when the job has no bucket.
  virtual int64_t ConsumeToken(const std::string& jobId, int64_t n) = 0;
  // A fresh bucket of `rate` tokens per second, replacing the one the job had.
  virtual void CreateBucket(const std::string& jobId, int64_t rate) = 0;
  // A new rate for the job's bucket; a job without bucket is left as it is.
  virtual void UpdateRate(const std::string& jobId, int64_t rate) = 0;
};

class tokenBucketMap final : public TokenBucketAdmin {
 public:
  // `clock` null: the system clock; every bucket of the table refills on it. Without a logger
  // the table logs to the lister's application logger of the moment.
  explicit tokenBucketMap(std::optional<cx_logger::Logger> logger = std::nullopt, cx_common::ClockPtr clock = nullptr);

  void CloseTokenBucket(const std::string& jobId) override;
  int64_t ConsumeToken(const std::string& jobId, int64_t n) override;
  void CreateBucket(const std::string& jobId, int64_t rate) override;
  void UpdateRate(const std::string& jobId, int64_t rate) override;

 private:
  cx_logger::Logger Log(const std::string& jobId) const;

  const std::optional<cx_logger::Logger> logger_;
  const cx_common::ClockPtr clock_;
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<tokenbucket::TokenBucket>> buckets_;
};

// The process's table, made on first use, on the application logger and the system clock.
std::shared_ptr<TokenBucketAdmin> tokenBucketAdmin();

// The job table's way in: a log line, then the same operation on `admin`.
void CreateBucket(TokenBucketAdmin& admin, const std::string& jobId, int64_t rate, const cx_logger::Logger& logger);
void UpdateRate(TokenBucketAdmin& admin, const std::string& jobId, int64_t rate, const cx_logger::Logger& logger);

}  // namespace lister::service::scheduler
