// Object processing and the auxiliary resources through the real pipeline, judged from the
// stand-in's journal: each row's endpoint, method, target and body, the key's escaping per step,
// the version forms, the always-sent parameters, and the answers read.
#include "trelkit/ximo_objects.h"

#include <gtest/gtest.h>

#include <functional>

#include "trelkit/object.h"
#include "trelkit/ximo_testing.h"

namespace trelkit {
namespace {

// Adds nothing to the shared fixture; it only gives the tests here a suite name of their own.
class XimoObjectsTest : public testutil::XimoFixture {};

// One table row for the first test. Rows are filled by position and every member is a const char*,
// so the compiler cannot notice two swapped values; a new member belongs at the end or in every
// row. Null and "" differ: a null body means no request document, while an empty listener names
// the bucket endpoint.
struct ResourceRowCase {
  const char* op;
  const char* arg;       // the key or table id; null: none
  const char* fill;      // the options or body record, by member names; null: absent
  const char* listener;  // "" for the bucket endpoint
  const char* method;
  // Path and query exactly as sent, still percent-encoded, so the key "a/b.jpg" has to show up as
  // "/a%2Fb.jpg".
  const char* target;
  const char* body;    // the request document; null: no body
  const char* answer;
  const char* dumped;  // a part of the decoded result's dump; null: no result record
};

// Runs each row by its operation name instead of its typed method, so the argument, options and
// result pass through the records' descriptions. The expected queries list option parameters in
// name order after the fixed ones: MatchThreshold 80 and Limit 5 give
// "&Limit=5&MatchThreshold=80", with the zero Offset and empty Filter left out.
TEST_F(XimoObjectsTest, RowsWithOneArgumentSendOneRequestAndReadTheirAnswer) {
  // Shared by the three play key rows, which all read the same result record.
  const char* key = "<Response><PlayKeyList><MasterPlayKey>m</MasterPlayKey><BackupPlayKey>b</BackupPlayKey></PlayKeyList></Response>";
  const char* key_dump = R"("PlayKeyList":{"MasterPlayKey":"m","BackupPlayKey":"b"})";
  const char* table = "<Response><RequestId>r</RequestId><TableId>t1</TableId></Response>";
  // The rows also pin the edges of decoding. A Weight missing from the answer dumps as 0, and a
  // list with no elements dumps as null, as the "<Response/>" row shows. A fill of {} passes an
  // options record with nothing set, which must add no query, whereas a null fill passes no
  // record.
  const ResourceRowCase cases[] = {
      {"VaboImageInspect", "a/b.jpg", nullptr, "", "GET", "/a%2Fb.jpg?ximo-process=ImageInspect", nullptr,
       R"({"picSize":10,"picType":"jpg","suspicious":true,"suspiciousBeginByte":4})", R"("PicSize":10,"PicType":"jpg","Suspicious":true,"SuspiciousBeginByte":4)"},
      {"AddImage", "a/b.jpg", R"({"EntityId":"e","Tags":"t"})", "", "POST",
       "/a%2Fb.jpg?ximo-process=ImageSearch&action=AddImage", "<Request><EntityId>e</EntityId><Tags>t</Tags></Request>", "",
       nullptr},
      {"ImageSearch", "a.jpg", R"({"MatchThreshold":80,"Limit":5})", "", "GET",
       "/a.jpg?ximo-process=ImageSearch&action=SearchImage&Limit=5&MatchThreshold=80", nullptr,
       "<Response><Count>1</Count><RequestId>r</RequestId><ImageInfos><EntityId>e</EntityId><Score>90</Score></ImageInfos>"
       "</Response>",
       R"("ImageInfos":[{"EntityId":"e","CustomContent":"","Tags":"","PicName":"","Score":90}])"},
      {"DelImage", "a.jpg", R"({"EntityId":"e"})", "", "POST", "/a.jpg?ximo-process=ImageSearch&action=DeleteImage",
       "<Request><EntityId>e</EntityId></Request>", "", nullptr},
      {"CreateImageSearchBucket", nullptr, R"({"MaxCapacity":"10","MaxQps":"5"})", "ximo", "POST", "/ImageSearchBucket",
       "<Request><MaxCapacity>10</MaxCapacity><MaxQps>5</MaxQps></Request>", "", nullptr},
      {"CreatePlayKey", nullptr, nullptr, "ximo", "POST", "/playKey", nullptr, key, key_dump},
      {"GetPlayKey", nullptr, nullptr, "ximo", "GET", "/playKey", nullptr, key, key_dump},
      {"UpdateMediaPlayKey", nullptr, R"({"MasterPlayKey":"m2"})", "ximo", "PUT", "/playKey?masterPlayKey=m2", nullptr, key,
       key_dump},
      {"GetDnaDb", nullptr, R"({"Ids":"a,b","PageSize":"10"})", "ximo", "GET", "/dnadb?ids=a%2Cb&pageSize=10", nullptr,
       "<Response><TotalCount>1</TotalCount><DNADbConfig><DNADbId>d</DNADbId><Capacity>5</Capacity></DNADbConfig>"
       "<NonExistIDs>x</NonExistIDs></Response>",
       R"("NonExistIDs":["x"])"},
      {"GetDnaDbFiles", nullptr, R"({})", "ximo", "GET", "/dnadb_files", nullptr,
       "<Response><DNADbFiles><VideoId>v</VideoId><Object>3</Object></DNADbFiles></Response>", R"("VideoId":"v","Object":3)"},
      {"GetDnaDbFiles", nullptr, R"({"DnaDbId":"d","PageNumber":"1","PageSize":"10"})", "ximo", "GET",
       "/dnadb_files?dnaDbId=d&pageNumber=1&pageSize=10", nullptr, "<Response/>", R"("DNADbFiles":null)"},
      {"CreateAsrVocabularyTable", nullptr, R"({"TableName":"t","VocabularyWeights":[{"Vocabulary":"v","Weight":5}]})",
       "ximo", "POST", "/asrhotvocabtable",
       "<Request><TableName>t</TableName><VocabularyWeights><Vocabulary>v</Vocabulary><Weight>5</Weight></VocabularyWeights>"
       "</Request>",
       table, R"("TableId":"t1")"},
      {"UpdateAsrVocabularyTable", nullptr, R"({"TableId":"t1","TableDescription":"d"})", "ximo", "PUT", "/asrhotvocabtable",
       "<Request><TableId>t1</TableId><TableDescription>d</TableDescription></Request>", table, R"("TableId":"t1")"},
      {"DescribeAsrVocabularyTable", "a/b", nullptr, "ximo", "GET", "/asrhotvocabtable/a%2Fb", nullptr,
       "<Response><TableId>a/b</TableId><VocabularyWeights><Vocabulary>v</Vocabulary></VocabularyWeights></Response>",
       R"("VocabularyWeights":[{"Vocabulary":"v","Weight":0}])"},
      {"DescribeAsrVocabularyTables", nullptr, R"({"Offset":1,"Limit":2})", "ximo", "GET", "/asrhotvocabtable?limit=2&offset=1",
       nullptr, "<Response><TotalCount>1</TotalCount><VocabularyTable><TableId>t1</TableId></VocabularyTable></Response>",
       R"("TotalCount":"1","VocabularyTable":[{"TableId":"t1")"},
      {"DeleteAsrVocabularyTable", "t1", nullptr, "ximo", "DELETE", "/asrhotvocabtable/t1", nullptr, "", nullptr},
  };
  for (const ResourceRowCase& c : cases) {
    // Without this the journal would still hold the earlier rows' requests when ExpectSent gets
    // it.
    ops_.server->ClearJournal();
    // The answer has to be in place before the call, under the method the row expects.
    Answer(c.method, c.answer);
    const std::string name = std::string("Ximo.") + c.op;
    // Declared inside the loop so that it starts empty for each row; a result left from the row
    // before would break the check for operations that have no result record.
    std::shared_ptr<void> result;
    auto res = CallRow(name, c.arg, c.fill, result);
    ASSERT_TRUE(res) << c.op << ": " << res.error().Text();
    ExpectSent(Journal(), c.op, c.listener, c.method, c.target, c.body);
    if (c.dumped == nullptr) {
      EXPECT_FALSE(result) << c.op;
      continue;
    }
    ASSERT_TRUE(result) << c.op;
    // The pointer is void, so only the operation's own resultRecord tells Dump how to read it.
    // Both must come from the same name, and the pointer must be known to be non-null first.
    const std::string dump = rec::Dump(*FindOp(name)->resultRecord, result.get());
    EXPECT_NE(dump.find(c.dumped), std::string::npos) << c.op << ": " << dump;
  }
}

// Pins two ways of escaping a key. Snapshot and the playlist steps turn each slash into %2F, while
// GetMediaInfo keeps the slashes between segments and escapes only a leading one, so "/a/b"
// becomes "/%2Fa/b". It also fixes that versionId precedes ximo-process and that time, expires and
// token are sent even without options.
TEST_F(XimoObjectsTest, KeysAreEscapedPerStepAndAVersionComesFirst) {
  XimoService& x = client().Ximo;
  const std::string info = "<Response><MediaInfo><Format><Duration>10</Duration></Format><Stream><Video><Codec>x</Codec>"
                           "<Width>640</Width></Video><Video><Width>320</Width></Video></Stream></MediaInfo></Response>";
  // Height stays 0 and must not appear in the target; 1.5 has an exact float form, so it prints as
  // "time=1.5".
  GetSnapshotOptions snap;
  snap.Time = 1.5f;
  snap.Width = 100;
  GetPrivateM3U8Options m3u8;
  m3u8.Expires = 3600;
  ModifyM3U8TokenOptions token;
  token.Token = "t";
  ObjectGetOptions ranged;
  ranged.Range = "bytes=0-9";
  // The steps return different types, so each lambda reduces its result to success or failure and
  // one table can hold them all.
  struct StepCase {
    std::function<bool()> call;
    const char* target;
  };
  const StepCase cases[] = {
      {[&] { return bool(x.GetSnapshot(nullptr, "a/b.mp4")); }, "/a%2Fb.mp4?ximo-process=snapshot&time=0"},
      {[&] { return bool(x.GetSnapshot(nullptr, "a/b.mp4", &snap, {"v1"})); },
       "/a%2Fb.mp4?versionId=v1&ximo-process=snapshot&time=1.5&width=100"},
      {[&] { return bool(x.GetMediaInfo(nullptr, "a/b.mp4")); }, "/a/b.mp4?ximo-process=videoinfo"},
      {[&] { return bool(x.GetMediaInfo(nullptr, "/a/b")); }, "/%2Fa/b?ximo-process=videoinfo"},
      {[&] { return bool(x.GetMediaInfo(nullptr, "a/b.mp4", &ranged, {"v1"})); },
       "/a/b.mp4?versionId=v1&ximo-process=videoinfo"},
      {[&] { return bool(x.GetMediaInfo(nullptr, "a b", nullptr, {"v&1"})); }, "/a%20b?versionId=v%261&ximo-process=videoinfo"},
      {[&] { return bool(x.GetPrivateM3U8(nullptr, "p/l.m3u8")); }, "/p%2Fl.m3u8?ximo-process=pm3u8&expires=0"},
      {[&] { return bool(x.GetPrivateM3U8(nullptr, "l.m3u8", &m3u8)); }, "/l.m3u8?ximo-process=pm3u8&expires=3600"},
      {[&] { return bool(x.ModifyM3U8Token(nullptr, "l.m3u8")); }, "/l.m3u8?ximo-process=modifym3u8token&token="},
      {[&] { return bool(x.ModifyM3U8Token(nullptr, "l.m3u8", &token, {"v2"})); },
       "/l.m3u8?versionId=v2&ximo-process=modifym3u8token&token=t"},
  };
  for (const StepCase& c : cases) {
    ops_.server->ClearJournal();
    Answer("GET", info);
    EXPECT_TRUE(c.call()) << c.target;
    const auto j = Journal();
    // Stops the test before j[0] is read if nothing was sent, and also catches a repeated request.
    ASSERT_EQ(j.size(), 1u) << c.target;
    EXPECT_EQ(j[0].listener, "") << c.target;
    EXPECT_EQ(j[0].target, c.target);
  }
  // The object read options go along as headers.
  ops_.server->ClearJournal();
  Answer("GET", info);
  auto got = x.GetMediaInfo(nullptr, "a/b.mp4", &ranged);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Journal().at(0).Header("Range"), "bytes=0-9");
  EXPECT_EQ(got->Result.MediaInfo->Format->Duration, "10");
  // The two Video elements must become two list entries; checking the size first keeps the index
  // below in range.
  ASSERT_EQ(got->Result.MediaInfo->Stream->Video.size(), 2u);
  EXPECT_EQ(got->Result.MediaInfo->Stream->Video[1].Width, "320");

