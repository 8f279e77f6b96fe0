/*
 * Tests the contract check itself: an in-memory downloader is given one deliberate fault at a time
 * and the check must fail with the text for that fault, while the faultless downloader must pass
 * at several object sizes. MemorySource consults its Fault at the point where the matching rule
 * would be kept and otherwise behaves correctly. CountedBody carries out the two faults that
 * concern the body: bytes left uncounted and a read slot freed only at its end.
 */
#include "worker/pkg/transfer/transfertest/contract_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "framework/cx_common/md5.h"

namespace worker::transfer::transfertest {
namespace {

// What a faulty downloader gets wrong; none: a downloader that keeps the contract.
enum class Fault {
  kNone,
  kRetriesNoError,      // CheckErrorCanRetry(no error) answers true
  kMetaMissesStorageClass,     // no "StorageClass" key
  kMetaWrongSize,       // size other than the object's
  kNoToken,             // no token before a read
  kWholeAsOneByte,      // End 0 read as bytes=0-0
  kExclusiveEnd,        // a range read as Start..End-1
  kNoReadSlot,          // ranged reads without a slot
  kSlotHeldForBody,     // the slot freed only when the body is read
  kUncounted,           // body bytes not counted
  kDigestsShort,        // one digest short
  kDigestsUpperCase,    // upper-case digests
  kDigestsOfOtherBytes  // digests of the whole object for every range
};

// A body over bytes that counts what is read into the chunk's counter, as the job's IO counter
// does, and optionally frees the chunk's read slot once it is read to the end.
class CountedBody final : public fennic::BodyReader {
 public:
  CountedBody(std::string bytes, std::shared_ptr<std::atomic<int64_t>> counter, bool count,
              std::shared_ptr<scheduler::limiter::ConcurrentTaskLimiter> slotToFree)
      : bytes_(std::move(bytes)), counter_(std::move(counter)), count_(count), slot_(std::move(slotToFree)) {}
  cx_common::Result<size_t> Read(std::span<char> buf) override {
    // The count is capped by what is left, so once at_ reaches the size the read gives 0, which
    // marks the end of the body.
    const size_t n = std::min(buf.size(), bytes_.size() - at_);
    std::copy_n(bytes_.data() + at_, n, buf.data());
    at_ += n;
    if (count_) counter_->fetch_add(static_cast<int64_t>(n));
    // The exchange empties slot_ as it frees the slot, so further reads at the end cannot free it
    // twice and push the held count below zero.
    if (n == 0 && slot_) std::exchange(slot_, nullptr)->PutConcurrentTask();
    return n;
  }
  std::optional<uint64_t> Length() const override { return bytes_.size(); }

 private:
  std::string bytes_;
  size_t at_ = 0;
  std::shared_ptr<std::atomic<int64_t>> counter_;
  bool count_;
  std::shared_ptr<scheduler::limiter::ConcurrentTaskLimiter> slot_;
};

// A downloader over one string that keeps the contract under kNone. Apart from the fault it is
// given it must break no other rule, or the check could stop at a different rule from the one
// under test.
class MemorySource final : public TransInMem {
 public:
  MemorySource(std::string content, Fault fault) : content_(std::move(content)), fault_(fault) {}

  bool CheckErrorCanRetry(const std::optional<cx_common::Error>& err) override {
    return fault_ == Fault::kRetriesNoError || err.has_value();
  }

  cx_common::Result<fennic::BodyReaderPtr> Download(const cx_common::ContextPtr& ctx, const Task&, TaskChunkNode& tn,
                                                    tokenbucket::TokenBucket& qps) override {
    // Only Download skips the token under this fault; DownloadMeta still pays, so the check gets
    // past the metadata and fails at the first read.
    if (fault_ != Fault::kNoToken) {
      if (auto st = qps.Take(ctx); !st) return cx_common::Fail(st.error());
    }
    // Under kWholeAsOneByte a ranged chunk would be served the whole content, but the check never
    // gets there: it reads with End 0 first, receives one byte and stops.
    const bool ranged = ChunkRange(tn).has_value() && fault_ != Fault::kWholeAsOneByte;
    const bool wholeAsOne = !ChunkRange(tn).has_value() && fault_ == Fault::kWholeAsOneByte;
    const bool takeSlot = ranged && fault_ != Fault::kNoReadSlot;
    if (takeSlot) {
      if (auto st = tn.Bc->TakeConcurrentTask(ctx); !st) return cx_common::Fail(st.error());
    }
    std::string bytes = content_;
    if (wholeAsOne) bytes = content_.substr(0, 1);
    if (ranged) {
      // For the 19-byte text the check asks for 1-17; with this fault the end becomes 16 and 16
      // bytes come back instead of 17.
      const int64_t end = fault_ == Fault::kExclusiveEnd ? tn.End - 1 : tn.End;
      bytes = content_.substr(tn.Start, end - tn.Start + 1);
    }
    const bool holdSlot = takeSlot && fault_ == Fault::kSlotHeldForBody;
    if (takeSlot && !holdSlot) tn.Bc->PutConcurrentTask();  // the request has returned
    // The body receives the limiter only when it has to free the slot itself; otherwise the slot
    // was given back above and a null pointer keeps the body from freeing it again.
    return fennic::BodyReaderPtr(std::make_shared<CountedBody>(std::move(bytes), tn.StatisticBytes,
                                                               fault_ != Fault::kUncounted,
                                                               holdSlot ? tn.Bc : nullptr));
  }

