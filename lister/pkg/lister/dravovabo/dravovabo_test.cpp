#include "lister/pkg/lister/dravovabo/dravovabo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "api/migrate_rpc_lister.pb.h"
#include "framework/fennic/curl_transport.h"
#include "lister/pkg/defaultVaboClient/default_vabo_client.h"
#include "lister/pkg/resultfile/rows.h"
#include "testing/support/log_sink.h"
#include "testing/support/to_peer_testing.h"
#include "testing/vabo/standin.h"
#include "trelkit/reader.h"

namespace lister::lister::dravovabo {
namespace {

using LogSink = testing_support::LogSink;

constexpr char kKeyId[] = "AKIDfailfile";
constexpr char kSecret[] = "failfile-secret-key";
constexpr char kBucket[] = "migrate-1250000003";

// Answers each request with an error and opens no connection. StandIn's destructor installs it so
// that the default client lets go of the server.
class Refuse final : public fennic::Transport {
 public:
  cx_common::Result<fennic::Response> Send(fennic::Request) override { return cx_common::Fail("no peer"); }
};


// A status fault: the next `times` requests that match are answered `status` and have no effect.
::testing_vabo::FaultSpec Failing(std::string method, std::string path, int times, int status,
                                   std::string code = "") {
  ::testing_vabo::FaultSpec f;
  f.method = std::move(method);
  f.path = std::move(path);
  // Counts requests that reach the server, not calls of the client. The client makes three
  // attempts for a call, so 3 fails one call and 6 fails two in a row.
  f.times = times;
  f.status = status;
  f.code = std::move(code);
  return f;
}

defaultVaboClient::Settings StandInSettings() {
  defaultVaboClient::Settings s;
  s.host = "dravo.test.local";  // no account look-up
  s.region = "ap-guangzhou";
  s.bucket = kBucket;
  s.mode = 0;  // the section's own credentials
  s.secretId = kKeyId;
  s.secretKey = kSecret;
  return s;
}

// The stand-in with the default client pointed at it. One per test.
struct StandIn {
  // Destroyed after the destructor body has run, which lets the body replace the default client
  // while the server is still up.
  std::unique_ptr<::testing_vabo::Server> server;
  std::shared_ptr<LogSink> sink = std::make_shared<LogSink>();
  std::shared_ptr<cx_common::StepClock> clock = std::make_shared<cx_common::StepClock>();

