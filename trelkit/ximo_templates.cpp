// The media templates: record tables (one line per record in the listing order), the rows of the
// create, update, listing and delete operations, and their XimoService methods. Every operation
// is one request on the data-processing endpoint, sent once.
#include "trelkit/ximo_templates.h"

#include "trelkit/client.h"
#include "trelkit/invoke.h"
#include "trelkit/record_lines.h"

namespace trelkit {

// clang-format off
TK_ROW_RECORD(CreateMediaAnimationTemplateOptions, "Request", TK_OPT(Tag), TK_OPT(Name), TK_OPT(Container), TK_OPT(Video), TK_OPT(TimeInterval))
TK_ROW_RECORD(CreateMediaConcatTemplateOptions, "Request", TK_OPT(Tag), TK_OPT(Name), TK_OPT(ConcatTemplate))
TK_ROW_RECORD(CreateMediaPicProcessTemplateOptions, "Request", TK_OPT(Tag), TK_OPT(Name), TK_OPT(PicProcess))
TK_ROW_RECORD(CreateMediaSmartCoverTemplateOptions, "Request", TK_OPT(Tag), TK_OPT(Name), TK_OPT(SmartCover))
TK_ROW_RECORD(CreateMediaSnapshotTemplateOptions, "Request", TK_OPT(Tag), TK_OPT(Name), TK_OPT(Snapshot))
TK_ROW_RECORD(CreateMediaSpeechRecognitionTemplateOptions, "Request", TK_OPT(Tag), TK_OPT(Name), TK_OPT(SpeechRecognition))
TK_ROW_RECORD(CreateMediaSuperResolutionTemplateOptions, "Request", TK_OPT(Tag), TK_OPT(Name), TK_OPT(Resolution), TK_OPT(EnableScaleUp), TK_OPT(Version))
TK_ROW_RECORD(CreateMediaTemplateResult, "Response", TK_OPT(RequestId), TK_OPT(Template))
TK_ROW_RECORD(CreateMediaTranscodeProTemplateOptions, "Request", TK_OPT(Tag), TK_OPT(Name), TK_OPT(Container), TK_OPT(Video), TK_OPT(Audio), TK_OPT(TimeInterval), TK_OPT(TransConfig))
TK_ROW_RECORD(CreateMediaTranscodeTemplateOptions, "Request", TK_OPT(Tag), TK_OPT(Name), TK_OPT(Container), TK_OPT(Video), TK_OPT(Audio), TK_OPT(TimeInterval), TK_OPT(TransConfig), TK_OPT(AudioMix), TK_LST(AudioMixArray))
TK_ROW_RECORD(CreateMediaTtsTemplateOptions, "Request", TK_OPT(Tag), TK_OPT(Name), TK_OPT(Mode), TK_OPT(Codec), TK_OPT(VoiceType), TK_OPT(Volume), TK_OPT(Speed), TK_OPT(Emotion))
TK_ROW_RECORD(CreateMediaVideoMontageTemplateOptions, "Request", TK_OPT(Tag), TK_OPT(Name), TK_OPT(Duration), TK_OPT(Scene), TK_OPT(Container), TK_OPT(Video), TK_OPT(Audio), TK_OPT(AudioMix), TK_LST(AudioMixArray))
TK_ROW_RECORD(CreateMediaVideoProcessTemplateOptions, "Request", TK_OPT(Tag), TK_OPT(Name), TK_OPT(ColorEnhance), TK_OPT(MsSharpen))
TK_ROW_RECORD(CreateMediaVoiceSeparateTemplateOptions, "Request", TK_OPT(Tag), TK_OPT(Name), TK_OPT(AudioMode), TK_OPT(AudioConfig))
TK_ROW_RECORD(CreateMediaWatermarkTemplateOptions, "Request", TK_OPT(Tag), TK_OPT(Name), TK_OPT(Watermark))
TK_ROW_RECORD(CreateNoiseReductionTemplateOptions, "Request", TK_OPT(Tag), TK_OPT(Name), TK_OPT(NoiseReduction))
TK_ROW_RECORD(CreateOCRTemplateOptions, "Request", TK_OPT(Tag), TK_OPT(Name), TK_OPT(ImageOCR))
TK_ROW_RECORD(CreateVideoEnhanceTemplateOptions, "Request", TK_OPT(Tag), TK_OPT(Name), TK_OPT(VideoEnhance))
TK_ROW_RECORD(CreateVideoTargetRecTemplateOptions, "Request", TK_OPT(Tag), TK_OPT(Name), TK_OPT(VideoTargetRec))
TK_RECORD_ANY_ROOT(DeleteMediaTemplateResult, "", TK_OPT(RequestId), TK_OPT(TemplateId))
TK_RECORD_ANY_ROOT(DeleteTemplateResult, "", TK_OPT(RequestId), TK_OPT(TemplateId))
TK_ROW_RECORD(DescribeMediaTemplateOptions, "", TK_QRY(Tag, "tag"), TK_QRY(Category, "category"), TK_QRY(Ids, "ids"), TK_QRY(Name, "name"), TK_QRY(PageNumber, "pageNumber"), TK_QRY(PageSize, "pageSize"))
TK_ROW_RECORD(DescribeMediaTemplateResult, "Response", TK_LST(TemplateList), TK_OPT(RequestId), TK_OPT(TotalCount), TK_OPT(PageNumber), TK_OPT(PageSize))
TK_ROW_RECORD(DescribeTemplateOptions, "", TK_QRY(Tag, "tag"), TK_QRY(Category, "category"), TK_QRY(Ids, "ids"), TK_QRY(Name, "name"), TK_QRY(PageNumber, "pageNumber"), TK_QRY(PageSize, "pageSize"))
TK_ROW_RECORD(DescribeTemplateResult, "Response", TK_LST(TemplateList), TK_OPT(RequestId), TK_OPT(TotalCount), TK_OPT(PageNumber), TK_OPT(PageSize))
TK_RECORD(Template, "", TK_OPT(TemplateId), TK_OPTW(Tag, "Code"), TK_OPT(Name), TK_OPT(TransTpl), TK_OPT(CreateTime), TK_OPT(UpdateTime), TK_OPT(BucketId), TK_OPT(Category), TK_OPT(Snapshot), TK_OPT(Animation), TK_OPT(ConcatTemplate), TK_OPT(VideoProcess), TK_OPT(VideoMontage), TK_OPT(VoiceSeparate), TK_OPT(SuperResolution), TK_OPT(PicProcess), TK_OPT(Watermark), TK_OPT(TransProTpl), TK_OPT(TtsTpl), TK_OPT(SmartCover), TK_OPT(SpeechRecognition), TK_OPT(NoiseReduction), TK_OPT(VideoEnhance), TK_OPT(VideoTargetRec), TK_OPT(ImageOCR))
TK_RECORD(TranscodeProVideo, "", TK_OPT(Codec), TK_OPT(Profile), TK_OPT(Width), TK_OPT(Height), TK_OPT(Interlaced), TK_OPT(Fps), TK_OPT(Bitrate), TK_OPT(Rotate))
TK_RECORD(TranscodeProAudio, "", TK_OPT(Codec), TK_OPT(Remove))
TK_RECORD(TranscodePro, "", TK_OPT(Container), TK_OPT(Video), TK_OPT(Audio), TK_OPT(TimeInterval), TK_OPT(TransConfig), TK_OPT(AudioMix), TK_LST(AudioMixArray), TK_OPT(Subtitle))
// clang-format on

namespace {

// Create: POST "/template"; update: PUT "/template/" + the id, with the same body.
#define TK_TEMPLATE_ROWS(KIND)                                                                                 \
  const OpDef kCreate##KIND{.name = "Create" #KIND "Template", .facade = "Ximo", .method = "POST",             \
                            .base = BaseKind::Ximo, .path = "/template", .body = BodyKind::Xml,                \
                            .bodyRecord = &tk_table_Create##KIND##TemplateOptions::kDesc,                      \
                            .result = ResultKind::Xml, .resultRecord = &tk_table_CreateMediaTemplateResult::kDesc, \
                            .retry = false};                                                                   \
  const OpDef kUpdate##KIND{.name = "Update" #KIND "Template", .facade = "Ximo", .method = "PUT",              \
                            .base = BaseKind::Ximo, .path = "/template/%s", .argNames = {"id"},                \
                            .body = BodyKind::Xml, .bodyRecord = &tk_table_Create##KIND##TemplateOptions::kDesc, \
                            .result = ResultKind::Xml, .resultRecord = &tk_table_CreateMediaTemplateResult::kDesc, \
                            .retry = false};
