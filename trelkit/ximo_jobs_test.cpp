// The media-job operations through the real pipeline, judged from the stand-in's journal: every
// row's method, raw target and body, and its canned answer read into the row's result.
#include "trelkit/ximo_jobs.h"

#include <gtest/gtest.h>

#include "trelkit/ximo_testing.h"

namespace trelkit {
namespace {

// Drives the Ximo job calls against a test server that replies with canned answers and keeps a
// journal of what it received. One table-driven test calls operations by name with options given
// as JSON text; the others use the typed client methods, for id lists, cancelling, JSON answers,
// server errors and streamed bodies. Calls in one test share the server, so journal entries and
// unused faults carry over from one call to the next until they are cleared. Where the answer
// matters it is set before the call, and the journal is read after it.
class XimoJobsTest : public testutil::XimoFixture {};

// One line of the operations table. Its eight pointers have the same type and are filled by
// position, so two swapped columns still compile. Null and empty differ: both cancel rows have an
// empty answer but a null dump.
struct JobRowCase {
  const char* op;
  const char* arg;     // the job id(s); null: none
  const char* fill;    // the body or options record, by member names; null: absent
  const char* method;
  const char* target;
  const char* body;    // the request document; null: no body
  const char* answer;
  const char* dumped;  // a part of the decoded result's dump; null: the row has no result record
};

// Every row takes the generic by-name path, so one loop body serves creating, describing, listing
// and cancelling. The request goes to ExpectSent with its method, target and body, while the
// result is judged only by a fragment that must occur somewhere in its dump.
TEST_F(XimoJobsTest, EveryRowSendsOneRequestAndReadsItsAnswer) {
  const char* created = "<Response><JobsDetail><JobId>j1</JobId><State>Submitted</State><Workflow><Name>a</Name>"
                        "</Workflow></JobsDetail></Response>";
  // The answer above has neither Tag nor Progress, yet both are expected as empty strings between
  // JobId and State: the dump prints unfilled text members too, in a fixed order.
  const char* created_dump = R"("JobId":"j1","Tag":"","Progress":"","State":"Submitted")";
  // Repeated elements must become lists: the two NonExistJobIds are expected as ["c","d"], and
  // finding JobId b in a dump proves that the second job was kept. Operations on a single job show
  // one plain text there instead, such as "x".
  const char* several = "<Response><JobsDetail><JobId>a</JobId></JobsDetail><JobsDetail><JobId>b</JobId></JobsDetail>"
                        "<NonExistJobIds>c</NonExistJobIds><NonExistJobIds>d</NonExistJobIds></Response>";
  const char* snapshot_body = "<Request><Input><Object>a.mp4</Object></Input><Time>1.5</Time><Width>100</Width>"
                              "<Output><Object>s.jpg</Object></Output></Request>";
  const char* snapshot_fill = R"({"Input":{"Object":"a.mp4"},"Time":"1.5","Width":100,"Output":{"Object":"s.jpg"}})";
  // Body elements follow the record's order, not that of the JSON fill: the first row fills
  // TemplateId before Output, yet its body has Output first. The query parameters expected here
  // are in alphabetical order with a lower-case first letter, so Tag and InputObject give
  // ?inputObject=a.mp4&tag=Transcode. For several jobs the ids are one argument, already joined,
  // and the comma stays unescaped in the path.
  const JobRowCase cases[] = {
      {"CreateMediaJobs", nullptr,
       R"({"Tag":"Transcode","Input":{"Object":"in.mp4"},"Operation":{"TemplateId":"t1","Output":{"Region":"r","Bucket":"b","Object":"out.mp4"}},"QueueId":"q1"})",
       "POST", "/jobs",
       "<Request><Tag>Transcode</Tag><Input><Object>in.mp4</Object></Input><Operation><Output><Region>r</Region>"
       "<Bucket>b</Bucket><Object>out.mp4</Object></Output><TemplateId>t1</TemplateId></Operation><QueueId>q1</QueueId></Request>",
       created, created_dump},
      {"CreateMultiMediaJobs", nullptr,
       R"({"Tag":"Transcode","Input":{"Object":"in.mp4"},"Operation":[{"TemplateId":"a"},{"TemplateId":"b"}]})", "POST",
       "/jobs",
       "<Request><Tag>Transcode</Tag><Input><Object>in.mp4</Object></Input><Operation><TemplateId>a</TemplateId></Operation>"
       "<Operation><TemplateId>b</TemplateId></Operation></Request>",
       several, R"("JobId":"b")"},
      {"Ximo.CreateJob", nullptr, R"({"Tag":"Snapshot","Operation":{"Snapshot":{"Mode":"Interval"}}})", "POST", "/jobs",
       "<Request><Tag>Snapshot</Tag><Operation><Snapshot><Mode>Interval</Mode></Snapshot></Operation></Request>", created,
       created_dump},
      {"CreateGeneratePlayListJob", nullptr, R"({"Tag":"GeneratePlayList","Operation":{"UserData":"u"}})", "POST", "/jobs",
       "<Request><Tag>GeneratePlayList</Tag><Operation><UserData>u</UserData></Operation></Request>", created, created_dump},
      {"CreateMultiGeneratePlayListJobs", nullptr, R"({"Operation":[{"JobLevel":1},{"JobLevel":2}]})", "POST", "/jobs",
       "<Request><Operation><JobLevel>1</JobLevel></Operation><Operation><JobLevel>2</JobLevel></Operation></Request>", several,
       R"("JobId":"b")"},
      {"CreatePicProcessJobs", nullptr, R"({"Tag":"PicProcess","Input":{"Object":"a.jpg"},"Operation":{"TemplateId":"p1"}})",
       "POST", "/pic_jobs",
       "<Request><Tag>PicProcess</Tag><Input><Object>a.jpg</Object></Input><Operation><TemplateId>p1</TemplateId></Operation>"
       "</Request>",
       created, created_dump},
      {"CreateAIJobs", nullptr,
       R"({"Tag":"VideoTag","Operation":{"VideoTag":{"Scenario":"Stream"}},"CallBackMqConfig":{"MqName":"m"}})", "POST",
       "/ai_jobs",
       "<Request><Tag>VideoTag</Tag><Operation><VideoTag><Scenario>Stream</Scenario></VideoTag></Operation>"
       "<CallBackMqConfig><MqName>m</MqName></CallBackMqConfig></Request>",
       created, created_dump},
      {"CreateASRJobs", nullptr,
       R"({"Tag":"SpeechRecognition","Input":{"Url":"http://a/b.mp3"},"Operation":{"TemplateId":"s1"},"CallBack":"cb"})",
       "POST", "/asr_jobs",
       "<Request><Tag>SpeechRecognition</Tag><Input><Url>http://a/b.mp3</Url></Input><Operation><TemplateId>s1</TemplateId>"
       "</Operation><CallBack>cb</CallBack></Request>",
       "<Response><JobsDetail><JobId>a1</JobId><Operation><TemplateId>s1</TemplateId></Operation></JobsDetail></Response>",
       R"("TemplateId":"s1")"},
      {"DescribeMediaJob", "j1", nullptr, "GET", "/jobs/j1", nullptr,
       "<Response><JobsDetail><JobId>j1</JobId><Operation><MediaInfo><Format><Duration>10</Duration></Format></MediaInfo>"
       "</Operation></JobsDetail><NonExistJobIds>x</NonExistJobIds></Response>",
       R"("NonExistJobIds":"x")"},
      {"Ximo.DescribeJob", "j1", nullptr, "GET", "/jobs/j1", nullptr,
       "<Response><JobsDetail><JobId>j1</JobId></JobsDetail><NextToken>n</NextToken></Response>", R"("NextToken":"n")"},
      {"DescribeMultiMediaJob", "a,b", nullptr, "GET", "/jobs/a,b", nullptr, several, R"("NonExistJobIds":["c","d"])"},
      {"DescribePicProcessJob", "p1", nullptr, "GET", "/pic_jobs/p1", nullptr,
       "<Response><JobsDetail><JobId>p1</JobId></JobsDetail></Response>", R"("JobId":"p1")"},
      {"DescribeAIJob", "a1", nullptr, "GET", "/ai_jobs/a1", nullptr,
       "<Response><JobsDetail><JobId>a1</JobId></JobsDetail><NonExistJobIds>z</NonExistJobIds></Response>",
       R"("NonExistJobIds":"z")"},
      {"DescribeMultiASRJob", "a,b", nullptr, "GET", "/asr_jobs/a,b", nullptr, several, R"("NonExistJobIds":["c","d"])"},
      {"DescribeMediaJobs", nullptr, R"({"QueueId":"q1","Size":10,"States":"Success"})", "GET",
       "/jobs?queueId=q1&size=10&states=Success", nullptr,
       "<Response><JobsDetail><JobId>a</JobId></JobsDetail><NextToken>t</NextToken></Response>", R"("NextToken":"t")"},
      {"DescribeJobs", nullptr, R"({"Tag":"Transcode","InputObject":"a.mp4"})", "GET", "/jobs?inputObject=a.mp4&tag=Transcode",
       nullptr, "<Response><JobsDetail><JobId>a</JobId></JobsDetail></Response>", R"("JobId":"a")"},
      {"CancelJob", "j1", nullptr, "PUT", "/jobs/j1?cancel", nullptr, "", nullptr},
      {"CreateInventoryTriggerJob", nullptr,
       R"({"Name":"n","Input":{"Prefix":"p/"},"Operation":{"WorkflowIds":"w1","TimeInterval":{"Start":"s"}}})", "POST",
       "/inventorytriggerjob",
       "<Request><Name>n</Name><Input><Prefix>p/</Prefix></Input><Operation><WorkflowIds>w1</WorkflowIds><TimeInterval>"
       "<Start>s</Start></TimeInterval></Operation></Request>",
       "<Response><RequestId>r</RequestId><JobsDetail><JobId>t1</JobId><Input><Prefix>p/</Prefix></Input></JobsDetail></Response>",
       R"("Prefix":"p/")"},
      {"DescribeInventoryTriggerJob", "t1", nullptr, "GET", "/inventorytriggerjob/t1", nullptr,
       "<Response><JobsDetail><JobId>t1</JobId></JobsDetail><NonExistJobId>u</NonExistJobId></Response>",
       R"("NonExistJobId":"u")"},
      {"DescribeInventoryTriggerJobs", nullptr, R"({"Type":"Job","Size":"5"})", "GET", "/inventorytriggerjob?size=5&type=Job",
       nullptr, "<Response><JobsDetail><JobId>t1</JobId></JobsDetail><NextToken>k</NextToken></Response>",
       R"("NextToken":"k")"},
      {"CancelInventoryTriggerJob", "t1", nullptr, "PUT", "/inventorytriggerjob/t1", nullptr, "", nullptr},
      {"GenerateMediaInfo", nullptr, R"({"Input":{"Object":"a.mp4"}})", "POST", "/mediainfo",
       "<Request><Input><Object>a.mp4</Object></Input></Request>",
       "<Response><MediaInfo><Format><Duration>10.5</Duration></Format><Stream><Video><Width>1920</Width></Video>"
       "<Audio><Channel>2</Channel></Audio></Stream></MediaInfo></Response>",
       R"("Channel":"2")"},
      {"GenerateAVInfo", nullptr, R"({"Input":{"Object":"a.mp4"}})", "POST", "/avinfo",
       "<Request><Input><Object>a.mp4</Object></Input></Request>",
       R"({"format":{"format_name":"mov","nb_streams":1},"streams":[{"codec_name":"h264","index":0}]})",
       R"("CodecName":"h264")"},
      {"PostSnapshot", nullptr, snapshot_fill, "POST", "/snapshot", snapshot_body,
       "<Response><Output><Object>s.jpg</Object></Output></Response>", R"("Output":{"Region":"","Bucket":"","Object":"s.jpg")"},
      {"PostXimoSnapshot", nullptr, snapshot_fill, "POST", "/ximosnapshot", snapshot_body, "JPEG-BYTES", nullptr},
  };
  // Pins the table's size: adding or dropping a row means changing this number too, so a lost row
  // cannot go unnoticed.
  ASSERT_EQ(std::size(cases), 25u);
  for (const JobRowCase& c : cases) {
    // The journal accumulates, so without this the earlier rows' requests would still be in it
    // when this row's is checked.
    ops_.server->ClearJournal();
    Answer(c.method, c.answer);
    // The lookup needs the full name. CreateMediaJobs becomes Ximo.CreateMediaJobs, while
    // Ximo.CreateJob already has the prefix and must not get a second one.
    const std::string name = std::string(c.op).starts_with("Ximo.") ? c.op : std::string("Ximo.") + c.op;
    // Declared inside the loop so that it starts null for each row; a result left by an earlier
    // row could otherwise pass for this one's.
    std::shared_ptr<void> result;
    auto res = CallRow(name, c.arg, c.fill, result);
    // A failed ASSERT leaves the whole test, so the rows after it go untried, whereas a failed
    // EXPECT lets the loop go on.
    ASSERT_TRUE(res) << c.op << ": " << res.error().Text();
    ExpectSent(Journal(), c.op, "ximo", c.method, c.target, c.body);
    // The two cancels and PostXimoSnapshot, whose answer is raw bytes, have no result record. The
    // pointer must stay null for them, and they stop here because the dump below dereferences the
    // record description.
    if (c.dumped == nullptr) {
      EXPECT_FALSE(result) << c.op;
      continue;
    }
    ASSERT_TRUE(result) << c.op;
    // The result is held as a void pointer, and only the row's own record description tells Dump
    // how to read the memory behind it. The name must be the one used for the call, or the memory
    // would be read as another type.
    const std::string dump = rec::Dump(*FindOp(name)->resultRecord, result.get());
    EXPECT_NE(dump.find(c.dumped), std::string::npos) << c.op << ": " << dump;
  }
}

// Covers the typed calls that take a list of ids: a repeated element inside one job, the joined
// path, and the refusal of an empty list.
TEST_F(XimoJobsTest, SeveralJobsAtOnceJoinTheirEscapedIds) {
  // The two Workflow elements fill different members, so merging them or keeping only one would
  // fail the checks below.
  Answer("GET", "<Response><JobsDetail><JobId>a</JobId><Workflow><Name>n1</Name><RunId>r1</RunId></Workflow>"
                "<Workflow><Name>n2</Name><WorkflowId>w2</WorkflowId></Workflow></JobsDetail></Response>");
  auto r = client().Ximo.DescribeMultiMediaJob(nullptr, {"a", "b"});
  ASSERT_TRUE(r) << r.error().Text();
  // Sizes are asserted rather than expected because the lines after them index the vectors, which
  // is undefined past the end.
  ASSERT_EQ(r->Result.JobsDetail.size(), 1u);
  const auto& flow = r->Result.JobsDetail[0].Workflow;
  ASSERT_EQ(flow.size(), 2u);
  EXPECT_EQ(flow[0].Name, "n1");
  EXPECT_EQ(flow[0].RunId, "r1");
  EXPECT_EQ(flow[1].Name, "n2");
  EXPECT_EQ(flow[1].WorkflowId, "w2");
  // An id cannot add a parameter or another path segment.
  Answer("GET", "<Response/>");
  // Each id is escaped on its own and then joined, so the comma remains a separator. The question
  // mark becomes %3F and cannot start a query; the slash in ../y becomes %2F, so the dots do not
  // form a segment of their own.
  ASSERT_TRUE(client().Ximo.DescribeMultiASRJob(nullptr, {"x?cancel", "../y"}));
  auto j = Journal();
  // The journal was not cleared between the calls, so index 0 is the media request and index 1 the
  // speech recognition one.
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].target, "/jobs/a,b");
  EXPECT_EQ(j[1].target, "/asr_jobs/x%3Fcancel,..%2Fy");

