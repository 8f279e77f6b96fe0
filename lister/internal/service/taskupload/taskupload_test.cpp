// The upload-state tables and their store mirror: what each operation writes to the job's store
// (opened by path under the process's store directory), and the state read back from it.
#include "lister/internal/service/taskupload/taskupload.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "lister/internal/service/models/task/task.h"
#include "lister/pkg/jobstore/db.h"
#include "testing/support/temp_dir.h"

namespace lister::service::taskupload {
namespace {

class Tables : public ::testing::Test {
 protected:
  // The job's store is open, as the intake or the recovery leaves it.
  void SetUp() override {
    models::task::SetBackupDir(dir_.path() + "/");
    (void)Store();
  }
  void TearDown() override {
    table_.Reset();
    (void)jobstore::DBClose(dir_.path() + "/J");  // the registry is the process's: leave it as found
  }
  jobstore::StorePtr Store() {
    auto s = jobstore::DBOpen(dir_.path() + "/J");
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : nullptr;
  }
  std::map<std::string, std::string> Stored() {
    std::map<std::string, std::string> out;
    EXPECT_TRUE(Store()->Scan("Upload", [&](std::string_view k, std::string_view v) {
      out.emplace(k, v);
      return true;
    }));
    return out;
  }

  testing_support::TempDir dir_{"taskupload"};
  taskUploadServiceImpl table_{"Fail"};  // the default store source: BackupDir() + job id
};

TEST_F(Tables, AFreshRecordAndItsMetaRecord) {
  auto r = table_.InitTaskUploadInfo();
  EXPECT_TRUE(r->UploadId.empty());
  EXPECT_EQ(r->PartNum.load(), 1);
  EXPECT_TRUE(r->PartsUpload.empty());
  EXPECT_TRUE(r->AccumulatePart.empty());
  EXPECT_FALSE(r->Over.load());
  EXPECT_FALSE(r->ChildUploadOver.load());
  r->AccumulatePart = "rows not written by this operation\n";
  auto got = table_.PutTaskUploadAndGet("J", r);
  EXPECT_EQ(got, r);
  EXPECT_EQ(Stored(), (std::map<std::string, std::string>{
                          {"UploadFailBreakPoint.UploadMeta.J",
                           R"({"ChildUploadOver":false,"Over":false,"PartNum":1,"PartsUpload":{},"UploadId":""})"}}));
}

TEST_F(Tables, MetaRecordsReadBack) {
  struct Case {
    const char* name;
    std::string json;
    bool ok;
    int32_t partNum;
    size_t parts;
    bool over;
  } cases[] = {
      {"full", R"({"UploadId":"u","PartNum":3,"PartsUpload":{"Part":[{"ETag":"e1","PartNumber":"1"},{"ETag":"e2","PartNumber":"2"}]},"Over":false,"ChildUploadOver":false})",
       true, 3, 2, false},
      {"over, no parts", R"({"UploadId":"u","PartNum":1,"PartsUpload":{},"Over":true})", true, 1, 0, true},
      {"not JSON", "{", false, 0, 0, false},
      {"not an object", "[1]", false, 0, 0, false},
      {"a part that is no map", R"({"PartsUpload":{"Part":[1]}})", false, 0, 0, false},
      // PartNum is an int32: a number beyond it does not decode rather than wrap or convert out of
      // range; a whole number written as floating point within it reads as before.
      {"no part number", R"({"UploadId":"u"})", true, 1, 0, false},
      {"least part number", R"({"PartNum":-2147483648})", true, -2147483648, 0, false},
      {"greatest part number", R"({"PartNum":2147483647})", true, 2147483647, 0, false},
      {"part number as floating point", R"({"PartNum":7.0})", true, 7, 0, false},
      {"part number past int32", R"({"PartNum":2147483648})", false, 0, 0, false},
      {"part number past int64", R"({"PartNum":18446744073709551615})", false, 0, 0, false},
      {"part number below int32", R"({"PartNum":-2147483649})", false, 0, 0, false},
      {"huge floating part number", R"({"PartNum":1e66})", false, 0, 0, false},
      {"huge negative floating part number", R"({"PartNum":-1e66})", false, 0, 0, false},
      {"part number as text", R"({"PartNum":"3"})", false, 0, 0, false},
  };
  for (const auto& c : cases) {
    TaskUploadInfoBackup b;
    auto st = ParseMetaJson(c.json, b);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.name;
    if (!st) {
      EXPECT_FALSE(st.error().Text().empty()) << c.name;
    }
    if (!c.ok || !st) continue;
    EXPECT_EQ(b.PartNum, c.partNum) << c.name;
    EXPECT_EQ(b.PartsUpload["Part"].size(), c.parts) << c.name;
    EXPECT_EQ(b.Over, c.over) << c.name;
  }
}

TEST_F(Tables, TheStoredStateComesBackWholeAndIsRemovedWhole) {
  auto r = table_.InitTaskUploadInfo();
  r->UploadId = "upload-1";
  r->PartNum.store(2);
  r->PartsUpload["Part"].push_back({{"PartNumber", "1"}, {"ETag", "abc"}});
  table_.PutTaskUploadInfo("J", r);
  table_.PutTaskIdFilePathMap("J", "failFiles/J.csv.3");
  // Buffered rows as the writer stores them: an older one-piece record, then batches in order.
  jobstore::WriteBatch b;
  b.Put(table_.Keys().Accumulate("J"), "old\n");
  b.Put(table_.Keys().Rows("J", 10), "second\n");
  b.Put(table_.Keys().Rows("J", 2), "first\n");
  b.Put(table_.Keys().Frag("J", 7), "1");
  b.Put(table_.Keys().Frag("J", 12), "1");
  ASSERT_TRUE(table_.Write("J", b));

  auto back = LoadUploadBackupFromStore(*Store(), "Fail", "J");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->FilePathMap.at("J"), "failFiles/J.csv.3");
  const auto& t = back->UploadInfoMap.at("J");
  EXPECT_EQ(t.UploadId, "upload-1");
  EXPECT_EQ(t.PartNum, 2);
  EXPECT_EQ(t.AccumulatePart, "old\nfirst\nsecond\n");
  EXPECT_TRUE(t.AccumulateStored);
  EXPECT_EQ(t.RowsStored, (std::vector<uint64_t>{2, 10}));
  EXPECT_EQ(t.FragIds, (std::set<int64_t>{7, 12}));
  // The other table's records are its own.
  auto other = LoadUploadBackupFromStore(*Store(), "Report", "J");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->UploadInfoMap.empty() && other->FilePathMap.empty());

