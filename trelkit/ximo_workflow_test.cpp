// Queues, bucket registrations and workflows through the real pipeline, judged from the
// stand-in's journal: the request documents byte for byte, the topology read back from canned
// answers.
#include "trelkit/ximo_workflow.h"

#include <gtest/gtest.h>

#include "trelkit/invoke.h"
#include "trelkit/ximo_testing.h"

namespace trelkit {
namespace {

// Adds nothing of its own to XimoFixture; the tests below get ops_ and client() from that base.
class XimoWorkflowTest : public testutil::XimoFixture {};

// A missing descriptor or a null result gives an empty string, so a search for the expected text
// then fails with a message instead of dereferencing null.
std::string DumpOf(const rec::RecordDesc* d, const std::shared_ptr<void>& r) { return d && r ? rec::Dump(*d, r.get()) : ""; }

TEST_F(XimoWorkflowTest, QueueAndBucketRows) {
  // One row of the operation table. arg is the path argument and fill the options as JSON; either
  // is null when the call has none. Of these rows just UpdateMediaProcessQueue has an arg, and its
  // "q1" turns up in the target /queue/q1.
  struct Case {
    const char* name;
    const char* arg;
    const char* fill;
    const char* method;
    const char* target;
    const char* body;  // null: none
    const char* answer;
    const char* filled;  // in the result's dump
  };
  // The five queue listings share this answer, so a difference between them can only come from the
  // request or the result record. QueueList occurs once and must still be read as a list of one,
  // while the repeated NonExistPIDs must give two strings, which the file queue row checks.
  const std::string queues =
      "<Response><RequestId>r</RequestId><TotalCount>1</TotalCount><QueueList><QueueId>q1</QueueId><MaxSize>10</MaxSize>"
      "<NotifyConfig><Url>http://n</Url><KafkaConfig><Topic>t</Topic></KafkaConfig></NotifyConfig></QueueList>"
      "<NonExistPIDs>x</NonExistPIDs><NonExistPIDs>y</NonExistPIDs></Response>";
  // The text stops in the middle of the object, because it is searched for inside the dump and not
  // compared with the whole. Name and State are absent from the answer and appear as empty
  // strings; MaxSize is a number and has no quotes.
  const char* kQueueDump = R"("QueueList":[{"QueueId":"q1","Name":"","State":"","MaxSize":10)";
  // The targets also fix the query form: names are sorted and values escaped, so QueueIds "a,b"
  // followed by PageSize 5 becomes pageSize=5&queueIds=a%2Cb. In the results the picture, AI and
  // ASR bucket listings all land in MediaBucketList although their elements are named
  // PicBucketList, AiBucketList and AsrBucketList; the file listing keeps FileBucketList.
  const Case cases[] = {
      {"DescribeMediaProcessQueues", nullptr, R"({"QueueIds":"a,b","PageSize":5})", "GET", "/queue?pageSize=5&queueIds=a%2Cb",
       nullptr, queues.c_str(), kQueueDump},
      {"DescribePicProcessQueues", nullptr, R"({"State":"Active"})", "GET", "/picqueue?state=Active", nullptr, queues.c_str(), kQueueDump},
      {"DescribeAIProcessQueues", nullptr, nullptr, "GET", "/ai_queue", nullptr, queues.c_str(), kQueueDump},
      {"DescribeASRProcessQueues", nullptr, R"({"Category":"c"})", "GET", "/asrqueue?category=c", nullptr, queues.c_str(), kQueueDump},
      {"DescribeFileProcessQueues", nullptr, R"({"PageNumber":2})", "GET", "/file_queue?pageNumber=2", nullptr, queues.c_str(),
       R"("NonExistPIDs":["x","y"])"},
      {"UpdateMediaProcessQueue", "q1", R"({"QueueID":"q1","State":"Paused","NotifyConfig":{"Url":"http://n","MqMode":"Queue"}})",
       "PUT", "/queue/q1",
       "<Request><QueueID>q1</QueueID><State>Paused</State><NotifyConfig><Url>http://n</Url><MqMode>Queue</MqMode></NotifyConfig></Request>",
       "<Response><RequestId>r</RequestId><Queue><QueueId>q1</QueueId><State>Paused</State></Queue></Response>",
       R"("Queue":{"QueueId":"q1","Name":"","State":"Paused")"},
      {"CreateMediaProcessBucket", nullptr, nullptr, "POST", "/mediabucket", nullptr,
       "<Response><MediaBucket><BucketId>b-1</BucketId></MediaBucket></Response>", R"("MediaBucket":{"Name":"","BucketId":"b-1")"},
      {"DescribeMediaProcessBuckets", nullptr, R"({"BucketName":"b"})", "GET", "/mediabucket?bucketName=b", nullptr,
       "<Response><MediaBucketList><Name>m</Name></MediaBucketList></Response>", R"("MediaBucketList":[{"Name":"m")"},
      {"CreatePicProcessBucket", nullptr, nullptr, "POST", "/picbucket", nullptr,
       "<Response><PicBucket><Region>r1</Region></PicBucket></Response>", R"("Region":"r1")"},
      {"DescribePicProcessBuckets", nullptr, R"({"Regions":"r1"})", "GET", "/picbucket?regions=r1", nullptr,
       "<Response><PicBucketList><Name>p</Name></PicBucketList><PicBucketList><Name>q</Name></PicBucketList></Response>",
       R"("MediaBucketList":[{"Name":"p","BucketId":"","Region":"","CreateTime":""},{"Name":"q")"},
      {"CreateAIProcessBucket", nullptr, nullptr, "POST", "/ai_bucket", nullptr,
       "<Response><AiBucket><Name>a</Name></AiBucket></Response>", R"("AiBucket":{"Name":"a")"},
      {"DescribeAIProcessBuckets", nullptr, R"({"BucketNames":"a,b"})", "GET", "/ai_bucket?bucketNames=a%2Cb", nullptr,
       "<Response><TotalCount>1</TotalCount><AiBucketList><Name>a</Name></AiBucketList></Response>",
       R"("MediaBucketList":[{"Name":"a")"},
      {"CreateASRProcessBucket", nullptr, nullptr, "POST", "/asrbucket", nullptr,
       "<Response><AsrBucket><Name>s</Name></AsrBucket></Response>", R"("AsrBucketBucket":{"Name":"s")"},
      {"DescribeASRProcessBuckets", nullptr, nullptr, "GET", "/asrbucket", nullptr,
       "<Response><AsrBucketList><Name>s</Name></AsrBucketList></Response>", R"("MediaBucketList":[{"Name":"s")"},
      {"CreateFileProcessBucket", nullptr, nullptr, "POST", "/file_bucket", nullptr,
       "<Response><FileBucket><Name>f</Name></FileBucket></Response>", R"("FileProcessBucket":{"Name":"f")"},
      {"DescribeFileProcessBuckets", nullptr, R"({"PageSize":1})", "GET", "/file_bucket?pageSize=1", nullptr,
       "<Response><FileBucketList><Name>f</Name></FileBucketList></Response>", R"("FileBucketList":[{"Name":"f")"},
  };
  // Five queue listings, one queue update and ten bucket rows. The same 16 is part of the total in
  // EveryRowIsSentOnce, so a new queue or bucket operation needs a row here and a change there.
  ASSERT_EQ(std::size(cases), 16u);
  for (const Case& c : cases) {
    // Without this, the journal would still hold the requests of earlier rows when ExpectSent
    // looks at it.
    ops_.server->ClearJournal();
    // The answer has to be in place before the call that will consume it.
    Answer(c.method, c.answer);
    std::shared_ptr<void> result;
    // The result comes back without its type, so the row's own resultRecord is needed below to
    // dump it.
    auto r = CallRow(c.name, c.arg, c.fill, result);
    // A failed call ends the test here, since the checks that follow need its result.
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    ExpectSent(Journal(), c.name, "ximo", c.method, c.target, c.body);
    const std::string dump = DumpOf(FindOp(c.name)->resultRecord, result);
    EXPECT_NE(dump.find(c.filled), std::string::npos) << c.name << ": " << dump;
  }

  // The registrations send no body and no query, whatever their options; a POST says length 0.
  ops_.server->ClearJournal();
  Answer("POST", "<Response/>");
  // Default options are passed by pointer, unlike the table row, which has no fill; the request
  // must still carry neither query nor body.
  CreateMediaProcessBucketOptions none;
  ASSERT_TRUE(client().Ximo.CreateMediaProcessBucket(nullptr, &none));
  Answer("PUT", "<Response><Queue><QueueId>q1</QueueId></Queue></Response>");
  UpdateMediaProcessQueueOptions q;
  // The typed call has no separate id argument: this one member supplies both the path /queue/q1
  // and the QueueID element of the body, as the journal checks below show.
  q.QueueID = "q1";
  auto updated = client().Ximo.UpdateMediaProcessQueue(nullptr, &q);
  ASSERT_TRUE(updated) << updated.error().Text();
  ASSERT_TRUE(updated->Result.Queue);
  EXPECT_EQ(updated->Result.Queue->QueueId, "q1");
  Answer("GET", "<Response><AiBucketList><Name>a</Name></AiBucketList><AiBucketList><Name>b</Name></AiBucketList></Response>");
  // With the options left out, the target must be the bare /ai_bucket, without a question mark.
  auto ai = client().Ximo.DescribeAIProcessBuckets(nullptr);
  ASSERT_TRUE(ai) << ai.error().Text();
  // The two AiBucketList elements stand directly under the root with no wrapper around them, and
  // become two entries in document order.
  ASSERT_EQ(ai->Result.MediaBucketList.size(), 2u);
  EXPECT_EQ(ai->Result.MediaBucketList[1].Name, "b");
  // A queue id cannot change the addressed resource.
  Answer("PUT", "<Response/>");
  // Unescaped, the slashes would split the id into path steps and the question mark would start a
  // query. With %2F and %3F the id stays one path segment, and the dots can remain as they are.
  q.QueueID = "a/../b?x";
  ASSERT_TRUE(client().Ximo.UpdateMediaProcessQueue(nullptr, &q));
  // Read once, after the four calls made since the journal was cleared, so the indexes follow call
  // order: 0 is the bucket registration, 1 the update of q1, 2 the AI listing and 3 the odd queue
  // id.
  const auto j = Journal();
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j[3].target, "/queue/a%2F..%2Fb%3Fx");
  EXPECT_EQ(j[0].target, "/mediabucket");
  EXPECT_EQ(j[0].Header("Content-Length"), "0");
  EXPECT_EQ(j[0].body_length, 0u);
  EXPECT_EQ(j[1].target, "/queue/q1");
  EXPECT_EQ(j[1].body, "<Request><QueueID>q1</QueueID></Request>");
  EXPECT_EQ(j[2].target, "/ai_bucket");
}

// A null templateId leaves Operation unset, and the writer then omits the element altogether, as
// for nodes A and C in the golden text. A non-null one creates the operation with that single
// member.
Node NodeOf(const char* type, const char* templateId) {
  Node n;
  n.Type = type;
  if (templateId) n.Operation.emplace().TemplateId = templateId;
  return n;
}

// Builds the valid request that the golden and refusal tests start from. Several values are there
// to be checked by how they are written: the name needs escaping, State stays unset, and
// WorkflowId, BucketId and CreateTime must not reach the body.
CreateMediaWorkflowOptions Workflow() {
  CreateMediaWorkflowOptions o;
  MediaWorkflow& w = o.MediaWorkflow.emplace();
  w.Name = "wf<1>";
  w.WorkflowId = "w-never-sent";
  w.BucketId = "b-never-sent";
  w.CreateTime = "t";
  Topology& t = w.Topology.emplace();
  // Nodes and dependencies are added out of order, so that the golden text proves the writer's
  // output is sorted by name and does not follow insertion.
  t.Nodes["B"] = NodeOf("Transcode", "t1");
  t.Nodes["C"] = NodeOf("End", nullptr);
  t.Nodes["A"] = NodeOf("Start", nullptr);
  t.Nodes["A"].Input.emplace().QueueId = "q1";
  // Start is not the name of a node here, and neither is D in the next entry. The writer accepts
  // both, so it checks the form of names and not whether they refer to an existing node.
  t.Dependencies["Start"] = "B";
  t.Dependencies["B"] = "C,D";
  t.Dependencies["A"] = "B";
  return o;
}

TEST_F(XimoWorkflowTest, WorkflowWriterGolden) {
  // Rules this text fixes: State is written even when empty, while an unset Input or Operation
  // leaves no element; Dependencies come before Nodes; both are sorted, giving A, B, Start and A,
  // B, C.
  const std::string golden =
      "<Request><MediaWorkflow><Name>wf&lt;1&gt;</Name><State></State><Topology>"
      "<Dependencies><A>B</A><B>C,D</B><Start>B</Start></Dependencies>"
      "<Nodes><A><Type>Start</Type><Input><QueueId>q1</QueueId></Input></A>"
      "<B><Type>Transcode</Type><Operation><TemplateId>t1</TemplateId></Operation></B>"
      "<C><Type>End</Type></C></Nodes></Topology></MediaWorkflow></Request>";
  const CreateMediaWorkflowOptions o = Workflow();
  // The writer is called directly first, so that a wrong document is told apart from a fault in
  // the pipeline that sends it.
  auto direct = WriteWorkflowRequest(o);
  ASSERT_TRUE(direct) << direct.error().Text();
  EXPECT_EQ(*direct, golden);

  Answer("POST", "<Response><MediaWorkflow><WorkflowId>w1</WorkflowId></MediaWorkflow></Response>");
  auto made = client().Ximo.CreateMediaWorkflow(nullptr, &o);
  ASSERT_TRUE(made) << made.error().Text();
  ASSERT_TRUE(made->Result.MediaWorkflow);
  EXPECT_EQ(made->Result.MediaWorkflow->WorkflowId, "w1");
  Answer("PUT", "<Response/>");
  // The id in the path comes from the argument, not from the options, whose WorkflowId is
  // "w-never-sent".
  ASSERT_TRUE(client().Ximo.UpdateMediaWorkflow(nullptr, "w1", &o));
  const auto j = Journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].method, "POST");
  EXPECT_EQ(j[0].target, "/workflow");
  EXPECT_EQ(j[1].method, "PUT");
  EXPECT_EQ(j[1].target, "/workflow/w1");
  // Create and update must send the same bytes as the direct call produced; the two requests
  // differ in method and target alone.
  for (const auto& e : j) {
    EXPECT_EQ(e.body, golden);
    EXPECT_EQ(e.content_md5, "ok");
    EXPECT_EQ(e.signature, "ok");
    EXPECT_EQ(e.body.find("never-sent"), std::string::npos);
  }
}

