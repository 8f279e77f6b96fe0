// Whole-file transfers: the splitters over sizes (sparse files stand in for big ones), and the
// resumable upload and PutFromFile against the in-process stand-in, judged from its journal and
// its store.
#include "trelkit/upload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "framework/cx_common/clock.h"
#include "testing/support/temp_dir.h"
#include "testing/vabo/crc.h"
#include "trelkit/ops_testing.h"

namespace trelkit {
namespace upload_test {

using testutil::kBucket;
// The splitters take bytes, while the fixture's PartSize of 1 yields parts of this many bytes,
// 1048576.
constexpr int64_t kMiB = 1 << 20;

// A scratch directory removed at the end of the test, with files of given bytes or sizes.
class Scratch : public testing_support::TempDir {
 public:
  // The base class owns the directory, so the returned paths are usable only while the Scratch
  // object lives.
  Scratch() : TempDir("trelkit-upload") {}
  std::string Write(const std::string& name, const std::string& bytes) const {
    const std::string path = Path(name);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a caller can open the path. Truncating lets a test write the same name again with
    // other bytes. A directory within the name is not created here.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }
  // A sparse file of `size` bytes (no disk is used for the holes).
  std::string Sized(const std::string& name, int64_t size) const {
    const std::string path = Path(name);
    // O_TRUNC first drops whatever an earlier call left under this name, so the table below can
    // reuse one file for all its cases. The ftruncate that follows only sets the length, and what
    // is read back from the hole is zeros.
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  }
};

using testutil::Pattern;

// Collects progress events in the order they arrive. A mutex guards the list, so a callback from
// another thread cannot disturb a reader.
struct Events final : ProgressListener {
  void ProgressChangedCallback(const ProgressEvent& e) override {
    std::lock_guard lock(mu);
    seen.push_back(e);
  }
  // Returns copies made under the lock, so the result stays valid if more events arrive or the
  // list is cleared.
  std::vector<ProgressEvent> Of(ProgressEventType t) const {
    std::lock_guard lock(mu);
    std::vector<ProgressEvent> out;
    for (const auto& e : seen)
      if (e.EventType == t) out.push_back(e);
    return out;
  }
  // Tests that upload twice call this in between, because the fixture hands the same listener to
  // each upload and events would otherwise pile up.
  void Clear() {
    std::lock_guard lock(mu);
    seen.clear();
  }
  std::vector<ProgressEvent> All() const {
    std::lock_guard lock(mu);
    return seen;
  }
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu;
  std::vector<ProgressEvent> seen;
};

// ---- splitters --------------------------------------------------------------------------------

TEST(SplitTest, Table) {
  // Runs each case through three splitters, which agree except on the part limit: the file and
  // size splitters refuse more than 10000 parts, the download splitter does not. So 10000 MiB plus
  // one byte is an error for two of them and 10001 chunks for the third.
  Scratch dir;
  enum Which { File, Size, Download };
  struct Case {
    const char* what;
    int64_t total;
    int64_t part;
    int count;             // when no error
    int64_t lastSize;      // of the last chunk, when there is one
    int64_t chunkSize;     // of the first chunk
    const char* fileErr;   // nullptr: none
    const char* sizeErr;
    const char* downErr;
  };
  // A part size of 0 in the table asks for an automatic one: for 200 GiB the expected choice is 32
  // MiB, and 204800 / 32 gives 6400 equal parts. The undersized case passes 512 << 10 = 524288
  // bytes, half the required minimum.
  const int64_t ps = kMiB;
  const Case cases[] = {
      {"empty", 0, ps, 0, 0, 0, nullptr, nullptr, nullptr},
      {"one part", ps, ps, 1, ps, ps, nullptr, nullptr, nullptr},
      {"9999 parts and a byte", 9999 * ps + 1, ps, 10000, 1, ps, nullptr, nullptr, nullptr},
      {"10000 parts and a byte", 10000 * ps + 1, ps, 10001, 1, ps, "Too many parts, out of 10000",
       "Too manry parts, out of 10000", nullptr},
      {"automatic 200 GiB", 200LL << 30, 0, 6400, 32 * ps, 32 * ps, nullptr, nullptr, nullptr},
      {"part below 1 MiB", 5 * ps, 512 << 10, 0, 0, 0, "partSize>=1048576 is required",
       "partSize>=1048576 is required", "partSize>=1048576 is required"},
  };
  for (const Case& c : cases) {
    // The file splitter gets its total from the file itself, so the file is sized to match the
    // total that the other two are given.
    const std::string path = dir.Sized("f", c.total);
    for (Which w : {File, Size, Download}) {
      SCOPED_TRACE(std::string(c.what) + " / splitter " + std::to_string(w));
      cx_common::Result<SplitResult> r = w == File   ? SplitFileIntoChunks(path, c.part)
                                         : w == Size ? SplitSizeIntoChunks(c.total, c.part)
                                                     : SplitSizeIntoChunksToDownload(c.total, c.part);
      const char* want_err = w == File ? c.fileErr : w == Size ? c.sizeErr : c.downErr;
      if (want_err != nullptr) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().Text(), want_err);
        // A refused split has no chunks to check, so the remaining checks are skipped for this
        // splitter only.
        continue;
      }
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->Count, c.count);
      ASSERT_EQ(r->Chunks.size(), static_cast<size_t>(c.count));
      if (w == File) EXPECT_EQ(r->TotalBytes, c.total);
      // An empty input is a valid split with no chunks, and front() or back() on an empty vector
      // would be undefined.
      if (c.count == 0) continue;
      EXPECT_EQ(r->Chunks.front().Size, c.chunkSize);
      EXPECT_EQ(r->Chunks.back().Size, c.lastSize);
      // Walks the chunks to show that they tile the input: numbers start at 1, each offset equals
      // the sum of the sizes before it, and the final sum is the total. A gap or an overlap would
      // fail at the first chunk after it.
      int64_t at = 0;
      for (size_t i = 0; i < r->Chunks.size(); ++i) {
        ASSERT_EQ(r->Chunks[i].Number, static_cast<int>(i + 1));
        ASSERT_EQ(r->Chunks[i].OffSet, at);
        ASSERT_FALSE(r->Chunks[i].Done);
        at += r->Chunks[i].Size;
      }
      EXPECT_EQ(at, c.total);
    }
  }
  auto empty = SplitFileIntoChunks("", ps);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "filePath invalid");
  auto missing = SplitFileIntoChunks(dir.Path("missing"), ps);
  ASSERT_FALSE(missing.has_value());
  // Only the file name is looked for, because the rest of the message is not fixed by this test.
  EXPECT_NE(missing.error().Text().find("missing"), std::string::npos) << missing.error().Text();
}