  StandIn() {
    ::testing_vabo::Options o;
    o.credentials = {{kKeyId, kSecret}};
    auto s = ::testing_vabo::Server::Start(o);
    if (!s) ADD_FAILURE() << s.error().Text();
    server = std::move(*s);
    defaultVaboClient::Deps d;
    d.transport = std::make_shared<testing_support::ToPeer>(server->Endpoint());
    defaultVaboClient::Init(StandInSettings(), d);
  }
  ~StandIn() {
    // Every client on the stand-in's connections goes before the stand-in stops.
    defaultVaboClient::Deps idle;
    idle.transport = std::make_shared<Refuse>();
    defaultVaboClient::Init(StandInSettings(), idle);
  }
  void Put(const std::string& key, std::string body) {
    auto r = defaultVaboClient::GetClient()->Object.Put(cx_common::Background(), key,
                                                        std::make_shared<trelkit::StringReader>(std::move(body)));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  void Fault(::testing_vabo::FaultSpec f) { ASSERT_TRUE(server->AddFault(std::move(f))); }
  cx_logger::Logger Logger() { return cx_logger::NewConsoleLogger(sink); }
  // Builds a lister with fixed batch limits in place of the configured ones. They are captured by
  // value, so the lister may outlive this call.
  failFileLister Lister(int64_t fileNum, int64_t maxSize, ClientSource client = nullptr) {
    FailFileOptions o;
    o.client = std::move(client);
    o.limits = [=] { return ListLimits{fileNum, maxSize}; };
    o.clock = clock;
    return failFileLister(std::move(o));
  }
};

struct Batch {
  std::string marker, prefix;
  std::vector<Content> objects;
};

struct Collected {
  std::vector<Batch> batches;
  // The returned handler keeps a pointer to this Collected, which therefore has to stay in place
  // until the listing ends. The objects are copied out of the result, so later checks do not
  // depend on the lister's own.
  ResultHandler Handler() {
    return [this](const std::string& taskId, Result& r) {
      EXPECT_EQ(taskId, "J");
      Batch b{r.Marker, r.Prefix, {}};
      for (const auto& c : r.Contents) b.objects.push_back(*c);
      batches.push_back(std::move(b));
      return cx_common::Ok();
    };
  }
  std::vector<std::string> Keys() const {
    std::vector<std::string> out;
    for (const auto& b : batches)
      for (const auto& c : b.objects) out.push_back(c.Key);
    return out;
  }
};

// Rows as the job engine writes them: key, size, time, reason, upload id.
std::string Rows(int from, int to, const std::string& pad = "") {
  // Covers from up to, but not including, to: Rows(10, 12) gives key-10 and key-11. The size
  // column is always 100, which the size-limit case relies on.
  std::string out;
  for (int i = from; i < to; ++i) {
    out += "dir/key-" + std::to_string(i) + pad + ",100,2026/12/15 20:00,Network congestion: retry,up-" +
           std::to_string(i) + "\n";
  }
  return out;
}
// Does not parse as a row, since its second field is no number. It is skipped with a warning but
// still takes line number 0, which shifts the expected markers by one.
constexpr char kHeader[] = "file name,size,failure time,failure reason,upload id\n";

cx_common::Status List(StandIn& s, const failFileLister& l, Collected& c, const std::string& marker = "",
                       const cx_common::ContextPtr& ctx = cx_common::Background()) {
  return l.ListFromVaboFile(ctx, "J", "J-failFile-slow", marker, c.Handler(), "S3", s.Logger());
}

// The key is the first field, the size the second and the upload id the last, so unquoted commas
// in the reason do no harm: the row ending in "commas,u-1" still gives u-1. A row needs at least
// two fields. With exactly two, the last one is the size, so the upload id stays empty.
TEST(FailFileRows, RowParser) {
  struct Case {
    std::string line, key;
    int64_t size;
    std::string uploadId, error;
  } cases[] = {
      {"dir/a.txt,100,2026/12/15 20:00,Network congestion: retry,0123abcd", "dir/a.txt", 100, "0123abcd", ""},
      {"a,100,2026/12/15 20:00,reason, with, commas,u-1", "a", 100, "u-1", ""},
      {"a,7,2026/12/15 20:00,reason,", "a", 7, "", ""},
      {"a,7", "a", 7, "", ""},  // a key and its size name no upload
      {"lonely", "", 0, "", "malformed failfile line: lonely"},
      {"", "", 0, "", "malformed failfile line: "},
      {",5,x", "", 0, "", "empty object key: ,5,x"},
      {"file name,size,failure time", "", 0, "", "invalid size: file name,size,failure time"},
      {"a,,x", "", 0, "", "invalid size: a,,x"},
      {"a,12kb,x", "", 0, "", "invalid size: a,12kb,x"},
      // quoted as the writer quotes fields holding a comma or a quote
      {"\"dir/a,b.txt\",100,2026/12/15 20:00,r,U1", "dir/a,b.txt", 100, "U1", ""},
      {"\"say \"\"hi\"\"\",3,t,\"x, y\",U2", "say \"hi\"", 3, "U2", ""},
      {"k,3,t,r,\"U,3\"", "k", 3, "U,3", ""},
      {"\"\"\"\",4,t,,", "\"", 4, "", ""},
      // a row written before quoting whose key merely begins with a quote is read as it was
      {"\"odd,5,t,r,U", "\"odd", 5, "U", ""},
      {"\"a\"x,5,t,r,U", "\"a\"x", 5, "U", ""},
  };
  for (const auto& c : cases) {
    auto got = toListerObject(c.line);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.line;
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.line << ": " << got.error().Text();
    EXPECT_EQ((*got)->Key, c.key) << c.line;
    EXPECT_EQ((*got)->Size, c.size) << c.line;
    EXPECT_EQ((*got)->UploadId, c.uploadId) << c.line;
    EXPECT_TRUE((*got)->Etag.empty() && (*got)->Crc64.empty()) << c.line;
  }
}

TEST(FailFileLookup, NewestVersionWins) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::string want;
  } cases[] = {
      {"versions", {"failFiles/J.csv", "failFiles/J.csv.1", "failFiles/J.csv.10", "failFiles/J.csv.2"},
       "failFiles/J.csv.10"},
      {"base only", {"failFiles/J.csv"}, "failFiles/J.csv"},
      {"other jobs apart", {"failFiles/J.csv.3", "failFiles/J2.csv.9", "failFiles/K.csv.7"}, "failFiles/J.csv.3"},
      {"not a number is version 0", {"failFiles/J.csv", "failFiles/J.csv.bak"}, "failFiles/J.csv"},
      {"none", {}, ""},
  };
  for (const auto& c : cases) {
    StandIn s;
    // The body names its key, so the size check below ties the reported size to the chosen key:
    // the list J.csv.10 is one byte longer than J.csv.2.
    for (const auto& k : c.keys) s.Put(k, "from " + k + ",1,\n");
    auto got = getLatestFailedFile(cx_common::Background(), *defaultVaboClient::GetClient(), "J", kMaxRetry);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->key, c.want) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(got->size, static_cast<int64_t>(("from " + c.want + ",1,\n").size())) << c.name;
    }
  }
  // A job id with a dot keeps its versions.
  StandIn s;
  s.Put("failFiles/a.b.csv", "x,1,\n");
  s.Put("failFiles/a.b.csv.4", "x,1,\n");
  auto got = getLatestFailedFile(cx_common::Background(), *defaultVaboClient::GetClient(), "a.b", kMaxRetry);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->key, "failFiles/a.b.csv.4");
}

