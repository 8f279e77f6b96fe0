// Whole-file transfers of the internal client against the in-process stand-in: the splitters, the
// multipart upload with its listener and checks, the ranged download with its checkpoint, the
// checkpoint's atomicity under SIGKILL (child processes of this program), and the loader of the
// settings file, whose process-ending form runs in child processes too.
#include "internal-trelkit/transfer.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include "testing/support/child_process.h"
#include "testing/support/poll.h"
#include "testing/support/temp_dir.h"
#include "testing/vabo/crc.h"
#include "trelkit/client.h"
#include "trelkit/ops_testing.h"

namespace internal_trelkit {
namespace transfer_test {

using trelkit::ProgressEventType;
using trelkit::testutil::kBucket;
using trelkit::testutil::kKeyId;
using trelkit::testutil::kSecret;
// In bytes, as the splitters take part sizes. The PartSize of the transfer options counts in units
// of this, so PartSize = 1 there means 1048576 bytes.
constexpr int64_t kMiB = 1 << 20;

using trelkit::testutil::Exists;
using trelkit::testutil::Listing;
using trelkit::testutil::Pattern;
using trelkit::testutil::ReadFile;

void WriteFile(const std::string& path, const std::string& text) {
  // The stream is a temporary, so the data is flushed and the file closed at the end of this
  // statement, before a transfer opens the path.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// This program's own file, to run it again as a child.
std::string SelfPath() {
  char buf[4096];
  // readlink does not end the text with a null, so the length comes from its return value. A
  // failure gives an empty string, which callers assert against before starting a child.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// For the child process, which shares no objects with the parent's fixture: it signs with the same
// key pair but reaches the server over a curl transport of its own.
ClientPtr NewStandinClient(const std::string& endpoint) {
  HttpClient h;
  h.Transport = NewAuthorizationTransport(kKeyId, kSecret, fennic::NewCurlTransport());
  UserConfig uc;
  uc.URL = endpoint;
  return NewClient(h, uc);
}

// ---- the child processes ----------------------------------------------------------------------
//
// Run as a child (the variable below set), this program does one thing before any test starts and
// ends: a download with a checkpoint, or the settings loader in its working directory.
constexpr char kChildVar[] = "INTERNAL_TRELKIT_TRANSFER_CHILD";

// Tells the parent its outcome by exit status alone: 0 for a finished download, 2 for a failed
// one, 3 when the endpoint or target variable is not set.
[[noreturn]] void ChildDownload() {
  const char* endpoint = std::getenv("CHILD_ENDPOINT");
  const char* target = std::getenv("CHILD_TARGET");
  if (endpoint == nullptr || target == nullptr) std::_Exit(3);
  ClientPtr c = NewStandinClient(endpoint);
  MultiDownloadOptions o;
  // The object is 12 MiB and 7 bytes, so 1 MiB parts give 13 ranges. That many separate checkpoint
  // updates give a kill many different states to land in.
  o.PartSize = 1;
  o.ThreadPoolSize = 2;
  o.CheckPoint = true;
  auto r = Download(*c, cx_common::Background(), "atomic.bin", target, &o);
  std::_Exit(r ? 0 : 2);
}

// Fills the record before Init runs, so the printed line shows which fields the settings file
// replaced and which were kept. The line is reached only when Init returns; a refused file ends
// the process inside it with status 1.
[[noreturn]] void ChildInit() {
  UserConfig record;
  record.Host = "given-host";
  record.SID = "given-sid";
  record.SKey = "given-skey";
  record.Vestrel.Namespace = "given-ns";
  record.Vestrel.Service = "given-svc";
  // The address is compared below: same=1 says that Init returned a reference to the record it was
  // given, not to another object.
  UserConfig& got = UserConfig::Init(record);
  std::printf("host=%s sid=%s url=%s use_vestrel=%d ns=%s svc=%s same=%d\n", got.Host.c_str(), got.SID.c_str(),
              got.URL.c_str(), got.UseVestrel ? 1 : 0, got.Vestrel.Namespace.c_str(), got.Vestrel.Service.c_str(),
              &got == &record ? 1 : 0);
  // _Exit does not flush stdio buffers, and output to a pipe is held back until flushed. Without
  // this call the parent would read an empty line.
  std::fflush(stdout);
  std::_Exit(0);
}

// The initializer runs before the test runner starts. With the variable unset it yields false and
// the tests run as usual; in a child it never returns, since both modes end the process and an
// unknown mode exits with 4.
const bool kRunAsChild = [] {
  const char* mode = std::getenv(kChildVar);
  if (mode == nullptr) return false;
  if (std::string_view(mode) == "download") ChildDownload();
  if (std::string_view(mode) == "init") ChildInit();
  std::_Exit(4);
}();

// ---- the splitters ----------------------------------------------------------------------------

TEST(InternalSplitTest, Table) {
  testing_support::TempDir dir{"internal-split"};
  // Sparse files: their size is what counts, not their blocks.
  auto sized = [&](const std::string& name, int64_t size) {
    const std::string p = dir.Path(name);
    // The rows share one file name. O_TRUNC empties the file before ftruncate sets the new size,
    // so no row sees the length or content of the one before.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return p;
  };
  struct Row {
    const char* what;
    int64_t total;
    int64_t part;
    int chunks;        // -1: an error
    int64_t lastSize;  // of the last chunk
    const char* fileError;
    const char* sizeError;
  };
  // The limit falls on full parts: 9999 MiB and 1 byte make 10000 chunks and pass, while 10000
  // full parts are refused even without a remainder. The error texts have two columns because the
  // splitters word this refusal differently and the comparison is exact.
  const Row rows[] = {
      {"empty", 0, kMiB, 0, 0, nullptr, nullptr},
      {"one part", kMiB, kMiB, 1, kMiB, nullptr, nullptr},
      {"9999 full and a remainder", 9999 * kMiB + 1, kMiB, 10000, 1, nullptr, nullptr},
      {"10000 full", 10000 * kMiB, kMiB, -1, 0, "Too many parts, out of 10000", "Too manry parts, out of 10000"},
      {"below 1 MiB", 10, kMiB - 1, -1, 0, "partSize>=1048576 is required", "partSize>=1048576 is required"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto bySize = SplitSizeIntoChunks(r.total, r.part);
    auto byFile = SplitFileIntoChunks(sized("f.bin", r.total), r.part);
    // Both splitters must refuse the row. There is no result to look at then, so the checks of the
    // chunks are skipped.
    if (r.chunks < 0) {
      ASSERT_FALSE(bySize.has_value());
      ASSERT_FALSE(byFile.has_value());
      EXPECT_EQ(bySize.error().Text(), r.sizeError);
      EXPECT_EQ(byFile.error().Text(), r.fileError);
      continue;
    }
    // One set of checks for both results: a file and a bare size of the same length must split
    // alike.
    for (auto* got : {&bySize, &byFile}) {
      ASSERT_TRUE(got->has_value()) << got->error().Text();
      EXPECT_EQ((*got)->Count, r.chunks);
      ASSERT_EQ(static_cast<int>((*got)->Chunks.size()), r.chunks);
      EXPECT_EQ((*got)->TotalBytes, r.total);
      // An empty input succeeds with no chunks, and back() on an empty vector is undefined.
      if (r.chunks > 0) {
        const Chunk& last = (*got)->Chunks.back();
        // Chunk numbers start at 1, so the last number equals the count. For 9999 MiB and 1 byte
        // the last chunk is number 10000, at offset 9999 MiB, with size 1.
        EXPECT_EQ(last.Number, r.chunks);
        EXPECT_EQ(last.Size, r.lastSize);
        EXPECT_EQ(last.OffSet, r.total - r.lastSize);
      }
    }
  }
  // Automatic: 160 GiB in 16 MiB parts would be 10240 of them.
  auto automatic = SplitSizeIntoChunks(160LL << 30, 0);
  ASSERT_TRUE(automatic.has_value());
  // A part size of 0 lets the splitter choose. It takes 32 MiB here, and 160 GiB / 32 MiB = 5120
  // chunks, which stays under the part limit.
  EXPECT_EQ(automatic->Chunks.front().Size, 32 * kMiB);
  EXPECT_EQ(automatic->Count, 5120);
  auto noPath = SplitFileIntoChunks("", kMiB);
  ASSERT_FALSE(noPath.has_value());
  EXPECT_EQ(noPath.error().Text(), "filePath invalid");
}

// ---- against the stand-in ---------------------------------------------------------------------

struct Events final : trelkit::ProgressListener {
  // Records the event and copies the hook under the lock, then calls the hook after releasing it.
  // A hook that called Seen() with the mutex still held would deadlock.
  void ProgressChangedCallback(const trelkit::ProgressEvent& e) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu);
      seen.push_back(e);
      if (e.EventType == ProgressEventType::Data) hook = onData;
    }
    if (hook) hook();
  }
  // Returns a copy, so a test can walk the events without holding the lock.
  std::vector<trelkit::ProgressEvent> Seen() const {
    std::lock_guard lock(mu);
    return seen;
  }
  mutable std::mutex mu;
  std::vector<trelkit::ProgressEvent> seen;
  // Called after each Data event on the thread that reports it. Set it before the transfer starts,
  // as the tests assign it without the lock.
  std::function<void()> onData;
};

// Gives each test its own server, temporary directory and client, with helpers that read the
// server's journal of requests. Tests clear the journal just before the step whose requests they
// count.
class InternalTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing_vabo::Options o;
    o.signing_form = ::testing_vabo::SigningForm::Internal;
    ops_ = trelkit::testutil::StartOps(std::move(o));
    // A fatal assertion leaves this function only. A derived SetUp that goes on to use client_ has
    // to check for the failure itself.
    ASSERT_TRUE(ops_.server);
    HttpClient h;
    h.Transport = NewAuthorizationTransport(kKeyId, kSecret, ops_.rec);
    UserConfig uc;
    uc.URL = ops_.server->Endpoint();
    client_ = NewClient(h, uc);
  }