// ---- uploads against the stand-in ------------------------------------------------------------

const ::testing_vabo::JournalEntry* Find(const std::vector<::testing_vabo::JournalEntry>& j, const std::string& method,
                                         const std::string& query_name) {
  // Returns the first match as a pointer into the caller's vector, so the journal copy must be
  // kept in a variable while the pointer is used. The query name tells the requests apart: POST
  // with "uploads" starts an upload and POST with "uploadId" completes it; GET with "uploads"
  // lists uploads and GET with "uploadId" lists parts.
  for (const auto& e : j) {
    if (e.method != method) continue;
    for (const auto& [k, v] : e.query)
      if (k == query_name) return &e;
  }
  return nullptr;
}

// An absent parameter and one with an empty value both give "". Callers that care about mere
// presence, as with "uploads", use Find or Count instead.
std::string Query(const ::testing_vabo::JournalEntry& e, const std::string& name) {
  for (const auto& [k, v] : e.query)
    if (k == name) return v;
  return "";
}

// The part numbers of the part uploads in the journal, in answer order.
std::vector<int> PartPuts(const std::vector<::testing_vabo::JournalEntry>& j) {
  // A part sent several times appears once per attempt, refused attempts included, which is how
  // the retry test counts its three tries. A single put has no partNumber and is left out.
  std::vector<int> out;
  for (const auto& e : j)
    if (e.method == "PUT" && !Query(e, "partNumber").empty()) out.push_back(std::stoi(Query(e, "partNumber")));
  return out;
}

// With several workers the journal order varies from run to run, so those tests compare the sorted
// numbers. Duplicates are kept, so a part sent twice still fails the comparison.
std::vector<int> SortedPartPuts(const std::vector<::testing_vabo::JournalEntry>& j) {
  std::vector<int> out = PartPuts(j);
  std::sort(out.begin(), out.end());
  return out;
}

int Count(const std::vector<::testing_vabo::JournalEntry>& j, const std::string& method, const std::string& query_name) {
  // Counts requests, not parameters: the break stops a repeated name from counting the same
  // request twice.
  int n = 0;
  for (const auto& e : j) {
    if (e.method != method) continue;
    for (const auto& [k, v] : e.query)
      if (k == query_name) {
        ++n;
        break;
      }
  }
  return n;
}

