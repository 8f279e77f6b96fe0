// The media jobs: record tables (one line per record, in the listing order), the rows of the
// operations and their XimoService methods. Every operation is one request on the
// data-processing endpoint, sent once; ids are escaped whole (escId), so that an id cannot
// change which job a signed request addresses.
#include "trelkit/ximo_jobs.h"

#include "trelkit/client.h"
#include "trelkit/invoke.h"
#include "trelkit/record_lines.h"

// A member always written under its own wire name (the JSON keys of the audio/video answer).
#define TK_ALWW(M, W) TK_FIELD(TkSelf, M, W, ::trelkit::rec::Kind::Element, 0)

namespace trelkit {

// clang-format off
TK_ROW_RECORD(CreateAIJobsOptions, "Request", TK_OPT(Tag), TK_OPT(Input), TK_OPT(Operation), TK_OPT(QueueId), TK_OPT(QueueType), TK_OPT(CallBackFormat), TK_OPT(CallBackType), TK_OPT(CallBack), TK_OPT(CallBackMqConfig), TK_OPT(CallBackKafkaConfig))
TK_ROW_RECORD(CreateAIJobsResult, "Response", TK_OPT(JobsDetail))
TK_ROW_RECORD(CreateASRJobsOptions, "Request", TK_OPT(Tag), TK_OPT(Input), TK_OPT(Operation), TK_OPT(QueueId), TK_OPT(CallBack), TK_OPT(QueueType), TK_OPT(CallBackFormat), TK_OPT(CallBackType), TK_OPT(CallBackMqConfig), TK_OPT(CallBackKafkaConfig))
TK_ROW_RECORD(CreateASRJobsResult, "Response", TK_OPT(JobsDetail))
TK_ROW_RECORD(CreateGeneratePlayListJobOptions, "Request", TK_OPT(Tag), TK_OPT(Input), TK_OPT(Operation), TK_OPT(QueueId), TK_OPT(QueueType), TK_OPT(CallBackFormat), TK_OPT(CallBackType), TK_OPT(CallBack), TK_OPT(CallBackMqConfig), TK_OPT(CallBackKafkaConfig))
TK_ROW_RECORD(CreateInventoryTriggerJobOptions, "Request", TK_OPT(Name), TK_OPT(Type), TK_OPT(Input), TK_OPT(Operation))
TK_ROW_RECORD(CreateInventoryTriggerJobResult, "Response", TK_OPT(RequestId), TK_OPT(JobsDetail))
TK_ROW_RECORD(CreateJobsOptions, "Request", TK_OPT(Tag), TK_OPT(Input), TK_OPT(Operation), TK_OPT(QueueId), TK_OPT(QueueType), TK_OPT(CallBackFormat), TK_OPT(CallBackType), TK_OPT(CallBack), TK_OPT(CallBackMqConfig), TK_OPT(CallBackKafkaConfig))
TK_ROW_RECORD(CreateJobsResult, "Response", TK_OPT(JobsDetail))
TK_ROW_RECORD(CreateMediaJobsOptions, "Request", TK_OPT(Tag), TK_OPT(Input), TK_OPT(Operation), TK_OPT(QueueId), TK_OPT(QueueType), TK_OPT(CallBackFormat), TK_OPT(CallBackType), TK_OPT(CallBack), TK_OPT(CallBackMqConfig), TK_OPT(CallBackKafkaConfig))
TK_ROW_RECORD(CreateMediaJobsResult, "Response", TK_OPT(JobsDetail))
TK_ROW_RECORD(CreateMultiGeneratePlayListJobsOptions, "Request", TK_OPT(Tag), TK_OPT(Input), TK_LST(Operation), TK_OPT(QueueId), TK_OPT(QueueType), TK_OPT(CallBackFormat), TK_OPT(CallBackType), TK_OPT(CallBack), TK_OPT(CallBackMqConfig), TK_OPT(CallBackKafkaConfig))
TK_ROW_RECORD(CreateMultiMediaJobsOptions, "Request", TK_OPT(Tag), TK_OPT(Input), TK_LST(Operation), TK_OPT(QueueId), TK_OPT(QueueType), TK_OPT(CallBackFormat), TK_OPT(CallBackType), TK_OPT(CallBack), TK_OPT(CallBackMqConfig), TK_OPT(CallBackKafkaConfig))
TK_ROW_RECORD(CreateMultiMediaJobsResult, "Response", TK_LST(JobsDetail))
TK_ROW_RECORD(CreatePicJobsOptions, "Request", TK_OPT(Tag), TK_OPT(Input), TK_OPT(Operation), TK_OPT(QueueId), TK_OPT(CallBack), TK_OPT(QueueType), TK_OPT(CallBackFormat), TK_OPT(CallBackType), TK_OPT(CallBackMqConfig), TK_OPT(CallBackKafkaConfig))
TK_ROW_RECORD(CreatePicJobsResult, "Response", TK_OPT(JobsDetail))
TK_ROW_RECORD(DescribeAIJobResult, "Response", TK_OPT(JobsDetail), TK_OPT(NonExistJobIds))
TK_ROW_RECORD(DescribeInventoryTriggerJobResult, "Response", TK_OPT(RequestId), TK_OPT(JobsDetail), TK_OPT(NonExistJobId))
TK_ROW_RECORD(DescribeInventoryTriggerJobsOptions, "", TK_QRY(NextToken, "nextToken"), TK_QRY(Size, "size"), TK_QRY(Type, "type"), TK_QRY(OrderByTime, "orderByTime"), TK_QRY(States, "states"), TK_QRY(StartCreationTime, "startCreationTime"), TK_QRY(EndCreationTime, "endCreationTime"), TK_QRY(WorkflowId, "workflowId"), TK_QRY(JobId, "jobId"), TK_QRY(Name, "name"))
TK_ROW_RECORD(DescribeInventoryTriggerJobsResult, "Response", TK_OPT(RequestId), TK_OPT(JobsDetail), TK_OPT(NextToken))
TK_ROW_RECORD(DescribeJobsOptions, "", TK_QRY(QueueId, "queueId"), TK_QRY(Tag, "tag"), TK_QRY(OrderByTime, "orderByTime"), TK_QRY(NextToken, "nextToken"), TK_QRY(Size, "size"), TK_QRY(States, "states"), TK_QRY(StartCreationTime, "startCreationTime"), TK_QRY(EndCreationTime, "endCreationTime"), TK_QRY(WorkflowId, "workflowId"), TK_QRY(InventoryTriggerJobId, "inventoryTriggerJobId"), TK_QRY(InputObject, "inputObject"))
TK_ROW_RECORD(DescribeJobsResult, "Response", TK_LST(JobsDetail), TK_OPT(NextToken))
TK_ROW_RECORD(DescribeMediaJobsOptions, "", TK_QRY(QueueId, "queueId"), TK_QRY(Tag, "tag"), TK_QRY(OrderByTime, "orderByTime"), TK_QRY(NextToken, "nextToken"), TK_QRY(Size, "size"), TK_QRY(States, "states"), TK_QRY(StartCreationTime, "startCreationTime"), TK_QRY(EndCreationTime, "endCreationTime"), TK_QRY(WorkflowId, "workflowId"), TK_QRY(InventoryTriggerJobId, "inventoryTriggerJobId"), TK_QRY(InputObject, "inputObject"))
TK_ROW_RECORD(DescribeMediaJobsResult, "Response", TK_LST(JobsDetail), TK_OPT(NextToken))
TK_ROW_RECORD(DescribeMediaProcessJobResult, "Response", TK_OPT(JobsDetail), TK_OPT(NonExistJobIds))
TK_ROW_RECORD(DescribeMutilASRJobResult, "Response", TK_LST(JobsDetail), TK_LST(NonExistJobIds))
TK_ROW_RECORD(DescribeMutilMediaProcessJobResult, "Response", TK_LST(JobsDetail), TK_LST(NonExistJobIds))
TK_ROW_RECORD(DescribePicProcessJobResult, "Response", TK_OPT(JobsDetail), TK_OPT(NonExistJobIds))
TK_ROW_RECORD(GenerateAVInfoOptions, "Request", TK_OPT(Input))
TK_ROW_RECORD(GenerateMediaInfoOptions, "Request", TK_OPT(Input))
TK_RECORD(GetAVInfoResultFormat, "", TK_ALWW(BitRate, "bit_rate"), TK_ALWW(Duration, "duration"), TK_ALWW(FormatLongName, "format_long_name"), TK_ALWW(FormatName, "format_name"), TK_ALWW(NbPrograms, "nb_programs"), TK_ALWW(NbStreams, "nb_streams"), TK_ALWW(Size, "size"), TK_ALWW(StartTime, "start_time"))
TK_RECORD(GetAVInfoResultStreams, "", TK_OPTW(AvgFrameRate, "avg_frame_rate"), TK_ALWW(BitRate, "bit_rate"), TK_ALWW(CodecLongName, "codec_long_name"), TK_ALWW(CodecName, "codec_name"), TK_ALWW(CodecTag, "codec_tag"), TK_ALWW(CodecTagString, "codec_tag_string"), TK_ALWW(CodecTimeBase, "codec_time_base"), TK_ALWW(CodecType, "codec_type"), TK_OPTW(ColorPrimaries, "color_primaries"), TK_OPTW(ColorRange, "color_range"), TK_OPTW(ColorTransfer, "color_transfer"), TK_ALWW(CreationTime, "creation_time"), TK_OPTW(DisplayAspectRatio, "display_aspect_ratio"), TK_ALWW(Duration, "duration"), TK_OPTW(FiledOrder, "filed_order"), TK_OPTW(HasBFrames, "has_b_frames"), TK_OPTW(Height, "height"), TK_ALWW(Index, "index"), TK_ALWW(Language, "language"), TK_OPTW(Level, "level"), TK_OPTW(NbFrames, "nb_frames"), TK_OPTW(PixFmt, "pix_fmt"), TK_OPTW(Profile, "profile"), TK_OPTW(RFrameRate, "r_frame_rate"), TK_OPTW(Refs, "refs"), TK_OPTW(Rotation, "rotation"), TK_OPTW(SampleAspectRatio, "sample_aspect_ratio"), TK_ALWW(StartTime, "start_time"), TK_ALWW(Timebase, "timebase"), TK_OPTW(Width, "width"), TK_OPTW(ChannelLayout, "channel_layout"), TK_OPTW(Channels, "channels"), TK_OPTW(SampleFmt, "sample_fmt"), TK_OPTW(SampleRate, "sample_rate"))
TK_ROW_RECORD(GetAVInfoResult, "", TK_ALWW(Format, "format"), TK_LSTW(Streams, "streams"))
TK_ROW_RECORD(GetMediaInfoResult, "Response", TK_ALW(MediaInfo))
TK_ROW_RECORD(PostSnapshotOptions, "Request", TK_OPT(Input), TK_OPT(Time), TK_OPT(Width), TK_OPT(Height), TK_OPT(Mode), TK_OPT(Rotate), TK_OPT(Format), TK_OPT(Output))
TK_ROW_RECORD(PostSnapshotResult, "Response", TK_OPT(Output))
TK_RECORD(JobInputVaboHeaders, "", TK_ALW(Key), TK_ALW(Value))
TK_RECORD(JobInput, "", TK_OPT(Object), TK_OPT(Lang), TK_OPT(Type), TK_OPT(BasicType), TK_LST(VaboHeaders), TK_OPT(Url), TK_OPT(Saffel))
TK_RECORD(MediaProcessJobOperation, "", TK_OPT(Tag), TK_OPT(Output), TK_OPT(MediaResult), TK_OPT(MediaInfo), TK_OPT(Transcode), TK_LST(Watermark), TK_OPT(TemplateId), TK_LST(WatermarkTemplateId), TK_OPT(ConcatTemplate), TK_OPT(Snapshot), TK_OPT(Animation), TK_OPT(Segment), TK_OPT(VideoMontage), TK_OPT(VoiceSeparate), TK_OPT(VideoProcess), TK_OPT(TranscodeTemplateId), TK_OPT(SDRtoHDR), TK_OPT(SuperResolution), TK_OPT(DigitalWatermark), TK_OPT(ExtractDigitalWatermark), TK_OPT(VideoTag), TK_OPT(VideoTagResult), TK_OPT(SmartCover), TK_OPT(UserData), TK_OPT(JobLevel), TK_OPT(QualityEstimate), TK_OPT(TtsTpl), TK_OPT(TtsConfig), TK_OPT(Translation), TK_OPT(WordsGeneralize), TK_OPT(WordsGeneralizeResult), TK_OPT(QualityEstimateConfig), TK_OPT(NoiseReduction), TK_OPT(SplitVideoParts), TK_OPT(SplitVideoInfoResult), TK_OPT(Subtitles), TK_OPT(VideoEnhance), TK_OPT(VideoTargetRec), TK_OPT(VideoTargetRecResult), TK_OPT(SegmentVideoBody), TK_OPT(FreeTranscode), TK_OPT(PicProcess), TK_OPT(PicProcessResult), TK_OPT(PosterProduction), TK_OPT(SpeechRecognition), TK_OPT(SpeechRecognitionResult), TK_OPT(SoundHoundResult), TK_OPT(FillConcat), TK_OPT(VideoSynthesis), TK_OPT(DnaConfig), TK_OPT(DnaResult), TK_OPT(VocalScore), TK_OPT(VocalScoreResult), TK_OPT(ImageInspect), TK_OPT(ImageInspectResult), TK_OPT(SnapshotPrefix), TK_OPT(ImageOCR), TK_OPT(Detection), TK_OPT(CustomId))
TK_RECORD(NotifyConfigCallBackMqConfig, "", TK_OPT(MqMode), TK_OPT(MqRegion), TK_OPT(MqName))
TK_RECORD(KafkaConfig, "", TK_OPT(Region), TK_OPT(InstanceId), TK_OPT(Topic))
TK_RECORD(MediaProcessJobDetailWorkflow, "", TK_OPT(Name), TK_OPT(RunId), TK_OPT(WorkflowId), TK_OPT(WorkflowName))
TK_RECORD(MediaProcessJobDetail, "", TK_OPT(Code), TK_OPT(Message), TK_OPT(JobId), TK_OPT(Tag), TK_OPT(Progress), TK_OPT(State), TK_OPT(CreationTime), TK_OPT(StartTime), TK_OPT(EndTime), TK_OPT(QueueId), TK_OPT(Input), TK_OPT(Operation), TK_OPT(SubTag), TK_LST(Workflow))
TK_RECORD(ASRJobOperation, "", TK_OPT(Tag), TK_OPT(Output), TK_OPT(SpeechRecognition), TK_OPT(SpeechRecognitionResult), TK_OPT(SoundHoundResult), TK_OPT(TemplateId), TK_OPT(UserData), TK_OPT(JobLevel))
TK_RECORD(ASRJobDetail, "", TK_OPT(Code), TK_OPT(Message), TK_OPT(JobId), TK_OPT(Tag), TK_OPT(State), TK_OPT(CreationTime), TK_OPT(QueueId), TK_OPT(Input), TK_OPT(Operation))
TK_RECORD(GeneratePlayListJobOperation, "", TK_OPT(Tag), TK_OPT(Output), TK_OPT(MediaResult), TK_OPT(MediaInfo), TK_OPT(Transcode), TK_OPT(UserData), TK_OPT(JobLevel), TK_LST(Watermark), TK_LST(WatermarkTemplateId))
TK_RECORD(InventoryTriggerJobInput, "", TK_OPT(Manifest), TK_OPT(UrlFile), TK_OPT(Prefix), TK_OPT(Object))
TK_RECORD(InventoryTriggerJobOperation, "", TK_OPT(WorkflowIds), TK_OPT(TimeInterval), TK_OPT(QueueId), TK_OPT(UserData), TK_OPT(JobLevel), TK_OPT(CallBackFormat), TK_OPT(CallBackType), TK_OPT(CallBack), TK_OPT(CallBackMqConfig), TK_OPT(Tag), TK_OPT(JobParam), TK_OPT(Output), TK_OPT(FreeTranscode))
TK_RECORD(InventoryTriggerJobDetail, "", TK_OPT(Code), TK_OPT(Message), TK_OPT(JobId), TK_OPT(Tag), TK_OPT(Progress), TK_OPT(State), TK_OPT(CreationTime), TK_OPT(StartTime), TK_OPT(EndTime), TK_OPT(QueueId), TK_OPT(Input), TK_OPT(Operation))
TK_RECORD(PicProcessJobOperation, "", TK_OPT(TemplateId), TK_OPT(PicProcess), TK_OPT(Output), TK_OPT(UserData), TK_OPT(JobLevel), TK_OPT(PicProcessResult), TK_OPT(PosterProduction))
TK_RECORD(MediaInfoFormat, "", TK_ALW(Bitrate), TK_ALW(Duration), TK_ALW(FormatLongName), TK_ALW(FormatName), TK_ALW(NumProgram), TK_ALW(NumStream), TK_ALW(Size), TK_ALW(StartTime))
TK_RECORD(MediaInfoStreamAudio, "", TK_ALW(Bitrate), TK_ALW(Channel), TK_ALW(ChannelLayout), TK_ALW(CodecLongName), TK_ALW(CodecName), TK_ALW(CodecTag), TK_ALW(CodecTagString), TK_ALW(CodecTimeBase), TK_ALW(Duration), TK_ALW(Index), TK_ALW(Language), TK_ALW(SampleFmt), TK_ALW(SampleRate), TK_ALW(StartTime), TK_ALW(Timebase))
TK_RECORD(MediaInfoStreamVideo, "", TK_ALW(AvgFps), TK_ALW(Bitrate), TK_ALW(CodecLongName), TK_ALW(CodecName), TK_ALW(CodecTag), TK_ALW(CodecTagString), TK_ALW(CodecTimeBase), TK_ALW(Dar), TK_ALW(Duration), TK_ALW(Fps), TK_ALW(HasBFrame), TK_ALW(Height), TK_ALW(Index), TK_ALW(Language), TK_ALW(Level), TK_ALW(NumFrames), TK_ALW(PixFormat), TK_ALW(Profile), TK_ALW(RefFrames), TK_ALW(Rotation), TK_ALW(Sar), TK_ALW(StartTime), TK_ALW(Timebase), TK_ALW(Width), TK_ALW(ColorRange), TK_ALW(ColorTransfer), TK_ALW(ColorPrimaries))
TK_RECORD(MediaInfoStream, "", TK_LST(Audio), TK_ALW(Subtitle), TK_LST(Video))
TK_RECORD(MediaInfo, "", TK_ALW(Format), TK_ALW(Stream))
TK_RECORD(JobOutput, "", TK_OPT(Region), TK_OPT(Bucket), TK_OPT(Object), TK_OPT(SpriteObject), TK_OPT(AuObject), TK_OPT(BassObject), TK_OPT(DrumObject), TK_LST(StreamExtract), TK_OPT(Force))
TK_RECORD(SaffelInfo, "", TK_OPT(FileId), TK_OPT(SubAppId))
TK_RECORD(MediaResultOutputFileMd5Info, "", TK_OPT(Md5), TK_OPT(ObjectName))
TK_RECORD(MediaResultOutputFileSpriteOutputFileMd5Info, "", TK_OPT(Md5), TK_OPT(ObjectName))
TK_RECORD(MediaResultOutputFileSpriteOutputFile, "", TK_OPT(Bucket), TK_LST(Md5Info), TK_LST(ObjectName), TK_OPT(ObjectPrefix), TK_OPT(Region))
TK_RECORD(MediaResultOutputFile, "", TK_OPT(Bucket), TK_LST(Md5Info), TK_LST(ObjectName), TK_OPT(ObjectPrefix), TK_OPT(Region), TK_OPT(SpriteOutputFile))
TK_ROW_RECORD(MediaResult, "", TK_OPT(OutputFile))
TK_RECORD(InventoryTriggerJobOperationTimeInterval, "", TK_OPT(Start), TK_OPT(End))
TK_RECORD(InventoryTriggerJobOperationJobParam, "", TK_OPT(MediaResult), TK_OPT(MediaInfo), TK_OPT(Transcode), TK_LST(Watermark), TK_OPT(TemplateId), TK_LST(WatermarkTemplateId), TK_OPT(ConcatTemplate), TK_OPT(Snapshot), TK_OPT(Animation), TK_OPT(Segment), TK_OPT(VideoMontage), TK_OPT(VoiceSeparate), TK_OPT(VideoProcess), TK_OPT(TranscodeTemplateId), TK_OPT(SDRtoHDR), TK_OPT(SuperResolution), TK_OPT(DigitalWatermark), TK_OPT(ExtractDigitalWatermark), TK_OPT(VideoTag), TK_OPT(VideoTagResult), TK_OPT(SmartCover), TK_OPT(QualityEstimate), TK_OPT(TtsTpl), TK_OPT(TtsConfig), TK_OPT(Translation), TK_OPT(WordsGeneralize), TK_OPT(WordsGeneralizeResult), TK_OPT(NoiseReduction), TK_OPT(DnaConfig), TK_OPT(DnaResult), TK_OPT(VocalScore), TK_OPT(VocalScoreResult), TK_OPT(ImageInspect), TK_OPT(ImageInspectResult), TK_OPT(ImageOCR), TK_OPT(Detection), TK_OPT(DocAIGCMetadata))
TK_RECORD(StreamExtract, "", TK_OPT(Index), TK_OPT(Object))
// clang-format on

namespace {

// Ids joined by ",", each escaped whole.
std::string escIdList(std::string_view joined) {
  // Commas are added back between the pieces without going through escId, so they stay separators
  // in the path.
  std::string out;
  // The loop head has no condition: the loop ends at the piece that has no comma after it, so it
  // runs once more than there are commas. Even an empty string takes one turn and yields the
  // escape of an empty id.
  for (size_t at = 0;;) {
    // For "a1,b2" the first turn finds the comma at 2 and the second, starting from 3, finds none.
    const size_t comma = joined.find(',', at);
    // With a comma the piece is comma - at characters long, 2 - 0 = 2 for "a1"; without one the
    // length is npos, which substr cuts to the rest of the string. After a trailing comma at
    // equals the length, which substr still allows and answers with an empty piece.
    out += escId(joined.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    // This test stands between the piece and its comma, so the last id gets no separator after it.
    if (comma == std::string_view::npos) return out;
    out += ',';
    // Steps over the comma; leaving at on it would find the same comma again and the loop would
    // not end.
    at = comma + 1;
  }
}

// Builds the address of a record's table from its name, so TK_TABLE(CreateJobsOptions) is
// &tk_table_CreateJobsOptions::kDesc. The records that the rows below name this way are declared
// with TK_ROW_RECORD above; a name without a table stops the build.
#define TK_TABLE(R) &tk_table_##R::kDesc
// A row with a body record, one reading a job by id, one with query options.
#define TK_BODY_ROW(NAME, PATH, BODY, RESULT)                                                          \
  const OpDef k##NAME{.name = #NAME, .facade = "Ximo", .method = "POST", .base = BaseKind::Ximo,        \
                      .path = PATH, .body = BodyKind::Xml, .bodyRecord = TK_TABLE(BODY),                \
                      .result = ResultKind::Xml, .resultRecord = TK_TABLE(RESULT), .retry = false};
// The path has one %s and argNames one name, and the two must stay in step with the single
// argument that the method passes. No escapes are set, unlike in the row for several ids, where
// the commas have to survive. NAME gives both the operation's name and the constant k##NAME that
// the method macros below refer to, so row and method must use the same spelling.
#define TK_ID_ROW(NAME, PATH, RESULT)                                                                  \
  const OpDef k##NAME{.name = #NAME, .facade = "Ximo", .method = "GET", .base = BaseKind::Ximo,         \
                      .path = PATH, .argNames = {"id"}, .result = ResultKind::Xml,                      \
                      .resultRecord = TK_TABLE(RESULT), .retry = false};
// The record goes under .options and becomes query parameters through its TK_QRY members, where a
// body row puts its record under .bodyRecord. Designated initialisers have to follow the order of
// OpDef's members, so a field added to one of these macros must go in its declared place.
#define TK_QUERY_ROW(NAME, PATH, OPTIONS, RESULT)                                                      \
  const OpDef k##NAME{.name = #NAME, .facade = "Ximo", .method = "GET", .base = BaseKind::Ximo,         \
                      .path = PATH, .options = TK_TABLE(OPTIONS), .result = ResultKind::Xml,            \
                      .resultRecord = TK_TABLE(RESULT), .retry = false};

