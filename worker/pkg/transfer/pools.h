// The part pools of the worker's jobs: one bounded pool of part copiers per job, kept in one
// process-wide table (EPManagerImpl) by job id and shared by reference count, so that a job set
// up twice shares one pool and the pool goes only with the last reference.
//
// A pool runs its job's part copier on every chunk submitted to it. Submission blocks while every
// copier is busy (with no limit on the number waiting) and gives up when the chunk's context
// ends; a released pool refuses chunks, and its Release returns once its copiers have stopped.
//
// Safe for concurrent use.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/cx_common/error.h"
#include "framework/cx_common/worker_pool.h"
#include "framework/cx_logger/logger.h"
#include "worker/pkg/transfer/transfer.h"

namespace worker::transfer {

class WorkerPartPool final : public PartPool {
 public:
  WorkerPartPool(std::string name, int size, PartFunc fn);
  ~WorkerPartPool() override;

  // Waits for an idle copier under the chunk's context.
  cx_common::Status Invoke(std::shared_ptr<TaskChunkNode> tn) override;
  // Refuses new chunks, lets the running copiers finish and joins them.
  void Release() override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<cx_common::WorkerPool> pool_;  // null once released
  PartFunc fn_;
  int submitting_ = 0;  // Invoke calls inside pool_->Submit
};

struct EndpointPool {
  std::string Endpoint;
  int PoolSize = 0;
  int JobCount = 0;
  std::shared_ptr<PartPool> Pool;
};

class EPManagerImpl final : public EndpointPoolManager {
 public:
  explicit EPManagerImpl(std::optional<cx_logger::Logger> logger = {});

  void DeleteEPool(const std::string& endpoint) override;
  cx_common::Result<std::shared_ptr<PartPool>> LoadOrInitEPool(const std::string& endpoint, int size,
                                                               PartFunc fn) override;
  // The entry of `endpoint`, when there is one (a copy).
  std::optional<EndpointPool> Get(const std::string& endpoint) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, EndpointPool> Table_;
  const cx_logger::Logger logger_;
};

// The process's table of part pools (set at start-up; an empty table until then).
EndpointPoolManager& EPManager();
void SetEPManager(std::shared_ptr<EndpointPoolManager> manager);

}  // namespace worker::transfer