// Each test gets its own server, client, scratch directory and listener. The data is 5 MiB and 3
// bytes, which at 1 MiB per part makes six parts with a last one of 3 bytes, and the numbers 6, 3
// and 5242883 in the tests follow from that.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing_vabo::Options o;
    o.list_parts_page = 2;  // the resume check pages through the listing
    // The server is checked before the client is used, since a failed start leaves nothing to
    // test. The object service pointer is borrowed from the client in ops_ and is valid only as
    // long as that client.
    ops_ = testutil::StartOps(o);
    ASSERT_NE(ops_.server, nullptr);
    obj_ = &ops_.client->Object;
    data_ = Pattern(5 * kMiB + 3, 7);
    path_ = dir_.Write("data.bin", data_);
  }
  // Builds fresh options on each call, but with the shared listener. The thread count decides how
  // much order a test may expect: with 1 the parts go out in sequence, with more only the set of
  // parts is certain. The checkpoint flag turns on the search for an unfinished upload.
  MultiUploadOptions Options(int threads, bool checkpoint = false) {
    MultiUploadOptions o;
    o.PartSize = 1;
    o.ThreadPoolSize = threads;
    o.CheckPoint = checkpoint;
    o.OptIni.emplace().ObjectPutHeaderOptions.emplace().Listener = events_;
    return o;
  }
  // The closing "&" ends the number, so the pattern for part 1 does not also match part 12. It
  // requires another query parameter to follow partNumber in the request.
  std::string PartFault(int n) const { return "*partNumber=" + std::to_string(n) + "&*"; }
  // Parts 3 and 5 refused three times each: the run fails and leaves 1, 2, 4 and 6 stored.
  std::string FailingRun(const std::string& key) {
    // Three refusals use up the three attempts a part gets, so these faults are spent when the run
    // ends and a later resume can send parts 3 and 5 normally.
    for (int n : {3, 5}) {
      auto f = testutil::StatusFault("PUT", 3, 500);
      f.path = PartFault(n);
      EXPECT_TRUE(ops_.server->AddFault(f).has_value());
    }
    auto opt = Options(1);
    auto r = obj_->Upload(ctx_, key, path_, &opt);
    EXPECT_FALSE(r.has_value());
    // The one upload left open is the one to resume, and its id is returned. An empty string means
    // that the setup failed, so callers assert on it before going on.
    auto ups = ops_.server->Uploads(kBucket);
    EXPECT_EQ(ups.size(), 1u);
    return ups.empty() ? "" : ups[0].second;
  }

  cx_common::ContextPtr ctx_ = cx_common::Background();
  Scratch dir_;
  // Declared after the scratch directory, so it is destroyed first and the directory outlives the
  // server and client.
  testutil::Ops ops_;
  ObjectService* obj_ = nullptr;
  std::string data_;
  std::string path_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

// Follows one upload through all its requests: initiation, six parts, completion, and the events
// reported meanwhile. Four workers leave three free to send parts 2 to 6 while part 1 is held.
TEST_F(UploadTest, PartsInAnyOrderStoredWholeAndCompletedAscending) {
  // Part 1 is answered last: its answer waits until the other five are stored. The completion
  // still lists the parts in ascending order.
  ::testing_vabo::FaultSpec hold;
  hold.method = "PUT";
  hold.path = PartFault(1);
  // Shared and atomic, because the hook is stored with the fault and runs on the server's side
  // while the test thread reads the result later.
  auto othersStoredFirst = std::make_shared<std::atomic<bool>>(false);
  hold.hook = [this, othersStoredFirst] {
    // The count to wait for is six, not five, because part 1 itself is already stored when the
    // hook runs and only its answer is held back. At 1 ms per round the wait ends after a minute
    // or somewhat more, and the store below then records false.
    for (int i = 0; i < 60000 && ops_.server->Writes(kBucket)["dir/obj.bin"].parts.size() < 6; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polls; the bound is only a safety net
    }
    othersStoredFirst->store(ops_.server->Writes(kBucket)["dir/obj.bin"].parts.size() == 6);
  };
  ASSERT_TRUE(ops_.server->AddFault(hold).has_value());
  auto opt = Options(4);
  auto& put = *opt.OptIni->ObjectPutHeaderOptions;
  put.ContentType = "text/plain";
  put.XVaboMetaXXX = fennic::Headers{{"x-vabo-meta-owner", "ops"}};
  // One field has the "x-" prefix and one has not, so that the completion can be checked for
  // keeping the first and dropping the second.
  put.XOptionHeader = fennic::Headers{{"Pic-Operations", "{\"rules\":[]}"}, {"X-Vabo-Tagging", "a=b"}};
  opt.OptIni->ACLHeaderOptions.emplace().XVaboACL = "private";

  auto r = obj_->Upload(ctx_, "dir/obj.bin", path_, &opt);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(ops_.server->ObjectBytes(kBucket, "dir/obj.bin"), data_);
  const auto objects = ops_.server->Objects(kBucket);
  ASSERT_EQ(objects.size(), 1u);
  // Three sums must agree: the one the server stored, the one computed here from the local bytes,
  // and the one in the response header.
  EXPECT_EQ(objects[0].crc64, ::testing_vabo::Crc64(data_));
  EXPECT_EQ(r->Response->Header.Get("x-vabo-hash-crc64ecma"), std::to_string(objects[0].crc64));

  const auto j = ops_.server->Journal();
  std::vector<int> parts = PartPuts(j);
  ASSERT_EQ(parts.size(), 6u);
  // Part 1's answer was held until the other five were stored. (The journal's order of entries
  // written by different handler threads is not the order of their answers.)
  EXPECT_TRUE(othersStoredFirst->load()) << "the delayed part is answered last";
  const auto* complete = Find(j, "POST", "uploadId");
  ASSERT_NE(complete, nullptr);
  // Each search starts where the previous tag was found, so a part listed out of order is not
  // found again and the assertion fails.
  size_t at = 0;
  for (int n = 1; n <= 6; ++n) {
    const std::string tag = "<PartNumber>" + std::to_string(n) + "</PartNumber>";
    const size_t next = complete->body.find(tag, at);
    ASSERT_NE(next, std::string::npos) << n << " in " << complete->body;
    at = next;
  }
  // Only the "x-" fields of the initiation reach the completion.
  EXPECT_EQ(complete->Header("x-vabo-meta-owner"), "ops");
  EXPECT_EQ(complete->Header("x-vabo-acl"), "private");
  EXPECT_EQ(complete->Header("x-vabo-tagging"), "a=b");
  EXPECT_FALSE(complete->HasHeader("Pic-Operations"));
  EXPECT_EQ(complete->Header("Content-Type"), "application/xml");
  // The server checked the signature over the completion with the added fields in place, so they
  // must be set before the request is signed.
  EXPECT_EQ(complete->signature, "ok");
  // The initiation and every part carry the extra fields; the last part holds 3 bytes.
  const auto* init = Find(j, "POST", "uploads");
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(init->Header("Pic-Operations"), "{\"rules\":[]}");
  for (const auto& e : j) {
    if (e.method != "PUT") continue;
    EXPECT_EQ(e.Header("Pic-Operations"), "{\"rules\":[]}");
    EXPECT_EQ(e.body_length, Query(e, "partNumber") == "6" ? 3u : static_cast<uint64_t>(kMiB));
  }

  // Events: a start, one data event per part, the completion last.
  const auto all = events_->All();
  // Eight is one start, six data events and one completion. More would mean that a part was
  // announced twice.
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all.front().EventType, ProgressEventType::Started);
  EXPECT_EQ(all.back().EventType, ProgressEventType::Completed);
  EXPECT_EQ(all.back().ConsumedBytes, static_cast<int64_t>(data_.size()));
  EXPECT_EQ(events_->Of(ProgressEventType::Data).size(), 6u);

  // The same with the image-processing directive added to the completion.
  ops_.server->ClearJournal();
  // The same options object serves both calls, so this also relies on the first upload leaving the
  // caller's headers as they were.
  auto pic = obj_->UploadWithPicOperations(ctx_, "dir/pic.bin", path_, &opt);
  ASSERT_TRUE(pic.has_value()) << pic.error().Text();
  const auto j2 = ops_.server->Journal();
  const auto* complete2 = Find(j2, "POST", "uploadId");
  ASSERT_NE(complete2, nullptr);
  EXPECT_EQ(complete2->Header("Pic-Operations"), "{\"rules\":[]}");
  EXPECT_EQ(complete2->Header("x-vabo-meta-owner"), "ops");
  EXPECT_EQ(ops_.server->ObjectBytes(kBucket, "dir/pic.bin"), data_);
}