// Five POST rows share the path /jobs and differ in their records. The Multi rows send Operation
// and read JobsDetail as lists, where their single counterparts hold one of each. Some results are
// shared: CreateGeneratePlayListJob reads a CreateJobsResult, and DescribeJob reads the listing's
// DescribeJobsResult, so even one job comes back there in a list. A change to a shared record
// changes the other operations that use it.
TK_BODY_ROW(CreateMediaJobs, "/jobs", CreateMediaJobsOptions, CreateMediaJobsResult)
TK_BODY_ROW(CreateMultiMediaJobs, "/jobs", CreateMultiMediaJobsOptions, CreateMultiMediaJobsResult)
TK_BODY_ROW(CreateJob, "/jobs", CreateJobsOptions, CreateJobsResult)
TK_BODY_ROW(CreateGeneratePlayListJob, "/jobs", CreateGeneratePlayListJobOptions, CreateJobsResult)
TK_BODY_ROW(CreateMultiGeneratePlayListJobs, "/jobs", CreateMultiGeneratePlayListJobsOptions, CreateMultiMediaJobsResult)
TK_BODY_ROW(CreatePicProcessJobs, "/pic_jobs", CreatePicJobsOptions, CreatePicJobsResult)
TK_BODY_ROW(CreateAIJobs, "/ai_jobs", CreateAIJobsOptions, CreateAIJobsResult)
TK_BODY_ROW(CreateASRJobs, "/asr_jobs", CreateASRJobsOptions, CreateASRJobsResult)
TK_ID_ROW(DescribeMediaJob, "/jobs/%s", DescribeMediaProcessJobResult)
TK_ID_ROW(DescribeJob, "/jobs/%s", DescribeJobsResult)
TK_ID_ROW(DescribePicProcessJob, "/pic_jobs/%s", DescribePicProcessJobResult)
TK_ID_ROW(DescribeAIJob, "/ai_jobs/%s", DescribeAIJobResult)
TK_QUERY_ROW(DescribeMediaJobs, "/jobs", DescribeMediaJobsOptions, DescribeMediaJobsResult)
TK_QUERY_ROW(DescribeJobs, "/jobs", DescribeJobsOptions, DescribeJobsResult)
TK_BODY_ROW(CreateInventoryTriggerJob, "/inventorytriggerjob", CreateInventoryTriggerJobOptions, CreateInventoryTriggerJobResult)
TK_ID_ROW(DescribeInventoryTriggerJob, "/inventorytriggerjob/%s", DescribeInventoryTriggerJobResult)
TK_QUERY_ROW(DescribeInventoryTriggerJobs, "/inventorytriggerjob", DescribeInventoryTriggerJobsOptions, DescribeInventoryTriggerJobsResult)
TK_BODY_ROW(GenerateMediaInfo, "/mediainfo", GenerateMediaInfoOptions, GetMediaInfoResult)
TK_BODY_ROW(PostSnapshot, "/snapshot", PostSnapshotOptions, PostSnapshotResult)

