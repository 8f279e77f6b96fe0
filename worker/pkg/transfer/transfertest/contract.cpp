/*
 * Runs a source downloader against the shared contract, using limiters that count and comparing
 * the results with content the caller already knows. CheckTransInMem goes through the retry
 * answer, the metadata, a whole read, a ranged read and the sample digests in that order and
 * returns at the first broken rule, so a later rule is looked at only once the earlier ones hold.
 * Both reads pass through Read, which judges them by the counters that ChunkFor put into the
 * chunk; that is why each read gets a new chunk.
 */
#include "worker/pkg/transfer/transfertest/contract_testing.h"

#include "framework/cx_common/clock.h"
#include "framework/cx_common/ratelimit.h"
#include "framework/cx_common/md5.h"

namespace worker::transfer::transfertest {
namespace {

using cx_common::ErrorKind;
using cx_common::Fail;

cx_common::Status Broken(const std::string& rule) {
  return Fail(ErrorKind::kInternal, "source contract broken: " + rule);
}

// Reads `tn`'s range through `in` and checks what the read must do besides giving the bytes.
cx_common::Result<std::string> Read(TransInMem& in, const Task& task, TaskChunkNode& tn, const std::string& what,
                                    bool perFileSlots) {
  CountingBucket bucket;
  // The cast is unchecked: tn.Bc must be the CountingReadLimiter that ChunkFor installs, and a
  // chunk built with another limiter would make this undefined behaviour.
  auto* limiter = static_cast<CountingReadLimiter*>(tn.Bc.get());
  auto body = in.Download(cx_common::Background(), task, tn, bucket);
  if (!body) return Fail(cx_common::Error::Wrap(what + " failed", body.error()));
  if (bucket.taken.load() < 1) return Fail(Broken(what + " took no token of the job's bucket").error());
  // End 0 stands for the whole object, which needs no slot. The test uses takes rather than held,
  // because a slot that was taken and properly freed leaves held at 0.
  if (perFileSlots && tn.End != 0 && limiter->takes.load() < 1) {
    return Fail(Broken(what + " took no slot of the file's read limiter").error());
  }
  // This has to come before the body is read: a downloader that frees its slot only at the end of
  // the body would show 0 afterwards and pass. It applies whatever perFileSlots says.
  if (limiter->held.load() != 0) {
    return Fail(Broken(what + " still holds " + std::to_string(limiter->held.load()) +
                       " read slots when its request has returned")
                    .error());
  }
  if (*body == nullptr) return Fail(Broken(what + " returned no body").error());
  auto bytes = fennic::ReadAll(**body);
  if (!bytes) return Fail(cx_common::Error::Wrap(what + " body failed", bytes.error()));
  // The counter starts at 0 in ChunkFor and is compared only after the body is drained, so it must
  // equal the length read; a chunk used for a second read would carry over the first one's bytes.
  if (tn.StatisticBytes->load() != static_cast<int64_t>(bytes->size())) {
    return Fail(Broken(what + " counted " + std::to_string(tn.StatisticBytes->load()) + " bytes of " +
                       std::to_string(bytes->size()) + " read")
                    .error());
  }
  return bytes;
}

}  // namespace

namespace {

class CountedBody final : public fennic::BodyReader {
 public:
  CountedBody(fennic::BodyReaderPtr r, std::shared_ptr<std::atomic<int64_t>> n) : r_(std::move(r)), n_(std::move(n)) {}
  cx_common::Result<size_t> Read(std::span<char> buf) override {
    auto got = r_->Read(buf);
    // A failed read adds nothing, and a null counter turns counting off. Rewind leaves the counter
    // alone, so bytes read again after it are counted again.
    if (got && n_) n_->fetch_add(static_cast<int64_t>(*got));
    return got;
  }
  std::optional<uint64_t> Length() const override { return r_->Length(); }
  cx_common::Status Rewind() override { return r_->Rewind(); }