// A part that runs out of attempts does not stop the parts after it. With one worker, parts 4, 5
// and 6 are still stored after part 3 has failed, and only then does the call return the error.
TEST_F(UploadTest, PartFailingThriceFailsTheCallAfterTheOthersLeavingTheUploadOpen) {
  auto f = testutil::StatusFault("PUT", 3, 500);
  f.path = PartFault(3);
  ASSERT_TRUE(ops_.server->AddFault(f).has_value());
  auto opt = Options(1);
  auto r = obj_->Upload(ctx_, "k", path_, &opt);
  ASSERT_FALSE(r.has_value());
  const auto ups = ops_.server->Uploads(kBucket);
  ASSERT_EQ(ups.size(), 1u);
  // The text must begin with the upload id and the part number, which tell the caller what can be
  // resumed.
  const std::string prefix = "UploadID " + ups[0].second + ", part 3 failed to get resp content. error: ";
  EXPECT_EQ(r.error().Text().rfind(prefix, 0), 0u) << r.error().Text();
  EXPECT_NE(r.error().Text().find("500"), std::string::npos) << r.error().Text();

  const auto j = ops_.server->Journal();
  EXPECT_EQ(Count(j, "POST", "uploadId"), 0) << "no completion";
  EXPECT_EQ(Count(j, "DELETE", "uploadId"), 0) << "no abort";
  auto writes = ops_.server->Writes(kBucket)["k"];
  // The map goes from part number to the number of times it was stored. Part 3 is missing because
  // none of its attempts was accepted, and the others were stored once.
  EXPECT_EQ(writes.parts, (std::map<int, int>{{1, 1}, {2, 1}, {4, 1}, {5, 1}, {6, 1}}));
  std::vector<int> parts = PartPuts(j);
  EXPECT_EQ(std::count(parts.begin(), parts.end(), 3), 3) << "three attempts of part 3";

  const auto failed = events_->Of(ProgressEventType::Failed);
  ASSERT_EQ(failed.size(), 1u);
  // Parts 1 and 2 make 2097152 bytes. The parts that succeed after the failure are not added to
  // this figure.
  EXPECT_EQ(failed[0].ConsumedBytes, 2 * kMiB) << "the parts done before the first failure";
  ASSERT_TRUE(failed[0].Err.has_value());
  EXPECT_EQ(failed[0].Err->Text(), r.error().Text());
  EXPECT_TRUE(events_->Of(ProgressEventType::Completed).empty());
}