  // Keeps the journal's order. HEAD requests are separate from GET here, so the lookup that
  // precedes a download does not add to the GET counts.
  std::vector<::testing_vabo::JournalEntry> Journal(const std::string& method) const {
    std::vector<::testing_vabo::JournalEntry> out;
    for (auto& e : ops_.server->Journal())
      if (e.method == method) out.push_back(e);
    return out;
  }
  // Returns a text describing the error instead of failing, so a comparison with the expected
  // bytes fails and shows the cause. The read is itself a GET and lands in the journal.
  std::string Stored(const std::string& key) {
    auto got = client_->Object.Get(ctx_, key);
    if (!got) return "<error: " + got.error().Text() + ">";
    auto body = fennic::ReadAll(*trelkit::AnswerOf(got)->Body);
    return body ? *body : "<unreadable>";
  }
  // An empty result means that the request had no Range header and asked for the whole object.
  static std::string Range(const ::testing_vabo::JournalEntry& e) {
    for (const auto& [k, v] : e.headers)
      if (k == "Range" || k == "range") return v;
    return "";
  }
  std::vector<std::string> Ranges() const {
    std::vector<std::string> out;
    for (const auto& e : Journal("GET")) out.push_back(Range(e));
    return out;
  }
  bool HasPart(const std::string& number) const {
    for (const auto& e : Journal("PUT"))
      if (e.target.find("partNumber=" + number + "&") != std::string::npos) return true;
    return false;
  }

