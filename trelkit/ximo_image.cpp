// The image side of the data-processing service: record tables (one line per record in the
// listing order), the operation rows, and the XimoService methods over them. The uploads, the
// processing downloads and the QR codes are thin wrappers around the single-try path; every
// operation is one request, sent once.
#include "trelkit/ximo_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "framework/cx_common/codec.h"
#include "trelkit/client.h"
#include "trelkit/encoding.h"
#include "trelkit/invoke.h"
#include "trelkit/object.h"
#include "trelkit/reader.h"
#include "trelkit/record_lines.h"

// A member always written under its own wire name; the text content of the record's element; a
// list written as null when empty (JSON); query parameters always sent, or masked when printed;
// a header always sent, and a set of free headers.
#define TK_ALWW(M, W) TK_FIELD(TkSelf, M, W, ::trelkit::rec::Kind::Element, 0)
#define TK_TEXT(M) TK_FIELD(TkSelf, M, "", ::trelkit::rec::Kind::Text, 0)
#define TK_NULL_LIST(M, W) TK_FIELD(TkSelf, M, W, ::trelkit::rec::Kind::Element, ::trelkit::rec::kAlways | ::trelkit::rec::kList)
#define TK_QRY_ALW(M, W) TK_FIELD(TkSelf, M, W, ::trelkit::rec::Kind::Query, 0)
#define TK_QRY_SECRET(M, W) TK_FIELD(TkSelf, M, W, ::trelkit::rec::Kind::Query, ::trelkit::rec::kOmit | ::trelkit::rec::kSecret)
#define TK_HDR(M, W) TK_FIELD(TkSelf, M, W, ::trelkit::rec::Kind::Header, 0)
#define TK_FREE(M) TK_FIELD(TkSelf, M, "", ::trelkit::rec::Kind::FreeHeaders, ::trelkit::rec::kOmit)

