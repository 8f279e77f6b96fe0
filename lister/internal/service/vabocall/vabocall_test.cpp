// The result-file writer against the vabo stand-in over sockets and the control-plane stand-in,
// with each test's own tables, job store and step clock.
#include "framework/cx_common/json.h"
#include "lister/internal/service/vabocall/vabocall.h"

#include <gtest/gtest.h>

#include "api/migrate_rpc_lister.pb.h"
#include "framework/cx_common/md5.h"
#include "lister/internal/service/apicall/apicall.h"
#include "lister/internal/service/vabocall/vabocall_testing.h"
#include "lister/pkg/defaultVaboClient/default_vabo_client.h"
#include "lister/pkg/jobstore/db.h"
#include "lister/pkg/lister/dravovabo/dravovabo.h"
#include "lister/pkg/metrics/metrics.h"
#include "testing/cloudapi/controlplane.h"
#include "testing/support/log_sink.h"
#include "trelkit/multipart.h"
#include "trelkit/reader.h"

namespace lister::service::vabocall {
namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;

TEST_F(ResultFiles, FirstFailedFileStartsTheUploadAndBuffersHeaderAndRows) {
  auto r = Result("J", 1, {{"dir/a.txt", "no such key"}});
  ASSERT_TRUE(call().ReportFailedFiles(client(), r));
  EXPECT_EQ(Statuses("J"), (std::vector<std::string>{"1", "2"}));
  auto rec = fail_.GetTaskUploadInfoById("J");
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->UploadId.empty());
  EXPECT_EQ(vabo().UploadCount(kBucket), 1u);
  EXPECT_EQ(rec->PartNum.load(), 1);
  EXPECT_EQ(rec->AccumulatePart, std::string(kFailFileHeader) + Row("dir/a.txt", "no such key"));
  EXPECT_TRUE(Parts("failFiles/J.csv", rec->UploadId).empty());
  // The buffer is in the store, so that a restart keeps it.
  EXPECT_EQ(Reloaded("Fail", "J").AccumulatePart, rec->AccumulatePart);

  // A result without failed files sends no status and leaves the file alone.
  auto none = Result("J", 2, {});
  ASSERT_TRUE(call().ReportFailedFiles(client(), none));
  EXPECT_EQ(Statuses("J").size(), 2u);
}

TEST_F(ResultFiles, APartGoesUpOnlyWhenTheBufferOutgrowsThePartSize) {
  struct Case {
    const char* name;
    int64_t over;  // buffer length minus the part size
    bool part;
  } cases[] = {{"exactly the part size", 0, false}, {"one byte more", 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    const std::string row = Row("k", "r");
    partSize_ = static_cast<int64_t>(kFailFileHeader.size() + row.size()) - c.over;
    ASSERT_TRUE(call().ReportFailedFiles(client(), Result("J", 1, {{"k", "r"}})));
    auto rec = fail_.GetTaskUploadInfoById("J");
    ASSERT_TRUE(rec);
    auto parts = Parts("failFiles/J.csv", rec->UploadId);
    if (!c.part) {
      EXPECT_TRUE(parts.empty());
      EXPECT_EQ(rec->PartNum.load(), 1);
      continue;
    }
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].PartNumber, 1);
    const std::string md5 = cx_common::Md5ToHex(std::string(kFailFileHeader) + row);
    EXPECT_EQ(Unquoted(parts[0].ETag), md5);
    EXPECT_EQ(rec->PartNum.load(), 2);
    EXPECT_TRUE(rec->AccumulatePart.empty());
    ASSERT_EQ(rec->PartsUpload["Part"].size(), 1u);
    EXPECT_EQ(rec->PartsUpload["Part"][0]["ETag"], md5);
    EXPECT_EQ(rec->PartsUpload["Part"][0]["PartNumber"], "1");
    EXPECT_TRUE(Reloaded("Fail", "J").AccumulatePart.empty());
  }
}