  cx_common::ContextPtr ctx_ = cx_common::Background();
  testing_support::TempDir dir_{"internal-transfer"};
  // Declared before client_, so it is destroyed after it: the server and the transport outlive the
  // client built on them.
  trelkit::testutil::Ops ops_;
  ClientPtr client_;
};

TEST_F(InternalTransferTest, UploadOnePutOrParts) {
  struct Row {
    const char* what;
    int64_t size;
    size_t puts;   // PUT requests
    bool multipart;
  };
  // The switch to multipart lies just above one part: 1 MiB exactly is a single PUT, and one more
  // byte makes two part PUTs, of 1048576 bytes and 1 byte.
  const Row rows[] = {{"empty", 0, 1, false}, {"one part size", kMiB, 1, false}, {"one byte more", kMiB + 1, 2, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The counts below are exact, so requests of the previous row and its read-back must not
    // remain.
    ops_.server->ClearJournal();
    const std::string data = Pattern(static_cast<size_t>(r.size), 3);
    const std::string path = dir_.Path("up.bin");
    WriteFile(path, data);
    MultiUploadOptions o;
    o.PartSize = 1;
    o.ThreadPoolSize = 2;
    o.CheckPoint = true;  // accepted, never consulted
    auto got = Upload(*client_, ctx_, "up.bin", path, &o);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(Journal("PUT").size(), r.puts);
    EXPECT_EQ(Journal("POST").size(), r.multipart ? 2u : 0u);  // initiate and complete
    EXPECT_EQ(got->Result.Key, r.multipart ? got->Result.Key : "up.bin");
    EXPECT_TRUE(got->Result.Location.empty() || r.multipart) << got->Result.Location;
    EXPECT_FALSE(got->Result.ETag.empty());
    EXPECT_EQ(Stored("up.bin"), data);
    // Never a listing of unfinished uploads: this client does not resume.
    for (const auto& e : Journal("GET")) EXPECT_EQ(e.target.find("uploads"), std::string::npos) << e.target;
  }
}

TEST_F(InternalTransferTest, UploadEventsAndFailingParts) {
  // Four parts with 1 MiB each: three full ones and a remainder of 5 bytes.
  const std::string data = Pattern(static_cast<size_t>(3 * kMiB + 5), 4);
  const std::string path = dir_.Path("four.bin");
  WriteFile(path, data);
  MultiUploadOptions o;
  o.PartSize = 1;
  // One task sends the parts one after another. The order of the events and the choice of the
  // reported error below depend on it.
  o.ThreadPoolSize = 1;
  auto events = std::make_shared<Events>();
  o.OptIni.emplace().ObjectPutHeaderOptions.emplace().Listener = events;

  auto good = Upload(*client_, ctx_, "four.bin", path, &o);
  ASSERT_TRUE(good.has_value()) << good.error().Text();
  EXPECT_EQ(Stored("four.bin"), data);
  auto seen = events->Seen();
  ASSERT_EQ(seen.size(), 6u);  // started, 4 data, completed
  EXPECT_EQ(seen.front().EventType, ProgressEventType::Started);
  EXPECT_EQ(seen.front().TotalBytes, static_cast<int64_t>(data.size()));
  int64_t sum = 0;
  for (size_t i = 1; i <= 4; ++i) {
    EXPECT_EQ(seen[i].EventType, ProgressEventType::Data);
    sum += seen[i].RWBytes;
    // ConsumedBytes is a running total: 1048576, 2097152, 3145728 and finally 3145733, the size of
    // the file.
    EXPECT_EQ(seen[i].ConsumedBytes, sum);
  }
  EXPECT_EQ(seen[4].RWBytes, 5);  // one task: arrival order is part order, the last is the remainder
  EXPECT_EQ(seen.back().EventType, ProgressEventType::Completed);

  // Parts 2 and 3 fail every attempt: 3 each, the error names the one received last, no abort.
  events->seen.clear();
  // The request counts and the event list must describe the second upload alone, so both are
  // emptied between the runs.
  ops_.server->ClearJournal();
  for (const char* part : {"*partNumber=2&*", "*partNumber=3&*"}) {
    // Three failures use up all the attempts at a part. With fewer, a retry would succeed and the
    // upload would go through.
    auto f = trelkit::testutil::StatusFault("PUT", 3, 500);
    f.path = part;
    ASSERT_TRUE(ops_.server->AddFault(f).has_value());
  }
  auto bad = Upload(*client_, ctx_, "four.bin", path, &o);
  ASSERT_FALSE(bad.has_value());
  const std::string text = bad.error().Text();
  EXPECT_EQ(text.find("UploadID "), 0u) << text;
  // With one task the failure of part 3 arrives after that of part 2, so it is the one reported.
  EXPECT_NE(text.find(", part 3 failed to get resp content. error: "), std::string::npos) << text;
  size_t part2 = 0, part3 = 0;
  for (const auto& e : Journal("PUT")) {
    part2 += e.target.find("partNumber=2&") != std::string::npos;
    part3 += e.target.find("partNumber=3&") != std::string::npos;
  }
  EXPECT_EQ(part2, 3u);
  EXPECT_EQ(part3, 3u);
  // An abort would show as a DELETE. Together with the single POST and the open upload counted
  // below, this shows that the parts sent so far stay on the server.
  EXPECT_TRUE(Journal("DELETE").empty());
  EXPECT_EQ(Journal("POST").size(), 1u);  // the initiate only: no completion
  EXPECT_EQ(ops_.server->UploadCount(kBucket), 1u);  // left open
  seen = events->Seen();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front().EventType, ProgressEventType::Started);
  EXPECT_EQ(seen[1].EventType, ProgressEventType::Data);  // part 1, before the first failure
  EXPECT_EQ(seen.back().EventType, ProgressEventType::Failed);
  // Part 1 alone is counted. Part 4 has no fault set on it, but nothing is added to the total once
  // a part has failed.
  EXPECT_EQ(seen.back().ConsumedBytes, kMiB);
  // Stops before the last event, already checked as Failed. Between part 1 and that event no
  // further Data event may appear.
  for (size_t i = 2; i + 1 < seen.size(); ++i) EXPECT_NE(seen[i].EventType, ProgressEventType::Data);
}

