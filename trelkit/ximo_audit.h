// The data-processing service's content auditing: a synchronous check of one stored image on the
// bucket endpoint, and auditing jobs (images, videos, audio, text, documents, web pages), virus
// detection jobs and reports of wrong verdicts on the data-processing endpoint. A job is created
// with a POST of a "Request" document and read back by its id; both answers are "Response"
// documents. Every operation is one request, sent once (XimoService, trelkit/client.h).
//
// Members named ...Info of type RecognitionInfo or TextRecognitionInfo carry the verdict of one
// category. Members written "Input>Object" and the like share one "Input" element, which is left
// out when none of them is set. The structs come in the order their members need (a held record
// before its holder).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "trelkit/record.h"
#include "trelkit/ximo_media_records.h"

namespace trelkit {

// A declaration is enough here because XimoAuditOps deals only in pointers to OpDef. Code that
// reads the rows needs the full type from elsewhere.
struct OpDef;

// These members become query parameters, not XML. Their names there are spelled out in the table
// in the .cpp and follow no single rule: BizType becomes biz-type, but DataId becomes dataid
// without a hyphen. A new member needs its own entry in that table.
struct ImageRecognitionOptions {
  std::string XimoProcess;
  std::string DetectType;
  std::string DetectUrl;
  // A plain integer with 0 as its default, so an Interval set to 0 and one never touched look the
  // same. This holds for the other integer members of these records too.
  int64_t Interval = 0;
  int64_t MaxFrames = 0;
  std::string BizType;
  int64_t LargeImageDetect = 0;
  std::string DataId;
  int64_t Async = 0;
  std::string Callback;
};

// The records that hold a Location wrap it in an optional, so a missing one stays distinct from
// one whose five values are all 0.
struct Location {
  double X = 0;
  double Y = 0;
  double Width = 0;
  double Height = 0;
  double Rotate = 0;
};

struct OcrResult {
  std::string Text;
  std::vector<std::string> Keywords;
  std::string SubLabel;
  // The type is written with its namespace because the member has the same name. With a bare
  // Location inside the optional, the name would change its meaning within the struct, which C++
  // forbids and some compilers reject.
  std::optional<trelkit::Location> Location;
};

struct ObjectResult {
  std::string Name;
  std::string SubLabel;
  std::optional<trelkit::Location> Location;
};

// Serves on two levels: held by value in LibResult, and listed directly in the LibResults of
// TextRecognitionInfo. LibResults therefore has a different element type in the two verdict
// records.
struct TextLibResult {
  int LibType = 0;
  std::string LibName;
  std::vector<std::string> Keywords;
};

struct LibResult {
  std::string ImageId;
  // Unsigned, while the Score of RecognitionInfo is a signed 64-bit number. Subtracting two of
  // these wraps below zero: 60 - 80 gives 4294967276, so widen to int64_t first.
  uint32_t Score = 0;
  // Held by value, so it is present in each LibResult; when nothing was filled in, it shows as
  // LibType 0 with an empty LibName and no Keywords.
  trelkit::TextLibResult TextLibResult;
};

// Shared by several lists: SpeakerResults and RecognitionResults in RecognitionInfo, and
// LanguageResults in the audio records. A change here reaches all of them. The table lists Label
// and Score with TK_ALW, but the two times with TK_OPT.
struct LanguageResult {
  std::string Label;
  uint32_t Score = 0;
  int64_t StartTime = 0;
  int64_t EndTime = 0;
};

// The verdict of one category. Its holders keep it in an optional, so an unset member means that
// no verdict for the category is held, which differs from a verdict whose HitFlag is 0. Test the
// optional before reading it.
struct RecognitionInfo {
  int64_t Code = 0;
  std::string Msg;
  int64_t HitFlag = 0;
  int64_t Score = 0;
  std::string Label;
  int64_t Count = 0;
  std::string Category;
  std::string SubLabel;
  // A list of words here; the member of the same name in TextRecognitionInfo is one single string,
  // so code for one does not fit the other.
  std::vector<std::string> Keywords;
  std::vector<trelkit::OcrResult> OcrResults;
  std::vector<trelkit::ObjectResult> ObjectResults;
  std::vector<trelkit::LibResult> LibResults;
  std::vector<trelkit::LanguageResult> SpeakerResults;
  std::vector<trelkit::LanguageResult> RecognitionResults;
};

struct ImageRecognitionResult {
  std::string JobId;
  std::string State;
  std::string Object;
  std::string Url;
  std::string Text;
  std::string Label;
  int64_t Result = 0;
  int64_t Score = 0;
  std::string Category;
  std::string SubLabel;
  std::optional<trelkit::RecognitionInfo> PornInfo;
  // This record has both a TerroristInfo and a TerrorismInfo, each with its own table entry, while
  // the job records below have only TerrorismInfo. Code that reads the synchronous check has to
  // look at both.
  std::optional<trelkit::RecognitionInfo> TerroristInfo;
  std::optional<trelkit::RecognitionInfo> PoliticsInfo;
  std::optional<trelkit::RecognitionInfo> AdsInfo;
  std::optional<trelkit::RecognitionInfo> TeenagerInfo;
  std::optional<trelkit::RecognitionInfo> TerrorismInfo;
  int64_t CompressionResult = 0;
  std::string DataId;
};

// Travels in both directions: as InputUserInfo or UserInfo in requests and as UserInfo in job
// details. The members are all text, Level and Gender included, so numbers have to be formatted by
// the caller.
struct UserExtraInfo {
  std::string TokenId;
  std::string Nickname;
  std::string DeviceId;
  std::string AppId;
  std::string Room;
  std::string IP;
  std::string Type;
  std::string ReceiveTokenId;
  std::string Gender;
  std::string Level;
  std::string Role;
};

// One image of a batch. It is an element of a list and so has its members directly, whereas the
// options of the other job kinds spread a single input over flat Input... members.
struct ImageAuditingInputOptions {
  std::string DataId;
  std::string Object;
  std::string Url;
  std::string Content;
  int64_t Interval = 0;
  int64_t MaxFrames = 0;
  int64_t LargeImageDetect = 0;
  std::optional<trelkit::UserExtraInfo> UserInfo;
};

// The thresholds are text and not numbers, so an empty one can be told from "0". They have to be
// given as strings, for example "90".
struct FreezeConf {
  std::string PornScore;
  std::string IllegalScore;
  std::string TerrorismScore;
  std::string PoliticsScore;
  std::string AdsScore;
  std::string AbuseScore;
  std::string TeenagerScore;
};

struct ImageAuditingJobConf {
  std::string DetectType;
  std::string BizType;
  int64_t Async = 0;
  std::string Callback;
  std::optional<trelkit::FreezeConf> Freeze;
};

// Conf stands once beside the list, so the same detect types, callback and freeze settings apply
// to the whole batch. Images that need different settings go into separate calls.
struct BatchImageAuditingOptions {
  std::vector<trelkit::ImageAuditingInputOptions> Input;
  trelkit::ImageAuditingJobConf Conf;
};

// Used in video job options and in image results. The table lists Key and IV with TK_SECRET, which
// masks them when the record is printed through it. The members themselves hold the plain values,
// so code that writes them out directly gets no masking.
struct Encryption {
  std::string Algorithm;
  std::string Key;
  std::string IV;
  std::string KeyId;
  int64_t KeyType = 0;
};

struct UserListResults {
  int64_t ListType = 0;
  std::string ListName;
  std::string Entity;
};

struct UserListInfo {
  std::vector<trelkit::UserListResults> ListResults;
};

// One entry per image. It has a Code and Message of its own next to the verdicts, so one image can
// carry an error while its neighbours in the list carry results. DataId is also a member of the
// input record, which gives a caller a field to match the two by.
struct ImageAuditingResult {
  std::string Code;
  std::string Message;
  std::string JobId;
  std::string State;
  std::string DataId;
  std::string Object;
  std::string Url;
  std::string Text;
  std::string Label;
  int64_t Result = 0;
  int64_t Score = 0;
  std::string Category;
  std::string SubLabel;
  std::optional<trelkit::RecognitionInfo> PornInfo;
  std::optional<trelkit::RecognitionInfo> TerrorismInfo;
  std::optional<trelkit::RecognitionInfo> PoliticsInfo;
  std::optional<trelkit::RecognitionInfo> AdsInfo;
  std::optional<trelkit::RecognitionInfo> TeenagerInfo;
  int64_t CompressionResult = 0;
  std::optional<trelkit::UserExtraInfo> UserInfo;
  // Qualified because member and type share a name, as with Location in OcrResult.
  std::optional<trelkit::Encryption> Encryption;
  std::optional<trelkit::UserListInfo> ListInfo;
  int64_t ForbidState = 0;
};

struct BatchImageAuditingJobResult {
  std::vector<trelkit::ImageAuditingResult> JobsDetail;
  std::string RequestId;
};

// The same detail type as in the batch result, but as an optional single record. Code written for
// one entry of the batch list can be reused after testing that JobsDetail is set.
struct GetImageAuditingJobResult {
  std::optional<trelkit::ImageAuditingResult> JobsDetail;
  std::string RequestId;
};

// Settings for taking snapshots, part of a request. GetVideoAuditingJobSnapshot has a similar name
// but is the finding for one snapshot in the answer.
struct PutVideoAuditingJobSnapshot {
  std::string Mode;
  int64_t Count = 0;
  // The only float in these records. A value such as 0.1 is held only approximately, so do not
  // compare it with == against a double.
  float TimeInterval = 0;
};

struct AuditingMaskImages {
  std::string Label;
  std::string Type;
  std::string Url;
};

struct AuditingMaskAudios {
  std::string Label;
  std::string Type;
};

// Names the target by region, bucket and object, where AuditingMaskLiveOutput has a single Url.
// Both can carry a Transcode record, a type that comes from the included headers.
struct AuditingMaskVaboOutput {
  std::string Region;
  std::string Bucket;
  std::string Object;
  std::optional<trelkit::Transcode> Transcode;
};

struct AuditingMaskLiveOutput {
  std::string Url;
  std::optional<trelkit::Transcode> Transcode;
};

// Lists what to mask and where the masked output goes. The two outputs are independent optionals,
// so the types allow one, both or neither to be set.
struct AuditingMask {
  std::vector<trelkit::AuditingMaskImages> Images;
  std::vector<trelkit::AuditingMaskAudios> Audios;
  std::optional<trelkit::AuditingMaskVaboOutput> VaboOutput;
  std::optional<trelkit::AuditingMaskLiveOutput> LiveOutput;
};

// Snapshot, Freeze and Mask are optionals and can be left out as a whole, while the Conf that
// holds them is a value in the job options and exists in any case.
struct VideoAuditingJobConf {
  std::string DetectType;
  std::optional<trelkit::PutVideoAuditingJobSnapshot> Snapshot;
  std::string Callback;
  std::string CallbackVersion;
  int64_t CallbackType = 0;
  std::string BizType;
  int64_t DetectContent = 0;
  std::optional<trelkit::FreezeConf> Freeze;
  std::optional<trelkit::AuditingMask> Mask;
};

struct StorageConf {
  std::string Path;
};

// The members whose names begin with Input belong to the shared Input element; Encryption, Conf,
// Type and StorageConf stand beside it under Request. The split is made by the table entries in
// the .cpp, not by anything in this struct.
struct PutVideoAuditingJobOptions {
  std::string InputObject;
  std::string InputUrl;
  std::string InputDataId;
  std::optional<trelkit::UserExtraInfo> InputUserInfo;
  std::optional<trelkit::Encryption> Encryption;
  trelkit::VideoAuditingJobConf Conf;
  std::string Type;
  std::optional<trelkit::StorageConf> StorageConf;
};

// The short answer to creating or cancelling a job. The audio, document, web page and virus
// records of this kind have the same five members but are types of their own, so a change to one
// leaves the others as they are.
struct PutVideoAuditingJobResultJobsDetail {
  std::string JobId;
  std::string State;
  std::string CreationTime;
  std::string Object;
  std::string Url;
};

struct PutVideoAuditingJobResult {
  std::optional<trelkit::PutVideoAuditingJobResultJobsDetail> JobsDetail;
  std::string RequestId;
};

// The finding for one snapshot of a video, an element of AuditingJobDetail::Snapshot. It repeats
// the category members of the whole job, so a hit can be traced to its SnapshotTime.
struct GetVideoAuditingJobSnapshot {
  std::string Url;
  std::string Text;
  int64_t SnapshotTime = 0;
  std::string Label;
  int64_t Result = 0;
  std::optional<trelkit::RecognitionInfo> PornInfo;
  std::optional<trelkit::RecognitionInfo> TerrorismInfo;
  std::optional<trelkit::RecognitionInfo> PoliticsInfo;
  std::optional<trelkit::RecognitionInfo> AdsInfo;
  std::optional<trelkit::RecognitionInfo> TeenagerInfo;
};

// Used for the sound of a video (AudioSection) and for audio jobs (Section). A member added here
// needs one table entry and then shows up in both results.
struct AudioSectionResult {
  std::string Url;
  std::string Text;
  int64_t OffsetTime = 0;
  int64_t Duration = 0;
  std::string Label;
  std::string SubLabel;
  int64_t Result = 0;
  std::optional<trelkit::RecognitionInfo> PornInfo;
  std::optional<trelkit::RecognitionInfo> TerrorismInfo;
  std::optional<trelkit::RecognitionInfo> PoliticsInfo;
  std::optional<trelkit::RecognitionInfo> AdsInfo;
  std::optional<trelkit::RecognitionInfo> TeenagerInfo;
  std::vector<trelkit::LanguageResult> LanguageResults;
};

struct AuditingMaskRecordInfoOutput {
  std::string Region;
  std::string Bucket;
  std::string Object;
};

struct AuditingMaskRecordInfo {
  std::string Code;
  std::string Message;
  std::optional<trelkit::AuditingMaskRecordInfoOutput> Output;
};

struct AuditingMaskLiveInfo {
  std::string StartTime;
  std::string EndTime;
  // Plain text here, while the Output of AuditingMaskRecordInfo is a record with region, bucket
  // and object.
  std::string Output;
};

struct AuditingMaskInfo {
  std::optional<trelkit::AuditingMaskRecordInfo> RecordInfo;
  std::optional<trelkit::AuditingMaskLiveInfo> LiveInfo;
};

// The full answer for a video job: verdicts for the whole video, then the same categories per
// snapshot and per audio section. The two lists may be empty, and each of their entries has its
// own optional verdicts to test.
struct AuditingJobDetail {
  std::string Code;
  std::string Message;
  std::string JobId;
  std::string State;
  std::string CreationTime;
  std::string Object;
  std::string Url;
  std::string DataId;
  // A string, although it is a count; it has to be converted before any arithmetic. SectionCount
  // and PageCount in the text, document and web page details are integers.
  std::string SnapshotCount;
  std::string Label;
  std::string SubLabel;
  int64_t Result = 0;
  std::optional<trelkit::RecognitionInfo> PornInfo;
  std::optional<trelkit::RecognitionInfo> TerrorismInfo;
  std::optional<trelkit::RecognitionInfo> PoliticsInfo;
  std::optional<trelkit::RecognitionInfo> AdsInfo;
  std::optional<trelkit::RecognitionInfo> TeenagerInfo;
  std::vector<trelkit::GetVideoAuditingJobSnapshot> Snapshot;
  std::vector<trelkit::AudioSectionResult> AudioSection;
  std::optional<trelkit::UserExtraInfo> UserInfo;
  std::string Type;
  std::optional<trelkit::UserListInfo> ListInfo;
  int64_t ForbidState = 0;
  std::optional<trelkit::AuditingMaskInfo> MaskInfo;
};

struct GetVideoAuditingJobResult {
  std::optional<trelkit::AuditingJobDetail> JobsDetail;
  std::string RequestId;
};

struct AudioAuditingJobConf {
  std::string DetectType;
  std::string Callback;
  std::string CallbackVersion;
  int64_t CallbackType = 0;
  std::string BizType;
  std::optional<trelkit::FreezeConf> Freeze;
};

struct PutAudioAuditingJobOptions {
  std::string InputObject;
  std::string InputUrl;
  std::string InputDataId;
  std::optional<trelkit::UserExtraInfo> InputUserInfo;
  trelkit::AudioAuditingJobConf Conf;
};

struct PutAudioAuditingJobResultJobsDetail {
  std::string JobId;
  std::string State;
  std::string CreationTime;
  std::string Object;
  std::string Url;
};

struct PutAudioAuditingJobResult {
  std::optional<trelkit::PutAudioAuditingJobResultJobsDetail> JobsDetail;
  std::string RequestId;
};

// Verdicts exist on two levels, for the whole recording and per entry of Section, and so do
// LanguageResults. AudioText belongs to the whole, the Text of a section to that section.
struct AudioAuditingJobDetail {
  std::string Code;
  std::string Message;
  std::string JobId;
  std::string State;
  std::string CreationTime;
  std::string Object;
  std::string Url;
  std::string DataId;
  std::string AudioText;
  std::string Label;
  int64_t Result = 0;
  std::optional<trelkit::RecognitionInfo> PornInfo;
  std::optional<trelkit::RecognitionInfo> TerrorismInfo;
  std::optional<trelkit::RecognitionInfo> PoliticsInfo;
  std::optional<trelkit::RecognitionInfo> AdsInfo;
  std::optional<trelkit::RecognitionInfo> TeenagerInfo;
  std::vector<trelkit::LanguageResult> LanguageResults;
  std::vector<trelkit::AudioSectionResult> Section;
  std::optional<trelkit::UserExtraInfo> UserInfo;
  std::optional<trelkit::UserListInfo> ListInfo;
  int64_t ForbidState = 0;
};

struct GetAudioAuditingJobResult {
  std::optional<trelkit::AudioAuditingJobDetail> JobsDetail;
  std::string RequestId;
};

struct TextAuditingJobConf {
  std::string DetectType;
  std::string Callback;
  std::string CallbackVersion;
  std::string BizType;
  int64_t CallbackType = 0;
  std::optional<trelkit::FreezeConf> Freeze;
};

struct PutTextAuditingJobOptions {
  std::string InputObject;
  std::string InputUrl;
  // Carries the text inside the request, so nothing has to be stored first. The table binds it to
  // "Input>Content", beside the object and URL entries.
  std::string InputContent;
  std::string InputDataId;
  std::optional<trelkit::UserExtraInfo> InputUserInfo;
  trelkit::TextAuditingJobConf Conf;
};

// The counterpart of RecognitionInfo for text. It has no Label, Msg or Category and no OCR or
// object lists, and the two types are unrelated, so code for both has to be a template or written
// twice.
struct TextRecognitionInfo {
  int64_t Code = 0;
  int64_t HitFlag = 0;
  int64_t Score = 0;
  int64_t Count = 0;
  std::string Keywords;
  std::vector<trelkit::TextLibResult> LibResults;
  std::string SubLabel;
};

struct TextSectionResult {
  int64_t StartByte = 0;
  std::string Label;
  int64_t Result = 0;
  std::optional<trelkit::TextRecognitionInfo> PornInfo;
  std::optional<trelkit::TextRecognitionInfo> TerrorismInfo;
  std::optional<trelkit::TextRecognitionInfo> PoliticsInfo;
  std::optional<trelkit::TextRecognitionInfo> AdsInfo;
  std::optional<trelkit::TextRecognitionInfo> IllegalInfo;
  std::optional<trelkit::TextRecognitionInfo> AbuseInfo;
  std::optional<trelkit::TextRecognitionInfo> ValueInfo;
  std::optional<trelkit::TextRecognitionInfo> SpamInfo;
};

// Holds the verdicts for the whole text and, in Section, for its parts. ValueInfo and SpamInfo
// stand at the end, away from the other categories, so take care not to miss them when going
// through the verdicts.
struct TextAuditingJobDetail {
  std::string Code;
  std::string Message;
  std::string JobId;
  std::string State;
  std::string CreationTime;
  std::string Object;
  std::string Url;
  std::string DataId;
  std::string Content;
  int64_t SectionCount = 0;
  std::string Label;
  int64_t Result = 0;
  std::optional<trelkit::TextRecognitionInfo> PornInfo;
  std::optional<trelkit::TextRecognitionInfo> TerrorismInfo;
  std::optional<trelkit::TextRecognitionInfo> PoliticsInfo;
  std::optional<trelkit::TextRecognitionInfo> AdsInfo;
  std::optional<trelkit::TextRecognitionInfo> IllegalInfo;
  std::optional<trelkit::TextRecognitionInfo> AbuseInfo;
  std::vector<trelkit::TextSectionResult> Section;
  std::optional<trelkit::UserExtraInfo> UserInfo;
  std::optional<trelkit::UserListInfo> ListInfo;
  int64_t ForbidState = 0;
  std::optional<trelkit::TextRecognitionInfo> ValueInfo;
  std::optional<trelkit::TextRecognitionInfo> SpamInfo;
};

struct PutTextAuditingJobResult {
  std::optional<trelkit::TextAuditingJobDetail> JobsDetail;
  std::string RequestId;
};

struct GetTextAuditingJobResult {
  std::optional<trelkit::TextAuditingJobDetail> JobsDetail;
  std::string RequestId;
};

struct DocumentAuditingJobConf {
  std::string DetectType;
  std::string Callback;
  std::string BizType;
  int64_t CallbackType = 0;
  std::optional<trelkit::FreezeConf> Freeze;
};

struct PutDocumentAuditingJobOptions {
  std::string InputObject;
  std::string InputUrl;
  std::string InputType;
  std::string InputDataId;
  std::optional<trelkit::UserExtraInfo> InputUserInfo;
  trelkit::DocumentAuditingJobConf Conf;
};

struct PutDocumentAuditingJobResultJobsDetail {
  std::string JobId;
  std::string State;
  std::string CreationTime;
  std::string Object;
  std::string Url;
};

struct PutDocumentAuditingJobResult {
  std::optional<trelkit::PutDocumentAuditingJobResultJobsDetail> JobsDetail;
  std::string RequestId;
};

struct DocumentResultInfo {
  std::optional<trelkit::RecognitionInfo> PornInfo;
  std::optional<trelkit::RecognitionInfo> TerrorismInfo;
  std::optional<trelkit::RecognitionInfo> PoliticsInfo;
  std::optional<trelkit::RecognitionInfo> AdsInfo;
};

// The finding for one page or sheet, with four categories and a Suggestion of its own. Suggestion
// is a number here and in the document and web page details, but a string in VirusDetectJobDetail.
struct DocumentPageSegmentResultResult {
  std::string Url;
  std::string Text;
  int64_t PageNumber = 0;
  int64_t SheetNumber = 0;
  std::string Label;
  int64_t Suggestion = 0;
  std::optional<trelkit::RecognitionInfo> PornInfo;
  std::optional<trelkit::RecognitionInfo> TerrorismInfo;
  std::optional<trelkit::RecognitionInfo> PoliticsInfo;
  std::optional<trelkit::RecognitionInfo> AdsInfo;
};

struct DocumentPageSegmentInfo {
  std::vector<trelkit::DocumentPageSegmentResultResult> Results;
};

// Labels groups the verdicts of the whole document one level deeper than in the video, audio and
// text details, where the category members stand directly in the record. PageSegment holds the
// findings page by page.
struct DocumentAuditingJobDetail {
  std::string Code;
  std::string Message;
  std::string JobId;
  std::string State;
  std::string CreationTime;
  std::string Object;
  std::string Url;
  std::string DataId;
  int64_t PageCount = 0;
  std::string Label;
  int64_t Suggestion = 0;
  std::optional<trelkit::DocumentResultInfo> Labels;
  std::optional<trelkit::DocumentPageSegmentInfo> PageSegment;
  std::optional<trelkit::UserExtraInfo> UserInfo;
  std::optional<trelkit::UserListInfo> ListInfo;
  int64_t ForbidState = 0;
};

struct GetDocumentAuditingJobResult {
  std::optional<trelkit::DocumentAuditingJobDetail> JobsDetail;
  std::string RequestId;
};

// Has neither the Freeze record nor the CallbackVersion that the video, audio and text
// configurations have.
struct WebpageAuditingJobConf {
  std::string DetectType;
  std::string Callback;
  // The only bool in these records; the matching HighlightHtml text is a member of
  // WebpageAuditingJobDetail.
  bool ReturnHighlightHtml = false;
  std::string BizType;
  int64_t CallbackType = 0;
};

struct PutWebpageAuditingJobOptions {
  std::string InputUrl;
  std::string InputDataId;
  std::optional<trelkit::UserExtraInfo> InputUserInfo;
  trelkit::WebpageAuditingJobConf Conf;
};

struct PutWebpageAuditingJobResultJobsDetail {
  std::string JobId;
  std::string State;
  std::string CreationTime;
  std::string Object;
  std::string Url;
};

struct PutWebpageAuditingJobResult {
  std::optional<trelkit::PutWebpageAuditingJobResultJobsDetail> JobsDetail;
  std::string RequestId;
};

struct WebpageResultInfo {
  std::optional<trelkit::RecognitionInfo> PornInfo;
  std::optional<trelkit::RecognitionInfo> TerrorismInfo;
  std::optional<trelkit::RecognitionInfo> PoliticsInfo;
  std::optional<trelkit::RecognitionInfo> AdsInfo;
  std::optional<trelkit::RecognitionInfo> IllegalInfo;
  std::optional<trelkit::RecognitionInfo> AbuseInfo;
};

struct WebpageImageResult {
  std::string Url;
  std::string Text;
  std::string Label;
  int64_t PageNumber = 0;
  int64_t SheetNumber = 0;
  int64_t Suggestion = 0;
  std::optional<trelkit::RecognitionInfo> PornInfo;
  std::optional<trelkit::RecognitionInfo> TerrorismInfo;
  std::optional<trelkit::RecognitionInfo> PoliticsInfo;
  std::optional<trelkit::RecognitionInfo> AdsInfo;
};

struct WebpageImageResults {
  std::vector<trelkit::WebpageImageResult> Results;
};

// The text verdicts use TextRecognitionInfo and cover six categories; those of WebpageImageResult
// use RecognitionInfo and cover four. A shared handler has to allow for both differences.
struct WebpageTextResult {
  std::string Text;
  std::string Label;
  int64_t Result = 0;
  int64_t PageNumber = 0;
  int64_t SheetNumber = 0;
  int64_t Suggestion = 0;
  std::optional<trelkit::TextRecognitionInfo> PornInfo;
  std::optional<trelkit::TextRecognitionInfo> TerrorismInfo;
  std::optional<trelkit::TextRecognitionInfo> PoliticsInfo;
  std::optional<trelkit::TextRecognitionInfo> AdsInfo;
  std::optional<trelkit::TextRecognitionInfo> IllegalInfo;
  std::optional<trelkit::TextRecognitionInfo> AbuseInfo;
};

struct WebpageTextResults {
  std::vector<trelkit::WebpageTextResult> Results;
};

// Labels holds the verdicts for the page as a whole, with the RecognitionInfo type even for
// IllegalInfo and AbuseInfo, which the text results hold as TextRecognitionInfo. There is no
// Object member, in line with job options that take only a URL.
struct WebpageAuditingJobDetail {
  std::string Code;
  std::string Message;
  std::string JobId;
  std::string State;
  std::string CreationTime;
  std::string Url;
  std::optional<trelkit::WebpageResultInfo> Labels;
  int64_t PageCount = 0;
  int64_t Suggestion = 0;
  std::optional<trelkit::WebpageImageResults> ImageResults;
  std::optional<trelkit::WebpageTextResults> TextResults;
  std::string HighlightHtml;
  std::string DataId;
  std::optional<trelkit::UserExtraInfo> UserInfo;
  std::optional<trelkit::UserListInfo> ListInfo;
  std::string Label;
};

struct GetWebpageAuditingJobResult {
  std::optional<trelkit::WebpageAuditingJobDetail> JobsDetail;
};

// Label and SuggestedLabel are separate members for the verdict received and the one proposed.
// ModerationTime is text and is not checked or formatted here.
struct ReportBadcaseOptions {
  int64_t ContentType = 0;
  std::string Text;
  std::string Url;
  std::string Label;
  std::string SuggestedLabel;
  std::string JobId;
  std::string ModerationTime;
};

struct ReportBadcaseResult {
  std::string RequestId;
};

struct VirusDetectJobConf {
  std::string DetectType;
  std::string Callback;
};

struct PutVirusDetectJobOptions {
  std::string InputObject;
  std::string InputUrl;
  trelkit::VirusDetectJobConf Conf;
};

struct PutVirusDetectJobResultJobsDetail {
  std::string JobId;
  std::string State;
  std::string CreationTime;
  std::string Object;
  std::string Url;
};

struct PutVirusDetectJobResult {
  std::optional<trelkit::PutVirusDetectJobResultJobsDetail> JobsDetail;
  std::string RequestId;
};

struct VirusInfo {
  std::string FileName;
  std::string VirusName;
};

// A wrapper around the list, because the elements of the document are nested one level deeper.
// Inside the optional DetectDetail it lets a caller tell a missing detail from an empty list.
struct VirusResults {
  std::vector<trelkit::VirusInfo> Result;
};

struct VirusDetectJobDetail {
  std::string Code;
  std::string Message;
  std::string JobId;
  std::string State;
  std::string CreationTime;
  std::string Object;
  std::string Url;
  std::string Suggestion;
  std::optional<trelkit::VirusResults> DetectDetail;
};

struct GetVirusDetectJobResult {
  std::optional<trelkit::VirusDetectJobDetail> JobsDetail;
  std::string RequestId;
};

// The rows of the auditing operations, for tools that call operations by name.
std::span<const OpDef* const> XimoAuditOps();

// Each struct above has one overload, sorted by type name. The parameter has no name, and its type
// alone selects the record description, so generic code can get from a C++ type to its table. A
// new record needs its struct, a declaration here and its table line in the .cpp.
const rec::RecordDesc& Describe(const AudioAuditingJobConf*);
const rec::RecordDesc& Describe(const AudioAuditingJobDetail*);
const rec::RecordDesc& Describe(const AudioSectionResult*);
const rec::RecordDesc& Describe(const AuditingJobDetail*);
const rec::RecordDesc& Describe(const AuditingMask*);
const rec::RecordDesc& Describe(const AuditingMaskAudios*);
const rec::RecordDesc& Describe(const AuditingMaskImages*);
const rec::RecordDesc& Describe(const AuditingMaskInfo*);
const rec::RecordDesc& Describe(const AuditingMaskLiveInfo*);
const rec::RecordDesc& Describe(const AuditingMaskLiveOutput*);
const rec::RecordDesc& Describe(const AuditingMaskRecordInfo*);
const rec::RecordDesc& Describe(const AuditingMaskRecordInfoOutput*);
const rec::RecordDesc& Describe(const AuditingMaskVaboOutput*);
const rec::RecordDesc& Describe(const BatchImageAuditingJobResult*);
const rec::RecordDesc& Describe(const BatchImageAuditingOptions*);
const rec::RecordDesc& Describe(const DocumentAuditingJobConf*);
const rec::RecordDesc& Describe(const DocumentAuditingJobDetail*);
const rec::RecordDesc& Describe(const DocumentPageSegmentInfo*);
const rec::RecordDesc& Describe(const DocumentPageSegmentResultResult*);
const rec::RecordDesc& Describe(const DocumentResultInfo*);
const rec::RecordDesc& Describe(const Encryption*);
const rec::RecordDesc& Describe(const FreezeConf*);
const rec::RecordDesc& Describe(const GetAudioAuditingJobResult*);
const rec::RecordDesc& Describe(const GetDocumentAuditingJobResult*);
const rec::RecordDesc& Describe(const GetImageAuditingJobResult*);
const rec::RecordDesc& Describe(const GetTextAuditingJobResult*);
const rec::RecordDesc& Describe(const GetVideoAuditingJobResult*);
const rec::RecordDesc& Describe(const GetVideoAuditingJobSnapshot*);
const rec::RecordDesc& Describe(const GetVirusDetectJobResult*);
const rec::RecordDesc& Describe(const GetWebpageAuditingJobResult*);
const rec::RecordDesc& Describe(const ImageAuditingInputOptions*);
const rec::RecordDesc& Describe(const ImageAuditingJobConf*);
const rec::RecordDesc& Describe(const ImageAuditingResult*);
const rec::RecordDesc& Describe(const ImageRecognitionOptions*);
const rec::RecordDesc& Describe(const ImageRecognitionResult*);
const rec::RecordDesc& Describe(const LanguageResult*);
const rec::RecordDesc& Describe(const LibResult*);
const rec::RecordDesc& Describe(const Location*);
const rec::RecordDesc& Describe(const ObjectResult*);
const rec::RecordDesc& Describe(const OcrResult*);
const rec::RecordDesc& Describe(const PutAudioAuditingJobOptions*);
const rec::RecordDesc& Describe(const PutAudioAuditingJobResult*);
const rec::RecordDesc& Describe(const PutAudioAuditingJobResultJobsDetail*);
const rec::RecordDesc& Describe(const PutDocumentAuditingJobOptions*);
const rec::RecordDesc& Describe(const PutDocumentAuditingJobResult*);
const rec::RecordDesc& Describe(const PutDocumentAuditingJobResultJobsDetail*);
const rec::RecordDesc& Describe(const PutTextAuditingJobOptions*);
const rec::RecordDesc& Describe(const PutTextAuditingJobResult*);
const rec::RecordDesc& Describe(const PutVideoAuditingJobOptions*);
const rec::RecordDesc& Describe(const PutVideoAuditingJobResult*);
const rec::RecordDesc& Describe(const PutVideoAuditingJobResultJobsDetail*);
const rec::RecordDesc& Describe(const PutVideoAuditingJobSnapshot*);
const rec::RecordDesc& Describe(const PutVirusDetectJobOptions*);
const rec::RecordDesc& Describe(const PutVirusDetectJobResult*);
const rec::RecordDesc& Describe(const PutVirusDetectJobResultJobsDetail*);
const rec::RecordDesc& Describe(const PutWebpageAuditingJobOptions*);
const rec::RecordDesc& Describe(const PutWebpageAuditingJobResult*);
const rec::RecordDesc& Describe(const PutWebpageAuditingJobResultJobsDetail*);
const rec::RecordDesc& Describe(const RecognitionInfo*);
const rec::RecordDesc& Describe(const ReportBadcaseOptions*);
const rec::RecordDesc& Describe(const ReportBadcaseResult*);
const rec::RecordDesc& Describe(const StorageConf*);
const rec::RecordDesc& Describe(const TextAuditingJobConf*);
const rec::RecordDesc& Describe(const TextAuditingJobDetail*);
const rec::RecordDesc& Describe(const TextLibResult*);
const rec::RecordDesc& Describe(const TextRecognitionInfo*);
const rec::RecordDesc& Describe(const TextSectionResult*);
const rec::RecordDesc& Describe(const UserExtraInfo*);
const rec::RecordDesc& Describe(const UserListInfo*);
const rec::RecordDesc& Describe(const UserListResults*);
const rec::RecordDesc& Describe(const VideoAuditingJobConf*);
const rec::RecordDesc& Describe(const VirusDetectJobConf*);
const rec::RecordDesc& Describe(const VirusDetectJobDetail*);
const rec::RecordDesc& Describe(const VirusInfo*);
const rec::RecordDesc& Describe(const VirusResults*);
const rec::RecordDesc& Describe(const WebpageAuditingJobConf*);
const rec::RecordDesc& Describe(const WebpageAuditingJobDetail*);
const rec::RecordDesc& Describe(const WebpageImageResult*);
const rec::RecordDesc& Describe(const WebpageImageResults*);
const rec::RecordDesc& Describe(const WebpageResultInfo*);
const rec::RecordDesc& Describe(const WebpageTextResult*);
// The overloads are found by argument-dependent lookup, since the records live in the same
// namespace. Keep new ones in trelkit next to their structs, or templates elsewhere will not find
// them.
const rec::RecordDesc& Describe(const WebpageTextResults*);

}  // namespace trelkit