TEST_F(ResultFiles, APartAnsweredWithAWrongETagIsSentAgainUnderTheSameNumber) {
  partSize_ = 10;
  Fault(Faulting("PUT", "*partNumber=1*", 1, [](auto& f) { f.bad_etag = true; }));
  auto r = Result("J", 1, {{"k", "r"}});
  EXPECT_FALSE(call().ReportFailedFiles(client(), r));
  auto rec = fail_.GetTaskUploadInfoById("J");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->PartNum.load(), 1);
  EXPECT_EQ(rec->AccumulatePart, kFailFileHeader);  // the refused rows are not kept
  ASSERT_TRUE(call().ReportFailedFiles(client(), r));
  EXPECT_EQ(rec->PartNum.load(), 2);
  auto parts = Parts("failFiles/J.csv", rec->UploadId);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].PartNumber, 1);
  // A part answered without an ETag is taken.
  Fault(Faulting("PUT", "*partNumber=2*", 1, [](auto& f) { f.omit_etag = true; }));
  ASSERT_TRUE(call().ReportFailedFiles(client(), Result("J", 2, {{"k2", "r"}})));
  EXPECT_EQ(rec->PartNum.load(), 3);
}

TEST_F(ResultFiles, PartTriesByTheServiceAnswer) {
  struct Case {
    const char* name;
    int status;
    std::string code;
    int times;     // failing answers in a row
    uint64_t sent;  // part requests made
    bool taken;
  } cases[] = {
      {"400 InvalidArgument: one try", 400, "InvalidArgument", 5, 1, false},
      {"400 other code: every try", 400, "BadDigest", 10, 10, false},
      {"503: up to ten tries", 503, "ServiceUnavailable", 10, 10, false},
      {"503 nine times: the tenth goes through", 503, "ServiceUnavailable", 9, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    partSize_ = 10;
    ASSERT_TRUE(call().ReportFailedFiles(client(), Result("J", 1, {})));  // nothing yet
    // Start the upload first, so that only part requests are counted.
    partSize_ = 1 << 20;
    ASSERT_TRUE(call().ReportFailedFiles(client(), Result("J", 1, {{"a", "r"}})));
    partSize_ = 10;
    Fault(Failing("PUT", "*partNumber=*", c.times, c.status, c.code));
    const uint64_t before = vabo().RequestCount();
    clock_->ClearSleeps();
    EXPECT_EQ(call().ReportFailedFiles(client(), Result("J", 2, {{"b", "r"}})), c.taken);
    EXPECT_EQ(vabo().RequestCount() - before, c.sent);
    // A short pause of at most 29 ms, at random, between the tries.
    const auto sleeps = clock_->Sleeps();
    EXPECT_EQ(sleeps.size(), c.sent - 1);
    for (auto d : sleeps) EXPECT_LE(d, 29ms);
    vabo().ClearFaults();
  }
}

TEST_F(ResultFiles, CompletionListsThePartsInOrderAndDropsTheState) {
  partSize_ = 80;
  std::string want(kFailFileHeader);
  for (int i = 0; i < 6; ++i) {
    const std::string key = "dir/key-" + std::to_string(i);
    ASSERT_TRUE(call().ReportFailedFiles(client(), Result("J", i, {{key, "reason " + std::to_string(i)}})));
    want += Row(key, "reason " + std::to_string(i));
  }
  auto rec = fail_.GetTaskUploadInfoById("J");
  ASSERT_TRUE(rec);
  ASSERT_GE(rec->PartNum.load(), 3);
  ASSERT_TRUE(call().EndReportFailedFiles(client(), "J"));
  EXPECT_EQ(Object("failFiles/J.csv"), want);
  EXPECT_FALSE(fail_.GetTaskUploadInfoById("J"));
  EXPECT_FALSE(fail_.GetTaskToFilePathById("J"));
  EXPECT_EQ(StoreKeys("Upload"), std::vector<std::string>{});
  auto st = Statuses("J");
  EXPECT_EQ(std::count(st.begin(), st.end(), "3"), 1);
  EXPECT_EQ(st.back(), "3");
  // After completion the state is gone, so the next run of the job id writes a new version.
  ASSERT_TRUE(call().ReportFailedFiles(client(), Result("J", 100, {{"again", "r"}})));
  EXPECT_EQ(fail_.GetTaskToFilePathById("J"), "failFiles/J.csv.1");
}

TEST_F(ResultFiles, AResultForACompletedFileLeavesItAlone) {
  auto done = fail_.InitTaskUploadInfo();
  done->UploadId = "completed-upload";
  done->Over.store(true);
  fail_.PutTaskUploadInfo("J", done);
  const uint64_t before = vabo().RequestCount();
  EXPECT_TRUE(call().ReportFailedFiles(client(), Result("J", 1, {{"late", "r"}})));
  EXPECT_EQ(vabo().RequestCount(), before);
  EXPECT_TRUE(done->AccumulatePart.empty());
  EXPECT_TRUE(Statuses("J").empty());
  EXPECT_TRUE(call().EndReportFailedFiles(client(), "J"));
  EXPECT_EQ(vabo().RequestCount(), before);
}

TEST_F(ResultFiles, NamesTakeOneAboveTheNewestVersion) {
  struct Case {
    const char* name;
    std::vector<std::string> existing;
    std::string want;
  } cases[] = {
      {"none", {}, "failFiles/J.csv"},
      {"base", {"failFiles/J.csv"}, "failFiles/J.csv.1"},
      {"versions", {"failFiles/J.csv", "failFiles/J.csv.2", "failFiles/J.csv.10"}, "failFiles/J.csv.11"},
      {"version four", {"failFiles/J.csv.4"}, "failFiles/J.csv.5"},
      {"other job", {"failFiles/J.csv2.csv", "failFiles/JX.csv"}, "failFiles/J.csv.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    for (const auto& k : c.existing) PutObject(k, "x");
    ASSERT_TRUE(call().ReportFailedFiles(client(), Result("J", 1, {{"k", "r"}})));
    EXPECT_EQ(fail_.GetTaskToFilePathById("J"), c.want);
    EXPECT_EQ(Reloaded("Fail", "J").name, c.want);
  }
}

// A listing that fails says nothing about what exists: the result is refused rather than the
// file named as if nothing did (its completion would replace the earlier list).
TEST_F(ResultFiles, ANameIsNotChosenWhileTheListingFails) {
  PutObject("failFiles/J.csv", "an earlier run's list");
  Fault(Failing("GET", "/?*prefix=*", 100, 503, "ServiceUnavailable"));
  EXPECT_FALSE(call().ReportFailedFiles(client(), Result("J", 1, {{"k", "r"}})));
  EXPECT_FALSE(fail_.GetTaskToFilePathById("J"));
  EXPECT_EQ(vabo().UploadCount(kBucket), 0u);
  vabo().ClearFaults();
  ASSERT_TRUE(call().ReportFailedFiles(client(), Result("J", 1, {{"k", "r"}})));
  EXPECT_EQ(fail_.GetTaskToFilePathById("J"), "failFiles/J.csv.1");
  ASSERT_TRUE(call().EndReportFailedFiles(client(), "J"));
  EXPECT_EQ(Object("failFiles/J.csv"), "an earlier run's list");
}

TEST_F(ResultFiles, ReportFormNamesFollowThePrefix) {
  struct Case {
    std::string prefix, want;
  } cases[] = {{"", "/J.csv"}, {"forms", "forms/J.csv"}, {"forms/", "forms//J.csv"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    Reset();
    reportEnable_ = true;
    reportPrefix_ = c.prefix;
    auto r = Result("J", 1, {});
    (*r.mutable_successfiles())[0].set_fullpath("ok");
    r.set_successfulnum(1);
    ASSERT_TRUE(call().ReportReportFormFiles(client(), r));
    EXPECT_EQ(report_.GetTaskToFilePathById("J"), c.want);
    ASSERT_TRUE(call().EndReportReportFormFiles(client(), "J"));
    EXPECT_EQ(Object(c.want), std::string(kReportFormHeader) + "ok,,,,,\n");
  }
  // The report form makes no status report.
  EXPECT_TRUE(Statuses("J").empty());
}

// One intake call writes both files, each through its own client: the failed-file list into the
// default bucket, the report form (successes first, then failures) into the report-form bucket.
TEST_F(ResultFiles, EachFileGoesToItsOwnBucket) {
  reportEnable_ = true;
  auto r = Result("J", 1, {{"bad", "r"}});
  api::File& ok = (*r.mutable_successfiles())[5];
  ok.set_fullpath("good");
  ok.set_srcetag("s-etag");
  ok.set_dstpath("dst/good");
  ok.set_dstcrc64("123");
  r.set_successfulnum(1);
  const auto ex = defaultVaboClient::GetClientEx();
  ASSERT_TRUE(ex);
  bool folded = false;
  ASSERT_TRUE(call().ReportResultFiles(client(), ex, r, [&](const jobstore::WriteBatch& rows) {
    folded = true;
    return static_cast<bool>(Store("J")->Write(rows));
  }));
  EXPECT_TRUE(folded);
  ASSERT_TRUE(call().EndReportFailedFiles(client(), "J"));
  ASSERT_TRUE(call().EndReportReportFormFiles(ex, "J"));
  EXPECT_EQ(Object("failFiles/J.csv"), std::string(kFailFileHeader) + Row("bad", "r"));
  EXPECT_EQ(Object("forms/J.csv", ex), std::string(kReportFormHeader) + "good,s-etag,,dst/good,,123\nbad,,,,,\n");
  EXPECT_EQ(Object("forms/J.csv").substr(0, 1), "<");          // not in the default bucket
  EXPECT_EQ(Object("failFiles/J.csv", ex).substr(0, 1), "<");  // nor the list in the form's
}

TEST_F(ResultFiles, ACompletionThatFailsIsTriedAgainAndReportedOnlyAfterSuccess) {
  struct Case {
    const char* name;
    int failures;  // completion requests refused
    bool done;
  } cases[] = {{"fails twice", 2, true}, {"fails for good", 1000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    ASSERT_TRUE(call().ReportFailedFiles(client(), Result("J", 1, {{"k", "r"}})));
    Fault(Failing("POST", "/failFiles/J.csv?uploadId=*", c.failures, 503, "ServiceUnavailable"));
    clock_->ClearSleeps();
    auto st = call().EndReportFailedFiles(client(), "J");
    EXPECT_EQ(static_cast<bool>(st), c.done);
    // 2 s before the first completion and between tries; five tries at most.
    const auto sleeps = clock_->Sleeps();
    for (auto d : sleeps) EXPECT_EQ(d, 2s);
    if (!c.done) EXPECT_EQ(sleeps.size(), 5u);
    auto statuses = Statuses("J");
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "3"), c.done ? 1 : 0);
    if (c.done) {
      EXPECT_EQ(Object("failFiles/J.csv"), std::string(kFailFileHeader) + Row("k", "r"));
      continue;
    }
    // Kept for the next start: the store still has the state, and a fresh process that loads
    // it completes the file.
    EXPECT_TRUE(fail_.GetTaskUploadInfoById("J"));
    vabo().ClearFaults();
    ASSERT_FALSE(Reloaded("Fail", "J").uploadId.empty());
    ASSERT_TRUE(CompleteAfterRestart("J"));
    EXPECT_EQ(Object("failFiles/J.csv"), std::string(kFailFileHeader) + Row("k", "r"));
    statuses = Statuses("J");
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "3"), 1);
  }
}