// Several jobs at once: the ids joined by ",".
#define TK_IDS_ROW(NAME, PATH, RESULT)                                                                 \
  const OpDef k##NAME{.name = #NAME, .facade = "Ximo", .method = "GET", .base = BaseKind::Ximo,         \
                      .path = PATH, .argNames = {"ids"}, .escapes = {&escIdList},                       \
                      .result = ResultKind::Xml, .resultRecord = TK_TABLE(RESULT), .retry = false};
TK_IDS_ROW(DescribeMultiMediaJob, "/jobs/%s", DescribeMutilMediaProcessJobResult)
TK_IDS_ROW(DescribeMultiASRJob, "/asr_jobs/%s", DescribeMutilASRJobResult)

// Cancelling is a PUT without a body; an inventory job's has no "?cancel".
const OpDef kCancelJob{.name = "CancelJob", .facade = "Ximo", .method = "PUT", .base = BaseKind::Ximo,
                       .path = "/jobs/%s?cancel", .argNames = {"id"}, .retry = false};
// Shares its path with the row that reads an inventory job, so the method alone decides between
// the two: PUT cancels /inventorytriggerjob/j1 and GET reads it. Like the other cancel row it
// names no result kind or record, and its service method returns the bare response.
const OpDef kCancelInventoryTriggerJob{.name = "CancelInventoryTriggerJob", .facade = "Ximo", .method = "PUT",
                                       .base = BaseKind::Ximo, .path = "/inventorytriggerjob/%s", .argNames = {"id"},
                                       .retry = false};
