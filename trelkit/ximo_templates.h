// The data-processing service's media templates: stored parameter sets of the eighteen template
// kinds, which jobs and workflow nodes name by id. Each kind has a create and an update operation
// (XimoService) sharing one request record and CreateMediaTemplateResult; listing and deleting
// come in two equal pairs. The parameter records are those of trelkit/ximo_media_records.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "trelkit/record.h"
#include "trelkit/ximo_media_records.h"

namespace trelkit {

// The incomplete type is enough here, since XimoTemplateOps() hands out pointers. Code that looks
// inside a row needs the full definition.
struct OpDef;

// The body of both the create and the update, written under the root <Request>. The order of the
// elements comes from the record's table in the .cpp and not from the order of these members, so a
// new member needs an entry there before it is sent.
struct CreateMediaAnimationTemplateOptions {
  std::string Tag;
  // An empty string leaves its element out, so a request without a Name has no <Name> in it.
  std::string Name;
  // The type is qualified because the member has the same name. Unqualified, the name would change
  // its meaning inside the struct, which is ill-formed.
  std::optional<trelkit::Container> Container;
  std::optional<trelkit::AnimationVideo> Video;
  std::optional<trelkit::TimeInterval> TimeInterval;
};

struct CreateMediaConcatTemplateOptions {
  std::string Tag;
  std::string Name;
  // Stays nested in the body: <Request> holds a <ConcatTemplate>, which holds the fragments.
  std::optional<trelkit::ConcatTemplate> ConcatTemplate;
};

struct CreateMediaPicProcessTemplateOptions {
  std::string Tag;
  std::string Name;
  std::optional<trelkit::PicProcess> PicProcess;
};

struct CreateMediaSmartCoverTemplateOptions {
  std::string Tag;
  std::string Name;
  // The element takes the member's name, <SmartCover>, and not the name of the type.
  std::optional<trelkit::NodeSmartCover> SmartCover;
};

struct CreateMediaSnapshotTemplateOptions {
  std::string Tag;
  std::string Name;
  std::optional<trelkit::Snapshot> Snapshot;
};

struct CreateMediaSpeechRecognitionTemplateOptions {
  std::string Tag;
  std::string Name;
  std::optional<trelkit::SpeechRecognition> SpeechRecognition;
};

struct CreateMediaSuperResolutionTemplateOptions {
  std::string Tag;
  std::string Name;
  std::string Resolution;
  // Switches and numbers are kept as text, which lets an unset value differ from a false one: ""
  // is left out and "false" is written.
  std::string EnableScaleUp;
  std::string Version;
};

// Serves both directions: the TranscodePro request and the TransProTpl member of an answer. Unlike
// Video, which writes an empty <Codec>, its table leaves out an empty Codec.
struct TranscodeProVideo {
  std::string Codec;
  std::string Profile;
  std::string Width;
  std::string Height;
  std::string Interlaced;
  std::string Fps;
  std::string Bitrate;
  std::string Rotate;
};

struct TranscodeProAudio {
  std::string Codec;
  std::string Remove;
};

// The answered form of the TranscodePro kind. AudioMix, AudioMixArray and Subtitle can be read
// here but have no counterpart in CreateMediaTranscodeProTemplateOptions, so they cannot be sent
// through that request.
struct TranscodePro {
  std::optional<trelkit::Container> Container;
  std::optional<trelkit::TranscodeProVideo> Video;
  std::optional<trelkit::TranscodeProAudio> Audio;
  std::optional<trelkit::TimeInterval> TimeInterval;
  std::optional<trelkit::TransConfig> TransConfig;
  std::optional<trelkit::AudioMix> AudioMix;
  // Separate from AudioMix above. The entries are written as repeated <AudioMixArray> siblings
  // with no element around them.
  std::vector<trelkit::AudioMix> AudioMixArray;
  std::optional<trelkit::TargetSubtitle> Subtitle;
};

// One stored template of whatever kind. The parameters sit in the member belonging to the kind and
// the other optionals stay empty, so test a member before dereferencing it. The struct has to be
// defined before the results below, as std::optional needs a complete type.
struct Template {
  std::string TemplateId;
  // Read from the element <Code>, whereas the requests write their Tag as <Tag>.
  std::string Tag;
  std::string Name;
  // The member is not always named after the kind: Transcode comes back here, TranscodePro in
  // TransProTpl, Tts in TtsTpl, Concat in ConcatTemplate and OCR in ImageOCR.
  std::optional<trelkit::Transcode> TransTpl;
  std::string CreateTime;
  std::string UpdateTime;
  std::string BucketId;
  std::string Category;
  std::optional<trelkit::Snapshot> Snapshot;
  std::optional<trelkit::Animation> Animation;
  std::optional<trelkit::ConcatTemplate> ConcatTemplate;
  std::optional<trelkit::VideoProcess> VideoProcess;
  std::optional<trelkit::VideoMontage> VideoMontage;
  std::optional<trelkit::VoiceSeparate> VoiceSeparate;
  std::optional<trelkit::SuperResolution> SuperResolution;
  std::optional<trelkit::PicProcess> PicProcess;
  std::optional<trelkit::Watermark> Watermark;
  std::optional<trelkit::TranscodePro> TransProTpl;
  std::optional<trelkit::TtsTpl> TtsTpl;
  std::optional<trelkit::NodeSmartCover> SmartCover;
  std::optional<trelkit::SpeechRecognition> SpeechRecognition;
  std::optional<trelkit::NoiseReduction> NoiseReduction;
  std::optional<trelkit::VideoEnhance> VideoEnhance;
  std::optional<trelkit::VideoTargetRec> VideoTargetRec;
  std::optional<trelkit::ImageOCRTemplate> ImageOCR;
};

struct CreateMediaTemplateResult {
  std::string RequestId;
  // Empty when the answer is a bare <Response/>, which still counts as success.
  std::optional<trelkit::Template> Template;
};

struct CreateMediaTranscodeProTemplateOptions {
  std::string Tag;
  std::string Name;
  std::optional<trelkit::Container> Container;
  std::optional<trelkit::TranscodeProVideo> Video;
  std::optional<trelkit::TranscodeProAudio> Audio;
  std::optional<trelkit::TimeInterval> TimeInterval;
  std::optional<trelkit::TransConfig> TransConfig;
};

// Container, Video and the rest stand directly under <Request>, while the answer nests the same
// parameters in TransTpl.
struct CreateMediaTranscodeTemplateOptions {
  std::string Tag;
  std::string Name;
  std::optional<trelkit::Container> Container;
  std::optional<trelkit::Video> Video;
  std::optional<trelkit::Audio> Audio;
  std::optional<trelkit::TimeInterval> TimeInterval;
  std::optional<trelkit::TransConfig> TransConfig;
  std::optional<trelkit::AudioMix> AudioMix;
  std::vector<trelkit::AudioMix> AudioMixArray;
};

struct CreateMediaTtsTemplateOptions {
  std::string Tag;
  std::string Name;
  std::string Mode;
  std::string Codec;
  std::string VoiceType;
  // As text, a volume of "0" is sent. A numeric zero could not be told from unset.
  std::string Volume;
  std::string Speed;
  std::string Emotion;
};

struct CreateMediaVideoMontageTemplateOptions {
  std::string Tag;
  std::string Name;
  std::string Duration;
  std::string Scene;
  std::optional<trelkit::Container> Container;
  std::optional<trelkit::Video> Video;
  std::optional<trelkit::Audio> Audio;
  std::optional<trelkit::AudioMix> AudioMix;
  std::vector<trelkit::AudioMix> AudioMixArray;
};

struct CreateMediaVideoProcessTemplateOptions {
  std::string Tag;
  std::string Name;
  std::optional<trelkit::ColorEnhance> ColorEnhance;
  std::optional<trelkit::MsSharpen> MsSharpen;
};

struct CreateMediaVoiceSeparateTemplateOptions {
  std::string Tag;
  std::string Name;
  std::string AudioMode;
  // Once present, it writes its four children even when they are empty: with Codec "mp3" alone,
  // <Samplerate>, <Bitrate> and <Channels> follow as empty elements.
  std::optional<trelkit::AudioConfig> AudioConfig;
};

struct CreateMediaWatermarkTemplateOptions {
  std::string Tag;
  std::string Name;
  std::optional<trelkit::Watermark> Watermark;
};

struct CreateNoiseReductionTemplateOptions {
  std::string Tag;
  std::string Name;
  std::optional<trelkit::NoiseReduction> NoiseReduction;
};

struct CreateOCRTemplateOptions {
  std::string Tag;
  std::string Name;
  std::optional<trelkit::ImageOCRTemplate> ImageOCR;
};

struct CreateVideoEnhanceTemplateOptions {
  std::string Tag;
  std::string Name;
  std::optional<trelkit::VideoEnhance> VideoEnhance;
};

struct CreateVideoTargetRecTemplateOptions {
  std::string Tag;
  std::string Name;
  std::optional<trelkit::VideoTargetRec> VideoTargetRec;
};

// Has the same fields as DeleteTemplateResult but is a type of its own, so that Describe() selects
// its own table.
struct DeleteMediaTemplateResult {
  std::string RequestId;
  std::string TemplateId;
};

struct DeleteTemplateResult {
  std::string RequestId;
  std::string TemplateId;
};

struct DescribeMediaTemplateOptions {
  std::string Tag;
  std::string Category;
  // Several ids go into one comma-separated string: "a,b" is sent as ids=a%2Cb.
  std::string Ids;
  std::string Name;
  // Zero means unset and is left out of the query, so page 0 cannot be asked for.
  int64_t PageNumber = 0;
  int64_t PageSize = 0;
};

struct DescribeMediaTemplateResult {
  // Filled from repeated <TemplateList> elements directly under the root, in the order of the
  // answer.
  std::vector<trelkit::Template> TemplateList;
  std::string RequestId;
  // Read from the answer and not counted from TemplateList, so do not use it as the length of the
  // list.
  int64_t TotalCount = 0;
  int64_t PageNumber = 0;
  int64_t PageSize = 0;
};

struct DescribeTemplateOptions {
  std::string Tag;
  std::string Category;
  std::string Ids;
  std::string Name;
  int64_t PageNumber = 0;
  int64_t PageSize = 0;
};

struct DescribeTemplateResult {
  std::vector<trelkit::Template> TemplateList;
  std::string RequestId;
  int64_t TotalCount = 0;
  int64_t PageNumber = 0;
  int64_t PageSize = 0;
};


// The overloads map a record type to its table. The argument is unnamed because its type alone
// selects the overload, which lets generic code write Describe(&r) for any record listed here. A
// new record needs a line here and a table in the .cpp.
const rec::RecordDesc& Describe(const CreateMediaAnimationTemplateOptions*);
const rec::RecordDesc& Describe(const CreateMediaConcatTemplateOptions*);
const rec::RecordDesc& Describe(const CreateMediaPicProcessTemplateOptions*);
const rec::RecordDesc& Describe(const CreateMediaSmartCoverTemplateOptions*);
const rec::RecordDesc& Describe(const CreateMediaSnapshotTemplateOptions*);
const rec::RecordDesc& Describe(const CreateMediaSpeechRecognitionTemplateOptions*);
const rec::RecordDesc& Describe(const CreateMediaSuperResolutionTemplateOptions*);
const rec::RecordDesc& Describe(const CreateMediaTemplateResult*);
const rec::RecordDesc& Describe(const CreateMediaTranscodeProTemplateOptions*);
const rec::RecordDesc& Describe(const CreateMediaTranscodeTemplateOptions*);
const rec::RecordDesc& Describe(const CreateMediaTtsTemplateOptions*);
const rec::RecordDesc& Describe(const CreateMediaVideoMontageTemplateOptions*);
const rec::RecordDesc& Describe(const CreateMediaVideoProcessTemplateOptions*);
const rec::RecordDesc& Describe(const CreateMediaVoiceSeparateTemplateOptions*);
const rec::RecordDesc& Describe(const CreateMediaWatermarkTemplateOptions*);
const rec::RecordDesc& Describe(const CreateNoiseReductionTemplateOptions*);
const rec::RecordDesc& Describe(const CreateOCRTemplateOptions*);
const rec::RecordDesc& Describe(const CreateVideoEnhanceTemplateOptions*);
const rec::RecordDesc& Describe(const CreateVideoTargetRecTemplateOptions*);
const rec::RecordDesc& Describe(const DeleteMediaTemplateResult*);
const rec::RecordDesc& Describe(const DeleteTemplateResult*);
const rec::RecordDesc& Describe(const DescribeMediaTemplateOptions*);
const rec::RecordDesc& Describe(const DescribeMediaTemplateResult*);
const rec::RecordDesc& Describe(const DescribeTemplateOptions*);
const rec::RecordDesc& Describe(const DescribeTemplateResult*);
const rec::RecordDesc& Describe(const Template*);
const rec::RecordDesc& Describe(const TranscodeProVideo*);
const rec::RecordDesc& Describe(const TranscodeProAudio*);
const rec::RecordDesc& Describe(const TranscodePro*);

// The rows of the template operations.
std::span<const OpDef* const> XimoTemplateOps();

}  // namespace trelkit
