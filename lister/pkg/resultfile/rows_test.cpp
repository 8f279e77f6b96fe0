// Result-file rows: exact text of failed-file and report-form rows, the local failure time, the
// escape of line breaks, and rows read back by the retry job's reading rules.
#include "framework/cx_common/json.h"
#include "lister/pkg/resultfile/rows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/migrate_rpc_lister.pb.h"
#include "framework/cx_logger/applog.h"
#include "framework/cx_logger/core.h"
#include "framework/cx_logger/encoder.h"
#include "framework/cx_logger/writer.h"
#include "testing/support/local_zone.h"

namespace lister::resultfile {
namespace {

using std::chrono::system_clock;

class MemorySink final : public cx_logger::WriteSyncer {
 public:
  cx_common::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return cx_common::Ok();
  }
  std::vector<nlohmann::json> Records() const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    std::stringstream in(text_);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// How the retry job reads a failed-file row: split at every comma; the first field is the key,
// the second the decimal size, the last the upload id.
struct ReadBack {
  std::string key;
  int64_t size = 0;
  std::string uploadId;
};
std::optional<ReadBack> ReadRow(const std::string& line) {
  auto f = Split(line, ',');
  if (f.size() < 2 || f[0].empty() || f[1].empty()) return std::nullopt;
  for (char c : f[1]) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return ReadBack{f[0], std::stoll(f[1]), f.back()};
}

api::File MakeFile(std::string path, int64_t size, std::string reason = "", std::string uploadId = "") {
  api::File f;
  f.set_fullpath(std::move(path));
  f.set_size(size);
  f.set_failedreason(std::move(reason));
  f.set_uploadid(std::move(uploadId));
  return f;
}

// A fixed zone east of UTC, so that a row written in UTC would be caught.
class RowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zone_.Use("XYZ-8");
    cx_logger::EncoderConfig keys;
    keys.messageKey = "msg";
    keys.levelKey = "level";
    cx_logger::SetAppLogger(cx_logger::Logger(
        cx_logger::NewIOCore(cx_logger::NewJSONEncoder(keys), sink_, cx_logger::AtLeast(cx_logger::AtomicLevel())), {}));
    result_.set_taskid("job-1");
    result_.set_fragid(17);
  }
  void TearDown() override {
    cx_logger::ResetAppLogger();
  }

  // 2026-01-02 03:04:59 UTC, i.e. 11:04 in the test zone.
  static system_clock::time_point When() { return system_clock::from_time_t(1767323099); }

  testing_support::LocalZone zone_;
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  api::FragResult result_;
};

TEST_F(RowsTest, FailureTimeIsLocalToTheMinute) {
  struct Case {
    std::time_t utc;
    std::string want;
  } cases[] = {
      {1767323099, "2026/01/02 11:04"},  // seconds dropped, not rounded
      {1798749000, "2027/01/01 04:30"},  // 2026-12-31 20:30 UTC: the local day and year roll over
      {0, "1970/01/01 08:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(FailureTime(system_clock::from_time_t(c.utc)), c.want);
}

TEST_F(RowsTest, NoFailedFilesGiveNoRows) {
  (*result_.mutable_successfiles())[0] = MakeFile("ok", 1);
  EXPECT_EQ(DumpFailedFile(result_, When()), "");
  api::FragResult empty;
  EXPECT_EQ(DumpReportFormFile(empty), "");
}

TEST_F(RowsTest, FailedRowWithReasonAndNoUploadId) {
  const std::string reason = "Network congestion: Frag retry too many times timeout. Please retry failed files.";
  (*result_.mutable_failedfiles())[3] = MakeFile("dir/a%20b.txt", 1024, reason);
  EXPECT_EQ(DumpFailedFile(result_, When()), "dir/a%20b.txt,1024,2026/01/02 11:04," + reason + ",\n");

  auto records = sink_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "info");
  EXPECT_EQ(records[0]["msg"], "DumpFailedFile");
  EXPECT_EQ(records[0]["len"], 1);
  EXPECT_EQ(records[0]["fragId"], 17);
  EXPECT_EQ(records[0]["taskId"], "job-1");
}

TEST_F(RowsTest, EveryRowOfOneResultCarriesTheSameTimeAndAllFields) {
  (*result_.mutable_failedfiles())[2] = MakeFile("b", 0, "timeout", "UPLOAD2");
  (*result_.mutable_failedfiles())[1] = MakeFile("a", 5, "", "");
  EXPECT_EQ(DumpFailedFile(result_, When()),
            "a,5,2026/01/02 11:04,,\n"
            "b,0,2026/01/02 11:04,timeout,UPLOAD2\n");
}

TEST_F(RowsTest, LineBreaksInTheReasonAreEscapedAndTheRowStaysOneLine) {
  (*result_.mutable_failedfiles())[0] = MakeFile("k", 7, "first\r\nsecond\nthird", "U1");
  const std::string text = DumpFailedFile(result_, When());
  EXPECT_EQ(text, "k,7,2026/01/02 11:04,first\\r\\nsecond\\nthird,U1\n");
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find('\n'), text.size() - 1);
}

