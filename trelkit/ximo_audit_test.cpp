// The content-auditing operations through the real pipeline, judged from the stand-in's journal:
// every row's listener, method, target and body, and its canned answer read into the row's result.
#include "trelkit/ximo_audit.h"

#include <gtest/gtest.h>

#include "trelkit/ximo_testing.h"

namespace trelkit {
namespace {

// The derived class adds no members and serves to give the fixture-based tests their suite name.
// Those that expect success queue a reply with Answer before the call, because the call consumes
// it at once, and read the recorded request back from Journal() afterwards.
class XimoAuditTest : public testutil::XimoFixture {};

// Rows are filled by position and every member is a const char*, so the compiler will not notice
// two swapped or shifted values. A new member has to be added to every row at the same place. Null
// and "" differ: a null body means no document is sent, while an empty listener names the bucket
// endpoint.
struct AuditRowCase {
  const char* op;
  const char* arg;       // the key or job id; null: none
  // These are the record's member names, not the names on the wire. InputObject in a fill is sent
  // as Object inside Input, and XimoProcess becomes the query parameter ximo-process.
  const char* fill;      // the options or body record, by member names; null: absent
  const char* listener;  // "" for the bucket endpoint
  const char* method;
  // Written as sent, percent-encoded and with the query sorted by name. The key "a/b.jpg" becomes
  // "/a%2Fb.jpg", "porn,ads" becomes "porn%2Cads", and the ImageAuditing row expects dataid first
  // although its fill gives DataId last.
  const char* target;
  const char* body;      // the request document; null: no body
  const char* answer;
  // Matched as a substring, so it has to copy the dump's member order exactly, including members
  // the answer left out. In the first row PornInfo carries no Code or Msg, and the dump still
  // shows "Code":0 and "Msg":"" ahead of HitFlag.
  const char* dumped;    // a part of the decoded result's dump
};

// Each row goes through the by-name call path with its options given as JSON, not through the
// typed client methods, which the next tests use. One loop body therefore covers operations whose
// option and result types all differ.
TEST_F(XimoAuditTest, EveryRowSendsOneRequestAndReadsItsAnswer) {
  // Shared by the rows that start a single job and by the video cancel row, which all read the
  // same answer shape.
  const char* created = "<Response><RequestId>r</RequestId><JobsDetail><JobId>j1</JobId><State>Submitted</State>"
                        "<CreationTime>t</CreationTime></JobsDetail></Response>";
  // The RequestId is left out here. The three members must appear side by side in this order for
  // the match to succeed.
  const char* created_dump = R"("JobId":"j1","State":"Submitted","CreationTime":"t")";
  const AuditRowCase cases[] = {
      {"ImageRecognition", "a/b.jpg", R"({"XimoProcess":"sensitive-content-recognition"})", "", "GET",
       "/a%2Fb.jpg?ximo-process=sensitive-content-recognition", nullptr,
       "<RecognitionResult><JobId>j</JobId><Label>Porn</Label><PornInfo><HitFlag>1</HitFlag><Score>90</Score></PornInfo>"
       "<TerroristInfo><Code>0</Code></TerroristInfo></RecognitionResult>",
       R"("PornInfo":{"Code":0,"Msg":"","HitFlag":1,"Score":90)"},
      {"ImageAuditing", "k", R"({"XimoProcess":"sensitive-content-recognition","DetectType":"porn,ads","Interval":5,"DataId":"d"})",
       "", "GET", "/k?dataid=d&detect-type=porn%2Cads&interval=5&ximo-process=sensitive-content-recognition", nullptr,
       "<RecognitionResult><DataId>d</DataId><CompressionResult>1</CompressionResult></RecognitionResult>",
       R"("CompressionResult":1,"DataId":"d")"},
      {"BatchImageAuditing", nullptr, R"({"Input":[{"Object":"a.jpg"},{"Url":"u","UserInfo":{"TokenId":"t"}}],"Conf":{"BizType":"b","Freeze":{"PornScore":"90"}}})",
       "ximo", "POST", "/image/auditing",
       "<Request><Input><Object>a.jpg</Object></Input><Input><Url>u</Url><UserInfo><TokenId>t</TokenId></UserInfo></Input>"
       "<Conf><BizType>b</BizType><Freeze><PornScore>90</PornScore></Freeze></Conf></Request>",
       "<Response><JobsDetail><JobId>a</JobId></JobsDetail><JobsDetail><JobId>b</JobId><ListInfo><ListResults><ListType>1</ListType>"
       "</ListResults></ListInfo></JobsDetail><RequestId>r</RequestId></Response>",
       R"("ListInfo":{"ListResults":[{"ListType":1)"},
      {"GetImageAuditingJob", "j1", nullptr, "ximo", "GET", "/image/auditing/j1", nullptr,
       "<Response><JobsDetail><JobId>j1</JobId><PornInfo><OcrResults><Text>x</Text><Location><X>1.5</X></Location></OcrResults>"
       "</PornInfo></JobsDetail></Response>",
       R"("OcrResults":[{"Text":"x","Keywords":null,"SubLabel":"","Location":{"X":1.5)"},
      {"PutVideoAuditingJob", nullptr, R"({"InputObject":"v.mp4","InputDataId":"d","Conf":{"DetectType":"Porn","Snapshot":{"Count":3}},"Type":"Live"})",
       "ximo", "POST", "/video/auditing",
       "<Request><Input><Object>v.mp4</Object><DataId>d</DataId></Input><Conf><DetectType>Porn</DetectType><Snapshot><Count>3</Count>"
       "</Snapshot></Conf><Type>Live</Type></Request>",
       created, created_dump},
      {"GetVideoAuditingJob", "j1", nullptr, "ximo", "GET", "/video/auditing/j1", nullptr,
       "<Response><JobsDetail><JobId>j1</JobId><SnapshotCount>2</SnapshotCount><AudioSection><Url>s</Url><LanguageResults>"
       "<Label>zh</Label><Score>9</Score></LanguageResults></AudioSection></JobsDetail></Response>",
       R"("LanguageResults":[{"Label":"zh","Score":9)"},
      {"PostVideoAuditingCancelJob", "j1", nullptr, "ximo", "POST", "/video/cancel_auditing/j1", nullptr, created, created_dump},
      {"PutAudioAuditingJob", nullptr, R"({"InputUrl":"http://a/b.mp3","Conf":{"Callback":"cb","CallbackType":1}})", "ximo", "POST",
       "/audio/auditing",
       "<Request><Input><Url>http://a/b.mp3</Url></Input><Conf><Callback>cb</Callback><CallbackType>1</CallbackType></Conf></Request>",
       created, created_dump},
      {"GetAudioAuditingJob", "j1", nullptr, "ximo", "GET", "/audio/auditing/j1", nullptr,
       "<Response><JobsDetail><AudioText>hi</AudioText><Section><OffsetTime>3</OffsetTime></Section></JobsDetail></Response>",
       R"("AudioText":"hi")"},
      {"PutTextAuditingJob", nullptr, R"({"InputContent":"aGk=","Conf":{"BizType":"b"}})", "ximo", "POST", "/text/auditing",
       "<Request><Input><Content>aGk=</Content></Input><Conf><BizType>b</BizType></Conf></Request>", created, created_dump},
      {"GetTextAuditingJob", "j1", nullptr, "ximo", "GET", "/text/auditing/j1", nullptr,
       "<Response><JobsDetail><Content>x</Content><SectionCount>1</SectionCount><Section><StartByte>0</StartByte><SpamInfo>"
       "<Keywords>a,b</Keywords><LibResults><LibType>2</LibType></LibResults></SpamInfo></Section></JobsDetail></Response>",
       R"("SpamInfo":{"Code":0,"HitFlag":0,"Score":0,"Count":0,"Keywords":"a,b","LibResults":[{"LibType":2)"},
      {"PutDocumentAuditingJob", nullptr, R"({"InputObject":"a.pdf","InputType":"pdf","Conf":{}})", "ximo", "POST",
       "/document/auditing", "<Request><Input><Object>a.pdf</Object><Type>pdf</Type></Input><Conf></Conf></Request>", created,
       created_dump},
      {"GetDocumentAuditingJob", "j1", nullptr, "ximo", "GET", "/document/auditing/j1", nullptr,
       "<Response><JobsDetail><PageCount>2</PageCount><PageSegment><Results><PageNumber>1</PageNumber></Results></PageSegment>"
       "</JobsDetail></Response>",
       R"("PageSegment":{"Results":[{"Url":"","Text":"","PageNumber":1)"},
      {"PutWebpageAuditingJob", nullptr, R"({"InputUrl":"http://w","Conf":{"ReturnHighlightHtml":true}})", "ximo", "POST",
       "/webpage/auditing",
       "<Request><Input><Url>http://w</Url></Input><Conf><ReturnHighlightHtml>true</ReturnHighlightHtml></Conf></Request>",
       created, created_dump},
      {"GetWebpageAuditingJob", "j1", nullptr, "ximo", "GET", "/webpage/auditing/j1", nullptr,
       "<Response><JobsDetail><HighlightHtml>h</HighlightHtml><TextResults><Results><Text>t</Text></Results></TextResults>"
       "</JobsDetail></Response>",
       R"("TextResults":{"Results":[{"Text":"t")"},
      {"ReportBadcase", nullptr, R"({"ContentType":2,"Text":"t","Label":"Porn","JobId":"j1"})", "ximo", "POST", "/report/badcase",
       "<Request><ContentType>2</ContentType><Text>t</Text><Label>Porn</Label><JobId>j1</JobId></Request>",
       "<Response><RequestId>r9</RequestId></Response>", R"("RequestId":"r9")"},
      {"PutVirusDetectJob", nullptr, R"({"InputObject":"a.exe","Conf":{"DetectType":"Virus"}})", "ximo", "POST", "/virus/detect",
       "<Request><Input><Object>a.exe</Object></Input><Conf><DetectType>Virus</DetectType></Conf></Request>", created,
       created_dump},
      {"GetVirusDetectJob", "j1", nullptr, "ximo", "GET", "/virus/detect/j1", nullptr,
       "<Response><JobsDetail><Suggestion>block</Suggestion><DetectDetail><Result><FileName>a</FileName><VirusName>v</VirusName>"
       "</Result></DetectDetail></JobsDetail></Response>",
       R"("DetectDetail":{"Result":[{"FileName":"a","VirusName":"v"}]})"},
  };
  // Catches a row lost in editing; raise the number whenever an operation is added to the table.
  ASSERT_EQ(std::size(cases), 18u);
  for (const AuditRowCase& c : cases) {
    // The journal would otherwise keep the requests of earlier rows, and the check below could not
    // tell that this row sent exactly its own.
    ops_.server->ClearJournal();
    Answer(c.method, c.answer);
    std::shared_ptr<void> result;
    auto res = CallRow(std::string("Ximo.") + c.op, c.arg, c.fill, result);
    // An ASSERT leaves the whole test, so a failed call here also skips the remaining rows. The
    // dump check at the end of the loop is an EXPECT and lets later rows run.
    ASSERT_TRUE(res) << c.op << ": " << res.error().Text();
    ASSERT_TRUE(result) << c.op;
    ExpectSent(Journal(), c.op, c.listener, c.method, c.target, c.body);
    // The result pointer carries no type, so the descriptor must come from the same row that
    // filled it. Another row's descriptor would read the object with the wrong layout.
    const std::string dump = rec::Dump(*FindOp(std::string("Ximo.") + c.op)->resultRecord, result.get());
    EXPECT_NE(dump.find(c.dumped), std::string::npos) << c.op << ": " << dump;
  }
}

// The journal is not cleared between these calls, so the indexes checked at the end follow call
// order: 0 and 1 are the recognitions, 2 and 3 the text job lookups, 4 the cancel. A call inserted
// in between shifts them.
TEST_F(XimoAuditTest, MethodsAreTheRowsWithTheirOwnRules) {
  const std::string recognized = "<RecognitionResult><Label>Normal</Label></RecognitionResult>";
  // The second text changes nothing: both ask the same target.
  for (const char* unused : {"x", "y"}) {
    Answer("GET", recognized);
    auto r = client().Ximo.ImageRecognition(nullptr, "k", unused);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Result.Label, "Normal");
  }
  // An empty id still asks the collection with its trailing "/"; an id cannot leave its path.
  Answer("GET", "<Response/>");
  // A root element with no children must still count as a successful answer.
  ASSERT_TRUE(client().Ximo.GetTextAuditingJob(nullptr, ""));
  Answer("GET", "<Response/>");
  ASSERT_TRUE(client().Ximo.GetTextAuditingJob(nullptr, "../a?b"));
  // Cancelling is a POST without a body; its answer has the creation answer's shape.
  Answer("POST", "<Response><JobsDetail><JobId>j1</JobId><State>Cancelled</State></JobsDetail></Response>");
  auto cancelled = client().Ximo.PostVideoAuditingCancelJob(nullptr, "j1");
  ASSERT_TRUE(cancelled) << cancelled.error().Text();
  ASSERT_TRUE(cancelled->Result.JobsDetail);
  EXPECT_EQ(cancelled->Result.JobsDetail->State, "Cancelled");

