// Frag records: heart times, retry and over flags, the JSON form of files and frags, and the
// stored form under "FragSet.BaseInfo.<id>" read back from a job store.
#include "framework/cx_common/json.h"
#include "lister/internal/service/models/frag.h"

#include <gtest/gtest.h>

#include "framework/cx_common/utf8.h"

#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "api/migrate_rpc_lister.pb.h"
#include "lister/pkg/jobstore/keys.h"
#include "lister/pkg/jobstore/memory_backend_testing.h"

namespace lister::service::models {
namespace {

std::shared_ptr<jobstore::Store> NewStore() { return jobstore::NewMemoryStore(); }

// The default upload id is empty, so files made without one show no UploadId key in their JSON.
FilePtr File(std::string path, int64_t size, std::string uploadId = "") {
  auto f = std::make_shared<api::File>();
  f->set_fullpath(std::move(path));
  f->set_size(size);
  f->set_uploadid(std::move(uploadId));
  return f;
}

// The two files differ on purpose: the first has a size and an etag but no upload id, the second
// an upload id and size 0. Between them they show fields being written and being left out.
FragBaseInfo Frag17() {
  FragBaseInfo base;
  base.TaskId = "job-1";
  base.FragId = 17;
  base.Files = {File("dir/a.txt", 1024), File("dir/b.txt", 0, "UPLOAD-1")};
  base.Files[0]->set_srcetag("etag-a");
  return base;
}

void ExpectSameFiles(const std::vector<FilePtr>& got, const std::vector<FilePtr>& want) {
  // The sizes must match before the loop, which indexes both lists by the same i. A failed ASSERT
  // leaves only this helper; the calling test goes on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(got[i]);
    // Comparing the serialized messages covers every field at once, including those a test did not
    // set.
    EXPECT_EQ(got[i]->SerializeAsString(), want[i]->SerializeAsString()) << i << ": " << got[i]->ShortDebugString();
  }
}

TEST(FragJson, FileFormUsesFieldNamesAndLeavesEmptyFieldsOut) {
  api::File f;
  EXPECT_EQ(FileToJson(f).value(), "{}");
  f.set_fullpath("k");
  // The largest int64. A number of this size does not fit a double exactly, so the round trip also
  // shows that Size stays an integer throughout.
  f.set_size(9223372036854775807);
  f.set_curtime("t");
  f.set_failedreason("r");
  f.set_uploadid("u");
  f.set_srcetag("se");
  f.set_srccrc64("sc");
  f.set_dstpath("dp");
  f.set_dstetag("de");
  f.set_dstcrc64("dc");
  const std::string json = FileToJson(f).value();
  EXPECT_EQ(json,
            R"({"FullPath":"k","Size":9223372036854775807,"CurTime":"t","FailedReason":"r","UploadId":"u",)"
            R"("SrcEtag":"se","SrcCrc64":"sc","DstPath":"dp","DstEtag":"de","DstCrc64":"dc"})");
  auto back = FileFromJson(json);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ((*back)->SerializeAsString(), f.SerializeAsString());

  // Size is left out only when it is 0, so -1 is written. It also comes before DstPath although it
  // was set later: the order is that of the form, not of the setters.
  api::File partial;
  partial.set_dstpath("only");
  partial.set_size(-1);
  EXPECT_EQ(FileToJson(partial).value(), R"({"Size":-1,"DstPath":"only"})");
}

TEST(FragJson, AFileThatIsNotTextIsRefusedWithAClearReasonNeverThrown) {
  struct Case {
    const char* what;
    void (*set)(api::File&);
    bool storable;
  };
  // The first path holds a valid two-byte character. In the second, 0xe9 opens a longer sequence
  // but a plain dot follows; 0xff occurs nowhere in UTF-8; and 0xc3 needs a continuation byte
  // where the last case has a bracket.
  const Case cases[] = {
      {"UTF-8 path", [](api::File& f) { f.set_fullpath("dir/caf\xc3\xa9.txt"); }, true},
      {"Latin-1 path", [](api::File& f) { f.set_fullpath("dir/caf\xe9.txt"); }, false},
      {"bad upload id", [](api::File& f) { f.set_fullpath("k"); f.set_uploadid("\xff"); }, false},
      {"bad destination", [](api::File& f) { f.set_fullpath("k"); f.set_dstpath("d\xc3("); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    api::File f;
    c.set(f);
    auto st = CheckStorableFile(f);
    EXPECT_EQ(st.has_value(), c.storable);
    // Starts as a success, so a refusal seen below must come from the call. It is declared outside
    // the macro because the result is needed after it.
    cx_common::Result<std::string> json = std::string();
    ASSERT_NO_THROW(json = FileToJson(f));
    EXPECT_EQ(json.has_value(), c.storable);
    FragBaseInfo base{"job1", 4, {std::make_shared<api::File>(f)}};
    cx_common::Result<std::string> frag = std::string();
    ASSERT_NO_THROW(frag = FragBaseInfoToJson(base));
    EXPECT_EQ(frag.has_value(), c.storable);
    if (!c.storable) {
      // The reason names the field and shows the path's bytes, readable in any log.
      EXPECT_NE(st.error().Text().find("is not UTF-8 text and cannot be stored in a frag"), std::string::npos);
      EXPECT_TRUE(cx_common::IsUtf8(st.error().Text())) << st.error().Text();
      // The frag passes on the text of CheckStorableFile unchanged, so both ways of storing a file
      // give the same reason.
      EXPECT_EQ(frag.error().Text(), st.error().Text());
    }
  }
  api::File latin;
  latin.set_fullpath("caf\xe9");
  // The doubled backslash stands for one in the message: the reason ends in the four characters
  // \xe9, not in the raw byte.
  EXPECT_EQ(CheckStorableFile(latin).error().Text(), "FullPath is not UTF-8 text and cannot be stored in a frag: caf\\xe9");
  // With no files in the frag, only the job id can be the cause of the refusal.
  EXPECT_FALSE(FragBaseInfoToJson(FragBaseInfo{"job\xff", 1, {}}).has_value());
}

TEST(FragJson, Frag17StoredUnderItsKeyRoundTrips) {
  EXPECT_EQ(BuildFragBaseInfoKey(17), "FragSet.BaseInfo.17");
  auto store = NewStore();
  const FragBaseInfo base = Frag17();
  ASSERT_TRUE(StoreFragBaseInfo(*store, base).has_value());

  auto raw = store->Get("FragSet.BaseInfo.17");
  // Two checks: the read itself succeeded, and the key was present.
  ASSERT_TRUE(raw.has_value() && raw->has_value());
  // Pins the exact stored text, because records written earlier must stay readable. The size 0 of
  // dir/b.txt does not appear.
  EXPECT_EQ(**raw, R"({"TaskId":"job-1","FragId":17,"Files":[{"FullPath":"dir/a.txt","Size":1024,"SrcEtag":"etag-a"},)"
                   R"({"FullPath":"dir/b.txt","UploadId":"UPLOAD-1"}]})");

  auto loaded = LoadFragBaseInfos(*store);
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->frags.size(), 1u);
  EXPECT_TRUE(loaded->badKeys.empty());
  EXPECT_EQ(loaded->frags[0].TaskId, "job-1");
  EXPECT_EQ(loaded->frags[0].FragId, 17);
  // The files went through the store and back, and the size left out for dir/b.txt is 0 again.
  ExpectSameFiles(loaded->frags[0].Files, base.Files);

  ASSERT_TRUE(DeleteFragBaseInfo(*store, 17).has_value());
  auto after = LoadFragBaseInfos(*store);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->frags.empty());
}

TEST(FragJson, AngleBracketsAndAmpersandAreStoredEscapedAndReadBack) {
  auto f = std::make_shared<api::File>();
  f->set_fullpath("a<b>&c.txt");
  f->set_size(5);
  const FragBaseInfo base{"job<&>", 3, {f}};
  auto json = FragBaseInfoToJson(base);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, R"({"TaskId":"job\u003c\u0026\u003e","FragId":3,"Files":[{"FullPath":"a\u003cb\u003e\u0026c.txt","Size":5}]})");
  auto back = FragBaseInfoFromJson(*json);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->TaskId, "job<&>");
  ASSERT_EQ(back->Files.size(), 1u);
  EXPECT_EQ(back->Files[0]->fullpath(), "a<b>&c.txt");
}

