/*
 * Exercises the CRC-64 comparison, the range generator and the sampled check without real storage.
 * Fixture joins a scripted source and a scripted destination into one CommonTrans; each answers
 * from its script first and then with digests of its own content, so a test provokes a failure by
 * filling a script and a mismatch by changing a byte. Call counters show which side was asked and
 * how often, the step clock records the pauses between tries, and a log sink captures the
 * warnings.
 */
#include "worker/pkg/transfer/verify.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "framework/cx_common/md5.h"
#include "framework/cx_logger/builder.h"
#include "testing/support/log_sink.h"
#include "worker/pkg/tokenbucket/tokenbucket.h"

namespace worker::transfer {
namespace {

using cx_common::ErrorKind;
using Digests = cx_common::Result<std::vector<std::string>>;

// Sampling is switched on; the retry settings and the clock keep their defaults, which Fixture
// then replaces.
SampleConf Conf(int64_t times, int64_t byte) {
  SampleConf c;
  c.Sample = true;
  c.SampleTimes = times;
  c.SampleByte = byte;
  return c;
}

// The order of the members matters: logger is built from sink, and members are initialised in the
// order they are declared.
struct Logged {
  std::shared_ptr<testing_support::LogSink> sink = std::make_shared<testing_support::LogSink>();
  cx_logger::Logger logger = cx_logger::NewConsoleLogger(sink);
};

// The last row holds the largest unsigned 64-bit value and its neighbour, which differ only in the
// final digit; a comparison by way of a double would call them equal. The row with two empty sides
// expects the destination's message, because that side is tested first.
TEST(VerifyCrc64, ComparesTextsAndPassesAnEmptySide) {
  struct Row {
    std::string src, dst;
    bool pass;
    std::string_view log;
  } rows[] = {
      {"123", "123", true, "crc64 check success"}, {"123", "0123", false, "crc64 check failed"},
      {"0123", "123", false, "crc64 check failed"}, {"", "555", true, "empty src crc64"},
      {"555", "", true, "empty dst crc64"},         {"", "", true, "empty dst crc64"},
      {"18446744073709551615", "18446744073709551614", false, "crc64 check failed"},
  };
  for (const auto& r : rows) {
    // A new sink for each row, so the count of one below can't include lines from an earlier row.
    Logged l;
    File f;
    f.Crc64 = r.src;
    EXPECT_EQ(verifyCrc64(f, r.dst, l.logger), r.pass) << r.src << " vs " << r.dst;
    EXPECT_EQ(l.sink->Count(r.log), 1u) << r.src << " vs " << r.dst;
  }
}

// Splits "a-b" into its ends. Both are inclusive, so a range holds b - a + 1 bytes.
std::pair<int64_t, int64_t> Span(const std::string& r) {
  const size_t dash = r.find('-');
  return {std::stoll(r.substr(0, dash)), std::stoll(r.substr(dash + 1))};
}

// The generator seeds itself from the wall clock, so exact ranges can't be expected. The test
// checks the bounds on 600 drawn ranges instead.
TEST(GenerateSampleRange, DrawnRangesStayPastTheFirstThirdAndInsideTheFile) {
  const SampleConf conf = Conf(3, 1023);
  for (int round = 0; round < 200; ++round) {
    auto ranges = generateSampleRangeBySize(conf, 3000);
    ASSERT_EQ(ranges.size(), 3u);
    for (const auto& r : ranges) {
      auto [a, b] = Span(r);
      EXPECT_GE(a, 1000) << r;
      EXPECT_LE(b, 2999) << r;
      EXPECT_LE(b - a + 1, 1024) << r;
      // Pins the end exactly: a start of 1200 ends at 2223, while a start of 1990 is cut at 2999.
      EXPECT_EQ(b, std::min<int64_t>(2999, a + 1023)) << r;
    }
  }
}

// At 2046 the half is exactly 1023, which isn't below itself, so the file is read whole as one
// range, whatever the number of times asked for. The rows with a zero or negative setting must
// give no range at all.
TEST(GenerateSampleRange, WholeFileOrNone) {
  struct Row {
    int64_t times, byte, size;
    std::vector<std::string> want;
  } rows[] = {
      {3, 1023, 2000, {"0-1999"}},  // 1023 is not below 1000
      {3, 1023, 2046, {"0-2045"}},
      {3, 1023, 0, {}},
      {0, 1023, 3000, {}},
      {3, 0, 3000, {}},
      {-1, 1023, 3000, {}},
      {3, -5, 3000, {}},
  };
  for (const auto& r : rows) {
    const SampleConf conf = Conf(r.times, r.byte);
    EXPECT_EQ(generateSampleRangeBySize(conf, r.size), r.want) << r.times << " " << r.byte << " " << r.size;
  }
  // Just past the threshold the ranges are drawn.
  EXPECT_EQ(generateSampleRangeBySize(Conf(2, 1023), 2048).size(),
            2u);
}

// Sources and destinations that answer from a script, one entry per call; past the script they
// answer the digests of the ranges over `content`.
class ScriptedIn final : public TransInMem {
 public:
  std::string content;
  // Used up from the front, one entry per DownloadSample call.
  std::deque<Digests> script;
  int calls = 0;
  // Answers false, yet the retry tests still see repeated reads: the sampled check retries by
  // count and doesn't ask the source.
  bool CheckErrorCanRetry(const std::optional<cx_common::Error>&) override { return false; }
  // The sampled check has no need of this call; should it be made, the error makes it visible.
  cx_common::Result<fennic::BodyReaderPtr> Download(const cx_common::ContextPtr&, const Task&, TaskChunkNode&,
                                                    tokenbucket::TokenBucket&) override {
    return cx_common::Fail("not used");
  }
  cx_common::Result<SourceMeta> DownloadMeta(const cx_common::ContextPtr&, const Task&,
                                             tokenbucket::TokenBucket&) override {
    return cx_common::Fail("not used");
  }
  Digests DownloadSample(const cx_common::ContextPtr&, const Task&, tokenbucket::TokenBucket&,
                         const std::vector<std::string>& ranges) override;
};

// Gives one digest per range in the order of the ranges, which the check relies on when it
// compares by index.
std::vector<std::string> DigestsOf(const std::string& content, const std::vector<std::string>& ranges) {
  std::vector<std::string> out;
  for (const auto& r : ranges) {
    auto [a, b] = Span(r);
    out.push_back(cx_common::Md5ToHex(content.substr(size_t(a), size_t(b - a + 1))));
  }
  return out;
}

Digests ScriptedIn::DownloadSample(const cx_common::ContextPtr&, const Task&, tokenbucket::TokenBucket&,
                                   const std::vector<std::string>& ranges) {
  // Counted before the script is consulted, so scripted failures are counted as calls too.
  ++calls;
  if (!script.empty()) {
    // Copied out first, because pop_front destroys the element that front refers to.
    Digests d = script.front();
    script.pop_front();
    return d;
  }
  return DigestsOf(content, ranges);
}

// The destination's counterpart of ScriptedIn, with its own content, script and counter, so a test
// can disturb one side and leave the other intact.
class ScriptedVerifyOut final : public TransOutMem {
 public:
  std::string content;
  std::deque<Digests> script;
  int calls = 0;
  cx_common::Status AbortMultiUpload(const cx_common::ContextPtr&, const File&, const std::string&) override {
    return cx_common::Ok();
  }
  cx_common::Result<UploadedObject> CompleteMultiUpload(const cx_common::ContextPtr&, const File&, const std::string&,
                                                        const trelkit::CompleteMultipartUploadOptions&) override {
    return cx_common::Fail("not used");
  }
  cx_common::Status DeleteFile(const cx_common::ContextPtr&, const File&) override { return cx_common::Ok(); }
  Digests DownloadSample(const cx_common::ContextPtr&, const File&, const std::vector<std::string>& ranges) override {
    ++calls;
    if (!script.empty()) {
      Digests d = script.front();
      script.pop_front();
      return d;
    }
    return DigestsOf(content, ranges);
  }
  cx_common::Result<DstHead> DstHeader(const cx_common::ContextPtr&, const std::string&) override {
    return cx_common::Fail("not used");
  }
  cx_common::Result<DstHead> DstHeaderWithRetry(const cx_common::ContextPtr&, const std::string&) override {
    return cx_common::Fail("not used");
  }
  cx_common::Result<std::string> InitMultiUpload(const cx_common::ContextPtr&, const File&) override {
    return cx_common::Fail("not used");
  }
  ListedParts ListParts(const cx_common::ContextPtr&, const File&, const std::string&) override { return {}; }
  cx_common::Result<std::vector<UnfinishedUpload>> ListUploads(const cx_common::ContextPtr&, const File&) override {
    return cx_common::Fail(cx_common::ErrorKind::kInternal, "not scripted");
  }
  cx_common::Status PutMark(const cx_common::ContextPtr&, const std::shared_ptr<const File>&, const std::string&, int,
                            const std::string&) override {
    return cx_common::Fail(cx_common::ErrorKind::kInternal, "not scripted");
  }
  cx_common::Result<UploadedObject> Put(const cx_common::ContextPtr&, TaskChunkNode&, fennic::BodyReaderPtr) override {
    return cx_common::Fail("not used");
  }
  cx_common::Result<std::string> UploadPart(const cx_common::ContextPtr&, TaskChunkNode&,
                                            fennic::BodyReaderPtr) override {
    return cx_common::Fail("not used");
  }
};

// The tests hold the same source and destination objects that trans points to, so a change made
// through in or out after construction is seen by the next Check.
struct Fixture {
  std::shared_ptr<ScriptedIn> in = std::make_shared<ScriptedIn>();
  std::shared_ptr<ScriptedVerifyOut> out = std::make_shared<ScriptedVerifyOut>();
  std::shared_ptr<cx_common::StepClock> clock = std::make_shared<cx_common::StepClock>();
  CommonTrans trans;
  SampleConf conf = Conf(3, 1023);
  Task task;
  File file;
  Logged l;