TEST_F(XimoWorkflowTest, WorkflowRequestsRefusedBeforeSending) {
  // spoil breaks one thing in an otherwise valid request, and error is a piece of the message
  // expected for it.
  struct Case {
    const char* what;
    std::function<void(CreateMediaWorkflowOptions&)> spoil;
    const char* error;
  };
  // Node names and dependency keys become element names, which is why a leading digit, markup, a
  // blank and an empty name are refused. The name Node_1.a-b in the round trip below shows
  // characters that are accepted. A missing workflow and a missing topology give the same message.
  const Case cases[] = {
      {"node name", [](auto& o) { o.MediaWorkflow->Topology->Nodes["1bad"] = NodeOf("End", nullptr); },
       "invalid workflow node name: 1bad"},
      {"markup in a node name", [](auto& o) { o.MediaWorkflow->Topology->Nodes["a><x"] = NodeOf("End", nullptr); },
       "invalid workflow node name: a><x"},
      {"dependency key", [](auto& o) { o.MediaWorkflow->Topology->Dependencies["a b"] = "c"; }, "invalid workflow node name: a b"},
      {"empty name", [](auto& o) { o.MediaWorkflow->Topology->Nodes[""] = NodeOf("End", nullptr); }, "invalid workflow node name: "},
      // A node that cannot be written fails the whole request instead of vanishing from it.
      {"unwritable node", [](auto& o) { o.MediaWorkflow->Topology->Nodes["B"].Operation->WatermarkTemplateId.json = "{bad"; }, "JSON"},
      {"no topology", [](auto& o) { o.MediaWorkflow->Topology.reset(); }, "workflow topology is empty"},
      {"no workflow", [](auto& o) { o.MediaWorkflow.reset(); }, "workflow topology is empty"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, because spoil changes it and the damage would otherwise carry over
    // to the next one.
    CreateMediaWorkflowOptions o = Workflow();
    c.spoil(o);
    auto created = client().Ximo.CreateMediaWorkflow(nullptr, &o);
    ASSERT_FALSE(created) << c.what;
    // Matched as a part of the message, since the table gives just "JSON" for the node that cannot
    // be written.
    EXPECT_NE(created.error().Text().find(c.error), std::string::npos) << c.what << ": " << created.error().Text();
    auto updated = client().Ximo.UpdateMediaWorkflow(nullptr, "w1", &o);
    ASSERT_FALSE(updated) << c.what;
    // Create and update must refuse with the very same text, so a check added to one of them alone
    // fails here.
    EXPECT_EQ(updated.error().Text(), created.error().Text()) << c.what;
  }
  EXPECT_FALSE(client().Ximo.CreateMediaWorkflow(nullptr, nullptr));
  // The row itself refuses too, through the pipeline's writing of the body.
  CreateMediaWorkflowOptions bad = Workflow();
  // Indexing is enough to insert a default node under this name, and the name by itself makes the
  // request invalid.
  bad.MediaWorkflow->Topology->Nodes["1bad"];
  InvokeArgs a;
  // The arguments hold a pointer to the options, so these must stay alive until invoke returns.
  a.body = &bad;
  EXPECT_FALSE(invoke(client(), nullptr, *FindOp("Ximo.CreateMediaWorkflow"), a));
  // Covers the refused calls of the whole test: the table's creates and updates, the null options
  // and the direct invoke must have failed before anything reached the server.
  EXPECT_TRUE(Journal().empty());
}

TEST_F(XimoWorkflowTest, TopologyReader) {
  // Member names are matched ignoring case; a flag that is not one leaves its member empty.
  Answer("GET",
         "<Response><RequestId>r</RequestId><MediaWorkflowList><Name>n</Name><WorkflowId>w1</WorkflowId><Topology>"
         "<Dependencies><Start>Seg</Start><Bad><x>1</x></Bad></Dependencies><Nodes>"
         "<Seg><Type>Segment</Type><input><queueid>q1</queueid></input><Operation><templateid>t1</templateid>"
         "<Segment><Format>hls</Format><Duration>5</Duration></Segment>"
         "<StreamPackConfig><PackType>x</PackType><IgnoreFailedStream>maybe</IgnoreFailedStream></StreamPackConfig>"
         "<Output><StreamExtract><Index>1</Index></StreamExtract><StreamExtract><Index>2</Index></StreamExtract></Output>"
         "<Unknown>1</Unknown></Operation></Seg>"
         "<Start><Type>Start</Type></Start></Nodes></Topology></MediaWorkflowList>"
         "<MediaWorkflowList><WorkflowId>w2</WorkflowId><Topology><Nodes></Nodes></Topology></MediaWorkflowList></Response>");
  // Called without options; the two MediaWorkflowList elements of the answer become two list
  // entries.
  auto got = client().Ximo.DescribeMediaWorkflow(nullptr);
  ASSERT_TRUE(got) << got.error().Text();
  const auto& list = got->Result.MediaWorkflowList;
  ASSERT_EQ(list.size(), 2u);
  ASSERT_TRUE(list[0].Topology);
  const Topology& t = *list[0].Topology;
  // The answer also has a Bad entry that holds an element instead of text. It is dropped, and the
  // rest of the topology is still read.
  EXPECT_EQ(t.Dependencies, (std::map<std::string, std::string>{{"Start", "Seg"}}));  // text values only
  ASSERT_EQ(t.Nodes.size(), 2u);
  const Node& seg = t.Nodes.at("Seg");
  EXPECT_EQ(seg.Type, "Segment");
  ASSERT_TRUE(seg.Input);
  EXPECT_EQ(seg.Input->QueueId, "q1");
  ASSERT_TRUE(seg.Operation);
  const NodeOperation& op = *seg.Operation;
  EXPECT_EQ(op.TemplateId, "t1");
  // The element is named Segment in the answer but fills SegmentConfig; likewise StreamPackConfig
  // fills StreamPackConfigInfo. Duration stays text, so it is compared with "5" and not with a
  // number.
  ASSERT_TRUE(op.SegmentConfig);
  EXPECT_EQ(op.SegmentConfig->Format, "hls");
  EXPECT_EQ(op.SegmentConfig->Duration, "5");
  ASSERT_TRUE(op.StreamPackConfigInfo);
  EXPECT_EQ(op.StreamPackConfigInfo->PackType, "x");
  // The answer said "maybe" here. The bad flag costs neither its sibling PackType nor the answer
  // as a whole, unlike xml::Bool, which fails on such text.
  EXPECT_FALSE(op.StreamPackConfigInfo->IgnoreFailedStream);
  ASSERT_TRUE(op.Output);
  ASSERT_EQ(op.Output->StreamExtract.size(), 2u);
  // Repeated elements keep their document order, so the second entry holds index 2.
  EXPECT_EQ(op.Output->StreamExtract[1].Index, "2");
  EXPECT_EQ(t.Nodes.at("Start").Type, "Start");
  // An empty node element gives an empty node map beside a present topology.
  ASSERT_TRUE(list[1].Topology);
  EXPECT_TRUE(list[1].Topology->Nodes.empty());
  EXPECT_TRUE(list[1].Topology->Dependencies.empty());

  // A run's topology is read the same way.
  Answer("GET",
         "<Response><WorkflowExecution><RunId>r1</RunId><Topology><Nodes><A><Type>Start</Type></A></Nodes></Topology>"
         "</WorkflowExecution></Response>");
  auto run = client().Ximo.DescribeWorkflowExecution(nullptr, "r1");
  ASSERT_TRUE(run) << run.error().Text();
  // The result member is a list even though a single run was asked for, so one element gives a
  // list of one.
  ASSERT_EQ(run->Result.WorkflowExecution.size(), 1u);
  ASSERT_TRUE(run->Result.WorkflowExecution[0].Topology);
  EXPECT_EQ(run->Result.WorkflowExecution[0].Topology->Nodes.at("A").Type, "Start");

  // A malformed topology is the XML reader's error, with the answer.
  Answer("GET", "<Response><MediaWorkflowList><Topology><Nodes><A></Nodes></Topology></MediaWorkflowList></Response>");
  // Element A is opened and never closed, so the document is not well formed.
  auto bad = client().Ximo.DescribeMediaWorkflow(nullptr);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("XML"), std::string::npos) << bad.error().Text();
  // The response can still be taken out of the error. Its status 200 shows that the exchange
  // succeeded and that decoding the body is what failed.
  ResponsePtr answer = FailedResponse(bad.error());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->StatusCode, 200);
}

