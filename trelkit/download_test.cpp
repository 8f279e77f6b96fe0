// Downloads into files: the checkpoint text and its reading, the resume check, GetToFile, and
// Download against the in-process stand-in, judged from its journal and the files left behind.
#include "trelkit/download.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "testing/support/temp_dir.h"
#include "testing/vabo/crc.h"
#include "trelkit/client.h"
#include "trelkit/ops_testing.h"

namespace trelkit {
namespace download_test {

using testutil::kBucket;
// Bytes in one MiB. Ranges and the part size given to the splitter are in bytes, while
// MultiDownloadOptions::PartSize counts MiB, so the fixture sets 1 there and the table test passes
// kMiB.
constexpr int64_t kMiB = 1 << 20;

using testutil::Exists;
using testutil::Listing;
using testutil::Pattern;
using testutil::ReadFile;

// Keeps the type of each event in arrival order. Both methods take the lock, so callbacks and
// Count may run on different threads; the mutex is mutable because Count is const.
struct Events final : ProgressListener {
  void ProgressChangedCallback(const ProgressEvent& e) override {
    std::lock_guard lock(mu);
    seen.push_back(e.EventType);
  }
  int Count(ProgressEventType t) const {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(seen.begin(), seen.end(), t));
  }
  mutable std::mutex mu;
  std::vector<ProgressEventType> seen;
};

// ---- the checkpoint text ----------------------------------------------------------------------

TEST(CheckpointTextTest, ExactBytesEscapesAndReading) {
  MultiDownloadCPInfo info;
  // Three parts of 1048576 bytes plus a tail of 10. The two blocks below are the first and third
  // part, so a gap and a missing tail are part of the record.
  info.Size = 3145738;
  info.ETag = "\"0123abcd\"";
  info.CRC64 = "1234567890";
  info.LastModified = "Mon, 02 Jan 2006 15:04:05 GMT";
  info.DownloadedBlocks = {{0, 1048575}, {2097152, 3145727}};
  // The first block starts at 0, and a zero member is left out, so it is written as
  // {"to":1048575}. A reader has to take a missing "from" as 0.
  EXPECT_EQ(EncodeCheckpoint(info),
            "{\"contentLength\":3145738,\"eTag\":\"\\\"0123abcd\\\"\",\"crc64ecma\":\"1234567890\","
            "\"lastModified\":\"Mon, 02 Jan 2006 15:04:05 GMT\","
            "\"downloadedBlocks\":[{\"to\":1048575},{\"from\":2097152,\"to\":3145727}]}\n");
  MultiDownloadCPInfo odd;
  odd.ETag = "\"a&b<c>\"";
  EXPECT_EQ(EncodeCheckpoint(odd), "{\"eTag\":\"\\\"a\\u0026b\\u003cc\\u003e\\\"\"}\n");
  EXPECT_EQ(EncodeCheckpoint(MultiDownloadCPInfo{}), "{}\n");

  for (const MultiDownloadCPInfo& i : {info, odd}) {
    auto back = DecodeCheckpoint(EncodeCheckpoint(i));
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(back->Size, i.Size);
    EXPECT_EQ(back->ETag, i.ETag);
    EXPECT_EQ(back->CRC64, i.CRC64);
    EXPECT_EQ(back->LastModified, i.LastModified);
    EXPECT_EQ(back->DownloadedBlocks, i.DownloadedBlocks);
  }
  // Other orders, spacing and extra members are read too.
  auto other = DecodeCheckpoint(R"( { "downloadedBlocks": [ {"to": 9, "from": 5} ], "x": 1, "contentLength": 10 } )");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->Size, 10);
  ASSERT_EQ(other->DownloadedBlocks.size(), 1u);
  EXPECT_EQ(other->DownloadedBlocks[0], (DownloadedBlock{5, 9}));
  // A member of the wrong JSON type is an error for the whole text; it is not skipped or read as
  // zero. The same holds for a top level that is not an object.
  for (const char* bad : {"", "[]", "{\"contentLength\":\"x\"}", "{\"downloadedBlocks\":{}}", "{\"eTag\":1}"}) {
    EXPECT_FALSE(DecodeCheckpoint(bad).has_value()) << bad;
  }
}