  Fixture() {
    std::string content(3000, '\0');
    // A cycle of 23 letters makes the digest depend on position: two ranges of equal length read
    // alike only when their starts differ by a multiple of 23.
    for (size_t i = 0; i < content.size(); ++i) content[i] = char('a' + i % 23);
    in->content = out->content = content;
    trans.In = in;
    trans.Out = out;
    trans.QpsLimiter = tokenbucket::New(10, 10, 10);
    conf.ReadTries = 3;
    // Differs from the default of 1000 ms, so the recorded pauses prove that the configured value
    // is used.
    conf.ReadRetryPause = std::chrono::milliseconds(250);
    conf.clock = clock;
    // Must match the length of content, since the ranges are drawn from this size and then cut out
    // of that string.
    task.Size = 3000;
  }
  SampleCheck Check() { return CheckSample(trans, conf, file, task, l.logger); }
};

// The changed byte has to lie in whatever ranges are drawn. Starts below 1000 are moved up by
// 1000, so the highest possible start is 1999, from a draw of 999, and that range still includes
// byte 2000.
TEST(SampleTest, EqualCopiesPassAndAChangedByteFails) {
  Fixture f;
  EXPECT_EQ(f.Check().outcome, SampleOutcome::kPassed);
  EXPECT_TRUE(sampleTest(f.trans, f.conf, f.file, f.task, f.l.logger).has_value());

  // Every drawn range covers byte 2000 (they start at 1000..1976 and span 1024 bytes).
  f.out->content[2000] ^= 1;
  SampleCheck c = f.Check();
  EXPECT_EQ(c.outcome, SampleOutcome::kMismatch);
  ASSERT_TRUE(c.err.has_value());
  EXPECT_EQ(c.err->Text(), kSampleMismatch);
  // All three ranges differ, yet one warning is expected, because the comparison stops at the
  // first. The count is taken before sampleTest runs the check again and logs another.
  EXPECT_EQ(f.l.sink->Count("diffRange"), 1u);
  auto st = sampleTest(f.trans, f.conf, f.file, f.task, f.l.logger);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "MD5 data sampling verification failed");
}

// Each row disables the check by a single value: the switch, the number of ranges, their length or
// the file size.
TEST(SampleTest, SkippedWhenOffOrNoRange) {
  struct Row {
    bool sample;
    int64_t times, byte, size;
  } rows[] = {{false, 3, 1023, 3000}, {true, 0, 1023, 3000}, {true, 3, 0, 3000}, {true, 3, 1023, 0}};
  for (const auto& r : rows) {
    Fixture f;
    f.conf.Sample = r.sample;
    f.conf.SampleTimes = r.times;
    f.conf.SampleByte = r.byte;
    f.task.Size = r.size;
    f.out->content[2000] ^= 1;  // would fail if anything were read
    SampleCheck c = f.Check();
    EXPECT_EQ(c.outcome, SampleOutcome::kSkipped);
    EXPECT_FALSE(c.err.has_value());
    // No calls on either side shows that the skip is decided before anything is read.
    EXPECT_EQ(f.in->calls + f.out->calls, 0);
  }
}

// One failure at the source costs a second source read and leaves the destination at one. When the
// source fails all three tries, the destination isn't asked at all. The 99 scripted failures
// merely outlast the tries, so the script can't run dry and start giving real digests.
TEST(SampleTest, AReadErrorIsRetriedAndThenFailsTheFileUnverified) {
  struct Row {
    std::string name;
    int srcFailures, dstFailures;
    SampleOutcome want;
    int srcCalls, dstCalls;
    std::string_view reason;
  } rows[] = {
      {"source fails once", 1, 0, SampleOutcome::kPassed, 2, 1, ""},
      {"destination fails twice", 0, 2, SampleOutcome::kPassed, 1, 3, ""},
      {"source never reads", 99, 0, SampleOutcome::kUnreadable, 3, 0, "the source sample could not be read"},
      {"destination never reads", 0, 99, SampleOutcome::kUnreadable, 1, 3, "the destination sample could not be read"},
  };
  for (const auto& r : rows) {
    Fixture f;
    for (int i = 0; i < r.srcFailures; ++i) f.in->script.push_back(cx_common::Fail(ErrorKind::kUnavailable, "src down"));
    for (int i = 0; i < r.dstFailures; ++i) f.out->script.push_back(cx_common::Fail(ErrorKind::kUnavailable, "dst down"));
    SampleCheck c = f.Check();
    EXPECT_EQ(c.outcome, r.want) << r.name;
    EXPECT_EQ(f.in->calls, r.srcCalls) << r.name;
    EXPECT_EQ(f.out->calls, r.dstCalls) << r.name;
    if (r.want == SampleOutcome::kUnreadable) {
      ASSERT_TRUE(c.err.has_value()) << r.name;
      EXPECT_NE(c.err->Text().find(r.reason), std::string::npos) << c.err->Text();
      EXPECT_NE(c.err->Text().find("not verified"), std::string::npos) << c.err->Text();
      // The kind of the scripted failure must survive the wrapping in the "not verified" error.
      EXPECT_TRUE(c.err->Is(ErrorKind::kUnavailable)) << r.name;
      // Three tries have two pauses between them. This has to come before the sampleTest call
      // below, which reads again and adds pauses of its own.
      EXPECT_EQ(f.clock->Sleeps(), std::vector<cx_common::Duration>(2, std::chrono::milliseconds(250)))
          << r.name;  // between the three tries
      EXPECT_FALSE(sampleTest(f.trans, f.conf, f.file, f.task, f.l.logger).has_value()) << r.name;
    } else {
      EXPECT_FALSE(c.err.has_value()) << r.name;
    }
  }
}

// The single digest is well formed, but three ranges were asked for, so only the count is wrong.
TEST(SampleTest, AnAnswerWithTheWrongDigestCountIsAFailedRead) {
  Fixture f;
  // One short answer for each of the three tries; with only two, the third read would return
  // correct digests and the check would pass.
  for (int i = 0; i < 3; ++i) f.out->script.push_back(std::vector<std::string>{cx_common::Md5ToHex("x")});
  SampleCheck c = f.Check();
  EXPECT_EQ(c.outcome, SampleOutcome::kUnreadable);
  EXPECT_EQ(f.out->calls, 3);
}

}  // namespace
}  // namespace worker::transfer