 private:
  fennic::BodyReaderPtr r_;
  std::shared_ptr<std::atomic<int64_t>> n_;
};

}  // namespace

fennic::TransportPtr HeadersTransport(fennic::Headers headers) {
  class Answer final : public fennic::Transport {
   public:
    explicit Answer(fennic::Headers h) : h_(std::move(h)) {}
    // The request is ignored. The headers are copied and the body is made anew for each call, so
    // one transport can answer any number of requests.
    cx_common::Result<fennic::Response> Send(fennic::Request) override {
      fennic::Response r;
      r.status = 200;
      r.headers = h_;
      r.body = fennic::StringBody("");
      return r;
    }

   private:
    fennic::Headers h_;
  };
  return std::make_shared<Answer>(std::move(headers));
}

fennic::BodyReaderPtr CountInto(std::shared_ptr<std::atomic<int64_t>> counter, fennic::BodyReaderPtr body) {
  return std::make_shared<CountedBody>(std::move(body), std::move(counter));
}

std::shared_ptr<TaskChunkNode> ChunkFor(const Task& task, int64_t start, int64_t end) {
  auto tn = std::make_shared<TaskChunkNode>();
  tn->Ctx = cx_common::Background();
  tn->ParentTask = std::make_shared<const Task>(task);
  auto file = std::make_shared<File>();
  file->TaskId = task.TaskId;
  file->FilePath = task.FilePath;
  tn->ParentFile = std::move(file);
  tn->ChunkNum = 1;
  tn->Start = start;
  tn->End = end;
  // Both ends are inclusive, so 1 to 17 is 17 bytes. Since end 0 means the whole object, a chunk
  // of just the first byte cannot be expressed here.
  tn->ChunkSize = end == 0 ? task.Size : end - start + 1;
  tn->Timestamp = cx_common::SystemClock()->Now();
  tn->Bc = std::make_shared<CountingReadLimiter>();
  tn->Br = std::make_shared<cx_common::RateLimiter>(0);
  tn->StatisticBytes = std::make_shared<std::atomic<int64_t>>(0);
  return tn;
}

cx_common::Status CheckTransInMem(TransInMem& in, const Task& task, std::string_view content, MemberRules rules) {
  if (in.CheckErrorCanRetry(std::nullopt)) return Broken("CheckErrorCanRetry of no error must be false");

  {
    CountingBucket bucket;
    auto meta = in.DownloadMeta(cx_common::Background(), task, bucket);
    if (!meta) return Fail(cx_common::Error::Wrap("DownloadMeta failed", meta.error()));
    if (auto st = CheckSourceMeta(*meta); !st) return Broken(st.error().Text());
    if (meta->size != static_cast<int64_t>(content.size())) {
      return Broken("DownloadMeta gave size " + std::to_string(meta->size) + " for an object of " +
                    std::to_string(content.size()) + " bytes");
    }
    if (bucket.taken.load() < 1) return Broken("DownloadMeta took no token of the job's bucket");
  }

  {
    auto tn = ChunkFor(task, 0, 0);
    auto whole = Read(in, task, *tn, "a whole-object read", rules.perFileSlots);
    if (!whole) return Fail(whole.error());
    if (*whole != content) {
      return Broken("a read with End 0 gave " + std::to_string(whole->size()) + " bytes, not the whole object of " +
                    std::to_string(content.size()));
    }
  }

  // The range drops the first and the last byte, so an error of one at either end changes the
  // result: 19 bytes are read as 1-17. Three bytes is the least that works (1-1), as two would
  // give End 0, which asks for the whole object.
  if (content.size() >= 3) {
    const int64_t start = 1;
    const int64_t end = static_cast<int64_t>(content.size()) - 2;
    auto tn = ChunkFor(task, start, end);
    auto part = Read(in, task, *tn, "a ranged read", rules.perFileSlots);
    if (!part) return Fail(part.error());
    if (*part != content.substr(start, end - start + 1)) {
      return Broken("a read of bytes " + std::to_string(start) + "-" + std::to_string(end) +
                    " gave other bytes (the range is inclusive)");
    }
  }

  if (!content.empty()) {
    // The samples split the object into a short head and the rest: 19 bytes give 0-0 and 1-18, or
    // 0-1 and 2-18 when oneByteSample is false. An object under three bytes gets the one-byte head
    // either way, and a single byte has no second range.
    const size_t first = rules.oneByteSample || content.size() < 3 ? 1 : 2;
    std::vector<std::string> ranges = {"0-" + std::to_string(first - 1)};
    std::vector<std::string> want = {cx_common::Md5ToHex(content.substr(0, first))};
    if (content.size() > first) {
      ranges.push_back(std::to_string(first) + "-" + std::to_string(content.size() - 1));
      want.push_back(cx_common::Md5ToHex(content.substr(first)));
    }
    CountingBucket bucket;
    auto digests = in.DownloadSample(cx_common::Background(), task, bucket, ranges);
    if (!digests) return Fail(cx_common::Error::Wrap("DownloadSample failed", digests.error()));
    // Count and form are checked before the values, so a missing or upper-case digest is reported
    // as such and not as a digest of the wrong bytes.
    if (auto st = CheckSampleDigests(ranges, *digests); !st) return Broken(st.error().Text());
    if (*digests != want) return Broken("DownloadSample's digests are not those of its ranges");
    if (bucket.taken.load() < static_cast<int64_t>(ranges.size())) {
      return Broken("DownloadSample took fewer tokens than it read ranges");
    }
  }
  return cx_common::Ok();
}

cx_common::Status CheckTransInMem(TransInMem& in, const Task& task, std::string_view content, bool perFileSlots) {
  MemberRules rules;
  rules.perFileSlots = perFileSlots;
  // Passing a MemberRules selects the other overload, so this does not call itself; oneByteSample
  // keeps its default.
  return CheckTransInMem(in, task, content, rules);
}

}  // namespace worker::transfer::transfertest