TEST_F(InternalTransferTest, CompletionWithoutCrcFailsVerification) {
  const std::string data = Pattern(static_cast<size_t>(kMiB + 100), 5);
  const std::string path = dir_.Path("two.bin");
  WriteFile(path, data);
  ::testing_vabo::FaultSpec noCrc;
  noCrc.method = "POST";
  // The upload id exists only after the initiate has been answered, so this pattern picks the
  // completing POST and leaves the initiate alone.
  noCrc.path = "*uploadId=*";
  noCrc.headers = {{"x-vabo-hash-crc64ecma", ""}};
  ASSERT_TRUE(ops_.server->AddFault(noCrc).has_value());
  MultiUploadOptions o;
  o.PartSize = 1;
  auto got = Upload(*client_, ctx_, "two.bin", path, &o);
  ASSERT_FALSE(got.has_value());
  // The wanted value is computed here from the local bytes. The header was emptied, so it reads as
  // 0 in the return field and shows as nothing after its own name.
  const std::string want = "verification failed, want:" + std::to_string(::testing_vabo::Crc64(data)) +
                           ", return:0, x-vabo-hash-crc64ecma: , err:";
  const std::string text = got.error().Text();
  // rfind with position 0 can match only at the start, which makes this a prefix test. The same
  // idiom is used for the other error texts.
  EXPECT_EQ(text.rfind(want, 0), 0u) << text;
  EXPECT_NE(text.find(", header:map["), std::string::npos) << text;
  EXPECT_EQ(text.back(), ']') << text;
}

TEST_F(InternalTransferTest, CancellingAfterThePartsLeavesTheCompletion) {
  const std::string data = Pattern(static_cast<size_t>(2 * kMiB + 1), 6);
  const std::string path = dir_.Path("three.bin");
  WriteFile(path, data);
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  auto events = std::make_shared<Events>();
  int data_events = 0;
  // The init-capture gives the hook its own copy of cancel; before C++20 a structured binding
  // could not be captured by name.
  events->onData = [&, cancel = cancel] {
    // The file is 2 MiB and 1 byte, hence three parts, and the third Data event comes after the
    // last part and before the completion. Cancelling sooner would test stopped parts instead.
    if (++data_events == 3) cancel();  // the last part is in
  };
  MultiUploadOptions o;
  o.PartSize = 1;
  o.ThreadPoolSize = 1;
  o.OptIni.emplace().ObjectPutHeaderOptions.emplace().Listener = events;
  auto got = Upload(*client_, ctx, "three.bin", path, &o);
  // Shows that the hook did fire. Without this check the test would also pass if the cancellation
  // never happened.
  ASSERT_TRUE(ctx->Done());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(Stored("three.bin"), data);
  EXPECT_EQ(Journal("POST").size(), 2u);
}