// The job store refusing the write of a fresh upload: the result is refused and no part goes up
// while the store does not hold the upload; the next result writes it first, so that a restart
// goes on with the same upload and finds its header line.
TEST_F(ResultFiles, AFreshUploadTheStoreRefusedIsStoredBeforeAnyPart) {
  struct Case {
    const char* name;
    int64_t partSize;
  } cases[] = {{"rows buffered", 1 << 20}, {"every result a part", 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    partSize_ = c.partSize;
    const auto r = Result("J", 1, {{"k", "r"}});
    refuseWrites_ = true;
    EXPECT_FALSE(call().ReportFailedFiles(client(), r));
    auto rec = fail_.GetTaskUploadInfoById("J");
    ASSERT_TRUE(rec);
    ASSERT_FALSE(rec->UploadId.empty()) << "the started upload is kept for the next attempt";
    EXPECT_TRUE(Parts("failFiles/J.csv", rec->UploadId).empty()) << "a part went up before its upload was stored";
    EXPECT_TRUE(Reloaded("Fail", "J").uploadId.empty());

    refuseWrites_ = false;
    ASSERT_TRUE(call().ReportFailedFiles(client(), r));
    EXPECT_EQ(vabo().UploadCount(kBucket), 1u) << "the same upload goes on";
    EXPECT_EQ(Reloaded("Fail", "J").uploadId, rec->UploadId);

    // A restart completes the file from the store, header included.
    ASSERT_TRUE(CompleteAfterRestart("J"));
    EXPECT_EQ(Object("failFiles/J.csv"), std::string(kFailFileHeader) + Row("k", "r"));
  }
}

// The store refusing the write after the last part went up: the completion goes on, and the
// next attempt makes the write, so that the store no longer holds the rows of the sent part.
TEST_F(ResultFiles, ALastPartTheStoreRefusedIsStoredAtTheNextAttempt) {
  ASSERT_TRUE(call().ReportFailedFiles(client(), Result("J", 1, {{"k", "r"}})));
  ASSERT_EQ(Reloaded("Fail", "J").AccumulatePart, std::string(kFailFileHeader) + Row("k", "r"));
  Fault(Failing("POST", "/failFiles/J.csv?uploadId=*", 1000, 503, "ServiceUnavailable"));
  refuseWrites_ = true;
  EXPECT_FALSE(call().EndReportFailedFiles(client(), "J"));
  auto rec = fail_.GetTaskUploadInfoById("J");
  ASSERT_TRUE(rec);
  EXPECT_EQ(Parts("failFiles/J.csv", rec->UploadId).size(), 1u);
  refuseWrites_ = false;
  EXPECT_FALSE(call().EndReportFailedFiles(client(), "J"));
  EXPECT_EQ(Reloaded("Fail", "J").AccumulatePart, "") << "the sent part's rows are still in the store";
  EXPECT_EQ(Parts("failFiles/J.csv", rec->UploadId).size(), 1u);

  vabo().ClearFaults();
  ASSERT_TRUE(CompleteAfterRestart("J"));
  EXPECT_EQ(Object("failFiles/J.csv"), std::string(kFailFileHeader) + Row("k", "r"));
}

// The service completed the upload but its answer was cut off: the next attempt finds the upload
// gone and the object there with the digest of exactly these parts, and counts it done. An object
// of other content under the name is not taken for it.
TEST_F(ResultFiles, ACompletionWhoseAnswerWasLostCountsAsDone) {
  struct Case {
    const char* name;
    bool replaced;  // another object put under the name meanwhile
    bool done;
  } cases[] = {{"answer lost", false, true}, {"other object", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    ASSERT_TRUE(call().ReportFailedFiles(client(), Result("J", 1, {{"k", "r"}})));
    Fault(Faulting("POST", "/failFiles/J.csv?uploadId=*", 1, [&](auto& f) {
      if (c.replaced) f.status = 503;
      else f.drop = true;
    }));
    if (c.replaced) {
      // A first attempt that completes without the client hearing of it, then another writer.
      auto rec = fail_.GetTaskUploadInfoById("J");
      ASSERT_TRUE(rec);
      Fault(Faulting("POST", "/failFiles/J.csv?uploadId=*", 1000, [](auto& f) { f.status = 404; f.code = "NoSuchUpload"; }));
      PutObject("failFiles/J.csv", "someone else's");
    }
    auto st = call().EndReportFailedFiles(client(), "J");
    EXPECT_EQ(static_cast<bool>(st), c.done) << (st ? "" : st.error().Text());
    auto statuses = Statuses("J");
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "3"), c.done ? 1 : 0);
    EXPECT_EQ(static_cast<bool>(fail_.GetTaskUploadInfoById("J")), !c.done);
    if (c.done) {
      EXPECT_EQ(Object("failFiles/J.csv"), std::string(kFailFileHeader) + Row("k", "r"));
    }
  }
}

