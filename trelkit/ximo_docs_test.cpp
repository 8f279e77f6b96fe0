// Documents and files through the real pipeline, judged from the stand-in's journal: every row's
// endpoint, method, target and body, the preview's JSON query value, the archive listing's
// optional key, the comparison answer read from JSON or XML however it arrives, and secrets kept
// out of error texts and dumps.
#include "trelkit/ximo_docs.h"

#include <gtest/gtest.h>

#include "trelkit/ximo_testing.h"

namespace trelkit {
namespace {

// Adds one lookup to the shared fixture. The tests use it where the decoded value of a parameter
// matters more than its escaped form in the journal entry's target.
class XimoDocsTest : public testutil::XimoFixture {
 protected:
  // The decoded value of query parameter `name` of the journal entry, "<none>" when absent.
  static std::string QueryValue(const ::testing_vabo::JournalEntry& e, const std::string& name) {
    // The first match wins, so a repeated parameter shows only its first value. A parameter that
    // is present but empty comes back as "", which keeps it apart from an absent one.
    for (const auto& [k, v] : e.query)
      if (k == name) return v;
    return "<none>";
  }
};

// One row of the table test. Null and "" mean different things here: a null body expects a request
// without a document, and a null fill calls the operation without any record.
struct DocRowCase {
  // Without the "Ximo." prefix, which the loop puts in front before it looks the row up.
  const char* op;
  const char* arg;       // the key, job or queue id; null: none
  // Member names can differ from the names on the wire: "QueueId" in a GET row goes out as
  // queueId.
  const char* fill;      // the options or body record, by member names; null: absent
  const char* listener;  // "" for the bucket endpoint
  const char* method;
  // Path and query as sent, still escaped. Parameters fixed by the row's path come first, then
  // those from the options record, as in ximo-process=doc-preview&page=2.
  const char* target;
  const char* body;    // the request document; null: no body
  // Sent back as it stands and not necessarily XML: the preview rows answer with "PNG" and
  // "<html/>".
  const char* answer;
  const char* dumped;  // a part of the decoded result's dump; null: no result record read
};

// Drives the operations by name through CallRow instead of the typed methods, so a failure here
// points at a row or a record table rather than at a method's own argument handling.
TEST_F(XimoDocsTest, EveryRowSendsOneRequestAndReadsItsAnswer) {
  // Shared by the create and the describe row of the file jobs, which read the same answer and
  // check different parts of it.
  const char* file_job = "<Response><JobsDetail><JobId>f1</JobId><Operation><FileHashCodeResult><MD5>m</MD5>"
                         "</FileHashCodeResult></Operation></JobsDetail></Response>";
  // The dumped parts also pin down how answers are read: X-SheetPics lands in XSheetPics, a
  // missing TgtUri dumps as an empty text, a repeated element grows a list, and an absent nested
  // record dumps as null.
  const DocRowCase cases[] = {
      {"CreateDocProcessJobs", nullptr,
       R"({"Tag":"DocProcess","Input":{"Object":"a.docx"},"Operation":{"DocProcess":{"TgtType":"png","DocPassword":"pw"}},"QueueId":"q1"})",
       "ximo", "POST", "/doc_jobs",
       "<Request><Tag>DocProcess</Tag><Input><Object>a.docx</Object></Input><Operation><DocProcess><TgtType>png</TgtType>"
       "<DocPassword>pw</DocPassword></DocProcess></Operation><QueueId>q1</QueueId></Request>",
       "<Response><JobsDetail><JobId>d1</JobId><Operation><DocProcessResult><PageInfo><PageNo>1</PageNo>"
       "<X-SheetPics>2</X-SheetPics></PageInfo></DocProcessResult></Operation></JobsDetail></Response>",
       R"("PageNo":1,"TgtUri":"","XSheetPics":2)"},
      {"DescribeDocProcessJob", "d1", nullptr, "ximo", "GET", "/doc_jobs/d1", nullptr,
       "<Response><JobsDetail><JobId>d1</JobId></JobsDetail><NonExistJobIds>x</NonExistJobIds></Response>",
       R"("NonExistJobIds":"x")"},
      {"DescribeDocProcessJobs", nullptr, R"({"QueueId":"q1","Size":5})", "ximo", "GET", "/doc_jobs?queueId=q1&size=5", nullptr,
       "<Response><JobsDetail><JobId>a</JobId></JobsDetail><JobsDetail><JobId>b</JobId></JobsDetail></Response>",
       R"("JobId":"b")"},
      {"DescribeDocProcessQueues", nullptr, R"({"QueueIds":"q1","PageNumber":1})", "ximo", "GET",
       "/docqueue?pageNumber=1&queueIds=q1", nullptr,
       "<Response><QueueList><QueueId>q1</QueueId><NotifyConfig><Url>u</Url></NotifyConfig></QueueList>"
       "<NonExistPIDs>q2</NonExistPIDs></Response>",
       R"("NonExistPIDs":["q2"])"},
      {"UpdateDocProcessQueue", "q1", R"({"Name":"n","QueueID":"q1","State":"Active"})", "ximo", "PUT", "/docqueue/q1",
       "<Request><Name>n</Name><QueueID>q1</QueueID><State>Active</State></Request>",
       "<Response><RequestId>r</RequestId><Queue><QueueId>q1</QueueId><State>Active</State></Queue></Response>",
       R"("State":"Active")"},
      {"DescribeDocProcessBuckets", nullptr, R"({"BucketName":"b"})", "ximo", "GET", "/docbucket?bucketName=b", nullptr,
       "<Response><DocBucketList><Name>b</Name></DocBucketList></Response>", R"("DocBucketList":[{"BucketId":"","Name":"b")"},
      {"CreateDocProcessBucket", nullptr, nullptr, "ximo", "POST", "/docbucket", nullptr,
       "<Response><DocBucket><BucketId>b-1</BucketId></DocBucket></Response>", R"("BucketId":"b-1")"},
      {"DocPreview", "a/b.docx", R"({"Page":2})", "", "GET", "/a%2Fb.docx?ximo-process=doc-preview&page=2", nullptr, "PNG",
       nullptr},
      {"DocPreviewHTML", "a.docx", R"({"DstType":"html","Copyable":"0"})", "", "GET",
       "/a.docx?ximo-process=doc-preview&copyable=0&dstType=html", nullptr, "<html/>", nullptr},
      {"XimoDocCompare", nullptr, R"({"Object":"a.docx","ComparePath":"b.docx"})", "", "GET",
       "/doccompare?comparePath=b.docx&object=a.docx", nullptr, R"({"Code":"0"})", nullptr},
      {"CreateFileProcessJob", nullptr,
       R"({"Tag":"FileHashCode","Input":{"Object":"a.zip"},"Operation":{"FileHashCodeConfig":{"Type":"MD5","AddToHeader":true}}})",
       "ximo", "POST", "/file_jobs",
       "<Request><Tag>FileHashCode</Tag><Input><Object>a.zip</Object></Input><Operation><FileHashCodeConfig><Type>MD5</Type>"
       "<AddToHeader>true</AddToHeader></FileHashCodeConfig></Operation></Request>",
       file_job, R"("MD5":"m")"},
      {"DescribeFileProcessJob", "f1", nullptr, "ximo", "GET", "/file_jobs/f1", nullptr, file_job, R"("JobId":"f1")"},
      {"GetFileHash", "a/b.zip", R"({"XimoProcess":"filehash","Type":"md5"})", "", "GET",
       "/a%2Fb.zip?type=md5&ximo-process=filehash", nullptr,
       "<Response><FileHashCodeResult><MD5>m</MD5><FileSize>5</FileSize></FileHashCodeResult></Response>",
       R"("FileSize":5)"},
      {"GetFileHash", "a.zip", R"({})", "", "GET", "/a.zip", nullptr, "<Response/>", R"("FileHashCodeResult":null)"},
  };
  for (const DocRowCase& c : cases) {
    // ExpectSent judges the whole journal, so the requests of earlier rows must be gone before
    // this one is sent.
    ops_.server->ClearJournal();
    // Set by method alone. A request with a wrong target is therefore still answered and then
    // fails in ExpectSent, where the difference is shown.
    Answer(c.method, c.answer);
    const std::string name = std::string("Ximo.") + c.op;
    // Untyped, because each row decodes into another record. Only the row's resultRecord tells
    // rec::Dump how to read the memory behind it.
    std::shared_ptr<void> result;
    auto res = CallRow(name, c.arg, c.fill, result);
    ASSERT_TRUE(res) << c.op << ": " << res.error().Text();
    ExpectSent(Journal(), c.op, c.listener, c.method, c.target, c.body);
    // Rows whose answer is handed on unread have no record to dump; for them the request check
    // above is the whole test.
    if (c.dumped == nullptr) continue;
    ASSERT_TRUE(result) << c.op;
    const std::string dump = rec::Dump(*FindOp(name)->resultRecord, result.get());
    EXPECT_NE(dump.find(c.dumped), std::string::npos) << c.op << ": " << dump;
  }
}

// Makes five calls through the typed methods and judges them afterwards by their place in the
// journal, so a call added or moved here shifts the indexes below.
TEST_F(XimoDocsTest, MethodsPutTheirArgumentsWhereTheServiceReadsThem) {
  XimoService& x = client().Ximo;
  // The archive listing: an uncompress key only when one is given, escaped whole.
  const std::string listing = "<Response><FileNumber>2</FileNumber><IsTruncated>false</IsTruncated><Contents><Key>x</Key>"
                              "<UncompressedSize>3</UncompressedSize></Contents><Contents><Key>y</Key></Contents></Response>";
  Answer("GET", listing);
  auto zip = x.ZipPreview(nullptr, "d/a.zip", "");
  ASSERT_TRUE(zip) << zip.error().Text();
  // Two Contents elements give two entries. The second one has no UncompressedSize, which must not
  // stop the reading.
  ASSERT_EQ(zip->Result.Contents.size(), 2u);
  EXPECT_EQ(zip->Result.Contents[0].UncompressedSize, 3);
  EXPECT_EQ(zip->Result.Contents[1].Key, "y");
  EXPECT_EQ(zip->Result.FileNumber, 2);
  Answer("GET", listing);
  ASSERT_TRUE(x.ZipPreview(nullptr, "d/a.zip", "x/y z"));
  // The queue in the path and in the body.
  UpdateDocProcessQueueOptions queue;
  // Set once and expected twice: the method takes the path segment from this member and the body
  // carries it as well.
  queue.QueueID = "q1";
  queue.State = "Paused";
  Answer("PUT", "<Response><RequestId>r</RequestId></Response>");
  ASSERT_TRUE(x.UpdateDocProcessQueue(nullptr, &queue));
  // The processing step of a hash comes from the options alone.
  GetFileHashOptions hash;
  hash.XimoProcess = "filehash";
  Answer("GET", "<Response/>");
  ASSERT_TRUE(x.GetFileHash(nullptr, "f", &hash));
  Answer("GET", "<Response/>");
  // Without options nothing supplies ximo-process, so the request is a plain GET of the object, as
  // the last target check shows.
  ASSERT_TRUE(x.GetFileHash(nullptr, "f", nullptr));

  const auto j = Journal();
  // Two listings, one queue update and two hashes, in that order.
  ASSERT_EQ(j.size(), 5u);
  EXPECT_EQ(j[0].target, "/d%2Fa.zip?ximo-process=zippreview");
  // An empty third argument must leave the parameter out altogether, not send it with an empty
  // value.
  EXPECT_EQ(QueryValue(j[0], "uncompress-key"), "<none>");
  // In "x/y z" the slash becomes %2F and the space %20, not "+".
  EXPECT_EQ(j[1].target, "/d%2Fa.zip?ximo-process=zippreview&uncompress-key=x%2Fy%20z");
  EXPECT_EQ(j[2].method, "PUT");
  EXPECT_EQ(j[2].target, "/docqueue/q1");
  // Name was left unset and does not appear as an empty element.
  EXPECT_EQ(j[2].body, "<Request><QueueID>q1</QueueID><State>Paused</State></Request>");
  EXPECT_EQ(j[3].target, "/f?ximo-process=filehash");
  EXPECT_EQ(j[4].target, "/f");
}

// Reuses one options record over three calls, so each expected value builds on what the earlier
// steps left in it.
TEST_F(XimoDocsTest, HtmlParamsAreOneJsonValueWithEveryFlagOfAPresentOption) {
  DocPreviewHTMLOptions opt;
  opt.DstType = "html";
  // The chained emplace calls create the parameter record and its word options, then set a single
  // flag. The other two flags keep their default and must still be written as false.
  opt.HtmlParams.emplace().WordOptions.emplace().IsBestScale = true;
  Answer("GET", "<html/>");
  ASSERT_TRUE(client().Ximo.DocPreviewHTML(nullptr, "a.docx", &opt));
  // All four option records present: each with all of its flags.
  opt.HtmlParams->CommonOptions.emplace().IsShowHeader = true;
  // Created without setting a flag: a record that is present but all false still has to be
  // written.
  opt.HtmlParams->PdfOptions.emplace();
  opt.HtmlParams->PptOptions.emplace().IsShowBottomStatusBar = true;
  Answer("GET", "<html/>");
  ASSERT_TRUE(client().Ximo.DocPreviewHTML(nullptr, "a.docx", &opt));
  // No record: no parameter.
  opt.HtmlParams.reset();
  Answer("GET", "<html/>");
  ASSERT_TRUE(client().Ximo.DocPreviewHTML(nullptr, "a.docx", &opt));

  const auto j = Journal();
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(QueryValue(j[0], "htmlParams"),
            R"({"wordOptions":{"isShowDocMap":false,"isBestScale":true,"isShowBottomStatusBar":false}})");
  EXPECT_EQ(QueryValue(j[0], "dstType"), "html");
  // The order is common, word, pdf, ppt, whatever order the records were created in. The word
  // options are those left from the first call.
  EXPECT_EQ(QueryValue(j[1], "htmlParams"),
            R"({"commonOptions":{"isShowTopArea":false,"isShowHeader":true,"isBrowserViewFullscreen":false,)"
            R"("isIframeViewFullscreen":false},"wordOptions":{"isShowDocMap":false,"isBestScale":true,)"
            R"("isShowBottomStatusBar":false},"pdfOptions":{"isShowComment":false,"isInSafeMode":false,)"
            R"("isShowBottomStatusBar":false},"pptOptions":{"isShowBottomStatusBar":true}})");
  EXPECT_EQ(QueryValue(j[2], "htmlParams"), "<none>");
  // Dropping the nested record leaves the rest of the options in the query.
  EXPECT_EQ(j[2].target, "/a.docx?ximo-process=doc-preview&dstType=html");
}

// Covers XML, JSON in pieces, an empty answer and a truncated one through the same method.
TEST_F(XimoDocsTest, ComparisonAnswersAreJsonOrXmlHoweverTheyArrive) {
  XimoService& x = client().Ximo;
  XimoDocCompareOptions opt;
  opt.Object = "a.docx";
  // XML.
  Answer("GET", "<Response><Code>0</Code><ETag>e1</ETag><Msg>ok</Msg><ResultPath>p</ResultPath></Response>");
  auto xml = x.XimoDocCompare(nullptr, &opt);
  ASSERT_TRUE(xml) << xml.error().Text();
  // Bound by position, so swapping the two members of the reply would break this line. The names
  // refer into *xml, which has to outlive them.
  auto& [xml_response, xml_result] = *xml;  // the answer first, then the record
  EXPECT_EQ(xml_result.Code, "0");
  EXPECT_EQ(xml_result.ETag, "e1");
  EXPECT_EQ(xml_result.ResultPath, "p");
  ASSERT_TRUE(xml_response && xml_response->Body);
  auto again = fennic::ReadAll(*xml_response->Body);  // still open, over the same bytes
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "<Response><Code>0</Code><ETag>e1</ETag><Msg>ok</Msg><ResultPath>p</ResultPath></Response>");

