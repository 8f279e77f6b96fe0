// The image operations through the real pipeline, judged from the stand-in's journal: every row's
// listener, method, target and body, its canned answer read into the row's result, and the thin
// wrappers' own rules (uploads, processing downloads, QR codes, files).
#include "trelkit/ximo_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "trelkit/object.h"
#include "trelkit/ximo_testing.h"
#include "trelkit/reader.h"

namespace trelkit {
namespace {

class XimoImageTest : public testutil::XimoFixture {
 protected:
  // The name carries the process id, so that test binaries running at the same time do not write
  // into each other's files. Tests within one process share the name, which works because TearDown
  // removes the directory between them.
  void SetUp() override {
    XimoFixture::SetUp();
    dir_ = std::filesystem::temp_directory_path() / ("ximo-image-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string File(const std::string& name) { return (dir_ / name).string(); }
  // Binary mode keeps the bytes as written. A file that cannot be opened gives an empty string,
  // the same as an empty file, so a test that must tell the two apart asks the filesystem, as the
  // failed QR code case does.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path dir_;
};

// Null and empty text differ here: a null fill or body means that nothing was given or sent, while
// a fill of "{}" passes an options record with its members at their defaults. The AIPicMatting row
// uses that to show which parameters are written even so, such as center-layout=0.
struct ImageRowCase {
  const char* op;
  const char* listener;  // "" for the bucket endpoint
  const char* method;
  const char* target;
  // Keys are the C++ member names, not the wire names: {"Senoise":1} has to come out in the target
  // as denoise=1, so a row also checks the mapping between the two.
  const char* fill;    // the options, body or header record by member names; null: absent
  const char* body;    // the request document; null: none
  const char* answer;  // the canned answer
  // For a decoded answer this is searched for as a substring, so the other members of the dump go
  // unchecked; for a raw body without a record the comparison is exact.
  const char* dumped;  // a part of the decoded result's dump; for a raw answer, the body read
};

// The slash makes the escaping visible: the key has to reach the target as /a%2Fb.jpg, one path
// segment and not two.
constexpr char kImageKey[] = "a/b.jpg";

// Finds the operations by name instead of calling the typed methods, so a row is tested apart from
// the rules a wrapper adds on top. A failed ASSERT ends the whole loop and the rows after it are
// not run; a failed EXPECT lets it go on.
TEST_F(XimoImageTest, EveryRowSendsOneRequestAndReadsItsAnswer) {
  const char* resp = "<Response><RequestId>r1</RequestId></Response>";
  const char* reqid = R"("RequestId":"r1")";
  // Targets spell out the query order as sent: the operation's fixed part comes first and the
  // options follow sorted by name, as in ximo-process=OCR&ispdf=true&type=general for a fill that
  // gives Type before Ispdf. Where ximo-process is itself an options member it is sorted in with
  // the others, so ImageQualityWithOpt has detect-url ahead of it.
  const ImageRowCase cases[] = {
      {"ImageProcess", "", "POST", "/a%2Fb.jpg?image_process", R"({"PicOperations":"{\"is_pic_info\":1}"})", nullptr,
       "<UploadResult><OriginalInfo><Key>a/b.jpg</Key><ImageInfo><Width>4</Width></ImageInfo></OriginalInfo><ProcessResults>"
       "<Object><Key>o1</Key><QRcodeInfo><CodeUrl>u</CodeUrl></QRcodeInfo></Object><Object><Key>o2</Key></Object>"
       "<WatermarkStatusCode>3</WatermarkStatusCode></ProcessResults></UploadResult>",
       R"("ProcessResults":[{"Key":"o1")"},
      {"ImageProcessWithHeader", "", "POST", "/a%2Fb.jpg?image_process", R"({"PicOperations":"{}","XOptionHeader":{"X-Extra":["1"]}})",
       nullptr, "<UploadResult><ProcessResults><Text>t</Text></ProcessResults></UploadResult>", R"("ProcessResultsText":"t")"},
      {"GenerateQRcode", "", "GET", "/?ximo-process=qrcode-generate&mode=1&qrcode-content=hi&width=200",
       R"({"QRcodeContent":"hi","Mode":1,"Width":200})", nullptr,
       "<Response><ResultImage>aGk=</ResultImage></Response>", R"("ResultImage":"aGk=")"},
      {"PutGuetzli", "ximo", "PUT", "/?guetzli", nullptr, nullptr, "", ""},
      {"GetGuetzli", "ximo", "GET", "/?guetzli", nullptr, nullptr, "<GuetzliStatus>on</GuetzliStatus>", R"("GuetzliStatus":"on")"},
      {"DeleteGuetzli", "ximo", "DELETE", "/?guetzli", nullptr, nullptr, "", ""},
      {"AddStyle", "ximo", "PUT", "/?style", R"({"StyleName":"s","StyleBody":"imageMogr2/thumbnail/!50p"})",
       "<AddStyle><StyleName>s</StyleName><StyleBody>imageMogr2/thumbnail/!50p</StyleBody></AddStyle>", "", ""},
      {"GetStyle", "ximo", "GET", "/?style", R"({"StyleName":"s"})", "<GetStyle><StyleName>s</StyleName></GetStyle>",
       "<StyleList><StyleRule><StyleName>s</StyleName><StyleBody>b</StyleBody></StyleRule><StyleRule><StyleName>t</StyleName></StyleRule></StyleList>",
       R"({"StyleName":"t")"},
      {"DeleteStyle", "ximo", "DELETE", "/?style", R"({"StyleName":"s"})", "<DeleteStyle><StyleName>s</StyleName></DeleteStyle>", "", ""},
      {"ImageQuality", "", "GET", "/a%2Fb.jpg?ximo-process=AssessQuality", nullptr, nullptr,
       "<Response><LongImage>true</LongImage><ClarityScore>80</ClarityScore></Response>", R"("LongImage":true)"},
      {"ImageQualityWithOpt", "", "GET", "/a%2Fb.jpg?detect-url=u&ximo-process=AssessQuality",
       R"({"XimoProcess":"AssessQuality","DetectUrl":"u"})", nullptr, "<Response><AestheticScore>7</AestheticScore></Response>",
       R"("AestheticScore":7)"},
      {"OcrRecognition", "", "GET", "/a%2Fb.jpg?ximo-process=OCR&ispdf=true&type=general", R"({"Type":"general","Ispdf":true})", nullptr,
       "<Response><TextDetections><DetectedText>hi</DetectedText><Polygon><X>1</X></Polygon><Words><WordCoordPoint><WordCoordinate>"
       "<X>2</X></WordCoordinate></WordCoordPoint></Words></TextDetections><Angel>1.5</Angel></Response>",
       R"("WordCoordinate":[{"X":2)"},
      {"DetectCar", "", "GET", "/a%2Fb.jpg?ximo-process=DetectCar", nullptr, nullptr,
       "<Response><CarTags><Brand>b</Brand><PlateContent><Plate>p</Plate><PlateLocation><X>3</X></PlateLocation></PlateContent>"
       "</CarTags></Response>",
       R"("PlateLocation":{"X":3)"},
      {"OpenXimoService", "ximo", "PUT", "/", nullptr, nullptr, "", ""},
      {"GetXimoService", "ximo", "GET", "/", nullptr, nullptr, "<XimoStatus>on</XimoStatus>", R"("XimoStatus":"on")"},
      {"CloseXimoService", "ximo", "PUT", "/?unbind", nullptr, nullptr, "", ""},
      {"SetHotLink", "ximo", "PUT", "/?hotlink", R"({"Url":["a.com","b.com"],"Type":"white"})",
       "<Hotlink><Url>a.com</Url><Url>b.com</Url><Type>white</Type></Hotlink>", "", ""},
      {"GetHotLink", "ximo", "GET", "/?hotlink", nullptr, nullptr, "<Hotlink><Status>on</Status><Url>a</Url><Url>b</Url></Hotlink>",
       R"("Url":["a","b"])"},
      {"OpenOriginProtect", "ximo", "PUT", "/?origin-protect", nullptr, nullptr, "", ""},
      {"GetOriginProtect", "ximo", "GET", "/?origin-protect", nullptr, nullptr, "<OriginProtectStatus>off</OriginProtectStatus>",
       R"("OriginProtectStatus":"off")"},
      {"CloseOriginProtect", "ximo", "DELETE", "/?origin-protect", nullptr, nullptr, "", ""},
      {"PicTag", "ximo", "GET", "/a%2Fb.jpg?ximo-process=detect-label", nullptr, nullptr,
       "<RecognitionResult><Labels><Confidence>90</Confidence><Name>cat</Name></Labels></RecognitionResult>", R"("Name":"cat")"},
      {"DetectFace", "", "GET", "/a%2Fb.jpg?ximo-process=DetectFace&max-face-num=2", R"({"MaxFaceNum":2})", nullptr,
       "<Response><FaceInfos><X>1</X><Width>5</Width></FaceInfos></Response>", R"("Width":5)"},
      {"FaceEffect", "", "GET", "/a%2Fb.jpg?ximo-process=face-effect&faceLifting=2&type=face-beautify",
       R"({"Type":"face-beautify","FaceLifting":2})", nullptr, "<Response><ResultMask>m</ResultMask></Response>", R"("ResultMask":"m")"},
      {"EffectPet", "", "GET", "/a%2Fb.jpg?ximo-process=detect-pet", nullptr, nullptr,
       "<Response><ResultInfo><Name>dog</Name><Location><Height>4</Height></Location></ResultInfo></Response>", R"("Height":4)"},
      {"DetectPet", "", "GET", "/a%2Fb.jpg?ximo-process=detect-pet&detect-url=u", R"({"DetectUrl":"u"})", nullptr,
       "<Response><ResultInfo><Score>9</Score></ResultInfo></Response>", R"("Score":9)"},
      {"AILicenseRec", "", "GET", "/a%2Fb.jpg?ximo-process=AILicenseRec&CardType=DriverLicense", R"({"CardType":"DriverLicense"})",
       nullptr, "<Response><IdInfo><Name>n</Name><Location><Point>1,2</Point></Location></IdInfo></Response>", R"("Point":["1,2"])"},
      {"AIObjectDetect", "", "GET", "/a%2Fb.jpg?ximo-process=AIObjectDetect", nullptr, nullptr,
       "<RecognitionResult><DetectMultiObj><Name>car</Name></DetectMultiObj></RecognitionResult>", R"("Name":"car")"},
      {"IdCardOCRWhenCloud", "", "GET", "/a%2Fb.jpg?ximo-process=IDCardOCR&Config=%7B%22CropPortrait%22%3Atrue%7D",
       R"({"Config":{"CropPortrait":true,"CropIdCard":false}})", nullptr,
       "<Response><IdInfo><Name>n</Name></IdInfo><AdvancedInfo><WarnInfos>1</WarnInfos><WarnInfos>2</WarnInfos></AdvancedInfo></Response>",
       R"("WarnInfos":["1","2"])"},
      {"GetLiveCode", "", "GET", "/?ximo-process=GetLiveCode", nullptr, nullptr, "<Response><LiveCode>1234</LiveCode></Response>",
       R"("LiveCode":"1234")"},
      {"GetActionSequence", "", "GET", "/?ximo-process=GetActionSequence", nullptr, nullptr,
       "<Response><ActionSequence>1,2</ActionSequence></Response>", R"("ActionSequence":"1,2")"},
      {"LivenessRecognitionWhenCloud", "", "GET", "/a%2Fb.jpg?ximo-process=LivenessRecognition&BestFrameNum=2&LivenessType=SILENT",
       R"({"LivenessType":"SILENT","BestFrameNum":2})", nullptr,
       "<Response><Sim>0.5</Sim><BestFrameList>f1</BestFrameList></Response>", R"("Sim":0.5)"},
      {"GoodsMatting", "", "GET", "/a%2Fb.jpg?ximo-process=GoodsMatting", nullptr, nullptr, "png-bytes", "png-bytes"},
      {"GoodsMattingWithOpt", "", "GET", "/a%2Fb.jpg?ximo-process=GoodsMatting&center-layout=1", R"({"CenterLayout":"1"})", nullptr,
       "png", "png"},
      {"AIBodyRecognition", "", "GET", "/a%2Fb.jpg?ximo-process=AIBodyRecognition", R"({"XimoProcess":"AIBodyRecognition"})", nullptr,
       "<RecognitionResult><PedestrianInfo><Name>p</Name><Location><Point>1</Point></Location></PedestrianInfo></RecognitionResult>",
       R"("Point":["1"])"},
      {"PutPosterproductionTemplate", "ximo", "POST", "/posterproduction/template", R"({"Input":{"Object":"a.psd"},"Name":"n"})",
       "<Request><Input><Object>a.psd</Object></Input><Name>n</Name></Request>", resp, reqid},
      {"GetPosterproductionTemplate", "ximo", "GET", "/posterproduction/template/t1", nullptr, nullptr, resp, reqid},
      {"GetPosterproductionTemplates", "ximo", "GET", "/posterproduction/template?pageNumber=2&type=Official",
       R"({"PageNumber":2,"Type":"Official"})", nullptr,
       "<Response><TotalCount>3</TotalCount></Response>", R"("TotalCount":"3")"},
      {"GetOriginImage", "ximo", "GET", "/a%2Fb.jpg?ximo-process=originImage", nullptr, nullptr, "orig", "orig"},
      {"GetAIImageColoring", "", "GET", "/a%2Fb.jpg?ximo-process=AIImageColoring", nullptr, nullptr, "c", "c"},
      {"GetAIImageColoringV2", "", "GET", "/a%2Fb.jpg?ximo-process=AIImageColoring&detect-url=u", R"({"DetectUrl":"u"})", nullptr, "c2", "c2"},
      {"GetAISuperResolution", "", "GET", "/a%2Fb.jpg?ximo-process=AISuperResolution", nullptr, nullptr, "s", "s"},
      {"GetAISuperResolutionV2", "", "GET", "/a%2Fb.jpg?ximo-process=AISuperResolution&detect-url=u", R"({"DetectUrl":"u"})", nullptr,
       "s2", "s2"},
      {"GetAIEnhanceImage", "", "GET", "/a%2Fb.jpg?ximo-process=AIEnhanceImage", nullptr, nullptr, "e", "e"},
      {"GetAIEnhanceImageV2", "", "GET", "/a%2Fb.jpg?ximo-process=AIEnhanceImage&denoise=1&sharpen=2",
       R"({"Senoise":1,"Sharpen":2})", nullptr, "e2", "e2"},
      {"GetAIImageCrop", "", "GET", "/a%2Fb.jpg?ximo-process=AIImageCrop&fixed=1&height=2&width=3",
       R"({"Width":3,"Height":2,"Fixed":1})", nullptr, "crop", "crop"},
      {"GetAutoTranslationBlock", "", "GET", "/?ximo-process=AutoTranslationBlock&InputText=hi&TargetLang=en",
       R"({"InputText":"hi","TargetLang":"en"})", nullptr, "<TranslationResult>hello</TranslationResult>",
       R"("TranslationResult":"hello")"},
      {"GetImageRepair", "", "GET", "/a%2Fb.jpg?ximo-process=ImageRepair&MaskPoly=1%2C2", R"({"MaskPoly":"1,2"})", nullptr, "r", "r"},
      {"GetRecognizeLogo", "", "GET", "/a%2Fb.jpg?ximo-process=RecognizeLogo", nullptr, nullptr,
       "<RecognitionResult><Status>0</Status><LogoInfo><Name>l</Name><Sorce>9</Sorce></LogoInfo></RecognitionResult>",
       R"("Sorce":"9")"},
      {"GetAssessQuality", "", "GET", "/a%2Fb.jpg?ximo-process=AssessQuality", nullptr, nullptr,
       "<Response><PureImage>false</PureImage></Response>", R"("PureImage":false)"},
      {"QuvelRefresh", "ximo", "POST", "/a%2Fb.jpg?QuvelRefresh", nullptr, nullptr, "done", "done"},
      {"AIGameRec", "", "GET", "/a%2Fb.jpg?ximo-process=AIGameRec&detect-url=u", R"({"DetectUrl":"u"})", nullptr,
       "<RecognitionResult><GameLabels><GameName>g</GameName></GameLabels></RecognitionResult>", R"("GameName":"g")"},
      {"AIPicMatting", "", "GET", "/a%2Fb.jpg?ximo-process=AIPicMatting&center-layout=0&detect-url=&padding-layout=", "{}", nullptr,
       "m", "m"},
      {"AIPortraitMatting", "", "GET", "/a%2Fb.jpg?ximo-process=AIPortraitMatting&center-layout=1&detect-url=u&padding-layout=",
       R"({"DetectUrl":"u","CenterLayout":1})", nullptr, "pm", "pm"},
      {"AIRecognition", "", "GET", "/a%2Fb.jpg?ximo-process=ai-recognition&detect-type=", "{}", nullptr,
       "<Response><DetectPet><Pets><Location><X>1</X></Location><Name>cat</Name></Pets></DetectPet></Response>",
       R"("Name":"cat")"},
      {"PutImageSlim", "ximo", "PUT", "/?image-slim", R"({"SlimMode":"Auto","Suffixs":{"Suffix":["jpg","png"]}})",
       "<ImageSlim><SlimMode>Auto</SlimMode><Suffixs><Suffix>jpg</Suffix><Suffix>png</Suffix></Suffixs></ImageSlim>", "", ""},
      {"GetImageSlim", "ximo", "GET", "/?image-slim", nullptr, nullptr, "<ImageSlim><Status>on</Status></ImageSlim>",
       R"("Status":"on")"},
      {"DeleteImageSlim", "ximo", "DELETE", "/?image-slim", nullptr, nullptr, "", ""},
      {"DescribeXimoBuckets", "ximo", "GET", "/ximobuckets?pageSize=5&region=r1", R"({"Region":"r1","PageSize":5})", nullptr,
       "<Response><XimoBucketList><BucketName>b</BucketName></XimoBucketList></Response>", R"("BucketName":"b")"},
  };
  // The row count is pinned, so a row lost from the table fails here instead of quietly shrinking
  // the test; adding a row means raising the number.
  ASSERT_EQ(std::size(cases), 59u);
  for (const ImageRowCase& c : cases) {
    ops_.server->ClearJournal();
    // The lookup name is facade and operation joined by a dot, for example Ximo.GetStyle. The row
    // found also steers the checks below, which follow its path, result kind and record table.
    const OpDef* op = FindOp(std::string("Ximo.") + c.op);
    ASSERT_TRUE(op) << c.op;
    // A path that begins with the key placeholder takes the object key. Another path with an
    // argument takes "t1", which gives /posterproduction/template/t1, and a row whose first
    // argument name is empty gets a null argument.
    const bool keyed = std::string_view(op->path).starts_with("<key>");
    const char* arg = op->argNames[0].empty() ? nullptr : keyed ? kImageKey : "t1";
    Answer(c.method, c.answer);
    // Type-erased because the table mixes record types; the row's resultRecord is what tells Dump
    // and ReadXml how to read the memory behind it.
    std::shared_ptr<void> result;
    auto res = CallRow(std::string("Ximo.") + c.op, arg, c.fill, result);
    ASSERT_TRUE(res) << c.op << ": " << res.error().Text();
    const auto j = Journal();
    ExpectSent(j, c.op, c.listener, c.method, c.target, c.body);
    // A raw answer comes back with its body still open, so the test reads it to the end itself.
    // Without a record table the bytes are compared directly; with one they are decoded into
    // result here, so that the dump check below works for such rows as well.
    if (op->result == ResultKind::RawOpen && (*res)->Body) {
      auto all = fennic::ReadAll(*(*res)->Body);
      ASSERT_TRUE(all) << c.op;
      if (!op->resultRecord) EXPECT_EQ(*all, c.dumped) << c.op;
      if (op->resultRecord) ASSERT_TRUE(rec::ReadXml(*op->resultRecord, result.get(), *all)) << c.op;
    }
    if (op->resultRecord) {
      const std::string dump = rec::Dump(*op->resultRecord, result.get());
      EXPECT_NE(dump.find(c.dumped), std::string::npos) << c.op << ": " << dump;
    }
    // The extra header came from XOptionHeader in the fill. ExpectSent is given no expectation for
    // it, so it is checked on its own.
    if (std::string_view(c.op) == "ImageProcessWithHeader") EXPECT_EQ(j[0].Header("X-Extra"), "1");
  }
}

// Covers what a null options pointer sends, and that methods which fix a parameter themselves
// leave the caller's record as it was. The five calls share one journal, read once at the end, so
// an index there is the call's position in this test.
TEST_F(XimoImageTest, ProcessingHeaderAndOptionsStayTheCallers) {
  PicOperations pic;
  pic.IsPicInfo = 1;
  // The rules key is written even when there are none, and as null, not as []. Further down, a
  // rule with just a FileId still writes its rule text as an empty string.
  EXPECT_EQ(EncodePicOperations(&pic), R"({"is_pic_info":1,"rules":null})");
  EXPECT_EQ(EncodePicOperations(nullptr), "");
  pic.Rules.resize(1);
  pic.Rules[0].FileId = "f";
  EXPECT_EQ(EncodePicOperations(&pic), R"({"is_pic_info":1,"rules":[{"fileid":"f","rule":""}]})");

  Answer("POST", "<UploadResult/>");
  ASSERT_TRUE(client().Ximo.ImageProcess(nullptr, kImageKey, nullptr));
  Answer("POST", "<UploadResult/>");
  ASSERT_TRUE(client().Ximo.ImageProcess(nullptr, kImageKey, &pic));
  ImageQualityOptions q;
  // The caller's value must lose on the wire and survive in the record: the target below carries
  // AssessQuality while q still says "mine". A method that wrote its own value into q would pass
  // the check on the target and fail the one on q.
  q.XimoProcess = "mine";
  Answer("GET", "<Response/>");
  ASSERT_TRUE(client().Ximo.ImageQualityWithOpt(nullptr, kImageKey, q));
  EXPECT_EQ(q.XimoProcess, "mine");
  AIBodyRecognitionOptions b;
  Answer("GET", "<RecognitionResult/>");
  ASSERT_TRUE(client().Ximo.AIBodyRecognition(nullptr, kImageKey, b));
  EXPECT_EQ(b.XimoProcess, "");
  Answer("GET", "<Response/>");
  IdCardOCROptions id;
  // Just the member set here ends up in the Config parameter. {"CropPortrait":true} becomes
  // %7B%22CropPortrait%22%3Atrue%7D, with braces, quotes and colon escaped so that the JSON stays
  // one query value.
  id.Config.emplace().CropPortrait = true;
  ASSERT_TRUE(client().Ximo.IdCardOCRWhenCloud(nullptr, kImageKey, &id));

  const auto j = Journal();
  ASSERT_EQ(j.size(), 5u);
  EXPECT_EQ(j[0].target, "/a%2Fb.jpg?image_process");
  EXPECT_EQ(j[0].method, "POST");
  // Presence is asserted apart from the value: with null operations the header still goes out,
  // with nothing in it.
  ASSERT_TRUE(j[0].HasHeader("Pic-Operations"));
  EXPECT_EQ(j[0].Header("Pic-Operations"), "");
  EXPECT_EQ(j[0].Header("Content-Length"), "0");
  EXPECT_EQ(j[1].Header("Pic-Operations"), EncodePicOperations(&pic));
  EXPECT_EQ(j[2].target, "/a%2Fb.jpg?ximo-process=AssessQuality");
  EXPECT_EQ(j[3].target, "/a%2Fb.jpg?ximo-process=AIBodyRecognition");
  EXPECT_EQ(j[4].target, "/a%2Fb.jpg?ximo-process=IDCardOCR&Config=%7B%22CropPortrait%22%3Atrue%7D");
}

// Covers the optional version id of the downloads and the QR code readers, then two rules about
// answers: a decoded result that leaves the body readable, and a service error that is not tried
// again.
TEST_F(XimoImageTest, DownloadsAndQRcodes) {
  Answer("GET", "x");
  // The processing text is sent as a parameter name without a value: a/b!c arrives as a%2Fb!c, its
  // slash escaped and its exclamation mark kept, with the version id in front of it.
  auto got = client().Ximo.Get(nullptr, "k", "a/b!c", nullptr, {"v1"});
  ASSERT_TRUE(got) << got.error().Text();
  // At most one version id is accepted; Get and GetQRcode refuse two with the same message.
  auto two = client().Ximo.Get(nullptr, "k", "a/b!c", nullptr, {"v1", "v2"});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Text(), "wrong params");
  auto qr2 = client().Ximo.GetQRcode(nullptr, "k", 1, nullptr, {"v1", "v2"});
  ASSERT_FALSE(qr2);
  EXPECT_EQ(qr2.error().Text(), "wrong params");
  ASSERT_EQ(Journal().size(), 1u);  // the refused calls sent nothing
  EXPECT_EQ(Journal()[0].target, "/k?versionId=v1&a%2Fb!c");
  // A version id cannot add parameters to the signed request.
  Answer("GET", "x");
  // The ampersand and the equals sign must arrive as %26 and %3D inside the versionId value, so
  // that the query has two parameters and not three.
  ASSERT_TRUE(client().Ximo.Get(nullptr, "k", "p", nullptr, {"v1&ximo-process=x"}));
  ASSERT_EQ(Journal().size(), 2u);
  EXPECT_EQ(Journal()[1].target, "/k?versionId=v1%26ximo-process%3Dx&p");

