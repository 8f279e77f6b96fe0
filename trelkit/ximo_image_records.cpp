// The record tables of the image operations, one line per record in the listing order, and the
// JSON text of the processing header.
#include "trelkit/ximo_image.h"
#include "trelkit/client.h"
#include "trelkit/record_lines.h"

// A member always written under its own wire name; the text content of the record's element; a
// list written as null when empty (JSON); query parameters always sent, or masked when printed;
// a header always sent, and a set of free headers.
#define TK_ALWW(M, W) TK_FIELD(TkSelf, M, W, ::trelkit::rec::Kind::Element, 0)
// The wire name is empty because the value belongs to the record's own element and not to a child.
// Records using this row hold that one member only: <XimoStatus>on</XimoStatus> puts "on" in
// XimoServiceResult. Like the other macros here it relies on TkSelf naming the record type at the
// point of use.
#define TK_TEXT(M) TK_FIELD(TkSelf, M, "", ::trelkit::rec::Kind::Text, 0)
// It differs from the ordinary list row, which has no place for an empty list. With kAlways the
// key stays, so PicOperations without rules gives "rules":null; dropping the flag would change the
// header text. Rules is the one member that uses it.
#define TK_NULL_LIST(M, W) TK_FIELD(TkSelf, M, W, ::trelkit::rec::Kind::Element, ::trelkit::rec::kAlways | ::trelkit::rec::kList)
// Flags of 0 mean that no value is treated as unset. The matting options use this so that
// center-layout=0 reaches the service as an explicit choice; with TK_QRY the same 0 would count as
// not given.
#define TK_QRY_ALW(M, W) TK_FIELD(TkSelf, M, W, ::trelkit::rec::Kind::Query, 0)
// kOmit and kSecret act separately: the first leaves an empty value out of the query, the second
// concerns only the printed form. The liveness options use it for IdCard, Name and ValidateData.
// Moving one of them to TK_QRY would still send it correctly but would show it in printed records.
#define TK_QRY_SECRET(M, W) TK_FIELD(TkSelf, M, W, ::trelkit::rec::Kind::Query, ::trelkit::rec::kOmit | ::trelkit::rec::kSecret)
// The flags are 0, so the header is not dropped when its text is empty. That matters with
// EncodePicOperations, whose "" result for an absent or failed record would go out as an empty
// "Pic-Operations" header.
#define TK_HDR(M, W) TK_FIELD(TkSelf, M, W, ::trelkit::rec::Kind::Header, 0)
// No wire name is given because each header in the set brings its own. kOmit covers the empty
// optional, which then adds nothing.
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
// The names are stated here and again as literals in Query below, which does the actual adding.
// Change both together, or the table and the request will disagree.
const rec::Field kFields[] = {TK_QRY(CardSide, "CardSide"), TK_QRY(Config, "Config")};
// This replaces the row-by-row query writing, since Config is a nested record and must become one
// text value. For CardSide "FRONT" and a config with only CropIdCard set, it adds CardSide=FRONT
// and then Config={"CropIdCard":true}. The values are added as plain text; no escaping happens
// here. On failure, out may already hold CardSide, so a caller must not send what was collected.
cx_common::Status Query(const void* record, QueryValues& out) {
  // The type is erased in the function's signature and the cast is unchecked. It holds only
  // because kDesc below, reached through the IdCardOCROptions overload of Describe, is what pairs
  // this function with the record.
  const auto& o = *static_cast<const IdCardOCROptions*>(record);
  // An empty side counts as not set, so no bare "CardSide=" is sent.
  if (!o.CardSide.empty()) out.Add("CardSide", o.CardSide);
  // The test is on presence, not content. A config with every switch false still passes and is
  // sent as "{}"; only an empty optional skips the parameter.
  if (o.Config) {
    // The pointer type picks the config's own table from the Describe overloads, and the same
    // pointer supplies the data. Taking &*o.Config is valid only inside this branch, where the
    // optional holds a value.
    auto text = rec::WriteJson(Describe(&*o.Config), &*o.Config);
    // A config that can't be written fails the whole query. Carrying on would send the request
    // without the switches the caller asked for, and the caller would not notice. The error is
    // moved out because text is not used again on this path.
    if (!text) return cx_common::Fail(std::move(text.error()));
    // Moving avoids a copy of the JSON text, so text must not be read after this line.
    out.Add("Config", std::move(*text));
  }
  // Reached also when nothing was added: a default record is a valid, empty set of parameters.
  return cx_common::Ok();
}
// The second argument, the root name, is empty because this record has no body element. Only the
// query hook is named, so the other hooks keep their defaults. kFields and Query must be defined
// above this line. The object has static storage, so the reference returned by Describe stays
// valid for the whole run.
const rec::RecordDesc kDesc{"IdCardOCROptions", "", kFields, {.query = &Query}, &rec::Make<TkSelf>};
}  // namespace tk_table_IdCardOCROptions
// Written out by hand because this record does not go through the table macros. The parameter is
// unnamed and never read; it exists only to select this overload.
const rec::RecordDesc& Describe(const IdCardOCROptions*) { return tk_table_IdCardOCROptions::kDesc; }

// The result is meant for the PicOperations string of picOperationsHeader or ImageProcessHeader. A
// default record is not the same as a null pointer: the first gives {"rules":null}, the second
// gives "".
std::string EncodePicOperations(const PicOperations* opt) {
  // This has to come before the write, which reads the members through the pointer. Describe would
  // not catch a null, since it looks only at the pointer's type.
  if (opt == nullptr) return "";
  // The keys come from the PicOperations and PicOperationsRules tables above, so "fileid" and
  // "is_pic_info" are set there and not in this function.
  auto text = rec::WriteJson(Describe(opt), opt);
  // The error is dropped here, so a caller sees "" both for a null pointer and for a record that
  // failed to encode. One that needs to tell them apart must check its pointer first, since ""
  // from a non-null record means the write failed.
  return text ? *text : "";
}

}  // namespace trelkit