// The second run finds the open upload, lists its parts, compares them with the file and sends
// only what is lacking, under the old upload id.
TEST_F(UploadTest, ResumeSendsOnlyTheMissingParts) {
  const std::string id = FailingRun("k");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(ops_.server->Writes(kBucket)["k"].parts, (std::map<int, int>{{1, 1}, {2, 1}, {4, 1}, {6, 1}}));
  // Journal and events are cleared after the failing run, so that the counts below describe the
  // resumed run alone.
  ops_.server->ClearJournal();
  events_->Clear();

  auto opt = Options(2, true);
  auto r = obj_->Upload(ctx_, "k", path_, &opt);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(ops_.server->ObjectBytes(kBucket, "k"), data_);
  const auto j = ops_.server->Journal();
  std::vector<int> parts = SortedPartPuts(j);
  EXPECT_EQ(parts, (std::vector<int>{3, 5}));
  EXPECT_EQ(Count(j, "GET", "uploads"), 1);
  EXPECT_EQ(Count(j, "GET", "uploadId"), 2) << "four listed parts, two per page";
  EXPECT_EQ(Count(j, "POST", "uploads"), 0) << "no new upload";
  const auto* complete = Find(j, "POST", "uploadId");
  ASSERT_NE(complete, nullptr);
  EXPECT_EQ(Query(*complete, "uploadId"), id);

  // Data events for every part, the resumed ones among them, then the completion.
  const auto data = events_->Of(ProgressEventType::Data);
  ASSERT_EQ(data.size(), 6u);
  EXPECT_EQ(data.back().ConsumedBytes, static_cast<int64_t>(data_.size()));
  EXPECT_EQ(events_->All().back().EventType, ProgressEventType::Completed);
  // Events go in chunk order: the matched part 6 (3 bytes) is announced during the collection,
  // after the sent parts 3 and 5.
  std::vector<int64_t> sizes;
  // Parts 1, 2 and 4 are matched and 3 and 5 are sent, yet the sizes come out as five full parts
  // followed by the 3 bytes of part 6, as they would in a fresh upload.
  for (const auto& e : data) sizes.push_back(e.RWBytes);
  EXPECT_EQ(sizes, (std::vector<int64_t>{kMiB, kMiB, kMiB, kMiB, kMiB, 3}));
}

