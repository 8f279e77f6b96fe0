// The media-processing records compared byte for byte with the documents the service expects and
// read back from canned answers; the media templates through the real pipeline, judged from the
// stand-in's journal.
#include "trelkit/ximo_templates.h"

#include <gtest/gtest.h>

#include "trelkit/invoke.h"
#include "trelkit/ops_testing.h"
#include "trelkit/ximo_testing.h"

namespace trelkit {
namespace {

// Turns a failed write into a string beginning with "error: ", so that a case shows the message as
// a plain mismatch instead of dereferencing an empty result.
template <class R>
std::string Xml(const R& r) {
  auto text = rec::WriteXml(Describe(&r), &r);
  return text ? *text : "error: " + text.error().Text();
}

TEST(XimoMediaRecordsTest, GoldenDocuments) {
  Transcode mixes;
  // emplace() returns the new record, so the optional is made present and filled in one step.
  mixes.AudioMix.emplace().AudioSource = "bgm";
  // The two entries set different members. This shows that they become siblings in list order and
  // that the unset members of an entry are dropped.
  mixes.AudioMixArray.resize(2);
  mixes.AudioMixArray[0].AudioSource = "a";
  mixes.AudioMixArray[1].MixMode = "Once";
  // A plain bool has no unset state: off leaves its element out, and on writes "true".
  HlsEncrypt off, on;
  on.IsHlsEncrypt = true;
  PosterProduction poster;
  // The member holds JSON text that is turned into elements while writing, so {"a":1} gives
  // <a>1</a>.
  poster.Info.json = R"({"a":1})";
  PosterProduction nested;
  nested.TemplateId = "p1";
  // One value for four rules: "<" is escaped in text, an array repeats its element (two <Layer>,
  // with X 1 and 2), true becomes the word "true", and a null member disappears.
  nested.Info.json = R"({"Text":"a<b","Layer":[{"X":1},{"X":2}],"On":true,"None":null})";
  Container clip;
  clip.Format = "mp4";
  // Present but empty, in contrast to the plain Container{} below: presence alone writes
  // <ClipConfig>, and its Duration is written even when empty.
  clip.ClipConfig.emplace();

  // Pairs of the text produced and the text wanted. Several default-built records still list
  // certain empty elements, such as the <Codec> of Video, and the cases pin down which ones.
  const std::pair<std::string, std::string> cases[] = {
      {Xml(mixes),
       "<Transcode><AudioMix><AudioSource>bgm</AudioSource></AudioMix><AudioMixArray><AudioSource>a</AudioSource>"
       "</AudioMixArray><AudioMixArray><MixMode>Once</MixMode></AudioMixArray></Transcode>"},
      {Xml(ClipConfig{}), "<ClipConfig><Duration></Duration></ClipConfig>"},
      {Xml(clip), "<Container><Format>mp4</Format><ClipConfig><Duration></Duration></ClipConfig></Container>"},
      {Xml(Container{}), "<Container></Container>"},  // an absent record writes nothing
      {Xml(Video{}), "<Video><Codec></Codec></Video>"},
      {Xml(AudioConfig{}), "<AudioConfig><Codec></Codec><Samplerate></Samplerate><Bitrate></Bitrate><Channels></Channels></AudioConfig>"},
      {Xml(VideoMontageVideo{}),
       "<VideoMontageVideo><Codec></Codec><Width></Width><Height></Height><Fps></Fps><Bitrate></Bitrate><Crf></Crf></VideoMontageVideo>"},
      {Xml(DigitalWatermark{}), "<DigitalWatermark><Message></Message><Type></Type><Version></Version></DigitalWatermark>"},
      {Xml(ExtractDigitalWatermark{}), "<ExtractDigitalWatermark><Type></Type><Version></Version></ExtractDigitalWatermark>"},
      {Xml(VTRVideo{}), "<VTRVideo><Codec></Codec></VTRVideo>"},
      {Xml(LiveTanscodeVideo{}), "<LiveTanscodeVideo><Codec></Codec></LiveTanscodeVideo>"},
      {Xml(off), "<HlsEncrypt></HlsEncrypt>"},
      {Xml(on), "<HlsEncrypt><IsHlsEncrypt>true</IsHlsEncrypt></HlsEncrypt>"},
      {Xml(poster), "<PosterProduction><Info><a>1</a></Info></PosterProduction>"},
      {Xml(PosterProduction{}), "<PosterProduction></PosterProduction>"},
      {Xml(nested),
       "<PosterProduction><TemplateId>p1</TemplateId><Info><Text>a&lt;b</Text><Layer><X>1</X></Layer><Layer><X>2</X></Layer>"
       "<On>true</On></Info></PosterProduction>"},
  };
  // Whole strings are compared, so a changed element order or one extra empty element is a
  // failure.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);

  // Caller data that cannot be an element name fails the writing, nothing is produced.
  for (const char* bad : {R"({"a b":1})", R"({"<x>":1})", "not json"}) {
    // A new record for each input, so that no state carries over from the one before.
    PosterProduction p;
    p.Info.json = bad;
    // The first two inputs are valid JSON whose keys contain a space or angle brackets. The third
    // already fails as JSON.
    EXPECT_FALSE(rec::WriteXml(Describe(&p), &p)) << bad;
  }
}

// A media job's operation as the service answers it: the records' own tables under one root.
struct JobOperation {
  // Optionals let the test tell an element that was read from one that was missing. The types are
  // qualified because the members share their names.
  std::optional<trelkit::Transcode> Transcode;
  std::optional<trelkit::PosterProduction> PosterProduction;
  std::optional<trelkit::SpeechRecognitionResult> SpeechRecognitionResult;
  std::optional<trelkit::QualityEstimate> QualityEstimate;
  std::optional<trelkit::VocalScoreResult> VocalScoreResult;
  std::optional<trelkit::WordsGeneralizeResult> WordsGeneralizeResult;
  std::optional<trelkit::ImageOCRDetection> ImageOCRDetection;
  std::optional<trelkit::LiveTanscode> LiveTanscode;
};
// Written by hand because the struct is local to this test. The array must stand before
// kJobOperation, which refers to it.
const rec::Field kJobOperationFields[] = {
    TK_FIELD(JobOperation, Transcode, "", rec::Kind::Element, rec::kOmit),
    TK_FIELD(JobOperation, PosterProduction, "", rec::Kind::Element, rec::kOmit),
    TK_FIELD(JobOperation, SpeechRecognitionResult, "", rec::Kind::Element, rec::kOmit),
    TK_FIELD(JobOperation, QualityEstimate, "", rec::Kind::Element, rec::kOmit),
    TK_FIELD(JobOperation, VocalScoreResult, "", rec::Kind::Element, rec::kOmit),
    TK_FIELD(JobOperation, WordsGeneralizeResult, "", rec::Kind::Element, rec::kOmit),
    TK_FIELD(JobOperation, ImageOCRDetection, "", rec::Kind::Element, rec::kOmit),
    TK_FIELD(JobOperation, LiveTanscode, "", rec::Kind::Element, rec::kOmit),
};
// The record is called JobOperation, but the root element it expects is <Operation>.
const rec::RecordDesc kJobOperation{"JobOperation", "Operation", kJobOperationFields};

TEST(XimoMediaRecordsTest, AnswersAreRead) {
  // The adjacent literals join into one document. <Unknown>, <Extra> and <Nope/> have no field to
  // go to and sit at different depths, so reading has to skip them wherever they occur, together
  // with their children.
  const std::string answer =
      "<Operation><Unknown><Deep>x</Deep></Unknown>"
      "<Transcode><Container><Format>mp4</Format><Extra>1</Extra></Container><Video><Codec>H.264</Codec><Nope/></Video>"
      "<AudioMixArray><AudioSource>a</AudioSource></AudioMixArray><AudioMixArray><AudioSource>b</AudioSource></AudioMixArray></Transcode>"
      "<PosterProduction><TemplateId>p1</TemplateId><Info><a>1</a></Info></PosterProduction>"
      "<SpeechRecognitionResult><AudioTime>12.5</AudioTime><Result>r1</Result><Result>r2</Result>"
      "<FlashResult><channel_id>1</channel_id><text>hello world</text>"
      "<sentence_list><text>hello</text><start_time>0</start_time><end_time>500</end_time><speaker_id>0</speaker_id>"
      "<word_list><word>hel</word><start_time>0</start_time><end_time>200</end_time></word_list>"
      "<word_list><word>lo</word><start_time>200</start_time><end_time>500</end_time></word_list></sentence_list>"
      "<sentence_list><text>world</text></sentence_list></FlashResult>"
      "<ResultDetail><FinalSentence>hello world</FinalSentence><SpeakerId>0</SpeakerId>"
      "<Words><Word>hello</Word><OffsetStartMs>0</OffsetStartMs></Words><Words><Word>world</Word></Words></ResultDetail>"
      "</SpeechRecognitionResult>"
      "<QualityEstimate><Score>90</Score><VqaPlusResult><NoAudio>true</NoAudio><DetailedResult><Type>Blur</Type>"
      "<Items><Confidence>80</Confidence><StartTimeOffset>1.5</StartTimeOffset><AreaCoordSet>1</AreaCoordSet>"
      "<AreaCoordSet>2</AreaCoordSet><AreaCoordSet>3</AreaCoordSet></Items></DetailedResult></VqaPlusResult></QualityEstimate>"
      "<VocalScoreResult><RhythemScore><TotalScore>3.5</TotalScore><SentenceScores><Score>4</Score></SentenceScores>"
      "</RhythemScore></VocalScoreResult>"
      "<WordsGeneralizeResult><WordsGeneralizeLable><Category>place</Category><Word>park</Word></WordsGeneralizeLable>"
      "</WordsGeneralizeResult>"
      "<ImageOCRDetection><Angel>90</Angel><PdfPageSize>2</PdfPageSize></ImageOCRDetection>"
      "<LiveTanscode><Video><Codec>H.265</Codec></Video></LiveTanscode>"
      "</Operation>";
  JobOperation op;
  // Fatal on failure, since the rest of the test looks at what was read here.
  ASSERT_TRUE(rec::ReadXml(kJobOperation, &op, answer));

  // The optionals are asserted before they are dereferenced. A failed ASSERT leaves the test
  // function, so the lines below never touch an empty one.
  ASSERT_TRUE(op.Transcode && op.Transcode->Container && op.Transcode->Video);
  EXPECT_EQ(op.Transcode->Container->Format, "mp4");
  EXPECT_EQ(op.Transcode->Video->Codec, "H.264");
  // The size is asserted first, which keeps the index on the next line in range.
  ASSERT_EQ(op.Transcode->AudioMixArray.size(), 2u);
  EXPECT_EQ(op.Transcode->AudioMixArray[1].AudioSource, "b");

  ASSERT_TRUE(op.PosterProduction);
  EXPECT_EQ(op.PosterProduction->TemplateId, "p1");
  EXPECT_EQ(op.PosterProduction->Info.json, "");  // a value of any shape is never read

  ASSERT_TRUE(op.SpeechRecognitionResult);
  const SpeechRecognitionResult& s = *op.SpeechRecognitionResult;
  // 12.5 has an exact binary form, so comparing for equality is sound. The same goes for 1.5 and
  // 3.5 further down.
  EXPECT_EQ(s.AudioTime, 12.5);
  // Repeated plain elements gather into one vector in document order.
  EXPECT_EQ(s.Result, (std::vector<std::string>{"r1", "r2"}));
  // The element is <FlashResult> and the member has a longer name. Likewise <channel_id> fills
  // ChannelId and <sentence_list> fills SentenceList, so these checks cover the renaming too.
  ASSERT_TRUE(s.SpeechRecognitionFlashResult);
  EXPECT_EQ(s.SpeechRecognitionFlashResult->ChannelId, 1);
  EXPECT_EQ(s.SpeechRecognitionFlashResult->Text, "hello world");
  // A reference into op, valid as long as op is neither changed nor destroyed.
  const auto& sentences = s.SpeechRecognitionFlashResult->SentenceList;
  ASSERT_EQ(sentences.size(), 2u);
  EXPECT_EQ(sentences[0].Text, "hello");
  // The sentence times and the speaker id are kept as text, unlike ChannelId above, which is a
  // number.
  EXPECT_EQ(sentences[0].EndTime, "500");
  EXPECT_EQ(sentences[0].SpeakerId, "0");
  // Both <word_list> elements stand inside the first <sentence_list>, so they must land in that
  // sentence and not in one list shared by the two.
  ASSERT_EQ(sentences[0].WordList.size(), 2u);
  EXPECT_EQ(sentences[0].WordList[1].Word, "lo");
  EXPECT_EQ(sentences[0].WordList[1].StartTime, "200");
  EXPECT_EQ(sentences[1].Text, "world");
  // Another renamed element: the answer calls it <ResultDetail>.
  ASSERT_TRUE(s.SpeechRecognitionResultDetail);
  EXPECT_EQ(s.SpeechRecognitionResultDetail->FinalSentence, "hello world");
  ASSERT_EQ(s.SpeechRecognitionResultDetail->Words.size(), 2u);
  EXPECT_EQ(s.SpeechRecognitionResultDetail->Words[1].Word, "world");

  ASSERT_TRUE(op.QualityEstimate && op.QualityEstimate->VqaPlusResult);
  const auto& vqa = *op.QualityEstimate->VqaPlusResult;
  // The text "true" is read into a bool.
  EXPECT_TRUE(vqa.NoAudio);
  ASSERT_EQ(vqa.DetailedResult.size(), 1u);
  EXPECT_EQ(vqa.DetailedResult[0].Type, "Blur");
  ASSERT_EQ(vqa.DetailedResult[0].Items.size(), 1u);
  EXPECT_EQ(vqa.DetailedResult[0].Items[0].Confidence, 80);
  // The literal is a float, matching the 1.5 that the answer carries.
  EXPECT_EQ(vqa.DetailedResult[0].Items[0].StartTimeOffset, 1.5f);
  // Three sibling <AreaCoordSet> elements become one vector of numbers, with their order kept.
  EXPECT_EQ(vqa.DetailedResult[0].Items[0].AreaCoordSet, (std::vector<int64_t>{1, 2, 3}));

  // The service's own spellings.
  ASSERT_TRUE(op.VocalScoreResult && op.VocalScoreResult->RhythemScore);
  EXPECT_EQ(op.VocalScoreResult->RhythemScore->TotalScore, 3.5);
  ASSERT_EQ(op.VocalScoreResult->RhythemScore->SentenceScores.size(), 1u);
  ASSERT_TRUE(op.WordsGeneralizeResult);
  ASSERT_EQ(op.WordsGeneralizeResult->WordsGeneralizeLable.size(), 1u);
  EXPECT_EQ(op.WordsGeneralizeResult->WordsGeneralizeLable[0].Word, "park");
  ASSERT_TRUE(op.ImageOCRDetection);
  // Angel stays text although it looks like a number, while PdfPageSize on the next line is
  // converted.
  EXPECT_EQ(op.ImageOCRDetection->Angel, "90");
  EXPECT_EQ(op.ImageOCRDetection->PdfPageSize, 2);
  ASSERT_TRUE(op.LiveTanscode && op.LiveTanscode->Video);
  EXPECT_EQ(op.LiveTanscode->Video->Codec, "H.265");

  // A number that is not one fails the reading with the element's name.
  JobOperation bad;
  // Read into a new record, so the values from the good answer play no part. "x" stands where
  // PdfPageSize needs a number.
  auto st = rec::ReadXml(kJobOperation, &bad, "<Operation><ImageOCRDetection><PdfPageSize>x</PdfPageSize></ImageOCRDetection></Operation>");
  ASSERT_FALSE(st);
  // The check asks just for the element's name in the message and leaves the wording free. The
  // full text is printed on failure.
  EXPECT_NE(st.error().Text().find("PdfPageSize"), std::string::npos) << st.error().Text();
}

// ---- the templates through the pipeline -----------------------------------------------------------

// One template kind: its rows, the request record (keyed by member names), the body after Tag and
// Name, and the kind's member of the Template answered, with what its dump then begins with.
struct KindCase {
  // Sent as the Tag of the request. It is caller data, and the code does not derive it from the
  // kind.
  const char* tag;
  // The middle of the row names: "MediaSnapshot" leads to "Ximo.CreateMediaSnapshotTemplate" and
  // "Ximo.UpdateMediaSnapshotTemplate".
  const char* kind;
  // Must be a JSON object with at least one member, because the text inserted after its opening
  // brace ends with a comma.
  const char* fill;
  // Stands in the order of the record tables, which may differ from that of fill:
  // SpeechRecognition is filled with EngineModelType first but writes ChannelNum first.
  const char* params;
  // Used both as the element name in the answer and as the key looked for in the dump.
  const char* member;
  const char* returned;
  // A prefix with its outer braces left open, so it matches whatever else the dump prints after
  // it.
  const char* dumped;
};

class XimoTemplatesTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the server, its journal and the client are
  // not shared between tests.
  void SetUp() override {
    ::testing_vabo::Options o;
    o.listeners = {"ximo"};
    ops_ = testutil::StartOps(std::move(o));
    // A fatal failure in SetUp keeps the test body from running. It is needed before the next
    // line, which dereferences the server.
    ASSERT_TRUE(ops_.server);
    // Points the client's endpoint for these operations at the test server, so the requests travel
    // the same path as real ones.
    ops_.client->BaseURL.XimoURL = *Url::Parse(ops_.server->Endpoint("ximo"));
    // Allows retries on the client, which gives the journal counts their meaning: a row that did
    // not switch retrying off could show up more than once.
    ops_.client->Conf.RetryOpt.Count = 3;
  }
  Client& client() { return *ops_.client; }
  // Returned by value, so it is a snapshot. Requests sent afterwards do not appear in a copy taken
  // earlier.
  std::vector<::testing_vabo::JournalEntry> Journal() { return ops_.server->Journal(); }
  // Prepares the body the server gives to a matching request, so it is called before the request
  // is sent. A failed ASSERT in here leaves just this helper: the test is marked as failed but
  // goes on.
  void Answer(const std::string& method, const std::string& path, const std::string& body) {
    ASSERT_TRUE(ops_.server->AddFault(testutil::BodyFault(method, path, body)));
  }