  // No ids: refused before anything is sent, and no result.
  ops_.server->ClearJournal();
  auto media = client().Ximo.DescribeMultiMediaJob(nullptr, {});
  ASSERT_FALSE(media);
  // The text is compared exactly and is the same for both operations, so rewording the message
  // breaks this test.
  EXPECT_EQ(media.error().Text(), "empty param jobids");
  auto asr = client().Ximo.DescribeMultiASRJob(nullptr, {});
  ASSERT_FALSE(asr);
  EXPECT_EQ(asr.error().Text(), "empty param jobids");
  // Read once after both calls, so it covers both refusals.
  EXPECT_TRUE(Journal().empty());
}

// Both calls are PUTs on the job's own path. The media job adds a bare cancel parameter without an
// equals sign, the inventory job adds nothing. No answer is set, since only success and the sent
// request matter.
TEST_F(XimoJobsTest, CancellingSendsNoBodyAndOnlyMediaJobsSayCancel) {
  ASSERT_TRUE(client().Ximo.CancelJob(nullptr, "j1"));
  ASSERT_TRUE(client().Ximo.CancelInventoryTriggerJob(nullptr, "t1"));
  const auto j = Journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].method, "PUT");
  EXPECT_EQ(j[0].target, "/jobs/j1?cancel");
  EXPECT_EQ(j[1].method, "PUT");
  EXPECT_EQ(j[1].target, "/inventorytriggerjob/t1");
  for (const auto& e : j) {
    // An explicit 0 is wanted, not a missing header; the next line checks separately that the
    // journal counted no body bytes.
    EXPECT_EQ(e.Header("Content-Length"), "0") << e.target;
    EXPECT_EQ(e.body_length, 0u) << e.target;
  }
}