// The file keeps its size and part layout, so only a comparison of content can notice the change.
// One differing part makes the whole old upload unusable: all six parts are sent again under a new
// id, including the four that were already stored.
TEST_F(UploadTest, ChangedFileStartsAFreshUpload) {
  const std::string id = FailingRun("k");
  ASSERT_FALSE(id.empty());
  // Offset 1048586 lies in the second MiB. The XOR with a nonzero value changes the byte whatever
  // it was, and data_ is updated too, so the final comparison uses the new content.
  data_[kMiB + 10] ^= 0x5a;  // a byte of part 2
  path_ = dir_.Write("data.bin", data_);
  ops_.server->ClearJournal();

  auto opt = Options(3, true);
  auto r = obj_->Upload(ctx_, "k", path_, &opt);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(ops_.server->ObjectBytes(kBucket, "k"), data_);
  const auto j = ops_.server->Journal();
  std::vector<int> parts = SortedPartPuts(j);
  EXPECT_EQ(parts, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(Count(j, "POST", "uploads"), 1);
  const auto* complete = Find(j, "POST", "uploadId");
  ASSERT_NE(complete, nullptr);
  EXPECT_NE(Query(*complete, "uploadId"), id);
}

// The canned listing has three entries: an older upload of the key, the one to resume, and a key
// that merely shares the prefix "dir/a". Only a decoded and exact comparison picks the second, and
// sending just parts 3 and 5 shows that it was picked.
TEST_F(UploadTest, ListedKeyIsMatchedDecoded) {
  const std::string id = FailingRun("dir/a");
  ASSERT_FALSE(id.empty());
  ops_.server->ClearJournal();
  // The listing as a service sends it with "encoding-type" "url": the newest upload last, an
  // older one and a longer key before it.
  const std::string listing =
      "<ListMultipartUploadsResult><Bucket>" + std::string(kBucket) +
      "</Bucket><EncodingType>url</EncodingType>"
      "<Upload><Key>dir%2Fa</Key><UploadId>0000stale</UploadId></Upload>"
      "<Upload><Key>dir%2Fa</Key><UploadId>" + id + "</UploadId></Upload>"
      "<Upload><Key>dir%2Fab</Key><UploadId>ffffother</UploadId></Upload>"
      "</ListMultipartUploadsResult>";
  ASSERT_TRUE(ops_.server->AddFault(testutil::BodyFault("GET", "/?*uploads*", listing)).has_value());

  auto opt = Options(2, true);
  auto r = obj_->Upload(ctx_, "dir/a", path_, &opt);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const auto j = ops_.server->Journal();
  const auto* list = Find(j, "GET", "uploads");
  ASSERT_NE(list, nullptr);
  // The journal holds the prefix decoded, so the key is sent as a plain prefix that also admits
  // "dir/ab". Narrowing to the exact key is left to the client.
  EXPECT_EQ(Query(*list, "prefix"), "dir/a");
  EXPECT_EQ(Query(*list, "encoding-type"), "url");
  std::vector<int> parts = SortedPartPuts(j);
  EXPECT_EQ(parts, (std::vector<int>{3, 5}));
  EXPECT_EQ(ops_.server->ObjectBytes(kBucket, "dir/a"), data_);
}

TEST_F(UploadTest, PartListingThatDoesNotAdvanceStartsAFreshUpload) {
  const std::string id = FailingRun("k");
  ASSERT_FALSE(id.empty());
  ops_.server->ClearJournal();
  // Every page says there is more but names no next marker: asking again would never end.
  auto stuck = testutil::BodyFault("GET", "*uploadId=*",
                                   "<ListPartsResult><IsTruncated>true</IsTruncated><Part><PartNumber>1</PartNumber>"
                                   "<ETag>\"x\"</ETag></Part></ListPartsResult>");
  // Enough repeats that a client which kept asking would go on receiving this page, so the count
  // of one below shows that it stopped by itself.
  stuck.times = 1000;
  ASSERT_TRUE(ops_.server->AddFault(stuck).has_value());
  auto opt = Options(2, true);
  auto r = obj_->Upload(ctx_, "k", path_, &opt);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const auto j = ops_.server->Journal();
  EXPECT_EQ(Count(j, "GET", "uploadId"), 1);
  // The old upload is given up, not treated as an error: the call still succeeds by sending all
  // six parts anew.
  EXPECT_EQ(Count(j, "POST", "uploads"), 1) << "a fresh upload";
  EXPECT_EQ(SortedPartPuts(j), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(ops_.server->ObjectBytes(kBucket, "k"), data_);
}

TEST_F(UploadTest, WrongCompletionCrcFailsWithLocalWantAndServiceReturn) {
  auto f = testutil::CrcFault("POST");
  // Matches the completion but not the initiation, which is also a POST but carries "uploads" and
  // no "uploadId=".
  f.path = "*uploadId=*";
  ASSERT_TRUE(ops_.server->AddFault(f).has_value());
  auto opt = Options(2);
  auto r = obj_->Upload(ctx_, "k", path_, &opt);
  ASSERT_FALSE(r.has_value());
  const uint64_t crc = ::testing_vabo::Crc64(data_);
  // The faulty answer is the true sum plus one. The local value must stand as the wanted one and
  // the service's as the returned one.
  const std::string want = "verification failed, want:" + std::to_string(crc) + ", return:" + std::to_string(crc + 1) +
                           ", x-vabo-hash-crc64ecma: " + std::to_string(crc + 1) + ", err:<nil>, header:map[";
  EXPECT_EQ(r.error().Text().rfind(want, 0), 0u) << r.error().Text();
  // The error still gives access to the response, although the failure was found on the client's
  // side.
  ASSERT_NE(FailedResponse(r.error()), nullptr);
  const auto failed = events_->Of(ProgressEventType::Failed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Err->Text(), r.error().Text());
  EXPECT_TRUE(events_->Of(ProgressEventType::Completed).empty());
}

// All parts are stored here and only the last request fails, three times with 503. The listener
// must still hear exactly one failure, with the same text as the returned error, and no
// completion.
TEST_F(UploadTest, CompletionFailureEmitsFailedNotCompleted) {
  auto f = testutil::StatusFault("POST", 3, 503);
  f.path = "*uploadId=*";
  ASSERT_TRUE(ops_.server->AddFault(f).has_value());
  auto opt = Options(2);
  auto r = obj_->Upload(ctx_, "k", path_, &opt);
  ASSERT_FALSE(r.has_value());
  const auto failed = events_->Of(ProgressEventType::Failed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Err->Text(), r.error().Text());
  EXPECT_TRUE(events_->Of(ProgressEventType::Completed).empty());
}

TEST_F(UploadTest, ConnectionLostMidPartIsSentAgain) {
  ::testing_vabo::FaultSpec f;
  f.method = "PUT";
  f.path = PartFault(2);
  // The connection is cut after 65536 bytes of a 1 MiB part, so the retry must send the part from
  // its beginning for the stored object to match.
  f.reset_after = 64 << 10;
  ASSERT_TRUE(ops_.server->AddFault(f).has_value());
  auto opt = Options(2);
  auto r = obj_->Upload(ctx_, "k", path_, &opt);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(ops_.server->ObjectBytes(kBucket, "k"), data_);
  EXPECT_EQ(ops_.server->Writes(kBucket)["k"].parts.at(2), 1) << "the cut attempt stored nothing";
  // Shows that the fault really fired. Without this the test would also pass if the path pattern
  // matched nothing.
  EXPECT_TRUE(ops_.server->PendingFaults().empty());
}

// A transport that counts the requests in flight at once.
class InFlight final : public fennic::Transport {
 public:
  explicit InFlight(fennic::TransportPtr inner) : inner_(std::move(inner)) {}
  cx_common::Result<fennic::Response> Send(fennic::Request req) override {
    // The count covers the time from entering Send until the inner transport returns.
    const int now = ++current_;
    int seen = most.load();
    // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop ends either
    // when this thread has stored its value or when another has stored one at least as large.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    auto res = inner_->Send(std::move(req));
    --current_;
    return res;
  }
  std::atomic<int> most{0};

 private:
  fennic::TransportPtr inner_;
  std::atomic<int> current_{0};
};

// A pool size of 0 must mean one worker, not none, which would leave the parts waiting forever.
// The peak of one request in flight and the ascending order of the parts both show it.
TEST_F(UploadTest, NoPoolSizeRunsOneWorker) {
  auto counting = std::make_shared<InFlight>(ops_.rec);
  BaseURL u;
  u.BucketURL = *Url::Parse(ops_.server->Endpoint());
  HttpClient h;
  // The counter sits beneath the signing layer, so it sees signed requests on their way to the
  // server.
  h.Transport = std::make_shared<AuthorizationTransport>(testutil::kKeyId, testutil::kSecret, "", counting);
  auto client = NewClient(u, h);
  auto opt = Options(0);
  auto r = client->Object.Upload(ctx_, "k", path_, &opt);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(counting->most.load(), 1);
  EXPECT_EQ(PartPuts(ops_.server->Journal()), (std::vector<int>{1, 2, 3, 4, 5, 6})) << "one worker sends in order";
}

// An input of at most one part skips the multipart steps: one PUT without a query, and the
// result's location, key and ETag are filled in as they would be after a completion. The 1 MiB
// case is the upper edge, the empty file the lower.
TEST_F(UploadTest, SmallFilesGoUpInOnePut) {
  struct Case {
    const char* key;
    std::string bytes;
  } cases[] = {{"one-part", Pattern(kMiB, 3)}, {"empty", ""}, {"dir/small", "abc"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ops_.server->ClearJournal();
    // Write makes no subdirectories, so the key with a slash gets a plain file name. The object
    // key still contains the slash.
    const std::string path = dir_.Write(c.key[0] == 'd' ? "small" : c.key, c.bytes);
    auto opt = Options(4);
    auto r = obj_->Upload(ctx_, c.key, path, &opt);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->Result.Location, ops_.server->Endpoint() + "/" + c.key);
    EXPECT_EQ(r->Result.Key, c.key);
    EXPECT_EQ(r->Result.ETag, r->Response->Header.Get("ETag"));
    EXPECT_FALSE(r->Result.ETag.empty());
    const auto j = ops_.server->Journal();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].method, "PUT");
    EXPECT_TRUE(j[0].query.empty());
    EXPECT_EQ(ops_.server->ObjectBytes(kBucket, c.key), c.bytes);
  }
}