  testutil::Ops ops_;
};

TEST_F(XimoTemplatesTest, EveryKindCreatesAndUpdatesWithOneBody) {
  // The expected documents are spelled out by hand instead of being taken from the record tables,
  // so a wrong name or order in a table shows up as a difference. The VoiceSeparate case, for
  // example, lists the three empty children that its AudioConfig writes.
  const KindCase cases[] = {
      {"Snapshot", "MediaSnapshot", R"({"Snapshot":{"Mode":"Interval","Count":"3"}})",
       "<Snapshot><Mode>Interval</Mode><Count>3</Count></Snapshot>",
       "Snapshot", "<Mode>Interval</Mode>", R"("Mode":"Interval")"},
      {"Transcode", "MediaTranscode", R"({"Container":{"Format":"mp4"},"Video":{"Codec":"H.264"},"Audio":{"Codec":"aac"},"TimeInterval":{"Start":"0"},"TransConfig":{"IsHdr2Sdr":"false"},"AudioMix":{"AudioSource":"a"},"AudioMixArray":[{"AudioSource":"b"}]})",
       "<Container><Format>mp4</Format></Container><Video><Codec>H.264</Codec></Video><Audio><Codec>aac</Codec></Audio><TimeInterval><Start>0</Start></TimeInterval><TransConfig><IsHdr2Sdr>false</IsHdr2Sdr></TransConfig><AudioMix><AudioSource>a</AudioSource></AudioMix><AudioMixArray><AudioSource>b</AudioSource></AudioMixArray>",
       "TransTpl", "<Container><Format>mp4</Format></Container>", R"("Container":{"Format":"mp4")"},
      {"TranscodePro", "MediaTranscodePro", R"({"Container":{"Format":"mxf"},"Video":{"Codec":"xavc","Profile":"HD_422"},"Audio":{"Codec":"pcm_s24le"},"TimeInterval":{"Duration":"60"},"TransConfig":{"AdjDarMethod":"scale"}})",
       "<Container><Format>mxf</Format></Container><Video><Codec>xavc</Codec><Profile>HD_422</Profile></Video><Audio><Codec>pcm_s24le</Codec></Audio><TimeInterval><Duration>60</Duration></TimeInterval><TransConfig><AdjDarMethod>scale</AdjDarMethod></TransConfig>",
       "TransProTpl", "<Container><Format>mxf</Format></Container>", R"("Container":{"Format":"mxf")"},
      {"Animation", "MediaAnimation", R"({"Container":{"Format":"gif"},"Video":{"Codec":"gif","Fps":"15"},"TimeInterval":{"Start":"1"}})",
       "<Container><Format>gif</Format></Container><Video><Codec>gif</Codec><Fps>15</Fps></Video><TimeInterval><Start>1</Start></TimeInterval>",
       "Animation", "<Container><Format>gif</Format></Container>", R"("Container":{"Format":"gif")"},
      {"Concat", "MediaConcat", R"({"ConcatTemplate":{"ConcatFragment":[{"Url":"u1"},{"Url":"u2"}],"Index":"1"}})",
       "<ConcatTemplate><ConcatFragment><Url>u1</Url></ConcatFragment><ConcatFragment><Url>u2</Url></ConcatFragment><Index>1</Index></ConcatTemplate>",
       "ConcatTemplate", "<ConcatFragment><Url>u1</Url></ConcatFragment>", R"("ConcatFragment":[{"Url":"u1")"},
      {"VideoProcess", "MediaVideoProcess", R"({"ColorEnhance":{"Enable":"true"},"MsSharpen":{"SharpenLevel":"5"}})",
       "<ColorEnhance><Enable>true</Enable></ColorEnhance><MsSharpen><SharpenLevel>5</SharpenLevel></MsSharpen>",
       "VideoProcess", "<ColorEnhance><Enable>true</Enable></ColorEnhance>", R"("ColorEnhance":{"Enable":"true")"},
      {"VideoMontage", "MediaVideoMontage", R"({"Duration":"10","Scene":"Auto","Container":{"Format":"mp4"},"Video":{"Codec":"H.264"},"Audio":{"Codec":"aac"},"AudioMixArray":[{"MixMode":"Once"}]})",
       "<Duration>10</Duration><Scene>Auto</Scene><Container><Format>mp4</Format></Container><Video><Codec>H.264</Codec></Video><Audio><Codec>aac</Codec></Audio><AudioMixArray><MixMode>Once</MixMode></AudioMixArray>",
       "VideoMontage", "<Container><Format>mp4</Format></Container>", R"("Container":{"Format":"mp4")"},
      {"VoiceSeparate", "MediaVoiceSeparate", R"({"AudioMode":"IsAudio","AudioConfig":{"Codec":"mp3"}})",
       "<AudioMode>IsAudio</AudioMode><AudioConfig><Codec>mp3</Codec><Samplerate></Samplerate><Bitrate></Bitrate><Channels></Channels></AudioConfig>",
       "VoiceSeparate", "<AudioMode>IsAudio</AudioMode>", R"("AudioMode":"IsAudio")"},
      {"SuperResolution", "MediaSuperResolution", R"({"Resolution":"sdtohd","EnableScaleUp":"true","Version":"Enhance"})",
       "<Resolution>sdtohd</Resolution><EnableScaleUp>true</EnableScaleUp><Version>Enhance</Version>",
       "SuperResolution", "<Resolution>sdtohd</Resolution>", R"("Resolution":"sdtohd")"},
      {"PicProcess", "MediaPicProcess", R"({"PicProcess":{"IsPicInfo":"true","ProcessRule":"rotate/90"}})",
       "<PicProcess><IsPicInfo>true</IsPicInfo><ProcessRule>rotate/90</ProcessRule></PicProcess>",
       "PicProcess", "<IsPicInfo>true</IsPicInfo>", R"("IsPicInfo":"true")"},
      {"Watermark", "MediaWatermark", R"({"Watermark":{"Type":"Text","Pos":"TopRight","Text":{"FontSize":"12","Text":"hi"}}})",
       "<Watermark><Type>Text</Type><Pos>TopRight</Pos><Text><FontSize>12</FontSize><Text>hi</Text></Text></Watermark>",
       "Watermark", "<Type>Text</Type>", R"("Type":"Text")"},
      {"Tts", "MediaTts", R"({"Mode":"Sync","Codec":"pcm","VoiceType":"1","Volume":"0","Speed":"100","Emotion":"happy"})",
       "<Mode>Sync</Mode><Codec>pcm</Codec><VoiceType>1</VoiceType><Volume>0</Volume><Speed>100</Speed><Emotion>happy</Emotion>",
       "TtsTpl", "<Mode>Sync</Mode>", R"("Mode":"Sync")"},
      {"SmartCover", "MediaSmartCover", R"({"SmartCover":{"Format":"jpg","Count":"3"}})",
       "<SmartCover><Format>jpg</Format><Count>3</Count></SmartCover>",
       "SmartCover", "<Format>jpg</Format>", R"("Format":"jpg")"},
      {"SpeechRecognition", "MediaSpeechRecognition", R"({"SpeechRecognition":{"EngineModelType":"16k","ChannelNum":"1"}})",
       "<SpeechRecognition><ChannelNum>1</ChannelNum><EngineModelType>16k</EngineModelType></SpeechRecognition>",
       "SpeechRecognition", "<ChannelNum>1</ChannelNum>", R"("ChannelNum":"1")"},
      {"NoiseReduction", "NoiseReduction", R"({"NoiseReduction":{"Format":"wav","Samplerate":"16000"}})",
       "<NoiseReduction><Format>wav</Format><Samplerate>16000</Samplerate></NoiseReduction>",
       "NoiseReduction", "<Format>wav</Format>", R"("Format":"wav")"},
      {"VideoEnhance", "VideoEnhance", R"({"VideoEnhance":{"Transcode":{"Container":{"Format":"mp4"}},"FrameEnhance":{"FrameDoubling":"true"}}})",
       "<VideoEnhance><Transcode><Container><Format>mp4</Format></Container></Transcode><FrameEnhance><FrameDoubling>true</FrameDoubling></FrameEnhance></VideoEnhance>",
       "VideoEnhance", "<Transcode><Container><Format>mp4</Format></Container></Transcode>", R"("Transcode":{"Container":{"Format":"mp4")"},
      {"VideoTargetRec", "VideoTargetRec", R"({"VideoTargetRec":{"Body":"true","Car":"false","TransTpl":{"Video":{"Codec":"H.264"}}}})",
       "<VideoTargetRec><Body>true</Body><Car>false</Car><TransTpl><Video><Codec>H.264</Codec></Video></TransTpl></VideoTargetRec>",
       "VideoTargetRec", "<Body>true</Body>", R"("Body":"true")"},
      {"OCR", "OCR", R"({"ImageOCR":{"Type":"general","LanguageType":"zh"}})",
       "<ImageOCR><Type>general</Type><LanguageType>zh</LanguageType></ImageOCR>",
       "ImageOCR", "<Type>general</Type>", R"("Type":"general")"},
  };
  ASSERT_EQ(std::size(cases), 18u);  // one pair of rows per kind
  rec::JsonMode names;
  // Makes the JSON keys the C++ member names, which is how the fill texts are written.
  names.memberNames = true;
  // Declared outside the loop because the path of the arguments is a view over this array.
  const std::string_view id[] = {"t1"};
  for (const KindCase& c : cases) {
    // Empties the journal, so that entries 0 and 1 belong to this kind.
    ops_.server->ClearJournal();
    // Rows are found by facade, a dot and the operation name. This lets one loop drive the
    // eighteen kinds without naming their methods.
    const OpDef* create = FindOp(std::string("Ximo.Create") + c.kind + "Template");
    const OpDef* update = FindOp(std::string("Ximo.Update") + c.kind + "Template");
    // Compares the table pointers, so create and update must share one table and not two equal
    // ones. The null check comes first because two missing tables would compare equal too.
    ASSERT_TRUE(create && update && create->bodyRecord && create->bodyRecord == update->bodyRecord) << c.kind;
    // Every request record begins with Tag and Name; the caller fills them.
    std::string fill = c.fill;
    // Inserts after the opening brace: {"Snapshot":{...}} becomes
    // {"Tag":"Snapshot","Name":"n","Snapshot":{...}}.
    fill.insert(1, std::string(R"("Tag":")") + c.tag + R"(","Name":"n",)");
    // The table makes the record it describes, so the test needs no type name. The
    // shared_ptr<void> still destroys it correctly, because the deleter is kept with it.
    std::shared_ptr<void> opts = create->bodyRecord->make();
    // The record has to be read with the same table that made it, as the untyped pointer carries
    // no type to check against.
    ASSERT_TRUE(rec::ReadJson(*create->bodyRecord, opts.get(), fill, names)) << c.kind;
    const std::string body = std::string("<Request><Tag>") + c.tag + "</Tag><Name>n</Name>" + c.params + "</Request>";
    // The <Code> value "c" differs from the tags sent, so finding it in Template::Tag proves that
    // it came from the answer. The trailing <Unknown> must be skipped.
    const std::string answer = std::string("<Response><RequestId>r</RequestId><Template><TemplateId>t1</TemplateId><Code>c</Code>") +
                               "<Name>n</Name><" + c.member + ">" + c.returned + "</" + c.member + "><Unknown>1</Unknown></Template></Response>";
    InvokeArgs a;
    // A raw pointer: opts must outlive both calls that use these arguments.
    a.body = opts.get();
    Answer("POST", "/template", answer);
    auto created = invokeFor<CreateMediaTemplateResult>(client(), nullptr, *create, a);
    ASSERT_TRUE(created) << c.kind << ": " << created.error().Text();
    // Set only after the create, whose path has no place for an id. The body is left as it is, so
    // the update sends the same record.
    a.path = id;
    Answer("PUT", "/template/t1", answer);
    auto updated = invokeFor<CreateMediaTemplateResult>(client(), nullptr, *update, a);
    ASSERT_TRUE(updated) << c.kind << ": " << updated.error().Text();

    const auto j = Journal();
    // Two requests for two calls: nothing was repeated and nothing extra was sent.
    ASSERT_EQ(j.size(), 2u) << c.kind;
    EXPECT_EQ(j[0].method, "POST") << c.kind;
    EXPECT_EQ(j[0].target, "/template") << c.kind;
    // Compared byte for byte, which covers the element order and the absence of unset elements.
    EXPECT_EQ(j[0].body, body) << c.kind;
    EXPECT_EQ(j[1].method, "PUT") << c.kind;
    EXPECT_EQ(j[1].target, "/template/t1") << c.kind;
    // The update is held against the create's body as it was sent, not against a second
    // expectation.
    EXPECT_EQ(j[1].body, j[0].body) << c.kind;
    for (const auto& e : j) {
      EXPECT_EQ(e.listener, "ximo") << c.kind;
      // The journal holds the server's verdict on the signature and, on the next line, on the body
      // digest. "ok" means that the request passed.
      EXPECT_EQ(e.signature, "ok") << c.kind;
      EXPECT_EQ(e.content_md5, "ok") << c.kind;
      EXPECT_EQ(e.Header("Content-Type"), "application/xml") << c.kind;
    }
    // For the Transcode kind this gives "TransTpl":{"Container":{"Format":"mp4", which appears
    // when the parameters were read into the right member.
    const std::string filled = std::string("\"") + c.member + "\":{" + c.dumped;
    // Pointers to both results, so that one set of checks covers the create and the update answer.
    for (const auto* r : {&*created, &*updated}) {
      EXPECT_EQ(r->Result.RequestId, "r") << c.kind;
      ASSERT_TRUE(r->Result.Template) << c.kind;
      EXPECT_EQ(r->Result.Template->TemplateId, "t1") << c.kind;
      EXPECT_EQ(r->Result.Template->Tag, "c") << c.kind;
      // Searching the dumped text avoids a separate typed check for each kind's member.
      const std::string dump = rec::Dump(Describe(&*r->Result.Template), &*r->Result.Template);
      EXPECT_NE(dump.find(filled), std::string::npos) << c.kind << ": " << dump;
    }
  }

  // The methods are the rows.
  CreateMediaSnapshotTemplateOptions snap;
  // Name is left empty on purpose: the body expected below has no <Name>.
  snap.Tag = "Snapshot";
  snap.Snapshot.emplace().Mode = "Interval";
  // The loop's last kind left two entries behind, which would shift the indexes used below.
  ops_.server->ClearJournal();
  // The id t2 differs from the t1 of the loop, so an answer left over from there would be noticed.
  Answer("POST", "/template", "<Response><Template><TemplateId>t2</TemplateId></Template></Response>");
  auto made = client().Ximo.CreateMediaSnapshotTemplate(nullptr, &snap);
  ASSERT_TRUE(made) << made.error().Text();
  ASSERT_TRUE(made->Result.Template);
  EXPECT_EQ(made->Result.Template->TemplateId, "t2");
  // An empty root is a valid answer, because none of the result's fields is required.
  Answer("PUT", "/template/t2", "<Response/>");
  ASSERT_TRUE(client().Ximo.UpdateMediaSnapshotTemplate(nullptr, "t2", &snap));
  const auto j = Journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].body, "<Request><Tag>Snapshot</Tag><Snapshot><Mode>Interval</Mode></Snapshot></Request>");
  EXPECT_EQ(j[1].target, "/template/t2");
  EXPECT_EQ(j[1].body, j[0].body);
}

