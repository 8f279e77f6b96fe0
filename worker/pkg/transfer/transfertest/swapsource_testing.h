// A source for copy tests that replace the object at an exact point of a copy: every call goes to
// the source under test, and `swap` (which writes another version of the object at the peer)
// runs once, either right after the metadata read or once the body of part 1 has been read to
// its end. In the second form the reads of the other parts wait for that moment, so they read
// whatever the peer holds after the swap: a copy that took part 1 of one version and the rest of
// another would show.
//
// Test support, not linked into the programs. Safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "worker/pkg/transfer/transfer.h"

namespace worker::transfer::transfertest {

class SwapSource final : public TransInMem {
 public:
  enum class At { kAfterMeta, kAfterFirstPart };
  SwapSource(std::shared_ptr<TransInMem> inner, At at, std::function<void()> swap);

  bool CheckErrorCanRetry(const std::optional<cx_common::Error>& err) override { return inner_->CheckErrorCanRetry(err); }
  cx_common::Result<fennic::BodyReaderPtr> Download(const cx_common::ContextPtr& ctx, const Task& task, TaskChunkNode& tn,
                                                    tokenbucket::TokenBucket& qpsLimiter) override;
  cx_common::Result<SourceMeta> DownloadMeta(const cx_common::ContextPtr& ctx, const Task& task,
                                             tokenbucket::TokenBucket& qpsLimiter) override;
  cx_common::Result<std::vector<std::string>> DownloadSample(const cx_common::ContextPtr& ctx, const Task& task,
                                                             tokenbucket::TokenBucket& qpsLimiter,
                                                             const std::vector<std::string>& ranges) override {
    return inner_->DownloadSample(ctx, task, qpsLimiter, ranges);
  }

  // Whether the swap ran.
  bool Swapped() const;

  // Runs the swap (once) and lets the waiting reads go on.
  void SwapNow();

 private:
  const std::shared_ptr<TransInMem> inner_;
  const At at_;
  const std::function<void()> swap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool swapped_ = false;
};

}  // namespace worker::transfer::transfertest
