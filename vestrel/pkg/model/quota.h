// Distributed rate limiting's records: the quota request, the quota answer, whatever hands out
// quota (QuotaAllocator), and the two futures through which a caller waits for a quota: one per
// allocator (QuotaFutureImpl) and one over the rule levels (QuotaLevelFuture).
//
// A refused quota is an ordinary answer (QuotaResultLimited), not an error; a refusal at one
// level gives the tokens of the earlier levels back before it is returned.
//
// QuotaFutureImpl is safe for concurrent use: its answer and its released mark each change once,
// under its lock, and are read without it. A task waiting in Get holds the lock until the
// deadline, so a Release of the same future from another task waits for that Get to allocate.
// A QuotaLevelFuture belongs to the one task that asked for the quota.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/instance.h"
#include "vestrel/pkg/model/request_options.h"

namespace vestrel::model {

class QuotaRequestImpl : public CallOptions {
 public:
  // A slice of the service.
  std::string Slice;
  // How many tokens are asked for.
  uint32_t AcquireAmount = 0;

  const std::string& GetService() const { return service_; }
  void SetService(std::string service) { service_ = std::move(service); }
  const std::string& GetNamespace() const { return namespace_; }
  void SetNamespace(std::string ns) { namespace_ = std::move(ns); }
  const std::string& GetSlice() const { return Slice; }
  void SetSlice(std::string slice) { Slice = std::move(slice); }
  const std::string& GetCluster() const { return cluster_; }
  void SetCluster(std::string cluster) { cluster_ = std::move(cluster); }
  // The labels that select the rate-limit rule.
  const StringMap& GetLabels() const { return labels_; }
  void SetLabels(StringMap labels) { labels_ = std::move(labels); }
  uint32_t GetAcquireAmount() const { return AcquireAmount; }
  void SetAcquireAmount(uint32_t amount) { AcquireAmount = amount; }

 private:
  std::string namespace_;
  std::string service_;
  std::string cluster_;
  StringMap labels_;
};

// An absent request is a client error with code 1001; otherwise the failed rules come back as
// the bare collected error, without a client error around it.
cx_common::Status Validate(const QuotaRequestImpl* request, Version version = Version::kCurrent);

using QuotaResultCode = int;
inline constexpr QuotaResultCode QuotaResultOk = 0;        // granted
inline constexpr QuotaResultCode QuotaResultLimited = -1;  // refused

// What one grant took, in the allocator's own terms (which stage of which bucket). It travels
// with the answer, so that the tokens given back are exactly the ones this grant took, whatever
// the allocator granted to others since.
class QuotaGrant {
 public:
  virtual ~QuotaGrant() = default;
};

struct QuotaResponse {
  QuotaResultCode Code = QuotaResultOk;
  std::string Info;
  // Set by allocators that can give tokens back; none otherwise.
  std::shared_ptr<const QuotaGrant> Grant;
};
using QuotaResponsePtr = std::shared_ptr<const QuotaResponse>;

// How a rate-limit window counts.
using ConfigMode = int;
inline constexpr ConfigMode ConfigQuotaLocalMode = 0;   // alone
inline constexpr ConfigMode ConfigQuotaGlobalMode = 1;  // sharing its quota through a remote cluster

class QuotaAllocator {
 public:
  virtual ~QuotaAllocator() = default;
  virtual QuotaResponsePtr Allocate(uint32_t amount) = 0;
  // The caller is done with the quota.
  virtual void Release() = 0;
  // Gives back the `amount` tokens that `grant` (the Grant of one of this allocator's answers, or
  // null) took.
  virtual void ReturnToken(uint32_t amount, const QuotaGrant* grant) = 0;
};
using QuotaAllocatorPtr = std::shared_ptr<QuotaAllocator>;

class QuotaFuture {
 public:
  virtual ~QuotaFuture() = default;
  // Ends at the deadline (at once for an answer known when the future was made).
  virtual cx_common::ContextPtr Done() const = 0;
  // The answer, waiting for the deadline when it is not known yet; none when there is none.
  virtual QuotaResponsePtr Get() = 0;
  virtual void Release() = 0;
};

class QuotaFutureImpl final : public QuotaFuture {
 public:
  QuotaFutureImpl(QuotaResponsePtr resp, cx_common::TimePoint deadline, QuotaAllocatorPtr allocator,
                  uint32_t acquireAmount);
  QuotaFutureImpl(const QuotaFutureImpl&) = delete;
  QuotaFutureImpl& operator=(const QuotaFutureImpl&) = delete;

  cx_common::ContextPtr Done() const override { return deadlineCtx_; }
  QuotaResponsePtr Get() override;
  // Runs the allocator's Release at most once.
  void Release() override;
  // Gives the future's tokens back to its allocator with the grant of its own answer, unless it
  // was released already.
  void ReturnToken();

 private:
  std::mutex mutex_;
  // Set once, under mutex_, before ready_ is raised; read freely once ready_ is seen.
  QuotaResponsePtr resp_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> released_{false};
  cx_common::ContextPtr deadlineCtx_;
  const QuotaAllocatorPtr allocator_;
  cx_common::CancelFunc cancel_;
  const uint32_t acquireAmount_;
};
using QuotaFutureImplPtr = std::shared_ptr<QuotaFutureImpl>;

// A future that answers `resp` at once (no allocator), or takes `acquireAmount` from
// `allocator` at `deadline`.
QuotaFutureImplPtr NewQuotaFuture(QuotaResponsePtr resp, cx_common::TimePoint deadline, QuotaAllocatorPtr allocator,
                                  uint32_t acquireAmount);

class QuotaLevelFuture final : public QuotaFuture {
 public:
  QuotaLevelFuture(std::vector<QuotaFutureImplPtr> futures, cx_common::TimePoint deadline);
  QuotaLevelFuture(const QuotaLevelFuture&) = delete;
  QuotaLevelFuture& operator=(const QuotaLevelFuture&) = delete;

  cx_common::ContextPtr Done() const override { return deadlineCtx_; }
  // Asks the futures in rule order; the first that answers none or refuses ends the walk, after
  // the earlier futures' tokens went back; later futures are never asked. All granted: the last
  // answer. No futures: none.
  QuotaResponsePtr Get() override;
  // Releases every future, in order.
  void Release() override;

 private:
  std::vector<QuotaFutureImplPtr> futures_;
  cx_common::ContextPtr deadlineCtx_;
  cx_common::CancelFunc cancel_;
};

// The quota assistant passes the latest deadline of its futures.
std::unique_ptr<QuotaLevelFuture> NewQuotaLevelFuture(std::vector<QuotaFutureImplPtr> futures,
                                                      cx_common::TimePoint deadline);

}  // namespace vestrel::model