// Fills one node widely, writes it, feeds the written document back as the server's answer and
// compares the two topologies. An element name that the writer and the reader spell differently
// would show up as a lost member. A new node member should be set here too.
TEST_F(XimoWorkflowTest, NodeWrittenAndReadBackKeepsItsMembers) {
  CreateMediaWorkflowOptions o;
  o.MediaWorkflow.emplace().Name = "n";
  o.MediaWorkflow->State = "Active";
  // A reference into o, used again at the end for the comparisons, so o's topology must not be
  // replaced in between.
  Topology& t = o.MediaWorkflow->Topology.emplace();
  Node& n = t.Nodes["Node_1.a-b"];
  n.Type = "Transcode";
  NodeInput& in = n.Input.emplace();
  in.QueueId = "q";
  in.ObjectPrefix = "in/";
  // The ampersand here and the "<" in Condition further down survive the trip only if the writer
  // escapes them.
  in.NotifyConfig.emplace().URL = "http://n?a=1&b=2";
  in.NotifyConfig->KafkaConfig.emplace().Topic = "t";
  in.ExtFilter.emplace().AutoContentType = {"video"};
  in.SamplingConfig.emplace().Ratio = "0.5";
  NodeOperation& op = n.Operation.emplace();
  op.TemplateId = "t1";
  op.Output.emplace().Object = "out/${Number}";
  op.Output->StreamExtract.emplace_back().Index = "0";
  // This member takes raw JSON text, here an array of two ids, and must come back as the same
  // JSON.
  op.WatermarkTemplateId.json = R"(["w1","w2"])";
  op.DelogoParam.emplace().Dx = "1";
  op.SDRtoHDR.emplace().HdrMode = "HLG";
  op.Pelquin.emplace().FunctionName = "f";
  op.HlsPackInfo.emplace().VideoStreamConfig.emplace_back().BandWidth = "1";
  op.TranscodeTemplateId = "tt";
  op.SmartCover.emplace().Format = "jpg";
  op.SegmentConfig.emplace().Format = "hls";
  op.DigitalWatermark.emplace().Message = "m";
  op.StreamPackConfigInfo.emplace().IgnoreFailedStream = true;
  op.StreamPackInfo.emplace().VideoStreamConfig.emplace_back().VideoStreamName = "v";
  op.Condition.emplace().Express = "a<b";
  op.TranscodeConfig.emplace().FreeTranscode = "1";
  t.Dependencies["Start"] = "Node_1.a-b";

  auto written = WriteWorkflowRequest(o);
  ASSERT_TRUE(written) << written.error().Text();
  ASSERT_TRUE(written->starts_with("<Request>") && written->ends_with("</Request>"));
  // Strips the outer element: "<Request>" has 9 characters and "</Request>" has 10. The assertion
  // above makes sure that both are there before the lengths are subtracted.
  const std::string inner = written->substr(9, written->size() - 9 - 10);
  Answer("POST", "<Response>" + inner + "</Response>");
  auto back = client().Ximo.CreateMediaWorkflow(nullptr, &o);
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_TRUE(back->Result.MediaWorkflow && back->Result.MediaWorkflow->Topology);
  const Topology& r = *back->Result.MediaWorkflow->Topology;
  // Both sides are dumped through the same kind of descriptor, so a member lost or changed on the
  // way appears as a difference in the text.
  EXPECT_EQ(rec::Dump(Describe(&r), &r), rec::Dump(Describe(&t), &t));
  EXPECT_EQ(back->Result.MediaWorkflow->Name, "n");
  EXPECT_EQ(back->Result.MediaWorkflow->State, "Active");

  // The request record reads a topology-shaped element into its workflow's topology.
  CreateMediaWorkflowOptions into;
  // The topology has to exist before the read, which fills it in place; the last case below leaves
  // it out and is refused.
  into.MediaWorkflow.emplace().Topology.emplace();
  const size_t from = inner.find("<Topology>");
  ASSERT_NE(from, std::string::npos);
  // Cuts out what lies between the topology tags. "<Topology>" has 10 characters, so the content
  // starts at from + 10 and its length is the end position less from and less 10.
  const std::string topo = "<Request>" + inner.substr(from + 10, inner.find("</Topology>") - from - 10) + "</Request>";
  ASSERT_TRUE(rec::ReadXml(Describe(&into), &into, topo));
  EXPECT_EQ(rec::Dump(Describe(&*into.MediaWorkflow->Topology), &*into.MediaWorkflow->Topology), rec::Dump(Describe(&t), &t));
  CreateMediaWorkflowOptions empty;
  auto refused = rec::ReadXml(Describe(&empty), &empty, topo);
  ASSERT_FALSE(refused);
  // The reader gives the same message for a missing topology as the writer does.
  EXPECT_EQ(refused.error().Text(), "workflow topology is empty");
}