TEST_F(UploadTest, SinglePutCrcMismatchNamesBothSums) {
  const std::string path = dir_.Write("small", "abc");
  // Both the pipeline's own check of the put and the upload's compare the file's CRC-64 with the
  // service's; either way the call fails and names the file's as wanted.
  auto f = testutil::CrcFault("PUT");
  // Repeated far more often than any retry here needs, so that no later attempt receives a correct
  // sum and hides the mismatch.
  f.times = 100;
  ASSERT_TRUE(ops_.server->AddFault(f).has_value());
  // Null options are accepted and mean the defaults.
  auto r = obj_->Upload(ctx_, "k", path, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text().rfind("verification failed, want:" + std::to_string(::testing_vabo::Crc64("abc")), 0), 0u)
      << r.error().Text();
}

// The cancel fires while part 1 is being handled, and the single worker makes the outcome exact:
// part 1 is stored and parts 2 to 6 are not sent. The second half uses a live context to show that
// the upload left behind can be resumed.
TEST_F(UploadTest, CancelledCallerStopsQueuingAndLeavesTheUploadToResume) {
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  ::testing_vabo::FaultSpec f;
  f.method = "PUT";
  f.path = PartFault(1);
  f.hook = [cancel = cancel] { cancel(); };
  ASSERT_TRUE(ops_.server->AddFault(f).has_value());
  auto opt = Options(1);
  auto r = obj_->Upload(ctx, "k", path_, &opt);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(cx_common::ErrorKind::kCancelled)) << r.error().Text();
  // The caller gets the plain cancellation text, without the upload id and part number that a
  // failed part would put in front.
  EXPECT_EQ(r.error().Text(), "context canceled");
  // The part on its way was finished; nothing after it was sent; the upload stays open.
  EXPECT_EQ(ops_.server->Writes(kBucket)["k"].parts, (std::map<int, int>{{1, 1}}));
  EXPECT_EQ(ops_.server->UploadCount(kBucket), 1u);
  const auto j = ops_.server->Journal();
  EXPECT_EQ(Count(j, "POST", "uploadId"), 0);
  EXPECT_EQ(Count(j, "DELETE", "uploadId"), 0);
  EXPECT_EQ(events_->Of(ProgressEventType::Failed).size(), 1u);

  ops_.server->ClearJournal();
  auto resume = Options(2, true);
  auto again = obj_->Upload(ctx_, "k", path_, &resume);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  std::vector<int> parts = SortedPartPuts(ops_.server->Journal());
  EXPECT_EQ(parts, (std::vector<int>{2, 3, 4, 5, 6}));
  EXPECT_EQ(ops_.server->ObjectBytes(kBucket, "k"), data_);
}