  const auto j = Journal();
  // Two recognitions, two lookups and one cancel make five. It is an ASSERT because the lines
  // below index up to 4.
  ASSERT_EQ(j.size(), 5u);
  EXPECT_EQ(j[0].target, "/k?ximo-process=sensitive-content-recognition");
  EXPECT_EQ(j[1].target, j[0].target);
  EXPECT_EQ(j[0].listener, "");
  EXPECT_EQ(j[2].target, "/text/auditing/");
  // The slash and the question mark of "../a?b" are escaped, so the id stays one path segment and
  // starts no query; the dots go out unchanged.
  EXPECT_EQ(j[3].target, "/text/auditing/..%2Fa%3Fb");
  EXPECT_EQ(j[4].method, "POST");
  EXPECT_EQ(j[4].target, "/video/cancel_auditing/j1");
  // The length is stated explicitly as zero, not left out, even though there is no document.
  EXPECT_EQ(j[4].Header("Content-Length"), "0");
  EXPECT_EQ(j[4].body_length, 0u);
}

// One failing call proves both rules, since the journal keeps the request even when the answer is
// an error.
TEST_F(XimoAuditTest, OneAttemptAndNoEmptyInput) {
  // Armed before the call so that the POST meets the 503; no normal answer is queued.
  ASSERT_TRUE(ops_.server->AddFault(testutil::StatusFault("POST", 3, 503)));
  PutVideoAuditingJobOptions opt;
  // The only option set. The input members keep their defaults, which the body check at the end
  // relies on.
  opt.Conf.DetectType = "Porn";
  auto r = client().Ximo.PutVideoAuditingJob(nullptr, &opt);
  ASSERT_FALSE(r);
  // A null pointer here would mean the call failed in some other way than by an error answer from
  // the server.
  auto* se = AsErrorResponse(r.error());
  ASSERT_NE(se, nullptr) << r.error().Text();
  const auto j = Journal();
  ASSERT_EQ(j.size(), 1u);  // the 503 is returned without a second attempt
  EXPECT_EQ(j[0].target, "/video/auditing");
  // Without an input object, URL, data id or user record there is no Input element at all.
  EXPECT_EQ(j[0].body, "<Request><Conf><DetectType>Porn</DetectType></Conf></Request>");
}

// Needs no server: the records are read, written and dumped directly through their descriptors.
TEST(XimoAuditRecordsTest, VideoResultDecodesCompletelyAndKeysAreMasked) {
  // A template with two %d marks, the first in Url and the second in SnapshotTime. They are filled
  // by text replacement, not by a printf call.
  const std::string snapshot =
      "<Snapshot><Url>u%d</Url><SnapshotTime>%d</SnapshotTime><Result>1</Result><PornInfo><HitFlag>1</HitFlag>"
      "<OcrResults><Text>t</Text><Keywords>k1</Keywords><Keywords>k2</Keywords><Location><X>1.5</X><Y>2</Y>"
      "<Rotate>-0.5</Rotate></Location></OcrResults><LibResults><ImageId>i</ImageId><Score>7</Score><TextLibResult>"
      "<LibType>1</LibType><LibName>n</LibName></TextLibResult></LibResults></PornInfo></Snapshot>";
  std::string body = "<Response><RequestId>r</RequestId><JobsDetail><JobId>j1</JobId><State>Success</State>";
  for (int i : {1, 2}) {
    std::string s = snapshot;
    // find returns the first mark still present, so this call fills Url and the next one
    // SnapshotTime. For i = 2 that gives "u2" and 20; swapping the two elements in the template
    // would swap the values.
    s.replace(s.find("%d"), 2, std::to_string(i));
    s.replace(s.find("%d"), 2, std::to_string(i * 10));
    body += s;
  }
  body += "<MaskInfo><RecordInfo><Code>0</Code><Output><Bucket>b</Bucket></Output></RecordInfo></MaskInfo>"
          "<UserInfo><TokenId>tk</TokenId></UserInfo><ForbidState>1</ForbidState></JobsDetail></Response>";
  GetVideoAuditingJobResult r;
  ASSERT_TRUE(rec::ReadXml(Describe(&r), &r, body));
  EXPECT_EQ(r.RequestId, "r");
  ASSERT_TRUE(r.JobsDetail);
  const AuditingJobDetail& d = *r.JobsDetail;
  EXPECT_EQ(d.State, "Success");
  // Repeated Snapshot elements collect into one list. The size is asserted first because the loop
  // indexes it.
  ASSERT_EQ(d.Snapshot.size(), 2u);
  for (int i : {0, 1}) {
    const GetVideoAuditingJobSnapshot& s = d.Snapshot[i];
    // Elements keep document order: index 0 holds "u1" with time 10, index 1 holds "u2" with time
    // 20.
    EXPECT_EQ(s.Url, "u" + std::to_string(i + 1));
    EXPECT_EQ(s.SnapshotTime, (i + 1) * 10);
    EXPECT_EQ(s.Result, 1);
    ASSERT_TRUE(s.PornInfo);
    EXPECT_EQ(s.PornInfo->HitFlag, 1);
    ASSERT_EQ(s.PornInfo->OcrResults.size(), 1u);
    const OcrResult& o = s.PornInfo->OcrResults[0];
    // Each repeated Keywords element becomes one entry. This differs from SpamInfo in the text job
    // row above, where Keywords is a single string and "a,b" stays unsplit.
    EXPECT_EQ(o.Keywords, (std::vector<std::string>{"k1", "k2"}));
    ASSERT_TRUE(o.Location);
    // Exact comparison works because 1.5, 2 and -0.5 have exact binary forms. A value such as 0.1
    // would need more care.
    EXPECT_EQ(o.Location->X, 1.5);
    EXPECT_EQ(o.Location->Y, 2.0);
    EXPECT_EQ(o.Location->Rotate, -0.5);
    ASSERT_EQ(s.PornInfo->LibResults.size(), 1u);
    EXPECT_EQ(s.PornInfo->LibResults[0].Score, 7u);
    EXPECT_EQ(s.PornInfo->LibResults[0].TextLibResult.LibName, "n");
  }
  // The chain stops at the first missing level, so no absent record is followed on the way to
  // Output.
  ASSERT_TRUE(d.MaskInfo && d.MaskInfo->RecordInfo && d.MaskInfo->RecordInfo->Output);
  EXPECT_EQ(d.MaskInfo->RecordInfo->Output->Bucket, "b");
  ASSERT_TRUE(d.UserInfo);
  EXPECT_EQ(d.UserInfo->TokenId, "tk");
  EXPECT_EQ(d.ForbidState, 1);

  // The key material of an encrypted video is sent, but never printed.
  PutVideoAuditingJobOptions opt;
  // Encryption is absent by default and has to be created before its members can be set.
  opt.Encryption.emplace();
  opt.Encryption->Algorithm = "aes-256-ctr";
  opt.Encryption->Key = "key-material-1";
  opt.Encryption->IV = "iv-material-2";
  auto xml = rec::WriteXml(Describe(&opt), &opt);
  ASSERT_TRUE(xml);
  // The request document must carry both values in clear, with Key directly before IV.
  EXPECT_NE(xml->find("<Key>key-material-1</Key><IV>iv-material-2</IV>"), std::string::npos) << *xml;
  const std::string dump = rec::Dump(Describe(&opt), &opt);
  // The search is for the values and not the member names, so the test does not fix what the dump
  // prints in their place.
  EXPECT_EQ(dump.find("key-material-1"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("iv-material-2"), std::string::npos) << dump;
  // Members that are not secret must stay readable. This also keeps the two checks above from
  // passing on an empty dump.
  EXPECT_NE(dump.find("aes-256-ctr"), std::string::npos) << dump;
}

}  // namespace
}  // namespace trelkit
