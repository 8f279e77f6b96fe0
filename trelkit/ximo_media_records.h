// The records of the data-processing service that describe what a media-processing step does and
// what it produced (transcoding, watermarks, snapshots, montage, speech recognition, fingerprint
// matching and the rest). Jobs carry them in their operation records, templates store them and
// workflow nodes refer to them. They hold only data: the values are the service's vocabulary
// (codec names, sizes and times as text) and the client never interprets them.
//
// Every member is an XML element, written in declaration order under the member name of the
// record that holds it (none has a root of its own). A member marked "?" in its table is left out
// when empty; any other member is always written (an empty text as an empty element, zero as 0),
// except an absent record or an empty list, which write nothing. Members of type Any are written
// from the caller's value (an object as its own elements) and never read from an answer.
//
// The structs below come in the order their members need (a held record before its holder); the
// tables in ximo_media_records.cpp follow the listing order. Spellings such as LiveTanscode,
// WordsGeneralizeResulteLable, RhythemScore and Angel are the service's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "trelkit/record.h"

namespace trelkit {

// Plain value structs that mirror the service's nested elements, followed by one Describe overload
// per struct that gives access to its member table. A member added, moved or renamed here
// therefore needs its table changed as well. A single nested record sits in std::optional and a
// repeated one in std::vector, both owned by value, so copying a record copies its whole tree.
// Test an optional before dereferencing it: an absent record is an ordinary state, and reading
// through an empty optional is undefined.
struct ClipConfig {
  std::string Duration;
};

struct Container {
  std::string Format;
  // The trelkit:: qualification is needed because the member has the same name as its type.
  // Unqualified, the name would change its meaning within the struct, which compilers may reject.
  // The same pattern recurs throughout the records below.
  std::optional<trelkit::ClipConfig> ClipConfig;
};

// Shared by Video and LiveTanscodeVideo, so a change here alters both.
struct VideoColorParam {
  std::string ColorRange;
  std::string ColorSpace;
  std::string ColorTrc;
  std::string ColorPrimaries;
};

// Numbers and flags are held as text, which keeps an unset member (empty) distinct from one set to
// 0 or false.
struct Video {
  std::string Codec;
  // Assign text, not a number: std::string accepts a single character, so Width = 100 compiles and
  // stores the letter d, while Width = "100" stores the digits. The same holds for the other text
  // members that carry sizes, rates or times.
  std::string Width;
  std::string Height;
  std::string Fps;
  std::string Remove;
  std::string Profile;
  std::string Bitrate;
  std::string Crf;
  std::string Gop;
  std::string Preset;
  std::string Bufsize;
  std::string Maxrate;
  std::string HlsTsTime;
  std::string DashSegment;
  std::string Pixfmt;
  std::string LongShortMode;
  std::string Rotate;
  std::string AnimateOnlyKeepKeyFrame;
  std::string AnimateTimeIntervalOfFrame;
  std::string AnimateFramesPerSecond;
  std::string Quality;
  std::string Roi;
  std::string Crop;
  std::string Interlaced;
  std::optional<trelkit::VideoColorParam> ColorParam;
};

// Transcode and Animation hold this as a nested record. Snapshot has a member of the same name
// that is plain text, so the two cannot be exchanged.
struct TimeInterval {
  std::string Start;
  std::string Duration;
};

struct Audio {
  std::string Codec;
  std::string Samplerate;
  std::string Bitrate;
  std::string Channels;
  std::string Remove;
  std::string KeepTwoTracks;
  std::string SwitchTrack;
  std::string SampleFormat;
};

// Shared by TransConfig, Segment and LiveTanscodeTransConfig.
struct HlsEncrypt {
  // A bool has no unset state: false can mean that the caller chose it, that an answer said so, or
  // that nothing was given.
  bool IsHlsEncrypt = false;
  std::string UriKey;
};

// Serves requests and results alike: TransConfig and Segment carry it, and so do the processed
// object in PicProcessResult and the wrapper DocAIGCMetadata.
struct AIGCMetadata {
  std::string Label;
  std::string ContentProducer;
  std::string ProduceID;
  std::string ReservedCode1;
  std::string ContentPropagator;
  std::string PropagateID;
  std::string ReservedCode2;
};

// The switches here are text, unlike the bool in the nested HlsEncrypt. Assigning a C++ true to
// one of them compiles but stores the single character with code 1, so the word itself must be
// given.
struct TransConfig {
  std::string AdjDarMethod;
  std::string IsCheckReso;
  std::string ResoAdjMethod;
  std::string IsCheckVideoBitrate;
  std::string VideoBitrateAdjMethod;
  std::string IsCheckAudioBitrate;
  std::string AudioBitrateAdjMethod;
  std::string DeleteMetadata;
  std::string IsHdr2Sdr;
  std::optional<trelkit::HlsEncrypt> HlsEncrypt;
  std::optional<trelkit::AIGCMetadata> AIGCMetadata;
};

// Each fade has an Enable text and a time text. Nothing in the struct ties them together, so the
// caller has to set both consistently.
struct EffectConfig {
  std::string EnableStartFadein;
  std::string StartFadeinTime;
  std::string EnableEndFadeout;
  std::string EndFadeoutTime;
  std::string EnableBgmFade;
  std::string BgmFadeTime;
};

struct AudioMix {
  std::string AudioSource;
  std::string MixMode;
  std::string Replace;
  std::optional<trelkit::EffectConfig> EffectConfig;
};

// What Transcode and LiveTanscode hold under the member name Subtitle. It is not the Subtitle
// record further down, which describes a subtitle source and its style.
struct TargetSubtitle {
  std::string Remove;
};

// Every part is optional, so a default-made Transcode is an empty shell. It is also reused whole
// inside VideoEnhance.
struct Transcode {
  std::optional<trelkit::Container> Container;
  std::optional<trelkit::Video> Video;
  std::optional<trelkit::TimeInterval> TimeInterval;
  std::optional<trelkit::Audio> Audio;
  std::optional<trelkit::TransConfig> TransConfig;
  std::optional<trelkit::AudioMix> AudioMix;
  // A separate member from AudioMix above, not a view of it: setting one does not fill the other.
  // Each entry is written as its own AudioMixArray element, so two entries give two such elements.
  std::vector<trelkit::AudioMix> AudioMixArray;
  std::optional<trelkit::TargetSubtitle> Subtitle;
};

struct WatermarkSlideConfig {
  std::string SlideMode;
  std::string XSlideSpeed;
  std::string YSlideSpeed;
};

struct Image {
  std::string Url;
  std::string Mode;
  std::string Width;
  std::string Height;
  std::string Transparency;
  std::string Background;
};

struct Text {
  std::string FontSize;
  std::string FontType;
  std::string FontColor;
  std::string Transparency;
  // A data member may have its class's name only while the class declares no constructor. Adding
  // one to Text would stop this line from compiling.
  std::string Text;
};

// Image and Text are independent optionals beside the free-text Type. The struct does not check
// that the part which is filled agrees with Type; that is up to the caller.
struct Watermark {
  std::string Type;
  std::string Pos;
  std::string LocMode;
  std::string Dx;
  std::string Dy;
  std::string StartTime;
  std::string EndTime;
  std::optional<trelkit::WatermarkSlideConfig> SlideConfig;
  std::optional<trelkit::Image> Image;
  std::optional<trelkit::Text> Text;
};

struct ConcatFragment {
  std::string Url;
  std::string Mode;
  std::string StartTime;
  std::string EndTime;
  std::string FragmentIndex;
  std::string Duration;
};

struct SceneChangeInfo {
  std::string Mode;
  std::string Time;
  std::string TransitionType;
};

struct ConcatTemplate {
  // A list despite its singular name: each entry becomes one ConcatFragment element, in vector
  // order. FragmentIndex inside an entry is ordinary text and is not derived from the position.
  std::vector<trelkit::ConcatFragment> ConcatFragment;
  std::optional<trelkit::Audio> Audio;
  std::optional<trelkit::Video> Video;
  std::optional<trelkit::Container> Container;
  std::string Index;
  std::optional<trelkit::AudioMix> AudioMix;
  std::vector<trelkit::AudioMix> AudioMixArray;
  std::optional<trelkit::SceneChangeInfo> SceneChangeInfo;
  std::string DirectConcat;
};

struct SpriteSnapshotConfig {
  std::string CellHeight;
  std::string CellWidth;
  std::string Color;
  std::string Columns;
  std::string Lines;
  std::string Margin;
  std::string Padding;
  std::string ScaleMethod;
};

struct Snapshot {
  std::string Mode;
  std::string Start;
  // Plain text here, not the TimeInterval record with Start and Duration that Transcode and
  // Animation use.
  std::string TimeInterval;
  std::string Count;
  std::string Width;
  std::string Height;
  std::string XimoParam;
  // This and IsCheckBlack are real bools with false as the default, while the neighbouring
  // settings are text. Only the text members can show that they were never set.
  bool IsCheckCount = false;
  bool IsCheckBlack = false;
  std::string BlackLevel;
  std::string PixelBlackThreshold;
  std::string SnapshotOutMode;
  std::optional<trelkit::SpriteSnapshotConfig> SpriteSnapshotConfig;
};

// Has the first four members of Video, its three Animate settings and Quality, in the same
// relative order. It is a type of its own, so a filled Video cannot be assigned to it.
struct AnimationVideo {
  std::string Codec;
  std::string Width;
  std::string Height;
  std::string Fps;
  std::string AnimateOnlyKeepKeyFrame;
  std::string AnimateTimeIntervalOfFrame;
  std::string AnimateFramesPerSecond;
  std::string Quality;
};

struct Animation {
  std::optional<trelkit::Container> Container;
  std::optional<trelkit::AnimationVideo> Video;
  std::optional<trelkit::TimeInterval> TimeInterval;
};

// Holds its own StartTime and EndTime as text instead of a nested TimeInterval, and carries
// encryption and metadata directly, where Transcode keeps them inside TransConfig.
struct Segment {
  std::string Format;
  std::string Duration;
  std::string TranscodeIndex;
  std::optional<trelkit::HlsEncrypt> HlsEncrypt;
  std::string StartTime;
  std::string EndTime;
  std::optional<trelkit::AIGCMetadata> AIGCMetadata;
};

// A subset of Video for montage. A setting such as Gop or Preset has no place here, so converting
// from Video loses it.
struct VideoMontageVideo {
  std::string Codec;
  std::string Width;
  std::string Height;
  std::string Fps;
  std::string Remove;
  std::string Bitrate;
  std::string Crf;
};

struct VideoMontage {
  std::optional<trelkit::Container> Container;
  std::optional<trelkit::VideoMontageVideo> Video;
  std::optional<trelkit::Audio> Audio;
  std::string Duration;
  std::string Scene;
  std::optional<trelkit::AudioMix> AudioMix;
  std::vector<trelkit::AudioMix> AudioMixArray;
};

// The first four members of Audio. Remove, KeepTwoTracks and the others after them are not
// available for voice separation.
struct AudioConfig {
  std::string Codec;
  std::string Samplerate;
  std::string Bitrate;
  std::string Channels;
};

struct VoiceSeparate {
  std::string AudioMode;
  std::optional<trelkit::AudioConfig> AudioConfig;
};

// Shared by VideoProcess and VideoEnhance, as is MsSharpen below.
struct ColorEnhance {
  std::string Enable;
  std::string Contrast;
  std::string Correction;
  std::string Saturation;
};

struct MsSharpen {
  std::string Enable;
  std::string SharpenLevel;
};

struct VideoProcess {
  std::optional<trelkit::ColorEnhance> ColorEnhance;
  std::optional<trelkit::MsSharpen> MsSharpen;
};

struct SDRtoHDR {
  std::string HdrMode;
};

struct SuperResolution {
  std::string Resolution;
  std::string EnableScaleUp;
  std::string Version;
};

struct DigitalWatermark {
  std::string Message;
  std::string Type;
  std::string Version;
};

// DigitalWatermark without Message, which is the part that an extraction does not supply.
struct ExtractDigitalWatermark {
  std::string Type;
  std::string Version;
};

struct VideoTag {
  std::string Scenario;
  std::string Text;
};

// One tag with its confidence. The same record serves the general list as well as the place and
// action lists, so a member added here appears in all three.
struct VideoTagResultStreamDataDataTags {
  std::string Tag;
  std::string TagCls;
  // Starts at 0 so that a default-made record has a defined value. An element missing from an
  // answer therefore looks the same as a reported 0.
  double Confidence = 0;
};

// The order is X1, X2, Y1, Y2, not two corner points. Filling it by position with "1", "5", "2",
// "9" sets X from 1 to 5 and Y from 2 to 9.
struct VideoTagResultStreamDataDataPersonTagsDetailPerSecondBBox {
  std::string X1;
  std::string X2;
  std::string Y1;
  std::string Y2;
};

// Used for a person's DetailPerSecond list and also for Objects in the object tags, despite its
// long name. A change made for one affects the other.
struct VideoTagResultStreamDataDataPersonTagsDetailPerSecond {
  std::string TimeStamp;
  std::string Name;
  double Confidence = 0;
  std::vector<trelkit::VideoTagResultStreamDataDataPersonTagsDetailPerSecondBBox> BBox;
};

struct VideoTagResultStreamDataDataPersonTags {
  std::string Name;
  double Confidence = 0;
  std::string Count;
  std::vector<trelkit::VideoTagResultStreamDataDataPersonTagsDetailPerSecond> DetailPerSecond;
};

struct VideoTagResultStreamDataDataPlaceTags {
  std::vector<trelkit::VideoTagResultStreamDataDataTags> Tags;
  // A list of bare texts: there is no nested record, so each entry is the content of one
  // ClipFrameResult element.
  std::vector<std::string> ClipFrameResult;
  std::string StartTime;
  std::string EndTime;
  std::string StartIndex;
  std::string EndIndex;
};

struct VideoTagResultStreamDataDataActionTags {
  std::vector<trelkit::VideoTagResultStreamDataDataTags> Tags;
  std::string StartTime;
  std::string EndTime;
};

struct VideoTagResultStreamDataDataObjectTags {
  std::vector<trelkit::VideoTagResultStreamDataDataPersonTagsDetailPerSecond> Objects;
  std::string TimeStamp;
};

struct VideoTagResultStreamDataDataLabels {
  std::string First;
  std::string Second;
  double Confidence = 0;
};

// The six lists are independent and any of them may be empty, so test each one before taking its
// first entry.
struct VideoTagResultStreamDataData {
  std::vector<trelkit::VideoTagResultStreamDataDataTags> Tags;
  std::vector<trelkit::VideoTagResultStreamDataDataPersonTags> PersonTags;
  std::vector<trelkit::VideoTagResultStreamDataDataPlaceTags> PlaceTags;
  std::vector<trelkit::VideoTagResultStreamDataDataActionTags> ActionTags;
  std::vector<trelkit::VideoTagResultStreamDataDataObjectTags> ObjectTags;
  std::vector<trelkit::VideoTagResultStreamDataDataLabels> Labels;
};

// SubErrCode and SubErrMsg stand beside the data rather than replacing it, so a StreamData can be
// present while Data is absent.
struct VideoTagResultStreamData {
  std::string SubErrCode;
  std::string SubErrMsg;
  std::optional<trelkit::VideoTagResultStreamDataData> Data;
};

// The tags lie two optionals deep. Test StreamData and then StreamData->Data before reading, for
// example, StreamData->Data->Tags.
struct VideoTagResult {
  std::optional<trelkit::VideoTagResultStreamData> StreamData;
};

struct NodeSmartCover {
  std::string Format;
  std::string Width;
  std::string Height;
  std::string Count;
  std::string DeleteDuplicates;
};

// The offsets are float and hold about seven significant digits, so compare them with a tolerance.
// AreaCoordSet is a flat list of whole numbers whose length the type does not fix; check its size
// before indexing.
struct QualityEstimateVqaPlusResultDetailedResultItems {
  int64_t Confidence = 0;
  float StartTimeOffset = 0;
  float EndTimeOffset = 0;
  std::vector<int64_t> AreaCoordSet;
};

struct QualityEstimateVqaPlusResultDetailedResult {
  std::string Type;
  std::vector<trelkit::QualityEstimateVqaPlusResultDetailedResultItems> Items;
};

struct QualityEstimateVqaPlusResult {
  // False is also the starting value of both flags, so a false here does not prove that the answer
  // contained the element.
  bool NoAudio = false;
  bool NoVideo = false;
  std::vector<trelkit::QualityEstimateVqaPlusResultDetailedResult> DetailedResult;
};

// Score is text and stands apart from the nested VqaPlusResult; either can be filled without the
// other. The settings for this step are in QualityEstimateConfig, not here.
struct QualityEstimate {
  std::string Score;
  std::optional<trelkit::QualityEstimateVqaPlusResult> VqaPlusResult;
};

struct TtsTpl {
  std::string Mode;
  std::string Codec;
  std::string VoiceType;
  std::string Volume;
  std::string Speed;
};

// Only names the input and its kind. The voice settings are in TtsTpl, a record of its own, and
// neither refers to the other.
struct TtsConfig {
  std::string Input;
  std::string InputType;
};

struct Translation {
  std::string Lang;
  std::string Type;
};

struct WordsGeneralize {
  std::string NerMethod;
  std::string SegMethod;
};

struct WordsGeneralizeResulteLable {
  std::string Category;
  std::string Word;
};

struct WordsGeneralizeResulteToken {
  std::string Length;
  std::string Offset;
  std::string Pos;
  std::string Word;
};

// Elements take their names from the members, so an entry is written as WordsGeneralizeLable. The
// longer spelling of the type, with Resulte in it, does not reach the XML. Renaming a type is thus
// a source change only, while renaming a member changes the wire format.
struct WordsGeneralizeResult {
  std::vector<trelkit::WordsGeneralizeResulteLable> WordsGeneralizeLable;
  std::vector<trelkit::WordsGeneralizeResulteToken> WordsGeneralizeToken;
};

struct QualityEstimateConfig {
  std::string Rotate;
  std::string Mode;
};

struct NoiseReduction {
  std::string Format;
  std::string Samplerate;
};

struct SplitVideoParts {
  std::string Mode;
};

// Index is text, so sorting by it as a string puts 10 before 2; convert it first if the order
// matters.
struct SplitVideoInfoResultTimeInfo {
  std::string Index;
  std::string PartBegin;
  std::string PartEnd;
};

struct SplitVideoInfoResult {
  std::vector<trelkit::SplitVideoInfoResultTimeInfo> TimeInfo;
};

struct Subtitle {
  std::string Url;
  std::string Embed;
  std::string FontType;
  std::string FontSize;
  std::string FontColor;
  std::string OutlineColor;
  std::string VMargin;
};

// A wrapper that exists for one more level of nesting: the holder's element contains one Subtitle
// element for each entry.
struct Subtitles {
  std::vector<trelkit::Subtitle> Subtitle;
};

struct FrameEnhance {
  std::string FrameDoubling;
};

// Combines records that also exist as steps of their own. Each part is an independent copy, so
// changing the Transcode here leaves any Transcode it was copied from untouched.
struct VideoEnhance {
  std::optional<trelkit::Transcode> Transcode;
  std::optional<trelkit::SuperResolution> SuperResolution;
  std::optional<trelkit::ColorEnhance> ColorEnhance;
  std::optional<trelkit::MsSharpen> MsSharpen;
  std::optional<trelkit::SDRtoHDR> SDRtoHDR;
  std::optional<trelkit::FrameEnhance> FrameEnhance;
};

// Similar to Video, but Bitrate and Crf come before Width. Members are written in declaration
// order, so do not rearrange them to match Video.
struct VTRVideo {
  std::string Codec;
  std::string Bitrate;
  std::string Crf;
  std::string Width;
  std::string Height;
  std::string Fps;
};

struct VTRTranscode {
  std::optional<trelkit::Container> Container;
  std::optional<trelkit::VTRVideo> Video;
};

struct VideoTargetRec {
  std::string Body;
  std::string Pet;
  std::string Car;
  std::string Face;
  std::string Plate;
  std::string ProcessType;
  // The member is called TransTpl but has the cut-down type VTRTranscode, which offers only a
  // container and a video part.
  std::optional<trelkit::VTRTranscode> TransTpl;
};

// Height comes before Width here, while VideoSynthesisSpliceInfo has Width first. With positional
// values "1", "2", "30", "40" the height is 30 and the width 40.
struct VideoTargetRecLocation {
  std::string X;
  std::string Y;
  std::string Height;
  std::string Width;
};

// One recognised target. The body, pet, car, face and plate results all use it, so they differ
// only in the name of the list that holds it.
struct VideoTargetRecInfo {
  std::string Name;
  std::string Score;
  std::optional<trelkit::VideoTargetRecLocation> Location;
};

// This and the next four records have the same shape and cannot be folded into one, because the
// list's name is the element's name: BodyInfo here, then PetInfo, CarInfo, FaceInfo and PlateInfo.
struct BodyRecognition {
  std::string Time;
  std::string Url;
  std::vector<trelkit::VideoTargetRecInfo> BodyInfo;
};

struct PetRecognition {
  std::string Time;
  std::string Url;
  std::vector<trelkit::VideoTargetRecInfo> PetInfo;
};

struct CarRecognition {
  std::string Time;
  std::string Url;
  std::vector<trelkit::VideoTargetRecInfo> CarInfo;
};

struct FaceRecognition {
  std::string Time;
  std::string Url;
  std::vector<trelkit::VideoTargetRecInfo> FaceInfo;
};

struct LicenseRecognitionResult {
  std::string Time;
  std::string Url;
  std::vector<trelkit::VideoTargetRecInfo> PlateInfo;
};

// Each kind of target has its own list, and each entry carries a Time, a Url and a second list of
// targets. A location is thus reached as BodyRecognition[i].BodyInfo[k].Location, with the
// optional tested last.
struct VideoTargetRecResult {
  std::vector<trelkit::BodyRecognition> BodyRecognition;
  std::vector<trelkit::PetRecognition> PetRecognition;
  std::vector<trelkit::CarRecognition> CarRecognition;
  std::vector<trelkit::FaceRecognition> FaceRecognition;
  std::vector<trelkit::LicenseRecognitionResult> LicenseRecognitionResult;
  std::string Sensitive;
};

// The background colours stand as blue, red, green but the removal colours as red, green, blue.
// The order decides both positional initialisation and the order of the written elements, so use
// member names when filling it.
struct SegmentVideoBody {
  std::string Mode;
  std::string SegmentType;
  std::string BackgroundBlue;
  std::string BackgroundRed;
  std::string BackgroundGreen;
  std::string BackgroundLogoUrl;
  std::string BinaryThreshold;
  std::string RemoveRed;
  std::string RemoveGreen;
  std::string RemoveBlue;
};

struct PicProcess {
  std::string IsPicInfo;
  std::string ProcessRule;
};

struct PicProcessResultUploadResultOriginalInfoImageInfo {
  std::string Format;
  int Width = 0;
  int Height = 0;
  int Quality = 0;
  std::string Ave;
  int Orientation = 0;
};

struct PicProcessResultUploadResultOriginalInfo {
  std::string Key;
  std::string Location;
  // Spelled ETag here and Etag in the processed object below. XML names are case-sensitive and
  // come from the members, so the two spellings must not be unified.
  std::string ETag;
  std::optional<trelkit::PicProcessResultUploadResultOriginalInfoImageInfo> ImageInfo;
};

// The whole numbers start at 0, so a missing Width, Size or Quality reads as 0 and not as an
// error.
struct PicProcessResultUploadResultProcessResultsObject {
  std::string Key;
  std::string Location;
  std::string Format;
  int Width = 0;
  int Height = 0;
  int Size = 0;
  int Quality = 0;
  std::string Etag;
  std::optional<trelkit::AIGCMetadata> AIGCMetadata;
};

struct PicProcessResultUploadResultProcessResults {
  std::optional<trelkit::PicProcessResultUploadResultProcessResultsObject> Object;
};

struct PicProcessResultUploadResult {
  std::optional<trelkit::PicProcessResultUploadResultOriginalInfo> OriginalInfo;
  std::optional<trelkit::PicProcessResultUploadResultProcessResults> ProcessResults;
};

// Three optionals lie between this record and a processed image: UploadResult, ProcessResults and
// Object. Each must be tested in turn before something like
// UploadResult->ProcessResults->Object->Location is read.
struct PicProcessResult {
  std::optional<trelkit::PicProcessResultUploadResult> UploadResult;
};

struct PosterProduction {
  std::string TemplateId;
  // Since it is never filled from an answer, a record that was read and is to be sent back must
  // have Info set again, or it goes out without it.
  Any Info;
};

// Fifteen text settings of one type in a row. Fill them by name, because a positional slip
// compiles and sends a value under the wrong element.
struct SpeechRecognition {
  std::string ChannelNum;
  std::string ConvertNumMode;
  std::string EngineModelType;
  std::string FilterDirty;
  std::string FilterModal;
  std::string ResTextFormat;
  std::string SpeakerDiarization;
  std::string SpeakerNumber;
  std::string FilterPunc;
  std::string OutputFileType;
  std::string FlashAsr;
  std::string Format;
  std::string FirstChannelOnly;
  std::string WordInfo;
  std::string SentenceMaxLength;
};

// One word, despite the name; the list is the WordList vector in the sentence record below.
struct SpeechRecognitionWordList {
  std::string Word;
  std::string StartTime;
  std::string EndTime;
};

struct SpeechRecognitionSentenceList {
  std::string Text;
  std::string StartTime;
  std::string EndTime;
  std::string SpeakerId;
  std::vector<trelkit::SpeechRecognitionWordList> WordList;
};

// Text holds this channel's text as one string and SentenceList the same level in parts, each with
// its own WordList. ChannelId starts at 0, so 0 does not prove that a channel was reported.
struct SpeechRecognitionFlashResult {
  int ChannelId = 0;
  std::string Text;
  std::vector<trelkit::SpeechRecognitionSentenceList> SentenceList;
};

struct SpeechRecognitionWords {
  std::string Word;
  std::string OffsetStartMs;
  std::string OffsetEndMs;
};

// Its words have the type SpeechRecognitionWords, with OffsetStartMs and OffsetEndMs, and not the
// StartTime and EndTime of the flash result's words. Code for one form does not fit the other.
struct SpeechRecognitionResultDetail {
  std::string FinalSentence;
  std::string SliceSentence;
  std::string StartMs;
  std::string EndMs;
  std::string WordsNum;
  std::string SpeechSpeed;
  std::string SpeakerId;
  std::vector<trelkit::SpeechRecognitionWords> Words;
};

// The flash result and the detail are separate optionals with different layouts. Nothing here says
// which of them an answer fills, so a reader has to test both.
struct SpeechRecognitionResult {
  double AudioTime = 0;
  // A list of texts, one per Result element; an answer without any leaves it empty.
  std::vector<std::string> Result;
  std::string ObjectName;
  std::string DetailObjectName;
  std::optional<trelkit::SpeechRecognitionFlashResult> SpeechRecognitionFlashResult;
  std::optional<trelkit::SpeechRecognitionResultDetail> SpeechRecognitionResultDetail;
};

struct SoundHoundResultSongList {
  int64_t Inlier = 0;
  std::string SingerName;
  std::string SongName;
};

// SongList is a single optional record, not a vector, so this type can hold at most one song.
struct SoundHoundResult {
  std::optional<trelkit::SoundHoundResultSongList> SongList;
};

struct FillConcatInput {
  std::string Url;
  std::string FillTime;
};

// The inputs are written in vector order as repeated FillInput elements. RefIndex is text and is
// not checked against the number of inputs.
struct FillConcat {
  std::string Format;
  std::vector<trelkit::FillConcatInput> FillInput;
  std::string RefMode;
  std::string RefIndex;
};

// Positions and sizes are text here, whereas the image text records further down use int64_t for
// theirs.
struct VideoSynthesisSpliceInfo {
  std::string Url;
  std::string X;
  std::string Y;
  std::string Width;
  std::string Height;
};

struct VideoSynthesis {
  std::string KeepAudioTrack;
  std::vector<trelkit::VideoSynthesisSpliceInfo> SpliceInfo;
};

struct DnaConfig {
  std::string RuleType;
  std::string DnaDbId;
  std::string VideoId;
};

// Two pairs of whole numbers, one named Match and one named Src. All four have the same type, so
// swapping the pairs compiles; fill and read them by name.
struct DnaResultMatchDetail {
  int64_t MatchStartTime = 0;
  int64_t MatchEndTime = 0;
  int64_t SrcStartTime = 0;
  int64_t SrcEndTime = 0;
};

struct DnaResultAudio {
  int64_t Similar = 0;
};

// A single optional in DnaResult, while its MatchDetail is a list. Similar appears here and again
// inside Audio; the two are separate values.
struct DnaResultDetection {
  std::string VideoId;
  int64_t Similar = 0;
  int64_t SimilarDuration = 0;
  int64_t Duration = 0;
  std::vector<trelkit::DnaResultMatchDetail> MatchDetail;
  std::optional<trelkit::DnaResultAudio> Audio;
};

struct DnaResult {
  std::string VideoId;
  int64_t Duration = 0;
  std::optional<trelkit::DnaResultDetection> Detection;
};

struct VocalScore {
  std::string StandardObject;
};

struct VocalScoreResultSentenceScores {
  double StartTime = 0;
  double EndTime = 0;
  double Score = 0;
};

// Has the same shape as the rhythm score below and shares its sentence record, but they are
// distinct types: a function that takes one does not accept the other without a template.
struct VocalScoreResultPitchScore {
  double TotalScore = 0;
  std::vector<trelkit::VocalScoreResultSentenceScores> SentenceScores;
};

struct VocalScoreResultRhythemScore {
  double TotalScore = 0;
  std::vector<trelkit::VocalScoreResultSentenceScores> SentenceScores;
};

// Either score may be absent. Test the one that is needed, since an absent score is not the same
// as a TotalScore of 0.
struct VocalScoreResult {
  std::optional<trelkit::VocalScoreResultPitchScore> PitchScore;
  std::optional<trelkit::VocalScoreResultRhythemScore> RhythemScore;
};

struct ImageInspect {
  std::string AutoProcess;
  std::string ProcessType;
};

struct ImageInspectAutoProcessResult {
  std::string Code;
  std::string Message;
};

// The byte positions and sizes start at 0, so a suspicious range of 0 to 0 is also what an
// unfilled record shows. Suspicious itself is text and has to be compared as a word, not tested as
// a bool.
struct ImageInspectProcessResult {
  int64_t PicSize = 0;
  std::string PicType;
  std::string Suspicious;
  int64_t SuspiciousBeginByte = 0;
  int64_t SuspiciousEndByte = 0;
  int64_t SuspiciousSize = 0;
  std::string SuspiciousType;
  std::optional<trelkit::ImageInspectAutoProcessResult> AutoProcessResult;
};

// State, Code and Message belong to the inspection as a whole, while AutoProcessResult inside
// ProcessResult has a Code and Message of its own. Keep the two levels apart when reporting an
// error.
struct ImageInspectResult {
  std::string State;
  std::string Code;
  std::string Message;
  std::string InputObjectName;
  std::string InputObjectUrl;
  std::optional<trelkit::ImageInspectProcessResult> ProcessResult;
};

struct ImageOCRTemplate {
  std::string Type;
  std::string LanguageType;
  std::string IsPdf;
  std::string PdfPageNumber;
  std::string IsWord;
  std::string EnableWordPolygon;
};

struct ImageOCRTextPolygon {
  int64_t X = 0;
  int64_t Y = 0;
};

// Position and size in one record, unlike ImageOCRTextPolygon above, which is a single point and
// needs several entries to outline an area.
struct ImageOCRTextItemPolygon {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Width = 0;
  int64_t Height = 0;
};

struct ImageOCRTextWordsWordCoordPointWordCoordinate {
  int64_t X = 0;
  int64_t Y = 0;
};

// An extra level of grouping between a word and its points. A coordinate is reached as
// WordCoordPoint[i].WordCoordinate[k].X, and both lists may be empty.
struct ImageOCRTextWordsWordCoordPoint {
  std::vector<trelkit::ImageOCRTextWordsWordCoordPointWordCoordinate> WordCoordinate;
};

struct ImageOCRTextWords {
  int64_t Confidence = 0;
  std::string Character;
  std::vector<trelkit::ImageOCRTextWordsWordCoordPoint> WordCoordPoint;
};

// The four corner records are alike, but each is a type with its own Describe, so a pointer to one
// never selects the table of another.
struct ImageOCRTextWordPolygonLeftTop {
  int64_t X = 0;
  int64_t Y = 0;
};

struct ImageOCRTextWordPolygonRightTop {
  int64_t X = 0;
  int64_t Y = 0;
};

struct ImageOCRTextWordPolygonLeftBottom {
  int64_t X = 0;
  int64_t Y = 0;
};

struct ImageOCRTextWordPolygonRightBottom {
  int64_t X = 0;
  int64_t Y = 0;
};

// Each corner is a list, not a single point, so check that it is not empty before taking its first
// entry. The declared order is left top, right top, left bottom, right bottom; joining the points
// in that order crosses the shape instead of following its outline.
struct ImageOCRTextWordPolygon {
  std::vector<trelkit::ImageOCRTextWordPolygonLeftTop> LeftTop;
  std::vector<trelkit::ImageOCRTextWordPolygonRightTop> RightTop;
  std::vector<trelkit::ImageOCRTextWordPolygonLeftBottom> LeftBottom;
  std::vector<trelkit::ImageOCRTextWordPolygonRightBottom> RightBottom;
};

struct ImageOCRTextDetections {
  std::string DetectedText;
  int64_t Confidence = 0;
  std::vector<trelkit::ImageOCRTextPolygon> Polygon;
  std::vector<trelkit::ImageOCRTextItemPolygon> ItemPolygon;
  std::vector<trelkit::ImageOCRTextWords> Words;
  std::vector<trelkit::ImageOCRTextWordPolygon> WordPolygon;
};

// Code, State and Message describe the outcome for one image. An empty TextDetections list does
// not by itself tell a failure from an image without text, so look at them as well.
struct ImageOCRDetection {
  std::string InputObjectName;
  std::string InputObjectUrl;
  std::string ObjectName;
  std::string ObjectUrl;
  std::string Code;
  std::string State;
  std::string Message;
  std::vector<trelkit::ImageOCRTextDetections> TextDetections;
  std::string Language;
  std::string Angel;
  int64_t PdfPageSize = 0;
};

// Leaves out several settings of Video, such as Remove, Preset and Bufsize, and places Crf after
// Maxrate instead of before Gop. Copy between the two member by member, never by position.
struct LiveTanscodeVideo {
  std::string Codec;
  std::string Width;
  std::string Height;
  std::string Fps;
  std::string Profile;
  std::string Bitrate;
  std::string Gop;
  std::string Maxrate;
  std::string Crf;
  std::string Pixfmt;
  std::string LongShortMode;
  std::string Interlaced;
  std::optional<trelkit::VideoColorParam> ColorParam;
};

// Shares only HlsEncrypt with TransConfig; the resolution, bitrate and metadata switches have no
// counterpart here.
struct LiveTanscodeTransConfig {
  std::string InitialClipNum;
  std::string VaboTag;
  std::optional<trelkit::HlsEncrypt> HlsEncrypt;
};

// Container and TargetSubtitle are the records that Transcode uses too, but Video and TransConfig
// have live types behind the same member names.
struct LiveTanscode {
  std::optional<trelkit::Container> Container;
  std::optional<trelkit::LiveTanscodeVideo> Video;
  std::optional<trelkit::LiveTanscodeTransConfig> TransConfig;
  std::optional<trelkit::TargetSubtitle> Subtitle;
};

// A wrapper that adds one level of nesting around the shared metadata record, so that it appears
// as an element inside its holder.
struct DocAIGCMetadata {
  std::optional<trelkit::AIGCMetadata> AIGCMetadata;
};


// The overload is picked at compile time from the pointer's type, so a null pointer cast to const
// Transcode* is enough to select it; a bare nullptr would be ambiguous. Because the functions
// share the records' namespace, an unqualified call from a template elsewhere finds them through
// the argument. Each returns a reference, so the description has to outlive the call.
const rec::RecordDesc& Describe(const Transcode*);
const rec::RecordDesc& Describe(const Watermark*);
const rec::RecordDesc& Describe(const ConcatTemplate*);
const rec::RecordDesc& Describe(const Snapshot*);
const rec::RecordDesc& Describe(const Animation*);
const rec::RecordDesc& Describe(const Segment*);
const rec::RecordDesc& Describe(const VideoMontage*);
const rec::RecordDesc& Describe(const VoiceSeparate*);
const rec::RecordDesc& Describe(const VideoProcess*);
const rec::RecordDesc& Describe(const SDRtoHDR*);
const rec::RecordDesc& Describe(const SuperResolution*);
const rec::RecordDesc& Describe(const DigitalWatermark*);
const rec::RecordDesc& Describe(const ExtractDigitalWatermark*);
const rec::RecordDesc& Describe(const VideoTag*);
const rec::RecordDesc& Describe(const VideoTagResult*);
const rec::RecordDesc& Describe(const NodeSmartCover*);
const rec::RecordDesc& Describe(const QualityEstimate*);
// Nested records need overloads of their own, since each is a separate type. A new struct above
// calls for a declaration here and a definition in the source file; without the latter, code that
// uses it fails at link time.
const rec::RecordDesc& Describe(const QualityEstimateVqaPlusResultDetailedResultItems*);
const rec::RecordDesc& Describe(const QualityEstimateVqaPlusResultDetailedResult*);
const rec::RecordDesc& Describe(const QualityEstimateVqaPlusResult*);
const rec::RecordDesc& Describe(const TtsTpl*);
const rec::RecordDesc& Describe(const TtsConfig*);
const rec::RecordDesc& Describe(const Translation*);
const rec::RecordDesc& Describe(const WordsGeneralize*);
const rec::RecordDesc& Describe(const WordsGeneralizeResult*);
const rec::RecordDesc& Describe(const QualityEstimateConfig*);
const rec::RecordDesc& Describe(const NoiseReduction*);
const rec::RecordDesc& Describe(const SplitVideoParts*);
const rec::RecordDesc& Describe(const SplitVideoInfoResult*);
const rec::RecordDesc& Describe(const SplitVideoInfoResultTimeInfo*);
const rec::RecordDesc& Describe(const Subtitles*);
const rec::RecordDesc& Describe(const VideoEnhance*);
const rec::RecordDesc& Describe(const VideoTargetRec*);
const rec::RecordDesc& Describe(const VideoTargetRecResult*);
const rec::RecordDesc& Describe(const SegmentVideoBody*);
const rec::RecordDesc& Describe(const PicProcess*);
const rec::RecordDesc& Describe(const PicProcessResult*);
const rec::RecordDesc& Describe(const PicProcessResultUploadResultOriginalInfoImageInfo*);
const rec::RecordDesc& Describe(const PicProcessResultUploadResultOriginalInfo*);
const rec::RecordDesc& Describe(const PicProcessResultUploadResultProcessResultsObject*);
const rec::RecordDesc& Describe(const PicProcessResultUploadResultProcessResults*);
const rec::RecordDesc& Describe(const PicProcessResultUploadResult*);
const rec::RecordDesc& Describe(const PosterProduction*);
const rec::RecordDesc& Describe(const SpeechRecognition*);
const rec::RecordDesc& Describe(const SpeechRecognitionResult*);
const rec::RecordDesc& Describe(const SoundHoundResult*);
const rec::RecordDesc& Describe(const SoundHoundResultSongList*);
const rec::RecordDesc& Describe(const FillConcat*);
const rec::RecordDesc& Describe(const VideoSynthesis*);
const rec::RecordDesc& Describe(const DnaConfig*);
const rec::RecordDesc& Describe(const DnaResult*);
const rec::RecordDesc& Describe(const VocalScore*);
const rec::RecordDesc& Describe(const VocalScoreResult*);
const rec::RecordDesc& Describe(const ImageInspect*);
const rec::RecordDesc& Describe(const ImageInspectResult*);
const rec::RecordDesc& Describe(const ImageOCRTemplate*);
const rec::RecordDesc& Describe(const ImageOCRDetection*);
const rec::RecordDesc& Describe(const LiveTanscode*);
// Shared parts such as Container and Audio have a single overload, whichever record holds them, so
// a change to that one description reaches all their holders.
const rec::RecordDesc& Describe(const Container*);
const rec::RecordDesc& Describe(const Video*);
const rec::RecordDesc& Describe(const TimeInterval*);
const rec::RecordDesc& Describe(const Audio*);
const rec::RecordDesc& Describe(const TransConfig*);
const rec::RecordDesc& Describe(const AudioMix*);
const rec::RecordDesc& Describe(const TargetSubtitle*);
const rec::RecordDesc& Describe(const WatermarkSlideConfig*);
const rec::RecordDesc& Describe(const Image*);
const rec::RecordDesc& Describe(const Text*);
const rec::RecordDesc& Describe(const ConcatFragment*);
const rec::RecordDesc& Describe(const SceneChangeInfo*);
const rec::RecordDesc& Describe(const SpriteSnapshotConfig*);
const rec::RecordDesc& Describe(const AnimationVideo*);
const rec::RecordDesc& Describe(const HlsEncrypt*);
const rec::RecordDesc& Describe(const AIGCMetadata*);
const rec::RecordDesc& Describe(const VideoMontageVideo*);
const rec::RecordDesc& Describe(const AudioConfig*);
const rec::RecordDesc& Describe(const ColorEnhance*);
const rec::RecordDesc& Describe(const MsSharpen*);
const rec::RecordDesc& Describe(const VideoTagResultStreamData*);
const rec::RecordDesc& Describe(const WordsGeneralizeResulteLable*);
const rec::RecordDesc& Describe(const WordsGeneralizeResulteToken*);
const rec::RecordDesc& Describe(const Subtitle*);
const rec::RecordDesc& Describe(const FrameEnhance*);
const rec::RecordDesc& Describe(const VTRTranscode*);
const rec::RecordDesc& Describe(const BodyRecognition*);
const rec::RecordDesc& Describe(const PetRecognition*);
const rec::RecordDesc& Describe(const CarRecognition*);
const rec::RecordDesc& Describe(const FaceRecognition*);
const rec::RecordDesc& Describe(const LicenseRecognitionResult*);
const rec::RecordDesc& Describe(const SpeechRecognitionFlashResult*);
const rec::RecordDesc& Describe(const SpeechRecognitionResultDetail*);
const rec::RecordDesc& Describe(const FillConcatInput*);
const rec::RecordDesc& Describe(const VideoSynthesisSpliceInfo*);
const rec::RecordDesc& Describe(const DnaResultDetection*);
const rec::RecordDesc& Describe(const VocalScoreResultPitchScore*);
const rec::RecordDesc& Describe(const VocalScoreResultRhythemScore*);
const rec::RecordDesc& Describe(const ImageInspectProcessResult*);
const rec::RecordDesc& Describe(const ImageOCRTextDetections*);
const rec::RecordDesc& Describe(const LiveTanscodeVideo*);
const rec::RecordDesc& Describe(const LiveTanscodeTransConfig*);
const rec::RecordDesc& Describe(const DocAIGCMetadata*);
const rec::RecordDesc& Describe(const ClipConfig*);
const rec::RecordDesc& Describe(const VideoColorParam*);
const rec::RecordDesc& Describe(const EffectConfig*);
const rec::RecordDesc& Describe(const VideoTagResultStreamDataData*);
const rec::RecordDesc& Describe(const VTRVideo*);
const rec::RecordDesc& Describe(const VideoTargetRecInfo*);
const rec::RecordDesc& Describe(const SpeechRecognitionSentenceList*);
const rec::RecordDesc& Describe(const SpeechRecognitionWords*);
const rec::RecordDesc& Describe(const DnaResultMatchDetail*);
const rec::RecordDesc& Describe(const DnaResultAudio*);
const rec::RecordDesc& Describe(const VocalScoreResultSentenceScores*);
const rec::RecordDesc& Describe(const ImageInspectAutoProcessResult*);
const rec::RecordDesc& Describe(const ImageOCRTextPolygon*);
const rec::RecordDesc& Describe(const ImageOCRTextItemPolygon*);
const rec::RecordDesc& Describe(const ImageOCRTextWords*);
const rec::RecordDesc& Describe(const ImageOCRTextWordsWordCoordPointWordCoordinate*);
const rec::RecordDesc& Describe(const ImageOCRTextWordsWordCoordPoint*);
const rec::RecordDesc& Describe(const ImageOCRTextWordPolygon*);
const rec::RecordDesc& Describe(const ImageOCRTextWordPolygonLeftTop*);
const rec::RecordDesc& Describe(const ImageOCRTextWordPolygonRightTop*);
const rec::RecordDesc& Describe(const ImageOCRTextWordPolygonLeftBottom*);
const rec::RecordDesc& Describe(const ImageOCRTextWordPolygonRightBottom*);
const rec::RecordDesc& Describe(const VideoTagResultStreamDataDataTags*);
const rec::RecordDesc& Describe(const VideoTagResultStreamDataDataPersonTags*);
const rec::RecordDesc& Describe(const VideoTagResultStreamDataDataPlaceTags*);
const rec::RecordDesc& Describe(const VideoTagResultStreamDataDataActionTags*);
const rec::RecordDesc& Describe(const VideoTagResultStreamDataDataObjectTags*);
const rec::RecordDesc& Describe(const VideoTagResultStreamDataDataLabels*);
const rec::RecordDesc& Describe(const VideoTargetRecLocation*);
const rec::RecordDesc& Describe(const SpeechRecognitionWordList*);
// The longest names differ only in their endings. The structs are unrelated types, so a pointer to
// one does not convert to a pointer to another, and a mix-up is caught by the compiler.
const rec::RecordDesc& Describe(const VideoTagResultStreamDataDataPersonTagsDetailPerSecond*);
const rec::RecordDesc& Describe(const VideoTagResultStreamDataDataPersonTagsDetailPerSecondBBox*);

}  // namespace trelkit