  // Two versions: refused before anything is sent.
  ops_.server->ClearJournal();
  auto two = x.GetMediaInfo(nullptr, "a", nullptr, {"v1", "v2"});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Text(), "wrong params");
  // The braced list compiles only because these three calls share one return type.
  for (auto r : {x.GetSnapshot(nullptr, "a", nullptr, {"v1", "v2"}), x.GetPrivateM3U8(nullptr, "a", nullptr, {"v1", "v2"}),
                 x.ModifyM3U8Token(nullptr, "a", nullptr, {"v1", "v2"})}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "wrong params");
  }
  // The journal was last cleared before the GetMediaInfo call with two versions, so this covers
  // all four refused calls.
  EXPECT_TRUE(Journal().empty());
}

TEST_F(XimoObjectsTest, PlayKeyAliasesSendTheSameRequest) {
  XimoService& x = client().Ximo;
  const std::string key = "<Response><PlayKeyList><MasterPlayKey>m</MasterPlayKey></PlayKeyList></Response>";
  // Order matters: each alias directly follows the method it mirrors, and the comparison below
  // relies on those positions. The list needs all four methods to have the same signature.
  for (auto call : {&XimoService::CreatePlayKey, &XimoService::CreateMediaPlayKey, &XimoService::GetPlayKey,
                    &XimoService::DescribeMediaPlayKey}) {
    Answer(call == &XimoService::CreatePlayKey || call == &XimoService::CreateMediaPlayKey ? "POST" : "GET", key);
    auto r = (x.*call)(nullptr);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Result.PlayKeyList->MasterPlayKey, "m");
  }
  // The journal is not cleared between calls, so it holds the four requests in call order.
  const auto j = Journal();
  ASSERT_EQ(j.size(), 4u);
  // Indexes 1 and 3 are the aliases; each is compared with the request just before it.
  for (size_t alias : {1u, 3u}) {
    EXPECT_EQ(j[alias].listener, j[alias - 1].listener);
    EXPECT_EQ(j[alias].method, j[alias - 1].method);
    EXPECT_EQ(j[alias].target, j[alias - 1].target);
    EXPECT_EQ(j[alias].body, j[alias - 1].body);
    EXPECT_EQ(j[alias].Header("Content-Length"), j[alias - 1].Header("Content-Length"));
  }
  EXPECT_EQ(j[0].method, "POST");
  EXPECT_EQ(j[0].target, "/playKey");
  // A POST without a body must still state a length of zero.
  EXPECT_EQ(j[0].Header("Content-Length"), "0");
  EXPECT_EQ(j[2].method, "GET");
  EXPECT_EQ(j[2].target, "/playKey");
}

