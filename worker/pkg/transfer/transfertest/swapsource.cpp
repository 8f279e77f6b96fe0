#include "worker/pkg/transfer/transfertest/swapsource_testing.h"

namespace worker::transfer::transfertest {
namespace {

// Part 1's body: the swap runs when it has been read to its end, or when it goes unread to the
// end (a failed upload), so that the other parts never wait for a moment that cannot come.
class SwapAtEnd final : public fennic::BodyReader {
 public:
  SwapAtEnd(fennic::BodyReaderPtr inner, SwapSource* owner) : inner_(std::move(inner)), owner_(owner) {}
  ~SwapAtEnd() override { owner_->SwapNow(); }
  cx_common::Result<size_t> Read(std::span<char> buf) override {
    auto n = inner_->Read(buf);
    if (!n || (*n == 0 && !buf.empty())) owner_->SwapNow();
    return n;
  }
  std::optional<uint64_t> Length() const override { return inner_->Length(); }

 private:
  fennic::BodyReaderPtr inner_;
  SwapSource* owner_;
};

// Long enough for any part 1 of a test's copy on a loaded machine; a read that still waits then
// goes on unswapped, and the test sees that the swap never ran.
constexpr std::chrono::seconds kPatience{60};

}  // namespace

SwapSource::SwapSource(std::shared_ptr<TransInMem> inner, At at, std::function<void()> swap)
    : inner_(std::move(inner)), at_(at), swap_(std::move(swap)) {}

bool SwapSource::Swapped() const {
  std::lock_guard lock(mu_);
  return swapped_;
}

void SwapSource::SwapNow() {
  std::lock_guard lock(mu_);
  if (swapped_) return;
  swap_();
  swapped_ = true;
  cv_.notify_all();
}

cx_common::Result<SourceMeta> SwapSource::DownloadMeta(const cx_common::ContextPtr& ctx, const Task& task,
                                                       tokenbucket::TokenBucket& qpsLimiter) {
  auto meta = inner_->DownloadMeta(ctx, task, qpsLimiter);
  if (at_ == At::kAfterMeta) SwapNow();
  return meta;
}

cx_common::Result<fennic::BodyReaderPtr> SwapSource::Download(const cx_common::ContextPtr& ctx, const Task& task,
                                                              TaskChunkNode& tn, tokenbucket::TokenBucket& qpsLimiter) {
  if (at_ == At::kAfterFirstPart && tn.ChunkNum != 1) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPatience, [&] { return swapped_; });
  }
  auto body = inner_->Download(ctx, task, tn, qpsLimiter);
  if (at_ != At::kAfterFirstPart || tn.ChunkNum != 1) return body;
  if (!body) {
    SwapNow();
    return body;
  }
  return fennic::BodyReaderPtr(std::make_shared<SwapAtEnd>(std::move(*body), this));
}

}  // namespace worker::transfer::transfertest