TEST(CheckpointTextTest, FileWrittenWholeWithModeUnderUmask) {
  testing_support::TempDir dir("trelkit-download");
  const std::string path = dir.Path("cp");
  const mode_t old = ::umask(022);
  MultiDownloadCPInfo info;
  info.Size = 5;
  ASSERT_TRUE(WriteCheckpointFile(path, info).has_value());
  // The second write meets an existing file, so this covers replacing a checkpoint as well as
  // creating one.
  info.DownloadedBlocks.push_back({0, 4});
  ASSERT_TRUE(WriteCheckpointFile(path, info).has_value());
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Mode 0660 with the bits of umask 022 removed gives 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(ReadFile(path), EncodeCheckpoint(info));
  // The only entry left is the checkpoint itself: the ".tmp" file was renamed away by both writes.
  EXPECT_EQ(Listing(dir.Path("")), (std::set<std::string>{"cp"}));
}

TEST(CheckDownloadedPartsTest, Table) {
  testing_support::TempDir dir("trelkit-download");
  MultiDownloadCPInfo fresh;
  fresh.Size = 3 * kMiB + 10;
  fresh.ETag = "\"e\"";
  fresh.CRC64 = "7";
  fresh.LastModified = "then";
  MultiDownloadCPInfo good = fresh;
  // The blocks are stored in reverse order on purpose. The chunks still come out as 1 and 3, since
  // the test collects them in chunk order, while the returned record must keep the stored order.
  good.DownloadedBlocks = {{2 * kMiB, 3 * kMiB - 1}, {0, kMiB - 1}};
  MultiDownloadCPInfo etag = good;
  etag.ETag = "\"other\"";
  MultiDownloadCPInfo modified = good;
  modified.LastModified = "now";
  // The version fields match here, yet a record without finished ranges offers nothing to continue
  // with and counts as not resumable.
  MultiDownloadCPInfo noBlocks = fresh;
  MultiDownloadCPInfo offGrid = good;
  // This block ends where chunk 2 ends but starts one byte late. One such block spoils the record:
  // the two good blocks beside it are not marked either.
  offGrid.DownloadedBlocks.push_back({kMiB + 1, 2 * kMiB - 1});
  MultiDownloadCPInfo past = good;
  // Starts at 40 MiB in an object of a little over 3 MiB, so no chunk can correspond to it.
  past.DownloadedBlocks.push_back({40 * kMiB, 41 * kMiB - 1});
  // One stored checkpoint and the outcome expected for it. `part` is in bytes, and `done` lists
  // chunk numbers, which count from 1.
  struct Case {
    const char* what;
    std::optional<std::string> text;  // none: no checkpoint file
    int64_t part;
    bool resumable;
    std::vector<int> done;
  };
  // In the "other part size" case the chunks are 0 to 2097151 and 2097152 to 3145737. The recorded
  // blocks end at 1048575 and 3145727, so neither equals a chunk and the record is refused.
  const Case cases[] = {
      {"missing", std::nullopt, kMiB, false, {}},
      {"matching", EncodeCheckpoint(good), kMiB, true, {1, 3}},
      {"other part size", EncodeCheckpoint(good), 2 * kMiB, false, {}},
      {"other etag", EncodeCheckpoint(etag), kMiB, false, {}},
      {"other last-modified", EncodeCheckpoint(modified), kMiB, false, {}},
      {"no blocks", EncodeCheckpoint(noBlocks), kMiB, false, {}},
      {"off the chunk grid", EncodeCheckpoint(offGrid), kMiB, false, {}},
      {"past the last chunk", EncodeCheckpoint(past), kMiB, false, {}},
      {"no JSON", std::string("garbage"), kMiB, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.Path(std::string("cp-") + c.what);
    if (c.text) std::ofstream(path, std::ios::binary) << *c.text;
    // Split anew for each case, because checkDownloadedParts sets Done in the chunks it is given
    // and marks from one case would leak into the next.
    auto split = SplitSizeIntoChunksToDownload(fresh.Size, c.part);
    ASSERT_TRUE(split.has_value());
    auto [record, resumable] = checkDownloadedParts(fresh, path, split->Chunks);
    EXPECT_EQ(resumable, c.resumable);
    std::vector<int> done;
    for (const Chunk& ch : split->Chunks)
      if (ch.Done) done.push_back(ch.Number);
    EXPECT_EQ(done, c.done);
    // A refused checkpoint must not pass on its blocks: the record returned then carries the fresh
    // version fields and an empty list.
    EXPECT_EQ(record.DownloadedBlocks, c.resumable ? good.DownloadedBlocks : std::vector<DownloadedBlock>{});
    EXPECT_EQ(record.ETag, fresh.ETag);
    EXPECT_TRUE(Exists(path));  // a missing checkpoint is created
    if (!c.text) {
      EXPECT_EQ(ReadFile(path), "");
    }
  }
}

// ---- against the stand-in ---------------------------------------------------------------------

// The ranges of the journal's GETs of `key`, in answer order ("" for a GET without one).
std::vector<std::string> Ranges(const std::vector<::testing_vabo::JournalEntry>& j) {
  std::vector<std::string> out;
  for (const auto& e : j) {
    if (e.method != "GET") continue;
    std::string r;
    for (const auto& [k, v] : e.headers)
      if (k == "Range" || k == "range") r = v;
    // Added even when no Range header was found, so the size of the result is also the number of
    // GETs.
    out.push_back(r);
  }
  return out;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ops_ = testutil::StartOps();
    ASSERT_NE(ops_.server, nullptr);
    obj_ = &ops_.client->Object;
    // With parts of 1 MiB this makes four ranges, the last holding only 10 bytes, so a short tail
    // is covered throughout.
    data_ = Pattern(3 * kMiB + 10, 11);
    auto put = obj_->Put(ctx_, "big.bin", std::make_shared<StringReader>(data_));
    ASSERT_TRUE(put.has_value()) << put.error().Text();
    auto small = obj_->Put(ctx_, "small.txt", std::make_shared<StringReader>(std::string("hello file")));
    ASSERT_TRUE(small.has_value()) << small.error().Text();
    // Drops the two uploads, so a test's journal starts with its own requests.
    ops_.server->ClearJournal();
    target_ = dir_.Path("out.bin");
    // The default checkpoint path, used because Options leaves CheckPointFile empty.
    cp_ = target_ + ".vaboresumabletask";
  }
  MultiDownloadOptions Options(bool checkpoint) const {
    MultiDownloadOptions o;
    o.PartSize = 1;
    // A single worker takes the ranges one after another, which lets tests compare the journal
    // without sorting it.
    o.ThreadPoolSize = 1;
    o.CheckPoint = checkpoint;
    return o;
  }
  // A checkpoint of ranges 1 and 3 of big.bin as the head now answers, and a target holding those
  // ranges only (the others zero).
  void PrepareResume() {
    // The version fields come from the server's present answer; a made-up ETag or Last-Modified
    // would make the record unusable and the download would start over.
    auto head = obj_->Head(ctx_, "big.bin");
    ASSERT_TRUE(head.has_value());
    MultiDownloadCPInfo info;
    info.Size = static_cast<int64_t>(data_.size());
    info.ETag = (*head)->Header.Get("ETag");
    info.CRC64 = (*head)->Header.Get("x-vabo-hash-crc64ecma");
    info.LastModified = (*head)->Header.Get("Last-Modified");
    info.DownloadedBlocks = {{0, kMiB - 1}, {2 * kMiB, 3 * kMiB - 1}};
    ASSERT_TRUE(WriteCheckpointFile(cp_, info).has_value());
    // Zeros mark the missing ranges 2 and 4. A resume that skipped one would leave zeros behind,
    // and one that truncated the target would lose ranges 1 and 3; either shows when the file is
    // compared with data_.
    std::string partial(data_.size(), '\0');
    partial.replace(0, kMiB, data_, 0, kMiB);
    partial.replace(2 * kMiB, kMiB, data_, 2 * kMiB, kMiB);
    std::ofstream(target_, std::ios::binary | std::ios::trunc) << partial;
    ops_.server->ClearJournal();
  }

  cx_common::ContextPtr ctx_ = cx_common::Background();
  testing_support::TempDir dir_{"trelkit-download"};
  testutil::Ops ops_;
  ObjectService* obj_ = nullptr;
  std::string data_;
  std::string target_;
  std::string cp_;
};