// The audio/video information is a JSON answer to an XML request; an empty answer is an empty result.
const OpDef kGenerateAVInfo{.name = "GenerateAVInfo", .facade = "Ximo", .method = "POST", .base = BaseKind::Ximo,
                            .path = "/avinfo", .body = BodyKind::Xml, .bodyRecord = TK_TABLE(GenerateAVInfoOptions),
                            .result = ResultKind::Json, .resultRecord = TK_TABLE(GetAVInfoResult), .retry = false};
// The snapshot picture is the answer's body, left open for the caller.
const OpDef kPostXimoSnapshot{.name = "PostXimoSnapshot", .facade = "Ximo", .method = "POST", .base = BaseKind::Ximo,
                              .path = "/ximosnapshot", .body = BodyKind::Xml, .bodyRecord = TK_TABLE(PostSnapshotOptions),
                              .result = ResultKind::RawOpen, .retry = false};

// The service methods use the row constants directly, so a row left out here would still work
// through its method but be missing from whatever walks this list. A new operation needs its row,
// its method and its entry here. The entries are addresses of constants with static storage, so
// they stay valid for the life of the program.
const OpDef* const kJobOps[] = {
    &kCreateMediaJobs, &kCreateMultiMediaJobs, &kCreateJob, &kCreateGeneratePlayListJob,
    &kCreateMultiGeneratePlayListJobs, &kCreatePicProcessJobs, &kCreateAIJobs, &kCreateASRJobs,
    &kDescribeMediaJob, &kDescribeJob, &kDescribeMultiMediaJob, &kDescribePicProcessJob,
    &kDescribeAIJob, &kDescribeMultiASRJob, &kDescribeMediaJobs, &kDescribeJobs,
    &kCancelJob, &kCreateInventoryTriggerJob, &kDescribeInventoryTriggerJob, &kDescribeInventoryTriggerJobs,
    &kCancelInventoryTriggerJob, &kGenerateMediaInfo, &kGenerateAVInfo, &kPostSnapshot,
    &kPostXimoSnapshot};