namespace trelkit {

// clang-format off
TK_ROW_RECORD(PicOperations, "", TK_OPTW(IsPicInfo, "is_pic_info"), TK_NULL_LIST(Rules, "rules"))
TK_RECORD(PicOperationsRules, "", TK_OPTW(Bucket, "bucket"), TK_ALWW(FileId, "fileid"), TK_ALWW(Rule, "rule"))
TK_ROW_RECORD(ImageProcessResult, "UploadResult", TK_OPT(OriginalInfo), TK_LSTW(ProcessResults, "ProcessResults>Object"), TK_OPT(ImgTargetRecResult), TK_OPTW(ProcessResultsText, "ProcessResults>Text"), TK_OPTW(ProcessResultsWatermarkStatusCode, "ProcessResults>WatermarkStatusCode"))
TK_RECORD(PicOriginalInfo, "", TK_OPT(Key), TK_OPT(Location), TK_OPT(ImageInfo), TK_OPT(ETag))
TK_RECORD(PicImageInfo, "", TK_OPT(Format), TK_OPT(Width), TK_OPT(Height), TK_OPT(Quality), TK_OPT(Ave), TK_OPT(Orientation))
TK_RECORD(PicProcessObject, "", TK_OPT(Key), TK_OPT(Location), TK_OPT(Format), TK_OPT(Width), TK_OPT(Height), TK_OPT(Size), TK_OPT(Quality), TK_OPT(ETag), TK_OPT(WatermarkStatus), TK_OPT(CodeStatus), TK_LST(QRcodeInfo), TK_OPT(FrameCount), TK_OPT(Md5), TK_OPT(BitDepth), TK_OPT(AIGCMetadata))
TK_RECORD(ImgTargetRecResultBodyDetailInfosBodyDetailInfo, "", TK_ALW(X), TK_ALW(Y), TK_ALW(Width), TK_ALW(Height))
TK_RECORD(ImgTargetRecResultBodyDetailInfos, "", TK_LST(BodyDetailInfo))
TK_RECORD(ImgTargetRecResultCarDetailInfosCarDetailInfo, "", TK_ALW(X), TK_ALW(Y), TK_ALW(Width), TK_ALW(Height))
TK_RECORD(ImgTargetRecResultCarDetailInfos, "", TK_LST(CarDetailInfo))
TK_RECORD(ImgTargetRecResultFaceDetailInfosFaceDetailInfo, "", TK_ALW(X), TK_ALW(Y), TK_ALW(Width), TK_ALW(Height))
TK_RECORD(ImgTargetRecResultFaceDetailInfos, "", TK_LST(FaceDetailInfo))
TK_RECORD(ImgTargetRecResultPlateDetailInfosPlateDetailInfo, "", TK_ALW(X), TK_ALW(Y), TK_ALW(Width), TK_ALW(Height))
TK_RECORD(ImgTargetRecResultPlateDetailInfos, "", TK_LST(PlateDetailInfo))
TK_RECORD(ImgTargetRecResult, "", TK_ALW(BodyDetailInfos), TK_ALW(CarDetailInfos), TK_ALW(FaceDetailInfos), TK_ALW(PlateDetailInfos))
TK_RECORD(QRcodeInfo, "", TK_OPT(CodeUrl), TK_OPT(CodeLocation))
TK_RECORD(CodeLocation, "", TK_LST(Point))
TK_ROW_RECORD(GetQRcodeResult, "Response", TK_OPT(CodeStatus), TK_OPT(QRcodeInfo), TK_OPT(ResultImage))
TK_ROW_RECORD(GetQRcodeResultV2, "Response", TK_OPT(CodeStatus), TK_LST(QRcodeInfo), TK_OPT(ResultImage))
TK_ROW_RECORD(GenerateQRcodeOptions, "", TK_QRY(QRcodeContent, "qrcode-content"), TK_QRY(Mode, "mode"), TK_QRY(Width, "width"))
TK_ROW_RECORD(GenerateQRcodeResult, "Response", TK_OPT(ResultImage))
TK_ROW_RECORD(GetGuetzliResult, "GuetzliStatus", TK_TEXT(GuetzliStatus))
TK_ROW_RECORD(AddStyleOptions, "AddStyle", TK_OPT(StyleName), TK_OPT(StyleBody))
TK_ROW_RECORD(GetStyleOptions, "GetStyle", TK_OPT(StyleName))
TK_ROW_RECORD(DeleteStyleOptions, "DeleteStyle", TK_OPT(StyleName))
TK_ROW_RECORD(GetStyleResult, "StyleList", TK_LST(StyleRule))
TK_RECORD(StyleRule, "", TK_OPT(StyleName), TK_OPT(StyleBody))
TK_ROW_RECORD(ImageQualityOptions, "", TK_QRY(XimoProcess, "ximo-process"), TK_QRY(DetectUrl, "detect-url"), TK_QRY(EnableClarity, "enable_clarity"), TK_QRY(EnableAesthetics, "enable_aesthetics"), TK_QRY(EnableLowquality, "enable_lowquality"))
TK_ROW_RECORD(ImageQualityResult, "Response", TK_OPT(LongImage), TK_OPT(BlackAndWhite), TK_OPT(SmallImage), TK_OPT(BigImage), TK_OPT(PureImage), TK_OPT(ClarityScore), TK_OPT(AestheticScore), TK_OPT(RequestId))
TK_ROW_RECORD(AssessQualityResults, "Response", TK_ALW(LongImage), TK_ALW(BlackAndWhite), TK_ALW(SmallImage), TK_ALW(BigImage), TK_ALW(PureImage), TK_ALW(ClarityScore), TK_ALW(AestheticScore), TK_ALW(RequestId))
TK_ROW_RECORD(OcrRecognitionOptions, "", TK_QRY(Type, "type"), TK_QRY(LanguageType, "language-type"), TK_QRY(Ispdf, "ispdf"), TK_QRY(PdfPageNumber, "pdf-pagenumber"), TK_QRY(Isword, "isword"), TK_QRY(EnableWordPolygon, "enable-word-polygon"))
TK_ROW_RECORD(OcrRecognitionResult, "Response", TK_LST(TextDetections), TK_OPT(Language), TK_OPT(Angel), TK_OPT(PdfPageSize), TK_OPT(RequestId))
TK_RECORD(TextDetections, "", TK_OPT(DetectedText), TK_OPT(Confidence), TK_LST(Polygon), TK_LST(ItemPolygon), TK_LST(Words), TK_LST(WordPolygon))
TK_RECORD(Polygon, "", TK_OPT(X), TK_OPT(Y))
TK_RECORD(ItemPolygon, "", TK_OPT(X), TK_OPT(Y), TK_OPT(Width), TK_OPT(Height))
TK_RECORD(Words, "", TK_OPT(Confidence), TK_OPT(Character), TK_OPT(WordCoordPoint))
TK_RECORD(WordCoordPoint, "", TK_LST(WordCoordinate))
TK_RECORD(WordPolygon, "", TK_OPT(LeftTop), TK_OPT(RightTop), TK_OPT(RightBottom), TK_OPT(LeftBottom))
TK_ROW_RECORD(DetectCarResult, "Response", TK_OPT(RequestId), TK_LST(CarTags))
TK_RECORD(CarTags, "", TK_OPT(Serial), TK_OPT(Brand), TK_OPT(Type), TK_OPT(Color), TK_OPT(Confidence), TK_OPT(Year), TK_LST(CarLocation), TK_LST(PlateContent))
TK_RECORD(CarLocation, "", TK_OPT(X), TK_OPT(Y))
TK_RECORD(PlateLocation, "", TK_OPT(X), TK_OPT(Y))
TK_RECORD(PlateContent, "", TK_OPT(Plate), TK_OPT(Color), TK_OPT(Type), TK_OPT(PlateLocation))
TK_ROW_RECORD(XimoServiceResult, "XimoStatus", TK_TEXT(XimoStatus))
TK_ROW_RECORD(HotLinkOptions, "Hotlink", TK_LST(Url), TK_OPT(Type))
TK_ROW_RECORD(HotLinkResult, "Hotlink", TK_OPT(Status), TK_OPT(Type), TK_LST(Url))
TK_ROW_RECORD(OriginProtectResult, "OriginProtectStatus", TK_TEXT(OriginProtectStatus))
TK_ROW_RECORD(PicTagResult, "RecognitionResult", TK_LST(Labels))
TK_RECORD(PicTag, "", TK_OPT(Confidence), TK_OPT(Name))
TK_ROW_RECORD(DetectFaceOptions, "", TK_QRY(MaxFaceNum, "max-face-num"))
TK_ROW_RECORD(DetectFaceResult, "Response", TK_OPT(ImageWidth), TK_OPT(ImageHeight), TK_OPT(FaceModelVersion), TK_OPT(RequestId), TK_LST(FaceInfos))
TK_RECORD(FaceInfos, "", TK_OPT(X), TK_OPT(Y), TK_OPT(Width), TK_OPT(Height))
TK_ROW_RECORD(FaceEffectOptions, "", TK_QRY(Type, "type"), TK_QRY(Whitening, "whitening"), TK_QRY(Smoothing, "smoothing"), TK_QRY(FaceLifting, "faceLifting"), TK_QRY(EyeEnlarging, "eyeEnlarging"), TK_QRY(Gender, "gender"), TK_QRY(Age, "age"))
TK_ROW_RECORD(FaceEffectResult, "Response", TK_OPT(ResultImage), TK_OPT(ResultMask))
TK_ROW_RECORD(PetDetectOption, "", TK_QRY(DetectUrl, "detect-url"))
TK_RECORD(PetEffectResultResultInfoLocation, "", TK_OPT(X), TK_OPT(Y), TK_OPT(Height), TK_OPT(Width))
TK_RECORD(PetEffectResultResultInfo, "", TK_OPT(Score), TK_OPT(Name), TK_OPT(Location))
TK_ROW_RECORD(PetEffectResult, "Response", TK_LST(ResultInfo))
TK_RECORD(PetDetectResultResultInfoLocation, "", TK_OPT(X), TK_OPT(Y), TK_OPT(Height), TK_OPT(Width))
TK_RECORD(PetDetectResultResultInfo, "", TK_OPT(Score), TK_OPT(Name), TK_OPT(Location))
TK_ROW_RECORD(PetDetectResult, "Response", TK_LST(ResultInfo))
TK_ROW_RECORD(AILicenseRecOptions, "", TK_QRY(DetectUrl, "detect-url"), TK_QRY(CardType, "CardType"))
TK_RECORD(AILicenseRecResultIdInfoLocation, "", TK_LST(Point))
TK_RECORD(AILicenseRecResultIdInfo, "", TK_OPT(Name), TK_OPT(DetectedText), TK_OPT(Score), TK_OPT(Location))
TK_ROW_RECORD(AILicenseRecResult, "Response", TK_OPT(Status), TK_LST(IdInfo))
TK_ROW_RECORD(AIObjectDetectOptions, "", TK_QRY(DetectUrl, "detect-url"))
TK_RECORD(AIObjectDetectResultDetectMultiObjLocation, "", TK_OPT(X), TK_OPT(Y), TK_OPT(Width), TK_OPT(Height))
TK_RECORD(AIObjectDetectResultDetectMultiObj, "", TK_OPT(Name), TK_OPT(Confidence), TK_OPT(Location))
TK_ROW_RECORD(AIObjectDetectResult, "RecognitionResult", TK_OPT(Status), TK_LST(DetectMultiObj))
TK_RECORD(IdCardOCROptionsConfig, "", TK_OPT(CropIdCard), TK_OPT(CropPortrait), TK_OPT(CopyWarn), TK_OPT(BorderCheckWarn), TK_OPT(ReshootWarn), TK_OPT(DetectPsWarn), TK_OPT(TempIdWarn), TK_OPT(InvalidDateWarn), TK_OPT(Quality), TK_OPT(MultiCardDetect))
TK_ROW_RECORD(IdCardOCRResult, "Response", TK_OPT(IdInfo), TK_OPT(AdvancedInfo))
TK_RECORD(IdCardInfo, "", TK_OPT(Name), TK_OPT(Sex), TK_OPT(Nation), TK_OPT(Birth), TK_OPT(Address), TK_OPT(IdNum), TK_OPT(Authority), TK_OPT(ValidDate))
TK_RECORD(IdCardAdvancedInfo, "", TK_OPT(IdCard), TK_OPT(Portrait), TK_OPT(Quality), TK_OPT(BorderCodeValue), TK_LST(WarnInfos))
TK_ROW_RECORD(GetLiveCodeResult, "Response", TK_OPT(LiveCode))
TK_ROW_RECORD(GetActionSequenceResult, "Response", TK_OPT(ActionSequence))
TK_ROW_RECORD(LivenessRecognitionOptions, "", TK_QRY_SECRET(IdCard, "IdCard"), TK_QRY_SECRET(Name, "Name"), TK_QRY(LivenessType, "LivenessType"), TK_QRY_SECRET(ValidateData, "ValidateData"), TK_QRY(BestFrameNum, "BestFrameNum"))
TK_ROW_RECORD(LivenessRecognitionResult, "Response", TK_OPT(BestFrameBase64), TK_OPT(Sim), TK_LST(BestFrameList))
TK_ROW_RECORD(GoodsMattingptions, "", TK_QRY(CenterLayout, "center-layout"), TK_QRY(PaddingLayout, "padding-layout"), TK_QRY(DetectUrl, "detect-url"))
TK_ROW_RECORD(AIBodyRecognitionOptions, "", TK_QRY(XimoProcess, "ximo-process"), TK_QRY(DetectUrl, "detect-url"))
TK_ROW_RECORD(AIBodyRecognitionResult, "RecognitionResult", TK_OPT(Status), TK_LST(PedestrianInfo))
TK_RECORD(PedestrianInfo, "", TK_OPT(Name), TK_OPT(Score), TK_OPT(Location))
TK_RECORD(PedestrianLocation, "", TK_LST(Point))
TK_ROW_RECORD(PosterproductionTemplateOptions, "Request", TK_OPT(Input), TK_OPT(Name), TK_OPT(CategoryIds))
TK_RECORD(PosterproductionInput, "", TK_OPT(Object))
TK_ROW_RECORD(PosterproductionTemplateResult, "Response", TK_OPT(RequestId), TK_OPT(Template))
TK_ROW_RECORD(DescribePosterproductionTemplateOptions, "", TK_QRY(PageNumber, "pageNumber"), TK_QRY(PageSize, "pageSize"), TK_QRY(CategoryIds, "categoryIds"), TK_QRY(Type, "type"))
TK_ROW_RECORD(PosterproductionTemplateResults, "Response", TK_OPT(RequestId), TK_OPT(TotalCount), TK_OPT(PageNumber), TK_OPT(PageSize), TK_OPT(TemplateList))
TK_ROW_RECORD(AIImageColoringOptions, "", TK_QRY(DetectUrl, "detect-url"))
TK_ROW_RECORD(AISuperResolutionOptions, "", TK_QRY(DetectUrl, "detect-url"))
TK_ROW_RECORD(AIGameRecOptions, "", TK_QRY(DetectUrl, "detect-url"))
TK_ROW_RECORD(AIEnhanceImageOptions, "", TK_QRY(DetectUrl, "detect-url"), TK_QRY(Senoise, "denoise"), TK_QRY(Sharpen, "sharpen"), TK_QRY(IgnoreError, "ignore-error"))
TK_ROW_RECORD(AIImageCropOptions, "", TK_QRY(DetectUrl, "detect-url"), TK_QRY(Width, "width"), TK_QRY(Height, "height"), TK_QRY(Fixed, "fixed"), TK_QRY(IgnoreError, "ignore-error"))
TK_ROW_RECORD(AutoTranslationBlockOptions, "", TK_QRY(InputText, "InputText"), TK_QRY(SourceLang, "SourceLang"), TK_QRY(TargetLang, "TargetLang"), TK_QRY(TextDomain, "TextDomain"), TK_QRY(TextStyle, "TextStyle"))
TK_ROW_RECORD(AutoTranslationBlockResults, "TranslationResult", TK_TEXT(TranslationResult))
TK_ROW_RECORD(ImageRepairOptions, "", TK_QRY(DetectUrl, "detect-url"), TK_QRY(MaskPic, "MaskPic"), TK_QRY(MaskPoly, "MaskPoly"))
TK_ROW_RECORD(RecognizeLogoOptions, "", TK_QRY(DetectUrl, "detect-url"), TK_QRY(IgnoreError, "ignore-error"))
TK_RECORD(RecognizeLogoResultsLogoInfoLocation, "", TK_LST(Point))
TK_RECORD(RecognizeLogoResultsLogoInfo, "", TK_OPT(Name), TK_OPT(Sorce), TK_OPT(Location))
TK_ROW_RECORD(RecognizeLogoResults, "RecognitionResult", TK_ALW(Status), TK_LST(LogoInfo))
TK_RECORD(AIGameRecResultGameLabels, "", TK_OPT(Confidence), TK_OPT(FirstCategory), TK_OPT(SecondCategory), TK_OPT(GameName))
TK_ROW_RECORD(AIGameRecResult, "RecognitionResult", TK_OPT(GameLabels))
TK_ROW_RECORD(AIPicMattingOptions, "", TK_QRY_ALW(DetectUrl, "detect-url"), TK_QRY_ALW(CenterLayout, "center-layout"), TK_QRY_ALW(PaddingLayout, "padding-layout"))
TK_ROW_RECORD(AIPortraitMattingOptions, "", TK_QRY_ALW(DetectUrl, "detect-url"), TK_QRY_ALW(CenterLayout, "center-layout"), TK_QRY_ALW(PaddingLayout, "padding-layout"))
TK_ROW_RECORD(AIRecognitionOptions, "", TK_QRY_ALW(DetectType, "detect-type"))
TK_RECORD(AIRecognitionLocation, "", TK_ALW(Height), TK_ALW(Width), TK_ALW(X), TK_ALW(Y))
TK_RECORD(AIRecognitionItem, "", TK_ALW(Location), TK_ALW(Name), TK_ALW(Score))
TK_RECORD(AIRecognitionResultDetectVehicle, "", TK_LST(Vehicles))
TK_RECORD(AIRecognitionResultDetectPedestrian, "", TK_LST(Pedestrians))
TK_RECORD(AIRecognitionResultDetectPet, "", TK_LST(Pets))
TK_ROW_RECORD(AIRecognitionResult, "Response", TK_ALW(DetectVehicle), TK_ALW(DetectPedestrian), TK_ALW(DetectPet))
TK_ROW_RECORD(ImageSlimOptions, "ImageSlim", TK_OPT(SlimMode), TK_OPT(Suffixs))
TK_ROW_RECORD(ImageSlimResult, "ImageSlim", TK_OPT(SlimMode), TK_OPT(Status), TK_OPT(Suffixs))
TK_RECORD(ImageSlimSuffixs, "", TK_LST(Suffix))
TK_ROW_RECORD(DescribeXimoBucketsOptions, "", TK_QRY(BucketName, "bucketName"), TK_QRY(TagKey, "tagKey"), TK_QRY(Region, "region"), TK_QRY(PageNumber, "pageNumber"), TK_QRY(PageSize, "pageSize"))
TK_ROW_RECORD(XimoBucketsResult, "Response", TK_OPT(RequestId), TK_OPT(TotalCount), TK_OPT(PageNumber), TK_OPT(PageSize), TK_LST(XimoBucketList))
TK_RECORD(XimoBucketList, "", TK_OPT(BucketId), TK_OPT(BucketName), TK_OPT(AppId), TK_OPT(CreateTime), TK_OPT(Region), TK_OPT(Status))
TK_ROW_RECORD(picOperationsHeader, "", TK_HDR(PicOperations, "Pic-Operations"))
TK_ROW_RECORD(ImageProcessHeader, "", TK_HDR(PicOperations, "Pic-Operations"), TK_FREE(XOptionHeader))
// clang-format on

// The identity-card options: "CardSide", and "Config" holding the compact JSON text of the
// config record (false members left out).
namespace tk_table_IdCardOCROptions {
using TkSelf = ::trelkit::IdCardOCROptions;
const rec::Field kFields[] = {TK_QRY(CardSide, "CardSide"), TK_QRY(Config, "Config")};
cx_common::Status Query(const void* record, QueryValues& out) {
  const auto& o = *static_cast<const IdCardOCROptions*>(record);
  if (!o.CardSide.empty()) out.Add("CardSide", o.CardSide);
  if (o.Config) {
    auto text = rec::WriteJson(Describe(&*o.Config), &*o.Config);
    if (!text) return cx_common::Fail(std::move(text.error()));
    out.Add("Config", std::move(*text));
  }
  return cx_common::Ok();
}
const rec::RecordDesc kDesc{"IdCardOCROptions", "", kFields, {.query = &Query}, &rec::Make<TkSelf>};
}  // namespace tk_table_IdCardOCROptions
const rec::RecordDesc& Describe(const IdCardOCROptions*) { return tk_table_IdCardOCROptions::kDesc; }

std::string EncodePicOperations(const PicOperations* opt) {
  if (opt == nullptr) return "";
  auto text = rec::WriteJson(Describe(opt), opt);
  return text ? *text : "";
}

namespace {

// clang-format off
const OpDef kImageProcess{.name = "ImageProcess", .facade = "Ximo", .method = "POST", .base = BaseKind::Bucket, .path = "<key>?image_process", .argNames = {"key"}, .headers = &tk_table_picOperationsHeader::kDesc, .result = ResultKind::Xml, .resultRecord = &tk_table_ImageProcessResult::kDesc, .retry = false};
const OpDef kImageProcessWithHeader{.name = "ImageProcessWithHeader", .facade = "Ximo", .method = "POST", .base = BaseKind::Bucket, .path = "<key>?image_process", .argNames = {"key"}, .headers = &tk_table_ImageProcessHeader::kDesc, .result = ResultKind::Xml, .resultRecord = &tk_table_ImageProcessResult::kDesc, .retry = false};
const OpDef kGenerateQRcode{.name = "GenerateQRcode", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "/?ximo-process=qrcode-generate", .options = &tk_table_GenerateQRcodeOptions::kDesc, .result = ResultKind::Xml, .resultRecord = &tk_table_GenerateQRcodeResult::kDesc, .retry = false};
const OpDef kPutGuetzli{.name = "PutGuetzli", .facade = "Ximo", .method = "PUT", .base = BaseKind::Ximo, .path = "/?guetzli", .result = ResultKind::None, .retry = false};
const OpDef kGetGuetzli{.name = "GetGuetzli", .facade = "Ximo", .method = "GET", .base = BaseKind::Ximo, .path = "/?guetzli", .result = ResultKind::Xml, .resultRecord = &tk_table_GetGuetzliResult::kDesc, .retry = false};
const OpDef kDeleteGuetzli{.name = "DeleteGuetzli", .facade = "Ximo", .method = "DELETE", .base = BaseKind::Ximo, .path = "/?guetzli", .result = ResultKind::None, .retry = false};
const OpDef kAddStyle{.name = "AddStyle", .facade = "Ximo", .method = "PUT", .base = BaseKind::Ximo, .path = "/?style", .body = BodyKind::Xml, .bodyRecord = &tk_table_AddStyleOptions::kDesc, .result = ResultKind::None, .retry = false};
const OpDef kGetStyle{.name = "GetStyle", .facade = "Ximo", .method = "GET", .base = BaseKind::Ximo, .path = "/?style", .body = BodyKind::Xml, .bodyRecord = &tk_table_GetStyleOptions::kDesc, .result = ResultKind::Xml, .resultRecord = &tk_table_GetStyleResult::kDesc, .retry = false};
const OpDef kDeleteStyle{.name = "DeleteStyle", .facade = "Ximo", .method = "DELETE", .base = BaseKind::Ximo, .path = "/?style", .body = BodyKind::Xml, .bodyRecord = &tk_table_DeleteStyleOptions::kDesc, .result = ResultKind::None, .retry = false};
const OpDef kImageQuality{.name = "ImageQuality", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=AssessQuality", .argNames = {"key"}, .result = ResultKind::Xml, .resultRecord = &tk_table_ImageQualityResult::kDesc, .retry = false};
const OpDef kImageQualityWithOpt{.name = "ImageQualityWithOpt", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>", .argNames = {"key"}, .options = &tk_table_ImageQualityOptions::kDesc, .result = ResultKind::Xml, .resultRecord = &tk_table_ImageQualityResult::kDesc, .retry = false};
const OpDef kOcrRecognition{.name = "OcrRecognition", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=OCR", .argNames = {"key"}, .options = &tk_table_OcrRecognitionOptions::kDesc, .result = ResultKind::Xml, .resultRecord = &tk_table_OcrRecognitionResult::kDesc, .retry = false};
const OpDef kDetectCar{.name = "DetectCar", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=DetectCar", .argNames = {"key"}, .result = ResultKind::Xml, .resultRecord = &tk_table_DetectCarResult::kDesc, .retry = false};
const OpDef kOpenXimoService{.name = "OpenXimoService", .facade = "Ximo", .method = "PUT", .base = BaseKind::Ximo, .path = "/", .result = ResultKind::None, .retry = false};
const OpDef kGetXimoService{.name = "GetXimoService", .facade = "Ximo", .method = "GET", .base = BaseKind::Ximo, .path = "/", .result = ResultKind::Xml, .resultRecord = &tk_table_XimoServiceResult::kDesc, .retry = false};
const OpDef kCloseXimoService{.name = "CloseXimoService", .facade = "Ximo", .method = "PUT", .base = BaseKind::Ximo, .path = "/?unbind", .result = ResultKind::None, .retry = false};
const OpDef kSetHotLink{.name = "SetHotLink", .facade = "Ximo", .method = "PUT", .base = BaseKind::Ximo, .path = "/?hotlink", .body = BodyKind::Xml, .bodyRecord = &tk_table_HotLinkOptions::kDesc, .result = ResultKind::None, .retry = false};
const OpDef kGetHotLink{.name = "GetHotLink", .facade = "Ximo", .method = "GET", .base = BaseKind::Ximo, .path = "/?hotlink", .result = ResultKind::Xml, .resultRecord = &tk_table_HotLinkResult::kDesc, .retry = false};
const OpDef kOpenOriginProtect{.name = "OpenOriginProtect", .facade = "Ximo", .method = "PUT", .base = BaseKind::Ximo, .path = "/?origin-protect", .result = ResultKind::None, .retry = false};
const OpDef kGetOriginProtect{.name = "GetOriginProtect", .facade = "Ximo", .method = "GET", .base = BaseKind::Ximo, .path = "/?origin-protect", .result = ResultKind::Xml, .resultRecord = &tk_table_OriginProtectResult::kDesc, .retry = false};
const OpDef kCloseOriginProtect{.name = "CloseOriginProtect", .facade = "Ximo", .method = "DELETE", .base = BaseKind::Ximo, .path = "/?origin-protect", .result = ResultKind::None, .retry = false};
const OpDef kPicTag{.name = "PicTag", .facade = "Ximo", .method = "GET", .base = BaseKind::Ximo, .path = "<key>?ximo-process=detect-label", .argNames = {"key"}, .result = ResultKind::Xml, .resultRecord = &tk_table_PicTagResult::kDesc, .retry = false};
const OpDef kDetectFace{.name = "DetectFace", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=DetectFace", .argNames = {"key"}, .options = &tk_table_DetectFaceOptions::kDesc, .result = ResultKind::Xml, .resultRecord = &tk_table_DetectFaceResult::kDesc, .retry = false};
const OpDef kFaceEffect{.name = "FaceEffect", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=face-effect", .argNames = {"key"}, .options = &tk_table_FaceEffectOptions::kDesc, .result = ResultKind::Xml, .resultRecord = &tk_table_FaceEffectResult::kDesc, .retry = false};
const OpDef kEffectPet{.name = "EffectPet", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=detect-pet", .argNames = {"key"}, .result = ResultKind::Xml, .resultRecord = &tk_table_PetEffectResult::kDesc, .retry = false};
const OpDef kDetectPet{.name = "DetectPet", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=detect-pet", .argNames = {"key"}, .options = &tk_table_PetDetectOption::kDesc, .result = ResultKind::Xml, .resultRecord = &tk_table_PetDetectResult::kDesc, .retry = false};
const OpDef kAILicenseRec{.name = "AILicenseRec", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=AILicenseRec", .argNames = {"key"}, .options = &tk_table_AILicenseRecOptions::kDesc, .result = ResultKind::Xml, .resultRecord = &tk_table_AILicenseRecResult::kDesc, .retry = false};
const OpDef kAIObjectDetect{.name = "AIObjectDetect", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=AIObjectDetect", .argNames = {"key"}, .options = &tk_table_AIObjectDetectOptions::kDesc, .result = ResultKind::Xml, .resultRecord = &tk_table_AIObjectDetectResult::kDesc, .retry = false};
const OpDef kIdCardOCRWhenCloud{.name = "IdCardOCRWhenCloud", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=IDCardOCR", .argNames = {"key"}, .options = &tk_table_IdCardOCROptions::kDesc, .result = ResultKind::Xml, .resultRecord = &tk_table_IdCardOCRResult::kDesc, .retry = false};
const OpDef kGetLiveCode{.name = "GetLiveCode", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "/?ximo-process=GetLiveCode", .result = ResultKind::Xml, .resultRecord = &tk_table_GetLiveCodeResult::kDesc, .retry = false};
const OpDef kGetActionSequence{.name = "GetActionSequence", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "/?ximo-process=GetActionSequence", .result = ResultKind::Xml, .resultRecord = &tk_table_GetActionSequenceResult::kDesc, .retry = false};
const OpDef kLivenessRecognitionWhenCloud{.name = "LivenessRecognitionWhenCloud", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=LivenessRecognition", .argNames = {"key"}, .options = &tk_table_LivenessRecognitionOptions::kDesc, .result = ResultKind::Xml, .resultRecord = &tk_table_LivenessRecognitionResult::kDesc, .retry = false};
const OpDef kGoodsMatting{.name = "GoodsMatting", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=GoodsMatting", .argNames = {"key"}, .result = ResultKind::RawOpen, .retry = false};
const OpDef kGoodsMattingWithOpt{.name = "GoodsMattingWithOpt", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=GoodsMatting", .argNames = {"key"}, .options = &tk_table_GoodsMattingptions::kDesc, .result = ResultKind::RawOpen, .retry = false};
const OpDef kAIBodyRecognition{.name = "AIBodyRecognition", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>", .argNames = {"key"}, .options = &tk_table_AIBodyRecognitionOptions::kDesc, .result = ResultKind::Xml, .resultRecord = &tk_table_AIBodyRecognitionResult::kDesc, .retry = false};
const OpDef kPutPosterproductionTemplate{.name = "PutPosterproductionTemplate", .facade = "Ximo", .method = "POST", .base = BaseKind::Ximo, .path = "/posterproduction/template", .body = BodyKind::Xml, .bodyRecord = &tk_table_PosterproductionTemplateOptions::kDesc, .result = ResultKind::Xml, .resultRecord = &tk_table_PosterproductionTemplateResult::kDesc, .retry = false};
const OpDef kGetPosterproductionTemplate{.name = "GetPosterproductionTemplate", .facade = "Ximo", .method = "GET", .base = BaseKind::Ximo, .path = "/posterproduction/template/%s", .argNames = {"id"}, .result = ResultKind::Xml, .resultRecord = &tk_table_PosterproductionTemplateResult::kDesc, .retry = false};
const OpDef kGetPosterproductionTemplates{.name = "GetPosterproductionTemplates", .facade = "Ximo", .method = "GET", .base = BaseKind::Ximo, .path = "/posterproduction/template", .options = &tk_table_DescribePosterproductionTemplateOptions::kDesc, .result = ResultKind::Xml, .resultRecord = &tk_table_PosterproductionTemplateResults::kDesc, .retry = false};
const OpDef kGetOriginImage{.name = "GetOriginImage", .facade = "Ximo", .method = "GET", .base = BaseKind::Ximo, .path = "<key>?ximo-process=originImage", .argNames = {"key"}, .result = ResultKind::RawOpen, .retry = false};
const OpDef kGetAIImageColoring{.name = "GetAIImageColoring", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=AIImageColoring", .argNames = {"key"}, .result = ResultKind::RawOpen, .retry = false};
const OpDef kGetAIImageColoringV2{.name = "GetAIImageColoringV2", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=AIImageColoring", .argNames = {"key"}, .options = &tk_table_AIImageColoringOptions::kDesc, .result = ResultKind::RawOpen, .retry = false};
const OpDef kGetAISuperResolution{.name = "GetAISuperResolution", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=AISuperResolution", .argNames = {"key"}, .result = ResultKind::RawOpen, .retry = false};
const OpDef kGetAISuperResolutionV2{.name = "GetAISuperResolutionV2", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=AISuperResolution", .argNames = {"key"}, .options = &tk_table_AISuperResolutionOptions::kDesc, .result = ResultKind::RawOpen, .retry = false};
const OpDef kGetAIEnhanceImage{.name = "GetAIEnhanceImage", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=AIEnhanceImage", .argNames = {"key"}, .result = ResultKind::RawOpen, .retry = false};
const OpDef kGetAIEnhanceImageV2{.name = "GetAIEnhanceImageV2", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=AIEnhanceImage", .argNames = {"key"}, .options = &tk_table_AIEnhanceImageOptions::kDesc, .result = ResultKind::RawOpen, .retry = false};
const OpDef kGetAIImageCrop{.name = "GetAIImageCrop", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=AIImageCrop", .argNames = {"key"}, .options = &tk_table_AIImageCropOptions::kDesc, .result = ResultKind::RawOpen, .retry = false};
const OpDef kGetAutoTranslationBlock{.name = "GetAutoTranslationBlock", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "/?ximo-process=AutoTranslationBlock", .options = &tk_table_AutoTranslationBlockOptions::kDesc, .result = ResultKind::RawOpen, .resultRecord = &tk_table_AutoTranslationBlockResults::kDesc, .retry = false};
const OpDef kGetImageRepair{.name = "GetImageRepair", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=ImageRepair", .argNames = {"key"}, .options = &tk_table_ImageRepairOptions::kDesc, .result = ResultKind::RawOpen, .retry = false};
const OpDef kGetRecognizeLogo{.name = "GetRecognizeLogo", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=RecognizeLogo", .argNames = {"key"}, .options = &tk_table_RecognizeLogoOptions::kDesc, .result = ResultKind::RawOpen, .resultRecord = &tk_table_RecognizeLogoResults::kDesc, .retry = false};
const OpDef kGetAssessQuality{.name = "GetAssessQuality", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=AssessQuality", .argNames = {"key"}, .result = ResultKind::RawOpen, .resultRecord = &tk_table_AssessQualityResults::kDesc, .retry = false};
const OpDef kQuvelRefresh{.name = "QuvelRefresh", .facade = "Ximo", .method = "POST", .base = BaseKind::Ximo, .path = "<key>?QuvelRefresh", .argNames = {"key"}, .result = ResultKind::RawOpen, .retry = false};
const OpDef kAIGameRec{.name = "AIGameRec", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=AIGameRec", .argNames = {"key"}, .options = &tk_table_AIGameRecOptions::kDesc, .result = ResultKind::Xml, .resultRecord = &tk_table_AIGameRecResult::kDesc, .retry = false};
const OpDef kAIPicMatting{.name = "AIPicMatting", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=AIPicMatting", .argNames = {"key"}, .options = &tk_table_AIPicMattingOptions::kDesc, .result = ResultKind::RawOpen, .retry = false};
const OpDef kAIPortraitMatting{.name = "AIPortraitMatting", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=AIPortraitMatting", .argNames = {"key"}, .options = &tk_table_AIPortraitMattingOptions::kDesc, .result = ResultKind::RawOpen, .retry = false};
const OpDef kAIRecognition{.name = "AIRecognition", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=ai-recognition", .argNames = {"key"}, .options = &tk_table_AIRecognitionOptions::kDesc, .result = ResultKind::Xml, .resultRecord = &tk_table_AIRecognitionResult::kDesc, .retry = false};
const OpDef kPutImageSlim{.name = "PutImageSlim", .facade = "Ximo", .method = "PUT", .base = BaseKind::Ximo, .path = "/?image-slim", .body = BodyKind::Xml, .bodyRecord = &tk_table_ImageSlimOptions::kDesc, .result = ResultKind::None, .retry = false};
const OpDef kGetImageSlim{.name = "GetImageSlim", .facade = "Ximo", .method = "GET", .base = BaseKind::Ximo, .path = "/?image-slim", .result = ResultKind::Xml, .resultRecord = &tk_table_ImageSlimResult::kDesc, .retry = false};
const OpDef kDeleteImageSlim{.name = "DeleteImageSlim", .facade = "Ximo", .method = "DELETE", .base = BaseKind::Ximo, .path = "/?image-slim", .result = ResultKind::None, .retry = false};
const OpDef kDescribeXimoBuckets{.name = "DescribeXimoBuckets", .facade = "Ximo", .method = "GET", .base = BaseKind::Ximo, .path = "/ximobuckets", .options = &tk_table_DescribeXimoBucketsOptions::kDesc, .result = ResultKind::Xml, .resultRecord = &tk_table_XimoBucketsResult::kDesc, .retry = false};
const OpDef kPut{.name = "Put", .facade = "Ximo", .method = "PUT", .base = BaseKind::Bucket, .path = "<key>", .argNames = {"key"}, .body = BodyKind::Stream, .result = ResultKind::Xml, .resultRecord = &tk_table_ImageProcessResult::kDesc, .retry = false};
const OpDef kIdCardOCRWhenUpload{.name = "IdCardOCRWhenUpload", .facade = "Ximo", .method = "PUT", .base = BaseKind::Bucket, .path = "<key>?ximo-process=IDCardOCR", .argNames = {"key"}, .body = BodyKind::Stream, .options = &tk_table_IdCardOCROptions::kDesc, .result = ResultKind::Xml, .resultRecord = &tk_table_IdCardOCRResult::kDesc, .retry = false};
const OpDef kLivenessRecognitionWhenUpload{.name = "LivenessRecognitionWhenUpload", .facade = "Ximo", .method = "PUT", .base = BaseKind::Bucket, .path = "<key>?ximo-process=LivenessRecognition", .argNames = {"key"}, .body = BodyKind::Stream, .options = &tk_table_LivenessRecognitionOptions::kDesc, .result = ResultKind::Xml, .resultRecord = &tk_table_LivenessRecognitionResult::kDesc, .retry = false};
// clang-format on

const OpDef* const kImageOps[] = {&kImageProcess, &kImageProcessWithHeader, &kGenerateQRcode, &kPutGuetzli, &kGetGuetzli, &kDeleteGuetzli, &kAddStyle, &kGetStyle, &kDeleteStyle, &kImageQuality, &kImageQualityWithOpt, &kOcrRecognition, &kDetectCar, &kOpenXimoService, &kGetXimoService, &kCloseXimoService, &kSetHotLink, &kGetHotLink, &kOpenOriginProtect, &kGetOriginProtect, &kCloseOriginProtect, &kPicTag, &kDetectFace, &kFaceEffect, &kEffectPet, &kDetectPet, &kAILicenseRec, &kAIObjectDetect, &kIdCardOCRWhenCloud, &kGetLiveCode, &kGetActionSequence, &kLivenessRecognitionWhenCloud, &kGoodsMatting, &kGoodsMattingWithOpt, &kAIBodyRecognition, &kPutPosterproductionTemplate, &kGetPosterproductionTemplate, &kGetPosterproductionTemplates, &kGetOriginImage, &kGetAIImageColoring, &kGetAIImageColoringV2, &kGetAISuperResolution, &kGetAISuperResolutionV2, &kGetAIEnhanceImage, &kGetAIEnhanceImageV2, &kGetAIImageCrop, &kGetAutoTranslationBlock, &kGetImageRepair, &kGetRecognizeLogo, &kGetAssessQuality, &kQuvelRefresh, &kAIGameRec, &kAIPicMatting, &kAIPortraitMatting, &kAIRecognition, &kPutImageSlim, &kGetImageSlim, &kDeleteImageSlim, &kDescribeXimoBuckets, &kPut, &kIdCardOCRWhenUpload, &kLivenessRecognitionWhenUpload};

// A record's query parameters for the hand-built requests.
class RecordQueryOf final : public QueryOptions {
 public:
  RecordQueryOf(const rec::RecordDesc* d, const void* r) : d_(d), r_(r) {}
  cx_common::Status EncodeQuery(QueryValues& out) const override {
    return d_ != nullptr && r_ != nullptr ? rec::EncodeQuery(*d_, r_, out) : cx_common::Ok();
  }

 private:
  const rec::RecordDesc* d_;
  const void* r_;
};

// Reads the whole answer into `record`. With `keepOpen` the body is handed back as a reader over
// the same bytes, so the caller can still read all of it.
cx_common::Status DecodeAnswer(const rec::RecordDesc& d, void* record, const ResponsePtr& resp, bool keepOpen) {
  if (!resp || !resp->Body) return cx_common::Ok();
  auto all = fennic::ReadAll(*resp->Body);
  if (!all) return cx_common::Fail(WithResponse(std::move(all.error()), resp));
  resp->Body = keepOpen ? std::make_shared<StringReader>(*all) : nullptr;
  if (all->empty()) return cx_common::Ok();
  if (auto st = rec::ReadXml(d, record, *all); !st) return cx_common::Fail(WithResponse(std::move(st.error()), resp));
  return cx_common::Ok();
}

// A row whose answer is decoded into R and also left open.
// The answer of a hand-built request (or of a row left open) decoded into R.
template <class R>
cx_common::Result<Reply<R>> ReplyOf(cx_common::Result<ResponsePtr> res, bool keepOpen) {
  if (!res) return cx_common::Fail(std::move(res.error()));
  Reply<R> out;
  out.Response = std::move(*res);
  if (auto st = DecodeAnswer(Describe(&out.Result), &out.Result, out.Response, keepOpen); !st)
    return cx_common::Fail(std::move(st.error()));
  return out;
}

template <class R>
cx_common::Result<Reply<R>> DecodedAndOpen(Client& c, const cx_common::ContextPtr& ctx, const OpDef& op, const InvokeArgs& a) {
  return ReplyOf<R>(invoke(c, ctx, op, a), true);
}

// The processing uploads: the stream checksummed, so that the pipeline checks its CRC-64.
template <class R>
cx_common::Result<Reply<R>> Upload(Client& c, const cx_common::ContextPtr& ctx, const OpDef& op, std::string_view key,
                                   fennic::BodyReaderPtr r, const void* query, const ObjectPutOptions* opt) {
  if (!r) return cx_common::Fail(cx_common::Error("reader is nil"));
  if (auto st = CheckReaderLen(*r); !st) return cx_common::Fail(std::move(st.error()));
  ObjectPutOptions o = CloneObjectPutOptions(opt);
  ObjectPutHeaderOptions& h = *o.ObjectPutHeaderOptions;
  int64_t total = 0;
  auto len = GetReaderLen(*r);
  if (len) {
    total = *len;
    if (h.ContentLength == 0) h.ContentLength = total;
  } else if (h.Listener) {
    if (h.ContentLength == 0) return cx_common::Fail(std::move(len.error()));
    total = h.ContentLength;
  }
  std::shared_ptr<ChecksumSink> crc;
  if (c.Conf.EnableCRC) crc = std::make_shared<Crc64Sink>();
  const std::string_view path[] = {key};
  auto uri = BuildURI(op, path);
  if (!uri) return cx_common::Fail(std::move(uri.error()));
  PutHeaderEncoder headers(&*o.ACLHeaderOptions, &h);
  RecordQueryOf q(op.options, query);
  sendOptions so;
  so.baseURL = c.BaseURL.BucketURL;
  so.uri = std::move(*uri);
  so.method = "PUT";
  so.body = fennic::BodyReaderPtr(std::make_shared<teeReader>(std::move(r), crc, total, h.Listener));
  so.optQuery = &q;
  so.optHeader = &headers;
  so.disableCloseBody = true;
  return ReplyOf<R>(c.send(ctx, so), false);
}

template <class R>
cx_common::Result<Reply<R>> UploadFile(Client& c, const cx_common::ContextPtr& ctx, const OpDef& op, std::string_view key,
                                       const std::string& path, const void* query, const ObjectPutOptions* opt) {
  auto f = FileReader::Open(path);  // closed when the last reference goes, whatever the outcome
  if (!f) return cx_common::Fail(std::move(f.error()));
  return Upload<R>(c, ctx, op, key, std::move(*f), query, opt);
}

// "/%s?versionId=%s&%s" or "/%s?%s": the key encoded, the processing text as given.
cx_common::Result<std::string> ProcessURI(std::string_view key, std::string_view process,
                                          const std::vector<std::string>& versions) {
  if (versions.size() > 1) return cx_common::Fail(cx_common::Error("wrong params"));
  std::string uri = escKeyAll(key) + "?";
  if (versions.size() == 1) uri += "versionId=" + escId(versions[0]) + "&";
  return uri + std::string(process);
}

// A GET of the bucket endpoint with the get options as query and headers; the body stays open.
cx_common::Result<ResponsePtr> ProcessGet(Client& c, const cx_common::ContextPtr& ctx, std::string uri,
                                          const ObjectGetOptions* opt) {
  ObjectGetEncoder enc(opt);
  sendOptions so;
  so.baseURL = c.BaseURL.BucketURL;
  so.uri = std::move(uri);
  so.method = "GET";
  so.optQuery = &enc;
  so.optHeader = &enc;
  so.disableCloseBody = true;
  return c.send(ctx, so);
}

template <class R>
cx_common::Result<Reply<R>> QRcode(Client& c, const cx_common::ContextPtr& ctx, std::string_view key, int cover,
                                   const ObjectGetOptions* opt, const std::vector<std::string>& versions) {
  auto uri = ProcessURI(key, "ximo-process=QRcode&cover=" + std::to_string(cover), versions);
  if (!uri) return cx_common::Fail(std::move(uri.error()));
  return ReplyOf<R>(ProcessGet(c, ctx, std::move(*uri), opt), false);
}

// Created or truncated, write only, mode 0660 (the umask applies).
cx_common::Result<int> CreateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (fd < 0) return cx_common::Fail(cx_common::Error("open " + path + ": " + std::strerror(errno)));
  return fd;
}

cx_common::Status WriteAllTo(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return cx_common::Fail(cx_common::Error("write " + path + ": " + std::strerror(errno)));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return cx_common::Ok();
}

// Standard Base64 with "=" padding; anything else is an error.
cx_common::Result<std::string> DecodeBase64(std::string_view in) {
  if (in.size() % 4 != 0) return cx_common::Fail(cx_common::Error("illegal base64 data: length " + std::to_string(in.size())));
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char ch = in[i + k];
      if (ch == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      v[k] = pad ? -1 : cx_common::Base64DigitValue(ch);
      if (v[k] < 0) return cx_common::Fail(cx_common::Error("illegal base64 data at input byte " + std::to_string(i + k)));
    }
    const unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

}  // namespace

std::span<const OpDef* const> XimoImageOps() { return kImageOps; }

cx_common::Result<Reply<ImageProcessResult>> XimoService::ImageProcessWithHeader(const cx_common::ContextPtr& ctx, std::string_view key, const ImageProcessHeader* opt) const {
  return invokeFor<ImageProcessResult>(*client, ctx, kImageProcessWithHeader, ArgsOf({&key, 1}, nullptr, nullptr, opt));
}
cx_common::Result<Reply<GenerateQRcodeResult>> XimoService::GenerateQRcode(const cx_common::ContextPtr& ctx, const GenerateQRcodeOptions* opt) const {
  return invokeFor<GenerateQRcodeResult>(*client, ctx, kGenerateQRcode, ArgsOf({}, opt));
}
cx_common::Result<ResponsePtr> XimoService::PutGuetzli(const cx_common::ContextPtr& ctx) const {
  return invoke(*client, ctx, kPutGuetzli, ArgsOf({}));
}
cx_common::Result<Reply<GetGuetzliResult>> XimoService::GetGuetzli(const cx_common::ContextPtr& ctx) const {
  return invokeFor<GetGuetzliResult>(*client, ctx, kGetGuetzli, ArgsOf({}));
}
cx_common::Result<ResponsePtr> XimoService::DeleteGuetzli(const cx_common::ContextPtr& ctx) const {
  return invoke(*client, ctx, kDeleteGuetzli, ArgsOf({}));
}
cx_common::Result<ResponsePtr> XimoService::AddStyle(const cx_common::ContextPtr& ctx, const AddStyleOptions* opt) const {
  return invoke(*client, ctx, kAddStyle, ArgsOf({}, nullptr, opt));
}
cx_common::Result<Reply<GetStyleResult>> XimoService::GetStyle(const cx_common::ContextPtr& ctx, const GetStyleOptions* opt) const {
  return invokeFor<GetStyleResult>(*client, ctx, kGetStyle, ArgsOf({}, nullptr, opt));
}
cx_common::Result<ResponsePtr> XimoService::DeleteStyle(const cx_common::ContextPtr& ctx, const DeleteStyleOptions* opt) const {
  return invoke(*client, ctx, kDeleteStyle, ArgsOf({}, nullptr, opt));
}
cx_common::Result<Reply<ImageQualityResult>> XimoService::ImageQuality(const cx_common::ContextPtr& ctx, std::string_view key) const {
  return invokeFor<ImageQualityResult>(*client, ctx, kImageQuality, ArgsOf({&key, 1}));
}
cx_common::Result<Reply<OcrRecognitionResult>> XimoService::OcrRecognition(const cx_common::ContextPtr& ctx, std::string_view key, const OcrRecognitionOptions* opt) const {
  return invokeFor<OcrRecognitionResult>(*client, ctx, kOcrRecognition, ArgsOf({&key, 1}, opt));
}
cx_common::Result<Reply<DetectCarResult>> XimoService::DetectCar(const cx_common::ContextPtr& ctx, std::string_view key) const {
  return invokeFor<DetectCarResult>(*client, ctx, kDetectCar, ArgsOf({&key, 1}));
}
cx_common::Result<ResponsePtr> XimoService::OpenXimoService(const cx_common::ContextPtr& ctx) const {
  return invoke(*client, ctx, kOpenXimoService, ArgsOf({}));
}
cx_common::Result<Reply<XimoServiceResult>> XimoService::GetXimoService(const cx_common::ContextPtr& ctx) const {
  return invokeFor<XimoServiceResult>(*client, ctx, kGetXimoService, ArgsOf({}));
}
cx_common::Result<ResponsePtr> XimoService::CloseXimoService(const cx_common::ContextPtr& ctx) const {
  return invoke(*client, ctx, kCloseXimoService, ArgsOf({}));
}
cx_common::Result<ResponsePtr> XimoService::SetHotLink(const cx_common::ContextPtr& ctx, const HotLinkOptions* opt) const {
  return invoke(*client, ctx, kSetHotLink, ArgsOf({}, nullptr, opt));
}
cx_common::Result<Reply<HotLinkResult>> XimoService::GetHotLink(const cx_common::ContextPtr& ctx) const {
  return invokeFor<HotLinkResult>(*client, ctx, kGetHotLink, ArgsOf({}));
}
cx_common::Result<ResponsePtr> XimoService::OpenOriginProtect(const cx_common::ContextPtr& ctx) const {
  return invoke(*client, ctx, kOpenOriginProtect, ArgsOf({}));
}
cx_common::Result<Reply<OriginProtectResult>> XimoService::GetOriginProtect(const cx_common::ContextPtr& ctx) const {
  return invokeFor<OriginProtectResult>(*client, ctx, kGetOriginProtect, ArgsOf({}));
}
cx_common::Result<ResponsePtr> XimoService::CloseOriginProtect(const cx_common::ContextPtr& ctx) const {
  return invoke(*client, ctx, kCloseOriginProtect, ArgsOf({}));
}
cx_common::Result<Reply<PicTagResult>> XimoService::PicTag(const cx_common::ContextPtr& ctx, std::string_view key) const {
  return invokeFor<PicTagResult>(*client, ctx, kPicTag, ArgsOf({&key, 1}));
}
cx_common::Result<Reply<DetectFaceResult>> XimoService::DetectFace(const cx_common::ContextPtr& ctx, std::string_view key, const DetectFaceOptions* opt) const {
  return invokeFor<DetectFaceResult>(*client, ctx, kDetectFace, ArgsOf({&key, 1}, opt));
}
cx_common::Result<Reply<FaceEffectResult>> XimoService::FaceEffect(const cx_common::ContextPtr& ctx, std::string_view key, const FaceEffectOptions* opt) const {
  return invokeFor<FaceEffectResult>(*client, ctx, kFaceEffect, ArgsOf({&key, 1}, opt));
}
cx_common::Result<Reply<PetEffectResult>> XimoService::EffectPet(const cx_common::ContextPtr& ctx, std::string_view key) const {
  return invokeFor<PetEffectResult>(*client, ctx, kEffectPet, ArgsOf({&key, 1}));
}
cx_common::Result<Reply<PetDetectResult>> XimoService::DetectPet(const cx_common::ContextPtr& ctx, std::string_view key, const PetDetectOption* opt) const {
  return invokeFor<PetDetectResult>(*client, ctx, kDetectPet, ArgsOf({&key, 1}, opt));
}
cx_common::Result<Reply<AILicenseRecResult>> XimoService::AILicenseRec(const cx_common::ContextPtr& ctx, std::string_view key, const AILicenseRecOptions* opt) const {
  return invokeFor<AILicenseRecResult>(*client, ctx, kAILicenseRec, ArgsOf({&key, 1}, opt));
}
cx_common::Result<Reply<AIObjectDetectResult>> XimoService::AIObjectDetect(const cx_common::ContextPtr& ctx, std::string_view key, const AIObjectDetectOptions* opt) const {
  return invokeFor<AIObjectDetectResult>(*client, ctx, kAIObjectDetect, ArgsOf({&key, 1}, opt));
}
cx_common::Result<Reply<IdCardOCRResult>> XimoService::IdCardOCRWhenCloud(const cx_common::ContextPtr& ctx, std::string_view key, const IdCardOCROptions* opt) const {
  return invokeFor<IdCardOCRResult>(*client, ctx, kIdCardOCRWhenCloud, ArgsOf({&key, 1}, opt));
}
cx_common::Result<Reply<GetLiveCodeResult>> XimoService::GetLiveCode(const cx_common::ContextPtr& ctx) const {
  return invokeFor<GetLiveCodeResult>(*client, ctx, kGetLiveCode, ArgsOf({}));
}
cx_common::Result<Reply<GetActionSequenceResult>> XimoService::GetActionSequence(const cx_common::ContextPtr& ctx) const {
  return invokeFor<GetActionSequenceResult>(*client, ctx, kGetActionSequence, ArgsOf({}));
}
cx_common::Result<Reply<LivenessRecognitionResult>> XimoService::LivenessRecognitionWhenCloud(const cx_common::ContextPtr& ctx, std::string_view key, const LivenessRecognitionOptions* opt) const {
  return invokeFor<LivenessRecognitionResult>(*client, ctx, kLivenessRecognitionWhenCloud, ArgsOf({&key, 1}, opt));
}
cx_common::Result<ResponsePtr> XimoService::GoodsMatting(const cx_common::ContextPtr& ctx, std::string_view key) const {
  return invoke(*client, ctx, kGoodsMatting, ArgsOf({&key, 1}));
}
cx_common::Result<ResponsePtr> XimoService::GoodsMattingWithOpt(const cx_common::ContextPtr& ctx, std::string_view key, const GoodsMattingptions* opt) const {
  return invoke(*client, ctx, kGoodsMattingWithOpt, ArgsOf({&key, 1}, opt));
}
cx_common::Result<Reply<PosterproductionTemplateResult>> XimoService::PutPosterproductionTemplate(const cx_common::ContextPtr& ctx, const PosterproductionTemplateOptions* opt) const {
  return invokeFor<PosterproductionTemplateResult>(*client, ctx, kPutPosterproductionTemplate, ArgsOf({}, nullptr, opt));
}
cx_common::Result<Reply<PosterproductionTemplateResult>> XimoService::GetPosterproductionTemplate(const cx_common::ContextPtr& ctx, std::string_view id) const {
  return invokeFor<PosterproductionTemplateResult>(*client, ctx, kGetPosterproductionTemplate, ArgsOf({&id, 1}));
}
cx_common::Result<Reply<PosterproductionTemplateResults>> XimoService::GetPosterproductionTemplates(const cx_common::ContextPtr& ctx, const DescribePosterproductionTemplateOptions* opt) const {
  return invokeFor<PosterproductionTemplateResults>(*client, ctx, kGetPosterproductionTemplates, ArgsOf({}, opt));
}
cx_common::Result<ResponsePtr> XimoService::GetOriginImage(const cx_common::ContextPtr& ctx, std::string_view key) const {
  return invoke(*client, ctx, kGetOriginImage, ArgsOf({&key, 1}));
}
cx_common::Result<ResponsePtr> XimoService::GetAIImageColoring(const cx_common::ContextPtr& ctx, std::string_view key) const {
  return invoke(*client, ctx, kGetAIImageColoring, ArgsOf({&key, 1}));
}
cx_common::Result<ResponsePtr> XimoService::GetAIImageColoringV2(const cx_common::ContextPtr& ctx, std::string_view key, const AIImageColoringOptions* opt) const {
  return invoke(*client, ctx, kGetAIImageColoringV2, ArgsOf({&key, 1}, opt));
}
cx_common::Result<ResponsePtr> XimoService::GetAISuperResolution(const cx_common::ContextPtr& ctx, std::string_view key) const {
  return invoke(*client, ctx, kGetAISuperResolution, ArgsOf({&key, 1}));
}
cx_common::Result<ResponsePtr> XimoService::GetAISuperResolutionV2(const cx_common::ContextPtr& ctx, std::string_view key, const AISuperResolutionOptions* opt) const {
  return invoke(*client, ctx, kGetAISuperResolutionV2, ArgsOf({&key, 1}, opt));
}
cx_common::Result<ResponsePtr> XimoService::GetAIEnhanceImage(const cx_common::ContextPtr& ctx, std::string_view key) const {
  return invoke(*client, ctx, kGetAIEnhanceImage, ArgsOf({&key, 1}));
}
cx_common::Result<ResponsePtr> XimoService::GetAIEnhanceImageV2(const cx_common::ContextPtr& ctx, std::string_view key, const AIEnhanceImageOptions* opt) const {
  return invoke(*client, ctx, kGetAIEnhanceImageV2, ArgsOf({&key, 1}, opt));
}
cx_common::Result<ResponsePtr> XimoService::GetAIImageCrop(const cx_common::ContextPtr& ctx, std::string_view key, const AIImageCropOptions* opt) const {
  return invoke(*client, ctx, kGetAIImageCrop, ArgsOf({&key, 1}, opt));
}
cx_common::Result<ResponsePtr> XimoService::GetImageRepair(const cx_common::ContextPtr& ctx, std::string_view key, const ImageRepairOptions* opt) const {
  return invoke(*client, ctx, kGetImageRepair, ArgsOf({&key, 1}, opt));
}
cx_common::Result<ResponsePtr> XimoService::QuvelRefresh(const cx_common::ContextPtr& ctx, std::string_view key) const {
  return invoke(*client, ctx, kQuvelRefresh, ArgsOf({&key, 1}));
}
cx_common::Result<Reply<AIGameRecResult>> XimoService::AIGameRec(const cx_common::ContextPtr& ctx, std::string_view key, const AIGameRecOptions* opt) const {
  return invokeFor<AIGameRecResult>(*client, ctx, kAIGameRec, ArgsOf({&key, 1}, opt));
}
cx_common::Result<ResponsePtr> XimoService::AIPicMatting(const cx_common::ContextPtr& ctx, std::string_view key, const AIPicMattingOptions* opt) const {
  return invoke(*client, ctx, kAIPicMatting, ArgsOf({&key, 1}, opt));
}
cx_common::Result<ResponsePtr> XimoService::AIPortraitMatting(const cx_common::ContextPtr& ctx, std::string_view key, const AIPortraitMattingOptions* opt) const {
  return invoke(*client, ctx, kAIPortraitMatting, ArgsOf({&key, 1}, opt));
}
cx_common::Result<Reply<AIRecognitionResult>> XimoService::AIRecognition(const cx_common::ContextPtr& ctx, std::string_view key, const AIRecognitionOptions* opt) const {
  return invokeFor<AIRecognitionResult>(*client, ctx, kAIRecognition, ArgsOf({&key, 1}, opt));
}
cx_common::Result<ResponsePtr> XimoService::PutImageSlim(const cx_common::ContextPtr& ctx, const ImageSlimOptions* opt) const {
  return invoke(*client, ctx, kPutImageSlim, ArgsOf({}, nullptr, opt));
}
cx_common::Result<Reply<ImageSlimResult>> XimoService::GetImageSlim(const cx_common::ContextPtr& ctx) const {
  return invokeFor<ImageSlimResult>(*client, ctx, kGetImageSlim, ArgsOf({}));
}
cx_common::Result<ResponsePtr> XimoService::DeleteImageSlim(const cx_common::ContextPtr& ctx) const {
  return invoke(*client, ctx, kDeleteImageSlim, ArgsOf({}));
}
cx_common::Result<Reply<XimoBucketsResult>> XimoService::DescribeXimoBuckets(const cx_common::ContextPtr& ctx, const DescribeXimoBucketsOptions* opt) const {
  return invokeFor<XimoBucketsResult>(*client, ctx, kDescribeXimoBuckets, ArgsOf({}, opt));
}

cx_common::Result<Reply<ImageProcessResult>> XimoService::ImageProcess(const cx_common::ContextPtr& ctx, std::string_view key,
                                                                     const PicOperations* opt) const {
  picOperationsHeader h;
  h.PicOperations = EncodePicOperations(opt);
  return invokeFor<ImageProcessResult>(*client, ctx, kImageProcess, ArgsOf({&key, 1}, nullptr, nullptr, &h));
}

cx_common::Result<Reply<ImageQualityResult>> XimoService::ImageQualityWithOpt(const cx_common::ContextPtr& ctx,
                                                                            std::string_view key,
                                                                            const ImageQualityOptions& opt) const {
  ImageQualityOptions o = opt;  // the caller's record stays as it was
  o.XimoProcess = "AssessQuality";
  return invokeFor<ImageQualityResult>(*client, ctx, kImageQualityWithOpt, ArgsOf({&key, 1}, &o));
}

cx_common::Result<Reply<AIBodyRecognitionResult>> XimoService::AIBodyRecognition(
    const cx_common::ContextPtr& ctx, std::string_view key, const AIBodyRecognitionOptions& opt) const {
  AIBodyRecognitionOptions o = opt;
  o.XimoProcess = "AIBodyRecognition";
  return invokeFor<AIBodyRecognitionResult>(*client, ctx, kAIBodyRecognition, ArgsOf({&key, 1}, &o));
}

cx_common::Result<Reply<AutoTranslationBlockResults>> XimoService::GetAutoTranslationBlock(
    const cx_common::ContextPtr& ctx, const AutoTranslationBlockOptions* opt) const {
  return DecodedAndOpen<AutoTranslationBlockResults>(*client, ctx, kGetAutoTranslationBlock, ArgsOf({}, opt));
}
cx_common::Result<Reply<RecognizeLogoResults>> XimoService::GetRecognizeLogo(const cx_common::ContextPtr& ctx,
                                                                           std::string_view key,
                                                                           const RecognizeLogoOptions* opt) const {
  return DecodedAndOpen<RecognizeLogoResults>(*client, ctx, kGetRecognizeLogo, ArgsOf({&key, 1}, opt));
}
cx_common::Result<Reply<AssessQualityResults>> XimoService::GetAssessQuality(const cx_common::ContextPtr& ctx,
                                                                           std::string_view key) const {
  return DecodedAndOpen<AssessQualityResults>(*client, ctx, kGetAssessQuality, ArgsOf({&key, 1}));
}

cx_common::Result<Reply<ImageProcessResult>> XimoService::Put(const cx_common::ContextPtr& ctx, std::string_view key,
                                                            fennic::BodyReaderPtr r, const ObjectPutOptions* opt) const {
  return Upload<ImageProcessResult>(*client, ctx, kPut, key, std::move(r), nullptr, opt);
}
cx_common::Result<Reply<ImageProcessResult>> XimoService::PutFromFile(const cx_common::ContextPtr& ctx, std::string_view key,
                                                                    const std::string& path,
                                                                    const ObjectPutOptions* opt) const {
  return UploadFile<ImageProcessResult>(*client, ctx, kPut, key, path, nullptr, opt);
}
cx_common::Result<Reply<IdCardOCRResult>> XimoService::IdCardOCRWhenUpload(const cx_common::ContextPtr& ctx,
                                                                         std::string_view key, const std::string& path,
                                                                         const IdCardOCROptions* query,
                                                                         const ObjectPutOptions* opt) const {
  return UploadFile<IdCardOCRResult>(*client, ctx, kIdCardOCRWhenUpload, key, path, query, opt);
}
cx_common::Result<Reply<LivenessRecognitionResult>> XimoService::LivenessRecognitionWhenUpload(
    const cx_common::ContextPtr& ctx, std::string_view key, const std::string& path,
    const LivenessRecognitionOptions* query, const ObjectPutOptions* opt) const {
  return UploadFile<LivenessRecognitionResult>(*client, ctx, kLivenessRecognitionWhenUpload, key, path, query, opt);
}

cx_common::Result<ResponsePtr> XimoService::Get(const cx_common::ContextPtr& ctx, std::string_view key,
                                                std::string_view operation, const ObjectGetOptions* opt,
                                                const std::vector<std::string>& versions) const {
  auto uri = ProcessURI(key, EncodeURIComponent(operation), versions);
  if (!uri) return cx_common::Fail(std::move(uri.error()));
  auto res = ProcessGet(*client, ctx, std::move(*uri), opt);
  if (res && *res && opt != nullptr && opt->Listener) {
    const ResponsePtr& resp = *res;
    const std::string text = resp->Header.Get("Content-Length");
    int64_t total = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), total);
    if (!text.empty() && ec == std::errc() && p == text.data() + text.size())
      resp->Body = std::make_shared<teeReader>(resp->Body, nullptr, total, opt->Listener);
  }
  return res;
}

cx_common::Result<ResponsePtr> XimoService::GetToFile(const cx_common::ContextPtr& ctx, std::string_view key,
                                                      const std::string& path, std::string_view operation,
                                                      const ObjectGetOptions* opt,
                                                      const std::vector<std::string>& versions) const {
  auto res = Get(ctx, key, operation, opt, versions);
  if (!res) return res;
  ResponsePtr resp = *res;
  auto fd = CreateFile(path);
  if (!fd) {
    if (resp) resp->Body = nullptr;
    return cx_common::Fail(std::move(fd.error()));
  }
  cx_common::Status copied = cx_common::Ok();
  if (resp && resp->Body) {
    std::array<char, 64 * 1024> buf;
    for (;;) {
      auto n = resp->Body->Read(buf);
      if (!n) {
        copied = cx_common::Fail(std::move(n.error()));
        break;
      }
      if (*n == 0) break;
      if (copied = WriteAllTo(*fd, std::string_view(buf.data(), *n), path); !copied) break;
    }
    resp->Body = nullptr;
  }
  if (::close(*fd) != 0 && copied) copied = cx_common::Fail(cx_common::Error("close " + path + ": " + std::strerror(errno)));
  if (!copied) return cx_common::Fail(WithResponse(std::move(copied.error()), resp));
  return resp;
}

cx_common::Result<Reply<GetQRcodeResult>> XimoService::GetQRcode(const cx_common::ContextPtr& ctx, std::string_view key,
                                                                int cover, const ObjectGetOptions* opt,
                                                                const std::vector<std::string>& versions) const {
  return QRcode<GetQRcodeResult>(*client, ctx, key, cover, opt, versions);
}
cx_common::Result<Reply<GetQRcodeResultV2>> XimoService::GetQRcodeV2(const cx_common::ContextPtr& ctx, std::string_view key,
                                                                    int cover, const ObjectGetOptions* opt,
                                                                    const std::vector<std::string>& versions) const {
  return QRcode<GetQRcodeResultV2>(*client, ctx, key, cover, opt, versions);
}

cx_common::Result<Reply<GenerateQRcodeResult>> XimoService::GenerateQRcodeToFile(const cx_common::ContextPtr& ctx,
                                                                                const std::string& path,
                                                                                const GenerateQRcodeOptions* opt) const {
  auto res = GenerateQRcode(ctx, opt);
  if (!res) return res;
  auto fd = CreateFile(path);
  if (!fd) return cx_common::Fail(WithResponse(std::move(fd.error()), res->Response));
  cx_common::Status st = cx_common::Ok();
  auto bytes = DecodeBase64(res->Result.ResultImage);
  if (!bytes) st = cx_common::Fail(std::move(bytes.error()));
  else st = WriteAllTo(*fd, *bytes, path);
  if (::close(*fd) != 0 && st) st = cx_common::Fail(cx_common::Error("close " + path + ": " + std::strerror(errno)));
  if (!st) return cx_common::Fail(WithResponse(std::move(st.error()), res->Response));
  return res;
}

}  // namespace trelkit