TEST_F(DownloadTest, GetToFileWritesBodyAndFailsWithoutFile) {
  auto r = obj_->GetToFile(ctx_, "small.txt", target_);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(ReadFile(target_), "hello file");

  const std::string none = dir_.Path("none.bin");
  auto missing = obj_->GetToFile(ctx_, "no-such-key", none);
  ASSERT_FALSE(missing.has_value());
  // A failed request must not leave an empty target behind, so the file may be created only after
  // the object was answered successfully.
  EXPECT_FALSE(Exists(none));

  auto unwritable = obj_->GetToFile(ctx_, "small.txt", dir_.Path("no-dir/x.bin"));
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_EQ(unwritable.error().Text(), "open " + dir_.Path("no-dir/x.bin") + ": No such file or directory");
  // The object was answered before the local open failed, so the error still carries that
  // response, but with its body already released.
  ASSERT_NE(FailedResponse(unwritable.error()), nullptr);
  EXPECT_EQ(FailedResponse(unwritable.error())->Body, nullptr);  // closed
}

TEST_F(DownloadTest, SmallObjectOneGetNoCheckpointAndRefusals) {
  // A checkpoint is asked for, yet the 10-byte object fits into one part: it is fetched by a
  // single GET without a Range, and no checkpoint file remains.
  auto o = Options(true);
  auto r = obj_->Download(ctx_, "small.txt", target_, &o);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(ReadFile(target_), "hello file");
  EXPECT_EQ(Ranges(ops_.server->Journal()), std::vector<std::string>{""});
  EXPECT_EQ(Listing(dir_.Path("")), (std::set<std::string>{"out.bin"}));

  auto ranged = Options(false);
  // The caller's Range is refused because the download sets that header itself for each part.
  ranged.Opt.emplace().Range = "bytes=0-1";
  auto refused = obj_->Download(ctx_, "small.txt", target_, &ranged);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "Download doesn't support Range Options");
  auto illegal = obj_->Download(ctx_, "./", target_, nullptr);
  ASSERT_FALSE(illegal.has_value());
  EXPECT_EQ(illegal.error().Text(), "The Getobject Key is illegal");
}