  // JSON, in two writes 50 ms apart, the first ending inside a text; no XML reading follows, so
  // the member the JSON answer lacks stays empty.
  const std::string msg = "the two documents differ on page three";
  const std::string body = R"({"Code":"0","Msg":")" + msg + R"(","ResultPath":"diff/a.pdf"})";
  // The body has 85 bytes and the message starts at 19 with 38 bytes, so it ends before 57. The
  // first write ends at (85 + 1) / 2 = 43, just after "differ". The assertion keeps that true if
  // the texts change.
  const size_t half = (body.size() + 1) / 2, at = body.find(msg);
  ASSERT_TRUE(half > at && half < at + msg.size());
  auto f = testutil::BodyFault("GET", "*", body);
  f.writes = 2;
  f.write_gap_ms = 50;
  ASSERT_TRUE(ops_.server->AddFault(f));
  auto json = x.XimoDocCompare(nullptr, &opt);
  ASSERT_TRUE(json) << json.error().Text();
  EXPECT_EQ(json->Result.Code, "0");
  EXPECT_EQ(json->Result.Msg, msg);
  EXPECT_EQ(json->Result.ResultPath, "diff/a.pdf");
  // An empty ETag also shows that the XML answer of the first call left nothing behind.
  EXPECT_EQ(json->Result.ETag, "");

  // An empty answer is no error; one that is neither comes back as the XML reader's error.
  Answer("GET", "");
  auto empty = x.XimoDocCompare(nullptr, &opt);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(empty->Result.Code, "");
  // The Response element is never closed, so this is neither JSON nor complete XML.
  Answer("GET", "<Response><Code>1</Code>");
  auto broken = x.XimoDocCompare(nullptr, &opt);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().Text().find("XML"), std::string::npos) << broken.error().Text();
  // The error still leads to the response it came from.
  EXPECT_TRUE(FailedResponse(broken.error()));