class InternalDownloadTest : public InternalTransferTest {
 protected:
  void SetUp() override {
    InternalTransferTest::SetUp();
    // The base SetUp may have stopped at a failed assertion, leaving client_ null; the puts below
    // would then dereference it.
    if (HasFatalFailure()) return;
    // Four ranges with 1 MiB parts, the last one being bytes 3145728 to 3145737.
    data_ = Pattern(static_cast<size_t>(3 * kMiB + 10), 11);
    ASSERT_TRUE(client_->Object.Put(ctx_, "big.bin", std::make_shared<trelkit::StringReader>(data_)).has_value());
    ASSERT_TRUE(client_->Object.Put(ctx_, "small.txt", std::make_shared<trelkit::StringReader>(std::string("hi"))).has_value());
    ops_.server->ClearJournal();
    target_ = dir_.Path("out.bin");
    // Must match the name Download derives from the target, because the tests both plant a
    // checkpoint here and look for the one left behind.
    cp_ = target_ + ".vaboresumabletask";
  }
  static MultiDownloadOptions Options(bool checkpoint) {
    MultiDownloadOptions o;
    o.PartSize = 1;
    // One task fetches the ranges in part order, so lists of requested ranges can be compared as
    // they are.
    o.ThreadPoolSize = 1;
    o.CheckPoint = checkpoint;
    return o;
  }
  // The head answer scripted with fixed version fields, so that the checkpoint's bytes are known.
  void ScriptHead() {
    ::testing_vabo::FaultSpec head;
    head.method = "HEAD";
    // The script serves a single HEAD. Call this again before each download that should see the
    // same version fields.
    head.times = 1;
    // The quotes, ampersand and angle brackets in the ETag end up in the checkpoint, so the golden
    // file also fixes how they are encoded.
    head.headers = {{"ETag", "\"v&<1>\""}, {"Last-Modified", "Mon, 02 Jan 2006 15:04:05 GMT"}};
    ASSERT_TRUE(ops_.server->AddFault(head).has_value());
  }
  // Takes the version fields from the server's own HEAD answer, so a download that follows sees
  // the same object version and accepts the record. It names no ranges yet.
  MultiDownloadCPInfo FreshRecord() {
    auto head = client_->Object.Head(ctx_, "big.bin");
    EXPECT_TRUE(head.has_value());
    MultiDownloadCPInfo info;
    info.Size = static_cast<int64_t>(data_.size());
    info.ETag = (*head)->Header.Get("ETag");
    info.CRC64 = (*head)->Header.Get("x-vabo-hash-crc64ecma");
    info.LastModified = (*head)->Header.Get("Last-Modified");
    return info;
  }
  // A checkpoint of ranges 1 and 3 and a target that holds them only.
  void PrepareResume(const MultiDownloadCPInfo& info) {
    MultiDownloadCPInfo with = info;
    // Both ends of a block are inclusive: the first is bytes 0 to 1048575, the third part is
    // 2097152 to 3145727. Parts 2 and 4 are left to fetch.
    with.DownloadedBlocks = {{0, kMiB - 1}, {2 * kMiB, 3 * kMiB - 1}};
    ASSERT_TRUE(WriteCheckpointFile(cp_, with).has_value());
    // Full length but zero in the missing ranges, so a resume that skipped one of them would fail
    // the comparison with the object.
    std::string partial(data_.size(), '\0');
    partial.replace(0, kMiB, data_, 0, kMiB);
    partial.replace(2 * kMiB, kMiB, data_, 2 * kMiB, kMiB);
    WriteFile(target_, partial);
    // Drops the HEAD made by FreshRecord, leaving the journal to the download under test.
    ops_.server->ClearJournal();
  }

  std::string data_, target_, cp_;
};

TEST_F(InternalDownloadTest, RefusalsAndTheSinglePath) {
  auto ranged = Options(true);
  ranged.Opt.emplace().Range = "bytes=0-1";
  auto refused = Download(*client_, ctx_, "big.bin", target_, &ranged);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "Download doesn't support Range Options");
  // The refusal comes before any request, even the HEAD.
  EXPECT_TRUE(ops_.server->Journal().empty());

  for (const char* key : {"small.txt", "big.bin"}) {
    SCOPED_TRACE(key);
    ops_.server->ClearJournal();
    auto o = Options(true);
    // One part is now 4 MiB, more than the 3 MiB and 10 bytes of big.bin, so both objects take the
    // path without ranges.
    o.PartSize = 4;  // big.bin fits one part too
    auto got = Download(*client_, ctx_, key, target_, &o);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(Ranges(), std::vector<std::string>{""});
    EXPECT_EQ(ReadFile(target_), key == std::string("small.txt") ? "hi" : data_);
    // Checkpointing is switched on, yet the directory holds the target alone: the single request
    // leaves no checkpoint.
    EXPECT_EQ(Listing(dir_.Path("")), (std::set<std::string>{"out.bin"}));
  }
}

TEST_F(InternalDownloadTest, FailedRangesLeaveTheGoldenCheckpointAndAResumeFetchesTheRest) {
  ScriptHead();
  // The patterns give the start of ranges 2 and 4, so ranges 1 and 3 succeed and are the ones
  // recorded.
  for (const char* r : {"bytes=1048576-*", "bytes=3145728-*"}) {
    // Set to more failures than the download has attempts, so that no retry gets through.
    auto f = trelkit::testutil::StatusFault("GET", 10, 404);
    f.range = r;
    ASSERT_TRUE(ops_.server->AddFault(f).has_value());
  }
  auto o = Options(true);
  auto first = Download(*client_, ctx_, "big.bin", target_, &o);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Text().rfind("part 4 get resp Content. error: ", 0), 0u) << first.error().Text();
  // Compared byte for byte, so a change in the field order or encoding of the checkpoint shows up
  // here.
  EXPECT_EQ(ReadFile(cp_), ReadFile(std::string(CX_TESTDATA_DIR) + "/ranges-1-and-3.vaboresumabletask"));
  EXPECT_EQ(Listing(dir_.Path("")), (std::set<std::string>{"out.bin", "out.bin.vaboresumabletask"}));
  struct stat st {};
  ASSERT_EQ(::stat(cp_.c_str(), &st), 0);
  // The mask leaves out the group bits, which vary with the umask: 0660 becomes 0640 under 022 and
  // stays 0660 under 002, and both give 0600 here. Others must have no access at all.
  EXPECT_EQ(st.st_mode & 0707, 0600u);  // 0660 under the umask

  ops_.server->ClearFaults();
  // Clearing the faults is followed by scripting the HEAD again: the resume needs the same ETag
  // and Last-Modified as the first run, or the checkpoint would be discarded.
  ScriptHead();
  ops_.server->ClearJournal();
  auto second = Download(*client_, ctx_, "big.bin", target_, &o);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(Ranges(), (std::vector<std::string>{"bytes=1048576-2097151", "bytes=3145728-3145737"}));
  EXPECT_EQ(ReadFile(target_), data_);  // not truncated: ranges 1 and 3 are the first run's
  EXPECT_EQ(Listing(dir_.Path("")), (std::set<std::string>{"out.bin"}));
}