// TK_TEMPLATE_KIND is defined three times over the same list of kinds: here it expands to the two
// OpDef constants of a kind, below to their addresses, and last to the two service methods. It has
// to be undefined between the lists, because redefining a macro with a different expansion is an
// error. KIND is pasted into identifiers, so MediaSnapshot needs a table called
// tk_table_CreateMediaSnapshotTemplateOptions and yields kCreateMediaSnapshot and
// kUpdateMediaSnapshot.
#define TK_TEMPLATE_KIND(KIND) TK_TEMPLATE_ROWS(KIND)
// A new kind goes into all three lists. Left out here, the other two fail to compile for want of
// the constants. Left out of kTemplateOps, everything still compiles and the methods still work,
// since they name the constants directly, but XimoTemplateOps() lacks the rows. The last four
// kinds carry no Media prefix, so their names come out as CreateOCRTemplate and the like. Both
// rows of a kind point at one request table, so a field added there changes the create and the
// update body together.
TK_TEMPLATE_KIND(MediaSnapshot)
TK_TEMPLATE_KIND(MediaTranscode)
TK_TEMPLATE_KIND(MediaTranscodePro)
TK_TEMPLATE_KIND(MediaAnimation)
TK_TEMPLATE_KIND(MediaConcat)
TK_TEMPLATE_KIND(MediaVideoProcess)
TK_TEMPLATE_KIND(MediaVideoMontage)
TK_TEMPLATE_KIND(MediaVoiceSeparate)
TK_TEMPLATE_KIND(MediaSuperResolution)
TK_TEMPLATE_KIND(MediaPicProcess)
TK_TEMPLATE_KIND(MediaWatermark)
TK_TEMPLATE_KIND(MediaTts)
TK_TEMPLATE_KIND(MediaSmartCover)
TK_TEMPLATE_KIND(MediaSpeechRecognition)
TK_TEMPLATE_KIND(NoiseReduction)
TK_TEMPLATE_KIND(VideoEnhance)
TK_TEMPLATE_KIND(VideoTargetRec)
TK_TEMPLATE_KIND(OCR)
#undef TK_TEMPLATE_KIND

