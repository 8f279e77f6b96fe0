// The data-processing service's image side: processing at upload and on download, QR codes,
// styles and the bucket-level switches, recognition and AI calls, identity-card and liveness
// checks, poster templates and image slimming. Object calls go to the bucket endpoint with a
// processing query ("?ximo-process=..."), bucket-level settings to the data-processing endpoint.
// Every operation is one request, sent once (XimoService, trelkit/client.h).
//
// Processing is described by PicOperations, sent as JSON text in the header "Pic-Operations".
// The structs come in the order their members need (a held record before its holder).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/fennic/transport.h"
#include "trelkit/record.h"
#include "trelkit/ximo_media_records.h"

namespace trelkit {

// A forward declaration is enough here because XimoImageOps hands out only pointers to OpDef. Code
// that looks inside a row needs the full type.
struct OpDef;

// One processing step. On the wire the keys are "bucket", "fileid" and "rule". An empty Bucket is
// left out, while FileId and Rule are written even when empty, so a forgotten FileId shows up as
// "fileid":"" and not as a missing key.
struct PicOperationsRules {
  std::string Bucket;
  std::string FileId;
  std::string Rule;
};

// The root of the header's JSON text. IsPicInfo is left out at 0 and an empty Rules becomes null,
// so a default record encodes as {"rules":null}. With IsPicInfo 1 and one rule holding FileId
// "a.jpg" and Rule "r" it is {"is_pic_info":1,"rules":[{"fileid":"a.jpg","rule":"r"}]}.
struct PicOperations {
  int64_t IsPicInfo = 0;
  std::vector<trelkit::PicOperationsRules> Rules;
};

// The numbers default to 0, so a value the reply left out can't be told from a reported 0. Whether
// the block came at all is told by the optional in PicOriginalInfo.
struct PicImageInfo {
  std::string Format;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Quality = 0;
  std::string Ave;
  int64_t Orientation = 0;
};

// The source object as the reply describes it. Check ImageInfo before use: reading through an
// empty optional is undefined behaviour.
struct PicOriginalInfo {
  std::string Key;
  std::string Location;
  std::optional<trelkit::PicImageInfo> ImageInfo;
  std::string ETag;
};

// Point is a repeated element directly under the location. Each entry stays as text and is not
// split into numbers here.
struct CodeLocation {
  std::vector<std::string> Point;
};

struct QRcodeInfo {
  std::string CodeUrl;
  // The type is written with its namespace because the member has the same name. Unqualified, the
  // name would change meaning inside the struct, which compilers may reject. The same holds for
  // the other members named after their type.
  std::optional<trelkit::CodeLocation> CodeLocation;
};

// One produced object, read from an "Object" element under "ProcessResults". WatermarkStatus and
// CodeStatus are plain numbers, so 0 also stands for "not reported". QRcodeInfo is a list because
// one picture can yield several codes.
struct PicProcessObject {
  std::string Key;
  std::string Location;
  std::string Format;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Size = 0;
  int64_t Quality = 0;
  std::string ETag;
  int64_t WatermarkStatus = 0;
  int64_t CodeStatus = 0;
  std::vector<trelkit::QRcodeInfo> QRcodeInfo;
  int64_t FrameCount = 0;
  std::string Md5;
  int64_t BitDepth = 0;
  std::optional<trelkit::AIGCMetadata> AIGCMetadata;
};

// The box is kept as text, unlike FaceInfos or ItemPolygon, which hold integers. A caller that
// calculates with it must convert the strings and handle empty ones.
struct ImgTargetRecResultBodyDetailInfosBodyDetailInfo {
  std::string X;
  std::string Y;
  std::string Width;
  std::string Height;
};

// A holder for the repeated element only. The extra level mirrors the nesting on the wire, so
// removing it would change the element path.
struct ImgTargetRecResultBodyDetailInfos {
  std::vector<trelkit::ImgTargetRecResultBodyDetailInfosBodyDetailInfo> BodyDetailInfo;
};

// It has the same four members as the body box but is a separate type with its own table, so the
// two can't be assigned to each other.
struct ImgTargetRecResultCarDetailInfosCarDetailInfo {
  std::string X;
  std::string Y;
  std::string Width;
  std::string Height;
};

struct ImgTargetRecResultCarDetailInfos {
  std::vector<trelkit::ImgTargetRecResultCarDetailInfosCarDetailInfo> CarDetailInfo;
};

struct ImgTargetRecResultFaceDetailInfosFaceDetailInfo {
  std::string X;
  std::string Y;
  std::string Width;
  std::string Height;
};

struct ImgTargetRecResultFaceDetailInfos {
  std::vector<trelkit::ImgTargetRecResultFaceDetailInfosFaceDetailInfo> FaceDetailInfo;
};

struct ImgTargetRecResultPlateDetailInfosPlateDetailInfo {
  std::string X;
  std::string Y;
  std::string Width;
  std::string Height;
};

struct ImgTargetRecResultPlateDetailInfos {
  std::vector<trelkit::ImgTargetRecResultPlateDetailInfosPlateDetailInfo> PlateDetailInfo;
};

// The four groups are held by value, not as optionals, and are written even when empty. A reader
// can loop over BodyDetailInfos.BodyDetailInfo without a presence check; a group with no hits is
// an empty vector.
struct ImgTargetRecResult {
  trelkit::ImgTargetRecResultBodyDetailInfos BodyDetailInfos;
  trelkit::ImgTargetRecResultCarDetailInfos CarDetailInfos;
  trelkit::ImgTargetRecResultFaceDetailInfos FaceDetailInfos;
  trelkit::ImgTargetRecResultPlateDetailInfos PlateDetailInfos;
};

// Read from the root "UploadResult". ProcessResults, ProcessResultsText and
// ProcessResultsWatermarkStatusCode come from the same "ProcessResults" element: its "Object"
// children fill the list, and "Text" and "WatermarkStatusCode" fill the other two. The wrapper has
// no struct of its own; the paths in the record table take its place.
struct ImageProcessResult {
  std::optional<trelkit::PicOriginalInfo> OriginalInfo;
  std::vector<trelkit::PicProcessObject> ProcessResults;
  std::optional<trelkit::ImgTargetRecResult> ImgTargetRecResult;
  std::string ProcessResultsText;
  int64_t ProcessResultsWatermarkStatusCode = 0;
};

// This form has room for one code only. GetQRcodeResultV2 reads the same "Response" root with the
// same member names but keeps a list, so use that one where a picture may hold several codes.
struct GetQRcodeResult {
  int64_t CodeStatus = 0;
  std::optional<trelkit::QRcodeInfo> QRcodeInfo;
  std::string ResultImage;
};

struct GetQRcodeResultV2 {
  int64_t CodeStatus = 0;
  std::vector<trelkit::QRcodeInfo> QRcodeInfo;
  std::string ResultImage;
};

// All three travel as query parameters: "qrcode-content", "mode" and "width". There is no body,
// which is why the record's root name is empty.
struct GenerateQRcodeOptions {
  std::string QRcodeContent;
  int64_t Mode = 0;
  int64_t Width = 0;
};

struct GenerateQRcodeResult {
  std::string ResultImage;
};

// The value is the text of the root element itself, not of a child:
// <GuetzliStatus>on</GuetzliStatus> gives "on".
struct GetGuetzliResult {
  std::string GuetzliStatus;
};

// Sent as a body under the root "AddStyle". GetStyleOptions and DeleteStyleOptions have their own
// roots, so the records are not interchangeable even where they hold the same StyleName.
struct AddStyleOptions {
  std::string StyleName;
  std::string StyleBody;
};

struct GetStyleOptions {
  std::string StyleName;
};

struct DeleteStyleOptions {
  std::string StyleName;
};

// It has the members of AddStyleOptions but no root name, since it appears only as a repeated
// element inside GetStyleResult.
struct StyleRule {
  std::string StyleName;
  std::string StyleBody;
};

struct GetStyleResult {
  std::vector<trelkit::StyleRule> StyleRule;
};

// The Enable members are strings, so the caller supplies the exact text to send. Their wire names
// use underscores ("enable_clarity") while "detect-url" and "ximo-process" use hyphens; keep both
// spellings when editing the table.
struct ImageQualityOptions {
  std::string XimoProcess;
  std::string DetectUrl;
  std::string EnableClarity;
  std::string EnableAesthetics;
  std::string EnableLowquality;
};

// Written with zero values left out: a false flag or a score of 0 disappears from the output.
// AssessQualityResults has the same members but writes each of them.
struct ImageQualityResult {
  bool LongImage = false;
  bool BlackAndWhite = false;
  bool SmallImage = false;
  bool BigImage = false;
  bool PureImage = false;
  int64_t ClarityScore = 0;
  int64_t AestheticScore = 0;
  std::string RequestId;
};

// The counterpart of ImageQualityResult whose members are written whatever their value, so
// LongImage false comes out as an explicit false. Merging the two types would change what one of
// them writes.
struct AssessQualityResults {
  bool LongImage = false;
  bool BlackAndWhite = false;
  bool SmallImage = false;
  bool BigImage = false;
  bool PureImage = false;
  int64_t ClarityScore = 0;
  int64_t AestheticScore = 0;
  std::string RequestId;
};

// Query parameters with their own wire names, such as "pdf-pagenumber" for PdfPageNumber. Set
// Ispdf along with the page number; nothing in the record ties the two together.
struct OcrRecognitionOptions {
  std::string Type;
  std::string LanguageType;
  bool Ispdf = false;
  int64_t PdfPageNumber = 0;
  bool Isword = false;
  bool EnableWordPolygon = false;
};

// A single point, in spite of the name. An outline is a vector of these, as in TextDetections and
// WordCoordPoint.
struct Polygon {
  int64_t X = 0;
  int64_t Y = 0;
};

// A box given by one point and a size, in the order X, Y, Width, Height. The order matters for
// positional initialisation, since some location structs below differ.
struct ItemPolygon {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Width = 0;
  int64_t Height = 0;
};

struct WordCoordPoint {
  std::vector<trelkit::Polygon> WordCoordinate;
};

// WordCoordPoint is an optional around a holder of a list, so there are two empty cases: no
// element at all, and an element without points. Test the optional first, then the vector.
struct Words {
  int64_t Confidence = 0;
  std::string Character;
  std::optional<trelkit::WordCoordPoint> WordCoordPoint;
};

// Each corner is its own optional, so a partly filled outline is possible. Check all four before
// drawing or measuring with them.
struct WordPolygon {
  std::optional<trelkit::Polygon> LeftTop;
  std::optional<trelkit::Polygon> RightTop;
  std::optional<trelkit::Polygon> RightBottom;
  std::optional<trelkit::Polygon> LeftBottom;
};

// The four lists are independent vectors that may differ in length. Don't use an index from one in
// another without checking its size.
struct TextDetections {
  std::string DetectedText;
  int64_t Confidence = 0;
  std::vector<trelkit::Polygon> Polygon;
  std::vector<trelkit::ItemPolygon> ItemPolygon;
  std::vector<trelkit::Words> Words;
  std::vector<trelkit::WordPolygon> WordPolygon;
};

// The table takes the element names from the members, Angel included. Renaming a member here
// therefore changes what is read from the reply.
struct OcrRecognitionResult {
  std::vector<trelkit::TextDetections> TextDetections;
  std::string Language;
  double Angel = 0;
  int64_t PdfPageSize = 0;
  std::string RequestId;
};

struct CarLocation {
  int64_t X = 0;
  int64_t Y = 0;
};

struct PlateLocation {
  int64_t X = 0;
  int64_t Y = 0;
};

// Plate and car positions are shaped differently: a plate has at most one PlateLocation, while
// CarTags keeps a list of CarLocation points.
struct PlateContent {
  std::string Plate;
  std::string Color;
  std::string Type;
  std::optional<trelkit::PlateLocation> PlateLocation;
};

// Confidence and Year stay 0 when the reply has no such element, so treat 0 as unknown and not as
// a measured value.
struct CarTags {
  std::string Serial;
  std::string Brand;
  std::string Type;
  std::string Color;
  int64_t Confidence = 0;
  int64_t Year = 0;
  std::vector<trelkit::CarLocation> CarLocation;
  std::vector<trelkit::PlateContent> PlateContent;
};

struct DetectCarResult {
  std::string RequestId;
  std::vector<trelkit::CarTags> CarTags;
};

struct XimoServiceResult {
  std::string XimoStatus;
};

// Each Url entry becomes its own "Url" element directly under the root "Hotlink". HotLinkResult
// reads the same root and adds Status.
struct HotLinkOptions {
  std::vector<std::string> Url;
  std::string Type;
};

struct HotLinkResult {
  std::string Status;
  std::string Type;
  std::vector<std::string> Url;
};

struct OriginProtectResult {
  std::string OriginProtectStatus;
};

struct PicTag {
  int64_t Confidence = 0;
  std::string Name;
};

struct PicTagResult {
  std::vector<trelkit::PicTag> Labels;
};

// MaxFaceNum goes out as "max-face-num". It uses the ordinary query row, not the always-sent one,
// so 0 means leave the choice to the service.
struct DetectFaceOptions {
  int64_t MaxFaceNum = 0;
};

struct FaceInfos {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Width = 0;
  int64_t Height = 0;
};

struct DetectFaceResult {
  int64_t ImageWidth = 0;
  int64_t ImageHeight = 0;
  std::string FaceModelVersion;
  std::string RequestId;
  std::vector<trelkit::FaceInfos> FaceInfos;
};

// All members are query parameters, and two keep inner capitals on the wire: "faceLifting" and
// "eyeEnlarging". They use the ordinary query row, so a 0 in Gender or Age reads as not set and
// can't be sent as an explicit choice.
struct FaceEffectOptions {
  std::string Type;
  int64_t Whitening = 0;
  int64_t Smoothing = 0;
  int64_t FaceLifting = 0;
  int64_t EyeEnlarging = 0;
  int64_t Gender = 0;
  int64_t Age = 0;
};

struct FaceEffectResult {
  std::string ResultImage;
  std::string ResultMask;
};

struct PetDetectOption {
  std::string DetectUrl;
};

// Height comes before Width here, the reverse of FaceInfos. Initialising with {10, 20, 30, 40}
// gives Height 30 and Width 40, where FaceInfos would get Width 30 and Height 40. Name the members
// when filling it.
struct PetEffectResultResultInfoLocation {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Height = 0;
  int64_t Width = 0;
};

struct PetEffectResultResultInfo {
  int64_t Score = 0;
  std::string Name;
  std::optional<trelkit::PetEffectResultResultInfoLocation> Location;
};

struct PetEffectResult {
  std::vector<trelkit::PetEffectResultResultInfo> ResultInfo;
};

// The same layout as the PetEffectResult location, Height before Width included, but a distinct
// type with its own table. A change to one has to be repeated by hand in the other.
struct PetDetectResultResultInfoLocation {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Height = 0;
  int64_t Width = 0;
};

struct PetDetectResultResultInfo {
  int64_t Score = 0;
  std::string Name;
  std::optional<trelkit::PetDetectResultResultInfoLocation> Location;
};

struct PetDetectResult {
  std::vector<trelkit::PetDetectResultResultInfo> ResultInfo;
};

// The two parameters are spelled in different styles on the wire, "detect-url" and "CardType". The
// table states both in full, so neither depends on the member name.
struct AILicenseRecOptions {
  std::string DetectUrl;
  std::string CardType;
};

// The points stay as text, one string for each "Point" element, unlike the integer boxes of the
// object and pet results.
struct AILicenseRecResultIdInfoLocation {
  std::vector<std::string> Point;
};

struct AILicenseRecResultIdInfo {
  std::string Name;
  std::string DetectedText;
  int64_t Score = 0;
  std::optional<trelkit::AILicenseRecResultIdInfoLocation> Location;
};

struct AILicenseRecResult {
  int64_t Status = 0;
  std::vector<trelkit::AILicenseRecResultIdInfo> IdInfo;
};

struct AIObjectDetectOptions {
  std::string DetectUrl;
};

struct AIObjectDetectResultDetectMultiObjLocation {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Width = 0;
  int64_t Height = 0;
};

struct AIObjectDetectResultDetectMultiObj {
  std::string Name;
  int64_t Confidence = 0;
  std::optional<trelkit::AIObjectDetectResultDetectMultiObjLocation> Location;
};

// Status is left out when 0 on writing and stays 0 when absent on reading. An empty DetectMultiObj
// means no entries came back, whatever Status says.
struct AIObjectDetectResult {
  int64_t Status = 0;
  std::vector<trelkit::AIObjectDetectResultDetectMultiObj> DetectMultiObj;
};

// Ten switches sent together as one JSON text inside a single query parameter. False members are
// left out, so turning on CropIdCard alone gives {"CropIdCard":true}.
struct IdCardOCROptionsConfig {
  bool CropIdCard = false;
  bool CropPortrait = false;
  bool CopyWarn = false;
  bool BorderCheckWarn = false;
  bool ReshootWarn = false;
  bool DetectPsWarn = false;
  bool TempIdWarn = false;
  bool InvalidDateWarn = false;
  bool Quality = false;
  bool MultiCardDetect = false;
};

// An absent Config sends no such parameter, while a present Config with all switches off sends
// "{}". Its table is written by hand in the source file, because a nested record has to be turned
// into JSON before it fits in a query.
struct IdCardOCROptions {
  std::string CardSide;
  std::optional<trelkit::IdCardOCROptionsConfig> Config;
};

struct IdCardInfo {
  std::string Name;
  std::string Sex;
  std::string Nation;
  std::string Birth;
  std::string Address;
  std::string IdNum;
  std::string Authority;
  std::string ValidDate;
};

struct IdCardAdvancedInfo {
  std::string IdCard;
  std::string Portrait;
  std::string Quality;
  std::string BorderCodeValue;
  std::vector<std::string> WarnInfos;
};

// Both halves are optional and independent. Check each before use; IdInfo may be present without
// AdvancedInfo.
struct IdCardOCRResult {
  std::optional<trelkit::IdCardInfo> IdInfo;
  std::optional<trelkit::IdCardAdvancedInfo> AdvancedInfo;
};

struct GetLiveCodeResult {
  std::string LiveCode;
};

struct GetActionSequenceResult {
  std::string ActionSequence;
};

// IdCard, Name and ValidateData are personal data and are marked secret in the table, which masks
// them when the record is printed. Keep that mark on any new member of this kind. LivenessType and
// BestFrameNum are printed as they are.
struct LivenessRecognitionOptions {
  std::string IdCard;
  std::string Name;
  std::string LivenessType;
  std::string ValidateData;
  int64_t BestFrameNum = 0;
};

struct LivenessRecognitionResult {
  std::string BestFrameBase64;
  double Sim = 0;
  std::vector<std::string> BestFrameList;
};

// CenterLayout is a string here and a number in AIPicMattingOptions. As text, "0" is not empty and
// is sent, while an empty string means not set; the numeric form is sent even at 0.
struct GoodsMattingptions {
  std::string CenterLayout;
  std::string PaddingLayout;
  std::string DetectUrl;
};

struct AIBodyRecognitionOptions {
  std::string XimoProcess;
  std::string DetectUrl;
};

struct PedestrianLocation {
  std::vector<std::string> Point;
};

struct PedestrianInfo {
  std::string Name;
  int64_t Score = 0;
  std::optional<trelkit::PedestrianLocation> Location;
};

struct AIBodyRecognitionResult {
  int64_t Status = 0;
  std::vector<trelkit::PedestrianInfo> PedestrianInfo;
};

struct PosterproductionInput {
  std::string Object;
};

// Sent as a body under the root "Request", with Input as a nested element only when the optional
// is filled.
struct PosterproductionTemplateOptions {
  std::optional<trelkit::PosterproductionInput> Input;
  std::string Name;
  std::string CategoryIds;
};

// Template is an Any, so the template's structure is not fixed by a struct here. Code that reads
// it must check what it finds.
struct PosterproductionTemplateResult {
  std::string RequestId;
  trelkit::Any Template;
};

struct DescribePosterproductionTemplateOptions {
  int64_t PageNumber = 0;
  int64_t PageSize = 0;
  std::string CategoryIds;
  std::string Type;
};

// TotalCount, PageNumber and PageSize are text in the reply, although the request record holds its
// page values as integers. Convert them before computing the next page.
struct PosterproductionTemplateResults {
  std::string RequestId;
  std::string TotalCount;
  std::string PageNumber;
  std::string PageSize;
  trelkit::Any TemplateList;
};

struct AIImageColoringOptions {
  std::string DetectUrl;
};

struct AISuperResolutionOptions {
  std::string DetectUrl;
};

struct AIGameRecOptions {
  std::string DetectUrl;
};

// Senoise is sent under the name "denoise"; the table sets the wire name separately from the
// member name.
struct AIEnhanceImageOptions {
  std::string DetectUrl;
  int64_t Senoise = 0;
  int64_t Sharpen = 0;
  int64_t IgnoreError = 0;
};

// The sizes and switches are integers whose 0 means not set, so Fixed and IgnoreError are turned
// on with a nonzero value.
struct AIImageCropOptions {
  std::string DetectUrl;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Fixed = 0;
  int64_t IgnoreError = 0;
};

struct AutoTranslationBlockOptions {
  std::string InputText;
  std::string SourceLang;
  std::string TargetLang;
  std::string TextDomain;
  std::string TextStyle;
};

struct AutoTranslationBlockResults {
  std::string TranslationResult;
};

struct ImageRepairOptions {
  std::string DetectUrl;
  std::string MaskPic;
  std::string MaskPoly;
};

struct RecognizeLogoOptions {
  std::string DetectUrl;
  int64_t IgnoreError = 0;
};

struct RecognizeLogoResultsLogoInfoLocation {
  std::vector<std::string> Point;
};

// Sorce is text, unlike the integer Score members of the other results, and its wire name is the
// member name as spelled.
struct RecognizeLogoResultsLogoInfo {
  std::string Name;
  std::string Sorce;
  std::optional<trelkit::RecognizeLogoResultsLogoInfoLocation> Location;
};

// Status is written even when 0, unlike the Status of AIBodyRecognitionResult and
// AIObjectDetectResult, which is dropped at 0.
struct RecognizeLogoResults {
  int64_t Status = 0;
  std::vector<trelkit::RecognizeLogoResultsLogoInfo> LogoInfo;
};

struct AIGameRecResultGameLabels {
  int64_t Confidence = 0;
  std::string FirstCategory;
  std::string SecondCategory;
  std::string GameName;
};

// GameLabels is a single optional record, not a list, so at most one set of labels can be held.
struct AIGameRecResult {
  std::optional<trelkit::AIGameRecResultGameLabels> GameLabels;
};

// All three parameters are sent whatever their value: a default record still carries
// center-layout=0 and empty texts for the other two. AIPortraitMattingOptions behaves the same
// way.
struct AIPicMattingOptions {
  std::string DetectUrl;
  int64_t CenterLayout = 0;
  std::string PaddingLayout;
};

struct AIPortraitMattingOptions {
  std::string DetectUrl;
  int64_t CenterLayout = 0;
  std::string PaddingLayout;
};

struct AIRecognitionOptions {
  std::string DetectType;
};

// The size comes first here: {10, 20, 30, 40} sets Height 10, Width 20, X 30 and Y 40. Swapping
// this order with one of the X-first structs compiles without a warning and gives wrong boxes.
struct AIRecognitionLocation {
  int64_t Height = 0;
  int64_t Width = 0;
  int64_t X = 0;
  int64_t Y = 0;
};

// Shared by the vehicle, pedestrian and pet lists, so a change here affects all three. Location is
// held by value and written even when its numbers are 0.
struct AIRecognitionItem {
  trelkit::AIRecognitionLocation Location;
  std::string Name;
  int64_t Score = 0;
};

struct AIRecognitionResultDetectVehicle {
  std::vector<trelkit::AIRecognitionItem> Vehicles;
};

struct AIRecognitionResultDetectPedestrian {
  std::vector<trelkit::AIRecognitionItem> Pedestrians;
};

struct AIRecognitionResultDetectPet {
  std::vector<trelkit::AIRecognitionItem> Pets;
};

// The three groups are held by value, so Vehicles, Pedestrians and Pets can be looped over
// directly. A kind that was not found, or not asked for in DetectType, is an empty vector.
struct AIRecognitionResult {
  trelkit::AIRecognitionResultDetectVehicle DetectVehicle;
  trelkit::AIRecognitionResultDetectPedestrian DetectPedestrian;
  trelkit::AIRecognitionResultDetectPet DetectPet;
};

// The holder gives the list an enclosing element. As an optional in ImageSlimOptions it lets the
// caller omit that element entirely.
struct ImageSlimSuffixs {
  std::vector<std::string> Suffix;
};

struct ImageSlimOptions {
  std::string SlimMode;
  std::optional<trelkit::ImageSlimSuffixs> Suffixs;
};

struct ImageSlimResult {
  std::string SlimMode;
  std::string Status;
  std::optional<trelkit::ImageSlimSuffixs> Suffixs;
};

struct DescribeXimoBucketsOptions {
  std::string BucketName;
  std::string TagKey;
  std::string Region;
  int64_t PageNumber = 0;
  int64_t PageSize = 0;
};

// One bucket, in spite of the name; XimoBucketsResult keeps a vector of these, one for each
// repeated element.
struct XimoBucketList {
  std::string BucketId;
  std::string BucketName;
  std::string AppId;
  std::string CreateTime;
  std::string Region;
  std::string Status;
};

struct XimoBucketsResult {
  std::string RequestId;
  std::string TotalCount;
  std::string PageNumber;
  std::string PageSize;
  std::vector<trelkit::XimoBucketList> XimoBucketList;
};

// Its name differs from PicOperations only in the first letter and the suffix. This one holds
// finished header text, normally the result of EncodePicOperations, and not the structured rules.
struct picOperationsHeader {
  std::string PicOperations;
};

// PicOperations is the encoded text for the "Pic-Operations" header. XOptionHeader adds further
// headers under their own names; leave it empty when there are none.
struct ImageProcessHeader {
  std::string PicOperations;
  std::optional<fennic::Headers> XOptionHeader;
};

// The JSON text of the record for the "Pic-Operations" header ("rules" null when there are
// none); "" for an absent record or one that cannot be written.
std::string EncodePicOperations(const PicOperations* opt);

// The rows of the image operations, for tools that call operations by name.
std::span<const OpDef* const> XimoImageOps();

// These overloads link a record type to its table at compile time. The pointer serves to select
// the overload, so a typed null pointer works, but a bare nullptr is ambiguous. A new struct needs
// a declaration here and a table in the source file; without the table the link fails once the
// overload is used.
const rec::RecordDesc& Describe(const AIBodyRecognitionOptions*);
const rec::RecordDesc& Describe(const AIBodyRecognitionResult*);
const rec::RecordDesc& Describe(const AIEnhanceImageOptions*);
const rec::RecordDesc& Describe(const AIGameRecOptions*);
const rec::RecordDesc& Describe(const AIGameRecResult*);
const rec::RecordDesc& Describe(const AIGameRecResultGameLabels*);
const rec::RecordDesc& Describe(const AIImageColoringOptions*);
const rec::RecordDesc& Describe(const AIImageCropOptions*);
const rec::RecordDesc& Describe(const AILicenseRecOptions*);
const rec::RecordDesc& Describe(const AILicenseRecResult*);
const rec::RecordDesc& Describe(const AILicenseRecResultIdInfo*);
const rec::RecordDesc& Describe(const AILicenseRecResultIdInfoLocation*);
const rec::RecordDesc& Describe(const AIObjectDetectOptions*);
const rec::RecordDesc& Describe(const AIObjectDetectResult*);
const rec::RecordDesc& Describe(const AIObjectDetectResultDetectMultiObj*);
const rec::RecordDesc& Describe(const AIObjectDetectResultDetectMultiObjLocation*);
const rec::RecordDesc& Describe(const AIPicMattingOptions*);
const rec::RecordDesc& Describe(const AIPortraitMattingOptions*);
const rec::RecordDesc& Describe(const AIRecognitionOptions*);
const rec::RecordDesc& Describe(const AIRecognitionResult*);
const rec::RecordDesc& Describe(const AIRecognitionResultDetectPedestrian*);
const rec::RecordDesc& Describe(const AIRecognitionResultDetectPet*);
const rec::RecordDesc& Describe(const AIRecognitionResultDetectVehicle*);
const rec::RecordDesc& Describe(const AIRecognitionItem*);
const rec::RecordDesc& Describe(const AIRecognitionLocation*);
const rec::RecordDesc& Describe(const AISuperResolutionOptions*);
const rec::RecordDesc& Describe(const AddStyleOptions*);
const rec::RecordDesc& Describe(const AssessQualityResults*);
const rec::RecordDesc& Describe(const AutoTranslationBlockOptions*);
const rec::RecordDesc& Describe(const AutoTranslationBlockResults*);
const rec::RecordDesc& Describe(const CarLocation*);
const rec::RecordDesc& Describe(const CarTags*);
const rec::RecordDesc& Describe(const CodeLocation*);
const rec::RecordDesc& Describe(const DeleteStyleOptions*);
const rec::RecordDesc& Describe(const DescribePosterproductionTemplateOptions*);
const rec::RecordDesc& Describe(const DescribeXimoBucketsOptions*);
const rec::RecordDesc& Describe(const DetectCarResult*);
const rec::RecordDesc& Describe(const DetectFaceOptions*);
const rec::RecordDesc& Describe(const DetectFaceResult*);
const rec::RecordDesc& Describe(const FaceEffectOptions*);
const rec::RecordDesc& Describe(const FaceEffectResult*);
const rec::RecordDesc& Describe(const FaceInfos*);
const rec::RecordDesc& Describe(const GenerateQRcodeOptions*);
const rec::RecordDesc& Describe(const GenerateQRcodeResult*);
const rec::RecordDesc& Describe(const GetActionSequenceResult*);
const rec::RecordDesc& Describe(const GetGuetzliResult*);
const rec::RecordDesc& Describe(const GetLiveCodeResult*);
const rec::RecordDesc& Describe(const GetQRcodeResult*);
const rec::RecordDesc& Describe(const GetQRcodeResultV2*);
const rec::RecordDesc& Describe(const GetStyleOptions*);
const rec::RecordDesc& Describe(const GetStyleResult*);
const rec::RecordDesc& Describe(const GoodsMattingptions*);
const rec::RecordDesc& Describe(const HotLinkOptions*);
const rec::RecordDesc& Describe(const HotLinkResult*);
const rec::RecordDesc& Describe(const IdCardAdvancedInfo*);
const rec::RecordDesc& Describe(const IdCardInfo*);
const rec::RecordDesc& Describe(const IdCardOCROptions*);
const rec::RecordDesc& Describe(const IdCardOCROptionsConfig*);
const rec::RecordDesc& Describe(const IdCardOCRResult*);
const rec::RecordDesc& Describe(const ImageProcessHeader*);
const rec::RecordDesc& Describe(const ImageProcessResult*);
const rec::RecordDesc& Describe(const ImageQualityOptions*);
const rec::RecordDesc& Describe(const ImageQualityResult*);
const rec::RecordDesc& Describe(const ImageRepairOptions*);
const rec::RecordDesc& Describe(const ImageSlimOptions*);
const rec::RecordDesc& Describe(const ImageSlimResult*);
const rec::RecordDesc& Describe(const ImageSlimSuffixs*);
const rec::RecordDesc& Describe(const ImgTargetRecResult*);
const rec::RecordDesc& Describe(const ImgTargetRecResultBodyDetailInfos*);
const rec::RecordDesc& Describe(const ImgTargetRecResultBodyDetailInfosBodyDetailInfo*);
const rec::RecordDesc& Describe(const ImgTargetRecResultCarDetailInfos*);
const rec::RecordDesc& Describe(const ImgTargetRecResultCarDetailInfosCarDetailInfo*);
const rec::RecordDesc& Describe(const ImgTargetRecResultFaceDetailInfos*);
const rec::RecordDesc& Describe(const ImgTargetRecResultFaceDetailInfosFaceDetailInfo*);
const rec::RecordDesc& Describe(const ImgTargetRecResultPlateDetailInfos*);
const rec::RecordDesc& Describe(const ImgTargetRecResultPlateDetailInfosPlateDetailInfo*);
const rec::RecordDesc& Describe(const ItemPolygon*);
const rec::RecordDesc& Describe(const LivenessRecognitionOptions*);
const rec::RecordDesc& Describe(const LivenessRecognitionResult*);
const rec::RecordDesc& Describe(const OcrRecognitionOptions*);
const rec::RecordDesc& Describe(const OcrRecognitionResult*);
const rec::RecordDesc& Describe(const OriginProtectResult*);
const rec::RecordDesc& Describe(const PedestrianInfo*);
const rec::RecordDesc& Describe(const PedestrianLocation*);
const rec::RecordDesc& Describe(const PetDetectOption*);
const rec::RecordDesc& Describe(const PetDetectResult*);
const rec::RecordDesc& Describe(const PetDetectResultResultInfo*);
const rec::RecordDesc& Describe(const PetDetectResultResultInfoLocation*);
const rec::RecordDesc& Describe(const PetEffectResult*);
const rec::RecordDesc& Describe(const PetEffectResultResultInfo*);
const rec::RecordDesc& Describe(const PetEffectResultResultInfoLocation*);
const rec::RecordDesc& Describe(const PicImageInfo*);
const rec::RecordDesc& Describe(const PicOperations*);
const rec::RecordDesc& Describe(const PicOperationsRules*);
const rec::RecordDesc& Describe(const PicOriginalInfo*);
const rec::RecordDesc& Describe(const PicProcessObject*);
const rec::RecordDesc& Describe(const PicTag*);
const rec::RecordDesc& Describe(const PicTagResult*);
const rec::RecordDesc& Describe(const PlateContent*);
const rec::RecordDesc& Describe(const PlateLocation*);
const rec::RecordDesc& Describe(const Polygon*);
const rec::RecordDesc& Describe(const PosterproductionInput*);
const rec::RecordDesc& Describe(const PosterproductionTemplateOptions*);
const rec::RecordDesc& Describe(const PosterproductionTemplateResult*);
const rec::RecordDesc& Describe(const PosterproductionTemplateResults*);
const rec::RecordDesc& Describe(const QRcodeInfo*);
const rec::RecordDesc& Describe(const RecognizeLogoOptions*);
const rec::RecordDesc& Describe(const RecognizeLogoResults*);
const rec::RecordDesc& Describe(const RecognizeLogoResultsLogoInfo*);
const rec::RecordDesc& Describe(const RecognizeLogoResultsLogoInfoLocation*);
const rec::RecordDesc& Describe(const StyleRule*);
const rec::RecordDesc& Describe(const TextDetections*);
const rec::RecordDesc& Describe(const WordCoordPoint*);
const rec::RecordDesc& Describe(const WordPolygon*);
const rec::RecordDesc& Describe(const Words*);
const rec::RecordDesc& Describe(const XimoBucketList*);
const rec::RecordDesc& Describe(const XimoBucketsResult*);
const rec::RecordDesc& Describe(const XimoServiceResult*);
const rec::RecordDesc& Describe(const picOperationsHeader*);

}  // namespace trelkit