  ops_.server->ClearJournal();
  Answer("GET", "<Response><CodeStatus>1</CodeStatus><QRcodeInfo><CodeUrl>u</CodeUrl></QRcodeInfo></Response>");
  // The number becomes the cover parameter. Zero is sent too: the V2 call below passes 0 and
  // expects cover=0 in its target, not a missing parameter.
  auto qr = client().Ximo.GetQRcode(nullptr, "k", 1);
  ASSERT_TRUE(qr) << qr.error().Text();
  ASSERT_TRUE(qr->Result.QRcodeInfo);
  EXPECT_EQ(qr->Result.QRcodeInfo->CodeUrl, "u");
  Answer("GET", "<Response><QRcodeInfo><CodeUrl>u1</CodeUrl></QRcodeInfo><QRcodeInfo><CodeUrl>u2</CodeUrl></QRcodeInfo></Response>");
  auto qrv2 = client().Ximo.GetQRcodeV2(nullptr, "k", 0, nullptr, {"v9"});
  ASSERT_TRUE(qrv2) << qrv2.error().Text();
  // In the V2 result QRcodeInfo is a list, so two elements give two entries in document order; the
  // first version holds a single optional one.
  ASSERT_EQ(qrv2->Result.QRcodeInfo.size(), 2u);
  EXPECT_EQ(qrv2->Result.QRcodeInfo[1].CodeUrl, "u2");
  auto j = Journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].target, "/k?ximo-process=QRcode&cover=1");
  EXPECT_EQ(j[1].target, "/k?versionId=v9&ximo-process=QRcode&cover=0");