// Listing and deleting: two equal pairs.
#define TK_DESCRIBE_ROW(NAME)                                                                          \
  const OpDef k##NAME{.name = #NAME, .facade = "Ximo", .method = "GET", .base = BaseKind::Ximo,         \
                      .path = "/template", .options = &tk_table_##NAME##Options::kDesc,                 \
                      .result = ResultKind::Xml, .resultRecord = &tk_table_##NAME##Result::kDesc, .retry = false};
#define TK_DELETE_ROW(NAME)                                                                             \
  const OpDef k##NAME{.name = #NAME, .facade = "Ximo", .method = "DELETE", .base = BaseKind::Ximo,       \
                      .path = "/template/%s", .argNames = {"id"}, .result = ResultKind::Xml,            \
                      .resultRecord = &tk_table_##NAME##Result::kDesc, .retry = false};
TK_DESCRIBE_ROW(DescribeMediaTemplate)
TK_DESCRIBE_ROW(DescribeTemplate)
TK_DELETE_ROW(DeleteMediaTemplate)
TK_DELETE_ROW(DeleteTemplate)

#define TK_TEMPLATE_KIND(KIND) &kCreate##KIND, &kUpdate##KIND,
const OpDef* const kTemplateOps[] = {
TK_TEMPLATE_KIND(MediaSnapshot)
TK_TEMPLATE_KIND(MediaTranscode)
TK_TEMPLATE_KIND(MediaTranscodePro)
TK_TEMPLATE_KIND(MediaAnimation)
TK_TEMPLATE_KIND(MediaConcat)
TK_TEMPLATE_KIND(MediaVideoProcess)
TK_TEMPLATE_KIND(MediaVideoMontage)
TK_TEMPLATE_KIND(MediaVoiceSeparate)
TK_TEMPLATE_KIND(MediaSuperResolution)
TK_TEMPLATE_KIND(MediaPicProcess)
TK_TEMPLATE_KIND(MediaWatermark)
TK_TEMPLATE_KIND(MediaTts)
TK_TEMPLATE_KIND(MediaSmartCover)
TK_TEMPLATE_KIND(MediaSpeechRecognition)
TK_TEMPLATE_KIND(NoiseReduction)
TK_TEMPLATE_KIND(VideoEnhance)
TK_TEMPLATE_KIND(VideoTargetRec)
TK_TEMPLATE_KIND(OCR)
    &kDescribeMediaTemplate, &kDescribeTemplate, &kDeleteMediaTemplate, &kDeleteTemplate};