TEST(FailFileListing, ReadsTheNewestList) {
  StandIn s;
  s.Put("failFiles/J.csv", kHeader + Rows(0, 2));
  s.Put("failFiles/J.csv.1", kHeader + Rows(10, 12));
  s.Put("failFiles/J.csv.10", kHeader + Rows(100, 102) + "\nbroken-row\n" + Rows(102, 103));
  s.Put("failFiles/J.csv.2", kHeader + Rows(20, 22));
  Collected c;
  ASSERT_TRUE(List(s, s.Lister(1000, int64_t(1) << 40), c));
  EXPECT_EQ(c.Keys(), (std::vector<std::string>{"dir/key-100", "dir/key-101", "dir/key-102"}));
  ASSERT_EQ(c.batches.size(), 1u);
  EXPECT_EQ(c.batches[0].prefix, "J-failFile-slow");
  // Lines are counted from 0: the header is 0, key-100 is 1, key-101 is 2, the empty line is 3,
  // broken-row is 4 and key-102 is 5. Skipped lines keep their number, so a resume continues at
  // the right row.
  EXPECT_EQ(c.batches[0].marker, R"({"Offset":0,"Count":5})") << "the last row taken (key-102)";
  EXPECT_EQ(c.batches[0].objects[1].UploadId, "up-101");
  EXPECT_EQ(c.batches[0].objects[1].Size, 100);
  // The header row, the empty and the broken row and the empty line after the last line break
  // are skipped, each with a warning.
  EXPECT_EQ(s.sink->Count("failed to parse object metadata"), 4u);
  EXPECT_EQ(s.sink->Count("malformed failfile line: broken-row"), 1u);
  EXPECT_GT(s.sink->Count(R"x("platform":"failFile(VABO)")x"), 0u);
  EXPECT_EQ(s.sink->Count("listing objects finished"), 1u);
}