  cx_common::Result<SourceMeta> DownloadMeta(const cx_common::ContextPtr& ctx, const Task&,
                                             tokenbucket::TokenBucket& qps) override {
    if (auto st = qps.Take(ctx); !st) return cx_common::Fail(st.error());
    SourceMeta m;
    // Every required key is first set to an empty value, so the fault below has to delete
    // StorageClass: the check is about a key that is absent, not one that is empty.
    for (std::string_view key : kSourceHeaderKeys) m.header.Set(key, "");
    m.header.Set("StorageClass", "STANDARD");
    m.size = static_cast<int64_t>(content_.size()) + (fault_ == Fault::kMetaWrongSize ? 1 : 0);
    // Taken from m.size after the fault was applied, so the header agrees with the wrong size (20
    // for 19 bytes) and only the comparison with the real content can tell.
    m.header.Set("ContentLength", std::to_string(m.size));
    if (fault_ == Fault::kMetaMissesStorageClass) m.header.Del("StorageClass");
    m.meta.Set("x-vabo-meta-origin", "memory");
    return m;
  }

  cx_common::Result<std::vector<std::string>> DownloadSample(const cx_common::ContextPtr& ctx, const Task&,
                                                             tokenbucket::TokenBucket& qps,
                                                             const std::vector<std::string>& ranges) override {
    std::vector<std::string> out;
    for (const std::string& r : ranges) {
      if (auto st = qps.Take(ctx); !st) return cx_common::Fail(st.error());
      const size_t dash = r.find('-');
      const size_t a = std::stoul(r.substr(0, dash));
      const size_t b = std::stoul(r.substr(dash + 1));
      // Ranges include both ends, so "1-18" covers 18 bytes, hence the + 1.
      std::string d = cx_common::Md5ToHex(fault_ == Fault::kDigestsOfOtherBytes ? content_
                                                                                     : content_.substr(a, b - a + 1));
      if (fault_ == Fault::kDigestsUpperCase) {
        for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      out.push_back(std::move(d));
    }
    if (fault_ == Fault::kDigestsShort) out.pop_back();
    return out;
  }

 private:
  std::string content_;
  Fault fault_;
};

Task TaskOf(const std::string& content) {
  Task t;
  t.TaskId = "job-1";
  t.FilePath = "dir/object.bin";
  // ChunkFor takes the chunk size of a whole-object read from this, so it has to match the
  // content.
  t.Size = static_cast<int64_t>(content.size());
  return t;
}

TEST(CheckTransInMem, ADownloaderThatKeepsTheContractPasses) {
  // The sizes reach the branches of the check: an empty object skips the ranged read and the
  // samples, one byte gives a single sample range, two bytes give two samples but no ranged read,
  // and three or more run everything.
  for (const std::string& content : std::vector<std::string>{"", "x", "ab", "hello, contract", std::string(100000, 'z')}) {
    MemorySource source(content, Fault::kNone);
    const auto st = CheckTransInMem(source, TaskOf(content), content);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a successful status.
    EXPECT_TRUE(st.has_value()) << content.size() << " bytes: " << st.error().Text();
  }
}

TEST(CheckTransInMem, EveryBrokenRuleIsFound) {
  struct Case {
    Fault fault;
    const char* says;  // a part of the failure's text
  };
  const std::vector<Case> cases = {
      {Fault::kRetriesNoError, "CheckErrorCanRetry of no error"},
      {Fault::kMetaMissesStorageClass, "lacks the header key StorageClass"},
      {Fault::kMetaWrongSize, "DownloadMeta gave size"},
      {Fault::kNoToken, "took no token"},
      {Fault::kWholeAsOneByte, "not the whole object"},
      {Fault::kExclusiveEnd, "the range is inclusive"},
      {Fault::kNoReadSlot, "took no slot of the file's read limiter"},
      {Fault::kSlotHeldForBody, "still holds 1 read slots"},
      {Fault::kUncounted, "counted 0 bytes"},
      {Fault::kDigestsShort, "digests for 2 ranges"},
      {Fault::kDigestsUpperCase, "not a lower-case hex MD5"},
      {Fault::kDigestsOfOtherBytes, "not those of its ranges"},
  };
  // At 19 bytes the text is long enough for a ranged read (1-17) and two sample ranges (0-0 and
  // 1-18). The faults in ranged reads and the expected "digests for 2 ranges" depend on that.
  const std::string content = "the quick brown fox";
  for (const Case& c : cases) {
    MemorySource source(content, c.fault);
    const auto st = CheckTransInMem(source, TaskOf(content), content);
    ASSERT_FALSE(st.has_value()) << "fault " << static_cast<int>(c.fault) << " went unseen";
    // Failing is not enough: the text must name the expected rule, otherwise a fault caught by
    // accident at another rule would count as found.
    EXPECT_NE(st.error().Text().find(c.says), std::string::npos)
        << "fault " << static_cast<int>(c.fault) << ": " << st.error().Text();
  }
}

// A member without per-file limiter need take no read slot, but a slot it holds past its request
// is still found.
TEST(CheckTransInMem, WithoutPerFileSlots) {
  const std::string content = "the quick brown fox";
  MemorySource noSlot(content, Fault::kNoReadSlot);
  // The bool selects the overload that sets only perFileSlots. The same fault with the default
  // rules is one of the failing cases above.
  const auto ok = CheckTransInMem(noSlot, TaskOf(content), content, /*perFileSlots=*/false);
  EXPECT_TRUE(ok.has_value()) << ok.error().Text();
  MemorySource held(content, Fault::kSlotHeldForBody);
  EXPECT_FALSE(CheckTransInMem(held, TaskOf(content), content, /*perFileSlots=*/false).has_value());
}

}  // namespace
}  // namespace worker::transfer::transfertest