// ---- PutFromFile -----------------------------------------------------------------------------

TEST_F(UploadTest, PutFromFileTriesThreeTimesWithoutPause) {
  // The fake clock records sleeps, so the zero below shows that the tries follow one another
  // without a pause. With the client's own retry count at 1, the three journal entries come from
  // PutFromFile.
  auto clock = std::make_shared<cx_common::FakeClock>();
  ops_.client->Clock = clock;
  ops_.client->Conf.RetryOpt.Count = 1;  // the tries are PutFromFile's own
  const std::string path = dir_.Write("small", "abc");
  ObjectPutOptions caller;
  caller.ObjectPutHeaderOptions.emplace().ContentType = "text/plain";

  ASSERT_TRUE(ops_.server->AddFault(testutil::StatusFault("PUT", 3, 503)).has_value());
  auto failed = obj_->PutFromFile(ctx_, "k", path, &caller);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().PeerStatus(), 503);
  EXPECT_EQ(ops_.server->Journal().size(), 3u);
  EXPECT_EQ(clock->SleepEntries(), 0u);

  ops_.server->ClearJournal();
  // Two refusals leave the third and last try to succeed. Its full body shows that the file is
  // read from the start again for each try.
  ASSERT_TRUE(ops_.server->AddFault(testutil::StatusFault("PUT", 2, 503)).has_value());
  auto ok = obj_->PutFromFile(ctx_, "k", path, &caller);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  const auto j = ops_.server->Journal();
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[2].body, "abc");
  EXPECT_EQ(j[2].Header("Content-Type"), "text/plain");
  EXPECT_EQ(ops_.server->ObjectBytes(kBucket, "k"), "abc");
  // The tries work on a copy of the options: neither a switched host nor the length filled in for
  // the request shows up in the caller's object.
  EXPECT_FALSE(caller.innerSwitchURL.has_value());
  EXPECT_EQ(caller.ObjectPutHeaderOptions->ContentLength, 0) << "the caller's record is not changed";

  ops_.server->ClearJournal();
  auto missing = obj_->PutFromFile(ctx_, "k", dir_.Path("missing"), nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("missing"), std::string::npos) << missing.error().Text();
  // A file that cannot be opened fails before any request is made.
  EXPECT_TRUE(ops_.server->Journal().empty());
}

// Answers without a request id (what a broken front end sends), recording where each went.
class NoRequestId final : public fennic::Transport {
 public:
  cx_common::Result<fennic::Response> Send(fennic::Request req) override {
    std::lock_guard lock(mu);
    urls.push_back(req.url);
    // Reads the request body to its end, as a real server would, before answering.
    if (req.body) (void)fennic::ReadAll(*req.body);
    fennic::Response r;
    // The current URL is already in the list, so the first request sees size 1 and gets 503, and
    // later ones get 200.
    r.status = urls.size() < 2 ? 503 : 200;
    r.body = fennic::StringBody("");
    return r;
  }
  std::mutex mu;
  std::vector<std::string> urls;
};

TEST(PutFromFileSwitchTest, SecondTryGoesToTheSwitchedHost) {
  Scratch dir;
  const std::string path = dir.Write("f", "abc");
  auto fake = std::make_shared<NoRequestId>();
  BaseURL b;
  b.BucketURL = *Url::Parse("http://sw-1250000000.vb.ap-r.vabocloud.com");
  HttpClient http;
  http.Transport = std::make_shared<AuthorizationTransport>("AKIDtest", "secret", "", fake);
  auto client = NewClient(b, http);
  // One try per call in the client itself, so the second request can only come from PutFromFile's
  // loop, which must carry the switched host over to it.
  client->Conf.RetryOpt.Count = 1;
  client->Conf.RetryOpt.AutoSwitchHost = true;
  // The fake answers carry no checksum header, so there is nothing to compare the upload with.
  client->Conf.EnableCRC = false;
  auto r = client->Object.PutFromFile(cx_common::Background(), "k", path, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(fake->urls.size(), 2u);
  EXPECT_EQ(fake->urls[0], "http://sw-1250000000.vb.ap-r.vabocloud.com/k");
  // Only the domain suffix changes. The bucket, the region and the path stay the same.
  EXPECT_EQ(fake->urls[1], "http://sw-1250000000.vb.ap-r.vabo-cloud.net/k");
}

}  // namespace upload_test
}  // namespace trelkit