// Sends the same options three times and gets an empty, a broken and a full answer. The request
// body is XML although the answer is JSON.
TEST_F(XimoJobsTest, AudioVideoInformationIsJsonAndAnEmptyAnswerIsAnEmptyResult) {
  GenerateAVInfoOptions opt;
  // Input is an optional record, so emplace has to create it before Object can be set.
  opt.Input.emplace().Object = "a.mp4";
  // Empty: no error, nothing filled.
  Answer("POST", "");
  auto empty = client().Ximo.GenerateAVInfo(nullptr, &opt);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_FALSE(empty->Result.Format);
  EXPECT_TRUE(empty->Result.Streams.empty());
  // Not JSON: the decoder's error, with the answer it came in.
  Answer("POST", "{bad");
  auto bad = client().Ximo.GenerateAVInfo(nullptr, &opt);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("json"), std::string::npos) << bad.error().Text();
  // The exchange itself ended with 200 and only the decoding failed, yet the error still carries
  // the response. The pointer is asserted first because the next line dereferences it.
  ASSERT_TRUE(FailedResponse(bad.error()));
  EXPECT_EQ(FailedResponse(bad.error())->StatusCode, 200);
  // What a media probe prints; members the record does not name are passed over.
  Answer("POST", R"({"streams":[{"index":0,"codec_name":"h264","codec_type":"video","width":1920,"height":1080,)"
                 R"("avg_frame_rate":"25/1","creation_time":"2024-01-02T03:04:05.000000Z","disposition":{"default":1}},)"
                 R"({"index":1,"codec_name":"aac","codec_type":"audio","channels":2,"sample_rate":"44100"}],)"
                 R"("format":{"format_name":"mov,mp4","duration":"10.000000","nb_streams":2,"bit_rate":"1000"}})");
  auto probe = client().Ximo.GenerateAVInfo(nullptr, &opt);
  ASSERT_TRUE(probe) << probe.error().Text();
  const GetAVInfoResult& av = probe->Result;
  ASSERT_EQ(av.Streams.size(), 2u);
  // JSON names with underscores land in the record's own members: codec_name in CodecName,
  // nb_streams in NbStreams. The creation time is compared as text with its six decimals, so it
  // must be kept exactly as received.
  EXPECT_EQ(av.Streams[0].CodecName, "h264");
  EXPECT_EQ(av.Streams[0].Width, 1920);
  EXPECT_EQ(av.Streams[0].CreationTime, "2024-01-02T03:04:05.000000Z");
  EXPECT_EQ(av.Streams[1].CodecName, "aac");
  EXPECT_EQ(av.Streams[1].Channels, 2);
  EXPECT_EQ(av.Streams[1].Index, 1);
  ASSERT_TRUE(av.Format);
  EXPECT_EQ(av.Format->FormatName, "mov,mp4");
  EXPECT_EQ(av.Format->NbStreams, 2);
  const auto j = Journal();
  // Three calls, three requests: the answer that could not be decoded was not asked for again.
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0].body, "<Request><Input><Object>a.mp4</Object></Input></Request>");
}