#undef TK_TEMPLATE_KIND

// Gathers what one call sends. The body and options pointers are untyped, and the row passed
// beside them decides through which table they are read, so a caller has to pair the record with
// the right row: a wrong pairing would compile. The span is a view and holds no ids of its own.
// The methods below build it inside the call expression, over storage that lasts until the call
// returns.
InvokeArgs TemplateArgs(std::span<const std::string_view> path, const void* body = nullptr, const void* options = nullptr) {
  InvokeArgs a;
  // The entries fill the "%s" places of the row's path: one id for "/template/%s", and an empty
  // span for the plain "/template".
  a.path = path;
  // A null body is legal. An update called with null options goes out with Content-Length 0
  // instead of an empty <Request> document.
  a.body = body;
  // Options become the query string of the two listing rows. No method here sets body and options
  // together.
  a.options = options;
  return a;
}

}  // namespace

// The span views a constant array of static storage, so it stays valid after the return and needs
// no copy. It holds 18 * 2 + 4 = 40 rows: create and update for one kind after another, then the
// two listings and the two deletes.
std::span<const OpDef* const> XimoTemplateOps() { return kTemplateOps; }

// The typed opt parameter is where the compiler still checks the record. After it the pointer is
// untyped, and pasting the same KIND into the signature and the row name is what keeps them
// matched. {&id, 1} makes a one-element span over the by-value parameter itself, which lives until
// the method returns, while {} gives the create no path argument. An empty id is not refused here:
// the update then addresses "/template/".
#define TK_TEMPLATE_KIND(KIND)                                                                                        \
  cx_common::Result<Reply<CreateMediaTemplateResult>> XimoService::Create##KIND##Template(                            \
      const cx_common::ContextPtr& ctx, const Create##KIND##TemplateOptions* opt) const {                             \
    return invokeFor<CreateMediaTemplateResult>(*client, ctx, kCreate##KIND, TemplateArgs({}, opt));                          \
  }                                                                                                                   \
  cx_common::Result<Reply<CreateMediaTemplateResult>> XimoService::Update##KIND##Template(                            \
      const cx_common::ContextPtr& ctx, std::string_view id, const Create##KIND##TemplateOptions* opt) const {        \
    return invokeFor<CreateMediaTemplateResult>(*client, ctx, kUpdate##KIND, TemplateArgs({&id, 1}, opt));                    \
  }