TEST(FragJson, LoadReadsOnlyFragKeysAndReportsDamagedOnes) {
  auto store = NewStore();
  FragBaseInfo a = Frag17();
  FragBaseInfo b;
  b.TaskId = "job-1";
  b.FragId = 2;
  ASSERT_TRUE(StoreFragBaseInfo(*store, a).has_value());
  ASSERT_TRUE(StoreFragBaseInfo(*store, b).has_value());
  // Carries the frag prefix but is not JSON, so it must turn up in badKeys. The two entries after
  // it have other keys and must appear in neither list.
  ASSERT_TRUE(store->Put("FragSet.BaseInfo.9", "{not json").has_value());
  ASSERT_TRUE(store->Put(jobstore::BuildTaskFragIdSetKey(17), "1").has_value());
  ASSERT_TRUE(store->Put("Task.Id", "job-1").has_value());

  auto loaded = LoadFragBaseInfos(*store);
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->frags.size(), 2u);
  EXPECT_EQ(loaded->frags[0].FragId, 17);  // key order: "17" < "2"
  EXPECT_EQ(loaded->frags[1].FragId, 2);
  // Frag 2 was stored without files, and an empty list reads back as an empty list.
  EXPECT_TRUE(loaded->frags[1].Files.empty());
  EXPECT_EQ(loaded->badKeys, std::vector<std::string>{"FragSet.BaseInfo.9"});
}