// Several ids as one path argument; none is refused before anything is sent.
template <class R>
cx_common::Result<Reply<R>> DescribeSeveral(Client& c, const cx_common::ContextPtr& ctx, const OpDef& op,
                                            const std::vector<std::string>& ids) {
  // The check is on the number of ids and comes before the path argument is built, since with no
  // ids there would be nothing to put in place of the %s. The refusal is an error in the returned
  // Result, not an exception.
  if (ids.empty()) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "empty param jobids");
  std::string joined;
  // A comma goes before each id but the first, so a, b and c give "a,b,c" and a single id is
  // passed on as it is. The ids are joined raw: the row's escIdList splits the text again and
  // escapes the pieces, and escaping here as well would do it twice.
  for (size_t i = 0; i < ids.size(); ++i) joined += (i ? "," : "") + ids[i];
  // ArgsOf is given an address and a count of one, so the view needs a name of its own. It points
  // into joined, which must therefore outlive the call and not change after this line.
  const std::string_view arg = joined;
  // R shapes the Reply while the row carries its own result table, so the caller has to pass the R
  // that the row names as its resultRecord.
  return invokeFor<R>(c, ctx, op, ArgsOf({&arg, 1}));
}

}  // namespace

// A view of the array; nothing is copied. The order is that of the list above, which differs from
// the order in which the rows are defined.
std::span<const OpDef* const> XimoJobOps() { return kJobOps; }