  // The logo is decoded and the body still reads the whole document.
  const std::string logo = "<RecognitionResult><Status>0</Status><LogoInfo><Name>l</Name></LogoInfo></RecognitionResult>";
  Answer("GET", logo);
  auto r = client().Ximo.GetRecognizeLogo(nullptr, "k", nullptr);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Result.LogoInfo.size(), 1u);
  EXPECT_EQ(r->Result.LogoInfo[0].Name, "l");
  ASSERT_TRUE(r->Response && r->Response->Body);
  auto all = fennic::ReadAll(*r->Response->Body);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, logo);

  // A 500 is returned without a second attempt.
  ops_.server->ClearJournal();
  ASSERT_TRUE(ops_.server->AddFault(testutil::StatusFault("GET", 3, 500)));
  auto car = client().Ximo.DetectCar(nullptr, "k");
  ASSERT_FALSE(car);
  // The error must carry the service's answer; a null pointer here would mean a failure of another
  // kind. The journal count after it shows that the first attempt was also the last.
  ASSERT_NE(AsErrorResponse(car.error()), nullptr) << car.error().Text();
  EXPECT_EQ(Journal().size(), 1u);
}

TEST_F(XimoImageTest, FilesWrittenAndUploadsChecked) {
  // The umask is pinned so that the permission check does not depend on the environment. It is put
  // back before the first ASSERT, because a failed ASSERT leaves the function at once and the
  // process-wide mask would stay changed for later tests.
  const mode_t old = ::umask(022);
  Answer("GET", "body-bytes");
  const std::string out = File("got");
  auto got = client().Ximo.GetToFile(nullptr, "k", out, "imageMogr2/thumbnail/10x");
  ::umask(old);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Read(out), "body-bytes");
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // Masking with 0777 drops the file type bits. Under umask 022 a file created with mode 0666
  // would end up as 0644; 0640 means that others get no read access.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  GenerateQRcodeOptions g;
  g.QRcodeContent = "hi";
  Answer("GET", "<Response><ResultImage>aGk=</ResultImage></Response>");
  auto qr = client().Ximo.GenerateQRcodeToFile(nullptr, File("qr"), &g);
  ASSERT_TRUE(qr) << qr.error().Text();
  // The ResultImage text is base64: aGk= stands for the two bytes "hi", so the file holds the
  // decoded picture and not the text of the answer.
  EXPECT_EQ(Read(File("qr")), "hi");
  Answer("GET", "<Response><ResultImage>@@</ResultImage></Response>");
  auto bad = client().Ximo.GenerateQRcodeToFile(nullptr, File("bad"), &g);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("base64"), std::string::npos) << bad.error().Text();
  // A failed decode, here because @ is not in the base64 alphabet, leaves the target file in place
  // with no bytes. That the file exists therefore says nothing about success; the returned result
  // does.
  ASSERT_TRUE(std::filesystem::exists(File("bad")));
  EXPECT_EQ(std::filesystem::file_size(File("bad")), 0u);

  // Uploads: no stream, a missing file, and a wrong CRC from the service.
  ops_.server->ClearJournal();
  // Both mistakes are found locally: a null stream gives a fixed message, a file that cannot be
  // opened gives one that names the path. The empty journal afterwards proves that neither call
  // sent a request.
  auto nil = client().Ximo.Put(nullptr, "k", nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Text(), "reader is nil");
  auto missing = client().Ximo.IdCardOCRWhenUpload(nullptr, "k", File("no-such-file"), nullptr);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("no-such-file"), std::string::npos) << missing.error().Text();
  EXPECT_TRUE(Journal().empty());

  ASSERT_TRUE(ops_.server->AddFault(testutil::CrcFault("PUT")));
  auto put = client().Ximo.Put(nullptr, "k", std::make_shared<StringReader>("hello"));
  // The data does arrive, as the journal's body shows, and the call fails all the same. An error
  // from an upload is thus no proof that nothing was sent.
  ASSERT_FALSE(put);
  EXPECT_NE(put.error().Text().find("crc"), std::string::npos) << put.error().Text();
  ASSERT_EQ(Journal().size(), 1u);
  EXPECT_EQ(Journal()[0].body, "hello");

  // The stand-in stores the upload; its answer is decoded.
  ops_.server->ClearJournal();
  {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the upload opens it. Its four bytes are what Content-Length has to report below.
    std::ofstream(File("card.jpg")) << "card";
  }
  IdCardOCROptions id;
  id.CardSide = "FRONT";
  ObjectPutOptions po;
  // ContentLength stays at its default of 0. A length found here after the call would mean that
  // the method had written the file's size into this record.
  po.ObjectPutHeaderOptions.emplace().ContentType = "image/jpeg";
  auto card = client().Ximo.IdCardOCRWhenUpload(nullptr, "k", File("card.jpg"), &id, &po);
  ASSERT_TRUE(card) << card.error().Text();
  EXPECT_EQ(po.ObjectPutHeaderOptions->ContentLength, 0);  // the caller's options are not changed
  const auto j = Journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].method, "PUT");
  EXPECT_EQ(j[0].target, "/k?ximo-process=IDCardOCR&CardSide=FRONT");
  EXPECT_EQ(j[0].Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(j[0].Header("Content-Length"), "4");
}

// Personal members have to be absent from the error text and yet present in the request itself.
TEST_F(XimoImageTest, SecretQueryMembersAreMaskedInErrors) {
  ASSERT_TRUE(ops_.server->AddFault(testutil::StatusFault("GET", 1, 403)));
  LivenessRecognitionOptions o;
  o.IdCard = "110101";
  o.Name = "somebody";
  o.LivenessType = "SILENT";
  auto r = client().Ximo.LivenessRecognitionWhenCloud(nullptr, "k", &o);
  ASSERT_FALSE(r);
  const std::string text = r.error().Text();
  EXPECT_EQ(text.find("110101"), std::string::npos) << text;
  EXPECT_EQ(text.find("somebody"), std::string::npos) << text;
  ASSERT_EQ(Journal().size(), 1u);
  // Without this check the test would also pass if the values had simply not been sent.
  EXPECT_NE(Journal()[0].target.find("IdCard=110101"), std::string::npos);  // sent as given
}

}  // namespace
}  // namespace trelkit