// Joins writer and reader: DumpFailedFile makes the rows and the lister parses them. The reasons
// hold a comma and a line break, which could shift the fields or split a row; the upload ids and
// the count of three show that neither happens.
TEST(FailFileListing, ReadsBackWhatTheJobEngineWrote) {
  api::FragResult result;
  result.set_taskid("J");
  auto file = [](const std::string& key, int64_t size, const std::string& reason, const std::string& upload) {
    api::File f;
    f.set_fullpath(key);
    f.set_size(size);
    f.set_failedreason(reason);
    f.set_uploadid(upload);
    return f;
  };
  (*result.mutable_failedfiles())[0] = file("dir/a%20b.txt", 1024, "timeout, then reset", "");
  (*result.mutable_failedfiles())[1] = file("big.bin", 734003200, "line one\r\nline two", "0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  (*result.mutable_failedfiles())[2] = file("c", 0, "", "");
  StandIn s;
  s.Put("failFiles/J.csv.3", kHeader + resultfile::DumpFailedFile(result));
  Collected c;
  ASSERT_TRUE(List(s, s.Lister(1000, int64_t(1) << 40), c));
  ASSERT_EQ(c.batches.size(), 1u);
  // Compared by key because the iteration order of a protobuf map, and so the order of the rows,
  // is not defined.
  std::map<std::string, std::pair<int64_t, std::string>> got;
  for (const auto& o : c.batches[0].objects) got[o.Key] = {o.Size, o.UploadId};
  EXPECT_EQ(got, (std::map<std::string, std::pair<int64_t, std::string>>{
                     {"dir/a%20b.txt", {1024, ""}},
                     {"big.bin", {734003200, "0f1e2d3c4b5a69788796a5b4c3d2e1f0"}},
                     {"c", {0, ""}}}));
  // The map would hide a key that came twice, so the number of objects is checked as well.
  EXPECT_EQ(c.batches[0].objects.size(), 3u);
}

TEST(FailFileListing, MissingOrEmptyListAndFailedLookups) {
  {
    StandIn s;
    Collected c;
    // No list and a list of zero bytes end in the same error. The look-up itself was answered in
    // both cases, so nothing is retried and no pause is recorded.
    auto st = List(s, s.Lister(10, 1000), c);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "failed to head failFile, 0 failFile length");
    s.Put("failFiles/J.csv", "");
    st = List(s, s.Lister(10, 1000), c);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "failed to head failFile, 0 failFile length");
    EXPECT_TRUE(c.batches.empty());
    EXPECT_TRUE(s.clock->Sleeps().empty());
  }
  {
    StandIn s;
    s.Put("failFiles/J.csv", Rows(0, 3));
    // Matches the bucket listing, whose path is the root with a query, and not reads of the list
    // itself. Fifteen tries of three attempts use 45 refusals, so 1000 cannot run out first.
    s.Fault(Failing("GET", "/?*", 1000, 503, "SlowDown"));
    Collected c;
    auto st = List(s, s.Lister(10, 1000), c);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with("failed to head failFile, ")) << st.error().Text();
    EXPECT_NE(st.error().Text().find("SlowDown"), std::string::npos) << st.error().Text();
    // Fifteen listings, a pause of 2 s between two of them; the look-up logs nothing.
    EXPECT_EQ(s.clock->Sleeps(), std::vector<cx_common::Duration>(14, std::chrono::seconds(2)));
    EXPECT_EQ(s.sink->Count("SlowDown"), 0u);
    EXPECT_TRUE(c.batches.empty());
  }
  {
    StandIn s;
    s.Put("failFiles/J.csv", Rows(0, 3));
    // Cancelled before the listing starts, so the look-up already fails and its prefix stands
    // before the context's error. A cancellation between parts returns that error bare.
    auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
    cancel();
    Collected c;
    auto st = List(s, s.Lister(10, 1000), c, "", ctx);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "failed to head failFile, " + ctx->Err().error().Text());
  }
}

