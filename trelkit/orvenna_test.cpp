// The metadata search through the real pipeline, judged from the stand-in's journal: every row's
// method, path, JSON body or query byte for byte, the answers read ignoring letter case, and the
// request headers built from a copy of the caller's.
#include "trelkit/orvenna.h"

#include <gtest/gtest.h>

#include "trelkit/encoding.h"
#include "trelkit/invoke.h"
#include "trelkit/ops_testing.h"

namespace trelkit {
namespace {

// Runs Orvenna operations through the client and checks both ends: the request as the test server
// journalled it, and the result the client filled from a canned answer. SetUp starts the server
// and points the client's Orvenna URL at it. Each sending test queues its answers with Answer or
// AddFault before the call that needs them, and reads Journal afterwards. One test walks the
// operation table generically through record descriptors, and the others use the typed methods.
// Server, client and journal all live in ops_, which is new for each test.
class OrvennaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing_vabo::Options o;
    // The same name comes back in the journal's listener field, which EveryRow compares.
    o.listeners = {"orvenna"};
    ops_ = testutil::StartOps(std::move(o));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can dereference
    // ops_.server without checking it.
    ASSERT_TRUE(ops_.server);
    ops_.client->BaseURL.OrvennaURL = *Url::Parse(ops_.server->Endpoint("orvenna"));
    ops_.client->Conf.RetryOpt.Count = 3;  // still one attempt
  }
  Client& client() { return *ops_.client; }
  std::vector<::testing_vabo::JournalEntry> Journal() { return ops_.server->Journal(); }
  // Queues a body for requests of the given method, whatever their target. ASSERT_TRUE returns
  // from this helper alone, so after a failure here the calling test still goes on to send its
  // request.
  void Answer(const std::string& method, const std::string& body) {
    ASSERT_TRUE(ops_.server->AddFault(testutil::BodyFault(method, "*", body)));
  }
  testutil::Ops ops_;
};

