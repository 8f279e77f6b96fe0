// The data-processing service's media jobs: transcoding, snapshot, picture, AI and
// speech-recognition jobs created and read back one by one, several at once or as a filtered
// listing, cancelled, fanned out over an inventory, object list or prefix; and three synchronous
// media requests (media information, audio/video information as JSON, one snapshot). Every
// operation is one request on the data-processing endpoint, sent once (XimoService in client.h).
//
// The records hold only data, in the service's own vocabulary; every member is an XML element
// written in declaration order (GetAVInfoResult is JSON, keyed by its wire names). A member marked
// "?" in its table is left out when empty; any other is always written, except an absent record
// or an empty list. The parameter and result records the operation records carry are those of
// trelkit/ximo_media_records.h. Spellings such as DescribeMutilMediaProcessJobResult are the
// service's own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "trelkit/record.h"
#include "trelkit/ximo_media_records.h"

namespace trelkit {

// A forward declaration is enough here because only pointers to OpDef appear below, in the span
// returned by XimoJobOps. Code that reads a row's fields has to include the header that defines
// the type.
struct OpDef;

// A list of these pairs, unlike a map, keeps insertion order and lets the same Key appear twice;
// nothing in the record merges or rejects duplicates.
struct JobInputVaboHeaders {
  std::string Key;
  std::string Value;
};

struct SaffelInfo {
  std::string FileId;
  std::string SubAppId;
};

// Both a request and the job detail read back later use this record as their source description.
// Object, Url and Saffel are independent members, so the type does not prevent several of them
// from being filled at once, and a caller has to decide which one it means.
struct JobInput {
  std::string Object;
  std::string Lang;
  std::string Type;
  std::string BasicType;
  std::vector<trelkit::JobInputVaboHeaders> VaboHeaders;
  std::string Url;
  // As an optional, an absent record stays distinct from a present one whose strings are empty.
  // Calling emplace() without filling the fields therefore already makes it present.
  std::optional<trelkit::SaffelInfo> Saffel;
};

struct StreamExtract {
  std::string Index;
  std::string Object;
};

// Used in both directions: a request says here where results go, and job details and
// PostSnapshotResult carry the same type back. Several object names sit side by side because one
// job can produce more than one object.
struct JobOutput {
  std::string Region;
  std::string Bucket;
  std::string Object;
  std::string SpriteObject;
  std::string AuObject;
  std::string BassObject;
  std::string DrumObject;
  // The member has the same name as its element type. Inside the struct the plain name
  // StreamExtract means the member, so the trelkit:: qualifier is what keeps the type reachable;
  // dropping it makes the declaration ill-formed. The same holds for the many same-named members
  // of the operation records below.
  std::vector<trelkit::StreamExtract> StreamExtract;
  // This is text rather than a bool, so an empty value (not set) can be told apart from an
  // explicit "false". Testing it for non-emptiness does not tell whether the flag is on.
  std::string Force;
};

struct MediaResultOutputFileMd5Info {
  std::string Md5;
  std::string ObjectName;
};

// It has the same members as MediaResultOutputFileMd5Info but stays a separate type, because
// Describe is overloaded on the record type and each of the two has its own overload.
struct MediaResultOutputFileSpriteOutputFileMd5Info {
  std::string Md5;
  std::string ObjectName;
};

struct MediaResultOutputFileSpriteOutputFile {
  std::string Bucket;
  std::vector<trelkit::MediaResultOutputFileSpriteOutputFileMd5Info> Md5Info;
  std::vector<std::string> ObjectName;
  std::string ObjectPrefix;
  std::string Region;
};

// Names and checksums arrive as two separate lists. Each Md5Info entry repeats its ObjectName, so
// pair a checksum with its file by that name and not by index; nothing here guarantees lists of
// equal length or order.
struct MediaResultOutputFile {
  std::string Bucket;
  std::vector<trelkit::MediaResultOutputFileMd5Info> Md5Info;
  std::vector<std::string> ObjectName;
  std::string ObjectPrefix;
  std::string Region;
  // The sprite output nests a record of nearly the same shape, without a further sprite level. It
  // must be defined above this struct, since std::optional stores its value in place and needs a
  // complete type.
  std::optional<trelkit::MediaResultOutputFileSpriteOutputFile> SpriteOutputFile;
};

struct MediaResult {
  std::optional<trelkit::MediaResultOutputFile> OutputFile;
};

// Numbers are kept as the text the service sent, so an absent value (empty) differs from "0".
// Check for emptiness before converting, as std::stoll throws on an empty string.
// GetAVInfoResultFormat holds its program and stream counts as integers instead.
struct MediaInfoFormat {
  std::string Bitrate;
  std::string Duration;
  std::string FormatLongName;
  std::string FormatName;
  std::string NumProgram;
  std::string NumStream;
  std::string Size;
  std::string StartTime;
};

struct MediaInfoStreamAudio {
  std::string Bitrate;
  std::string Channel;
  std::string ChannelLayout;
  std::string CodecLongName;
  std::string CodecName;
  std::string CodecTag;
  std::string CodecTagString;
  std::string CodecTimeBase;
  std::string Duration;
  std::string Index;
  std::string Language;
  std::string SampleFmt;
  std::string SampleRate;
  std::string StartTime;
  std::string Timebase;
};

// As with the audio record, each value is text, including sizes and counts such as Width, Height
// and NumFrames. Code shared with GetAVInfoResultStreams cannot treat the two alike, because that
// record has integer Width and Height.
struct MediaInfoStreamVideo {
  std::string AvgFps;
  std::string Bitrate;
  std::string CodecLongName;
  std::string CodecName;
  std::string CodecTag;
  std::string CodecTagString;
  std::string CodecTimeBase;
  std::string Dar;
  std::string Duration;
  std::string Fps;
  std::string HasBFrame;
  std::string Height;
  std::string Index;
  std::string Language;
  std::string Level;
  std::string NumFrames;
  std::string PixFormat;
  std::string Profile;
  std::string RefFrames;
  std::string Rotation;
  std::string Sar;
  std::string StartTime;
  std::string Timebase;
  std::string Width;
  std::string ColorRange;
  std::string ColorTransfer;
  std::string ColorPrimaries;
};

// Tracks are split by kind into two lists, so their relative order in the container is lost. For
// example, a file with video, audio, video gives two Video entries and one Audio entry; the Index
// member of each entry is what remains to tell their positions.
struct MediaInfoStream {
  std::vector<trelkit::MediaInfoStreamAudio> Audio;
  std::string Subtitle;
  std::vector<trelkit::MediaInfoStreamVideo> Video;
};

// Both halves are optional, so reaching a track takes two checks: first that Stream has a value,
// then that its Audio or Video list is not empty. Dereferencing an empty optional is undefined
// behaviour.
struct MediaInfo {
  std::optional<trelkit::MediaInfoFormat> Format;
  std::optional<trelkit::MediaInfoStream> Stream;
};

// One record serves both requests and replies: parameter records such as VideoTag stand beside
// their outcome, such as VideoTagResult. If an operation read from a job detail is reused for a
// new request, the result members come along unless they are reset. Nothing ties Tag to the
// parameter record that is filled, so the caller has to keep them consistent. Each optional stores
// its record in place, so even an almost empty operation is large; prefer references and moves
// over copies.
struct MediaProcessJobOperation {
  std::string Tag;
  std::optional<trelkit::JobOutput> Output;
  std::optional<trelkit::MediaResult> MediaResult;
  std::optional<trelkit::MediaInfo> MediaInfo;
  std::optional<trelkit::Transcode> Transcode;
  std::vector<trelkit::Watermark> Watermark;
  std::string TemplateId;
  std::vector<std::string> WatermarkTemplateId;
  std::optional<trelkit::ConcatTemplate> ConcatTemplate;
  std::optional<trelkit::Snapshot> Snapshot;
  std::optional<trelkit::Animation> Animation;
  std::optional<trelkit::Segment> Segment;
  std::optional<trelkit::VideoMontage> VideoMontage;
  std::optional<trelkit::VoiceSeparate> VoiceSeparate;
  std::optional<trelkit::VideoProcess> VideoProcess;
  std::string TranscodeTemplateId;
  std::optional<trelkit::SDRtoHDR> SDRtoHDR;
  std::optional<trelkit::SuperResolution> SuperResolution;
  std::optional<trelkit::DigitalWatermark> DigitalWatermark;
  std::optional<trelkit::ExtractDigitalWatermark> ExtractDigitalWatermark;
  std::optional<trelkit::VideoTag> VideoTag;
  std::optional<trelkit::VideoTagResult> VideoTagResult;
  std::optional<trelkit::NodeSmartCover> SmartCover;
  std::string UserData;
  // The initializer matters, as a default-initialized int64_t member would otherwise hold an
  // indeterminate value. Being a plain integer, it cannot tell "never set" from "set to 0".
  int64_t JobLevel = 0;
  std::optional<trelkit::QualityEstimate> QualityEstimate;
  std::optional<trelkit::TtsTpl> TtsTpl;
  std::optional<trelkit::TtsConfig> TtsConfig;
  std::optional<trelkit::Translation> Translation;
  std::optional<trelkit::WordsGeneralize> WordsGeneralize;
  std::optional<trelkit::WordsGeneralizeResult> WordsGeneralizeResult;
  std::optional<trelkit::QualityEstimateConfig> QualityEstimateConfig;
  std::optional<trelkit::NoiseReduction> NoiseReduction;
  std::optional<trelkit::SplitVideoParts> SplitVideoParts;
  std::optional<trelkit::SplitVideoInfoResult> SplitVideoInfoResult;
  std::optional<trelkit::Subtitles> Subtitles;
  std::optional<trelkit::VideoEnhance> VideoEnhance;
  std::optional<trelkit::VideoTargetRec> VideoTargetRec;
  std::optional<trelkit::VideoTargetRecResult> VideoTargetRecResult;
  std::optional<trelkit::SegmentVideoBody> SegmentVideoBody;
  std::string FreeTranscode;
  std::optional<trelkit::PicProcess> PicProcess;
  std::optional<trelkit::PicProcessResult> PicProcessResult;
  std::optional<trelkit::PosterProduction> PosterProduction;
  std::optional<trelkit::SpeechRecognition> SpeechRecognition;
  std::optional<trelkit::SpeechRecognitionResult> SpeechRecognitionResult;
  std::optional<trelkit::SoundHoundResult> SoundHoundResult;
  std::optional<trelkit::FillConcat> FillConcat;
  std::optional<trelkit::VideoSynthesis> VideoSynthesis;
  std::optional<trelkit::DnaConfig> DnaConfig;
  std::optional<trelkit::DnaResult> DnaResult;
  std::optional<trelkit::VocalScore> VocalScore;
  std::optional<trelkit::VocalScoreResult> VocalScoreResult;
  std::optional<trelkit::ImageInspect> ImageInspect;
  std::optional<trelkit::ImageInspectResult> ImageInspectResult;
  std::string SnapshotPrefix;
  std::optional<trelkit::ImageOCRTemplate> ImageOCR;
  std::optional<trelkit::ImageOCRDetection> Detection;
  std::string CustomId;
};

struct NotifyConfigCallBackMqConfig {
  std::string MqMode;
  std::string MqRegion;
  std::string MqName;
};

struct KafkaConfig {
  std::string Region;
  std::string InstanceId;
  std::string Topic;
};

// The members form an aggregate, so their order is also the order of positional initializers. The
// fifth one is QueueType here but CallBack in CreateASRJobsOptions and CreatePicJobsOptions; as
// both are strings, a list copied between them compiles and puts values in the wrong members.
// Assign by name instead.
struct CreateAIJobsOptions {
  std::string Tag;
  std::optional<trelkit::JobInput> Input;
  std::optional<trelkit::MediaProcessJobOperation> Operation;
  std::string QueueId;
  std::string QueueType;
  std::string CallBackFormat;
  std::string CallBackType;
  std::string CallBack;
  // The message-queue and Kafka targets are separate optionals next to the CallBack string. The
  // record does not make them exclusive, nor does it check them against CallBackType.
  std::optional<trelkit::NotifyConfigCallBackMqConfig> CallBackMqConfig;
  std::optional<trelkit::KafkaConfig> CallBackKafkaConfig;
};

struct MediaProcessJobDetailWorkflow {
  std::string Name;
  std::string RunId;
  std::string WorkflowId;
  std::string WorkflowName;
};

// The common answer for media, AI and picture jobs. Code and Message belong to this one job, so in
// a reply with several jobs look at them per entry rather than once for the whole reply. Progress
// and the times are text and may be empty, so check before parsing.
struct MediaProcessJobDetail {
  std::string Code;
  std::string Message;
  std::string JobId;
  std::string Tag;
  std::string Progress;
  std::string State;
  std::string CreationTime;
  std::string StartTime;
  std::string EndTime;
  std::string QueueId;
  std::optional<trelkit::JobInput> Input;
  // This is the full operation record, so job results are read here, for instance
  // Operation->MediaResult->OutputFile. Each step of that path is an optional and needs its own
  // check.
  std::optional<trelkit::MediaProcessJobOperation> Operation;
  std::string SubTag;
  std::vector<trelkit::MediaProcessJobDetailWorkflow> Workflow;
};

// JobsDetail is plural in name but holds at most one job. Test it before use: value() throws
// std::bad_optional_access when it is empty, while -> and * do not check.
struct CreateAIJobsResult {
  std::optional<trelkit::MediaProcessJobDetail> JobsDetail;
};

// A narrow counterpart of MediaProcessJobOperation that keeps only the speech members and the
// general ones. The two types are unrelated in C++, so a value has to be moved across member by
// member.
struct ASRJobOperation {
  std::string Tag;
  std::optional<trelkit::JobOutput> Output;
  std::optional<trelkit::SpeechRecognition> SpeechRecognition;
  std::optional<trelkit::SpeechRecognitionResult> SpeechRecognitionResult;
  std::optional<trelkit::SoundHoundResult> SoundHoundResult;
  std::string TemplateId;
  std::string UserData;
  int64_t JobLevel = 0;
};

// CallBack comes before QueueType here, unlike in the media and AI options. Keep that order when
// editing, because it sets the order of the XML elements as well as of positional initializers.
struct CreateASRJobsOptions {
  std::string Tag;
  std::optional<trelkit::JobInput> Input;
  std::optional<trelkit::ASRJobOperation> Operation;
  std::string QueueId;
  std::string CallBack;
  std::string QueueType;
  std::string CallBackFormat;
  std::string CallBackType;
  std::optional<trelkit::NotifyConfigCallBackMqConfig> CallBackMqConfig;
  std::optional<trelkit::KafkaConfig> CallBackKafkaConfig;
};

// Smaller than MediaProcessJobDetail: it has no Progress, StartTime, EndTime, SubTag or Workflow.
// Code written generically over both details can rely only on the shared members, such as State
// and JobId.
struct ASRJobDetail {
  std::string Code;
  std::string Message;
  std::string JobId;
  std::string Tag;
  std::string State;
  std::string CreationTime;
  std::string QueueId;
  std::optional<trelkit::JobInput> Input;
  std::optional<trelkit::ASRJobOperation> Operation;
};

struct CreateASRJobsResult {
  std::optional<trelkit::ASRJobDetail> JobsDetail;
};

struct GeneratePlayListJobOperation {
  std::string Tag;
  std::optional<trelkit::JobOutput> Output;
  std::optional<trelkit::MediaResult> MediaResult;
  std::optional<trelkit::MediaInfo> MediaInfo;
  // Despite the shared member name, the type is LiveTanscode and not the Transcode used by
  // MediaProcessJobOperation, so the two settings cannot be assigned to each other.
  std::optional<trelkit::LiveTanscode> Transcode;
  std::string UserData;
  int64_t JobLevel = 0;
  std::vector<trelkit::Watermark> Watermark;
  std::vector<std::string> WatermarkTemplateId;
};

struct CreateGeneratePlayListJobOptions {
  std::string Tag;
  std::optional<trelkit::JobInput> Input;
  std::optional<trelkit::GeneratePlayListJobOperation> Operation;
  std::string QueueId;
  std::string QueueType;
  std::string CallBackFormat;
  std::string CallBackType;
  std::string CallBack;
  std::optional<trelkit::NotifyConfigCallBackMqConfig> CallBackMqConfig;
  std::optional<trelkit::KafkaConfig> CallBackKafkaConfig;
};

// The alternative sources of a batch are plain strings side by side. The type neither requires one
// nor rejects two, so the caller has to fill just the one it intends.
struct InventoryTriggerJobInput {
  std::string Manifest;
  std::string UrlFile;
  std::string Prefix;
  std::string Object;
};

struct InventoryTriggerJobOperationTimeInterval {
  std::string Start;
  std::string End;
};

// The processing settings applied by a batch job. Compared with MediaProcessJobOperation, it
// leaves out Tag, Output, UserData, JobLevel and FreeTranscode, which sit one level up in
// InventoryTriggerJobOperation, and it adds DocAIGCMetadata. It also lacks some parameter records,
// such as SplitVideoParts, Subtitles and PicProcess, so a setting added to one of the two structs
// does not appear in the other by itself.
struct InventoryTriggerJobOperationJobParam {
  std::optional<trelkit::MediaResult> MediaResult;
  std::optional<trelkit::MediaInfo> MediaInfo;
  std::optional<trelkit::Transcode> Transcode;
  std::vector<trelkit::Watermark> Watermark;
  std::string TemplateId;
  std::vector<std::string> WatermarkTemplateId;
  std::optional<trelkit::ConcatTemplate> ConcatTemplate;
  std::optional<trelkit::Snapshot> Snapshot;
  std::optional<trelkit::Animation> Animation;
  std::optional<trelkit::Segment> Segment;
  std::optional<trelkit::VideoMontage> VideoMontage;
  std::optional<trelkit::VoiceSeparate> VoiceSeparate;
  std::optional<trelkit::VideoProcess> VideoProcess;
  std::string TranscodeTemplateId;
  std::optional<trelkit::SDRtoHDR> SDRtoHDR;
  std::optional<trelkit::SuperResolution> SuperResolution;
  std::optional<trelkit::DigitalWatermark> DigitalWatermark;
  std::optional<trelkit::ExtractDigitalWatermark> ExtractDigitalWatermark;
  std::optional<trelkit::VideoTag> VideoTag;
  std::optional<trelkit::VideoTagResult> VideoTagResult;
  std::optional<trelkit::NodeSmartCover> SmartCover;
  std::optional<trelkit::QualityEstimate> QualityEstimate;
  std::optional<trelkit::TtsTpl> TtsTpl;
  std::optional<trelkit::TtsConfig> TtsConfig;
  std::optional<trelkit::Translation> Translation;
  std::optional<trelkit::WordsGeneralize> WordsGeneralize;
  std::optional<trelkit::WordsGeneralizeResult> WordsGeneralizeResult;
  std::optional<trelkit::NoiseReduction> NoiseReduction;
  std::optional<trelkit::DnaConfig> DnaConfig;
  std::optional<trelkit::DnaResult> DnaResult;
  std::optional<trelkit::VocalScore> VocalScore;
  std::optional<trelkit::VocalScoreResult> VocalScoreResult;
  std::optional<trelkit::ImageInspect> ImageInspect;
  std::optional<trelkit::ImageInspectResult> ImageInspectResult;
  std::optional<trelkit::ImageOCRTemplate> ImageOCR;
  std::optional<trelkit::ImageOCRDetection> Detection;
  std::optional<trelkit::DocAIGCMetadata> DocAIGCMetadata;
};

// Queue and callback settings live inside the operation here, whereas the single-job options hold
// them at the top level. There is a message-queue target but no Kafka one. WorkflowIds and
// JobParam are both present without any check that only one is used.
struct InventoryTriggerJobOperation {
  // One string, although the name is plural; the record does no splitting or joining, so the
  // caller supplies the text exactly as it is to be sent.
  std::string WorkflowIds;
  std::optional<trelkit::InventoryTriggerJobOperationTimeInterval> TimeInterval;
  std::string QueueId;
  std::string UserData;
  int64_t JobLevel = 0;
  std::string CallBackFormat;
  std::string CallBackType;
  std::string CallBack;
  std::optional<trelkit::NotifyConfigCallBackMqConfig> CallBackMqConfig;
  std::string Tag;
  std::optional<trelkit::InventoryTriggerJobOperationJobParam> JobParam;
  std::optional<trelkit::JobOutput> Output;
  std::string FreeTranscode;
};

// Tag and QueueId are not found at this level: they are set in Operation. If Operation is left
// empty, the request therefore carries neither of them.
struct CreateInventoryTriggerJobOptions {
  std::string Name;
  std::string Type;
  std::optional<trelkit::InventoryTriggerJobInput> Input;
  std::optional<trelkit::InventoryTriggerJobOperation> Operation;
};

// Reports on the batch as a whole. Its Input and Operation are the batch types, so individual
// files' results such as an ASRJobOperation are not reachable from here. DescribeJobsOptions has
// an InventoryTriggerJobId filter for listing jobs by batch.
struct InventoryTriggerJobDetail {
  std::string Code;
  std::string Message;
  std::string JobId;
  std::string Tag;
  std::string Progress;
  std::string State;
  std::string CreationTime;
  std::string StartTime;
  std::string EndTime;
  std::string QueueId;
  std::optional<trelkit::InventoryTriggerJobInput> Input;
  std::optional<trelkit::InventoryTriggerJobOperation> Operation;
};

struct CreateInventoryTriggerJobResult {
  std::string RequestId;
  std::optional<trelkit::InventoryTriggerJobDetail> JobsDetail;
};

// Same members as CreateMediaJobsOptions and CreateAIJobsOptions, yet a type of its own. Replacing
// one by a using alias would turn the separate Describe overloads into repeated declarations of a
// single function, and the operations could no longer have different descriptors.
struct CreateJobsOptions {
  std::string Tag;
  std::optional<trelkit::JobInput> Input;
  std::optional<trelkit::MediaProcessJobOperation> Operation;
  std::string QueueId;
  std::string QueueType;
  std::string CallBackFormat;
  std::string CallBackType;
  std::string CallBack;
  std::optional<trelkit::NotifyConfigCallBackMqConfig> CallBackMqConfig;
  std::optional<trelkit::KafkaConfig> CallBackKafkaConfig;
};

struct CreateJobsResult {
  std::optional<trelkit::MediaProcessJobDetail> JobsDetail;
};

struct CreateMediaJobsOptions {
  std::string Tag;
  std::optional<trelkit::JobInput> Input;
  std::optional<trelkit::MediaProcessJobOperation> Operation;
  std::string QueueId;
  std::string QueueType;
  std::string CallBackFormat;
  std::string CallBackType;
  std::string CallBack;
  std::optional<trelkit::NotifyConfigCallBackMqConfig> CallBackMqConfig;
  std::optional<trelkit::KafkaConfig> CallBackKafkaConfig;
};

struct CreateMediaJobsResult {
  std::optional<trelkit::MediaProcessJobDetail> JobsDetail;
};

// One Input is shared by a list of operations, so several outputs of the same source go into one
// request. Each operation has its own Tag, Output and UserData; the queue and callback settings
// apply to the request as a whole.
struct CreateMultiGeneratePlayListJobsOptions {
  std::string Tag;
  std::optional<trelkit::JobInput> Input;
  std::vector<trelkit::GeneratePlayListJobOperation> Operation;
  std::string QueueId;
  std::string QueueType;
  std::string CallBackFormat;
  std::string CallBackType;
  std::string CallBack;
  std::optional<trelkit::NotifyConfigCallBackMqConfig> CallBackMqConfig;
  std::optional<trelkit::KafkaConfig> CallBackKafkaConfig;
};

struct CreateMultiMediaJobsOptions {
  std::string Tag;
  std::optional<trelkit::JobInput> Input;
  // These are full operation records held by value. Reserve space and move elements in when
  // building a long list, since growing or copying it moves large objects around.
  std::vector<trelkit::MediaProcessJobOperation> Operation;
  std::string QueueId;
  std::string QueueType;
  std::string CallBackFormat;
  std::string CallBackType;
  std::string CallBack;
  std::optional<trelkit::NotifyConfigCallBackMqConfig> CallBackMqConfig;
  std::optional<trelkit::KafkaConfig> CallBackKafkaConfig;
};

// A list, unlike the single-job results, so an empty reply is simply an empty vector and a loop
// over it needs no check. Read Code and State in each entry, because each job carries its own.
struct CreateMultiMediaJobsResult {
  std::vector<trelkit::MediaProcessJobDetail> JobsDetail;
};

// It has no Tag of its own; the tag is given only in CreatePicJobsOptions. The answer uses
// MediaProcessJobDetail, so PicProcessResult has to be read from the MediaProcessJobOperation
// found there and not from this type.
struct PicProcessJobOperation {
  std::string TemplateId;
  std::optional<trelkit::PicProcess> PicProcess;
  std::optional<trelkit::JobOutput> Output;
  std::string UserData;
  int64_t JobLevel = 0;
  std::optional<trelkit::PicProcessResult> PicProcessResult;
  std::optional<trelkit::PosterProduction> PosterProduction;
};

struct CreatePicJobsOptions {
  std::string Tag;
  std::optional<trelkit::JobInput> Input;
  std::optional<trelkit::PicProcessJobOperation> Operation;
  std::string QueueId;
  std::string CallBack;
  std::string QueueType;
  std::string CallBackFormat;
  std::string CallBackType;
  std::optional<trelkit::NotifyConfigCallBackMqConfig> CallBackMqConfig;
  std::optional<trelkit::KafkaConfig> CallBackKafkaConfig;
};

struct CreatePicJobsResult {
  std::optional<trelkit::MediaProcessJobDetail> JobsDetail;
};

// An id with no matching job is reported in NonExistJobIds rather than in a detail. Look at both
// members: an empty JobsDetail alone does not say which id was not found.
struct DescribeAIJobResult {
  std::optional<trelkit::MediaProcessJobDetail> JobsDetail;
  std::string NonExistJobIds;
};

struct DescribeInventoryTriggerJobResult {
  std::string RequestId;
  std::optional<trelkit::InventoryTriggerJobDetail> JobsDetail;
  std::string NonExistJobId;
};

// Size is text here while DescribeJobsOptions takes an integer, so a page size shared by both
// listings needs converting. In this record an empty string can stand for "not set", which an
// integer cannot express.
struct DescribeInventoryTriggerJobsOptions {
  std::string NextToken;
  std::string Size;
  std::string Type;
  std::string OrderByTime;
  std::string States;
  std::string StartCreationTime;
  std::string EndCreationTime;
  std::string WorkflowId;
  std::string JobId;
  std::string Name;
};

struct DescribeInventoryTriggerJobsResult {
  std::string RequestId;
  std::optional<trelkit::InventoryTriggerJobDetail> JobsDetail;
  std::string NextToken;
};

// The members are filters for one listing request. To go on to a further page, keep the filters as
// they were and copy NextToken from the last DescribeJobsResult; changing a filter midway would
// mix two different listings.
struct DescribeJobsOptions {
  std::string QueueId;
  std::string Tag;
  std::string OrderByTime;
  std::string NextToken;
  int64_t Size = 0;
  std::string States;
  std::string StartCreationTime;
  std::string EndCreationTime;
  std::string WorkflowId;
  std::string InventoryTriggerJobId;
  std::string InputObject;
};

// Holds one page only, as each operation is a single request; a caller wanting the whole listing
// has to loop. Judge the end by NextToken and not by the length of JobsDetail.
struct DescribeJobsResult {
  std::vector<trelkit::MediaProcessJobDetail> JobsDetail;
  std::string NextToken;
};

struct DescribeMediaJobsOptions {
  std::string QueueId;
  std::string Tag;
  std::string OrderByTime;
  std::string NextToken;
  int64_t Size = 0;
  std::string States;
  std::string StartCreationTime;
  std::string EndCreationTime;
  std::string WorkflowId;
  std::string InventoryTriggerJobId;
  std::string InputObject;
};

struct DescribeMediaJobsResult {
  std::vector<trelkit::MediaProcessJobDetail> JobsDetail;
  std::string NextToken;
};

struct DescribeMediaProcessJobResult {
  std::optional<trelkit::MediaProcessJobDetail> JobsDetail;
  std::string NonExistJobIds;
};

// Ids without a job go into their own list, so positions in JobsDetail need not line up with the
// ids asked for. If three ids are requested and the second is unknown, the third job can be entry
// 1; match by JobId.
struct DescribeMutilASRJobResult {
  std::vector<trelkit::ASRJobDetail> JobsDetail;
  std::vector<std::string> NonExistJobIds;
};

// Both members are lists here, while DescribeMediaProcessJobResult has one optional detail and one
// string. Code that moves from the single to the multiple query has to replace its has_value()
// check with a loop.
struct DescribeMutilMediaProcessJobResult {
  std::vector<trelkit::MediaProcessJobDetail> JobsDetail;
  std::vector<std::string> NonExistJobIds;
};

struct DescribePicProcessJobResult {
  std::optional<trelkit::MediaProcessJobDetail> JobsDetail;
  std::string NonExistJobIds;
};

// Same shape as GenerateMediaInfoOptions, but the replies differ: this request is answered in JSON
// and read into GetAVInfoResult, the other in XML and read into GetMediaInfoResult.
struct GenerateAVInfoOptions {
  std::optional<trelkit::JobInput> Input;
};

struct GenerateMediaInfoOptions {
  std::optional<trelkit::JobInput> Input;
};

// NbPrograms and NbStreams are integers with a default of 0, so a missing count looks like a real
// zero. BitRate, Duration and Size stay text and are empty when missing.
struct GetAVInfoResultFormat {
  std::string BitRate;
  std::string Duration;
  std::string FormatLongName;
  std::string FormatName;
  int64_t NbPrograms = 0;
  int64_t NbStreams = 0;
  std::string Size;
  std::string StartTime;
};

// One flat record covers each kind of stream, where MediaInfoStream uses separate audio and video
// types. Check CodecType before reading the rest: an audio stream leaves Width and Height at 0,
// and a video stream leaves Channels at 0, which means "does not apply" and not a measured zero.
struct GetAVInfoResultStreams {
  std::string AvgFrameRate;
  std::string BitRate;
  std::string CodecLongName;
  std::string CodecName;
  std::string CodecTag;
  std::string CodecTagString;
  std::string CodecTimeBase;
  std::string CodecType;
  std::string ColorPrimaries;
  std::string ColorRange;
  std::string ColorTransfer;
  std::string CreationTime;
  std::string DisplayAspectRatio;
  std::string Duration;
  std::string FiledOrder;
  std::string HasBFrames;
  int64_t Height = 0;
  int64_t Index = 0;
  std::string Language;
  int64_t Level = 0;
  std::string NbFrames;
  std::string PixFmt;
  std::string Profile;
  std::string RFrameRate;
  int64_t Refs = 0;
  std::string Rotation;
  std::string SampleAspectRatio;
  std::string StartTime;
  std::string Timebase;
  int64_t Width = 0;
  std::string ChannelLayout;
  int64_t Channels = 0;
  std::string SampleFmt;
  std::string SampleRate;
};

struct GetAVInfoResult {
  std::optional<trelkit::GetAVInfoResultFormat> Format;
  // Streams of different kinds share this list, so the first entry is not necessarily the video.
  // Search by CodecType and expect to find none.
  std::vector<trelkit::GetAVInfoResultStreams> Streams;
};

struct GetMediaInfoResult {
  std::optional<trelkit::MediaInfo> MediaInfo;
};

// The image is not returned in the result: Output names where it is stored. Time is text, whereas
// Width and Height are integers whose default of 0 cannot be told from an explicit 0.
struct PostSnapshotOptions {
  std::optional<trelkit::JobInput> Input;
  std::string Time;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Mode;
  std::string Rotate;
  std::string Format;
  std::optional<trelkit::JobOutput> Output;
};

// Carries only the location of the stored snapshot, in the same JobOutput type the request used,
// so the image itself has to be fetched separately.
struct PostSnapshotResult {
  std::optional<trelkit::JobOutput> Output;
};


// The pointer's type alone selects the overload, so a typed null pointer such as static_cast<const
// JobInput*>(nullptr) is enough to choose one, while a bare nullptr matches every overload equally
// and is ambiguous. Each record in this header has an overload here; add one along with any new
// record. Results are references, so bind them as const references to avoid a copy.
const rec::RecordDesc& Describe(const CreateAIJobsOptions*);
const rec::RecordDesc& Describe(const CreateAIJobsResult*);
const rec::RecordDesc& Describe(const CreateASRJobsOptions*);
const rec::RecordDesc& Describe(const CreateASRJobsResult*);
const rec::RecordDesc& Describe(const CreateGeneratePlayListJobOptions*);
const rec::RecordDesc& Describe(const CreateInventoryTriggerJobOptions*);
const rec::RecordDesc& Describe(const CreateInventoryTriggerJobResult*);
const rec::RecordDesc& Describe(const CreateJobsOptions*);
const rec::RecordDesc& Describe(const CreateJobsResult*);
const rec::RecordDesc& Describe(const CreateMediaJobsOptions*);
const rec::RecordDesc& Describe(const CreateMediaJobsResult*);
const rec::RecordDesc& Describe(const CreateMultiGeneratePlayListJobsOptions*);
const rec::RecordDesc& Describe(const CreateMultiMediaJobsOptions*);
const rec::RecordDesc& Describe(const CreateMultiMediaJobsResult*);
const rec::RecordDesc& Describe(const CreatePicJobsOptions*);
const rec::RecordDesc& Describe(const CreatePicJobsResult*);
const rec::RecordDesc& Describe(const DescribeAIJobResult*);
const rec::RecordDesc& Describe(const DescribeInventoryTriggerJobResult*);
const rec::RecordDesc& Describe(const DescribeInventoryTriggerJobsOptions*);
const rec::RecordDesc& Describe(const DescribeInventoryTriggerJobsResult*);
const rec::RecordDesc& Describe(const DescribeJobsOptions*);
const rec::RecordDesc& Describe(const DescribeJobsResult*);
const rec::RecordDesc& Describe(const DescribeMediaJobsOptions*);
const rec::RecordDesc& Describe(const DescribeMediaJobsResult*);
const rec::RecordDesc& Describe(const DescribeMediaProcessJobResult*);
const rec::RecordDesc& Describe(const DescribeMutilASRJobResult*);
const rec::RecordDesc& Describe(const DescribeMutilMediaProcessJobResult*);
const rec::RecordDesc& Describe(const DescribePicProcessJobResult*);
const rec::RecordDesc& Describe(const GenerateAVInfoOptions*);
const rec::RecordDesc& Describe(const GenerateMediaInfoOptions*);
// These two records occur only inside GetAVInfoResult, the JSON reply, so their descriptors deal
// in JSON keys and not in XML element names like the neighbouring ones.
const rec::RecordDesc& Describe(const GetAVInfoResultFormat*);
const rec::RecordDesc& Describe(const GetAVInfoResultStreams*);
const rec::RecordDesc& Describe(const GetAVInfoResult*);
const rec::RecordDesc& Describe(const GetMediaInfoResult*);
const rec::RecordDesc& Describe(const PostSnapshotOptions*);
const rec::RecordDesc& Describe(const PostSnapshotResult*);
// From here on come records nested in the operation records above. They have overloads of their
// own because a descriptor belongs to one type: JobInput, for example, is shared by many options
// records but described once, so a change to it affects them all.
const rec::RecordDesc& Describe(const JobInputVaboHeaders*);
const rec::RecordDesc& Describe(const JobInput*);
const rec::RecordDesc& Describe(const MediaProcessJobOperation*);
const rec::RecordDesc& Describe(const NotifyConfigCallBackMqConfig*);
const rec::RecordDesc& Describe(const KafkaConfig*);
const rec::RecordDesc& Describe(const MediaProcessJobDetailWorkflow*);
const rec::RecordDesc& Describe(const MediaProcessJobDetail*);
const rec::RecordDesc& Describe(const ASRJobOperation*);
const rec::RecordDesc& Describe(const ASRJobDetail*);
const rec::RecordDesc& Describe(const GeneratePlayListJobOperation*);
const rec::RecordDesc& Describe(const InventoryTriggerJobInput*);
const rec::RecordDesc& Describe(const InventoryTriggerJobOperation*);
const rec::RecordDesc& Describe(const InventoryTriggerJobDetail*);
const rec::RecordDesc& Describe(const PicProcessJobOperation*);
const rec::RecordDesc& Describe(const MediaInfoFormat*);
const rec::RecordDesc& Describe(const MediaInfoStreamAudio*);
const rec::RecordDesc& Describe(const MediaInfoStreamVideo*);
const rec::RecordDesc& Describe(const MediaInfoStream*);
const rec::RecordDesc& Describe(const MediaInfo*);
const rec::RecordDesc& Describe(const JobOutput*);
const rec::RecordDesc& Describe(const SaffelInfo*);
const rec::RecordDesc& Describe(const MediaResultOutputFileMd5Info*);
const rec::RecordDesc& Describe(const MediaResultOutputFileSpriteOutputFileMd5Info*);
const rec::RecordDesc& Describe(const MediaResultOutputFileSpriteOutputFile*);
const rec::RecordDesc& Describe(const MediaResultOutputFile*);
const rec::RecordDesc& Describe(const MediaResult*);
const rec::RecordDesc& Describe(const InventoryTriggerJobOperationTimeInterval*);
const rec::RecordDesc& Describe(const InventoryTriggerJobOperationJobParam*);
const rec::RecordDesc& Describe(const StreamExtract*);

// The rows of the media-job operations.
std::span<const OpDef* const> XimoJobOps();

}  // namespace trelkit