// Each line defines two members, for instance CreateMediaSnapshotTemplate and
// UpdateMediaSnapshotTemplate, so XimoService must declare both with exactly these signatures.
TK_TEMPLATE_KIND(MediaSnapshot)
TK_TEMPLATE_KIND(MediaTranscode)
TK_TEMPLATE_KIND(MediaTranscodePro)
TK_TEMPLATE_KIND(MediaAnimation)
TK_TEMPLATE_KIND(MediaConcat)
TK_TEMPLATE_KIND(MediaVideoProcess)
TK_TEMPLATE_KIND(MediaVideoMontage)
TK_TEMPLATE_KIND(MediaVoiceSeparate)
TK_TEMPLATE_KIND(MediaSuperResolution)
TK_TEMPLATE_KIND(MediaPicProcess)
TK_TEMPLATE_KIND(MediaWatermark)
TK_TEMPLATE_KIND(MediaTts)
TK_TEMPLATE_KIND(MediaSmartCover)
TK_TEMPLATE_KIND(MediaSpeechRecognition)
TK_TEMPLATE_KIND(NoiseReduction)
TK_TEMPLATE_KIND(VideoEnhance)
TK_TEMPLATE_KIND(VideoTargetRec)
TK_TEMPLATE_KIND(OCR)
#undef TK_TEMPLATE_KIND

cx_common::Result<Reply<DescribeMediaTemplateResult>> XimoService::DescribeMediaTemplate(
    const cx_common::ContextPtr& ctx, const DescribeMediaTemplateOptions* opt) const {
  // The explicit nullptr holds the place of the body. Since both parameters are const void*,
  // passing opt second would compile and hand the query record over as the body. A null opt sends
  // no query at all, and zero page values are left out of it.
  return invokeFor<DescribeMediaTemplateResult>(*client, ctx, kDescribeMediaTemplate, TemplateArgs({}, nullptr, opt));
}
// Sends the same GET "/template" as DescribeMediaTemplate. The two differ in the row's name and in
// their record types, which have equal fields but do not convert into one another.
cx_common::Result<Reply<DescribeTemplateResult>> XimoService::DescribeTemplate(const cx_common::ContextPtr& ctx,
                                                                               const DescribeTemplateOptions* opt) const {
  // The template argument must name the record that the row's resultRecord describes, because the
  // answer is read through that table into this type. Change the two together.
  return invokeFor<DescribeTemplateResult>(*client, ctx, kDescribeTemplate, TemplateArgs({}, nullptr, opt));
}
// The id becomes a single path segment and is escaped on the way: "a/b?c&d" is sent as
// "a%2Fb%3Fc%26d", so a slash inside an id cannot address a deeper path. No check is made here for
// an empty id.
cx_common::Result<Reply<DeleteMediaTemplateResult>> XimoService::DeleteMediaTemplate(const cx_common::ContextPtr& ctx,
                                                                                     std::string_view id) const {
  // Body and options keep their null defaults, so the id in the path is the whole input. The
  // result table accepts an answer under any root element, such as <DeleteResult> or <Response>.
  return invokeFor<DeleteMediaTemplateResult>(*client, ctx, kDeleteMediaTemplate, TemplateArgs({&id, 1}));
}
// Issues the same request as DeleteMediaTemplate, with a result type and table of its own. As the
// row sets retry to false, a failed delete comes back to the caller, who decides whether to send
// it again.
cx_common::Result<Reply<DeleteTemplateResult>> XimoService::DeleteTemplate(const cx_common::ContextPtr& ctx,
                                                                           std::string_view id) const {
  // Taking the address of id is sound because the parameter outlives the call. The span must not
  // be kept beyond it.
  return invokeFor<DeleteTemplateResult>(*client, ctx, kDeleteTemplate, TemplateArgs({&id, 1}));
}

}  // namespace trelkit