TEST_F(InternalDownloadTest, ACheckpointOfAnotherVersionOrPartSizeGivesAFullDownload) {
  struct Row {
    const char* what;
    std::function<void(MultiDownloadCPInfo&, MultiDownloadOptions&)> change;
  };
  // The first four rows make the record disagree with the HEAD answer in one field each. The last
  // keeps the record correct but splits by 2 MiB, so the recorded 1 MiB blocks no longer match the
  // chunks.
  const Row rows[] = {
      {"etag", [](MultiDownloadCPInfo& i, MultiDownloadOptions&) { i.ETag = "\"other\""; }},
      {"size", [](MultiDownloadCPInfo& i, MultiDownloadOptions&) { i.Size += 1; }},
      {"crc", [](MultiDownloadCPInfo& i, MultiDownloadOptions&) { i.CRC64 = "1"; }},
      {"last-modified", [](MultiDownloadCPInfo& i, MultiDownloadOptions&) { i.LastModified = "Tue, 03 Jan 2006 15:04:05 GMT"; }},
      {"part size", [](MultiDownloadCPInfo&, MultiDownloadOptions& o) { o.PartSize = 2; }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    MultiDownloadCPInfo info = FreshRecord();
    auto o = Options(true);
    // Runs before PrepareResume, since a changed record has to be the one written to disk.
    r.change(info, o);
    PrepareResume(info);
    auto got = Download(*client_, ctx_, "big.bin", target_, &o);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // A full download asks for every range: four of 1 MiB, or two when the part size is 2 MiB.
    EXPECT_EQ(Ranges().size(), o.PartSize == 1 ? 4u : 2u);
    EXPECT_EQ(ReadFile(target_), data_);
    EXPECT_FALSE(Exists(cp_));
  }
  // The same checkpoint unchanged resumes: only the two missing ranges.
  PrepareResume(FreshRecord());
  // The control for the rows above: it shows that the planted checkpoint does resume when nothing
  // differs, so their full downloads come from the changed field.
  auto o = Options(true);
  ASSERT_TRUE(Download(*client_, ctx_, "big.bin", target_, &o).has_value());
  EXPECT_EQ(Ranges().size(), 2u);
  EXPECT_EQ(ReadFile(target_), data_);
}

TEST_F(InternalDownloadTest, FailuresOfRangesAndOfTheCheck) {
  // A resume whose target was deleted: the ranges fail (the target is not created again).
  PrepareResume(FreshRecord());
  // The checkpoint still claims ranges 1 and 3, but the bytes went with the target. Creating the
  // file anew would leave holes in those ranges.
  ASSERT_EQ(::unlink(target_.c_str()), 0);
  auto o = Options(true);
  auto gone = Download(*client_, ctx_, "big.bin", target_, &o);
  ASSERT_FALSE(gone.has_value());
  EXPECT_NE(gone.error().Text().find("get resp Content. error: open " + target_ + ": No such file or directory"),
            std::string::npos)
      << gone.error().Text();
  EXPECT_FALSE(Exists(target_));
  // The failed resume leaves its checkpoint, so it is removed by hand next; otherwise the
  // following download would resume too.
  EXPECT_TRUE(Exists(cp_));
  ::unlink(cp_.c_str());

  // A short body for range 2, three times: the copy-failure message.
  ops_.server->ClearJournal();
  auto cut = trelkit::testutil::StatusFault("GET", 3, 0);
  cut.range = "bytes=1048576-*";
  // The body of range 2 ends after 1000 of its 1048576 bytes. The fault is set for three requests,
  // which covers each attempt at the range.
  cut.cut_after = 1000;
  ASSERT_TRUE(ops_.server->AddFault(cut).has_value());
  auto shortBody = Download(*client_, ctx_, "big.bin", target_, &o);
  ASSERT_FALSE(shortBody.has_value());
  const std::string text = shortBody.error().Text();
  EXPECT_EQ(text.rfind("part 2 get resp Content. error: io.Copy Failed, nread:", 0), 0u) << text;
  EXPECT_NE(text.find(", want:1048576, err:"), std::string::npos) << text;
  const auto ranges = Ranges();
  // Counts the exact range, since the other ranges are requested in the same run.
  EXPECT_EQ(std::count(ranges.begin(), ranges.end(), "bytes=1048576-2097151"), 3);
  ops_.server->ClearFaults();
  ::unlink(cp_.c_str());

  // A CRC that differs: the error, and no checkpoint left.
  ASSERT_TRUE(ops_.server->AddFault(trelkit::testutil::CrcFault("HEAD")).has_value());
  auto wrong = Download(*client_, ctx_, "big.bin", target_, &o);
  ASSERT_FALSE(wrong.has_value());
  const std::string w = wrong.error().Text();
  EXPECT_EQ(w.rfind("verification failed, want:", 0), 0u) << w;
  // The fault alters the value given by HEAD and not the data, so the returned checksum is the
  // true one of the object.
  EXPECT_NE(w.find(", return:" + std::to_string(::testing_vabo::Crc64(data_)) + ", header:map["), std::string::npos) << w;
  // With every range recorded, a checkpoint kept here would make the next call fetch nothing and
  // fail in the same way.
  EXPECT_FALSE(Exists(cp_));
  // The bytes stay in the target even though the call failed, so the presence of the file says
  // nothing about success.
  EXPECT_EQ(ReadFile(target_), data_);
}

// The checkpoint of a download killed at any moment: none, or one that decodes and whose ranges
// the target holds with the object's bytes. Each run resumes what the one before left.
TEST_F(InternalDownloadTest, KilledDownloadsLeaveAUsableCheckpointOrNone) {
  const std::string object = Pattern(static_cast<size_t>(12 * kMiB + 7), 21);
  ASSERT_TRUE(client_->Object.Put(ctx_, "atomic.bin", std::make_shared<trelkit::StringReader>(object)).has_value());
  const std::string target = dir_.Path("atomic.bin");
  const std::string cp = target + ".vaboresumabletask";
  const std::string self = SelfPath();
  ASSERT_FALSE(self.empty());
  auto run = [&] {
    // Starts this same program again, with the mode, server address and target passed through the
    // environment.
    return testing_support::ChildProcess::Start(testing_support::Command(
        self, {}, {std::string(kChildVar) + "=download", "CHILD_ENDPOINT=" + ops_.server->Endpoint(), "CHILD_TARGET=" + target}));
  };
  // One whole run first: how long a download takes here bounds the random kill times.
  const auto t0 = std::chrono::steady_clock::now();
  {
    auto child = run();
    ASSERT_TRUE(child.has_value()) << child.error();
    // A status of 0 also proves that the child can finish here. If it could not, the kills below
    // would say nothing about the checkpoint.
    ASSERT_EQ((*child)->Wait(), std::optional<int>(0)) << (*child)->Output();
  }
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  ASSERT_EQ(ReadFile(target), object);
  ::unlink(target.c_str());

  // A fixed seed repeats the same random sequence, but the moments still vary with the measured
  // duration and the scheduling.
  std::mt19937 rng(12345);
  // The lower bound of 1000 microseconds keeps a usable spread of times even when the whole run is
  // very short.
  std::uniform_int_distribution<int64_t> at(0, std::max<int64_t>(whole.count(), 1000));
  int withCheckpoint = 0;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    auto child = run();
    ASSERT_TRUE(child.has_value()) << child.error();
    std::this_thread::sleep_for(std::chrono::microseconds(at(rng)));  // a random point, not a wait for anything
    (*child)->Signal(SIGKILL);
    // Waits for the child to be gone before the files are read, so nothing can write to them
    // during the checks.
    ASSERT_TRUE((*child)->Wait().has_value());
    // No checkpoint is a valid outcome: the child was killed before it wrote one, or had already
    // finished and removed it.
    if (!Exists(cp)) continue;
    ++withCheckpoint;
    auto decoded = DecodeCheckpoint(ReadFile(cp));
    ASSERT_TRUE(decoded.has_value()) << "checkpoint bytes: \"" << ReadFile(cp) << "\"";
    const std::string onDisk = ReadFile(target);
    for (const DownloadedBlock& b : decoded->DownloadedBlocks) {
      // To is the last byte of the block, so it must be below the file size. This check also keeps
      // the comparison below within the target.
      ASSERT_LT(b.To, static_cast<int64_t>(onDisk.size()));
      // The length needs the + 1 because both ends are inclusive: a block from 0 to 1048575 is
      // 1048576 bytes.
      ASSERT_EQ(onDisk.compare(static_cast<size_t>(b.From), static_cast<size_t>(b.To - b.From + 1), object,
                               static_cast<size_t>(b.From), static_cast<size_t>(b.To - b.From + 1)),
                0)
          << "range " << b.From << "-" << b.To;
    }
  }
  // Printed and not asserted, because how many kills land while a checkpoint exists depends on
  // timing.
  std::printf("[ killed runs that left a checkpoint: %d of 20 ]\n", withCheckpoint);
  // And a last run finishes what is left.
  auto child = run();
  ASSERT_TRUE(child.has_value());
  ASSERT_EQ((*child)->Wait(), std::optional<int>(0)) << (*child)->Output();
  // Compares the whole object, which may have been put together from ranges of several killed
  // runs.
  EXPECT_EQ(ReadFile(target), object);
  EXPECT_FALSE(Exists(cp));
}