// Checks two things: a create call that meets a server error is not repeated, and the snapshot
// bytes reach the caller as a stream still to be read.
TEST_F(XimoJobsTest, OneAttemptAndTheSnapshotBodyStaysOpen) {
  // Armed for three POSTs, so a client that tried again would meet another 503 and use it up. A
  // single attempt leaves 3 - 1 = 2, which is checked below.
  ASSERT_TRUE(ops_.server->AddFault(testutil::StatusFault("POST", 3, 503)));
  CreateMediaJobsOptions opt;
  opt.Tag = "Transcode";
  auto r = client().Ximo.CreateMediaJobs(nullptr, &opt);
  ASSERT_FALSE(r);
  ASSERT_NE(AsErrorResponse(r.error()), nullptr) << r.error().Text();
  EXPECT_EQ(Journal().size(), 1u);
  EXPECT_EQ(ops_.server->PendingFaults().at(0).times, 2);  // two 503s were left for further attempts
  // The two unused 503s would otherwise hit the snapshot POST that follows.
  ops_.server->ClearFaults();

  Answer("POST", "JPEG-BYTES");
  PostSnapshotOptions snap;
  snap.Time = "2";
  auto s = client().Ximo.PostXimoSnapshot(nullptr, &snap);
  ASSERT_TRUE(s) << s.error().Text();
  // Tests the response pointer before its Body, so a null response fails the check instead of
  // being dereferenced.
  ASSERT_TRUE(*s && (*s)->Body);
  // Reads after the call has returned, which works only if the client has neither drained nor
  // closed the body.
  auto all = fennic::ReadAll(*(*s)->Body);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "JPEG-BYTES");
}

}  // namespace
}  // namespace trelkit