TEST_F(DownloadTest, RangesFetchedWholeWithoutCheckpointFiles) {
  const mode_t old = ::umask(022);
  auto o = Options(false);
  o.ThreadPoolSize = 3;
  auto r = obj_->Download(ctx_, "big.bin", target_, &o);
  ::umask(old);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(ReadFile(target_), data_);
  auto ranges = Ranges(ops_.server->Journal());
  // Three workers may be answered in any order. Sorting as text is enough here, since the four
  // starts differ in their first digit.
  std::sort(ranges.begin(), ranges.end());
  // Both ends are inclusive, so the last range of the 3145738-byte object ends at 3145737.
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-1048575", "bytes=1048576-2097151", "bytes=2097152-3145727",
                                              "bytes=3145728-3145737"}));
  EXPECT_EQ(Listing(dir_.Path("")), (std::set<std::string>{"out.bin"}));
  struct stat st {};
  // A checkpoint already there is neither read, rewritten nor deleted.
  std::ofstream(cp_, std::ios::binary) << "keep";
  ASSERT_TRUE(obj_->Download(ctx_, "big.bin", target_, &o).has_value());
  EXPECT_EQ(ReadFile(cp_), "keep");
  EXPECT_EQ(Listing(dir_.Path("")), (std::set<std::string>{"out.bin", "out.bin.vaboresumabletask"}));
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(DownloadTest, ResumeFetchesOnlyMissingRangesAndDeletesCheckpoint) {
  PrepareResume();
  auto o = Options(true);
  auto r = obj_->Download(ctx_, "big.bin", target_, &o);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(Ranges(ops_.server->Journal()), (std::vector<std::string>{"bytes=1048576-2097151", "bytes=3145728-3145737"}));
  EXPECT_EQ(ReadFile(target_), data_);  // ranges 1 and 3 kept: the target was not truncated
  EXPECT_EQ(Listing(dir_.Path("")), (std::set<std::string>{"out.bin"}));
}