TEST(FailFileListing, BatchesAndResume) {
  struct Case {
    const char* name;
    int64_t fileNum, maxSize;
    std::string marker;
    std::vector<std::string> markers;  // of the batches handed over
    std::vector<size_t> sizes;
    std::string firstKey;
  } cases[] = {
      {"by file count", 400, int64_t(1) << 40, "", {R"({"Offset":0,"Count":400})", R"({"Offset":0,"Count":800})",
        R"({"Offset":0,"Count":1000})"}, {400, 400, 200}, "dir/key-0"},
      // 100 bytes a row: the third row reaches 250 bytes and closes the batch.
      {"by size", 1000000, 250, "", {}, {}, "dir/key-0"},
      // Lines 0 to 499 (the header and 499 rows) were handled before.
      {"resumed", 1000, int64_t(1) << 40, R"({"Offset":0,"Count":499})", {R"({"Offset":0,"Count":1000})"}, {501},
       "dir/key-499"},
      // The last batch's marker, stored before a restart: nothing is listed again.
      {"resumed after the last batch", 1000, int64_t(1) << 40, R"({"Offset":0,"Count":1000})", {}, {}, ""},
  };
  for (const auto& c : cases) {
    StandIn s;
    s.Put("failFiles/J.csv", kHeader + Rows(0, 1000));
    Collected got;
    ASSERT_TRUE(List(s, s.Lister(c.fileNum, c.maxSize), got, c.marker)) << c.name;
    // The size case has too many batches for the table, so it is checked here: 1000 rows in threes
    // give 333 full batches and one with a single row.
    if (c.maxSize == 250) {
      ASSERT_EQ(got.batches.size(), 334u) << c.name;
      EXPECT_EQ(got.batches[0].objects.size(), 3u);
      EXPECT_EQ(got.batches[0].marker, R"({"Offset":0,"Count":3})");
      EXPECT_EQ(got.batches.back().objects.size(), 1u);
    } else {
      std::vector<std::string> markers;
      std::vector<size_t> sizes;
      for (const auto& b : got.batches) {
        markers.push_back(b.marker);
        sizes.push_back(b.objects.size());
      }
      EXPECT_EQ(markers, c.markers) << c.name;
      EXPECT_EQ(sizes, c.sizes) << c.name;
    }
    if (c.firstKey.empty()) {
      EXPECT_TRUE(got.Keys().empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(got.Keys().empty()) << c.name;
    EXPECT_EQ(got.Keys().front(), c.firstKey) << c.name;
    EXPECT_EQ(got.Keys().back(), "dir/key-999") << c.name;
  }
}

// A list that is exactly one full part long does not show its end, because another part could
// follow. The lister asks once more at offset 2097152, is answered that the range cannot be
// satisfied, and takes this as the end of the list and not as a failed read.
TEST(FailFileListing, ExactPartEndsWithAnEmptyLastPart) {
  StandIn s;
  // 2,097,152 bytes of 128-byte rows, the last one ending with a line break.
  std::string body;
  for (int i = 0; body.size() < 2097152; ++i) {
    std::string row = "k" + std::to_string(i) + ",100,2026/12/15 20:00,r,";
    // Pads the upload id so that the row is 127 characters and a line break. The fields before it
    // stay far below 127, which keeps the unsigned subtraction from wrapping around.
    row += std::string(127 - row.size(), 'u') + "\n";
    body += row;
  }
  ASSERT_EQ(body.size(), 2097152u);
  s.Put("failFiles/J.csv", body);
  Collected c;
  ASSERT_TRUE(List(s, s.Lister(int64_t(1) << 30, int64_t(1) << 40), c));
  EXPECT_EQ(c.Keys().size(), 2097152u / 128);
  EXPECT_EQ(s.sink->Count("VABO file range not satisfied"), 1u);
  EXPECT_NE(s.sink->Text().find(R"("offset":2097152)"), std::string::npos);
  EXPECT_EQ(s.sink->Count("failed to get VABO file content"), 0u);
  // The marker already points at the offset after the full part. Count 0 would name the first line
  // there as handled, so -1 says that none has been.
  EXPECT_EQ(c.batches.back().marker, R"({"Offset":2097152,"Count":-1})");
}

TEST(FailFileListing, PartsAcrossTheListAndCancellation) {
  StandIn s;
  const std::string pad(200, 'p');
  s.Put("failFiles/J.csv", Rows(0, 15000, pad));  // about 3.5 MB: two full parts and a last one
  Collected c;
  ASSERT_TRUE(List(s, s.Lister(int64_t(1) << 30, int64_t(1) << 40), c));
  auto keys = c.Keys();
  ASSERT_EQ(keys.size(), 15000u) << "the row cut by a part's end comes once, whole";
  for (size_t i = 0; i < keys.size(); i += 1499) EXPECT_EQ(keys[i], "dir/key-" + std::to_string(i) + pad);

  // A handler that cancels the listing: the next part is not read.
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  Collected first;
  auto handler = first.Handler();
  // Cancels with the first batch. The rows of the part already read still arrive in batches of
  // 100, and the cancellation takes effect before the next part.
  auto cancelling = [&](const std::string& id, Result& r) {
    cancel();
    return handler(id, r);
  };
  auto st = s.Lister(100, int64_t(1) << 40).ListFromVaboFile(ctx, "J", "J-failFile-quick", "", cancelling, "S3",
                                                             s.Logger());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ctx->Err().error());
  EXPECT_EQ(s.sink->Count("listing objects canceled"), 1u);
  EXPECT_GT(first.batches.size(), 1u) << "the part under way is handled to its end";
}

// Failed reads are counted over the whole list, and a good part does not reset the count. Client
// look-ups 2, 4 and so on up to 30 lead to good reads and 3, 5 up to 31 to failed ones, so the
// fifteenth failure ends the listing although no two failures are adjacent.
TEST(FailFileListing, ReadErrorsCountOverTheWholeList) {
  StandIn s;
  // Seventeen parts and a bit; every part read after a good one fails once (3 attempts of the
  // client), so good parts come between the failures.
  const std::string pad(900, 'p');
  s.Put("failFiles/J.csv", Rows(0, 36000, pad));
  std::atomic<int> calls{0};
  ClientSource source = [&] {
    const int n = ++calls;  // 1: the look-up; then one per part read
    // The three faults added at an odd call are used up by the client's three attempts for that
    // one read, so the next call finds the server answering again.
    if (n >= 3 && n % 2 == 1) {
      (void)s.server->AddFault(Failing("GET", "/failFiles/*", 3, 503, "SlowDown"));
    }
    return defaultVaboClient::GetClient();
  };
  Collected c;
  auto st = List(s, s.Lister(int64_t(1) << 30, int64_t(1) << 40, source), c);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("SlowDown"), std::string::npos) << st.error().Text();
  EXPECT_EQ(s.sink->Count("failed to get VABO file content"), 15u);
  EXPECT_EQ(s.sink->Count("max retry limit reached"), 1u);
  EXPECT_EQ(calls.load(), 1 + 15 + 15) << "fifteen good parts between the fifteen failures";
  // A pause follows each failure but the last, which ends the listing at once.
  EXPECT_EQ(s.clock->Sleeps().size(), 14u);
  EXPECT_TRUE(c.batches.empty()) << "rows gathered since the last batch are not handed over";
}