TEST_F(XimoTemplatesTest, ListingAndDeletingPairs) {
  DescribeMediaTemplateOptions media;
  // The comma is there for the query check: it has to arrive as %2C.
  media.Ids = "a,b";
  // PageSize stays 0, so it must be missing from the query.
  media.PageNumber = 2;
  // Filled just like media. As the record types differ, this cannot be a copy, and equal targets
  // then show that the two tables agree.
  DescribeTemplateOptions plain;
  plain.Ids = "a,b";
  plain.PageNumber = 2;
  // The templates carry different fields, so a value that slipped from one entry to the next would
  // show. The list follows TotalCount here although it comes first in the table: reading does not
  // depend on the order.
  const std::string list =
      "<Response><RequestId>r</RequestId><TotalCount>3</TotalCount><TemplateList><TemplateId>t1</TemplateId><Code>a</Code></TemplateList>"
      "<TemplateList><TemplateId>t2</TemplateId><Category>Custom</Category></TemplateList>"
      "<TemplateList><TemplateId>t3</TemplateId><TtsTpl><Mode>Sync</Mode></TtsTpl></TemplateList></Response>";
  // The star lets one pattern serve the requests with a query as well as the later one without.
  Answer("GET", "/template*", list);
  auto m = client().Ximo.DescribeMediaTemplate(nullptr, &media);
  ASSERT_TRUE(m) << m.error().Text();
  Answer("GET", "/template*", list);
  auto p = client().Ximo.DescribeTemplate(nullptr, &plain);
  ASSERT_TRUE(p) << p.error().Text();
  Answer("GET", "/template*", "<Response/>");
  ASSERT_TRUE(client().Ximo.DescribeTemplate(nullptr));  // no options, no query

  // The loop variable hides the answer string of the same name. Both results go through the same
  // checks.
  for (const auto* list : {&m->Result.TemplateList, &p->Result.TemplateList}) {
    const std::vector<Template>& l = *list;
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0].TemplateId, "t1");
    // Comes from <Code>, as in the create answers.
    EXPECT_EQ(l[0].Tag, "a");
    EXPECT_EQ(l[1].TemplateId, "t2");
    EXPECT_EQ(l[1].Category, "Custom");
    EXPECT_EQ(l[2].TemplateId, "t3");
    ASSERT_TRUE(l[2].TtsTpl);
    EXPECT_EQ(l[2].TtsTpl->Mode, "Sync");
  }
  // Taken from its own element and not from the length of the list.
  EXPECT_EQ(m->Result.TotalCount, 3);
  EXPECT_EQ(p->Result.TotalCount, 3);

  // The delete results take whatever root the answer has.
  const std::string deleted = "<DeleteResult><RequestId>r</RequestId><TemplateId>t1</TemplateId></DeleteResult>";
  // The two deletes are answered under different roots, <DeleteResult> here and <Response> below,
  // and both must be read.
  Answer("DELETE", "/template/t1", deleted);
  auto dm = client().Ximo.DeleteMediaTemplate(nullptr, "t1");
  ASSERT_TRUE(dm) << dm.error().Text();
  EXPECT_EQ(dm->Result.TemplateId, "t1");
  Answer("DELETE", "/template/t1", "<Response><TemplateId>t1</TemplateId></Response>");
  auto dp = client().Ximo.DeleteTemplate(nullptr, "t1");
  ASSERT_TRUE(dp) << dp.error().Text();
  EXPECT_EQ(dp->Result.TemplateId, "t1");
  // A result with a root of its own still refuses another one.
  Answer("GET", "/template*", deleted);
  // Reuses the delete answer, whose root is not the <Response> that a listing expects.
  auto wrong = client().Ximo.DescribeTemplate(nullptr, &plain);
  ASSERT_FALSE(wrong);
  // The answer holds no <Response>, so the text found in the message can only be the expected
  // root.
  EXPECT_NE(wrong.error().Text().find("<Response>"), std::string::npos) << wrong.error().Text();

  // Ids go through the id escape; an empty id still addresses "/template/".
  Answer("PUT", "/template/", "<Response/>");
  // Null options mean no body at all, which the Content-Length check below confirms.
  ASSERT_TRUE(client().Ximo.UpdateMediaSnapshotTemplate(nullptr, "", nullptr));
  Answer("DELETE", "/template/*", "<Response/>");
  // The id holds a slash, a question mark and an ampersand, which would alter the path or start a
  // query if sent raw.
  ASSERT_TRUE(client().Ximo.DeleteTemplate(nullptr, "a/b?c&d"));

  const auto j = Journal();
  // Three listings, two deletes, the refused listing, the update and the last delete make eight.
  // The refused one counts because its request was sent and just its answer was rejected.
  ASSERT_EQ(j.size(), 8u);
  // The order follows the options table. Empty strings and the zero PageSize are left out.
  EXPECT_EQ(j[0].target, "/template?ids=a%2Cb&pageNumber=2");
  EXPECT_EQ(j[1].target, j[0].target);
  EXPECT_EQ(j[2].target, "/template");
  for (size_t i : {0, 1, 2}) EXPECT_EQ(j[i].method, "GET");
  for (size_t i : {3, 4}) {
    EXPECT_EQ(j[i].method, "DELETE");
    EXPECT_EQ(j[i].target, "/template/t1");
  }
  // Entry 5 is the refused listing and is passed over here. The loop at the end still checks its
  // listener and signature.
  EXPECT_EQ(j[6].method, "PUT");
  EXPECT_EQ(j[6].target, "/template/");
  EXPECT_EQ(j[6].Header("Content-Length"), "0");
  EXPECT_EQ(j[7].target, "/template/a%2Fb%3Fc%26d");
  // The target keeps the escaped form, while path shows it decoded, so the id comes back exactly
  // as it was given.
  EXPECT_EQ(j[7].path, "/template/a/b?c&d");
  for (const auto& e : j) {
    EXPECT_EQ(e.listener, "ximo") << e.target;
    EXPECT_EQ(e.signature, "ok") << e.target;
  }
}

TEST_F(XimoTemplatesTest, EveryRowIsSentOnce) {
  const auto rows = XimoTemplateOps();
  // Written as a sum to mirror the rows: create and update for eighteen kinds, plus two listings
  // and two deletes. A kind missing from the pointer list is caught here.
  ASSERT_EQ(rows.size(), 18u * 2 + 4);
  // Runs with the retry count of 3 from SetUp, so the rows themselves have to hold the client to a
  // single attempt.
  testutil::ExpectEachRowSentOnce(ops_, rows);
}

}  // namespace
}  // namespace trelkit