TEST_F(XimoObjectsTest, AnInspectionArrivingInPiecesDecodesWhole) {
  // Cut in the middle of a JSON string, 50 ms between the two halves.
  const std::string type = "appended-data-after-the-end-marker";
  const std::string body = R"({"picSize":2048,"suspiciousType":")" + type + R"(","picType":"png","suspicious":true})";
  // With these texts the body is 104 bytes, so half is 52, and the long value starts at 34 and
  // ends before 68. The cut therefore falls inside the string.
  const size_t half = (body.size() + 1) / 2, at = body.find(type);
  // Guards the premise of the test: if the body is edited so that the middle leaves the string,
  // this fails instead of the test quietly checking an easier split.
  ASSERT_TRUE(half > at && half < at + type.size());  // the first write ends inside that text
  auto f = testutil::BodyFault("GET", "*", body);
  f.writes = 2;
  f.write_gap_ms = 50;
  ASSERT_TRUE(ops_.server->AddFault(f));
  auto r = client().Ximo.VaboImageInspect(nullptr, "x.png");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Result.PicSize, 2048);
  EXPECT_EQ(r->Result.PicType, "png");
  EXPECT_TRUE(r->Result.Suspicious);
  // The value that spans the cut must come back unbroken, which shows that decoding used both
  // pieces.
  EXPECT_EQ(r->Result.SuspiciousType, type);
  // Not JSON: the decoder's error, with the answer.
  Answer("GET", "<html>");
  auto bad = client().Ximo.VaboImageInspect(nullptr, "x.png");
  ASSERT_FALSE(bad);
  // A decoding failure must still carry the response, so a caller can see what the server
  // answered.
  EXPECT_TRUE(FailedResponse(bad.error()));
}

}  // namespace
}  // namespace trelkit