TEST_F(XimoWorkflowTest, OtherWorkflowRows) {
  // An empty answer body counts as success for activating and for pausing.
  Answer("PUT", "");
  ASSERT_TRUE(client().Ximo.ActiveMediaWorkflow(nullptr, "w1"));
  Answer("PUT", "");
  ASSERT_TRUE(client().Ximo.PausedMediaWorkflow(nullptr, "w1"));
  // Name and object stay unset and are still sent, as name=&object= in the target. The listing
  // options used further down leave their unset members out.
  TriggerWorkflowOptions trigger;
  trigger.WorkflowId = "w1";
  Answer("POST", "<Response><InstanceId>i1</InstanceId><RequestId>r</RequestId></Response>");
  auto fired = client().Ximo.TriggerWorkflow(nullptr, &trigger);
  ASSERT_TRUE(fired) << fired.error().Text();
  EXPECT_EQ(fired->Result.InstanceId, "i1");
  Answer("GET", "<Response><WorkflowExecution><RunId>r1</RunId></WorkflowExecution></Response>");
  auto run = client().Ximo.DescribeWorkflowExecution(nullptr, "r1");
  ASSERT_TRUE(run) << run.error().Text();
  DescribeWorkflowExecutionsOptions runs;
  runs.WorkflowId = "w1";
  runs.Size = 10;
  Answer("GET",
         "<Response><WorkflowExecutionList><RunId>r1</RunId><State>Success</State></WorkflowExecutionList>"
         "<NextToken>n</NextToken></Response>");
  auto listed = client().Ximo.DescribeWorkflowExecutions(nullptr, &runs);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->Result.WorkflowExecutionList.size(), 1u);
  EXPECT_EQ(listed->Result.WorkflowExecutionList[0].State, "Success");
  EXPECT_EQ(listed->Result.NextToken, "n");
  // Ids go through the id escape: they cannot change the addressed resource.
  Answer("DELETE", "<Deleted><RequestId>r</RequestId><WorkflowId>w1</WorkflowId></Deleted>");
  // Left as it is, this id would turn the delete's target into /workflow/w1?active with a further
  // parameter, the form used for activating. Escaped, the question mark, ampersand, equals sign
  // and slash become part of the id.
  auto gone = client().Ximo.DeleteMediaWorkflow(nullptr, "w1?active&x=../y");
  ASSERT_TRUE(gone) << gone.error().Text();
  EXPECT_EQ(gone->Result.WorkflowId, "w1");
  Answer("GET", "<Response/>");
  ASSERT_TRUE(client().Ximo.DescribeWorkflowExecution(nullptr, "r/1#x"));
  DescribeMediaWorkflowOptions wfs;
  wfs.Ids = "w1";
  Answer("GET", "<Response><TotalCount>0</TotalCount></Response>");
  ASSERT_TRUE(client().Ximo.DescribeMediaWorkflow(nullptr, &wfs));

  const auto j = Journal();
  // The loop below indexes sent with the journal's positions. This assertion keeps it within the
  // eight entries listed, which are in call order.
  ASSERT_EQ(j.size(), 8u);
  const std::pair<const char*, const char*> sent[] = {
      {"PUT", "/workflow/w1?active"},
      {"PUT", "/workflow/w1?paused"},
      {"POST", "/triggerworkflow?name=&object=&workflowId=w1"},
      {"GET", "/workflowexecution/r1"},
      {"GET", "/workflowexecution?size=10&workflowId=w1"},
      {"DELETE", "/workflow/w1%3Factive%26x%3D..%2Fy"},
      {"GET", "/workflowexecution/r%2F1%23x"},
      {"GET", "/workflow?ids=w1"},
  };
  for (size_t i = 0; i < j.size(); ++i) {
    EXPECT_EQ(j[i].method, sent[i].first) << i;
    EXPECT_EQ(j[i].target, sent[i].second) << i;
    EXPECT_EQ(j[i].listener, "ximo") << i;
    EXPECT_EQ(j[i].signature, "ok") << i;
    // Holds for the trigger POST as well: its options travel in the query alone.
    EXPECT_EQ(j[i].body_length, 0u) << i;
  }
  EXPECT_EQ(j[2].Header("Content-Length"), "0");
}

TEST_F(XimoWorkflowTest, EveryRowIsSentOnce) {
  const auto rows = XimoWorkflowOps();
  // 16 queue and bucket rows plus 9 workflow rows: create, update, describe, activate, pause,
  // delete, trigger, and the single and listed executions. A new operation changes this number and
  // needs a check of its own above.
  ASSERT_EQ(rows.size(), 16u + 9);
  testutil::ExpectEachRowSentOnce(ops_, rows);
}

}  // namespace
}  // namespace trelkit
