/*
 * Runs a job's part copier on a bounded set of workers and shares each pool between users of the
 * same key by counting references. The table creates a pool at the first request for a key and
 * releases it when the last reference is dropped; in between, callers submit chunks straight to
 * the pool without touching the table. One lock guards the table, another guards a pool's change
 * from accepting chunks to closed.
 */
#include "worker/pkg/transfer/pools.h"

#include "framework/cx_logger/applog.h"

namespace worker::transfer {

namespace lg = cx_logger;
using cx_common::ErrorKind;

WorkerPartPool::WorkerPartPool(std::string name, int size, PartFunc fn)
    : pool_(std::make_unique<cx_common::WorkerPool>(static_cast<size_t>(size < 1 ? 1 : size), std::move(name))),
      fn_(std::move(fn)) {}

WorkerPartPool::~WorkerPartPool() { Release(); }

cx_common::Status WorkerPartPool::Invoke(std::shared_ptr<TaskChunkNode> tn) {
  cx_common::WorkerPool* pool = nullptr;
  PartFunc fn;
  {
    std::lock_guard lock(mu_);
    if (!pool_) return cx_common::Fail(ErrorKind::kUnavailable, "pool released");
    pool = pool_.get();
    fn = fn_;
    // Counted under the same lock that saw pool_ set, so Release cannot destroy the pool while the
    // raw pointer is in use. Submit then runs unlocked, because it may block and Release needs mu_
    // to close the pool.
    ++submitting_;
  }
  // Read before the next statement moves tn into the submitted function.
  const cx_common::ContextPtr ctx = tn ? tn->Ctx : nullptr;
  cx_common::Status s = pool->Submit(ctx, [fn = std::move(fn), tn = std::move(tn)] { fn(tn); });
  {
    std::lock_guard lock(mu_);
    --submitting_;
  }
  cv_.notify_all();
  return s;
}

void WorkerPartPool::Release() {
  std::unique_ptr<cx_common::WorkerPool> pool;
  {
    std::unique_lock lock(mu_);
    if (!pool_) return;
    pool_->Close();  // wakes the submitters, who then fail
    // The wait gives up mu_, which the submitters need to count themselves out.
    cv_.wait(lock, [&] { return submitting_ == 0; });
    pool = std::move(pool_);
    fn_ = nullptr;  // the copier holds its job's pipeline: let it go with the pool
  }
  // Joined without mu_, so a copier that calls Invoke meanwhile is refused rather than deadlocked.
  pool.reset();  // joins the copiers
}

EPManagerImpl::EPManagerImpl(std::optional<cx_logger::Logger> logger)
    : logger_(logger ? *logger : cx_logger::AppLogger()) {}

cx_common::Result<std::shared_ptr<PartPool>> EPManagerImpl::LoadOrInitEPool(const std::string& endpoint, int size,
                                                                            PartFunc fn) {
  std::lock_guard lock(mutex_);
  const std::vector<lg::Field> fields = {lg::String("endpoint", endpoint), lg::Int("size", size)};
  logger_.Info("InitEndpointPoolStart", fields);
  // A later caller only raises the count: its size and fn are not used, and it gets the pool as
  // first built.
  if (auto it = Table_.find(endpoint); it != Table_.end()) {
    ++it->second.JobCount;
    return it->second.Pool;
  }
  if (size < 1) {
    cx_common::Error e(ErrorKind::kInvalidArgument, "pool size " + std::to_string(size) + " is below 1");
    logger_.Error("InitEndpointPoolError", {lg::String("endpoint", endpoint), lg::ErrorField(e)});
    return cx_common::Fail(std::move(e));
  }
  if (!fn) {
    cx_common::Error e(ErrorKind::kInvalidArgument, "pool without a function");
    logger_.Error("InitEndpointPoolError", {lg::String("endpoint", endpoint), lg::ErrorField(e)});
    return cx_common::Fail(std::move(e));
  }
  auto pool = std::make_shared<WorkerPartPool>("parts-" + endpoint, size, std::move(fn));
  Table_[endpoint] = EndpointPool{endpoint, size, 1, pool};
  logger_.Info("InitEndpointPoolSuccess", fields);
  return std::shared_ptr<PartPool>(std::move(pool));
}

void EPManagerImpl::DeleteEPool(const std::string& endpoint) {
  std::shared_ptr<PartPool> released;
  {
    std::lock_guard lock(mutex_);
    auto it = Table_.find(endpoint);
    if (it == Table_.end()) return;
    // After two loads the first delete takes the count from 2 to 1 and stops here; the second
    // reaches 0 and removes the entry.
    if (--it->second.JobCount > 0) return;
    released = std::move(it->second.Pool);
    Table_.erase(it);
  }
  // Outside the table's lock: joining a job's copiers must not hold up other jobs.
  released->Release();
}

std::optional<EndpointPool> EPManagerImpl::Get(const std::string& endpoint) const {
  std::lock_guard lock(mutex_);
  auto it = Table_.find(endpoint);
  if (it == Table_.end()) return std::nullopt;
  return it->second;
}

namespace {

std::mutex& ManagerMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<EndpointPoolManager>& Manager() {
  static std::shared_ptr<EndpointPoolManager> m = std::make_shared<EPManagerImpl>();
  return m;
}

}  // namespace

EndpointPoolManager& EPManager() {
  std::lock_guard lock(ManagerMutex());
  return *Manager();
}

void SetEPManager(std::shared_ptr<EndpointPoolManager> manager) {
  std::lock_guard lock(ManagerMutex());
  // A null manager is ignored, so EPManager has an object to dereference.
  if (manager) Manager() = std::move(manager);
}

}  // namespace worker::transfer