  taskUploadServiceImpl fresh("Fail");
  fresh.LoadUploadBackup(*back);
  auto again = fresh.GetTaskUploadInfoById("J");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->AccumulatePart, "old\nfirst\nsecond\n");
  EXPECT_EQ(again->NextRowsSeq, 11u);
  EXPECT_EQ(fresh.CreateUploadBackup("J").UploadInfoMap.at("J").FragIds, t.FragIds);

  fresh.RemoveUploadCache("J");
  EXPECT_FALSE(fresh.GetTaskUploadInfoById("J"));
  EXPECT_FALSE(fresh.GetTaskToFilePathById("J"));
  EXPECT_EQ(Stored(), (std::map<std::string, std::string>{}));
}

TEST_F(Tables, SyncAccumulatePartWritesOrDeletesTheOnePieceRecord) {
  table_.SyncAccumulatePart("J", "rows\n");
  EXPECT_EQ(Stored(), (std::map<std::string, std::string>{{"UploadFailBreakPoint.Accumulate.J", "rows\n"}}));
  table_.SyncAccumulatePart("J", "");
  EXPECT_TRUE(Stored().empty());
}

TEST_F(Tables, OneLockPerJobUntilABackupIsLoaded) {
  auto a = table_.GetTaskLockByTaskId("J");
  EXPECT_EQ(table_.GetTaskLockByTaskId("J"), a);
  EXPECT_NE(table_.GetTaskLockByTaskId("K"), a);
  table_.LoadUploadBackup({});
  EXPECT_NE(table_.GetTaskLockByTaskId("J"), a);
}

// The finalizer closes the job's store and deletes its directory; a write racing it (a frag
// result of the job in the middle of its rows) must fail rather than open a fresh store there,
// which the next start would find without a job.
TEST_F(Tables, AWriteAfterTheStoreWasClosedCreatesNoStore) {
  ASSERT_TRUE(jobstore::DBClose(dir_.path() + "/J"));
  std::filesystem::remove_all(dir_.path() + "/J");
  jobstore::WriteBatch b;
  b.Put("UploadFailBreakPoint.Accumulate.J", "late row\n");
  auto st = table_.Write("J", b);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(cx_common::ErrorKind::kNotFound));
  table_.SyncAccumulatePart("J", "late row\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/J"));
}

TEST_F(Tables, AJobIdThatLeavesTheStoreDirectoryWritesNothing) {
  auto r = table_.InitTaskUploadInfo();
  table_.PutTaskUploadInfo("../J", r);  // kept in memory; the store write is refused
  EXPECT_EQ(table_.GetTaskUploadInfoById("../J"), r);
  jobstore::WriteBatch b;
  b.Put("k", "v");
  EXPECT_FALSE(table_.Write("../J", b));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/../J"));
}

}  // namespace
}  // namespace lister::service::taskupload