// ---- "dravo_" line sources -------------------------------------------------------------------

LineSourceOptions VaboSource(const std::shared_ptr<cx_common::StepClock>& clock) {
  // The maker gets no client here, so its readers use the default client and a StandIn has to
  // exist first.
  LineSourceOptions o;
  o.vaboReader = VaboReaderMaker();
  o.clock = clock;
  return o;
}

struct Lines {
  std::vector<std::string> keys;
  ListArgs Args(StandIn& s, int64_t fileNum = 1 << 30) {
    ListArgs a;
    a.ctx = cx_common::Background();
    a.taskId = "J";
    a.fragFileNum = fileNum;
    a.fragMaxSize = int64_t(1) << 40;
    a.logger = s.Logger();
    // Holds a pointer to this Lines, which has to stay in place until ListLines returns.
    a.handler = [this](const std::string&, Result& r) {
      for (const auto& c : r.Contents) keys.push_back(c->Key);
      return cx_common::Ok();
    };
    return a;
  }
};

// Covers an upload within one part, one over several parts, and one of exactly 2097152 bytes. A
// location is the object name without FILESUPLOAD/, which the reader adds.
TEST(UploadedLineSource, ListedThroughTheDefaultClient) {
  StandIn s;
  std::string small, large, exact;
  for (int i = 0; i < 100; ++i) small += "obj/" + std::to_string(i) + ",5\n";
  for (int i = 0; large.size() < 5000000; ++i) large += "obj/" + std::to_string(i) + std::string(90, 'x') + "\n";
  while (exact.size() < 2097152) exact += std::string(63, 'e') + "\n";
  s.Put("FILESUPLOAD/dravo_small.txt", small);
  s.Put("FILESUPLOAD/dravo_large.txt", large);
  s.Put("FILESUPLOAD/dravo_exact.txt", exact);
  struct Case {
    std::string location;
    size_t lines;
  } cases[] = {{"dravo_small.txt", 100}, {"dravo_large.txt", static_cast<size_t>(std::count(large.begin(), large.end(), '\n'))},
               {"dravo_exact.txt", 2097152 / 64}};
  for (const auto& c : cases) {
    Lines l;
    // Taken after the uploads, so the difference counts the requests of this listing alone.
    const uint64_t before = s.server->RequestCount();
    ASSERT_TRUE(TextLister(c.location, VaboSource(s.clock)).ListLines(l.Args(s), ManifestLineToObject)) << c.location;
    EXPECT_EQ(l.keys.size(), c.lines) << c.location;
    if (c.location == "dravo_small.txt") {
      EXPECT_EQ(l.keys.front(), "obj/0");
      EXPECT_EQ(s.server->RequestCount() - before, 2u) << "one HEAD and one ranged GET";
    }
    // Unlike the failed-file lister, this path learns the length from its HEAD, so it needs no
    // refused range to find the end.
    if (c.location == "dravo_exact.txt") {
      // The read at the end asks nothing, so no request goes out for it.
      EXPECT_EQ(s.server->RequestCount() - before, 2u);
    }
  }
  EXPECT_EQ(s.sink->Count("failed to read partial content"), 0u);
  EXPECT_TRUE(s.clock->Sleeps().empty());
}