TEST_F(ResultFiles, RowsReadBackUnchangedThroughTheFailedFileLister) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"dir/with,comma.txt", "first line\nsecond line"},
      {"say \"hi\".txt", "x, y"},
      {"plain.txt", "r"},
  };
  ASSERT_TRUE(call().ReportFailedFiles(client(), Result("J", 1, files)));
  ASSERT_TRUE(call().EndReportFailedFiles(client(), "J"));
  const std::string text = Object("failFiles/J.csv");
  // The line feed of the reason is written as a backslash and "n", within one row.
  EXPECT_NE(text.find(",\"x, y\","), std::string::npos) << text;
  EXPECT_NE(text.find("first line\\nsecond line"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);

  std::vector<std::string> keys;
  ::lister::lister::dravovabo::FailFileOptions lo;
  lo.limits = [] { return ::lister::lister::ListLimits{100, 1 << 30}; };
  ::lister::lister::dravovabo::failFileLister lister(lo);
  auto st = lister.ListFromVaboFile(
      cx_common::Background(), "J", "p", "",
      [&](const std::string&, ::lister::lister::Result& res) {
        for (const auto& c : res.Contents) keys.push_back(c->Key);
        return cx_common::Ok();
      },
      "S3", cx_logger::Logger::Nop());
  ASSERT_TRUE(st) << st.error().Text();
  std::vector<std::string> want;
  for (const auto& f : files) want.push_back(f.first);
  std::sort(keys.begin(), keys.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys, want);
}