// ArgsOf takes path arguments, options and body in that order, so opt goes third with null in the
// options place. A null opt is handed on without a check here. The client pointer is dereferenced,
// so the service must belong to a Client before a method is called.
#define TK_BODY_METHOD(NAME, OPTIONS, RESULT)                                                                    \
  cx_common::Result<Reply<RESULT>> XimoService::NAME(const cx_common::ContextPtr& ctx, const OPTIONS* opt) const { \
    return invokeFor<RESULT>(*client, ctx, k##NAME, ArgsOf({}, nullptr, opt));                                     \
  }
// The address of the by-value view, with a count of one, forms the argument list. It points at
// this call's own parameter, so it must not be kept beyond the call; the text behind the view
// belongs to the caller and has to last as long.
#define TK_ID_METHOD(NAME, RESULT)                                                                               \
  cx_common::Result<Reply<RESULT>> XimoService::NAME(const cx_common::ContextPtr& ctx, std::string_view id) const { \
    return invokeFor<RESULT>(*client, ctx, k##NAME, ArgsOf({&id, 1}));                                             \
  }
// For listings opt goes second, as options, and there is no body. The signature has the same form
// as that of a body method, so it does not show which macro an operation needs; the choice has to
// match the row, TK_QUERY_ROW with TK_QUERY_METHOD.
#define TK_QUERY_METHOD(NAME, OPTIONS, RESULT)                                                                   \
  cx_common::Result<Reply<RESULT>> XimoService::NAME(const cx_common::ContextPtr& ctx, const OPTIONS* opt) const { \
    return invokeFor<RESULT>(*client, ctx, k##NAME, ArgsOf({}, opt));                                              \
  }
// These lines cover twenty of the twenty-five operations; the other five are written out below
// because they take several ids or return the bare response. The records are named here and again
// in the row, and the pairs must agree, since OpDef is one type for all operations and holds a
// record as a table address. GenerateAVInfo fits the body macro although its row is written by
// hand: its JSON answer changes the row, not the method.
TK_BODY_METHOD(CreateMediaJobs, CreateMediaJobsOptions, CreateMediaJobsResult)
TK_BODY_METHOD(CreateMultiMediaJobs, CreateMultiMediaJobsOptions, CreateMultiMediaJobsResult)
TK_BODY_METHOD(CreateJob, CreateJobsOptions, CreateJobsResult)
TK_BODY_METHOD(CreateGeneratePlayListJob, CreateGeneratePlayListJobOptions, CreateJobsResult)
TK_BODY_METHOD(CreateMultiGeneratePlayListJobs, CreateMultiGeneratePlayListJobsOptions, CreateMultiMediaJobsResult)
TK_BODY_METHOD(CreatePicProcessJobs, CreatePicJobsOptions, CreatePicJobsResult)
TK_BODY_METHOD(CreateAIJobs, CreateAIJobsOptions, CreateAIJobsResult)
TK_BODY_METHOD(CreateASRJobs, CreateASRJobsOptions, CreateASRJobsResult)
TK_ID_METHOD(DescribeMediaJob, DescribeMediaProcessJobResult)
TK_ID_METHOD(DescribeJob, DescribeJobsResult)
TK_ID_METHOD(DescribePicProcessJob, DescribePicProcessJobResult)
TK_ID_METHOD(DescribeAIJob, DescribeAIJobResult)
TK_QUERY_METHOD(DescribeMediaJobs, DescribeMediaJobsOptions, DescribeMediaJobsResult)
TK_QUERY_METHOD(DescribeJobs, DescribeJobsOptions, DescribeJobsResult)
TK_BODY_METHOD(CreateInventoryTriggerJob, CreateInventoryTriggerJobOptions, CreateInventoryTriggerJobResult)
TK_ID_METHOD(DescribeInventoryTriggerJob, DescribeInventoryTriggerJobResult)
TK_QUERY_METHOD(DescribeInventoryTriggerJobs, DescribeInventoryTriggerJobsOptions, DescribeInventoryTriggerJobsResult)
TK_BODY_METHOD(GenerateMediaInfo, GenerateMediaInfoOptions, GetMediaInfoResult)
TK_BODY_METHOD(GenerateAVInfo, GenerateAVInfoOptions, GetAVInfoResult)
TK_BODY_METHOD(PostSnapshot, PostSnapshotOptions, PostSnapshotResult)

cx_common::Result<Reply<DescribeMutilMediaProcessJobResult>> XimoService::DescribeMultiMediaJob(
    const cx_common::ContextPtr& ctx, const std::vector<std::string>& ids) const {
  // The ids j1 and j2 become one GET on /jobs/j1,j2. The record type is given explicitly because R
  // appears just in the template's return type and cannot be deduced.
  return DescribeSeveral<DescribeMutilMediaProcessJobResult>(*client, ctx, kDescribeMultiMediaJob, ids);
}
// Differs from the media version in its path, /asr_jobs, and its record. The result has two lists,
// JobsDetail and NonExistJobIds, so a caller has to look at both and not count on one detail per
// id.
cx_common::Result<Reply<DescribeMutilASRJobResult>> XimoService::DescribeMultiASRJob(
    const cx_common::ContextPtr& ctx, const std::vector<std::string>& ids) const {
  return DescribeSeveral<DescribeMutilASRJobResult>(*client, ctx, kDescribeMultiASRJob, ids);
}
// The id fills the %s in front of ?cancel, so j1 gives PUT /jobs/j1?cancel. Escaping the id whole
// matters here: a question mark inside it must not start the query early and move the cancel
// marker out of its place.
cx_common::Result<ResponsePtr> XimoService::CancelJob(const cx_common::ContextPtr& ctx, std::string_view id) const {
  return invoke(*client, ctx, kCancelJob, ArgsOf({&id, 1}));
}
// Kept apart from CancelJob because the two rows address separate collections,
// /inventorytriggerjob and /jobs; an id from one must not be passed to the method of the other.
cx_common::Result<ResponsePtr> XimoService::CancelInventoryTriggerJob(const cx_common::ContextPtr& ctx,
                                                                      std::string_view id) const {
  return invoke(*client, ctx, kCancelInventoryTriggerJob, ArgsOf({&id, 1}));
}
// Sends the same options record as PostSnapshot, but to /ximosnapshot, and gives back the
// picture's bytes where PostSnapshot decodes an XML answer with an Output member.
cx_common::Result<ResponsePtr> XimoService::PostXimoSnapshot(const cx_common::ContextPtr& ctx,
                                                             const PostSnapshotOptions* opt) const {
  // opt stands in the body place, as in the body methods, but their macro does not fit because it
  // asks for a record to decode into. The bytes are still unread when this returns, so reading
  // them to the end, and handling a failure while doing so, is left to the caller.
  return invoke(*client, ctx, kPostXimoSnapshot, ArgsOf({}, nullptr, opt));
}

}  // namespace trelkit
