// The content-auditing operations: record tables (one line per record in the listing order),
// their rows and the XimoService methods over them. Every operation is one request, sent once;
// job ids go into the path through escId.
#include "trelkit/ximo_audit.h"

#include "trelkit/client.h"
#include "trelkit/invoke.h"
#include "trelkit/record_lines.h"

// A member left out when empty and masked wherever the record is printed.
#define TK_SECRET(M) TK_FIELD(TkSelf, M, "", ::trelkit::rec::Kind::Element, ::trelkit::rec::kOmit | ::trelkit::rec::kSecret)

namespace trelkit {

// clang-format off
TK_ROW_RECORD(ImageRecognitionOptions, "", TK_QRY(XimoProcess, "ximo-process"), TK_QRY(DetectType, "detect-type"), TK_QRY(DetectUrl, "detect-url"), TK_QRY(Interval, "interval"), TK_QRY(MaxFrames, "max-frames"), TK_QRY(BizType, "biz-type"), TK_QRY(LargeImageDetect, "large-image-detect"), TK_QRY(DataId, "dataid"), TK_QRY(Async, "async"), TK_QRY(Callback, "callback"))
TK_ROW_RECORD(ImageRecognitionResult, "RecognitionResult", TK_OPT(JobId), TK_OPT(State), TK_OPT(Object), TK_OPT(Url), TK_OPT(Text), TK_OPT(Label), TK_OPT(Result), TK_OPT(Score), TK_OPT(Category), TK_OPT(SubLabel), TK_OPT(PornInfo), TK_OPT(TerroristInfo), TK_OPT(PoliticsInfo), TK_OPT(AdsInfo), TK_OPT(TeenagerInfo), TK_OPT(TerrorismInfo), TK_OPT(CompressionResult), TK_OPT(DataId))
TK_ROW_RECORD(BatchImageAuditingOptions, "Request", TK_LST(Input), TK_ALW(Conf))
TK_ROW_RECORD(BatchImageAuditingJobResult, "Response", TK_LST(JobsDetail), TK_OPT(RequestId))
TK_ROW_RECORD(GetImageAuditingJobResult, "Response", TK_OPT(JobsDetail), TK_OPT(RequestId))
TK_ROW_RECORD(PutVideoAuditingJobOptions, "Request", TK_OPTW(InputObject, "Input>Object"), TK_OPTW(InputUrl, "Input>Url"), TK_OPTW(InputDataId, "Input>DataId"), TK_OPTW(InputUserInfo, "Input>UserInfo"), TK_OPT(Encryption), TK_ALW(Conf), TK_OPT(Type), TK_OPT(StorageConf))
TK_RECORD(PutVideoAuditingJobResultJobsDetail, "", TK_OPT(JobId), TK_OPT(State), TK_OPT(CreationTime), TK_OPT(Object), TK_OPT(Url))
TK_ROW_RECORD(PutVideoAuditingJobResult, "Response", TK_OPT(JobsDetail), TK_OPT(RequestId))
TK_ROW_RECORD(GetVideoAuditingJobResult, "Response", TK_OPT(JobsDetail), TK_OPT(RequestId))
TK_ROW_RECORD(PutAudioAuditingJobOptions, "Request", TK_OPTW(InputObject, "Input>Object"), TK_OPTW(InputUrl, "Input>Url"), TK_OPTW(InputDataId, "Input>DataId"), TK_OPTW(InputUserInfo, "Input>UserInfo"), TK_ALW(Conf))
TK_RECORD(PutAudioAuditingJobResultJobsDetail, "", TK_OPT(JobId), TK_OPT(State), TK_OPT(CreationTime), TK_OPT(Object), TK_OPT(Url))
TK_ROW_RECORD(PutAudioAuditingJobResult, "Response", TK_OPT(JobsDetail), TK_OPT(RequestId))
TK_ROW_RECORD(GetAudioAuditingJobResult, "Response", TK_OPT(JobsDetail), TK_OPT(RequestId))
TK_ROW_RECORD(PutTextAuditingJobOptions, "Request", TK_OPTW(InputObject, "Input>Object"), TK_OPTW(InputUrl, "Input>Url"), TK_OPTW(InputContent, "Input>Content"), TK_OPTW(InputDataId, "Input>DataId"), TK_OPTW(InputUserInfo, "Input>UserInfo"), TK_ALW(Conf))
TK_ROW_RECORD(PutTextAuditingJobResult, "Response", TK_OPT(JobsDetail), TK_OPT(RequestId))
TK_ROW_RECORD(GetTextAuditingJobResult, "Response", TK_OPT(JobsDetail), TK_OPT(RequestId))
TK_ROW_RECORD(PutDocumentAuditingJobOptions, "Request", TK_OPTW(InputObject, "Input>Object"), TK_OPTW(InputUrl, "Input>Url"), TK_OPTW(InputType, "Input>Type"), TK_OPTW(InputDataId, "Input>DataId"), TK_OPTW(InputUserInfo, "Input>UserInfo"), TK_ALW(Conf))
TK_RECORD(PutDocumentAuditingJobResultJobsDetail, "", TK_OPT(JobId), TK_OPT(State), TK_OPT(CreationTime), TK_OPT(Object), TK_OPT(Url))
TK_ROW_RECORD(PutDocumentAuditingJobResult, "Response", TK_OPT(JobsDetail), TK_OPT(RequestId))
TK_ROW_RECORD(GetDocumentAuditingJobResult, "Response", TK_OPT(JobsDetail), TK_OPT(RequestId))
TK_ROW_RECORD(PutWebpageAuditingJobOptions, "Request", TK_OPTW(InputUrl, "Input>Url"), TK_OPTW(InputDataId, "Input>DataId"), TK_OPTW(InputUserInfo, "Input>UserInfo"), TK_ALW(Conf))
TK_RECORD(PutWebpageAuditingJobResultJobsDetail, "", TK_OPT(JobId), TK_OPT(State), TK_OPT(CreationTime), TK_OPT(Object), TK_OPT(Url))
TK_ROW_RECORD(PutWebpageAuditingJobResult, "Response", TK_OPT(JobsDetail), TK_OPT(RequestId))
TK_ROW_RECORD(GetWebpageAuditingJobResult, "Response", TK_OPT(JobsDetail))
TK_ROW_RECORD(ReportBadcaseOptions, "Request", TK_OPT(ContentType), TK_OPT(Text), TK_OPT(Url), TK_OPT(Label), TK_OPT(SuggestedLabel), TK_OPT(JobId), TK_OPT(ModerationTime))
TK_ROW_RECORD(ReportBadcaseResult, "Response", TK_OPT(RequestId))
TK_ROW_RECORD(PutVirusDetectJobOptions, "Request", TK_OPTW(InputObject, "Input>Object"), TK_OPTW(InputUrl, "Input>Url"), TK_ALW(Conf))
TK_RECORD(PutVirusDetectJobResultJobsDetail, "", TK_OPT(JobId), TK_OPT(State), TK_OPT(CreationTime), TK_OPT(Object), TK_OPT(Url))
TK_ROW_RECORD(PutVirusDetectJobResult, "Response", TK_OPT(JobsDetail), TK_OPT(RequestId))
TK_ROW_RECORD(GetVirusDetectJobResult, "Response", TK_OPT(JobsDetail), TK_OPT(RequestId))
TK_RECORD(RecognitionInfo, "", TK_OPT(Code), TK_OPT(Msg), TK_OPT(HitFlag), TK_OPT(Score), TK_OPT(Label), TK_OPT(Count), TK_OPT(Category), TK_OPT(SubLabel), TK_LST(Keywords), TK_LST(OcrResults), TK_LST(ObjectResults), TK_LST(LibResults), TK_LST(SpeakerResults), TK_LST(RecognitionResults))
TK_RECORD(ImageAuditingInputOptions, "", TK_OPT(DataId), TK_OPT(Object), TK_OPT(Url), TK_OPT(Content), TK_OPT(Interval), TK_OPT(MaxFrames), TK_OPT(LargeImageDetect), TK_OPT(UserInfo))
TK_RECORD(ImageAuditingJobConf, "", TK_OPT(DetectType), TK_OPT(BizType), TK_OPT(Async), TK_OPT(Callback), TK_OPT(Freeze))
TK_RECORD(ImageAuditingResult, "", TK_OPT(Code), TK_OPT(Message), TK_OPT(JobId), TK_OPT(State), TK_OPT(DataId), TK_OPT(Object), TK_OPT(Url), TK_OPT(Text), TK_OPT(Label), TK_OPT(Result), TK_OPT(Score), TK_OPT(Category), TK_OPT(SubLabel), TK_OPT(PornInfo), TK_OPT(TerrorismInfo), TK_OPT(PoliticsInfo), TK_OPT(AdsInfo), TK_OPT(TeenagerInfo), TK_OPT(CompressionResult), TK_OPT(UserInfo), TK_OPT(Encryption), TK_OPT(ListInfo), TK_OPT(ForbidState))
TK_RECORD(UserExtraInfo, "", TK_OPT(TokenId), TK_OPT(Nickname), TK_OPT(DeviceId), TK_OPT(AppId), TK_OPT(Room), TK_OPT(IP), TK_OPT(Type), TK_OPT(ReceiveTokenId), TK_OPT(Gender), TK_OPT(Level), TK_OPT(Role))
TK_RECORD(Encryption, "", TK_OPT(Algorithm), TK_SECRET(Key), TK_SECRET(IV), TK_OPT(KeyId), TK_OPT(KeyType))
TK_RECORD(VideoAuditingJobConf, "", TK_OPT(DetectType), TK_OPT(Snapshot), TK_OPT(Callback), TK_OPT(CallbackVersion), TK_OPT(CallbackType), TK_OPT(BizType), TK_OPT(DetectContent), TK_OPT(Freeze), TK_OPT(Mask))
TK_RECORD(StorageConf, "", TK_OPT(Path))
TK_RECORD(AuditingJobDetail, "", TK_OPT(Code), TK_OPT(Message), TK_OPT(JobId), TK_OPT(State), TK_OPT(CreationTime), TK_OPT(Object), TK_OPT(Url), TK_OPT(DataId), TK_OPT(SnapshotCount), TK_OPT(Label), TK_OPT(SubLabel), TK_OPT(Result), TK_OPT(PornInfo), TK_OPT(TerrorismInfo), TK_OPT(PoliticsInfo), TK_OPT(AdsInfo), TK_OPT(TeenagerInfo), TK_LST(Snapshot), TK_LST(AudioSection), TK_OPT(UserInfo), TK_OPT(Type), TK_OPT(ListInfo), TK_OPT(ForbidState), TK_OPT(MaskInfo))
TK_RECORD(AudioAuditingJobConf, "", TK_OPT(DetectType), TK_OPT(Callback), TK_OPT(CallbackVersion), TK_OPT(CallbackType), TK_OPT(BizType), TK_OPT(Freeze))
TK_RECORD(AudioAuditingJobDetail, "", TK_OPT(Code), TK_OPT(Message), TK_OPT(JobId), TK_OPT(State), TK_OPT(CreationTime), TK_OPT(Object), TK_OPT(Url), TK_OPT(DataId), TK_OPT(AudioText), TK_OPT(Label), TK_OPT(Result), TK_OPT(PornInfo), TK_OPT(TerrorismInfo), TK_OPT(PoliticsInfo), TK_OPT(AdsInfo), TK_OPT(TeenagerInfo), TK_LST(LanguageResults), TK_LST(Section), TK_OPT(UserInfo), TK_OPT(ListInfo), TK_OPT(ForbidState))
TK_RECORD(TextAuditingJobConf, "", TK_OPT(DetectType), TK_OPT(Callback), TK_OPT(CallbackVersion), TK_OPT(BizType), TK_OPT(CallbackType), TK_OPT(Freeze))
TK_RECORD(TextAuditingJobDetail, "", TK_OPT(Code), TK_OPT(Message), TK_OPT(JobId), TK_OPT(State), TK_OPT(CreationTime), TK_OPT(Object), TK_OPT(Url), TK_OPT(DataId), TK_OPT(Content), TK_OPT(SectionCount), TK_OPT(Label), TK_OPT(Result), TK_OPT(PornInfo), TK_OPT(TerrorismInfo), TK_OPT(PoliticsInfo), TK_OPT(AdsInfo), TK_OPT(IllegalInfo), TK_OPT(AbuseInfo), TK_LST(Section), TK_OPT(UserInfo), TK_OPT(ListInfo), TK_OPT(ForbidState), TK_OPT(ValueInfo), TK_OPT(SpamInfo))
TK_RECORD(DocumentAuditingJobConf, "", TK_OPT(DetectType), TK_OPT(Callback), TK_OPT(BizType), TK_OPT(CallbackType), TK_OPT(Freeze))
TK_RECORD(DocumentAuditingJobDetail, "", TK_OPT(Code), TK_OPT(Message), TK_OPT(JobId), TK_OPT(State), TK_OPT(CreationTime), TK_OPT(Object), TK_OPT(Url), TK_OPT(DataId), TK_OPT(PageCount), TK_OPT(Label), TK_OPT(Suggestion), TK_OPT(Labels), TK_OPT(PageSegment), TK_OPT(UserInfo), TK_OPT(ListInfo), TK_OPT(ForbidState))
TK_RECORD(WebpageAuditingJobConf, "", TK_OPT(DetectType), TK_OPT(Callback), TK_OPT(ReturnHighlightHtml), TK_OPT(BizType), TK_OPT(CallbackType))
TK_RECORD(WebpageAuditingJobDetail, "", TK_OPT(Code), TK_OPT(Message), TK_OPT(JobId), TK_OPT(State), TK_OPT(CreationTime), TK_OPT(Url), TK_OPT(Labels), TK_OPT(PageCount), TK_OPT(Suggestion), TK_OPT(ImageResults), TK_OPT(TextResults), TK_OPT(HighlightHtml), TK_OPT(DataId), TK_OPT(UserInfo), TK_OPT(ListInfo), TK_OPT(Label))
TK_RECORD(VirusDetectJobConf, "", TK_OPT(DetectType), TK_OPT(Callback))
TK_RECORD(VirusDetectJobDetail, "", TK_OPT(Code), TK_OPT(Message), TK_OPT(JobId), TK_OPT(State), TK_OPT(CreationTime), TK_OPT(Object), TK_OPT(Url), TK_OPT(Suggestion), TK_OPT(DetectDetail))
TK_RECORD(OcrResult, "", TK_OPT(Text), TK_LST(Keywords), TK_OPT(SubLabel), TK_OPT(Location))
TK_RECORD(ObjectResult, "", TK_OPT(Name), TK_OPT(SubLabel), TK_OPT(Location))
TK_RECORD(LibResult, "", TK_OPT(ImageId), TK_OPT(Score), TK_ALW(TextLibResult))
TK_RECORD(LanguageResult, "", TK_ALW(Label), TK_ALW(Score), TK_OPT(StartTime), TK_OPT(EndTime))
TK_RECORD(FreezeConf, "", TK_OPT(PornScore), TK_OPT(IllegalScore), TK_OPT(TerrorismScore), TK_OPT(PoliticsScore), TK_OPT(AdsScore), TK_OPT(AbuseScore), TK_OPT(TeenagerScore))
TK_RECORD(UserListInfo, "", TK_LST(ListResults))
TK_RECORD(PutVideoAuditingJobSnapshot, "", TK_OPT(Mode), TK_OPT(Count), TK_OPT(TimeInterval))
TK_RECORD(AuditingMask, "", TK_LST(Images), TK_LST(Audios), TK_OPT(VaboOutput), TK_OPT(LiveOutput))
TK_RECORD(GetVideoAuditingJobSnapshot, "", TK_OPT(Url), TK_OPT(Text), TK_OPT(SnapshotTime), TK_OPT(Label), TK_OPT(Result), TK_OPT(PornInfo), TK_OPT(TerrorismInfo), TK_OPT(PoliticsInfo), TK_OPT(AdsInfo), TK_OPT(TeenagerInfo))
TK_RECORD(AudioSectionResult, "", TK_OPT(Url), TK_OPT(Text), TK_OPT(OffsetTime), TK_OPT(Duration), TK_OPT(Label), TK_OPT(SubLabel), TK_OPT(Result), TK_OPT(PornInfo), TK_OPT(TerrorismInfo), TK_OPT(PoliticsInfo), TK_OPT(AdsInfo), TK_OPT(TeenagerInfo), TK_LST(LanguageResults))
TK_RECORD(AuditingMaskInfo, "", TK_OPT(RecordInfo), TK_OPT(LiveInfo))
TK_RECORD(TextRecognitionInfo, "", TK_OPT(Code), TK_OPT(HitFlag), TK_OPT(Score), TK_OPT(Count), TK_OPT(Keywords), TK_LST(LibResults), TK_OPT(SubLabel))
TK_RECORD(TextSectionResult, "", TK_OPT(StartByte), TK_OPT(Label), TK_OPT(Result), TK_OPT(PornInfo), TK_OPT(TerrorismInfo), TK_OPT(PoliticsInfo), TK_OPT(AdsInfo), TK_OPT(IllegalInfo), TK_OPT(AbuseInfo), TK_OPT(ValueInfo), TK_OPT(SpamInfo))
TK_RECORD(DocumentResultInfo, "", TK_OPT(PornInfo), TK_OPT(TerrorismInfo), TK_OPT(PoliticsInfo), TK_OPT(AdsInfo))
TK_RECORD(DocumentPageSegmentInfo, "", TK_LST(Results))
TK_RECORD(WebpageResultInfo, "", TK_OPT(PornInfo), TK_OPT(TerrorismInfo), TK_OPT(PoliticsInfo), TK_OPT(AdsInfo), TK_OPT(IllegalInfo), TK_OPT(AbuseInfo))
TK_RECORD(WebpageImageResults, "", TK_LST(Results))
TK_RECORD(WebpageTextResults, "", TK_LST(Results))
TK_RECORD(VirusResults, "", TK_LST(Result))
TK_RECORD(Location, "", TK_OPT(X), TK_OPT(Y), TK_OPT(Width), TK_OPT(Height), TK_OPT(Rotate))
TK_RECORD(TextLibResult, "", TK_OPT(LibType), TK_OPT(LibName), TK_LST(Keywords))
TK_RECORD(UserListResults, "", TK_OPT(ListType), TK_OPT(ListName), TK_OPT(Entity))
TK_RECORD(AuditingMaskImages, "", TK_OPT(Label), TK_OPT(Type), TK_OPT(Url))
TK_RECORD(AuditingMaskAudios, "", TK_OPT(Label), TK_OPT(Type))
TK_RECORD(AuditingMaskVaboOutput, "", TK_OPT(Region), TK_OPT(Bucket), TK_OPT(Object), TK_OPT(Transcode))
TK_RECORD(AuditingMaskLiveOutput, "", TK_OPT(Url), TK_OPT(Transcode))
TK_RECORD(AuditingMaskRecordInfoOutput, "", TK_OPT(Region), TK_OPT(Bucket), TK_OPT(Object))
TK_RECORD(AuditingMaskRecordInfo, "", TK_OPT(Code), TK_OPT(Message), TK_OPT(Output))
TK_RECORD(AuditingMaskLiveInfo, "", TK_OPT(StartTime), TK_OPT(EndTime), TK_OPT(Output))
TK_RECORD(DocumentPageSegmentResultResult, "", TK_OPT(Url), TK_OPT(Text), TK_OPT(PageNumber), TK_OPT(SheetNumber), TK_OPT(Label), TK_OPT(Suggestion), TK_OPT(PornInfo), TK_OPT(TerrorismInfo), TK_OPT(PoliticsInfo), TK_OPT(AdsInfo))
TK_RECORD(WebpageImageResult, "", TK_OPT(Url), TK_OPT(Text), TK_OPT(Label), TK_OPT(PageNumber), TK_OPT(SheetNumber), TK_OPT(Suggestion), TK_OPT(PornInfo), TK_OPT(TerrorismInfo), TK_OPT(PoliticsInfo), TK_OPT(AdsInfo))
TK_RECORD(WebpageTextResult, "", TK_OPT(Text), TK_OPT(Label), TK_OPT(Result), TK_OPT(PageNumber), TK_OPT(SheetNumber), TK_OPT(Suggestion), TK_OPT(PornInfo), TK_OPT(TerrorismInfo), TK_OPT(PoliticsInfo), TK_OPT(AdsInfo), TK_OPT(IllegalInfo), TK_OPT(AbuseInfo))
TK_RECORD(VirusInfo, "", TK_OPT(FileName), TK_OPT(VirusName))
// clang-format on

namespace {

// clang-format off
const OpDef kImageRecognition{.name = "ImageRecognition", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>", .argNames = {"key"}, .options = &tk_table_ImageRecognitionOptions::kDesc, .result = ResultKind::Xml, .resultRecord = &tk_table_ImageRecognitionResult::kDesc, .retry = false};
// Apart from the name, this row equals the one before it: same bucket endpoint, same "<key>" path,
// same option and result tables. The difference lies in the methods: ImageRecognition fills in the
// options itself, ImageAuditing passes on the caller's. The fields of a row must stay in the order
// in which OpDef declares them, since C++ rejects designated initializers that are out of order.
const OpDef kImageAuditing{.name = "ImageAuditing", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>", .argNames = {"key"}, .options = &tk_table_ImageRecognitionOptions::kDesc, .result = ResultKind::Xml, .resultRecord = &tk_table_ImageRecognitionResult::kDesc, .retry = false};
// The first of the rows with an XML body: bodyRecord names the table the document is written from,
// and the method has to hand over a record of that same type. There is no argNames because the
// path has no %s to fill. BaseKind::Ximo selects the data-processing endpoint instead of the
// bucket that the two rows above use.
const OpDef kBatchImageAuditing{.name = "BatchImageAuditing", .facade = "Ximo", .method = "POST", .base = BaseKind::Ximo, .path = "/image/auditing", .body = BodyKind::Xml, .bodyRecord = &tk_table_BatchImageAuditingOptions::kDesc, .result = ResultKind::Xml, .resultRecord = &tk_table_BatchImageAuditingJobResult::kDesc, .retry = false};
// The single name in argNames goes with the single %s in the path, so the method must pass exactly
// one path argument. An id of plain letters and digits such as ab12 gives /image/auditing/ab12.
// The row names no body record and no options, so the id is all that the caller supplies.
const OpDef kGetImageAuditingJob{.name = "GetImageAuditingJob", .facade = "Ximo", .method = "GET", .base = BaseKind::Ximo, .path = "/image/auditing/%s", .argNames = {"id"}, .result = ResultKind::Xml, .resultRecord = &tk_table_GetImageAuditingJobResult::kDesc, .retry = false};
// The body table binds flat members to nested elements: with InputObject set to a.mp4 and the
// other Input members unset, the Request holds one Input element with only an Object child of
// a.mp4. A renamed member keeps its place in the document only as long as the quoted path in the
// table stays the same.
const OpDef kPutVideoAuditingJob{.name = "PutVideoAuditingJob", .facade = "Ximo", .method = "POST", .base = BaseKind::Ximo, .path = "/video/auditing", .body = BodyKind::Xml, .bodyRecord = &tk_table_PutVideoAuditingJobOptions::kDesc, .result = ResultKind::Xml, .resultRecord = &tk_table_PutVideoAuditingJobResult::kDesc, .retry = false};
// Reads back a job that kPutVideoAuditingJob created, on the same path plus the id. The two rows
// need different result tables: this answer holds a full AuditingJobDetail with snapshots and
// audio sections, the answer to the POST only the five text members of
// PutVideoAuditingJobResultJobsDetail.
const OpDef kGetVideoAuditingJob{.name = "GetVideoAuditingJob", .facade = "Ximo", .method = "GET", .base = BaseKind::Ximo, .path = "/video/auditing/%s", .argNames = {"id"}, .result = ResultKind::Xml, .resultRecord = &tk_table_GetVideoAuditingJobResult::kDesc, .retry = false};
// Cancelling has a path of its own and is a POST although the row names no body record: the id in
// the path is the whole input. The answer is read with the table of the creating call,
// PutVideoAuditingJobResult, so a change to that record reaches both operations. Of the job kinds
// here, only video has a cancel row.
const OpDef kPostVideoAuditingCancelJob{.name = "PostVideoAuditingCancelJob", .facade = "Ximo", .method = "POST", .base = BaseKind::Ximo, .path = "/video/cancel_auditing/%s", .argNames = {"id"}, .result = ResultKind::Xml, .resultRecord = &tk_table_PutVideoAuditingJobResult::kDesc, .retry = false};
// Creating and reading an audio job share the stem /audio/auditing and are told apart by the HTTP
// method and by the id at the end of the path. A change of the stem has to be made in both rows.
const OpDef kPutAudioAuditingJob{.name = "PutAudioAuditingJob", .facade = "Ximo", .method = "POST", .base = BaseKind::Ximo, .path = "/audio/auditing", .body = BodyKind::Xml, .bodyRecord = &tk_table_PutAudioAuditingJobOptions::kDesc, .result = ResultKind::Xml, .resultRecord = &tk_table_PutAudioAuditingJobResult::kDesc, .retry = false};
const OpDef kGetAudioAuditingJob{.name = "GetAudioAuditingJob", .facade = "Ximo", .method = "GET", .base = BaseKind::Ximo, .path = "/audio/auditing/%s", .argNames = {"id"}, .result = ResultKind::Xml, .resultRecord = &tk_table_GetAudioAuditingJobResult::kDesc, .retry = false};
// Unlike the creating rows for video, audio, documents, web pages and virus detection, this one
// reads an answer whose JobsDetail is the full detail record. The verdict members are therefore
// already there to be read in the reply to the POST.
const OpDef kPutTextAuditingJob{.name = "PutTextAuditingJob", .facade = "Ximo", .method = "POST", .base = BaseKind::Ximo, .path = "/text/auditing", .body = BodyKind::Xml, .bodyRecord = &tk_table_PutTextAuditingJobOptions::kDesc, .result = ResultKind::Xml, .resultRecord = &tk_table_PutTextAuditingJobResult::kDesc, .retry = false};
// GetTextAuditingJobResult and PutTextAuditingJobResult have the same two members but are separate
// types with separate tables. A member added to one does not appear in the other; a member added
// to the TextAuditingJobDetail they share reaches both.
const OpDef kGetTextAuditingJob{.name = "GetTextAuditingJob", .facade = "Ximo", .method = "GET", .base = BaseKind::Ximo, .path = "/text/auditing/%s", .argNames = {"id"}, .result = ResultKind::Xml, .resultRecord = &tk_table_GetTextAuditingJobResult::kDesc, .retry = false};
// The body table of this row is the only one with an "Input>Type" entry, filled from InputType. It
// is separate from the Type of a video job, which stands directly under Request and not inside
// Input.
const OpDef kPutDocumentAuditingJob{.name = "PutDocumentAuditingJob", .facade = "Ximo", .method = "POST", .base = BaseKind::Ximo, .path = "/document/auditing", .body = BodyKind::Xml, .bodyRecord = &tk_table_PutDocumentAuditingJobOptions::kDesc, .result = ResultKind::Xml, .resultRecord = &tk_table_PutDocumentAuditingJobResult::kDesc, .retry = false};
const OpDef kGetDocumentAuditingJob{.name = "GetDocumentAuditingJob", .facade = "Ximo", .method = "GET", .base = BaseKind::Ximo, .path = "/document/auditing/%s", .argNames = {"id"}, .result = ResultKind::Xml, .resultRecord = &tk_table_GetDocumentAuditingJobResult::kDesc, .retry = false};
// The body table has no "Input>Object" entry, so a page can be named only by its URL, not by a
// stored object as in the video, audio, text, document and virus rows.
const OpDef kPutWebpageAuditingJob{.name = "PutWebpageAuditingJob", .facade = "Ximo", .method = "POST", .base = BaseKind::Ximo, .path = "/webpage/auditing", .body = BodyKind::Xml, .bodyRecord = &tk_table_PutWebpageAuditingJobOptions::kDesc, .result = ResultKind::Xml, .resultRecord = &tk_table_PutWebpageAuditingJobResult::kDesc, .retry = false};
// Among the rows that read a job back, this is the only one whose result table has no RequestId
// entry. Code that treats the Get results alike cannot count on that member here.
const OpDef kGetWebpageAuditingJob{.name = "GetWebpageAuditingJob", .facade = "Ximo", .method = "GET", .base = BaseKind::Ximo, .path = "/webpage/auditing/%s", .argNames = {"id"}, .result = ResultKind::Xml, .resultRecord = &tk_table_GetWebpageAuditingJobResult::kDesc, .retry = false};
// No GET row belongs to this POST, and its answer table holds nothing but a RequestId. The body
// differs from those of the job rows as well: its members stand directly under Request, with
// neither an Input nor a Conf element.
const OpDef kReportBadcase{.name = "ReportBadcase", .facade = "Ximo", .method = "POST", .base = BaseKind::Ximo, .path = "/report/badcase", .body = BodyKind::Xml, .bodyRecord = &tk_table_ReportBadcaseOptions::kDesc, .result = ResultKind::Xml, .resultRecord = &tk_table_ReportBadcaseResult::kDesc, .retry = false};
// The body table takes an object or a URL plus Conf; unlike the other bodies with an Input
// element, it has no entry for DataId or UserInfo. A caller who wants to tie a job to data of its
// own has to keep the returned JobId.
const OpDef kPutVirusDetectJob{.name = "PutVirusDetectJob", .facade = "Ximo", .method = "POST", .base = BaseKind::Ximo, .path = "/virus/detect", .body = BodyKind::Xml, .bodyRecord = &tk_table_PutVirusDetectJobOptions::kDesc, .result = ResultKind::Xml, .resultRecord = &tk_table_PutVirusDetectJobResult::kDesc, .retry = false};
const OpDef kGetVirusDetectJob{.name = "GetVirusDetectJob", .facade = "Ximo", .method = "GET", .base = BaseKind::Ximo, .path = "/virus/detect/%s", .argNames = {"id"}, .result = ResultKind::Xml, .resultRecord = &tk_table_GetVirusDetectJobResult::kDesc, .retry = false};
// clang-format on

const OpDef* const kAuditOps[] = {&kImageRecognition, &kImageAuditing, &kBatchImageAuditing, &kGetImageAuditingJob, &kPutVideoAuditingJob, &kGetVideoAuditingJob, &kPostVideoAuditingCancelJob, &kPutAudioAuditingJob, &kGetAudioAuditingJob, &kPutTextAuditingJob, &kGetTextAuditingJob, &kPutDocumentAuditingJob, &kGetDocumentAuditingJob, &kPutWebpageAuditingJob, &kGetWebpageAuditingJob, &kReportBadcase, &kPutVirusDetectJob, &kGetVirusDetectJob};

}  // namespace

// Hands out a view of kAuditOps, which has static storage, so the span and the rows it points to
// stay valid for the whole run and the caller frees nothing. It has 18 entries, none of them null,
// in the order in which the rows are defined. A new operation must be added to kAuditOps by hand:
// without that its method would still work, since it names its row directly, but a lookup through
// this function would not find it.
std::span<const OpDef* const> XimoAuditOps() { return kAuditOps; }

// Checks one stored image with options fixed in the code; the caller chooses only the key. Like
// the other methods below, it dereferences client without a check, so the service must have been
// given its client before the first call.
cx_common::Result<Reply<ImageRecognitionResult>> XimoService::ImageRecognition(const cx_common::ContextPtr& ctx, std::string_view key, std::string_view /*unused*/) const {
  // A record of its own: only the processing name, whatever the second text says.
  ImageRecognitionOptions opt;
  // The options table turns this member into the ximo-process query parameter. The other members
  // keep their defaults of empty text and 0, so a caller who wants to choose detect types, a
  // BizType or a callback has to go through ImageAuditing.
  opt.XimoProcess = "sensitive-content-recognition";
  // {&key, 1} is a pointer and a count, a view of one path argument that lies on the parameter
  // itself, and &opt points to a local. Both die when this method returns, so nothing that
  // outlives the call may keep them without a copy.
  return invokeFor<ImageRecognitionResult>(*client, ctx, kImageRecognition, ArgsOf({&key, 1}, &opt));
}
// Asks the same thing as ImageRecognition, but with the caller's options. XimoProcess is not
// filled in here: in a default-constructed record it is empty, so the caller has to set it, for
// example to the text that ImageRecognition uses.
cx_common::Result<Reply<ImageRecognitionResult>> XimoService::ImageAuditing(const cx_common::ContextPtr& ctx, std::string_view key, const ImageRecognitionOptions* opt) const {
  // opt goes into the second place of ArgsOf, the one for query options, because the row sets
  // .options and no bodyRecord. The pointer is passed on as it came, null included.
  return invokeFor<ImageRecognitionResult>(*client, ctx, kImageAuditing, ArgsOf({&key, 1}, opt));
}
// One call covers several images: Input is a list, and so is JobsDetail in the reply. Each entry
// of the reply has its own Code and Message, so a caller should look at the entries as well as at
// the Result of the call.
cx_common::Result<Reply<BatchImageAuditingJobResult>> XimoService::BatchImageAuditing(const cx_common::ContextPtr& ctx, const BatchImageAuditingOptions* opt) const {
  // {} stands for no path arguments, nullptr keeps the place of the query options empty, and opt
  // lands in the body place. Without the nullptr, opt would slide into the options place, for
  // which this row names no table.
  return invokeFor<BatchImageAuditingJobResult>(*client, ctx, kBatchImageAuditing, ArgsOf({}, nullptr, opt));
}
// Reads a single job, so JobsDetail is an optional record here and not the list that
// BatchImageAuditing returns. The id to pass is the JobId of one entry of that list.
cx_common::Result<Reply<GetImageAuditingJobResult>> XimoService::GetImageAuditingJob(const cx_common::ContextPtr& ctx, std::string_view id) const {
  // The type given to invokeFor and the resultRecord of the row must name the same record. OpDef
  // is one plain type for all rows, so the compiler cannot tell when the two differ; change them
  // together.
  return invokeFor<GetImageAuditingJobResult>(*client, ctx, kGetImageAuditingJob, ArgsOf({&id, 1}));
}
// The reply tells which job was created, not what was found: it carries JobId and State but no
// category members. That JobId is the id to give to GetVideoAuditingJob and
// PostVideoAuditingCancelJob.
cx_common::Result<Reply<PutVideoAuditingJobResult>> XimoService::PutVideoAuditingJob(const cx_common::ContextPtr& ctx, const PutVideoAuditingJobOptions* opt) const {
  return invokeFor<PutVideoAuditingJobResult>(*client, ctx, kPutVideoAuditingJob, ArgsOf({}, nullptr, opt));
}
// Makes a single read and does not wait for the job to end. A caller who needs the final verdict
// has to look at State and call again, at a pace of its own choosing.
cx_common::Result<Reply<GetVideoAuditingJobResult>> XimoService::GetVideoAuditingJob(const cx_common::ContextPtr& ctx, std::string_view id) const {
  return invokeFor<GetVideoAuditingJobResult>(*client, ctx, kGetVideoAuditingJob, ArgsOf({&id, 1}));
}
// The reply type is that of the creating call, so it shows the id and State of the job but no
// verdicts. For the full detail, call GetVideoAuditingJob with the same id.
cx_common::Result<Reply<PutVideoAuditingJobResult>> XimoService::PostVideoAuditingCancelJob(const cx_common::ContextPtr& ctx, std::string_view id) const {
  return invokeFor<PutVideoAuditingJobResult>(*client, ctx, kPostVideoAuditingCancelJob, ArgsOf({&id, 1}));
}
// The record is only read through a const pointer, so one options record can serve for several
// calls, with InputObject or InputUrl changed in between.
cx_common::Result<Reply<PutAudioAuditingJobResult>> XimoService::PutAudioAuditingJob(const cx_common::ContextPtr& ctx, const PutAudioAuditingJobOptions* opt) const {
  return invokeFor<PutAudioAuditingJobResult>(*client, ctx, kPutAudioAuditingJob, ArgsOf({}, nullptr, opt));
}
// The view of the id points at the caller's text, which must stay alive until the call returns. A
// JobId taken from an earlier reply therefore needs that reply to be still in scope.
cx_common::Result<Reply<GetAudioAuditingJobResult>> XimoService::GetAudioAuditingJob(const cx_common::ContextPtr& ctx, std::string_view id) const {
  return invokeFor<GetAudioAuditingJobResult>(*client, ctx, kGetAudioAuditingJob, ArgsOf({&id, 1}));
}
// The text can be given in the request itself through InputContent, which the options of the other
// job kinds with flat Input members lack, or by object or URL. This method does not check that
// just one of them is set.
cx_common::Result<Reply<PutTextAuditingJobResult>> XimoService::PutTextAuditingJob(const cx_common::ContextPtr& ctx, const PutTextAuditingJobOptions* opt) const {
  return invokeFor<PutTextAuditingJobResult>(*client, ctx, kPutTextAuditingJob, ArgsOf({}, nullptr, opt));
}
// Returns the same detail record as PutTextAuditingJob under a different outer type, so code that
// handles the verdict can take a TextAuditingJobDetail and serve both calls.
cx_common::Result<Reply<GetTextAuditingJobResult>> XimoService::GetTextAuditingJob(const cx_common::ContextPtr& ctx, std::string_view id) const {
  return invokeFor<GetTextAuditingJobResult>(*client, ctx, kGetTextAuditingJob, ArgsOf({&id, 1}));
}
// The reply has only the short job record; page counts and per-page findings are members of the
// result of GetDocumentAuditingJob.
cx_common::Result<Reply<PutDocumentAuditingJobResult>> XimoService::PutDocumentAuditingJob(const cx_common::ContextPtr& ctx, const PutDocumentAuditingJobOptions* opt) const {
  return invokeFor<PutDocumentAuditingJobResult>(*client, ctx, kPutDocumentAuditingJob, ArgsOf({}, nullptr, opt));
}
// The findings per page lie two levels down, in JobsDetail->PageSegment->Results. JobsDetail and
// PageSegment are both optional and have to be tested before they are dereferenced.
cx_common::Result<Reply<GetDocumentAuditingJobResult>> XimoService::GetDocumentAuditingJob(const cx_common::ContextPtr& ctx, std::string_view id) const {
  return invokeFor<GetDocumentAuditingJobResult>(*client, ctx, kGetDocumentAuditingJob, ArgsOf({&id, 1}));
}
// The options have no object member, so InputUrl is the only way to say which page is meant.
cx_common::Result<Reply<PutWebpageAuditingJobResult>> XimoService::PutWebpageAuditingJob(const cx_common::ContextPtr& ctx, const PutWebpageAuditingJobOptions* opt) const {
  return invokeFor<PutWebpageAuditingJobResult>(*client, ctx, kPutWebpageAuditingJob, ArgsOf({}, nullptr, opt));
}
// Findings for images and for texts come in two separate lists, ImageResults and TextResults, each
// inside an optional record that has to be tested first.
cx_common::Result<Reply<GetWebpageAuditingJobResult>> XimoService::GetWebpageAuditingJob(const cx_common::ContextPtr& ctx, std::string_view id) const {
  return invokeFor<GetWebpageAuditingJobResult>(*client, ctx, kGetWebpageAuditingJob, ArgsOf({&id, 1}));
}
// Sends a report and gets back only a RequestId, so there is no job id to keep and nothing to read
// back later.
cx_common::Result<Reply<ReportBadcaseResult>> XimoService::ReportBadcase(const cx_common::ContextPtr& ctx, const ReportBadcaseOptions* opt) const {
  return invokeFor<ReportBadcaseResult>(*client, ctx, kReportBadcase, ArgsOf({}, nullptr, opt));
}
// The configuration is part of the options by value, so even a default-constructed record has a
// Conf, with empty DetectType and Callback.
cx_common::Result<Reply<PutVirusDetectJobResult>> XimoService::PutVirusDetectJob(const cx_common::ContextPtr& ctx, const PutVirusDetectJobOptions* opt) const {
  return invokeFor<PutVirusDetectJobResult>(*client, ctx, kPutVirusDetectJob, ArgsOf({}, nullptr, opt));
}
// The files found are in JobsDetail->DetectDetail->Result. With DetectDetail unset there is no
// list to walk, which differs from a list that is present and empty.
cx_common::Result<Reply<GetVirusDetectJobResult>> XimoService::GetVirusDetectJob(const cx_common::ContextPtr& ctx, std::string_view id) const {
  return invokeFor<GetVirusDetectJobResult>(*client, ctx, kGetVirusDetectJob, ArgsOf({&id, 1}));
}

}  // namespace trelkit