TEST(FragJson, ReadingToleratesWhatTheFormAllowsAndRefusesTheRest) {
  // Covers a null list, missing keys, unknown keys in the frag and in a file, an empty file
  // object, and the smallest int64 as id.
  struct Good {
    std::string json;
    std::string taskId;
    int64_t fragId;
    size_t files;
  } good[] = {
      {R"({"TaskId":"j","FragId":3,"Files":null})", "j", 3, 0},
      {R"({"FragId":4})", "", 4, 0},
      {R"({"TaskId":"j","FragId":5,"Files":[{}],"Extra":[1,2]})", "j", 5, 1},
      {R"({"TaskId":"j","FragId":-9223372036854775808,"Files":[{"FullPath":"k","Unknown":true}]})", "j",
       std::numeric_limits<int64_t>::min(), 1},
  };
  for (const auto& g : good) {
    auto got = FragBaseInfoFromJson(g.json);
    ASSERT_TRUE(got.has_value()) << g.json << ": " << got.error().Text();
    EXPECT_EQ(got->TaskId, g.taskId);
    EXPECT_EQ(got->FragId, g.fragId);
    EXPECT_EQ(got->Files.size(), g.files);
  }
  // Each entry breaks one rule: empty or cut-off input, a wrong type at some level, a fraction,
  // text after the object. 9223372036854775808 is one more than int64 can hold and must be refused
  // rather than wrapped.
  const char* bad[] = {
      "",
      "[]",
      R"({"TaskId":"j","FragId":3)",
      R"({"TaskId":5})",
      R"({"FragId":"3"})",
      R"({"FragId":1.5})",
      R"({"FragId":9223372036854775808})",
      R"({"Files":{}})",
      R"({"Files":[1]})",
      R"({"Files":[{"Size":"10"}]})",
      R"({"Files":[{"FullPath":7}]})",
      R"({"TaskId":"j"} trailing)",
  };
  for (const char* b : bad) EXPECT_FALSE(FragBaseInfoFromJson(b).has_value()) << b;
}

TEST(FragRuntime, HeartsRetryAndOver) {
  // This clock moves only through Advance, so the time read after the updates equals the one they
  // stored.
  auto clock = std::make_shared<cx_common::FakeClock>();
  Frag frag(std::make_shared<FragBaseInfo>(Frag17()));
  EXPECT_FALSE(frag.RuntimeInfo.FirstHeart.Load().has_value());
  EXPECT_FALSE(frag.RuntimeInfo.LastHeart.Load().has_value());

  frag.UpdateFirstHeart(clock);
  frag.UpdateLastHeart(clock);
  const auto first = clock->WallNow();
  EXPECT_EQ(frag.RuntimeInfo.FirstHeart.Load(), first);
  clock->Advance(std::chrono::seconds(30));
  // Only the last heart is refreshed here; the first must keep its old value while the last moves
  // 30 seconds on.
  frag.UpdateLastHeart(clock);
  EXPECT_EQ(frag.RuntimeInfo.FirstHeart.Load(), first);
  EXPECT_EQ(frag.RuntimeInfo.LastHeart.Load(), first + std::chrono::seconds(30));

  frag.InitFirstHeart();
  frag.InitLastHeart();
  EXPECT_EQ(frag.RuntimeInfo.FirstHeart.Load(), jobstore::FUTURE_DATE());
  EXPECT_EQ(frag.RuntimeInfo.LastHeart.Load(), jobstore::FUTURE_DATE());

  EXPECT_EQ(frag.RuntimeInfo.Retry.load(), 0);
  EXPECT_FALSE(frag.Over.load());
  // Four threads add 1000 each, which must give exactly 4000; a plain read and write in place of
  // the atomic add could lose some.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) frag.IncrRetry();
    });
  }
  // All threads must have ended before the count is read, and before frag, which they use by
  // reference, goes away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(frag.RuntimeInfo.Retry.load(), 4000);
  frag.SetOver();
  EXPECT_TRUE(frag.Over.load());
  EXPECT_EQ(frag.BaseInfo->FragId, 17);
}

// A time before the epoch is still a time, not "empty".
TEST(FragRuntime, TimesBeforeTheEpochAreKept) {
  AtomicTime t;
  // One hour before the epoch is a negative count. The empty mark is the smallest int64, far below
  // it, so the two cannot be confused.
  const cx_common::WallTime before = cx_common::WallTime() - std::chrono::hours(1);
  t.Store(before);
  EXPECT_EQ(t.Load(), before);
}

}  // namespace
}  // namespace lister::service::models