TEST_F(DownloadTest, FailedRangesLeaveCheckpointAndSecondRunFetchesTheRest) {
  // The patterns fix only the start of a range, so they hit parts 2 and 4 while parts 1 and 3
  // succeed.
  for (const char* r : {"bytes=1048576-*", "bytes=3145728-*"}) {
    auto f = testutil::StatusFault("GET", 10, 404);
    f.range = r;
    ASSERT_TRUE(ops_.server->AddFault(f).has_value());
  }
  auto o = Options(true);
  auto first = obj_->Download(ctx_, "big.bin", target_, &o);
  ASSERT_FALSE(first.has_value());
  // Two parts fail and the error names the later one. The failure of part 2 does not stop the run
  // either: part 3 is still fetched and recorded, as the checkpoint below shows.
  EXPECT_EQ(first.error().Text().rfind("part 4 get resp Content. error: ", 0), 0u) << first.error().Text();
  auto head = obj_->Head(ctx_, "big.bin");
  ASSERT_TRUE(head.has_value());
  const auto& h = (*head)->Header;
  const std::string etag = h.Get("ETag");
  // 32 characters between two quotes. The quotes are escaped in the JSON text, so the expected
  // string takes the inner 32 and writes the escaped quotes itself.
  ASSERT_EQ(etag.size(), 34u);
  EXPECT_EQ(ReadFile(cp_), "{\"contentLength\":3145738,\"eTag\":\"\\\"" + etag.substr(1, 32) + "\\\"\",\"crc64ecma\":\"" +
                               h.Get("x-vabo-hash-crc64ecma") + "\",\"lastModified\":\"" + h.Get("Last-Modified") +
                               "\",\"downloadedBlocks\":[{\"to\":1048575},{\"from\":2097152,\"to\":3145727}]}\n");
  EXPECT_EQ(Listing(dir_.Path("")), (std::set<std::string>{"out.bin", "out.bin.vaboresumabletask"}));

  ops_.server->ClearFaults();
  ops_.server->ClearJournal();
  auto second = obj_->Download(ctx_, "big.bin", target_, &o);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(Ranges(ops_.server->Journal()), (std::vector<std::string>{"bytes=1048576-2097151", "bytes=3145728-3145737"}));
  EXPECT_EQ(ReadFile(target_), data_);
  EXPECT_EQ(Listing(dir_.Path("")), (std::set<std::string>{"out.bin"}));
}