// The blocks share one server and one clock, so a block's faults must be used up within it, and
// the clock is cleared before pauses are counted anew.
TEST(UploadedLineSource, LengthAndReadFailures) {
  StandIn s;
  s.Put("FILESUPLOAD/dravo_ok.txt", "a\nb\n");
  s.Put("FILESUPLOAD/dravo_empty.txt", "");
  {
    // HEAD refused twice (each time after the client's three attempts), then answered.
    s.Fault(Failing("HEAD", "/FILESUPLOAD/dravo_ok.txt", 6, 503));
    Lines l;
    ASSERT_TRUE(TextLister("dravo_ok.txt", VaboSource(s.clock)).ListLines(l.Args(s), ManifestLineToObject));
    EXPECT_EQ(l.keys, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s.clock->Sleeps(), std::vector<cx_common::Duration>(2, std::chrono::seconds(2)));
  }
  {
    // An object that is not there is asked for fifteen times, then its error ends the listing.
    s.clock->ClearSleeps();
    Lines l;
    auto st = TextLister("dravo_missing.txt", VaboSource(s.clock)).ListLines(l.Args(s), ManifestLineToObject);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find("404"), std::string::npos) << st.error().Text();
    EXPECT_EQ(s.clock->Sleeps().size(), 14u);
  }
  {
    Lines l;
    // A length of zero is an error of its own, so an upload without content does not pass for a
    // finished listing.
    auto st = TextLister("dravo_empty.txt", VaboSource(s.clock)).ListLines(l.Args(s), ManifestLineToObject);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), FileEmpty());
  }
  {
    // A failed part read costs a try and is read again.
    s.clock->ClearSleeps();
    s.Fault(Failing("GET", "/FILESUPLOAD/dravo_ok.txt", 3, 500));
    Lines l;
    ASSERT_TRUE(TextLister("dravo_ok.txt", VaboSource(s.clock)).ListLines(l.Args(s), ManifestLineToObject));
    EXPECT_EQ(l.keys, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s.sink->Count("failed to read partial content"), 1u);
    EXPECT_EQ(s.clock->Sleeps().size(), 1u);
  }
  // Direct reads: a range beyond the end is a 416 with an error and no bytes.
  auto reader = NewVABOPartialReader("dravo_ok.txt");
  // The object is four bytes long, so offset 4 is the first position past its end and the range is
  // refused. The read below starts at 2 and asks for 10 bytes, and is cut to the two that are
  // left.
  auto beyond = reader->ReadPartialContent(cx_common::Background(), 4, 10);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().PeerStatus(), 416);
  EXPECT_EQ(beyond.error().Kind(), cx_common::ErrorKind::kPeerStatus);
  auto part = reader->ReadPartialContent(cx_common::Background(), 2, 10);
  ASSERT_TRUE(part) << part.error().Text();
  EXPECT_EQ(*part, "b\n");
  auto len = reader->TotalLen();
  ASSERT_TRUE(len);
  EXPECT_EQ(*len, 4);
}

}  // namespace
}  // namespace lister::lister::dravovabo
