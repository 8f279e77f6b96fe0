// The image side of the data-processing service: the operation rows and the XimoService methods
// over them (the record tables are in ximo_image_records.cpp). The uploads, the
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
#include "trelkit/ximo_calls.h"

namespace trelkit {

namespace {

// clang-format off
const OpDef kImageProcess{.name = "ImageProcess", .facade = "Ximo", .method = "POST", .base = BaseKind::Bucket, .path = "<key>?image_process", .argNames = {"key"}, .headers = &Describe(static_cast<const picOperationsHeader*>(nullptr)), .result = ResultKind::Xml, .resultRecord = &Describe(static_cast<const ImageProcessResult*>(nullptr)), .retry = false};
// Same target as kImageProcess, but the caller supplies the whole header record here, while
// ImageProcess builds a header record with a single encoded text. In all these rows the null
// pointer given to Describe serves only to pick the table by type.
const OpDef kImageProcessWithHeader{.name = "ImageProcessWithHeader", .facade = "Ximo", .method = "POST", .base = BaseKind::Bucket, .path = "<key>?image_process", .argNames = {"key"}, .headers = &Describe(static_cast<const ImageProcessHeader*>(nullptr)), .result = ResultKind::Xml, .resultRecord = &Describe(static_cast<const ImageProcessResult*>(nullptr)), .retry = false};
// Works on the bucket itself, so there is no key argument. The options are added behind the
// parameter that the path already carries.
const OpDef kGenerateQRcode{.name = "GenerateQRcode", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "/?ximo-process=qrcode-generate", .options = &Describe(static_cast<const GenerateQRcodeOptions*>(nullptr)), .result = ResultKind::Xml, .resultRecord = &Describe(static_cast<const GenerateQRcodeResult*>(nullptr)), .retry = false};
// The three Guetzli rows share one target on the Ximo endpoint and differ only in method and
// result. Neither PUT nor DELETE has a record to decode.
const OpDef kPutGuetzli{.name = "PutGuetzli", .facade = "Ximo", .method = "PUT", .base = BaseKind::Ximo, .path = "/?guetzli", .result = ResultKind::None, .retry = false};
const OpDef kGetGuetzli{.name = "GetGuetzli", .facade = "Ximo", .method = "GET", .base = BaseKind::Ximo, .path = "/?guetzli", .result = ResultKind::Xml, .resultRecord = &Describe(static_cast<const GetGuetzliResult*>(nullptr)), .retry = false};
const OpDef kDeleteGuetzli{.name = "DeleteGuetzli", .facade = "Ximo", .method = "DELETE", .base = BaseKind::Ximo, .path = "/?guetzli", .result = ResultKind::None, .retry = false};
const OpDef kAddStyle{.name = "AddStyle", .facade = "Ximo", .method = "PUT", .base = BaseKind::Ximo, .path = "/?style", .body = BodyKind::Xml, .bodyRecord = &Describe(static_cast<const AddStyleOptions*>(nullptr)), .result = ResultKind::None, .retry = false};
// A GET that carries an XML document, as the DELETE below does too. The options therefore belong
// in the body slot of ArgsOf and not in the query slot.
const OpDef kGetStyle{.name = "GetStyle", .facade = "Ximo", .method = "GET", .base = BaseKind::Ximo, .path = "/?style", .body = BodyKind::Xml, .bodyRecord = &Describe(static_cast<const GetStyleOptions*>(nullptr)), .result = ResultKind::Xml, .resultRecord = &Describe(static_cast<const GetStyleResult*>(nullptr)), .retry = false};
const OpDef kDeleteStyle{.name = "DeleteStyle", .facade = "Ximo", .method = "DELETE", .base = BaseKind::Ximo, .path = "/?style", .body = BodyKind::Xml, .bodyRecord = &Describe(static_cast<const DeleteStyleOptions*>(nullptr)), .result = ResultKind::None, .retry = false};
// The processing step is fixed in the path, so this row needs no options.
const OpDef kImageQuality{.name = "ImageQuality", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=AssessQuality", .argNames = {"key"}, .result = ResultKind::Xml, .resultRecord = &Describe(static_cast<const ImageQualityResult*>(nullptr)), .retry = false};
// The path is the bare key, because ximo-process comes from the options record.
// ImageQualityWithOpt fills that member in; putting the step into the path as well would send it
// twice.
const OpDef kImageQualityWithOpt{.name = "ImageQualityWithOpt", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>", .argNames = {"key"}, .options = &Describe(static_cast<const ImageQualityOptions*>(nullptr)), .result = ResultKind::Xml, .resultRecord = &Describe(static_cast<const ImageQualityResult*>(nullptr)), .retry = false};
const OpDef kOcrRecognition{.name = "OcrRecognition", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=OCR", .argNames = {"key"}, .options = &Describe(static_cast<const OcrRecognitionOptions*>(nullptr)), .result = ResultKind::Xml, .resultRecord = &Describe(static_cast<const OcrRecognitionResult*>(nullptr)), .retry = false};
const OpDef kDetectCar{.name = "DetectCar", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=DetectCar", .argNames = {"key"}, .result = ResultKind::Xml, .resultRecord = &Describe(static_cast<const DetectCarResult*>(nullptr)), .retry = false};
const OpDef kOpenXimoService{.name = "OpenXimoService", .facade = "Ximo", .method = "PUT", .base = BaseKind::Ximo, .path = "/", .result = ResultKind::None, .retry = false};
const OpDef kGetXimoService{.name = "GetXimoService", .facade = "Ximo", .method = "GET", .base = BaseKind::Ximo, .path = "/", .result = ResultKind::Xml, .resultRecord = &Describe(static_cast<const XimoServiceResult*>(nullptr)), .retry = false};
// Also a PUT, not a DELETE. Only the unbind parameter tells this request from the one that opens
// the service.
const OpDef kCloseXimoService{.name = "CloseXimoService", .facade = "Ximo", .method = "PUT", .base = BaseKind::Ximo, .path = "/?unbind", .result = ResultKind::None, .retry = false};
const OpDef kSetHotLink{.name = "SetHotLink", .facade = "Ximo", .method = "PUT", .base = BaseKind::Ximo, .path = "/?hotlink", .body = BodyKind::Xml, .bodyRecord = &Describe(static_cast<const HotLinkOptions*>(nullptr)), .result = ResultKind::None, .retry = false};
const OpDef kGetHotLink{.name = "GetHotLink", .facade = "Ximo", .method = "GET", .base = BaseKind::Ximo, .path = "/?hotlink", .result = ResultKind::Xml, .resultRecord = &Describe(static_cast<const HotLinkResult*>(nullptr)), .retry = false};
// Switched on by a PUT without a body and off by a DELETE on the same target, unlike the hotlink
// setting, which is changed through its XML document.
const OpDef kOpenOriginProtect{.name = "OpenOriginProtect", .facade = "Ximo", .method = "PUT", .base = BaseKind::Ximo, .path = "/?origin-protect", .result = ResultKind::None, .retry = false};
const OpDef kGetOriginProtect{.name = "GetOriginProtect", .facade = "Ximo", .method = "GET", .base = BaseKind::Ximo, .path = "/?origin-protect", .result = ResultKind::Xml, .resultRecord = &Describe(static_cast<const OriginProtectResult*>(nullptr)), .retry = false};
const OpDef kCloseOriginProtect{.name = "CloseOriginProtect", .facade = "Ximo", .method = "DELETE", .base = BaseKind::Ximo, .path = "/?origin-protect", .result = ResultKind::None, .retry = false};
// Goes to the Ximo endpoint although it names an object. Only kGetOriginImage and kQuvelRefresh do
// the same; the other rows with a key use the bucket's own URL.
const OpDef kPicTag{.name = "PicTag", .facade = "Ximo", .method = "GET", .base = BaseKind::Ximo, .path = "<key>?ximo-process=detect-label", .argNames = {"key"}, .result = ResultKind::Xml, .resultRecord = &Describe(static_cast<const PicTagResult*>(nullptr)), .retry = false};
const OpDef kDetectFace{.name = "DetectFace", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=DetectFace", .argNames = {"key"}, .options = &Describe(static_cast<const DetectFaceOptions*>(nullptr)), .result = ResultKind::Xml, .resultRecord = &Describe(static_cast<const DetectFaceResult*>(nullptr)), .retry = false};
const OpDef kFaceEffect{.name = "FaceEffect", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=face-effect", .argNames = {"key"}, .options = &Describe(static_cast<const FaceEffectOptions*>(nullptr)), .result = ResultKind::Xml, .resultRecord = &Describe(static_cast<const FaceEffectResult*>(nullptr)), .retry = false};
// Sends the same ximo-process value as kDetectPet below. The two differ in the record they decode
// into and in the options, which only the other one takes.
const OpDef kEffectPet{.name = "EffectPet", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=detect-pet", .argNames = {"key"}, .result = ResultKind::Xml, .resultRecord = &Describe(static_cast<const PetEffectResult*>(nullptr)), .retry = false};
const OpDef kDetectPet{.name = "DetectPet", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=detect-pet", .argNames = {"key"}, .options = &Describe(static_cast<const PetDetectOption*>(nullptr)), .result = ResultKind::Xml, .resultRecord = &Describe(static_cast<const PetDetectResult*>(nullptr)), .retry = false};
const OpDef kAILicenseRec{.name = "AILicenseRec", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=AILicenseRec", .argNames = {"key"}, .options = &Describe(static_cast<const AILicenseRecOptions*>(nullptr)), .result = ResultKind::Xml, .resultRecord = &Describe(static_cast<const AILicenseRecResult*>(nullptr)), .retry = false};
const OpDef kAIObjectDetect{.name = "AIObjectDetect", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=AIObjectDetect", .argNames = {"key"}, .options = &Describe(static_cast<const AIObjectDetectOptions*>(nullptr)), .result = ResultKind::Xml, .resultRecord = &Describe(static_cast<const AIObjectDetectResult*>(nullptr)), .retry = false};
// The variant for an object already in the bucket. kIdCardOCRWhenUpload uses the same path and
// options record, but with PUT and a stream.
const OpDef kIdCardOCRWhenCloud{.name = "IdCardOCRWhenCloud", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=IDCardOCR", .argNames = {"key"}, .options = &Describe(static_cast<const IdCardOCROptions*>(nullptr)), .result = ResultKind::Xml, .resultRecord = &Describe(static_cast<const IdCardOCRResult*>(nullptr)), .retry = false};
const OpDef kGetLiveCode{.name = "GetLiveCode", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "/?ximo-process=GetLiveCode", .result = ResultKind::Xml, .resultRecord = &Describe(static_cast<const GetLiveCodeResult*>(nullptr)), .retry = false};
const OpDef kGetActionSequence{.name = "GetActionSequence", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "/?ximo-process=GetActionSequence", .result = ResultKind::Xml, .resultRecord = &Describe(static_cast<const GetActionSequenceResult*>(nullptr)), .retry = false};
const OpDef kLivenessRecognitionWhenCloud{.name = "LivenessRecognitionWhenCloud", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=LivenessRecognition", .argNames = {"key"}, .options = &Describe(static_cast<const LivenessRecognitionOptions*>(nullptr)), .result = ResultKind::Xml, .resultRecord = &Describe(static_cast<const LivenessRecognitionResult*>(nullptr)), .retry = false};
// RawOpen hands the response on with its body unread: the answer is the processed picture, not a
// document, and the caller reads it.
const OpDef kGoodsMatting{.name = "GoodsMatting", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=GoodsMatting", .argNames = {"key"}, .result = ResultKind::RawOpen, .retry = false};
const OpDef kGoodsMattingWithOpt{.name = "GoodsMattingWithOpt", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=GoodsMatting", .argNames = {"key"}, .options = &Describe(static_cast<const GoodsMattingptions*>(nullptr)), .result = ResultKind::RawOpen, .retry = false};
// Like kImageQualityWithOpt, this path has no processing step. AIBodyRecognition sets it in its
// copy of the options.
const OpDef kAIBodyRecognition{.name = "AIBodyRecognition", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>", .argNames = {"key"}, .options = &Describe(static_cast<const AIBodyRecognitionOptions*>(nullptr)), .result = ResultKind::Xml, .resultRecord = &Describe(static_cast<const AIBodyRecognitionResult*>(nullptr)), .retry = false};
const OpDef kPutPosterproductionTemplate{.name = "PutPosterproductionTemplate", .facade = "Ximo", .method = "POST", .base = BaseKind::Ximo, .path = "/posterproduction/template", .body = BodyKind::Xml, .bodyRecord = &Describe(static_cast<const PosterproductionTemplateOptions*>(nullptr)), .result = ResultKind::Xml, .resultRecord = &Describe(static_cast<const PosterproductionTemplateResult*>(nullptr)), .retry = false};
// The argument is an id filled in at %s, not an object key at the start of the path.
const OpDef kGetPosterproductionTemplate{.name = "GetPosterproductionTemplate", .facade = "Ximo", .method = "GET", .base = BaseKind::Ximo, .path = "/posterproduction/template/%s", .argNames = {"id"}, .result = ResultKind::Xml, .resultRecord = &Describe(static_cast<const PosterproductionTemplateResult*>(nullptr)), .retry = false};
// Same path as the row that creates a template; the method tells them apart, and the options go
// into the query.
const OpDef kGetPosterproductionTemplates{.name = "GetPosterproductionTemplates", .facade = "Ximo", .method = "GET", .base = BaseKind::Ximo, .path = "/posterproduction/template", .options = &Describe(static_cast<const DescribePosterproductionTemplateOptions*>(nullptr)), .result = ResultKind::Xml, .resultRecord = &Describe(static_cast<const PosterproductionTemplateResults*>(nullptr)), .retry = false};
const OpDef kGetOriginImage{.name = "GetOriginImage", .facade = "Ximo", .method = "GET", .base = BaseKind::Ximo, .path = "<key>?ximo-process=originImage", .argNames = {"key"}, .result = ResultKind::RawOpen, .retry = false};
const OpDef kGetAIImageColoring{.name = "GetAIImageColoring", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=AIImageColoring", .argNames = {"key"}, .result = ResultKind::RawOpen, .retry = false};
// Each V2 row repeats the path of the row before it and adds only an options record, so a change
// to one path belongs in both.
const OpDef kGetAIImageColoringV2{.name = "GetAIImageColoringV2", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=AIImageColoring", .argNames = {"key"}, .options = &Describe(static_cast<const AIImageColoringOptions*>(nullptr)), .result = ResultKind::RawOpen, .retry = false};
const OpDef kGetAISuperResolution{.name = "GetAISuperResolution", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=AISuperResolution", .argNames = {"key"}, .result = ResultKind::RawOpen, .retry = false};
const OpDef kGetAISuperResolutionV2{.name = "GetAISuperResolutionV2", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=AISuperResolution", .argNames = {"key"}, .options = &Describe(static_cast<const AISuperResolutionOptions*>(nullptr)), .result = ResultKind::RawOpen, .retry = false};
const OpDef kGetAIEnhanceImage{.name = "GetAIEnhanceImage", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=AIEnhanceImage", .argNames = {"key"}, .result = ResultKind::RawOpen, .retry = false};
const OpDef kGetAIEnhanceImageV2{.name = "GetAIEnhanceImageV2", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=AIEnhanceImage", .argNames = {"key"}, .options = &Describe(static_cast<const AIEnhanceImageOptions*>(nullptr)), .result = ResultKind::RawOpen, .retry = false};
const OpDef kGetAIImageCrop{.name = "GetAIImageCrop", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=AIImageCrop", .argNames = {"key"}, .options = &Describe(static_cast<const AIImageCropOptions*>(nullptr)), .result = ResultKind::RawOpen, .retry = false};
// Combines RawOpen with a result record, as only kGetRecognizeLogo and kGetAssessQuality do
// besides. The pipeline leaves the body open, and DecodedAndOpen then decodes it and puts a
// readable copy back.
const OpDef kGetAutoTranslationBlock{.name = "GetAutoTranslationBlock", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "/?ximo-process=AutoTranslationBlock", .options = &Describe(static_cast<const AutoTranslationBlockOptions*>(nullptr)), .result = ResultKind::RawOpen, .resultRecord = &Describe(static_cast<const AutoTranslationBlockResults*>(nullptr)), .retry = false};
const OpDef kGetImageRepair{.name = "GetImageRepair", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=ImageRepair", .argNames = {"key"}, .options = &Describe(static_cast<const ImageRepairOptions*>(nullptr)), .result = ResultKind::RawOpen, .retry = false};
const OpDef kGetRecognizeLogo{.name = "GetRecognizeLogo", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=RecognizeLogo", .argNames = {"key"}, .options = &Describe(static_cast<const RecognizeLogoOptions*>(nullptr)), .result = ResultKind::RawOpen, .resultRecord = &Describe(static_cast<const RecognizeLogoResults*>(nullptr)), .retry = false};
// Sends the same request as kImageQuality. What differs is the record and that the body stays
// readable afterwards.
const OpDef kGetAssessQuality{.name = "GetAssessQuality", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=AssessQuality", .argNames = {"key"}, .result = ResultKind::RawOpen, .resultRecord = &Describe(static_cast<const AssessQualityResults*>(nullptr)), .retry = false};
// A POST without a body: the key and the bare parameter are the whole request.
const OpDef kQuvelRefresh{.name = "QuvelRefresh", .facade = "Ximo", .method = "POST", .base = BaseKind::Ximo, .path = "<key>?QuvelRefresh", .argNames = {"key"}, .result = ResultKind::RawOpen, .retry = false};
const OpDef kAIGameRec{.name = "AIGameRec", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=AIGameRec", .argNames = {"key"}, .options = &Describe(static_cast<const AIGameRecOptions*>(nullptr)), .result = ResultKind::Xml, .resultRecord = &Describe(static_cast<const AIGameRecResult*>(nullptr)), .retry = false};
const OpDef kAIPicMatting{.name = "AIPicMatting", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=AIPicMatting", .argNames = {"key"}, .options = &Describe(static_cast<const AIPicMattingOptions*>(nullptr)), .result = ResultKind::RawOpen, .retry = false};
const OpDef kAIPortraitMatting{.name = "AIPortraitMatting", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=AIPortraitMatting", .argNames = {"key"}, .options = &Describe(static_cast<const AIPortraitMattingOptions*>(nullptr)), .result = ResultKind::RawOpen, .retry = false};
const OpDef kAIRecognition{.name = "AIRecognition", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket, .path = "<key>?ximo-process=ai-recognition", .argNames = {"key"}, .options = &Describe(static_cast<const AIRecognitionOptions*>(nullptr)), .result = ResultKind::Xml, .resultRecord = &Describe(static_cast<const AIRecognitionResult*>(nullptr)), .retry = false};
const OpDef kPutImageSlim{.name = "PutImageSlim", .facade = "Ximo", .method = "PUT", .base = BaseKind::Ximo, .path = "/?image-slim", .body = BodyKind::Xml, .bodyRecord = &Describe(static_cast<const ImageSlimOptions*>(nullptr)), .result = ResultKind::None, .retry = false};
const OpDef kGetImageSlim{.name = "GetImageSlim", .facade = "Ximo", .method = "GET", .base = BaseKind::Ximo, .path = "/?image-slim", .result = ResultKind::Xml, .resultRecord = &Describe(static_cast<const ImageSlimResult*>(nullptr)), .retry = false};
const OpDef kDeleteImageSlim{.name = "DeleteImageSlim", .facade = "Ximo", .method = "DELETE", .base = BaseKind::Ximo, .path = "/?image-slim", .result = ResultKind::None, .retry = false};
const OpDef kDescribeXimoBuckets{.name = "DescribeXimoBuckets", .facade = "Ximo", .method = "GET", .base = BaseKind::Ximo, .path = "/ximobuckets", .options = &Describe(static_cast<const DescribeXimoBucketsOptions*>(nullptr)), .result = ResultKind::Xml, .resultRecord = &Describe(static_cast<const XimoBucketsResult*>(nullptr)), .retry = false};
// Sent by Upload, not by invoke. Upload takes only the path and the options record from this row
// and sets PUT and the bucket URL itself, so changing the method or the base here alone does not
// change the request.
const OpDef kPut{.name = "Put", .facade = "Ximo", .method = "PUT", .base = BaseKind::Bucket, .path = "<key>", .argNames = {"key"}, .body = BodyKind::Stream, .result = ResultKind::Xml, .resultRecord = &Describe(static_cast<const ImageProcessResult*>(nullptr)), .retry = false};
// The options travel in the query next to the fixed parameter, since the body is taken by the file
// itself.
const OpDef kIdCardOCRWhenUpload{.name = "IdCardOCRWhenUpload", .facade = "Ximo", .method = "PUT", .base = BaseKind::Bucket, .path = "<key>?ximo-process=IDCardOCR", .argNames = {"key"}, .body = BodyKind::Stream, .options = &Describe(static_cast<const IdCardOCROptions*>(nullptr)), .result = ResultKind::Xml, .resultRecord = &Describe(static_cast<const IdCardOCRResult*>(nullptr)), .retry = false};
const OpDef kLivenessRecognitionWhenUpload{.name = "LivenessRecognitionWhenUpload", .facade = "Ximo", .method = "PUT", .base = BaseKind::Bucket, .path = "<key>?ximo-process=LivenessRecognition", .argNames = {"key"}, .body = BodyKind::Stream, .options = &Describe(static_cast<const LivenessRecognitionOptions*>(nullptr)), .result = ResultKind::Xml, .resultRecord = &Describe(static_cast<const LivenessRecognitionResult*>(nullptr)), .retry = false};
// clang-format on

const OpDef* const kImageOps[] = {&kImageProcess, &kImageProcessWithHeader, &kGenerateQRcode, &kPutGuetzli, &kGetGuetzli, &kDeleteGuetzli, &kAddStyle, &kGetStyle, &kDeleteStyle, &kImageQuality, &kImageQualityWithOpt, &kOcrRecognition, &kDetectCar, &kOpenXimoService, &kGetXimoService, &kCloseXimoService, &kSetHotLink, &kGetHotLink, &kOpenOriginProtect, &kGetOriginProtect, &kCloseOriginProtect, &kPicTag, &kDetectFace, &kFaceEffect, &kEffectPet, &kDetectPet, &kAILicenseRec, &kAIObjectDetect, &kIdCardOCRWhenCloud, &kGetLiveCode, &kGetActionSequence, &kLivenessRecognitionWhenCloud, &kGoodsMatting, &kGoodsMattingWithOpt, &kAIBodyRecognition, &kPutPosterproductionTemplate, &kGetPosterproductionTemplate, &kGetPosterproductionTemplates, &kGetOriginImage, &kGetAIImageColoring, &kGetAIImageColoringV2, &kGetAISuperResolution, &kGetAISuperResolutionV2, &kGetAIEnhanceImage, &kGetAIEnhanceImageV2, &kGetAIImageCrop, &kGetAutoTranslationBlock, &kGetImageRepair, &kGetRecognizeLogo, &kGetAssessQuality, &kQuvelRefresh, &kAIGameRec, &kAIPicMatting, &kAIPortraitMatting, &kAIRecognition, &kPutImageSlim, &kGetImageSlim, &kDeleteImageSlim, &kDescribeXimoBuckets, &kPut, &kIdCardOCRWhenUpload, &kLivenessRecognitionWhenUpload};

// A record's query parameters for the hand-built requests.
class RecordQueryOf final : public QueryOptions {
 public:
  // Borrows both pointers. The record and its description must live until the request has been
  // sent, which holds in Upload because both outlast the call to send.
  RecordQueryOf(const rec::RecordDesc* d, const void* r) : d_(d), r_(r) {}
  cx_common::Status EncodeQuery(QueryValues& out) const override {
    // With either pointer missing there is simply nothing to add, which is no error. Put relies on
    // this: its row has no options record and it passes a null query.
    return d_ != nullptr && r_ != nullptr ? rec::EncodeQuery(*d_, r_, out) : cx_common::Ok();
  }

 private:
  const rec::RecordDesc* d_;
  // Untyped, so nothing checks that d_ really describes it. The row and the options type have to
  // be paired correctly by the caller.
  const void* r_;
};

// A row whose answer is decoded into R and also left open.
// The answer of a hand-built request (or of a row left open) decoded into R.
template <class R>
cx_common::Result<Reply<R>> ReplyOf(cx_common::Result<ResponsePtr> res, bool keepOpen) {
  // A failed request passes its error on untouched; decoding starts only with a response in hand.
  if (!res) return cx_common::Fail(std::move(res.error()));
  Reply<R> out;
  // Stored before decoding, because DecodeAnswer attaches this response to its errors and replaces
  // its body.
  out.Response = std::move(*res);
  // Describe selects the table from the type of out.Result, so R alone decides how the answer is
  // read, not the row's resultRecord.
  if (auto st = DecodeAnswer(Describe(&out.Result), &out.Result, out.Response, keepOpen); !st)
    return cx_common::Fail(std::move(st.error()));
  return out;
}

template <class R>
cx_common::Result<Reply<R>> DecodedAndOpen(Client& c, const cx_common::ContextPtr& ctx, const OpDef& op, const InvokeArgs& a) {
  // Meant for RawOpen rows: the body must still be unread when it gets here. The true asks for a
  // fresh reader over the same bytes after decoding.
  return ReplyOf<R>(invoke(c, ctx, op, a), true);
}

// The processing uploads: the stream checksummed, so that the pipeline checks its CRC-64.
template <class R>
cx_common::Result<Reply<R>> Upload(Client& c, const cx_common::ContextPtr& ctx, const OpDef& op, std::string_view key,
                                   fennic::BodyReaderPtr r, const void* query, const ObjectPutOptions* opt) {
  // Checked first, since the length checks below dereference the reader.
  if (!r) return cx_common::Fail(cx_common::Error("reader is nil"));
  if (auto st = CheckReaderLen(*r); !st) return cx_common::Fail(std::move(st.error()));
  // A copy, because the content length may be filled in below and the caller's options must not
  // change. The dereferences here and at the header encoder count on both header parts being
  // present in the copy, even when opt is null.
  ObjectPutOptions o = CloneObjectPutOptions(opt);
  ObjectPutHeaderOptions& h = *o.ObjectPutHeaderOptions;
  // The size announced to the progress listener. It stays 0 when the length is unknown and nobody
  // listens.
  int64_t total = 0;
  auto len = GetReaderLen(*r);
  if (len) {
    total = *len;
    // A length set by the caller wins. With a reader of 100 bytes and ContentLength 0, both the
    // header and the total become 100.
    if (h.ContentLength == 0) h.ContentLength = total;
  } else if (h.Listener) {
    // Progress needs a total. If the reader cannot tell its length, the caller's ContentLength is
    // used, and without one the error of GetReaderLen is returned. Without a listener an unknown
    // length is accepted and the upload goes on.
    if (h.ContentLength == 0) return cx_common::Fail(std::move(len.error()));
    total = h.ContentLength;
  }
  std::shared_ptr<ChecksumSink> crc;
  // Left null when checksums are switched off in the configuration; the tee below is then given no
  // sink.
  if (c.Conf.EnableCRC) crc = std::make_shared<Crc64Sink>();
  // The view array only has to last for the call to BuildURI, which puts the key into the row's
  // path.
  const std::string_view path[] = {key};
  auto uri = BuildURI(op, path);
  if (!uri) return cx_common::Fail(std::move(uri.error()));
  // Points into o, as q points at the caller's query. Both encoders are locals handed over by
  // address, so this function must not return before send is done with them.
  PutHeaderEncoder headers(&*o.ACLHeaderOptions, &h);
  RecordQueryOf q(op.options, query);
  sendOptions so;
  so.baseURL = c.BaseURL.BucketURL;
  so.uri = std::move(*uri);
  so.method = "PUT";
  // One wrapper does the checksum and the progress while the stream is being sent, so the data is
  // read only once. The reader is moved in and must not be used after this line.
  so.body = fennic::BodyReaderPtr(std::make_shared<teeReader>(std::move(r), crc, total, h.Listener));
  so.optQuery = &q;
  so.optHeader = &headers;
  // Keeps the response body readable after send returns. ReplyOf needs it to decode the XML.
  so.disableCloseBody = true;
  // No copy of the body is kept: after decoding, the response in the reply has a null Body.
  return ReplyOf<R>(c.send(ctx, so), false);
}

// Upload for a path on disk. A file that cannot be opened ends the call before any request is
// made.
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
  // The vector stands for an optional argument: none or one version is fine, more are refused
  // instead of picking one.
  if (versions.size() > 1) return cx_common::Fail(cx_common::Error("wrong params"));
  std::string uri = escKeyAll(key) + "?";
  // Placed before the processing text. With the version "v1" the query begins versionId=v1& and
  // the processing text follows; without a version the text comes straight after the question
  // mark.
  if (versions.size() == 1) uri += "versionId=" + escId(versions[0]) + "&";
  return uri + std::string(process);
}

// Shared by both QR code methods, which differ only in the record R. The body is consumed in
// decoding and not kept.
template <class R>
cx_common::Result<Reply<R>> QRcode(Client& c, const cx_common::ContextPtr& ctx, std::string_view key, int cover,
                                   const ObjectGetOptions* opt, const std::vector<std::string>& versions) {
  // Built here from a fixed text and a number, so it needs no escaping: cover 1 gives
  // ximo-process=QRcode&cover=1. Get, in contrast, encodes the operation it is given.
  auto uri = ProcessURI(key, "ximo-process=QRcode&cover=" + std::to_string(cover), versions);
  if (!uri) return cx_common::Fail(std::move(uri.error()));
  return ReplyOf<R>(ProcessGet(c, ctx, std::move(*uri), opt), false);
}

// Created or truncated, write only, mode 0660 (the umask applies).
cx_common::Result<int> CreateFile(const std::string& path) {
  // O_TRUNC empties an existing file at once, so the callers come here only after the request has
  // succeeded. O_CLOEXEC keeps the descriptor out of programs started meanwhile. The caller owns
  // the descriptor and has to close it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (fd < 0) return cx_common::Fail(cx_common::Error("open " + path + ": " + std::strerror(errno)));
  return fd;
}

// Loops because write may take fewer bytes than offered. Empty data succeeds without a system
// call. The path is used only in the error text, and the descriptor stays open in every case.
cx_common::Status WriteAllTo(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    // Interrupted by a signal before anything was written: the same bytes are offered again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return cx_common::Fail(cx_common::Error("write " + path + ": " + std::strerror(errno)));
    // Drops what was written: if 4 of 10 bytes went out, the next round offers the remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return cx_common::Ok();
}

// Standard Base64 with "=" padding; anything else is an error.
cx_common::Result<std::string> DecodeBase64(std::string_view in) {
  // Padding makes every valid text a multiple of four long, so line breaks or missing "=" signs
  // are caught here or at the digit check. Empty input passes and gives an empty result.
  if (in.size() % 4 != 0) return cx_common::Fail(cx_common::Error("illegal base64 data: length " + std::to_string(in.size())));
  std::string out;
  // Three bytes for each group of four digits; with padding the result is one or two bytes
  // shorter.
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char ch = in[i + k];
      // Padding counts only in the last group and only in its third or fourth place. Elsewhere "="
      // goes on to the digit lookup and must fail there.
      if (ch == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Once a "=" has been seen, a further digit is refused: "QQ=A" fails at byte 3.
      v[k] = pad ? -1 : cx_common::Base64DigitValue(ch);
      if (v[k] < 0) return cx_common::Fail(cx_common::Error("illegal base64 data at input byte " + std::to_string(i + k)));
    }
    // Joins four 6-bit digits into 24 bits. For "QQ==" the digits are 16, 16, 0, 0, which gives
    // 0x410000; the top byte 0x41 is "A", and with two pads the other two bytes are not written.
    const unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out += static_cast<char>(n >> 16);
    // The pad count tells how many bytes the group holds: three with none, two with one, one with
    // two.
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

}  // namespace

// Reads the whole body into memory and decodes it into record, which must be of the type that d
// describes. Read and decoding errors both carry the response, so the caller can still look at its
// status and headers.
cx_common::Status DecodeAnswer(const rec::RecordDesc& d, void* record, const ResponsePtr& resp, bool keepOpen) {
  // No response or no body counts as success and leaves the record as it was.
  if (!resp || !resp->Body) return cx_common::Ok();
  auto all = fennic::ReadAll(*resp->Body);
  if (!all) return cx_common::Fail(WithResponse(std::move(all.error()), resp));
  // Done before the decoding, so that with keepOpen the body can be read again even if the XML
  // turns out to be broken. Otherwise the used-up reader is released.
  resp->Body = keepOpen ? std::make_shared<StringReader>(*all) : nullptr;
  // An empty answer is no error either; handing it to the XML reader would make it one.
  if (all->empty()) return cx_common::Ok();
  if (auto st = rec::ReadXml(d, record, *all); !st) return cx_common::Fail(WithResponse(std::move(st.error()), resp));
  return cx_common::Ok();
}

// The common download path for Get and the QR codes. The URI must arrive complete and escaped, as
// ProcessURI builds it.
cx_common::Result<ResponsePtr> ProcessGet(Client& c, const cx_common::ContextPtr& ctx, std::string uri,
                                          const ObjectGetOptions* opt) {
  ObjectGetEncoder enc(opt);
  sendOptions so;
  so.baseURL = c.BaseURL.BucketURL;
  so.uri = std::move(uri);
  so.method = "GET";
  // One encoder serves twice, since the get options hold both query parameters and headers. It is
  // a local, so it lives just long enough for the send below.
  so.optQuery = &enc;
  so.optHeader = &enc;
  // The body must survive the send: Get passes it to its caller unread, and QRcode decodes it
  // afterwards.
  so.disableCloseBody = true;
  return c.send(ctx, so);
}

// The rows have internal linkage, so other units reach the table through this span. A new row must
// also be entered in kImageOps, or it is missing here even though its method works. The array is
// static, so the span stays valid.
std::span<const OpDef* const> XimoImageOps() { return kImageOps; }

cx_common::Result<Reply<ImageProcessResult>> XimoService::ImageProcessWithHeader(const cx_common::ContextPtr& ctx, std::string_view key, const ImageProcessHeader* opt) const {
  // The slots of ArgsOf are path arguments, query options, body record and header record, in this
  // order. The slot has to match what the row declares; this row declares headers, hence the two
  // nulls.
  return invokeFor<ImageProcessResult>(*client, ctx, kImageProcessWithHeader, ArgsOf({&key, 1}, nullptr, nullptr, opt));
}
cx_common::Result<Reply<GenerateQRcodeResult>> XimoService::GenerateQRcode(const cx_common::ContextPtr& ctx, const GenerateQRcodeOptions* opt) const {
  // The row has no path argument, so the argument list is empty and the options go into the query
  // slot.
  return invokeFor<GenerateQRcodeResult>(*client, ctx, kGenerateQRcode, ArgsOf({}, opt));
}
// Rows without a decoded answer go through invoke and return the bare response; rows with an XML
// answer go through invokeFor, whose type argument must be the record named in the row.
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
  // The style is described in the XML body, so opt goes into the third slot and the query slot
  // stays null.
  return invoke(*client, ctx, kAddStyle, ArgsOf({}, nullptr, opt));
}
cx_common::Result<Reply<GetStyleResult>> XimoService::GetStyle(const cx_common::ContextPtr& ctx, const GetStyleOptions* opt) const {
  // The body slot is used for a GET as well, because the row declares an XML body for it.
  return invokeFor<GetStyleResult>(*client, ctx, kGetStyle, ArgsOf({}, nullptr, opt));
}
cx_common::Result<ResponsePtr> XimoService::DeleteStyle(const cx_common::ContextPtr& ctx, const DeleteStyleOptions* opt) const {
  return invoke(*client, ctx, kDeleteStyle, ArgsOf({}, nullptr, opt));
}
cx_common::Result<Reply<ImageQualityResult>> XimoService::ImageQuality(const cx_common::ContextPtr& ctx, std::string_view key) const {
  // The span covers the key parameter itself, not a copy. That holds because the view lives until
  // the call returns.
  return invokeFor<ImageQualityResult>(*client, ctx, kImageQuality, ArgsOf({&key, 1}));
}
cx_common::Result<Reply<OcrRecognitionResult>> XimoService::OcrRecognition(const cx_common::ContextPtr& ctx, std::string_view key, const OcrRecognitionOptions* opt) const {
  // The options add to the OCR step already fixed in the row's path, so they need not name it.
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
// Differs from OpenXimoService only in the unbind parameter of its row.
cx_common::Result<ResponsePtr> XimoService::CloseXimoService(const cx_common::ContextPtr& ctx) const {
  return invoke(*client, ctx, kCloseXimoService, ArgsOf({}));
}
cx_common::Result<ResponsePtr> XimoService::SetHotLink(const cx_common::ContextPtr& ctx, const HotLinkOptions* opt) const {
  // Changes the setting through the XML body; GetHotLink reads it back from the same target into a
  // record of its own.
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
// Sent to the Ximo endpoint, so the client needs that URL set up besides the bucket's.
cx_common::Result<Reply<PicTagResult>> XimoService::PicTag(const cx_common::ContextPtr& ctx, std::string_view key) const {
  return invokeFor<PicTagResult>(*client, ctx, kPicTag, ArgsOf({&key, 1}));
}
cx_common::Result<Reply<DetectFaceResult>> XimoService::DetectFace(const cx_common::ContextPtr& ctx, std::string_view key, const DetectFaceOptions* opt) const {
  return invokeFor<DetectFaceResult>(*client, ctx, kDetectFace, ArgsOf({&key, 1}, opt));
}
cx_common::Result<Reply<FaceEffectResult>> XimoService::FaceEffect(const cx_common::ContextPtr& ctx, std::string_view key, const FaceEffectOptions* opt) const {
  return invokeFor<FaceEffectResult>(*client, ctx, kFaceEffect, ArgsOf({&key, 1}, opt));
}
// Takes no options and decodes into PetEffectResult; DetectPet sends the same processing step but
// returns PetDetectResult.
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
// Works on an object that is already stored. To send a local file and have it read in one request,
// there is IdCardOCRWhenUpload.
cx_common::Result<Reply<IdCardOCRResult>> XimoService::IdCardOCRWhenCloud(const cx_common::ContextPtr& ctx, std::string_view key, const IdCardOCROptions* opt) const {
  return invokeFor<IdCardOCRResult>(*client, ctx, kIdCardOCRWhenCloud, ArgsOf({&key, 1}, opt));
}
cx_common::Result<Reply<GetLiveCodeResult>> XimoService::GetLiveCode(const cx_common::ContextPtr& ctx) const {
  return invokeFor<GetLiveCodeResult>(*client, ctx, kGetLiveCode, ArgsOf({}));
}
cx_common::Result<Reply<GetActionSequenceResult>> XimoService::GetActionSequence(const cx_common::ContextPtr& ctx) const {
  return invokeFor<GetActionSequenceResult>(*client, ctx, kGetActionSequence, ArgsOf({}));
}
// The counterpart for stored objects of LivenessRecognitionWhenUpload, with the same options and
// result record.
cx_common::Result<Reply<LivenessRecognitionResult>> XimoService::LivenessRecognitionWhenCloud(const cx_common::ContextPtr& ctx, std::string_view key, const LivenessRecognitionOptions* opt) const {
  return invokeFor<LivenessRecognitionResult>(*client, ctx, kLivenessRecognitionWhenCloud, ArgsOf({&key, 1}, opt));
}
// Returns the response with its body open, like the other picture results below. The caller has to
// read it, and nothing is decoded here.
cx_common::Result<ResponsePtr> XimoService::GoodsMatting(const cx_common::ContextPtr& ctx, std::string_view key) const {
  return invoke(*client, ctx, kGoodsMatting, ArgsOf({&key, 1}));
}
cx_common::Result<ResponsePtr> XimoService::GoodsMattingWithOpt(const cx_common::ContextPtr& ctx, std::string_view key, const GoodsMattingptions* opt) const {
  return invoke(*client, ctx, kGoodsMattingWithOpt, ArgsOf({&key, 1}, opt));
}
// The template goes out as XML, so the options take the body slot. The answer has the same record
// type as the lookup by id.
cx_common::Result<Reply<PosterproductionTemplateResult>> XimoService::PutPosterproductionTemplate(const cx_common::ContextPtr& ctx, const PosterproductionTemplateOptions* opt) const {
  return invokeFor<PosterproductionTemplateResult>(*client, ctx, kPutPosterproductionTemplate, ArgsOf({}, nullptr, opt));
}
// The id takes the single path argument, where most methods here put the object key.
cx_common::Result<Reply<PosterproductionTemplateResult>> XimoService::GetPosterproductionTemplate(const cx_common::ContextPtr& ctx, std::string_view id) const {
  return invokeFor<PosterproductionTemplateResult>(*client, ctx, kGetPosterproductionTemplate, ArgsOf({&id, 1}));
}
cx_common::Result<Reply<PosterproductionTemplateResults>> XimoService::GetPosterproductionTemplates(const cx_common::ContextPtr& ctx, const DescribePosterproductionTemplateOptions* opt) const {
  // Unlike the creating call on the same path, the options go into the query slot.
  return invokeFor<PosterproductionTemplateResults>(*client, ctx, kGetPosterproductionTemplates, ArgsOf({}, opt));
}
// One of the few object calls on the Ximo endpoint; the picture is returned unread.
cx_common::Result<ResponsePtr> XimoService::GetOriginImage(const cx_common::ContextPtr& ctx, std::string_view key) const {
  return invoke(*client, ctx, kGetOriginImage, ArgsOf({&key, 1}));
}
cx_common::Result<ResponsePtr> XimoService::GetAIImageColoring(const cx_common::ContextPtr& ctx, std::string_view key) const {
  return invoke(*client, ctx, kGetAIImageColoring, ArgsOf({&key, 1}));
}
// Same processing step as GetAIImageColoring, with the options added to the query. The super
// resolution and enhancement pairs work the same way.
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
// Sends no body and decodes nothing; the response is passed on open, as its row is RawOpen.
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
  // Decoded, unlike the matting calls above, because the answer here is an XML document and not a
  // picture.
  return invokeFor<AIRecognitionResult>(*client, ctx, kAIRecognition, ArgsOf({&key, 1}, opt));
}
cx_common::Result<ResponsePtr> XimoService::PutImageSlim(const cx_common::ContextPtr& ctx, const ImageSlimOptions* opt) const {
  // The settings go into the body slot. GetImageSlim and DeleteImageSlim use the same target
  // without any document.
  return invoke(*client, ctx, kPutImageSlim, ArgsOf({}, nullptr, opt));
}
cx_common::Result<Reply<ImageSlimResult>> XimoService::GetImageSlim(const cx_common::ContextPtr& ctx) const {
  return invokeFor<ImageSlimResult>(*client, ctx, kGetImageSlim, ArgsOf({}));
}
cx_common::Result<ResponsePtr> XimoService::DeleteImageSlim(const cx_common::ContextPtr& ctx) const {
  return invoke(*client, ctx, kDeleteImageSlim, ArgsOf({}));
}
// Lists through the Ximo endpoint and has no path argument; filters and paging can only come from
// the options in the query.
cx_common::Result<Reply<XimoBucketsResult>> XimoService::DescribeXimoBuckets(const cx_common::ContextPtr& ctx, const DescribeXimoBucketsOptions* opt) const {
  return invokeFor<XimoBucketsResult>(*client, ctx, kDescribeXimoBuckets, ArgsOf({}, opt));
}

// Turns the operations into one header text and sends it through a local header record. The object
// is already in the bucket, so the request has no body.
cx_common::Result<Reply<ImageProcessResult>> XimoService::ImageProcess(const cx_common::ContextPtr& ctx, std::string_view key,
                                                                     const PicOperations* opt) const {
  // Passed on by address, so it has to stay in scope until invokeFor returns.
  picOperationsHeader h;
  h.PicOperations = EncodePicOperations(opt);
  return invokeFor<ImageProcessResult>(*client, ctx, kImageProcess, ArgsOf({&key, 1}, nullptr, nullptr, &h));
}

// Takes the options by reference instead of by pointer, because the request cannot do without
// them: the row's path lacks the processing step.
cx_common::Result<Reply<ImageQualityResult>> XimoService::ImageQualityWithOpt(const cx_common::ContextPtr& ctx,
                                                                            std::string_view key,
                                                                            const ImageQualityOptions& opt) const {
  ImageQualityOptions o = opt;  // the caller's record stays as it was
  // Overwrites whatever the caller put there, so this method cannot be turned to another
  // processing step through its options.
  o.XimoProcess = "AssessQuality";
  return invokeFor<ImageQualityResult>(*client, ctx, kImageQualityWithOpt, ArgsOf({&key, 1}, &o));
}

cx_common::Result<Reply<AIBodyRecognitionResult>> XimoService::AIBodyRecognition(
    const cx_common::ContextPtr& ctx, std::string_view key, const AIBodyRecognitionOptions& opt) const {
  // Copied for the same reason as in ImageQualityWithOpt: the step is set on the copy, and the
  // row's bare path depends on it.
  AIBodyRecognitionOptions o = opt;
  o.XimoProcess = "AIBodyRecognition";
  return invokeFor<AIBodyRecognitionResult>(*client, ctx, kAIBodyRecognition, ArgsOf({&key, 1}, &o));
}

cx_common::Result<Reply<AutoTranslationBlockResults>> XimoService::GetAutoTranslationBlock(
    const cx_common::ContextPtr& ctx, const AutoTranslationBlockOptions* opt) const {
  // Returns the decoded record together with a body that can still be read. The row is RawOpen, so
  // the decoding happens in DecodedAndOpen and not in the pipeline.
  return DecodedAndOpen<AutoTranslationBlockResults>(*client, ctx, kGetAutoTranslationBlock, ArgsOf({}, opt));
}
cx_common::Result<Reply<RecognizeLogoResults>> XimoService::GetRecognizeLogo(const cx_common::ContextPtr& ctx,
                                                                           std::string_view key,
                                                                           const RecognizeLogoOptions* opt) const {
  return DecodedAndOpen<RecognizeLogoResults>(*client, ctx, kGetRecognizeLogo, ArgsOf({&key, 1}, opt));
}
// Like ImageQuality on the wire, but for callers who want the raw answer next to the record.
cx_common::Result<Reply<AssessQualityResults>> XimoService::GetAssessQuality(const cx_common::ContextPtr& ctx,
                                                                           std::string_view key) const {
  return DecodedAndOpen<AssessQualityResults>(*client, ctx, kGetAssessQuality, ArgsOf({&key, 1}));
}

cx_common::Result<Reply<ImageProcessResult>> XimoService::Put(const cx_common::ContextPtr& ctx, std::string_view key,
                                                            fennic::BodyReaderPtr r, const ObjectPutOptions* opt) const {
  // The null is the query record, which this row does not have. The reader is moved on and belongs
  // to the upload from here.
  return Upload<ImageProcessResult>(*client, ctx, kPut, key, std::move(r), nullptr, opt);
}
// Same row as Put, with the stream taken from a file.
cx_common::Result<Reply<ImageProcessResult>> XimoService::PutFromFile(const cx_common::ContextPtr& ctx, std::string_view key,
                                                                    const std::string& path,
                                                                    const ObjectPutOptions* opt) const {
  return UploadFile<ImageProcessResult>(*client, ctx, kPut, key, path, nullptr, opt);
}
// Two option records with separate ways into the request: query goes into the URL as the row's
// options, opt supplies the upload headers and the listener.
cx_common::Result<Reply<IdCardOCRResult>> XimoService::IdCardOCRWhenUpload(const cx_common::ContextPtr& ctx,
                                                                         std::string_view key, const std::string& path,
                                                                         const IdCardOCROptions* query,
                                                                         const ObjectPutOptions* opt) const {
  return UploadFile<IdCardOCRResult>(*client, ctx, kIdCardOCRWhenUpload, key, path, query, opt);
}
cx_common::Result<Reply<LivenessRecognitionResult>> XimoService::LivenessRecognitionWhenUpload(
    const cx_common::ContextPtr& ctx, std::string_view key, const std::string& path,
    const LivenessRecognitionOptions* query, const ObjectPutOptions* opt) const {
  // The path names the local file and the key the object it becomes; both are plain texts, so mind
  // their order.
  return UploadFile<LivenessRecognitionResult>(*client, ctx, kLivenessRecognitionWhenUpload, key, path, query, opt);
}

cx_common::Result<ResponsePtr> XimoService::Get(const cx_common::ContextPtr& ctx, std::string_view key,
                                                std::string_view operation, const ObjectGetOptions* opt,
                                                const std::vector<std::string>& versions) const {
  // Encoded here, because ProcessURI adds the processing text as given and the operation comes
  // from the caller.
  auto uri = ProcessURI(key, EncodeURIComponent(operation), versions);
  if (!uri) return cx_common::Fail(std::move(uri.error()));
  auto res = ProcessGet(*client, ctx, std::move(*uri), opt);
  // Only a caller who listens gets the wrapped body. Everyone else receives the response exactly
  // as ProcessGet returned it.
  if (res && *res && opt != nullptr && opt->Listener) {
    const ResponsePtr& resp = *res;
    const std::string text = resp->Header.Get("Content-Length");
    int64_t total = 0;
    // The result counts only if the whole text was a number: "1024" gives 1024, while "1024x"
    // stops early and is refused by the check below. A missing header gives an empty text. In
    // these cases the body stays unwrapped and the download itself goes on without progress
    // reports.
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), total);
    if (!text.empty() && ec == std::errc() && p == text.data() + text.size())
      resp->Body = std::make_shared<teeReader>(resp->Body, nullptr, total, opt->Listener);
  }
  return res;
}

// Streams the processed object into a file. The returned response keeps its status and headers but
// has no body any more, since the file holds the data.
cx_common::Result<ResponsePtr> XimoService::GetToFile(const cx_common::ContextPtr& ctx, std::string_view key,
                                                      const std::string& path, std::string_view operation,
                                                      const ObjectGetOptions* opt,
                                                      const std::vector<std::string>& versions) const {
  // The request comes before the file, so a failed one neither creates nor empties anything at
  // path.
  auto res = Get(ctx, key, operation, opt, versions);
  if (!res) return res;
  // Shares the response with res, so clearing the body through resp clears it there too.
  ResponsePtr resp = *res;
  auto fd = CreateFile(path);
  if (!fd) {
    // Nobody will read the download any more, so its reader is dropped.
    if (resp) resp->Body = nullptr;
    return cx_common::Fail(std::move(fd.error()));
  }
  // Holds the first failure while the cleanup below still runs; returning from inside the loop
  // would leave the descriptor open.
  cx_common::Status copied = cx_common::Ok();
  if (resp && resp->Body) {
    // A buffer of 64 KiB, so memory use does not grow with the size of the object.
    std::array<char, 64 * 1024> buf;
    for (;;) {
      auto n = resp->Body->Read(buf);
      if (!n) {
        copied = cx_common::Fail(std::move(n.error()));
        break;
      }
      // A read of zero bytes without an error marks the end of the body.
      if (*n == 0) break;
      // Stops at the first failed write and leaves the rest of the body unread.
      if (copied = WriteAllTo(*fd, std::string_view(buf.data(), *n), path); !copied) break;
    }
    resp->Body = nullptr;
  }
  // The close runs whatever happened before, and its failure matters because some file systems
  // report a failed write only here. It is reported only if nothing went wrong earlier, so the
  // first cause is not covered up.
  if (::close(*fd) != 0 && copied) copied = cx_common::Fail(cx_common::Error("close " + path + ": " + std::strerror(errno)));
  // The response goes along with the error, so a caller can tell a failed copy from a failed
  // request.
  if (!copied) return cx_common::Fail(WithResponse(std::move(copied.error()), resp));
  return resp;
}

// Gets a stored picture with the QR code step applied and decodes the XML answer. At most one
// version may be given, as ProcessURI checks.
cx_common::Result<Reply<GetQRcodeResult>> XimoService::GetQRcode(const cx_common::ContextPtr& ctx, std::string_view key,
                                                                int cover, const ObjectGetOptions* opt,
                                                                const std::vector<std::string>& versions) const {
  return QRcode<GetQRcodeResult>(*client, ctx, key, cover, opt, versions);
}
cx_common::Result<Reply<GetQRcodeResultV2>> XimoService::GetQRcodeV2(const cx_common::ContextPtr& ctx, std::string_view key,
                                                                    int cover, const ObjectGetOptions* opt,
                                                                    const std::vector<std::string>& versions) const {
  // The request is the same as for GetQRcode; only the record that receives the answer is another.
  return QRcode<GetQRcodeResultV2>(*client, ctx, key, cover, opt, versions);
}

cx_common::Result<Reply<GenerateQRcodeResult>> XimoService::GenerateQRcodeToFile(const cx_common::ContextPtr& ctx,
                                                                                const std::string& path,
                                                                                const GenerateQRcodeOptions* opt) const {
  // Asks for the code first, so a failed request leaves the file alone.
  auto res = GenerateQRcode(ctx, opt);
  if (!res) return res;
  auto fd = CreateFile(path);
  // The answer did arrive, so it is attached to the error even though the file could not be
  // opened.
  if (!fd) return cx_common::Fail(WithResponse(std::move(fd.error()), res->Response));
  cx_common::Status st = cx_common::Ok();
  // The picture comes as Base64 text inside the XML. It is decoded whole before the first byte is
  // written, so malformed text never puts part of a picture into the file.
  auto bytes = DecodeBase64(res->Result.ResultImage);
  if (!bytes) st = cx_common::Fail(std::move(bytes.error()));
  else st = WriteAllTo(*fd, *bytes, path);
  // Closes in every case and keeps an earlier error, in the same way as GetToFile.
  if (::close(*fd) != 0 && st) st = cx_common::Fail(cx_common::Error("close " + path + ": " + std::strerror(errno)));
  if (!st) return cx_common::Fail(WithResponse(std::move(st.error()), res->Response));
  // The full reply is returned, with the Base64 text still in ResultImage, so the caller has the
  // picture both in memory and on disk.
  return res;
}

}  // namespace trelkit