TEST_F(ResultFiles, AFragsRowsEnterTheFileOnce) {
  partSize_ = 1 << 20;
  reportEnable_ = true;
  auto r = Result("J", 7, {{"k", "r"}});
  // The report form refuses the first time: neither file keeps the frag's rows.
  Fault(Failing("POST", "/forms/J.csv?uploads*", 1, 403, "AccessDenied"));  // not retried by the client
  reportPrefix_ = "forms";
  int folds = 0;
  Fold fold = [&](const jobstore::WriteBatch& rows) {
    ++folds;
    jobstore::WriteBatch b = rows;
    b.Put("Task.FragIdSet.7", "1");
    return static_cast<bool>(Store("J")->Write(b));
  };
  EXPECT_FALSE(call().ReportResultFiles(client(), client(), r, fold));
  EXPECT_EQ(folds, 0);
  auto rec = fail_.GetTaskUploadInfoById("J");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->AccumulatePart, kFailFileHeader);
  ASSERT_TRUE(call().ReportResultFiles(client(), client(), r, fold));
  EXPECT_EQ(folds, 1);
  // The same frag again (standalone calls) adds nothing to either file.
  ASSERT_TRUE(call().ReportFailedFiles(client(), r));
  ASSERT_TRUE(call().ReportReportFormFiles(client(), r));
  ASSERT_TRUE(call().EndReportFailedFiles(client(), "J"));
  ASSERT_TRUE(call().EndReportReportFormFiles(client(), "J"));
  EXPECT_EQ(Object("failFiles/J.csv"), std::string(kFailFileHeader) + Row("k", "r"));
  EXPECT_EQ(Object("forms/J.csv"), std::string(kReportFormHeader) + "k,,,,,\n");
}