// ---- the settings file ------------------------------------------------------------------------

constexpr char kSkey[] = "sk-Zq81-never-shown";

TEST(InternalUserConfigTest, LoadFillsTheGivenRecordAndRefusesBadFiles) {
  testing_support::TempDir dir{"internal-userconfig"};
  const std::string path = dir.Path("user_config.yaml");
  struct Row {
    const char* what;
    std::optional<std::string> file;  // nullopt: no file
    const char* error;                // nullptr: loads
  };
  // Placed in most of the refused files so that the test can check that the error text does not
  // quote the key.
  const std::string skey = std::string("skey: ") + kSkey + "\n";
  const Row rows[] = {
      {"missing", std::nullopt, "open "},
      {"empty", "", "EOF"},
      {"comments only", "# nothing\n# here\n", "EOF"},
      {"not a bool", skey + "use_vestrel: maybe\n", "\"use_vestrel\" is not a boolean"},
      {"url twice", skey + "url: http://a\nurl: http://b\n", "key \"url\" already set in map"},
      {"namespace twice", skey + "vestrel:\n  namespace: a\n  namespace: b\n", "key \"namespace\" already set in map"},
      {"skey twice", skey + skey, "key \"skey\" already set in map"},
      {"not YAML", skey + "url: [open\n", "user config: "},
      {"only url", "url: http://127.0.0.1:9\n", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ::unlink(path.c_str());
    // The file of the previous row has just been removed, so a row without content really runs
    // with no file.
    if (r.file) WriteFile(path, *r.file);
    UserConfig record;
    record.Host = "kept-host";
    record.SKey = "kept-skey";
    // Set to true on purpose: a loader that reset absent keys to false would be caught by the last
    // row.
    record.UseVestrel = true;
    record.Vestrel.Service = "kept-svc";
    auto st = UserConfig::Load(path, record);
    if (r.error != nullptr) {
      ASSERT_FALSE(st.has_value());
      EXPECT_NE(st.error().Text().find(r.error), std::string::npos) << st.error().Text();
      EXPECT_EQ(st.error().Text().find(kSkey), std::string::npos);
      // The row with the URL given twice has a usable first value, so an empty URL shows that
      // nothing was stored before the error was found.
      EXPECT_EQ(record.URL, "");  // a refused file changes nothing
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_EQ(record.URL, "http://127.0.0.1:9");
    // The file names the URL alone. The other fields must keep what the record held, including the
    // one nested under Vestrel.
    EXPECT_EQ(record.Host, "kept-host");
    EXPECT_EQ(record.SKey, "kept-skey");
    EXPECT_TRUE(record.UseVestrel);
    EXPECT_EQ(record.Vestrel.Service, "kept-svc");
  }
  // The decoder the worker's settings use refuses a key given twice as well, and keeps reading an
  // empty document as one that names nothing.
  EXPECT_FALSE(ParseUserConfig("url: http://a\nurl: http://b\n").has_value());
  auto empty = ParseUserConfig("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->URL.empty());
}

TEST(InternalUserConfigTest, InitInAChildProcess) {
  const std::string self = SelfPath();
  ASSERT_FALSE(self.empty());
  struct Row {
    const char* what;
    std::optional<std::string> file;
    int exit;
    const char* line;  // the one line on standard error, or a text of standard output
  };
  const std::string skey = std::string("skey: ") + kSkey + "\n";
  const Row rows[] = {
      {"missing", std::nullopt, 1, "open user_config.yaml: No such file or directory"},
      {"empty", "", 1, "EOF"},
      {"not a bool", skey + "use_vestrel: maybe\n", 1, "user config: \"use_vestrel\" is not a boolean"},
      {"url twice", skey + "url: http://a\nurl: http://b\n", 1, "already set in map"},
      {"namespace twice", skey + "vestrel:\n  namespace: a\n  namespace: b\n", 1, "already set in map"},
      {"only url", skey + "url: http://127.0.0.1:9\n", 0,
       "host=given-host sid=given-sid url=http://127.0.0.1:9 use_vestrel=0 ns=given-ns svc=given-svc same=1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // A new directory for each row, so the row without a file cannot find one left by another.
    testing_support::TempDir dir{"internal-init"};
    if (r.file) WriteFile(dir.Path("user_config.yaml"), *r.file);
    // The directory is passed as the child's working directory, because Init takes no path and
    // opens user_config.yaml by its relative name.
    auto child = testing_support::ChildProcess::Start(
        testing_support::Command(self, {}, {std::string(kChildVar) + "=init"}, {}, dir.Path("")));
    ASSERT_TRUE(child.has_value()) << child.error();
    ASSERT_EQ((*child)->Wait(), std::optional<int>(r.exit)) << (*child)->Output();
    const std::string out = (*child)->Out();
    const std::string err = (*child)->Err();
    // Checked for the successful row too, as its file also holds the key.
    EXPECT_EQ(out.find(kSkey), std::string::npos);
    EXPECT_EQ(err.find(kSkey), std::string::npos);
    if (r.exit == 0) {
      // Just the URL comes from the file; host, sid, ns and svc are the values ChildInit had set.
      // The key is in the file as well but is not printed.
      EXPECT_EQ(out, std::string(r.line) + "\n");
      continue;
    }
    EXPECT_EQ(out, "");
    ASSERT_FALSE(err.empty());
    // One newline in all, and that at the very end, means exactly one complete line on standard
    // error.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.back(), '\n');
    EXPECT_NE(err.find(r.line), std::string::npos) << err;
  }
}

}  // namespace transfer_test
}  // namespace internal_trelkit