// No options type is named here. Each operation is looked up by name, its options and result are
// created through the record descriptors, the options are filled from JSON text, and the call goes
// through OrvennaSend. The journal entry and a dump of the result are then compared with the row.
TEST_F(OrvennaTest, EveryRow) {
  struct Case {
    const char* name;
    const char* method;
    // A JSON object keyed by the options' member names, which differ between rows: Datasetname
    // where the request sends a query, DatasetName where it sends a body.
    const char* fill;    // member names
    const char* target;  // path and query
    const char* body;    // JSON sent; "" for none
    const char* answer;
    // Only a fragment of the dump, found by substring search, so a row need not spell out the
    // members its answer leaves empty.
    const char* filled;  // in the result's dump
  };
  const Case cases[] = {
      {"CreateDataset", "POST", R"({"DatasetName":"d"})", "/dataset",
       R"({"DatasetName":"d","Description":"","TemplateId":"","Version":"","Volume":0,"TrainingMode":0,"TrainingDataset":"","TrainingURI":"","SceneType":""})",
       R"({"REQUESTID":"r","dataset":{"datasetname":"d","FileCount":3}})", R"({"RequestId":"r","Dataset":{"TemplateId":"","Description":"","CreateTime":"","UpdateTime":"","BindCount":0,"FileCount":3,"TotalFileSize":0,"DatasetName":"d"}})"},
      {"DescribeDatasets", "GET", "{}", "/datasets?maxresults=0&nexttoken=&prefix=", "",
       R"({"Datasets":[{"DatasetName":"a"},{"DatasetName":"b"}],"nexttoken":"n"})", R"("NextToken":"n")"},
      {"UpdateDataset", "PUT", R"({"DatasetName":"d","Description":"x"})", "/dataset",
       R"({"DatasetName":"d","Description":"x","TemplateId":""})", R"({"Dataset":{"Description":"x"}})", R"("Description":"x")"},
      {"DeleteDataset", "DELETE", R"({"DatasetName":"d"})", "/dataset", R"({"DatasetName":"d"})",
       R"({"requestId":"r"})", R"("RequestId":"r")"},
      {"DescribeDataset", "GET", R"({"Datasetname":"d"})", "/dataset?datasetname=d&statistics=false", "",
       R"({"Dataset":{"BindCount":2}})", R"("BindCount":2)"},
      {"CreateFileMetaIndex", "POST", R"({"DatasetName":"d","File":{"URI":"vabo://b/k"}})", "/filemeta",
       R"({"DatasetName":"d","File":{"CustomId":"","CustomLabels":null,"Key":"","Value":"","MediaType":"","ContentType":"","URI":"vabo://b/k","MaxFaceNum":0,"Persons":null}})",
       R"({"EventId":"e1"})", R"("EventId":"e1")"},
      {"UpdateFileMetaIndex", "PUT", R"({"DatasetName":"d","Callback":"http://c"})", "/filemeta",
       R"({"DatasetName":"d","Callback":"http://c","File":null})", R"({"eventid":"e2"})", R"("EventId":"e2")"},
      {"DescribeFileMetaIndex", "GET", R"({"Datasetname":"d","Uri":"vabo://b/k"})",
       "/filemeta?datasetname=d&uri=vabo%3A%2F%2Fb%2Fk", "", R"({"Files":[{"Size":5,"CustomLabels":{"a":"b"}}]})",
       R"("Size":5,"CacheControl":"","ETag":"","FileModifiedTime":"","CustomId":"","CustomLabels":{"a":"b"})"},
      {"DeleteFileMetaIndex", "DELETE", R"({"DatasetName":"d","URI":"u"})", "/filemeta", R"({"DatasetName":"d","URI":"u"})",
       R"({"RequestId":"r2"})", R"("RequestId":"r2")"},
      {"CreateDatasetBinding", "POST", R"({"DatasetName":"d","URI":"u","Mode":1})", "/datasetbinding",
       R"({"DatasetName":"d","URI":"u","Mode":1})", R"({"Binding":{"State":"Running"}})", R"("State":"Running")"},
      {"DescribeDatasetBinding", "GET", R"({"Datasetname":"d","Uri":"u"})", "/datasetbinding?datasetname=d&uri=u", "",
       R"({"binding":{"uri":"u"}})", R"("Binding":{"URI":"u")"},
      {"DescribeDatasetBindings", "GET", R"({"Datasetname":"d","Maxresults":10})",
       "/datasetbindings?datasetname=d&maxresults=10&nexttoken=", "", R"({"Bindings":[{"URI":"u1"}]})", R"("Bindings":[{"URI":"u1")"},
      {"DeleteDatasetBinding", "DELETE", R"({"DatasetName":"d","URI":"u"})", "/datasetbinding", R"({"DatasetName":"d","URI":"u"})",
       R"({"RequestId":"r3"})", R"("RequestId":"r3")"},
      {"DatasetSimpleQuery", "POST", R"({"DatasetName":"d","Query":{"Operation":"and","SubQueries":[{"Field":"Size","Value":"1","Operation":"gt"}]},"WithFields":["URI"]})",
       "/datasetquery/simple",
       R"({"DatasetName":"d","Query":{"Operation":"and","SubQueries":[{"Value":"1","Operation":"gt","Field":"Size"}],"Field":"","Value":""},"MaxResults":0,"NextToken":"","Sort":"","Order":"","Aggregations":null,"WithFields":["URI"]})",
       R"({"Aggregations":[{"Operation":"sum","Value":2.5,"Groups":[{"Count":1,"Value":"x"}]}]})",
       R"("Aggregations":[{"Operation":"sum","Value":2.5,"Groups":[{"Count":1,"Value":"x"}])"},
      {"DatasetFaceSearch", "POST", R"({"DatasetName":"d","URI":"u","Limit":3})", "/datasetquery/facesearch",
       R"({"DatasetName":"d","URI":"u","MaxFaceNum":0,"Limit":3,"MatchThreshold":0})",
       R"({"FaceResult":[{"FaceInfos":[{"PersonId":"p","FaceBoundary":{"Height":4}}]}]})", R"("PersonId":"p","FaceBoundary":{"Height":4)"},
      {"SearchImage", "POST", R"({"DatasetName":"d","Mode":"pic","URI":"u"})", "/datasetquery/imagesearch",
       R"({"DatasetName":"d","Mode":"pic","URI":"u","Limit":0,"Text":"","MatchThreshold":0})",
       R"({"ImageResult":[{"URI":"u","Score":90}]})", R"("ImageResult":[{"URI":"u","Score":90}])"},
  };
  // The two counts tie this table to the operation list: an operation added without a row, or a
  // row without an operation, stops the test here.
  ASSERT_EQ(std::size(cases), 16u);
  ASSERT_EQ(OrvennaOps().size(), 16u);
  // Makes ReadJson match keys against member names. The wire name can differ, as where Datasetname
  // is sent as datasetname.
  rec::JsonMode names;
  names.memberNames = true;
  for (const Case& c : cases) {
    // Emptied for each row so that the size check below counts this row's request alone.
    ops_.server->ClearJournal();
    const OpDef* op = FindOp(std::string("Orvenna.") + c.name);
    ASSERT_NE(op, nullptr) << c.name;
    EXPECT_FALSE(op->retry) << c.name;
    EXPECT_EQ(op->method, c.method) << c.name;
    // An operation with a body record takes its input through that record, the others through
    // their options record. The object made from the chosen descriptor is the one OrvennaSend
    // receives.
    const rec::RecordDesc* od = op->bodyRecord ? op->bodyRecord : op->options;
    ASSERT_TRUE(od && od->make && op->resultRecord && op->resultRecord->make) << c.name;
    // Both objects are type-erased but owned here until the end of the iteration. OrvennaSend and
    // Dump get plain pointers to them.
    std::shared_ptr<void> opt = od->make(), result = op->resultRecord->make();
    ASSERT_TRUE(rec::ReadJson(*od, opt.get(), c.fill, names)) << c.name;
    Answer(c.method, c.answer);
    auto r = OrvennaSend(client(), nullptr, *op, opt.get(), nullptr, result.get());
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    const auto j = Journal();
    ASSERT_EQ(j.size(), 1u) << c.name;
    EXPECT_EQ(j[0].listener, "orvenna") << c.name;
    EXPECT_EQ(j[0].method, c.method) << c.name;
    EXPECT_EQ(j[0].target, c.target) << c.name;
    EXPECT_EQ(j[0].body, c.body) << c.name;
    EXPECT_EQ(j[0].signature, "ok") << c.name;
    EXPECT_EQ(j[0].Header("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(j[0].Header("Accept"), "application/json") << c.name;
    // Reading the result through its dump avoids naming sixteen result types, and shows under
    // which member each answer key arrived.
    const std::string dump = rec::Dump(*op->resultRecord, result.get());
    EXPECT_NE(dump.find(c.filled), std::string::npos) << c.name << ": " << dump;
  }
}

// Four calls run before the journal is read, so the order of the blocks decides which entry is
// j[0] to j[3]. Moving a block means moving its check as well.
TEST_F(OrvennaTest, MethodsAnswersAndFailures) {
  // The typed methods are the rows; an answer's keys are matched ignoring case.
  CreateDatasetOptions create;
  create.DatasetName = "d";
  // The key "unknown" has no member to go to and must be skipped without failing the call.
  Answer("POST", R"({"REQUESTID":"r","dataset":{"datasetname":"d"},"unknown":1})");
  auto made = client().Orvenna.CreateDataset(nullptr, &create);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(made->Result.RequestId, "r");
  ASSERT_TRUE(made->Result.Dataset);
  EXPECT_EQ(made->Result.Dataset->DatasetName, "d");

  // An empty answer: an empty result and no error.
  Answer("GET", "");
  DescribeDatasetsOptions all;
  auto listed = client().Orvenna.DescribeDatasets(nullptr, &all);
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_TRUE(listed->Result.Datasets.empty());
  EXPECT_EQ(listed->Result.RequestId, "");
  ASSERT_TRUE(listed->Response);
  EXPECT_EQ(listed->Response->StatusCode, 200);

  // An answer that is not JSON: the reader's error, with the answer.
  Answer("POST", "{bad");
  CreateFileMetaIndexOptions index;
  index.DatasetName = "d";
  // The server answers 200 here and the failure arises only when the body is read, so the error
  // must still carry that answer.
  auto bad = client().Orvenna.CreateFileMetaIndex(nullptr, &index);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("json"), std::string::npos) << bad.error().Text();
  ResponsePtr answer = FailedResponse(bad.error());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->StatusCode, 200);

  // A service error is returned as such; its body is not read into the result.
  ASSERT_TRUE(ops_.server->AddFault(testutil::StatusFault("GET", 1, 404)));
  DescribeDatasetOptions one;
  one.Datasetname = "gone";
  auto missing = client().Orvenna.DescribeDataset(nullptr, &one);
  ASSERT_FALSE(missing);
  // Null when the error is not a service error, hence the fatal check before it is used.
  const ErrorResponse* e = AsErrorResponse(missing.error());
  ASSERT_NE(e, nullptr) << missing.error().Text();
  EXPECT_EQ(e->StatusCode(), 404);

  const auto j = Journal();
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j[0].target, "/dataset");
  EXPECT_EQ(j[1].target, "/datasets?maxresults=0&nexttoken=&prefix=");
  // An unset File is sent as null, not left out.
  EXPECT_EQ(j[2].body,
            R"({"DatasetName":"d","File":null})");
  EXPECT_EQ(j[3].target, "/dataset?datasetname=gone&statistics=false");

  // Absent options: "opt param nil", nothing sent.
  ops_.server->ClearJournal();
  // The four methods cover options sent as a JSON body and options sent as a query.
  auto c1 = client().Orvenna.CreateDataset(nullptr, nullptr);
  auto c2 = client().Orvenna.DescribeDatasets(nullptr, nullptr);
  auto c3 = client().Orvenna.DeleteDatasetBinding(nullptr, nullptr);
  auto c4 = client().Orvenna.SearchImage(nullptr, nullptr);
  // All four must have failed before error() is read from them below.
  ASSERT_FALSE(c1 || c2 || c3 || c4);
  for (const auto* e : {&c1.error(), &c2.error(), &c3.error(), &c4.error()}) EXPECT_EQ(e->Text(), "opt param nil");
  EXPECT_TRUE(Journal().empty());
}