TEST_F(ResultFiles, AFoldThatIsNotStoredTakesNoRows) {
  partSize_ = 1 << 20;
  auto r = Result("J", 3, {{"k", "r"}});
  jobstore::WriteBatch seen;
  ASSERT_FALSE(call().ReportResultFiles(client(), client(), r, [&](const jobstore::WriteBatch& rows) {
    seen = rows;
    return false;
  }));
  bool hasRows = false, hasFrag = false;
  for (const auto& op : seen.ops) {
    hasRows = hasRows || (op.key.starts_with("UploadFailBreakPoint.Rows.J.") && op.value &&
                          op.value->find(Row("k", "r")) != std::string::npos);
    hasFrag = hasFrag || op.key == "UploadFailBreakPoint.Frag.J.3";
  }
  EXPECT_TRUE(hasRows && hasFrag);
  auto rec = fail_.GetTaskUploadInfoById("J");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->AccumulatePart, kFailFileHeader);
  EXPECT_FALSE(rec->FragIds.contains(3));
  EXPECT_EQ(Reloaded("Fail", "J").AccumulatePart, kFailFileHeader);
}

TEST_F(ResultFiles, TheUploadIdNeverReachesALogLine) {
  partSize_ = 10;
  Fault(Failing("PUT", "*partNumber=*", 10, 503, "ServiceUnavailable"));
  EXPECT_FALSE(call().ReportFailedFiles(client(), Result("J", 1, {{"k", "r"}})));
  vabo().ClearFaults();
  ASSERT_TRUE(call().ReportFailedFiles(client(), Result("J", 1, {{"k", "r"}})));
  auto rec = fail_.GetTaskUploadInfoById("J");
  ASSERT_TRUE(rec);
  const std::string id = rec->UploadId;
  Fault(Failing("POST", "*uploadId=*", 1000, 503, "ServiceUnavailable"));
  EXPECT_FALSE(call().EndReportFailedFiles(client(), "J"));
  const std::string text = logs().Text();
  ASSERT_FALSE(id.empty());
  EXPECT_NE(text.find("UploadPart vabo err"), std::string::npos);
  EXPECT_NE(text.find("CompleteMultipartUpload err"), std::string::npos);
  EXPECT_EQ(text.find(id), std::string::npos);
  EXPECT_EQ(text.find(kSecret), std::string::npos);
}

TEST(MaskValue, ReplacesTheValueAndItsEscapedForm) {
  struct Case {
    std::string text, secret, want;
  } cases[] = {
      {"PUT /k?uploadId=abc&partNumber=1", "abc", "PUT /k?uploadId=******&partNumber=1"},
      {"id a+b/c and a%2Bb%2Fc", "a+b/c", "id ****** and ******"},
      {"nothing here", "zz", "nothing here"},
      {"x", "", "x"},
      {"abcabc", "abc", "************"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskValue(c.text, c.secret), c.want) << c.text;
}

}  // namespace
}  // namespace lister::service::vabocall