  // The record reads the same way by itself, whole.
  XimoDocCompareResult r;
  // JSON goes in through ReadXml, which shows that the choice between the two formats belongs to
  // the record's description and not to the service method.
  ASSERT_TRUE(rec::ReadXml(Describe(&r), &r, R"({"ETag":"j"})"));
  EXPECT_EQ(r.ETag, "j");
}

TEST_F(XimoDocsTest, SecretsStayOutOfErrorTextsAndDumps) {
  // Covers both GET calls below, the plain preview and the HTML one.
  ASSERT_TRUE(ops_.server->AddFault(testutil::StatusFault("GET", 2, 404)));
  DocPreviewOptions preview;
  preview.Password = "pw9";
  preview.Page = 1;
  auto r = client().Ximo.DocPreview(nullptr, "a.docx", &preview);
  ASSERT_FALSE(r);
  ASSERT_NE(AsErrorResponse(r.error()), nullptr);
  EXPECT_EQ(AsErrorResponse(r.error())->StatusCode(), 404);
  EXPECT_EQ(r.error().Text().find("pw9"), std::string::npos) << r.error().Text();
  // A harmless parameter must stay readable. Without this check, an error text that dropped the
  // whole query would pass too.
  EXPECT_NE(r.error().Text().find("page=1"), std::string::npos) << r.error().Text();
  DocPreviewHTMLOptions html;
  html.Sign = "sig-77";
  html.TokenUid = "uid-88";
  auto h = client().Ximo.DocPreviewHTML(nullptr, "a.docx", &html);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text().find("sig-77"), std::string::npos) << h.error().Text();
  EXPECT_EQ(h.error().Text().find("uid-88"), std::string::npos) << h.error().Text();
  // Sent as they are: the service needs them.
  const auto j = Journal();
  // One entry for each failed call, so neither was sent a second time.
  ASSERT_EQ(j.size(), 2u);
  EXPECT_NE(j[0].target.find("password=pw9"), std::string::npos);
  EXPECT_NE(j[1].target.find("sign=sig-77"), std::string::npos);

  // A document's password is written into the job, never into a dump.
  DocProcessJobDocProcess p;
  p.DocPassword = "doc-secret-5";
  p.TgtType = "png";
  CreateDocProcessJobsOptions job;
  job.Operation.emplace().DocProcess = p;
  // WriteXml and Dump work from the same description but treat the password differently: the first
  // produces what the service receives, the second what a person may read.
  auto xml = rec::WriteXml(Describe(&job), &job);
  ASSERT_TRUE(xml);
  EXPECT_NE(xml->find("<DocPassword>doc-secret-5</DocPassword>"), std::string::npos) << *xml;
  const std::string dump = rec::Dump(Describe(&p), &p);
  EXPECT_EQ(dump.find("doc-secret-5"), std::string::npos) << dump;
  // Only the secret member is hidden; its neighbours are still dumped.
  EXPECT_NE(dump.find("png"), std::string::npos) << dump;
  const std::string preview_dump = rec::Dump(Describe(&preview), &preview);
  EXPECT_EQ(preview_dump.find("pw9"), std::string::npos) << preview_dump;
}

}  // namespace
}  // namespace trelkit