// The same options object is sent twice. Defaults written into the caller's set by the first call
// would show up as a changed set, or as doubled headers in the second request.
TEST_F(OrvennaTest, CallerHeadersAreCopiedAndNeverDoubled) {
  CreateDatasetOptions opt;
  opt.DatasetName = "d";
  // A reference into opt: it stays valid only while OptHeaders is not replaced. Both fields are
  // added through it before the first call.
  fennic::Headers& mine = opt.OptHeaders.emplace().XOptionHeader;
  mine.Add("Content-Type", "text/plain");
  mine.Add("X-Vabo-Trace", "t1");
  // A copy, so that it cannot follow a change made to the caller's set.
  const fennic::Headers before = mine;
  for (int i = 0; i < 2; ++i) {
    Answer("POST", "");
    auto r = client().Orvenna.CreateDataset(nullptr, &opt);
    ASSERT_TRUE(r) << r.error().Text();
  }
  EXPECT_EQ(opt.OptHeaders->XOptionHeader, before);  // the caller's set is unchanged

  // Headers without a Content-Type of the caller's: both JSON defaults.
  DescribeDatasetOptions plain;
  // Present but empty, unlike the calls in the other tests, which leave OptHeaders unset.
  plain.OptHeaders.emplace();
  Answer("GET", "");
  ASSERT_TRUE(client().Orvenna.DescribeDataset(nullptr, &plain));
  EXPECT_TRUE(plain.OptHeaders->XOptionHeader.empty());

  const auto j = Journal();
  ASSERT_EQ(j.size(), 3u);
  // Walks the whole header list because a lookup by name would hide a second entry. Both names are
  // lowered first, so Content-Type and content-type in one request count as 2.
  auto count = [](const ::testing_vabo::JournalEntry& e, std::string_view name) {
    size_t n = 0;
    for (const auto& [k, v] : e.headers) n += ToLowerAscii(k) == ToLowerAscii(name);
    return n;
  };
  // Entries 0 and 1 are the two sends of the same options. The caller's Content-Type replaces the
  // JSON default, while Accept, which the caller did not set, still gets its own.
  for (size_t i : {0, 1}) {
    EXPECT_EQ(count(j[i], "Content-Type"), 1u) << i;
    EXPECT_EQ(j[i].Header("Content-Type"), "text/plain") << i;
    EXPECT_EQ(count(j[i], "Accept"), 1u) << i;
    EXPECT_EQ(j[i].Header("Accept"), "application/json") << i;
    EXPECT_EQ(j[i].Header("X-Vabo-Trace"), "t1") << i;
    EXPECT_EQ(j[i].body, j[0].body) << i;
  }
  EXPECT_EQ(count(j[2], "Content-Type"), 1u);
  EXPECT_EQ(j[2].Header("Content-Type"), "application/json");
  EXPECT_EQ(count(j[2], "Accept"), 1u);
}

}  // namespace
}  // namespace trelkit