// A key or upload id with a raw line break must not split its row: the second half would be read
// back as a file of its own.
TEST_F(RowsTest, LineBreaksInOtherFieldsAreEscapedToo) {
  api::File f = MakeFile("a\nb", 100, "r", "U\r1");
  (*result_.mutable_failedfiles())[0] = f;
  EXPECT_EQ(DumpFailedFile(result_, When()), "a\\nb,100,2026/01/02 11:04,r,U\\r1\n");
  f.set_dstpath("d\n");
  f.set_dstcrc64("c\r\n");
  api::FragResult r;
  (*r.mutable_successfiles())[0] = f;
  EXPECT_EQ(DumpReportFormFile(r), "a\\nb,,,d\\n,,c\\r\\n\n");
}

// A field holding a comma or a double quote is quoted as RFC 4180 does it; every other field is
// written as it stands, so rows without such fields read the same as before.
TEST_F(RowsTest, FieldsWithCommasOrQuotesAreQuoted) {
  struct Case {
    std::string key, reason, uploadId, row;
  } cases[] = {
      {"plain", "r", "U", "plain,5,2026/01/02 11:04,r,U\n"},
      {"a,b", "r", "U", "\"a,b\",5,2026/01/02 11:04,r,U\n"},
      {"say \"hi\"", "r", "U", "\"say \"\"hi\"\"\",5,2026/01/02 11:04,r,U\n"},
      {"k", "x, y", "U", "k,5,2026/01/02 11:04,\"x, y\",U\n"},
      {"k", "line\nbreak, and comma", "", "k,5,2026/01/02 11:04,\"line\\nbreak, and comma\",\n"},
      {"\"", "", "U,1", "\"\"\"\",5,2026/01/02 11:04,,\"U,1\"\n"},
  };
  for (const auto& c : cases) {
    api::FragResult r;
    (*r.mutable_failedfiles())[0] = MakeFile(c.key, 5, c.reason, c.uploadId);
    EXPECT_EQ(DumpFailedFile(r, When()), c.row) << c.key;
  }
  api::File f = MakeFile("a,b", 1);
  f.set_srcetag("\"e\"");
  api::FragResult r;
  (*r.mutable_successfiles())[0] = f;
  EXPECT_EQ(DumpReportFormFile(r), "\"a,b\",\"\"\"e\"\"\",,,,\n");
}

TEST_F(RowsTest, RowsReadBackByTheRetryReader) {
  struct Case {
    std::string key;
    int64_t size;
    std::string reason, uploadId;
  } cases[] = {
      {"plain", 100, "no such key", "UPLOADID1"},
      {"commas", 2048, "a, b, and c, all failed", "U2"},  // more than five fields
      {"none", 1, ",,,", ""},
      {"breaks", 3, "x\r\ny", "U4"},
      {"big", 9223372036854775807, "", "U5"},
  };
  for (const auto& c : cases) {
    api::FragResult r;
    (*r.mutable_failedfiles())[0] = MakeFile(c.key, c.size, c.reason, c.uploadId);
    std::string text = DumpFailedFile(r, When());
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    text.pop_back();
    ASSERT_EQ(text.find('\n'), std::string::npos) << c.key;
    auto got = ReadRow(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(got->key, c.key);
    EXPECT_EQ(got->size, c.size);
    EXPECT_EQ(got->uploadId, c.uploadId) << text;
    EXPECT_EQ(Split(text, ',')[2], "2026/01/02 11:04");
  }
}

TEST_F(RowsTest, ReportRowsSuccessesFirstThenFailures) {
  api::File s1 = MakeFile("s1", 1);
  s1.set_srcetag("E1");
  s1.set_srccrc64("111");
  s1.set_dstpath("dst/s1");
  s1.set_dstetag("D1");
  s1.set_dstcrc64("111");
  api::File s2 = MakeFile("s2", 2);
  s2.set_srcetag("E2");
  s2.set_srccrc64("");
  s2.set_dstpath("dst/s2");
  s2.set_dstetag("D2");
  s2.set_dstcrc64("222");
  api::File f1 = MakeFile("f1", 3, "reason, with comma");
  f1.set_srcetag("E3");
  f1.set_srccrc64("333");
  // The successes get the higher ids: the failure must still come last.
  (*result_.mutable_successfiles())[8] = s2;
  (*result_.mutable_successfiles())[5] = s1;
  (*result_.mutable_failedfiles())[0] = f1;
  EXPECT_EQ(DumpReportFormFile(result_),
            "s1,E1,111,dst/s1,D1,111\n"
            "s2,E2,,dst/s2,D2,222\n"
            "f1,E3,333,,,\n");

  auto records = sink_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["msg"], "DumpReportFormFile");
  EXPECT_EQ(records[0]["len(SuccessFiles)"], 2);
  EXPECT_EQ(records[0]["len(FailedFiles)"], 1);
  EXPECT_EQ(records[0]["fragId"], 17);
  EXPECT_EQ(records[0]["taskId"], "job-1");
}

}  // namespace
}  // namespace lister::resultfile
