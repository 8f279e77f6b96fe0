/*
 * Serves a rate-limit quota through futures. A single future holds its answer from construction
 * or, on the first Get, waits for the deadline and asks its allocator; a level future walks such
 * futures and undoes earlier grants when one fails. The flag ready_ is raised only after resp_ is
 * written, and released_ lets just one of Release and ReturnToken reach the allocator.
 */
#include "vestrel/pkg/model/quota.h"

#include "vestrel/pkg/model/collected_error.h"

namespace vestrel::model {

cx_common::Status Validate(const QuotaRequestImpl* request, Version version) {
  if (request == nullptr)
    return cx_common::Fail(NewSDKError(version, ErrCodeAPIInvalidArgument, std::nullopt, "QuotaRequestImpl can not be nil"));
  // Each check runs even after another has failed, so a request with no service, no namespace and
  // amount 0 reports three messages, in this order.
  CollectedError errs;
  if (request->GetService().empty()) errs.Append("QuotaRequestImpl: service is empty");
  if (request->GetNamespace().empty()) errs.Append("QuotaRequestImpl: namespace is empty");
  if (request->GetAcquireAmount() == 0) errs.Append("QuotaRequestImpl: acquire amount is zero");
  // The rate limiter reads these messages as they are, so no client error goes around them.
  return errs.ToStatus();
}

QuotaFutureImpl::QuotaFutureImpl(QuotaResponsePtr resp, cx_common::TimePoint deadline, QuotaAllocatorPtr allocator,
                                 uint32_t acquireAmount)
    : allocator_(std::move(allocator)), acquireAmount_(acquireAmount) {
  auto [ctx, cancel] = cx_common::WithDeadline(cx_common::Background(), deadline);
  deadlineCtx_ = std::move(ctx);
  if (resp != nullptr) {
    // Known at once: the future is ready and its deadline context done.
    resp_ = std::move(resp);
    ready_.store(true, std::memory_order_release);
    cancel();
  } else {
    cancel_ = std::move(cancel);
  }
  // With no allocator the future starts out released, which keeps Release and ReturnToken from
  // dereferencing a null pointer.
  if (allocator_ == nullptr) released_.store(true, std::memory_order_release);
}

QuotaResponsePtr QuotaFutureImpl::Get() {
  if (ready_.load(std::memory_order_acquire)) return resp_;
  std::lock_guard lock(mutex_);
  // Another task may have answered while this one waited for the lock; without this second look
  // the allocator would be asked twice.
  if (ready_.load(std::memory_order_acquire)) return resp_;
  // Nothing to ask: no answer will ever come, so waiting for the deadline would only stall.
  if (allocator_ == nullptr) return nullptr;
  deadlineCtx_->Wait();
  resp_ = allocator_->Allocate(acquireAmount_);
  // A null answer counts too: later calls return null and do not ask the allocator again.
  ready_.store(true, std::memory_order_release);
  if (cancel_) cancel_();
  return resp_;
}

void QuotaFutureImpl::Release() {
  if (released_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mutex_);
  if (released_.load(std::memory_order_acquire)) return;
  allocator_->Release();
  released_.store(true, std::memory_order_release);
}

void QuotaFutureImpl::ReturnToken() {
  // Locks before reading resp_, which a Get on another task may be writing.
  std::lock_guard lock(mutex_);
  if (released_.load(std::memory_order_acquire)) return;
  allocator_->ReturnToken(acquireAmount_, resp_ != nullptr ? resp_->Grant.get() : nullptr);
  released_.store(true, std::memory_order_release);
}

QuotaFutureImplPtr NewQuotaFuture(QuotaResponsePtr resp, cx_common::TimePoint deadline, QuotaAllocatorPtr allocator,
                                  uint32_t acquireAmount) {
  return std::make_shared<QuotaFutureImpl>(std::move(resp), deadline, std::move(allocator), acquireAmount);
}

QuotaLevelFuture::QuotaLevelFuture(std::vector<QuotaFutureImplPtr> futures, cx_common::TimePoint deadline)
    : futures_(std::move(futures)) {
  std::tie(deadlineCtx_, cancel_) = cx_common::WithDeadline(cx_common::Background(), deadline);
}

QuotaResponsePtr QuotaLevelFuture::Get() {
  QuotaResponsePtr last;
  for (size_t i = 0; i < futures_.size(); ++i) {
    QuotaResponsePtr resp = futures_[i] != nullptr ? futures_[i]->Get() : nullptr;
    if (resp == nullptr || resp->Code != QuotaResultOk) {
      // The give-back loop starts one level before the failed one: with i = 2 it visits 1, then 0,
      // and with i = 0 nothing. Those futures are not null, since each answered QuotaResultOk.
      cancel_();
      // The earlier levels granted: their tokens go back, the nearest level first.
      for (size_t j = i; j-- > 0;) futures_[j]->ReturnToken();
      return resp;
    }
    last = std::move(resp);
  }
  cancel_();
  return last;
}

void QuotaLevelFuture::Release() {
  for (const QuotaFutureImplPtr& f : futures_)
    if (f != nullptr) f->Release();
}

std::unique_ptr<QuotaLevelFuture> NewQuotaLevelFuture(std::vector<QuotaFutureImplPtr> futures,
                                                      cx_common::TimePoint deadline) {
  return std::make_unique<QuotaLevelFuture>(std::move(futures), deadline);
}

}  // namespace vestrel::model