TEST_F(DownloadTest, ScriptedHeadFieldsEscapedAndChangesRestart) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> first, second;
  };
  const Case cases[] = {
      {"etag changes", {{"ETag", "\"a&b<c>\""}}, {{"ETag", "\"other\""}}},
      {"last-modified changes", {{"Last-Modified", "Mon, 02 Jan 2006 15:04:05 GMT"}}, {{"Last-Modified", "Tue, 03 Jan 2006 15:04:05 GMT"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(cp_.c_str());
    ::testing_vabo::FaultSpec headFault;
    headFault.method = "HEAD";
    headFault.headers = c.first;
    ASSERT_TRUE(ops_.server->AddFault(headFault).has_value());
    auto fail = testutil::StatusFault("GET", 10, 404);
    // Failing only the last part makes the first call end with an error and leave a checkpoint
    // naming the first three ranges.
    fail.range = "bytes=3145728-*";
    ASSERT_TRUE(ops_.server->AddFault(fail).has_value());
    auto o = Options(true);
    o.DisableChecksum = true;
    ASSERT_FALSE(obj_->Download(ctx_, "big.bin", target_, &o).has_value());
    if (c.first[0].first == "ETag") {
      EXPECT_NE(ReadFile(cp_).find("\"eTag\":\"\\\"a\\u0026b\\u003cc\\u003e\\\"\""), std::string::npos) << ReadFile(cp_);
    }
    ops_.server->ClearFaults();
    // Only the scripted header changes; the stored object is the same, so the mismatch with the
    // recorded field alone causes the restart.
    headFault.headers = c.second;
    ASSERT_TRUE(ops_.server->AddFault(headFault).has_value());
    ops_.server->ClearJournal();
    auto again = obj_->Download(ctx_, "big.bin", target_, &o);
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    // Four GETs prove the restart: a resume would have fetched just the missing tail, one GET.
    EXPECT_EQ(Ranges(ops_.server->Journal()).size(), 4u);
    EXPECT_EQ(ReadFile(target_), data_);
    ops_.server->ClearFaults();
  }
}

TEST_F(DownloadTest, UnusableCheckpointFetchesEverything) {
  struct Case {
    const char* what;
    int64_t part;
    bool deleteTarget;
  };
  for (const Case& c : {Case{"other part size", 2, false}, Case{"target deleted", 1, true}}) {
    SCOPED_TRACE(c.what);
    PrepareResume();
    // The checkpoint still matches the object and the chunks, but the bytes it vouches for are
    // gone, so it must not be believed.
    if (c.deleteTarget) ::unlink(target_.c_str());
    auto o = Options(true);
    o.PartSize = c.part;
    auto r = obj_->Download(ctx_, "big.bin", target_, &o);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // Parts of 2 MiB cut the object into 2097152 and 1048586 bytes, hence two GETs; parts of 1 MiB
    // give four.
    EXPECT_EQ(Ranges(ops_.server->Journal()).size(), c.part == 1 ? 4u : 2u);
    EXPECT_EQ(ReadFile(target_), data_);
    EXPECT_FALSE(Exists(cp_));
  }
}

TEST_F(DownloadTest, WrongCrcFailsVerificationWithoutCompletedEvent) {
  // Only the head's CRC is altered, so the body arrives intact and the comparison at the end is
  // what fails.
  ASSERT_TRUE(ops_.server->AddFault(testutil::CrcFault("HEAD")).has_value());
  auto o = Options(false);
  auto events = std::make_shared<Events>();
  o.Opt.emplace().Listener = events;
  auto r = obj_->Download(ctx_, "big.bin", target_, &o);
  EXPECT_EQ(events->Count(ProgressEventType::Completed), 0);
  EXPECT_EQ(events->Count(ProgressEventType::Started), 1);
  ASSERT_FALSE(r.has_value());
  // Computed from the test's own data: the value after "return:" is the CRC of the received bytes,
  // while "want:" carries the one from the head.
  const std::string want = std::to_string(::testing_vabo::Crc64(data_));
  const std::string text = r.error().Text();
  EXPECT_EQ(text.rfind("verification failed, want:", 0), 0u) << text;
  EXPECT_EQ(text.find(", return:" + want + ", header:map["), text.find(", return:")) << text;

  // No CRC field on the head: nothing to compare, the download succeeds.
  ::testing_vabo::FaultSpec noCrc;
  noCrc.method = "HEAD";
  noCrc.headers = {{"x-vabo-hash-crc64ecma", ""}};
  ASSERT_TRUE(ops_.server->AddFault(noCrc).has_value());
  auto plain = obj_->Download(ctx_, "big.bin", target_, &o);
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  // The listener is shared with the failed download above, which added no Completed event, so the
  // one counted belongs to this call.
  EXPECT_EQ(events->Count(ProgressEventType::Completed), 1);
}

}  // namespace download_test
}  // namespace trelkit
