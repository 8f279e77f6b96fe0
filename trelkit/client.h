// The storage service client: one Client per bucket endpoint and credential set, shared by every
// task that uses it, and the request pipeline that all of its operations go through (build,
// send, service errors, CRC-64 check, retries). The operations are declared once, here; the
// client of the internal endpoints (internal-trelkit) is this client under another ClientPolicy:
// its endpoint chosen per attempt, its own request form and retry rule.
//
// A Client is safe for concurrent use once set up: its base URLs and settings may be changed
// after NewClient and before the first request, and are only read afterwards. The pipeline keeps
// no state between calls; each call has its own sendOptions, request and response.
//
// Signing is not done here: the HTTP client's transport (normally an AuthorizationTransport)
// signs every request on its way out.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/cx_common/retry.h"
#include "framework/fennic/transport.h"
#include "trelkit/auth.h"
#include "trelkit/errors.h"
#include "trelkit/hosts.h"
#include "trelkit/url.h"

namespace trelkit {

inline constexpr std::string_view kUserAgent = "trelkit/0.7.72";
// Context key of the extra header fields that a caller attaches to every request of a call.
inline constexpr std::string_view kXOptionalKey = "trelkit-XOptionalKey";

struct XOptionalValue {
  fennic::Headers Header;
};

// "invalid bucket format, please check your vabo.BaseURL": the base URL cannot be used.
const cx_common::Error& invalidBucketErr();
bool IsInvalidBucketErr(const cx_common::Error& err);

struct RetryOptions {
  int Count = 3;                          // attempts per call; below 1 counts as 1
  std::chrono::milliseconds Interval{0};  // pause between two attempts; 0: none
  bool AutoSwitchHost = false;
  std::vector<int> StatusCode;  // statuses below 500 tried again as well (500 and above always are)
};

// The retry core's policy of these settings: Count attempts (at least 1), or one when the call
// cannot be replayed, Interval apart.
cx_common::RetryPolicy ToRetryPolicy(const RetryOptions& o, bool replayable = true);

struct Config {
  bool EnableCRC = true;
  bool RequestBodyClose = false;
  RetryOptions RetryOpt;
  bool ObjectKeySimplifyCheck = true;
};

struct BaseURL {
  std::optional<Url> BucketURL;
  std::optional<Url> ServiceURL;
  std::optional<Url> BatchURL;
  std::optional<Url> XimoURL;
  std::optional<Url> FetchURL;
  std::optional<Url> OrvennaURL;

  // The construction check of BucketURL, ServiceURL and BatchURL (absent ones pass).
  bool Check() const;
};

// One base URL's construction check.
bool CheckBaseURL(const Url& u);
// The request-time check (without the metadata-search allowance the pipeline adds).
bool checkURL(const std::optional<Url>& u);

// (bucket, region) from a host "<bucket>.<kind>.<region>...", or two empty texts.
std::pair<std::string, std::string> GetBucketRegionFromUrl(const std::optional<Url>& u);

// Where each attempt of a call goes, for a client whose endpoint is not a fixed base URL (the
// internal endpoints' client takes a configured URL or a registry instance). Asked once before
// every attempt; an error is that attempt's failure, without an answer. Safe for concurrent use.
class EndpointSource {
 public:
  virtual ~EndpointSource() = default;
  virtual cx_common::Result<Url> GetOneInstance() const = 0;
};

// What sets one kind of endpoint apart, consulted by the pipeline per request and per attempt.
// The public endpoints use the defaults; the internal endpoints' client fills its own
// (internal-trelkit: its endpoints are checked differently, it sends blanks in query values as
// "%20", its peer must not see a length it was not given, it never marks retries and returns the
// last attempt's error as it is). The signing form is the signing transport's (SigningPolicy).
struct ClientPolicy {
  // ---- where each attempt goes ----
  // Null: the operation's base URL (the client's BaseURL), which a host switch may move. Set (not
  // owned; outlives the client): asked before every attempt; base URLs and host switch unused.
  const EndpointSource* endpoints = nullptr;

  // ---- how a request is built ----
  // The request-time endpoint check; unset: the public checks (an endpoint with scheme and host,
  // not of a legacy family unless in bucket form, the metadata-search allowance).
  std::function<bool(const std::optional<Url>&)> checkURL;
  bool queryBlankAsPercent20 = false;
  // Content-Length of an XML document, and "0" for a PUT or POST without a body.
  bool inventContentLength = true;
  // A caller's User-Agent that begins with this is kept.
  std::string_view userAgentPrefix = kUserAgent;
  // Context key of the caller's extra header fields.
  std::string_view xOptionalKey = kXOptionalKey;
  // Escapes of the object key in request paths.
  HexCase keyHex = HexCase::Upper;
  // Get, Delete and AbortMultipartUpload apply the full key check (off: the narrow one, as the
  // other operations do).
  bool fullKeyCheck = true;
  // The put headers carry "Content-Length: 0" for an empty body (the public client leaves a zero
  // length out and lets the pipeline invent it).
  bool putZeroContentLength = false;

  // ---- how the attempts of a call are made ----
  // Attempts after the first carry "X-Vabo-Sdk-Retry: true".
  bool markRetries = true;
  // A call with retries that fails other than with a service error gives the RetryError of all
  // its attempts; off: the last attempt's error as it is.
  bool gatherAttemptErrors = true;
  // The explicit empty body counts as a stream: its call gets one attempt.
  bool emptyBodyIsStream = false;
  // An upload from a seekable reader is tried again from where it began (off: one attempt).
  bool replayUploads = true;

  // ---- what the endpoints answer and accept ----
  // The largest body of one upload (Put, Append); a known length above it is refused unsent.
  int64_t maxSingleUpload = int64_t{5} << 30;
  // An append's "x-vabo-content-sha1" is the SHA-1 of the bytes sent (off: their MD5, which is
  // what the public endpoints put there).
  bool appendSha1 = false;
  // The root of a completion's answer. Lenient: an answer that does not decode is read another
  // way, and a 200 without ETag quotes the body in its error; strict: a decoding error is the
  // call's error, and the error of a 200 without ETag is the bare text.
  std::string_view completeRoot = "CompleteMultipartUploadResult";
  bool completeLenient = true;
};

// The HTTP client a Client sends through: a transport (shared, safe for concurrent use) and the
// per-request settings. `FollowRedirects` unset means no redirect policy was chosen; NewClient
// then sets one that never follows, so a 3xx comes back as the call's answer.
struct HttpClient {
  fennic::TransportPtr Transport;
  std::optional<bool> FollowRedirects;
  int MaxRedirects = 10;
  fennic::Timeouts Timeouts;
};

// Option records name their wire fields themselves (there is no reflection to read tags).
class QueryValues {
 public:
  void Add(std::string name, std::string value) { m_[std::move(name)].push_back(std::move(value)); }
  bool empty() const { return m_.empty(); }
  // Sorted by name, form-query encoded, joined by "&".
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>> m_;
};
class QueryOptions {
 public:
  virtual ~QueryOptions() = default;
  virtual cx_common::Status EncodeQuery(QueryValues& out) const = 0;
};
class HeaderOptions {
 public:
  virtual ~HeaderOptions() = default;
  virtual cx_common::Status EncodeHeaders(fennic::Headers& out) const = 0;
};
// Helpers for option records: `omitempty` leaves an empty value out; header names are written in
// canonical form; a header set (extra headers, user metadata) goes in under its own names.
void AddQueryField(QueryValues& out, std::string name, std::string value, bool omitempty);
void AddHeaderField(fennic::Headers& out, std::string_view name, std::string value, bool omitempty);
void AddHeaderSet(fennic::Headers& out, const fennic::Headers& set);

// A record sent as an XML document, and one filled from an XML answer.
class XmlBody {
 public:
  virtual ~XmlBody() = default;
  virtual cx_common::Result<std::string> MarshalXml() const = 0;
};
class XmlResult {
 public:
  virtual ~XmlResult() = default;
  // Not called for an empty body.
  virtual cx_common::Status UnmarshalXml(std::string_view body) = 0;
};
// A sink for the raw answer body.
class ResultWriter {
 public:
  virtual ~ResultWriter() = default;
  virtual cx_common::Status Write(std::string_view data) = 0;
};

// The explicit empty body: sent as no body at all.
struct NoBody {};
using RequestBody = std::variant<std::monostate, NoBody, fennic::BodyReaderPtr, const XmlBody*>;
using ResultTarget = std::variant<std::monostate, ResultWriter*, XmlResult*>;

// The description of one call. Pointers are borrowed for the call's duration.
struct sendOptions {
  std::optional<Url> baseURL;
  std::string uri;  // path and fixed query, encoded, relative to baseURL
  std::string method;
  RequestBody body;
  const QueryOptions* optQuery = nullptr;
  const HeaderOptions* optHeader = nullptr;
  ResultTarget result;
  bool disableCloseBody = false;
  bool isRetry = false;
};

// The records of the object and multipart operations (trelkit/object.h, trelkit/multipart.h).
struct BucketGetOptions;
struct BucketGetResult;
struct ObjectGetOptions;
struct ObjectHeadOptions;
struct ObjectPutOptions;
struct ObjectDeleteOptions;
struct InitiateMultipartUploadOptions;
struct InitiateMultipartUploadResult;
struct ObjectUploadPartOptions;
struct ObjectListPartsOptions;
struct ObjectListPartsResult;
struct CompleteMultipartUploadOptions;
struct CompleteMultipartUploadResult;
struct AbortMultipartUploadOptions;
struct ObjectListUploadsOptions;
struct ObjectListUploadsResult;
// Select and its event stream (trelkit/select.h).
struct ObjectSelectOptions;
struct SelectStreamSettings;
class ObjectSelectResponse;
struct PresignOptions;
struct ObjectPutFromURLOptions;
// The object extras (trelkit/object_ext.h, trelkit/extended.h) and the batch jobs (trelkit/batch.h).
struct ObjectCopyOptions;
struct ObjectCopyResult;
struct ObjectCopyPartOptions;
struct CopyPartResult;
struct MultiCopyOptions;
struct ObjectRestoreOptions;
struct ObjectDeleteMultiOptions;
struct ObjectDeleteMultiResult;
struct ObjectPutTaggingOptions;
struct ObjectGetTaggingOptions;
struct ObjectGetTaggingResult;
struct PutFetchTaskOptions;
struct PutFetchTaskResult;
struct GetFetchTaskResult;
struct ObjectPutSymlinkOptions;
struct ObjectGetSymlinkOptions;
struct ObjectOptionsOptions;
struct ObjectPutACLOptions;
struct ACLXml;
// One option value of GetTagging and DeleteTagging: a version id, or extra headers.
using TaggingOption = std::variant<std::string, const ObjectGetTaggingOptions*>;
struct BatchRequestHeaders;
struct BatchCreateJobOptions;
struct BatchCreateJobResult;
struct BatchDescribeJobResult;
struct BatchListJobsOptions;
struct BatchListJobsResult;
struct BatchUpdatePriorityOptions;
struct BatchUpdatePriorityResult;
struct BatchUpdateStatusOptions;
struct BatchUpdateStatusResult;
// The records of the image operations (trelkit/ximo_image.h).
struct AIBodyRecognitionOptions;
struct AIBodyRecognitionResult;
struct AIEnhanceImageOptions;
struct AIGameRecOptions;
struct AIGameRecResult;
struct AIImageColoringOptions;
struct AIImageCropOptions;
struct AILicenseRecOptions;
struct AILicenseRecResult;
struct AIObjectDetectOptions;
struct AIObjectDetectResult;
struct AIPicMattingOptions;
struct AIPortraitMattingOptions;
struct AIRecognitionOptions;
struct AIRecognitionResult;
struct AISuperResolutionOptions;
struct AddStyleOptions;
struct AssessQualityResults;
struct AutoTranslationBlockOptions;
struct AutoTranslationBlockResults;
struct DeleteStyleOptions;
struct DescribePosterproductionTemplateOptions;
struct DescribeXimoBucketsOptions;
struct DetectCarResult;
struct DetectFaceOptions;
struct DetectFaceResult;
struct FaceEffectOptions;
struct FaceEffectResult;
struct GenerateQRcodeOptions;
struct GenerateQRcodeResult;
struct GetActionSequenceResult;
struct GetGuetzliResult;
struct GetLiveCodeResult;
struct GetQRcodeResult;
struct GetQRcodeResultV2;
struct GetStyleOptions;
struct GetStyleResult;
struct GoodsMattingptions;
struct HotLinkOptions;
struct HotLinkResult;
struct IdCardOCROptions;
struct IdCardOCRResult;
struct ImageProcessHeader;
struct ImageProcessResult;
struct ImageProcessWithHeader;
struct ImageQualityOptions;
struct ImageQualityResult;
struct ImageRepairOptions;
struct ImageSlimOptions;
struct ImageSlimResult;
struct LivenessRecognitionOptions;
struct LivenessRecognitionResult;
struct OcrRecognitionOptions;
struct OcrRecognitionResult;
struct OriginProtectResult;
struct PetDetectOption;
struct PetDetectResult;
struct PetEffectResult;
struct PicOperations;
struct PicTagResult;
struct PosterproductionTemplateOptions;
struct PosterproductionTemplateResult;
struct PosterproductionTemplateResults;
struct RecognizeLogoOptions;
struct RecognizeLogoResults;
struct XimoBucketsResult;
struct XimoServiceResult;
struct options;
// The records of content auditing (trelkit/ximo_audit.h).
struct BatchImageAuditingJobResult;
struct BatchImageAuditingOptions;
struct GetAudioAuditingJobResult;
struct GetDocumentAuditingJobResult;
struct GetImageAuditingJobResult;
struct GetTextAuditingJobResult;
struct GetVideoAuditingJobResult;
struct GetVirusDetectJobResult;
struct GetWebpageAuditingJobResult;
struct ImageRecognitionOptions;
struct ImageRecognitionResult;
struct PutAudioAuditingJobOptions;
struct PutAudioAuditingJobResult;
struct PutDocumentAuditingJobOptions;
struct PutDocumentAuditingJobResult;
struct PutTextAuditingJobOptions;
struct PutTextAuditingJobResult;
struct PutVideoAuditingJobOptions;
struct PutVideoAuditingJobResult;
struct PutVirusDetectJobOptions;
struct PutVirusDetectJobResult;
struct PutWebpageAuditingJobOptions;
struct PutWebpageAuditingJobResult;
struct ReportBadcaseOptions;
struct ReportBadcaseResult;
// The records of the media templates (trelkit/ximo_templates.h).
struct CreateMediaTemplateResult;
struct CreateMediaSnapshotTemplateOptions;
struct CreateMediaTranscodeTemplateOptions;
struct CreateMediaTranscodeProTemplateOptions;
struct CreateMediaAnimationTemplateOptions;
struct CreateMediaConcatTemplateOptions;
struct CreateMediaVideoProcessTemplateOptions;
struct CreateMediaVideoMontageTemplateOptions;
struct CreateMediaVoiceSeparateTemplateOptions;
struct CreateMediaSuperResolutionTemplateOptions;
struct CreateMediaPicProcessTemplateOptions;
struct CreateMediaWatermarkTemplateOptions;
struct CreateMediaTtsTemplateOptions;
struct CreateMediaSmartCoverTemplateOptions;
struct CreateMediaSpeechRecognitionTemplateOptions;
struct CreateNoiseReductionTemplateOptions;
struct CreateVideoEnhanceTemplateOptions;
struct CreateVideoTargetRecTemplateOptions;
struct CreateOCRTemplateOptions;
struct DescribeMediaTemplateOptions;
struct DescribeMediaTemplateResult;
struct DescribeTemplateOptions;
struct DescribeTemplateResult;
struct DeleteMediaTemplateResult;
struct DeleteTemplateResult;
struct MultiUploadOptions;
struct MultiDownloadOptions;
// The records of media jobs, object processing and resources, documents and files
// (trelkit/ximo_jobs.h, trelkit/ximo_objects.h, trelkit/ximo_docs.h).
struct CreateMediaJobsOptions; struct CreateMediaJobsResult; struct CreateMultiMediaJobsOptions;
struct CreateMultiMediaJobsResult; struct CreateGeneratePlayListJobOptions;
struct CreateMultiGeneratePlayListJobsOptions; struct CreatePicJobsOptions; struct CreateASRJobsOptions;
struct CreateASRJobsResult; struct DescribeMediaProcessJobResult; struct DescribeMutilMediaProcessJobResult;
struct DescribeMutilASRJobResult; struct DescribeMediaJobsOptions; struct DescribeMediaJobsResult;
struct CreateInventoryTriggerJobOptions; struct CreateInventoryTriggerJobResult;
struct DescribeInventoryTriggerJobResult; struct DescribeInventoryTriggerJobsOptions;
struct DescribeInventoryTriggerJobsResult; struct GenerateMediaInfoOptions; struct GetMediaInfoResult;
struct GetAVInfoResult; struct PostSnapshotOptions; struct PostSnapshotResult; struct GetSnapshotOptions;
struct GetPrivateM3U8Options; struct ModifyM3U8TokenOptions; struct VaboImageInspectOptions;
struct VaboImageInspectProcessResult; struct AddImageOptions; struct ImageSearchOptions; struct ImageSearchResult;
struct DelImageOptions; struct CreateImageSearchBucketOptions; struct PlayKeyResult; struct UpdateMediaPlayKeyOptions;
struct GetDnaDbOptions; struct GetDnaDbResult; struct GetDnaDbFilesOptions; struct GetDnaDbFilesResult;
struct CreateAsrVocabularyTableOptions; struct CreateAsrVocabularyTableResult; struct UpdateAsrVocabularyTableOptions;
struct DescribeAsrVocabularyTableResult; struct DescribeAsrVocabularyTablesOptions;
struct DescribeAsrVocabularyTablesResult; struct CreateDocProcessJobsOptions; struct CreateDocProcessJobsResult;
struct DescribeDocProcessJobResult; struct DescribeDocProcessJobsOptions; struct DescribeDocProcessJobsResult;
struct DescribeDocProcessQueuesOptions; struct DescribeDocProcessQueuesResult; struct UpdateDocProcessQueueOptions;
struct UpdateDocProcessQueueResult; struct DescribeDocProcessBucketsOptions; struct DescribeDocProcessBucketsResult;
struct CreateDocProcessBucketOptions; struct CreateDocProcessBucketResult; struct DocPreviewOptions;
struct DocPreviewHTMLOptions; struct XimoDocCompareOptions; struct XimoDocCompareReply; struct FileProcessJobOptions;
struct FileProcessJobResult; struct GetFileHashOptions; struct GetFileHashResult; struct ZipPreviewResult;
// Records that the service names twice.
using CreateJobsOptions = CreateMediaJobsOptions; using CreateAIJobsOptions = CreateMediaJobsOptions;
using CreateAIJobsResult = CreateMediaJobsResult; using CreateJobsResult = CreateMediaJobsResult;
using CreatePicJobsResult = CreateMediaJobsResult; using DescribeAIJobResult = DescribeMediaProcessJobResult;
using DescribePicProcessJobResult = DescribeMediaProcessJobResult;
using DescribeJobsOptions = DescribeMediaJobsOptions; using DescribeJobsResult = DescribeMediaJobsResult;
using GenerateAVInfoOptions = GenerateMediaInfoOptions;
using UpdateAsrVocabularyTableResult = CreateAsrVocabularyTableResult;

// Bucket configuration sub-resources and object retention (bucket_config.h).
struct BucketPutCORSOptions; struct BucketGetCORSResult; struct BucketPutDomainOptions; struct BucketGetDomainResult;
struct BucketGetDomainOptions; struct BucketDeleteDomainOptions; struct BucketPutDomainCertificateOptions;
struct BucketGetDomainCertificateOptions; struct BucketDeleteDomainCertificateOptions; struct BucketGetDomainCertificateResult;
struct BucketPutEncryptionOptions; struct BucketGetEncryptionResult; struct BucketPutIntelligentTieringOptions;
struct BucketGetIntelligentTieringResult; struct BucketGetIntelligentTieringOptions; struct ListIntelligentTieringConfigurations;
struct BucketPutInventoryOptions; struct BucketGetInventoryResult; struct BucketPostInventoryOptions;
struct ListBucketInventoryConfigResult; struct BucketPutLifecycleOptions; struct BucketGetLifecycleResult;
struct BucketGetLifecycleOptions; struct BucketDeleteLifecycleOptions; struct BucketPutLoggingOptions; struct BucketGetLoggingResult;
struct BucketPutObjectLockOptions; struct BucketGetObjectLockResult; struct ObjectPutRetentionOptions;
struct ObjectGetRetentionResult; struct ObjectGetRetentionOptions; struct BucketPutOriginOptions; struct BucketGetOriginResult;
struct BucketPutPolicyOptions; struct BucketGetPolicyResult; struct BucketPutRefererOptions; struct BucketGetRefererResult;
struct PutBucketReplicationOptions; struct GetBucketReplicationResult; struct BucketPutTaggingOptions;
struct BucketGetTaggingResult; struct BucketPutVersionOptions; struct BucketGetVersionResult; struct BucketPutWebsiteOptions;
struct BucketGetWebsiteResult;
// Bucket basics and GetMeta (bucket_ext.h); the service listing (service.h).
struct BucketPutOptions; struct BucketDeleteOptions; struct BucketHeadOptions; struct BucketGetObjectVersionsOptions;
struct BucketGetObjectVersionsResult; struct ListMultipartUploadsOptions; struct ListMultipartUploadsResult;
struct BucketGetLocationResult; struct BucketPutAccelerateOptions; struct BucketGetAccelerateResult; struct ACLXml;
struct BucketPutACLOptions; struct BucketGetMetadataResult; struct ServiceGetOptions; struct ServiceGetResult;
template <class R>
using ConfigRead = cx_common::Result<Reply<R>>;
using ConfigDone = cx_common::Result<ResponsePtr>;

class Client;
// The facades: the one shared service record seen as each group of operations. Options given by
// pointer may be null ("none"); they are only read.
struct ServiceService {
  Client* client = nullptr;

  // The buckets of the account, one page (service.h).
  ConfigRead<ServiceGetResult> Get(const cx_common::ContextPtr& ctx, const ServiceGetOptions* opt = nullptr) const;
};
struct BucketService {
  Client* client = nullptr;

  // One page of the listing; the caller pages with Marker and NextMarker.
  cx_common::Result<Reply<BucketGetResult>> Get(const cx_common::ContextPtr& ctx, const BucketGetOptions* opt = nullptr) const;

  // Configuration sub-resources (bucket_config.h): reads give the document, writes send it,
  // removals drop it. Options are only read.
  ConfigRead<BucketGetCORSResult> GetCORS(const cx_common::ContextPtr& ctx) const;
  ConfigDone PutCORS(const cx_common::ContextPtr& ctx, const BucketPutCORSOptions* opt) const;
  ConfigDone DeleteCORS(const cx_common::ContextPtr& ctx) const;
  ConfigDone PutDomain(const cx_common::ContextPtr& ctx, const BucketPutDomainOptions* opt) const;
  ConfigRead<BucketGetDomainResult> GetDomain(const cx_common::ContextPtr& ctx, const BucketGetDomainOptions* opt = nullptr) const;
  ConfigDone DeleteDomain(const cx_common::ContextPtr& ctx, const BucketDeleteDomainOptions* opt = nullptr) const;
  ConfigDone PutDomainCertificate(const cx_common::ContextPtr& ctx, const BucketPutDomainCertificateOptions* opt) const;
  ConfigRead<BucketGetDomainCertificateResult> GetDomainCertificate(const cx_common::ContextPtr& ctx, const BucketGetDomainCertificateOptions* opt) const;
  ConfigDone DeleteDomainCertificate(const cx_common::ContextPtr& ctx, const BucketDeleteDomainCertificateOptions* opt) const;
  ConfigDone PutEncryption(const cx_common::ContextPtr& ctx, const BucketPutEncryptionOptions* opt) const;
  ConfigRead<BucketGetEncryptionResult> GetEncryption(const cx_common::ContextPtr& ctx) const;
  ConfigDone DeleteEncryption(const cx_common::ContextPtr& ctx) const;
  ConfigDone PutIntelligentTiering(const cx_common::ContextPtr& ctx, const BucketPutIntelligentTieringOptions* opt) const;
  ConfigRead<BucketGetIntelligentTieringResult> GetIntelligentTiering(const cx_common::ContextPtr& ctx, const BucketGetIntelligentTieringOptions* opt = nullptr) const;
  ConfigDone PutIntelligentTieringV2(const cx_common::ContextPtr& ctx, const BucketPutIntelligentTieringOptions* opt) const;
  ConfigRead<BucketGetIntelligentTieringResult> GetIntelligentTieringV2(const cx_common::ContextPtr& ctx, std::string_view id, const BucketGetIntelligentTieringOptions* opt = nullptr) const;
  ConfigRead<ListIntelligentTieringConfigurations> ListIntelligentTiering(const cx_common::ContextPtr& ctx) const;
  ConfigDone DeleteIntelligentTiering(const cx_common::ContextPtr& ctx, std::string_view id) const;
  ConfigDone PutInventory(const cx_common::ContextPtr& ctx, std::string_view id, const BucketPutInventoryOptions* opt) const;
  ConfigRead<BucketGetInventoryResult> GetInventory(const cx_common::ContextPtr& ctx, std::string_view id) const;
  ConfigDone DeleteInventory(const cx_common::ContextPtr& ctx, std::string_view id) const;
  // One page; the next one is asked with the page's NextContinuationToken.
  ConfigRead<ListBucketInventoryConfigResult> ListInventoryConfigurations(const cx_common::ContextPtr& ctx, std::string_view token = {}) const;
  ConfigDone PostInventory(const cx_common::ContextPtr& ctx, std::string_view id, const BucketPostInventoryOptions* opt) const;
  ConfigRead<BucketGetLifecycleResult> GetLifecycle(const cx_common::ContextPtr& ctx, const BucketGetLifecycleOptions* opt = nullptr) const;
  ConfigDone PutLifecycle(const cx_common::ContextPtr& ctx, const BucketPutLifecycleOptions* opt) const;
  ConfigDone DeleteLifecycle(const cx_common::ContextPtr& ctx, const BucketDeleteLifecycleOptions* opt = nullptr) const;
  ConfigDone PutLogging(const cx_common::ContextPtr& ctx, const BucketPutLoggingOptions* opt) const;
  ConfigRead<BucketGetLoggingResult> GetLogging(const cx_common::ContextPtr& ctx) const;
  ConfigDone PutObjectLockConfiguration(const cx_common::ContextPtr& ctx, const BucketPutObjectLockOptions* opt) const;
  ConfigRead<BucketGetObjectLockResult> GetObjectLockConfiguration(const cx_common::ContextPtr& ctx) const;
  ConfigDone PutOrigin(const cx_common::ContextPtr& ctx, const BucketPutOriginOptions* opt) const;
  ConfigRead<BucketGetOriginResult> GetOrigin(const cx_common::ContextPtr& ctx) const;
  ConfigDone DeleteOrigin(const cx_common::ContextPtr& ctx) const;
  ConfigDone PutPolicy(const cx_common::ContextPtr& ctx, const BucketPutPolicyOptions* opt) const;  // one attempt
  ConfigRead<BucketGetPolicyResult> GetPolicy(const cx_common::ContextPtr& ctx) const;
  ConfigDone DeletePolicy(const cx_common::ContextPtr& ctx) const;
  ConfigDone PutReferer(const cx_common::ContextPtr& ctx, const BucketPutRefererOptions* opt) const;
  ConfigRead<BucketGetRefererResult> GetReferer(const cx_common::ContextPtr& ctx) const;
  ConfigDone DeleteReferer(const cx_common::ContextPtr& ctx) const;  // a PUT without a body
  ConfigDone PutBucketReplication(const cx_common::ContextPtr& ctx, const PutBucketReplicationOptions* opt) const;
  ConfigRead<GetBucketReplicationResult> GetBucketReplication(const cx_common::ContextPtr& ctx) const;
  ConfigDone DeleteBucketReplication(const cx_common::ContextPtr& ctx) const;
  ConfigRead<BucketGetTaggingResult> GetTagging(const cx_common::ContextPtr& ctx) const;
  ConfigDone PutTagging(const cx_common::ContextPtr& ctx, const BucketPutTaggingOptions* opt) const;
  ConfigDone DeleteTagging(const cx_common::ContextPtr& ctx) const;
  ConfigDone PutVersioning(const cx_common::ContextPtr& ctx, const BucketPutVersionOptions* opt) const;
  ConfigRead<BucketGetVersionResult> GetVersioning(const cx_common::ContextPtr& ctx) const;
  ConfigDone PutWebsite(const cx_common::ContextPtr& ctx, const BucketPutWebsiteOptions* opt) const;
  ConfigRead<BucketGetWebsiteResult> GetWebsite(const cx_common::ContextPtr& ctx) const;
  ConfigDone DeleteWebsite(const cx_common::ContextPtr& ctx) const;

  // Bucket basics (bucket_ext.h). IsExist: false without error only when the service says 404.
  ConfigDone Put(const cx_common::ContextPtr& ctx, const BucketPutOptions* opt = nullptr) const;
  ConfigDone Delete(const cx_common::ContextPtr& ctx, const BucketDeleteOptions* opt = nullptr) const;
  ConfigDone Head(const cx_common::ContextPtr& ctx, const BucketHeadOptions* opt = nullptr) const;
  cx_common::Result<bool> IsExist(const cx_common::ContextPtr& ctx) const;
  ConfigRead<BucketGetObjectVersionsResult> GetObjectVersions(const cx_common::ContextPtr& ctx, const BucketGetObjectVersionsOptions* opt = nullptr) const;
  ConfigRead<ListMultipartUploadsResult> ListMultipartUploads(const cx_common::ContextPtr& ctx, const ListMultipartUploadsOptions* opt = nullptr) const;
  ConfigRead<BucketGetLocationResult> GetLocation(const cx_common::ContextPtr& ctx) const;
  ConfigDone PutAccelerate(const cx_common::ContextPtr& ctx, const BucketPutAccelerateOptions* opt) const;
  ConfigRead<BucketGetAccelerateResult> GetAccelerate(const cx_common::ContextPtr& ctx) const;
  // The answer's ACL headers completed from the document.
  ConfigRead<ACLXml> GetACL(const cx_common::ContextPtr& ctx) const;
  ConfigDone PutACL(const cx_common::ContextPtr& ctx, const BucketPutACLOptions* opt) const;
  // A custom-domain BucketURL needs the bucket's "<name>-<digits>" name.
  ConfigRead<BucketGetMetadataResult> GetMeta(const cx_common::ContextPtr& ctx, std::string_view bucket = {}) const;
};
struct ObjectService {
  Client* client = nullptr;

  // On success the body is left open for the caller (resp->Body). At most one version id.
  cx_common::Result<ResponsePtr> Get(const cx_common::ContextPtr& ctx, std::string_view name, const ObjectGetOptions* opt = nullptr,
                 const std::vector<std::string>& id = {}) const;
  cx_common::Result<ResponsePtr> Head(const cx_common::ContextPtr& ctx, std::string_view name, const ObjectHeadOptions* opt = nullptr,
                  const std::vector<std::string>& id = {}) const;
  // Sends the reader from its current position; a seekable reader is retried from there.
  cx_common::Result<ResponsePtr> Put(const cx_common::ContextPtr& ctx, std::string_view name, fennic::BodyReaderPtr r,
                 const ObjectPutOptions* opt = nullptr) const;
  // Only the first options record is used.
  cx_common::Result<ResponsePtr> Delete(const cx_common::ContextPtr& ctx, std::string_view name,
                    const std::vector<const ObjectDeleteOptions*>& opt = {}) const;

  cx_common::Result<Reply<InitiateMultipartUploadResult>> InitiateMultipartUpload(
      const cx_common::ContextPtr& ctx, std::string_view name, const InitiateMultipartUploadOptions* opt = nullptr) const;
  // The part's ETag is the answer's "ETag" field. `r` null or EmptyBody(): an empty part.
  cx_common::Result<ResponsePtr> UploadPart(const cx_common::ContextPtr& ctx, std::string_view name, std::string_view uploadID,
                        int partNumber, fennic::BodyReaderPtr r, const ObjectUploadPartOptions* opt = nullptr) const;
  cx_common::Result<Reply<ObjectListPartsResult>> ListParts(const cx_common::ContextPtr& ctx, std::string_view name,
                                              std::string_view uploadID,
                                              const ObjectListPartsOptions* opt = nullptr) const;
  cx_common::Result<Reply<CompleteMultipartUploadResult>> CompleteMultipartUpload(const cx_common::ContextPtr& ctx,
                                                                    std::string_view name, std::string_view uploadID,
                                                                    const CompleteMultipartUploadOptions* opt) const;
  cx_common::Result<ResponsePtr> AbortMultipartUpload(const cx_common::ContextPtr& ctx, std::string_view name, std::string_view uploadID,
                                  const AbortMultipartUploadOptions* opt = nullptr) const;
  // One page of the bucket's unfinished multipart uploads; the caller pages with the key and
  // upload-id markers.
  cx_common::Result<Reply<ObjectListUploadsResult>> ListUploads(const cx_common::ContextPtr& ctx,
                                                                const ObjectListUploadsOptions* opt = nullptr) const;
  // A query over the object: the answer's event stream as a byte stream of its records (one
  // attempt; no stream on an error). Settings null: the defaults.
  cx_common::Result<std::shared_ptr<ObjectSelectResponse>> Select(const cx_common::ContextPtr& ctx, std::string_view name,
                                                                  const ObjectSelectOptions& opt,
                                                                  const SelectStreamSettings* settings = nullptr) const;
  // The records into the file at `path` (created 0664, or replaced); the stream, drained and
  // closed, into `stream` whenever one was made.
  cx_common::Status SelectToFile(const cx_common::ContextPtr& ctx, std::string_view name, const std::string& path,
                                 const ObjectSelectOptions& opt, std::shared_ptr<ObjectSelectResponse>* stream = nullptr,
                                 const SelectStreamSettings* settings = nullptr) const;

  // Signed URLs, signatures and object URLs, built without sending (trelkit/presign.h).
  cx_common::Result<std::string> GetPresignedURL(const cx_common::ContextPtr& ctx, std::string_view method,
                                                 std::string_view name, std::string_view ak, std::string_view sk,
                                                 std::chrono::seconds expired, const PresignOptions& opt,
                                                 bool signHost = true) const;
  cx_common::Result<std::string> GetPresignedURL2(const cx_common::ContextPtr& ctx, std::string_view method,
                                                  std::string_view name, std::chrono::seconds expired,
                                                  const PresignOptions& opt, bool signHost = true) const;
  cx_common::Result<std::string> GetPresignedURL3(const cx_common::ContextPtr& ctx, std::string_view method,
                                                  std::string_view name, std::chrono::seconds expired,
                                                  const PresignOptions& opt, bool signHost = true) const;
  // Empty on any failure.
  std::string GetSignature(const cx_common::ContextPtr& ctx, std::string_view method, std::string_view name,
                           std::string_view ak, std::string_view sk, std::chrono::seconds expired,
                           const PresignOptions& opt, bool signHost = true) const;
  std::string GetObjectURL(std::string_view name) const;
  // What `downloadURL` (http or https) serves, into the object `name` as a multipart upload
  // (trelkit/fromurl.h).
  cx_common::Result<Reply<CompleteMultipartUploadResult>> PutFromURL(const cx_common::ContextPtr& ctx,
                                                                     std::string_view name,
                                                                     std::string_view downloadURL,
                                                                     const ObjectPutFromURLOptions* opt = nullptr) const;

  // ---- extras (object_ext.cpp); `id`: at most one version id ----
  // `sourceURL` is "<source host>/<source key>", without a scheme. The caller's records are only read.
  cx_common::Result<Reply<ObjectCopyResult>> Copy(const cx_common::ContextPtr& ctx, std::string_view name,
                                                  std::string_view sourceURL, const ObjectCopyOptions* opt = nullptr,
                                                  const std::vector<std::string>& id = {}) const;
  // Copies the source (or its "x-vabo-copy-source-range") as part `partNumber` of an upload.
  cx_common::Result<Reply<CopyPartResult>> CopyPart(const cx_common::ContextPtr& ctx, std::string_view name,
                                                    std::string_view uploadID, int partNumber,
                                                    const ObjectCopyPartOptions* opt, std::string_view sourceURL,
                                                    const std::vector<std::string>& id = {}) const;
  // A copy of any size (trelkit/multicopy.h): one Copy up to 5 GiB, above that part by part from
  // ranges of the source, then completed (aborted when completing fails; a failed part leaves it open).
  cx_common::Result<Reply<ObjectCopyResult>> MultiCopy(const cx_common::ContextPtr& ctx, std::string_view name,
                                                       std::string_view sourceURL, const MultiCopyOptions* opt = nullptr,
                                                       const std::vector<std::string>& id = {}) const;
  // The signed HEAD of a copy source (its size) on the source's host, with BucketURL's scheme.
  cx_common::Result<ResponsePtr> innerHead(const cx_common::ContextPtr& ctx, std::string_view sourceURL,
                                           const std::vector<std::string>& id = {}) const;
  // Appends at `position`; the result is the next position. A failed call's answer (FailedResponse)
  // tells the position the service has.
  cx_common::Result<Reply<int64_t>> Append(const cx_common::ContextPtr& ctx, std::string_view name, int64_t position,
                                           fennic::BodyReaderPtr r, const ObjectPutOptions* opt = nullptr) const;
  cx_common::Result<ResponsePtr> PostRestore(const cx_common::ContextPtr& ctx, std::string_view name,
                                             const ObjectRestoreOptions* opt, const std::vector<std::string>& id = {}) const;
  cx_common::Result<Reply<ObjectDeleteMultiResult>> DeleteMulti(const cx_common::ContextPtr& ctx,
                                                                const ObjectDeleteMultiOptions* opt) const;
  cx_common::Result<ResponsePtr> PutTagging(const cx_common::ContextPtr& ctx, std::string_view name,
                                            const ObjectPutTaggingOptions* opt, const std::vector<std::string>& id = {}) const;
  // At most 2 option values.
  cx_common::Result<Reply<ObjectGetTaggingResult>> GetTagging(const cx_common::ContextPtr& ctx, std::string_view name,
                                                              const std::vector<TaggingOption>& opt = {}) const;
  cx_common::Result<ResponsePtr> DeleteTagging(const cx_common::ContextPtr& ctx, std::string_view name,
                                               const std::vector<TaggingOption>& opt = {}) const;
  cx_common::Result<Reply<PutFetchTaskResult>> PutFetchTask(const cx_common::ContextPtr& ctx, std::string_view bucket,
                                                            const PutFetchTaskOptions* opt = nullptr) const;
  cx_common::Result<Reply<GetFetchTaskResult>> GetFetchTask(const cx_common::ContextPtr& ctx, std::string_view bucket,
                                                            std::string_view taskid) const;
  cx_common::Result<ResponsePtr> PutSymlink(const cx_common::ContextPtr& ctx, std::string_view name,
                                            const ObjectPutSymlinkOptions* opt) const;
  // The link's target as the answer gives it.
  cx_common::Result<Reply<std::string>> GetSymlink(const cx_common::ContextPtr& ctx, std::string_view name,
                                                   const ObjectGetSymlinkOptions* opt = nullptr) const;
  cx_common::Result<Reply<ACLXml>> GetACL(const cx_common::ContextPtr& ctx, std::string_view name,
                                          const std::vector<std::string>& id = {}) const;
  cx_common::Result<ResponsePtr> PutACL(const cx_common::ContextPtr& ctx, std::string_view name,
                                        const ObjectPutACLOptions* opt, const std::vector<std::string>& id = {}) const;
  // A missing object is false without an error.
  cx_common::Result<Reply<bool>> IsExist(const cx_common::ContextPtr& ctx, std::string_view name,
                                         const std::vector<std::string>& id = {}) const;
  cx_common::Result<ResponsePtr> Options(const cx_common::ContextPtr& ctx, std::string_view name,
                                         const ObjectOptionsOptions* opt) const;

  // An object's retention (bucket_config.h).
  cx_common::Result<Reply<ObjectGetRetentionResult>> GetRetention(const cx_common::ContextPtr& ctx, std::string_view key,
                                                                  const ObjectGetRetentionOptions* opt = nullptr) const;
  cx_common::Result<ResponsePtr> PutRetention(const cx_common::ContextPtr& ctx, std::string_view key,
                                              const ObjectPutRetentionOptions* opt) const;

  // ---- whole files (trelkit/upload.h) ----
  // A file in parts sent by a pool of workers (one put for at most one part), resuming an
  // unfinished upload of the key with CheckPoint, the stored object's CRC-64 compared with the
  // file's. A failed part leaves the upload open for a later resume.
  cx_common::Result<Reply<CompleteMultipartUploadResult>> Upload(const cx_common::ContextPtr& ctx, std::string_view name,
                                                                 const std::string& filePath,
                                                                 const MultiUploadOptions* opt = nullptr) const;
  cx_common::Result<Reply<CompleteMultipartUploadResult>> MultiUpload(const cx_common::ContextPtr& ctx, std::string_view name,
                                                                      const std::string& filePath,
                                                                      const MultiUploadOptions* opt = nullptr) const;
  // Upload, with the initiate options' "Pic-Operations" field sent with the completion as well.
  cx_common::Result<Reply<CompleteMultipartUploadResult>> UploadWithPicOperations(
      const cx_common::ContextPtr& ctx, std::string_view name, const std::string& filePath,
      const MultiUploadOptions* opt = nullptr) const;
  // Up to three puts of the file, no pause between them; the caller's options are not changed.
  cx_common::Result<ResponsePtr> PutFromFile(const cx_common::ContextPtr& ctx, std::string_view name,
                                             const std::string& filePath, const ObjectPutOptions* opt = nullptr) const;
  // The object into a local file (download.h); a failed call may leave a partial file behind.
  cx_common::Result<ResponsePtr> Download(const cx_common::ContextPtr& ctx, std::string_view name, const std::string& filePath,
                                          const MultiDownloadOptions* opt = nullptr, const std::vector<std::string>& id = {}) const;
  cx_common::Result<ResponsePtr> GetToFile(const cx_common::ContextPtr& ctx, std::string_view name, const std::string& localPath,
                                           const ObjectGetOptions* opt = nullptr, const std::vector<std::string>& id = {}) const;
};
struct BatchService {
  Client* client = nullptr;

  // The batch jobs (batch.cpp): one attempt each; `headers` may be null.
  cx_common::Result<Reply<BatchCreateJobResult>> CreateJob(const cx_common::ContextPtr& ctx, const BatchCreateJobOptions* opt,
                                                           const BatchRequestHeaders* headers = nullptr) const;
  cx_common::Result<Reply<BatchDescribeJobResult>> DescribeJob(const cx_common::ContextPtr& ctx, std::string_view id,
                                                               const BatchRequestHeaders* headers = nullptr) const;
  cx_common::Result<Reply<BatchListJobsResult>> ListJobs(const cx_common::ContextPtr& ctx, const BatchListJobsOptions* opt,
                                                         const BatchRequestHeaders* headers = nullptr) const;
  cx_common::Result<Reply<BatchUpdatePriorityResult>> UpdateJobPriority(const cx_common::ContextPtr& ctx,
                                                                        const BatchUpdatePriorityOptions& opt,
                                                                        const BatchRequestHeaders* headers = nullptr) const;
  cx_common::Result<Reply<BatchUpdateStatusResult>> UpdateJobStatus(const cx_common::ContextPtr& ctx,
                                                                    const BatchUpdateStatusOptions& opt,
                                                                    const BatchRequestHeaders* headers = nullptr) const;
  cx_common::Result<ResponsePtr> DeleteJob(const cx_common::ContextPtr& ctx, std::string_view id,
                                           const BatchRequestHeaders* headers = nullptr) const;
};
// The records of queues, bucket registrations and workflows (trelkit/ximo_workflow.h) and of the
// metadata search (trelkit/orvenna.h).
struct CreateAIProcessBucketOptions; struct CreateAIProcessBucketResult; struct CreateASRProcessBucketOptions;
struct CreateASRProcessBucketResult; struct CreateFileProcessBucketOptions; struct CreateFileProcessBucketResult;
struct CreateMediaProcessBucketOptions; struct CreateMediaProcessBucketResult; struct CreateMediaWorkflowOptions;
struct CreateMediaWorkflowResult; struct CreatePicProcessBucketOptions; struct CreatePicProcessBucketResult;
struct DeleteMediaWorkflowResult; struct DescribeAIProcessBucketsOptions; struct DescribeAIProcessBucketsResult;
struct DescribeASRProcessBucketsOptions; struct DescribeASRProcessBucketsResult;
struct DescribeFielProcessQueuesOptions; struct DescribeFileProcessBucketsOptions;
struct DescribeFileProcessBucketsResult; struct DescribeFileProcessQueuesResult;
struct DescribeMediaProcessBucketsOptions; struct DescribeMediaProcessBucketsResult;
struct DescribeMediaProcessQueuesOptions; struct DescribeMediaProcessQueuesResult;
struct DescribeMediaWorkflowOptions; struct DescribeMediaWorkflowResult; struct DescribePicProcessBucketsOptions;
struct DescribePicProcessBucketsResult; struct DescribePicProcessQueuesOptions;
struct DescribePicProcessQueuesResult; struct DescribeWorkflowExecutionResult;
struct DescribeWorkflowExecutionsOptions; struct DescribeWorkflowExecutionsResult; struct TriggerWorkflowOptions;
struct TriggerWorkflowResult; struct UpdateMediaProcessQueueOptions; struct UpdateMediaProcessQueueResult;
struct FaceResult; struct FileResult; struct AggregationsResult; struct ImageResult;
struct CreateDatasetBindingOptions; struct CreateDatasetBindingResult; struct CreateDatasetOptions;
struct CreateDatasetResult; struct CreateFileMetaIndexOptions; struct CreateFileMetaIndexResult;
struct DatasetFaceSearchOptions; struct DatasetFaceSearchResult; struct DatasetSimpleQueryOptions;
struct DatasetSimpleQueryResult; struct DeleteDatasetBindingOptions; struct DeleteDatasetBindingResult;
struct DeleteDatasetOptions; struct DeleteDatasetResult; struct DeleteFileMetaIndexOptions;
struct DeleteFileMetaIndexResult; struct DescribeDatasetBindingOptions; struct DescribeDatasetBindingResult;
struct DescribeDatasetBindingsOptions; struct DescribeDatasetBindingsResult; struct DescribeDatasetOptions;
struct DescribeDatasetResult; struct DescribeDatasetsOptions; struct DescribeDatasetsResult;
struct DescribeFileMetaIndexOptions; struct DescribeFileMetaIndexResult; struct SearchImageOptions;
struct SearchImageResult; struct UpdateDatasetOptions; struct UpdateDatasetResult; struct UpdateFileMetaIndexOptions;
struct UpdateFileMetaIndexResult;
struct XimoService {
  Client* client = nullptr;

  // Media templates (trelkit/ximo_templates.h): create is POST "/template", update PUT
  // "/template/" + the id with the same body; one attempt each.
  cx_common::Result<Reply<CreateMediaTemplateResult>> CreateMediaSnapshotTemplate(const cx_common::ContextPtr& ctx, const CreateMediaSnapshotTemplateOptions* opt) const;
  cx_common::Result<Reply<CreateMediaTemplateResult>> UpdateMediaSnapshotTemplate(const cx_common::ContextPtr& ctx, std::string_view id, const CreateMediaSnapshotTemplateOptions* opt) const;
  cx_common::Result<Reply<CreateMediaTemplateResult>> CreateMediaTranscodeTemplate(const cx_common::ContextPtr& ctx, const CreateMediaTranscodeTemplateOptions* opt) const;
  cx_common::Result<Reply<CreateMediaTemplateResult>> UpdateMediaTranscodeTemplate(const cx_common::ContextPtr& ctx, std::string_view id, const CreateMediaTranscodeTemplateOptions* opt) const;
  cx_common::Result<Reply<CreateMediaTemplateResult>> CreateMediaTranscodeProTemplate(const cx_common::ContextPtr& ctx, const CreateMediaTranscodeProTemplateOptions* opt) const;
  cx_common::Result<Reply<CreateMediaTemplateResult>> UpdateMediaTranscodeProTemplate(const cx_common::ContextPtr& ctx, std::string_view id, const CreateMediaTranscodeProTemplateOptions* opt) const;
  cx_common::Result<Reply<CreateMediaTemplateResult>> CreateMediaAnimationTemplate(const cx_common::ContextPtr& ctx, const CreateMediaAnimationTemplateOptions* opt) const;
  cx_common::Result<Reply<CreateMediaTemplateResult>> UpdateMediaAnimationTemplate(const cx_common::ContextPtr& ctx, std::string_view id, const CreateMediaAnimationTemplateOptions* opt) const;
  cx_common::Result<Reply<CreateMediaTemplateResult>> CreateMediaConcatTemplate(const cx_common::ContextPtr& ctx, const CreateMediaConcatTemplateOptions* opt) const;
  cx_common::Result<Reply<CreateMediaTemplateResult>> UpdateMediaConcatTemplate(const cx_common::ContextPtr& ctx, std::string_view id, const CreateMediaConcatTemplateOptions* opt) const;
  cx_common::Result<Reply<CreateMediaTemplateResult>> CreateMediaVideoProcessTemplate(const cx_common::ContextPtr& ctx, const CreateMediaVideoProcessTemplateOptions* opt) const;
  cx_common::Result<Reply<CreateMediaTemplateResult>> UpdateMediaVideoProcessTemplate(const cx_common::ContextPtr& ctx, std::string_view id, const CreateMediaVideoProcessTemplateOptions* opt) const;
  cx_common::Result<Reply<CreateMediaTemplateResult>> CreateMediaVideoMontageTemplate(const cx_common::ContextPtr& ctx, const CreateMediaVideoMontageTemplateOptions* opt) const;
  cx_common::Result<Reply<CreateMediaTemplateResult>> UpdateMediaVideoMontageTemplate(const cx_common::ContextPtr& ctx, std::string_view id, const CreateMediaVideoMontageTemplateOptions* opt) const;
  cx_common::Result<Reply<CreateMediaTemplateResult>> CreateMediaVoiceSeparateTemplate(const cx_common::ContextPtr& ctx, const CreateMediaVoiceSeparateTemplateOptions* opt) const;
  cx_common::Result<Reply<CreateMediaTemplateResult>> UpdateMediaVoiceSeparateTemplate(const cx_common::ContextPtr& ctx, std::string_view id, const CreateMediaVoiceSeparateTemplateOptions* opt) const;
  cx_common::Result<Reply<CreateMediaTemplateResult>> CreateMediaSuperResolutionTemplate(const cx_common::ContextPtr& ctx, const CreateMediaSuperResolutionTemplateOptions* opt) const;
  cx_common::Result<Reply<CreateMediaTemplateResult>> UpdateMediaSuperResolutionTemplate(const cx_common::ContextPtr& ctx, std::string_view id, const CreateMediaSuperResolutionTemplateOptions* opt) const;
  cx_common::Result<Reply<CreateMediaTemplateResult>> CreateMediaPicProcessTemplate(const cx_common::ContextPtr& ctx, const CreateMediaPicProcessTemplateOptions* opt) const;
  cx_common::Result<Reply<CreateMediaTemplateResult>> UpdateMediaPicProcessTemplate(const cx_common::ContextPtr& ctx, std::string_view id, const CreateMediaPicProcessTemplateOptions* opt) const;
  cx_common::Result<Reply<CreateMediaTemplateResult>> CreateMediaWatermarkTemplate(const cx_common::ContextPtr& ctx, const CreateMediaWatermarkTemplateOptions* opt) const;
  cx_common::Result<Reply<CreateMediaTemplateResult>> UpdateMediaWatermarkTemplate(const cx_common::ContextPtr& ctx, std::string_view id, const CreateMediaWatermarkTemplateOptions* opt) const;
  cx_common::Result<Reply<CreateMediaTemplateResult>> CreateMediaTtsTemplate(const cx_common::ContextPtr& ctx, const CreateMediaTtsTemplateOptions* opt) const;
  cx_common::Result<Reply<CreateMediaTemplateResult>> UpdateMediaTtsTemplate(const cx_common::ContextPtr& ctx, std::string_view id, const CreateMediaTtsTemplateOptions* opt) const;
  cx_common::Result<Reply<CreateMediaTemplateResult>> CreateMediaSmartCoverTemplate(const cx_common::ContextPtr& ctx, const CreateMediaSmartCoverTemplateOptions* opt) const;
  cx_common::Result<Reply<CreateMediaTemplateResult>> UpdateMediaSmartCoverTemplate(const cx_common::ContextPtr& ctx, std::string_view id, const CreateMediaSmartCoverTemplateOptions* opt) const;
  cx_common::Result<Reply<CreateMediaTemplateResult>> CreateMediaSpeechRecognitionTemplate(const cx_common::ContextPtr& ctx, const CreateMediaSpeechRecognitionTemplateOptions* opt) const;
  cx_common::Result<Reply<CreateMediaTemplateResult>> UpdateMediaSpeechRecognitionTemplate(const cx_common::ContextPtr& ctx, std::string_view id, const CreateMediaSpeechRecognitionTemplateOptions* opt) const;
  cx_common::Result<Reply<CreateMediaTemplateResult>> CreateNoiseReductionTemplate(const cx_common::ContextPtr& ctx, const CreateNoiseReductionTemplateOptions* opt) const;
  cx_common::Result<Reply<CreateMediaTemplateResult>> UpdateNoiseReductionTemplate(const cx_common::ContextPtr& ctx, std::string_view id, const CreateNoiseReductionTemplateOptions* opt) const;
  cx_common::Result<Reply<CreateMediaTemplateResult>> CreateVideoEnhanceTemplate(const cx_common::ContextPtr& ctx, const CreateVideoEnhanceTemplateOptions* opt) const;
  cx_common::Result<Reply<CreateMediaTemplateResult>> UpdateVideoEnhanceTemplate(const cx_common::ContextPtr& ctx, std::string_view id, const CreateVideoEnhanceTemplateOptions* opt) const;
  cx_common::Result<Reply<CreateMediaTemplateResult>> CreateVideoTargetRecTemplate(const cx_common::ContextPtr& ctx, const CreateVideoTargetRecTemplateOptions* opt) const;
  cx_common::Result<Reply<CreateMediaTemplateResult>> UpdateVideoTargetRecTemplate(const cx_common::ContextPtr& ctx, std::string_view id, const CreateVideoTargetRecTemplateOptions* opt) const;
  cx_common::Result<Reply<CreateMediaTemplateResult>> CreateOCRTemplate(const cx_common::ContextPtr& ctx, const CreateOCRTemplateOptions* opt) const;
  cx_common::Result<Reply<CreateMediaTemplateResult>> UpdateOCRTemplate(const cx_common::ContextPtr& ctx, std::string_view id, const CreateOCRTemplateOptions* opt) const;
  cx_common::Result<Reply<DescribeMediaTemplateResult>> DescribeMediaTemplate(const cx_common::ContextPtr& ctx, const DescribeMediaTemplateOptions* opt = nullptr) const;
  cx_common::Result<Reply<DescribeTemplateResult>> DescribeTemplate(const cx_common::ContextPtr& ctx, const DescribeTemplateOptions* opt = nullptr) const;
  cx_common::Result<Reply<DeleteMediaTemplateResult>> DeleteMediaTemplate(const cx_common::ContextPtr& ctx, std::string_view id) const;
  cx_common::Result<Reply<DeleteTemplateResult>> DeleteTemplate(const cx_common::ContextPtr& ctx, std::string_view id) const;

  // Image processing (trelkit/ximo_image.h): object calls on the bucket endpoint, bucket-level
  // settings on the data-processing endpoint; one attempt each.
  cx_common::Result<Reply<ImageProcessResult>> ImageProcessWithHeader(const cx_common::ContextPtr& ctx, std::string_view key, const ImageProcessHeader* opt) const;
  cx_common::Result<Reply<GenerateQRcodeResult>> GenerateQRcode(const cx_common::ContextPtr& ctx, const GenerateQRcodeOptions* opt) const;
  cx_common::Result<ResponsePtr> PutGuetzli(const cx_common::ContextPtr& ctx) const;
  cx_common::Result<Reply<GetGuetzliResult>> GetGuetzli(const cx_common::ContextPtr& ctx) const;
  cx_common::Result<ResponsePtr> DeleteGuetzli(const cx_common::ContextPtr& ctx) const;
  cx_common::Result<ResponsePtr> AddStyle(const cx_common::ContextPtr& ctx, const AddStyleOptions* opt) const;
  cx_common::Result<Reply<GetStyleResult>> GetStyle(const cx_common::ContextPtr& ctx, const GetStyleOptions* opt) const;
  cx_common::Result<ResponsePtr> DeleteStyle(const cx_common::ContextPtr& ctx, const DeleteStyleOptions* opt) const;
  cx_common::Result<Reply<ImageQualityResult>> ImageQuality(const cx_common::ContextPtr& ctx, std::string_view key) const;
  cx_common::Result<Reply<OcrRecognitionResult>> OcrRecognition(const cx_common::ContextPtr& ctx, std::string_view key, const OcrRecognitionOptions* opt) const;
  cx_common::Result<Reply<DetectCarResult>> DetectCar(const cx_common::ContextPtr& ctx, std::string_view key) const;
  cx_common::Result<ResponsePtr> OpenXimoService(const cx_common::ContextPtr& ctx) const;
  cx_common::Result<Reply<XimoServiceResult>> GetXimoService(const cx_common::ContextPtr& ctx) const;
  cx_common::Result<ResponsePtr> CloseXimoService(const cx_common::ContextPtr& ctx) const;
  cx_common::Result<ResponsePtr> SetHotLink(const cx_common::ContextPtr& ctx, const HotLinkOptions* opt) const;
  cx_common::Result<Reply<HotLinkResult>> GetHotLink(const cx_common::ContextPtr& ctx) const;
  cx_common::Result<ResponsePtr> OpenOriginProtect(const cx_common::ContextPtr& ctx) const;
  cx_common::Result<Reply<OriginProtectResult>> GetOriginProtect(const cx_common::ContextPtr& ctx) const;
  cx_common::Result<ResponsePtr> CloseOriginProtect(const cx_common::ContextPtr& ctx) const;
  cx_common::Result<Reply<PicTagResult>> PicTag(const cx_common::ContextPtr& ctx, std::string_view key) const;
  cx_common::Result<Reply<DetectFaceResult>> DetectFace(const cx_common::ContextPtr& ctx, std::string_view key, const DetectFaceOptions* opt) const;
  cx_common::Result<Reply<FaceEffectResult>> FaceEffect(const cx_common::ContextPtr& ctx, std::string_view key, const FaceEffectOptions* opt) const;
  cx_common::Result<Reply<PetEffectResult>> EffectPet(const cx_common::ContextPtr& ctx, std::string_view key) const;
  cx_common::Result<Reply<PetDetectResult>> DetectPet(const cx_common::ContextPtr& ctx, std::string_view key, const PetDetectOption* opt) const;
  cx_common::Result<Reply<AILicenseRecResult>> AILicenseRec(const cx_common::ContextPtr& ctx, std::string_view key, const AILicenseRecOptions* opt) const;
  cx_common::Result<Reply<AIObjectDetectResult>> AIObjectDetect(const cx_common::ContextPtr& ctx, std::string_view key, const AIObjectDetectOptions* opt) const;
  cx_common::Result<Reply<IdCardOCRResult>> IdCardOCRWhenCloud(const cx_common::ContextPtr& ctx, std::string_view key, const IdCardOCROptions* opt) const;
  cx_common::Result<Reply<GetLiveCodeResult>> GetLiveCode(const cx_common::ContextPtr& ctx) const;
  cx_common::Result<Reply<GetActionSequenceResult>> GetActionSequence(const cx_common::ContextPtr& ctx) const;
  cx_common::Result<Reply<LivenessRecognitionResult>> LivenessRecognitionWhenCloud(const cx_common::ContextPtr& ctx, std::string_view key, const LivenessRecognitionOptions* opt) const;
  cx_common::Result<ResponsePtr> GoodsMatting(const cx_common::ContextPtr& ctx, std::string_view key) const;
  cx_common::Result<ResponsePtr> GoodsMattingWithOpt(const cx_common::ContextPtr& ctx, std::string_view key, const GoodsMattingptions* opt) const;
  cx_common::Result<Reply<PosterproductionTemplateResult>> PutPosterproductionTemplate(const cx_common::ContextPtr& ctx, const PosterproductionTemplateOptions* opt) const;
  cx_common::Result<Reply<PosterproductionTemplateResult>> GetPosterproductionTemplate(const cx_common::ContextPtr& ctx, std::string_view id) const;
  cx_common::Result<Reply<PosterproductionTemplateResults>> GetPosterproductionTemplates(const cx_common::ContextPtr& ctx, const DescribePosterproductionTemplateOptions* opt) const;
  cx_common::Result<ResponsePtr> GetOriginImage(const cx_common::ContextPtr& ctx, std::string_view key) const;
  cx_common::Result<ResponsePtr> GetAIImageColoring(const cx_common::ContextPtr& ctx, std::string_view key) const;
  cx_common::Result<ResponsePtr> GetAIImageColoringV2(const cx_common::ContextPtr& ctx, std::string_view key, const AIImageColoringOptions* opt) const;
  cx_common::Result<ResponsePtr> GetAISuperResolution(const cx_common::ContextPtr& ctx, std::string_view key) const;
  cx_common::Result<ResponsePtr> GetAISuperResolutionV2(const cx_common::ContextPtr& ctx, std::string_view key, const AISuperResolutionOptions* opt) const;
  cx_common::Result<ResponsePtr> GetAIEnhanceImage(const cx_common::ContextPtr& ctx, std::string_view key) const;
  cx_common::Result<ResponsePtr> GetAIEnhanceImageV2(const cx_common::ContextPtr& ctx, std::string_view key, const AIEnhanceImageOptions* opt) const;
  cx_common::Result<ResponsePtr> GetAIImageCrop(const cx_common::ContextPtr& ctx, std::string_view key, const AIImageCropOptions* opt) const;
  cx_common::Result<ResponsePtr> GetImageRepair(const cx_common::ContextPtr& ctx, std::string_view key, const ImageRepairOptions* opt) const;
  cx_common::Result<ResponsePtr> QuvelRefresh(const cx_common::ContextPtr& ctx, std::string_view key) const;
  cx_common::Result<Reply<AIGameRecResult>> AIGameRec(const cx_common::ContextPtr& ctx, std::string_view key, const AIGameRecOptions* opt) const;
  cx_common::Result<ResponsePtr> AIPicMatting(const cx_common::ContextPtr& ctx, std::string_view key, const AIPicMattingOptions* opt) const;
  cx_common::Result<ResponsePtr> AIPortraitMatting(const cx_common::ContextPtr& ctx, std::string_view key, const AIPortraitMattingOptions* opt) const;
  cx_common::Result<Reply<AIRecognitionResult>> AIRecognition(const cx_common::ContextPtr& ctx, std::string_view key, const AIRecognitionOptions* opt) const;
  cx_common::Result<ResponsePtr> PutImageSlim(const cx_common::ContextPtr& ctx, const ImageSlimOptions* opt) const;
  cx_common::Result<Reply<ImageSlimResult>> GetImageSlim(const cx_common::ContextPtr& ctx) const;
  cx_common::Result<ResponsePtr> DeleteImageSlim(const cx_common::ContextPtr& ctx) const;
  cx_common::Result<Reply<XimoBucketsResult>> DescribeXimoBuckets(const cx_common::ContextPtr& ctx, const DescribeXimoBucketsOptions* opt) const;
  cx_common::Result<Reply<ImageProcessResult>> ImageProcess(const cx_common::ContextPtr& ctx, std::string_view key, const PicOperations* opt) const;
  cx_common::Result<Reply<ImageQualityResult>> ImageQualityWithOpt(const cx_common::ContextPtr& ctx, std::string_view key, const ImageQualityOptions& opt) const;
  cx_common::Result<Reply<AIBodyRecognitionResult>> AIBodyRecognition(const cx_common::ContextPtr& ctx, std::string_view key, const AIBodyRecognitionOptions& opt) const;
  cx_common::Result<Reply<AutoTranslationBlockResults>> GetAutoTranslationBlock(const cx_common::ContextPtr& ctx, const AutoTranslationBlockOptions* opt) const;
  cx_common::Result<Reply<RecognizeLogoResults>> GetRecognizeLogo(const cx_common::ContextPtr& ctx, std::string_view key, const RecognizeLogoOptions* opt) const;
  cx_common::Result<Reply<AssessQualityResults>> GetAssessQuality(const cx_common::ContextPtr& ctx, std::string_view key) const;
  // Uploads with processing: the stream checksummed (CRC-64 checked by the pipeline), the options copied.
  cx_common::Result<Reply<ImageProcessResult>> Put(const cx_common::ContextPtr& ctx, std::string_view key, fennic::BodyReaderPtr r, const ObjectPutOptions* opt = nullptr) const;
  cx_common::Result<Reply<ImageProcessResult>> PutFromFile(const cx_common::ContextPtr& ctx, std::string_view key, const std::string& path, const ObjectPutOptions* opt = nullptr) const;
  cx_common::Result<Reply<IdCardOCRResult>> IdCardOCRWhenUpload(const cx_common::ContextPtr& ctx, std::string_view key, const std::string& path, const IdCardOCROptions* query, const ObjectPutOptions* opt = nullptr) const;
  cx_common::Result<Reply<LivenessRecognitionResult>> LivenessRecognitionWhenUpload(const cx_common::ContextPtr& ctx, std::string_view key, const std::string& path, const LivenessRecognitionOptions* query, const ObjectPutOptions* opt = nullptr) const;
  // Processing downloads: at most one version id ("wrong params" otherwise); the body stays open.
  cx_common::Result<ResponsePtr> Get(const cx_common::ContextPtr& ctx, std::string_view key, std::string_view operation, const ObjectGetOptions* opt = nullptr, const std::vector<std::string>& versions = {}) const;
  cx_common::Result<ResponsePtr> GetToFile(const cx_common::ContextPtr& ctx, std::string_view key, const std::string& path, std::string_view operation, const ObjectGetOptions* opt = nullptr, const std::vector<std::string>& versions = {}) const;
  cx_common::Result<Reply<GetQRcodeResult>> GetQRcode(const cx_common::ContextPtr& ctx, std::string_view key, int cover, const ObjectGetOptions* opt = nullptr, const std::vector<std::string>& versions = {}) const;
  cx_common::Result<Reply<GetQRcodeResultV2>> GetQRcodeV2(const cx_common::ContextPtr& ctx, std::string_view key, int cover, const ObjectGetOptions* opt = nullptr, const std::vector<std::string>& versions = {}) const;
  cx_common::Result<Reply<GenerateQRcodeResult>> GenerateQRcodeToFile(const cx_common::ContextPtr& ctx, const std::string& path, const GenerateQRcodeOptions* opt) const;

  // Content auditing (trelkit/ximo_audit.h): one image checked on the bucket endpoint, jobs created
  // and read back by id on the data-processing endpoint; one attempt each.
  cx_common::Result<Reply<ImageRecognitionResult>> ImageRecognition(const cx_common::ContextPtr& ctx, std::string_view key, std::string_view unused = {}) const;
  cx_common::Result<Reply<ImageRecognitionResult>> ImageAuditing(const cx_common::ContextPtr& ctx, std::string_view key, const ImageRecognitionOptions* opt) const;
  cx_common::Result<Reply<BatchImageAuditingJobResult>> BatchImageAuditing(const cx_common::ContextPtr& ctx, const BatchImageAuditingOptions* opt) const;
  cx_common::Result<Reply<GetImageAuditingJobResult>> GetImageAuditingJob(const cx_common::ContextPtr& ctx, std::string_view id) const;
  cx_common::Result<Reply<PutVideoAuditingJobResult>> PutVideoAuditingJob(const cx_common::ContextPtr& ctx, const PutVideoAuditingJobOptions* opt) const;
  cx_common::Result<Reply<GetVideoAuditingJobResult>> GetVideoAuditingJob(const cx_common::ContextPtr& ctx, std::string_view id) const;
  cx_common::Result<Reply<PutVideoAuditingJobResult>> PostVideoAuditingCancelJob(const cx_common::ContextPtr& ctx, std::string_view id) const;
  cx_common::Result<Reply<PutAudioAuditingJobResult>> PutAudioAuditingJob(const cx_common::ContextPtr& ctx, const PutAudioAuditingJobOptions* opt) const;
  cx_common::Result<Reply<GetAudioAuditingJobResult>> GetAudioAuditingJob(const cx_common::ContextPtr& ctx, std::string_view id) const;
  cx_common::Result<Reply<PutTextAuditingJobResult>> PutTextAuditingJob(const cx_common::ContextPtr& ctx, const PutTextAuditingJobOptions* opt) const;
  cx_common::Result<Reply<GetTextAuditingJobResult>> GetTextAuditingJob(const cx_common::ContextPtr& ctx, std::string_view id) const;
  cx_common::Result<Reply<PutDocumentAuditingJobResult>> PutDocumentAuditingJob(const cx_common::ContextPtr& ctx, const PutDocumentAuditingJobOptions* opt) const;
  cx_common::Result<Reply<GetDocumentAuditingJobResult>> GetDocumentAuditingJob(const cx_common::ContextPtr& ctx, std::string_view id) const;
  cx_common::Result<Reply<PutWebpageAuditingJobResult>> PutWebpageAuditingJob(const cx_common::ContextPtr& ctx, const PutWebpageAuditingJobOptions* opt) const;
  cx_common::Result<Reply<GetWebpageAuditingJobResult>> GetWebpageAuditingJob(const cx_common::ContextPtr& ctx, std::string_view id) const;
  cx_common::Result<Reply<ReportBadcaseResult>> ReportBadcase(const cx_common::ContextPtr& ctx, const ReportBadcaseOptions* opt) const;
  cx_common::Result<Reply<PutVirusDetectJobResult>> PutVirusDetectJob(const cx_common::ContextPtr& ctx, const PutVirusDetectJobOptions* opt) const;
  cx_common::Result<Reply<GetVirusDetectJobResult>> GetVirusDetectJob(const cx_common::ContextPtr& ctx, std::string_view id) const;
  // Media jobs (trelkit/ximo_jobs.h) on the data-processing endpoint: several ids at once fail
  // with "empty param jobids" when there are none; one attempt each.
  cx_common::Result<Reply<CreateMediaJobsResult>> CreateMediaJobs(const cx_common::ContextPtr& ctx, const CreateMediaJobsOptions* opt) const;
  cx_common::Result<Reply<CreateMultiMediaJobsResult>> CreateMultiMediaJobs(const cx_common::ContextPtr& ctx, const CreateMultiMediaJobsOptions* opt) const;
  cx_common::Result<Reply<CreateJobsResult>> CreateJob(const cx_common::ContextPtr& ctx, const CreateJobsOptions* opt) const;
  cx_common::Result<Reply<CreateJobsResult>> CreateGeneratePlayListJob(const cx_common::ContextPtr& ctx, const CreateGeneratePlayListJobOptions* opt) const;
  cx_common::Result<Reply<CreateMultiMediaJobsResult>> CreateMultiGeneratePlayListJobs(const cx_common::ContextPtr& ctx, const CreateMultiGeneratePlayListJobsOptions* opt) const;
  cx_common::Result<Reply<CreatePicJobsResult>> CreatePicProcessJobs(const cx_common::ContextPtr& ctx, const CreatePicJobsOptions* opt) const;
  cx_common::Result<Reply<CreateAIJobsResult>> CreateAIJobs(const cx_common::ContextPtr& ctx, const CreateAIJobsOptions* opt) const;
  cx_common::Result<Reply<CreateASRJobsResult>> CreateASRJobs(const cx_common::ContextPtr& ctx, const CreateASRJobsOptions* opt) const;
  cx_common::Result<Reply<DescribeMediaProcessJobResult>> DescribeMediaJob(const cx_common::ContextPtr& ctx, std::string_view id) const;
  cx_common::Result<Reply<DescribeJobsResult>> DescribeJob(const cx_common::ContextPtr& ctx, std::string_view id) const;
  cx_common::Result<Reply<DescribeMutilMediaProcessJobResult>> DescribeMultiMediaJob(const cx_common::ContextPtr& ctx, const std::vector<std::string>& ids) const;
  cx_common::Result<Reply<DescribePicProcessJobResult>> DescribePicProcessJob(const cx_common::ContextPtr& ctx, std::string_view id) const;
  cx_common::Result<Reply<DescribeAIJobResult>> DescribeAIJob(const cx_common::ContextPtr& ctx, std::string_view id) const;
  cx_common::Result<Reply<DescribeMutilASRJobResult>> DescribeMultiASRJob(const cx_common::ContextPtr& ctx, const std::vector<std::string>& ids) const;
  cx_common::Result<Reply<DescribeMediaJobsResult>> DescribeMediaJobs(const cx_common::ContextPtr& ctx, const DescribeMediaJobsOptions* opt = nullptr) const;
  cx_common::Result<Reply<DescribeJobsResult>> DescribeJobs(const cx_common::ContextPtr& ctx, const DescribeJobsOptions* opt = nullptr) const;
  cx_common::Result<ResponsePtr> CancelJob(const cx_common::ContextPtr& ctx, std::string_view id) const;
  cx_common::Result<Reply<CreateInventoryTriggerJobResult>> CreateInventoryTriggerJob(const cx_common::ContextPtr& ctx, const CreateInventoryTriggerJobOptions* opt) const;
  cx_common::Result<Reply<DescribeInventoryTriggerJobResult>> DescribeInventoryTriggerJob(const cx_common::ContextPtr& ctx, std::string_view id) const;
  cx_common::Result<Reply<DescribeInventoryTriggerJobsResult>> DescribeInventoryTriggerJobs(const cx_common::ContextPtr& ctx, const DescribeInventoryTriggerJobsOptions* opt = nullptr) const;
  cx_common::Result<ResponsePtr> CancelInventoryTriggerJob(const cx_common::ContextPtr& ctx, std::string_view id) const;
  cx_common::Result<Reply<GetMediaInfoResult>> GenerateMediaInfo(const cx_common::ContextPtr& ctx, const GenerateMediaInfoOptions* opt) const;
  // The answer is JSON; an empty one is an empty result.
  cx_common::Result<Reply<GetAVInfoResult>> GenerateAVInfo(const cx_common::ContextPtr& ctx, const GenerateAVInfoOptions* opt) const;
  cx_common::Result<Reply<PostSnapshotResult>> PostSnapshot(const cx_common::ContextPtr& ctx, const PostSnapshotOptions* opt) const;
  // The picture is the body, left open.
  cx_common::Result<ResponsePtr> PostXimoSnapshot(const cx_common::ContextPtr& ctx, const PostSnapshotOptions* opt) const;

  // Object processing and resources (trelkit/ximo_objects.h); `versions`: at most one ("wrong
  // params" otherwise). Snapshots and playlists leave the body open.
  cx_common::Result<Reply<GetMediaInfoResult>> GetMediaInfo(const cx_common::ContextPtr& ctx, std::string_view key, const ObjectGetOptions* opt = nullptr, const std::vector<std::string>& versions = {}) const;
  cx_common::Result<ResponsePtr> GetSnapshot(const cx_common::ContextPtr& ctx, std::string_view key, const GetSnapshotOptions* opt = nullptr, const std::vector<std::string>& versions = {}) const;
  cx_common::Result<ResponsePtr> GetPrivateM3U8(const cx_common::ContextPtr& ctx, std::string_view key, const GetPrivateM3U8Options* opt = nullptr, const std::vector<std::string>& versions = {}) const;
  cx_common::Result<ResponsePtr> ModifyM3U8Token(const cx_common::ContextPtr& ctx, std::string_view key, const ModifyM3U8TokenOptions* opt = nullptr, const std::vector<std::string>& versions = {}) const;
  cx_common::Result<Reply<VaboImageInspectProcessResult>> VaboImageInspect(const cx_common::ContextPtr& ctx, std::string_view key, const VaboImageInspectOptions* opt = nullptr) const;
  cx_common::Result<ResponsePtr> AddImage(const cx_common::ContextPtr& ctx, std::string_view key, const AddImageOptions* opt) const;
  cx_common::Result<Reply<ImageSearchResult>> ImageSearch(const cx_common::ContextPtr& ctx, std::string_view key, const ImageSearchOptions* opt) const;
  cx_common::Result<ResponsePtr> DelImage(const cx_common::ContextPtr& ctx, std::string_view key, const DelImageOptions* opt) const;
  cx_common::Result<ResponsePtr> CreateImageSearchBucket(const cx_common::ContextPtr& ctx, const CreateImageSearchBucketOptions* opt) const;
  cx_common::Result<Reply<PlayKeyResult>> CreatePlayKey(const cx_common::ContextPtr& ctx) const;
  cx_common::Result<Reply<PlayKeyResult>> CreateMediaPlayKey(const cx_common::ContextPtr& ctx) const;
  cx_common::Result<Reply<PlayKeyResult>> GetPlayKey(const cx_common::ContextPtr& ctx) const;
  cx_common::Result<Reply<PlayKeyResult>> DescribeMediaPlayKey(const cx_common::ContextPtr& ctx) const;
  cx_common::Result<Reply<PlayKeyResult>> UpdateMediaPlayKey(const cx_common::ContextPtr& ctx, const UpdateMediaPlayKeyOptions* opt) const;
  cx_common::Result<Reply<GetDnaDbResult>> GetDnaDb(const cx_common::ContextPtr& ctx, const GetDnaDbOptions* opt = nullptr) const;
  cx_common::Result<Reply<GetDnaDbFilesResult>> GetDnaDbFiles(const cx_common::ContextPtr& ctx, const GetDnaDbFilesOptions* opt = nullptr) const;
  cx_common::Result<Reply<CreateAsrVocabularyTableResult>> CreateAsrVocabularyTable(const cx_common::ContextPtr& ctx, const CreateAsrVocabularyTableOptions* opt) const;
  cx_common::Result<Reply<UpdateAsrVocabularyTableResult>> UpdateAsrVocabularyTable(const cx_common::ContextPtr& ctx, const UpdateAsrVocabularyTableOptions* opt) const;
  cx_common::Result<Reply<DescribeAsrVocabularyTableResult>> DescribeAsrVocabularyTable(const cx_common::ContextPtr& ctx, std::string_view id) const;
  cx_common::Result<Reply<DescribeAsrVocabularyTablesResult>> DescribeAsrVocabularyTables(const cx_common::ContextPtr& ctx, const DescribeAsrVocabularyTablesOptions* opt = nullptr) const;
  cx_common::Result<ResponsePtr> DeleteAsrVocabularyTable(const cx_common::ContextPtr& ctx, std::string_view id) const;

  // Documents and files (trelkit/ximo_docs.h); previews leave the body open, a comparison reads
  // it and leaves it open over the same bytes.
  cx_common::Result<Reply<CreateDocProcessJobsResult>> CreateDocProcessJobs(const cx_common::ContextPtr& ctx, const CreateDocProcessJobsOptions* opt) const;
  cx_common::Result<Reply<DescribeDocProcessJobResult>> DescribeDocProcessJob(const cx_common::ContextPtr& ctx, std::string_view id) const;
  cx_common::Result<Reply<DescribeDocProcessJobsResult>> DescribeDocProcessJobs(const cx_common::ContextPtr& ctx, const DescribeDocProcessJobsOptions* opt = nullptr) const;
  cx_common::Result<Reply<DescribeDocProcessQueuesResult>> DescribeDocProcessQueues(const cx_common::ContextPtr& ctx, const DescribeDocProcessQueuesOptions* opt = nullptr) const;
  cx_common::Result<Reply<UpdateDocProcessQueueResult>> UpdateDocProcessQueue(const cx_common::ContextPtr& ctx, const UpdateDocProcessQueueOptions* opt) const;
  cx_common::Result<Reply<DescribeDocProcessBucketsResult>> DescribeDocProcessBuckets(const cx_common::ContextPtr& ctx, const DescribeDocProcessBucketsOptions* opt = nullptr) const;
  cx_common::Result<Reply<CreateDocProcessBucketResult>> CreateDocProcessBucket(const cx_common::ContextPtr& ctx, const CreateDocProcessBucketOptions* opt = nullptr) const;
  cx_common::Result<ResponsePtr> DocPreview(const cx_common::ContextPtr& ctx, std::string_view key, const DocPreviewOptions* opt) const;
  cx_common::Result<ResponsePtr> DocPreviewHTML(const cx_common::ContextPtr& ctx, std::string_view key, const DocPreviewHTMLOptions* opt) const;
  cx_common::Result<XimoDocCompareReply> XimoDocCompare(const cx_common::ContextPtr& ctx, const XimoDocCompareOptions* opt) const;
  cx_common::Result<Reply<FileProcessJobResult>> CreateFileProcessJob(const cx_common::ContextPtr& ctx, const FileProcessJobOptions* opt) const;
  cx_common::Result<Reply<FileProcessJobResult>> DescribeFileProcessJob(const cx_common::ContextPtr& ctx, std::string_view id) const;
  cx_common::Result<Reply<GetFileHashResult>> GetFileHash(const cx_common::ContextPtr& ctx, std::string_view key, const GetFileHashOptions* opt) const;
  // An empty uncompress key lists the whole archive.
  cx_common::Result<Reply<ZipPreviewResult>> ZipPreview(const cx_common::ContextPtr& ctx, std::string_view key, std::string_view uncompressKey = {}) const;

  // Queues, bucket registrations and workflows (trelkit/ximo_workflow.h); one attempt each.
  cx_common::Result<Reply<DescribeMediaProcessQueuesResult>> DescribeMediaProcessQueues(const cx_common::ContextPtr& ctx, const DescribeMediaProcessQueuesOptions* opt = nullptr) const;
  cx_common::Result<Reply<DescribePicProcessQueuesResult>> DescribePicProcessQueues(const cx_common::ContextPtr& ctx, const DescribePicProcessQueuesOptions* opt = nullptr) const;
  cx_common::Result<Reply<DescribeMediaProcessQueuesResult>> DescribeAIProcessQueues(const cx_common::ContextPtr& ctx, const DescribeMediaProcessQueuesOptions* opt = nullptr) const;
  cx_common::Result<Reply<DescribeMediaProcessQueuesResult>> DescribeASRProcessQueues(const cx_common::ContextPtr& ctx, const DescribeMediaProcessQueuesOptions* opt = nullptr) const;
  cx_common::Result<Reply<DescribeFileProcessQueuesResult>> DescribeFileProcessQueues(const cx_common::ContextPtr& ctx, const DescribeFielProcessQueuesOptions* opt = nullptr) const;
  // PUT "/queue/" + the options' QueueID, which the body carries too.
  cx_common::Result<Reply<UpdateMediaProcessQueueResult>> UpdateMediaProcessQueue(const cx_common::ContextPtr& ctx, const UpdateMediaProcessQueueOptions* opt) const;
  // The registrations of the client's bucket send neither body nor query.
  cx_common::Result<Reply<CreateMediaProcessBucketResult>> CreateMediaProcessBucket(const cx_common::ContextPtr& ctx, const CreateMediaProcessBucketOptions* opt = nullptr) const;
  cx_common::Result<Reply<DescribeMediaProcessBucketsResult>> DescribeMediaProcessBuckets(const cx_common::ContextPtr& ctx, const DescribeMediaProcessBucketsOptions* opt = nullptr) const;
  cx_common::Result<Reply<CreatePicProcessBucketResult>> CreatePicProcessBucket(const cx_common::ContextPtr& ctx, const CreatePicProcessBucketOptions* opt = nullptr) const;
  cx_common::Result<Reply<DescribePicProcessBucketsResult>> DescribePicProcessBuckets(const cx_common::ContextPtr& ctx, const DescribePicProcessBucketsOptions* opt = nullptr) const;
  cx_common::Result<Reply<CreateAIProcessBucketResult>> CreateAIProcessBucket(const cx_common::ContextPtr& ctx, const CreateAIProcessBucketOptions* opt = nullptr) const;
  cx_common::Result<Reply<DescribeAIProcessBucketsResult>> DescribeAIProcessBuckets(const cx_common::ContextPtr& ctx, const DescribeAIProcessBucketsOptions* opt = nullptr) const;
  cx_common::Result<Reply<CreateASRProcessBucketResult>> CreateASRProcessBucket(const cx_common::ContextPtr& ctx, const CreateASRProcessBucketOptions* opt = nullptr) const;
  cx_common::Result<Reply<DescribeASRProcessBucketsResult>> DescribeASRProcessBuckets(const cx_common::ContextPtr& ctx, const DescribeASRProcessBucketsOptions* opt = nullptr) const;
  cx_common::Result<Reply<CreateFileProcessBucketResult>> CreateFileProcessBucket(const cx_common::ContextPtr& ctx, const CreateFileProcessBucketOptions* opt = nullptr) const;
  cx_common::Result<Reply<DescribeFileProcessBucketsResult>> DescribeFileProcessBuckets(const cx_common::ContextPtr& ctx, const DescribeFileProcessBucketsOptions* opt = nullptr) const;
  // A workflow request needs a workflow with a topology ("workflow topology is empty" otherwise);
  // the workflow id goes in the path only.
  cx_common::Result<Reply<CreateMediaWorkflowResult>> CreateMediaWorkflow(const cx_common::ContextPtr& ctx, const CreateMediaWorkflowOptions* opt) const;
  cx_common::Result<Reply<CreateMediaWorkflowResult>> UpdateMediaWorkflow(const cx_common::ContextPtr& ctx, std::string_view id, const CreateMediaWorkflowOptions* opt) const;
  cx_common::Result<ResponsePtr> ActiveMediaWorkflow(const cx_common::ContextPtr& ctx, std::string_view id) const;
  cx_common::Result<ResponsePtr> PausedMediaWorkflow(const cx_common::ContextPtr& ctx, std::string_view id) const;
  cx_common::Result<Reply<DescribeMediaWorkflowResult>> DescribeMediaWorkflow(const cx_common::ContextPtr& ctx, const DescribeMediaWorkflowOptions* opt = nullptr) const;
  cx_common::Result<Reply<DeleteMediaWorkflowResult>> DeleteMediaWorkflow(const cx_common::ContextPtr& ctx, std::string_view id) const;
  cx_common::Result<Reply<TriggerWorkflowResult>> TriggerWorkflow(const cx_common::ContextPtr& ctx, const TriggerWorkflowOptions* opt) const;
  cx_common::Result<Reply<DescribeWorkflowExecutionsResult>> DescribeWorkflowExecutions(const cx_common::ContextPtr& ctx, const DescribeWorkflowExecutionsOptions* opt = nullptr) const;
  cx_common::Result<Reply<DescribeWorkflowExecutionResult>> DescribeWorkflowExecution(const cx_common::ContextPtr& ctx, std::string_view runId) const;
};
// Metadata search (trelkit/orvenna.h): JSON on OrvennaURL, one attempt each; absent options fail
// with "opt param nil" and send nothing.
struct OrvennaService {
  Client* client = nullptr;

  cx_common::Result<Reply<CreateDatasetBindingResult>> CreateDatasetBinding(const cx_common::ContextPtr& ctx, const CreateDatasetBindingOptions* opt) const;
  cx_common::Result<Reply<CreateDatasetResult>> CreateDataset(const cx_common::ContextPtr& ctx, const CreateDatasetOptions* opt) const;
  cx_common::Result<Reply<CreateFileMetaIndexResult>> CreateFileMetaIndex(const cx_common::ContextPtr& ctx, const CreateFileMetaIndexOptions* opt) const;
  cx_common::Result<Reply<DatasetFaceSearchResult>> DatasetFaceSearch(const cx_common::ContextPtr& ctx, const DatasetFaceSearchOptions* opt) const;
  cx_common::Result<Reply<DatasetSimpleQueryResult>> DatasetSimpleQuery(const cx_common::ContextPtr& ctx, const DatasetSimpleQueryOptions* opt) const;
  cx_common::Result<Reply<DeleteDatasetBindingResult>> DeleteDatasetBinding(const cx_common::ContextPtr& ctx, const DeleteDatasetBindingOptions* opt) const;
  cx_common::Result<Reply<DeleteDatasetResult>> DeleteDataset(const cx_common::ContextPtr& ctx, const DeleteDatasetOptions* opt) const;
  cx_common::Result<Reply<DeleteFileMetaIndexResult>> DeleteFileMetaIndex(const cx_common::ContextPtr& ctx, const DeleteFileMetaIndexOptions* opt) const;
  cx_common::Result<Reply<DescribeDatasetBindingResult>> DescribeDatasetBinding(const cx_common::ContextPtr& ctx, const DescribeDatasetBindingOptions* opt) const;
  cx_common::Result<Reply<DescribeDatasetBindingsResult>> DescribeDatasetBindings(const cx_common::ContextPtr& ctx, const DescribeDatasetBindingsOptions* opt) const;
  cx_common::Result<Reply<DescribeDatasetResult>> DescribeDataset(const cx_common::ContextPtr& ctx, const DescribeDatasetOptions* opt) const;
  cx_common::Result<Reply<DescribeDatasetsResult>> DescribeDatasets(const cx_common::ContextPtr& ctx, const DescribeDatasetsOptions* opt) const;
  cx_common::Result<Reply<DescribeFileMetaIndexResult>> DescribeFileMetaIndex(const cx_common::ContextPtr& ctx, const DescribeFileMetaIndexOptions* opt) const;
  cx_common::Result<Reply<SearchImageResult>> SearchImage(const cx_common::ContextPtr& ctx, const SearchImageOptions* opt) const;
  cx_common::Result<Reply<UpdateDatasetResult>> UpdateDataset(const cx_common::ContextPtr& ctx, const UpdateDatasetOptions* opt) const;
  cx_common::Result<Reply<UpdateFileMetaIndexResult>> UpdateFileMetaIndex(const cx_common::ContextPtr& ctx, const UpdateFileMetaIndexOptions* opt) const;
};

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  HttpClient client;
  std::string Host;  // when set, the Host of every request
  std::string UserAgent{kUserAgent};
  trelkit::BaseURL BaseURL;
  ServiceService Service;
  BucketService Bucket;
  ObjectService Object;
  BatchService Batch;
  XimoService Ximo;
  OrvennaService Orvenna;
  Config Conf;
  ClientPolicy Policy;
  // Paces the pauses between attempts; null: the system clock.
  cx_common::ClockPtr Clock;
  // The transport of downloads from URLs callers give (PutFromURL); null: one outbound-safe
  // client of the process with its default checks.
  fennic::TransportPtr URLClient;

  // Lets requests be built although the base URLs failed the construction check; the
  // request-time check still applies.
  void DisableURLCheck() { invalidURL_ = false; }
  bool InvalidURL() const { return invalidURL_; }
  // The transport's credentials, when it can tell them.
  std::optional<Credential> GetCredential() const;

  // ---- the pipeline, for the operations of this library ----
  // Up to RetryOpt.Count attempts (one when the body is a stream); see RetryError.
  cx_common::Result<ResponsePtr> doRetry(const cx_common::ContextPtr& ctx, sendOptions& opt);
  // How the attempts of one call are made: RetryOpt.Count of them when the call can be replayed,
  // else one; each sends `body()` when set (else the record's body), and `rewind()` (when set)
  // puts a stream back before the next; a failed rewind ends the call with the last result.
  struct AttemptPlan {
    bool replayable = true;
    std::function<RequestBody()> body;
    std::function<bool()> rewind;
  };
  // The attempt loop of every call with retries, on the retry core: the endpoint of each attempt
  // as the policy says, the retry decision of CheckRetrieable, RetryOpt.Interval between attempts;
  // an ended context ends the call.
  cx_common::Result<ResponsePtr> doAttempts(const cx_common::ContextPtr& ctx, sendOptions& opt, const AttemptPlan& plan);
  // One attempt, to the endpoint the policy names (the record's baseURL, or the endpoint source's
  // choice); errors as they are.
  cx_common::Result<ResponsePtr> send(const cx_common::ContextPtr& ctx, sendOptions& opt);
  cx_common::Result<fennic::Request> newRequest(const cx_common::ContextPtr& ctx, const std::optional<Url>& baseURL,
                                                std::string_view uri, std::string_view method, bool isRetry,
                                                const RequestBody& body, const QueryOptions* optQuery,
                                                const HeaderOptions* optHeader) const;
  cx_common::Result<ResponsePtr> doAPI(const cx_common::ContextPtr& ctx, fennic::Request req, const ResultTarget& result, bool closeBody);
  // An unsent, unsigned request for a presigned URL: the query options follow the URI; with
  // `mergePath` the URI is resolved against the endpoint, else appended to its scheme and host
  // unchanged; no body, no deadline; header options and context fields are added.
  cx_common::Result<fennic::Request> newPresignedRequest(const cx_common::ContextPtr& ctx, const sendOptions& opt,
                                                         bool mergePath) const;
  // The next attempt of a call whose last attempt ended with `res`; nothing when there is to be none.
  struct NextAttempt {
    std::optional<Url> baseURL;
  };
  // A status below 500 ends the call unless it is listed in RetryOpt.StatusCode; the host switch
  // applies only to a client with fixed base URLs.
  std::optional<NextAttempt> CheckRetrieable(const std::optional<Url>& u, const cx_common::Result<ResponsePtr>& res,
                                             bool secondLast) const;
  std::optional<NextAttempt> CheckRetrieable(const std::optional<Url>& u, const cx_common::Error& err,
                                             bool secondLast) const;

 protected:
  // As NewClient describes; a client variant builds on it and then sets its policy.
  Client(std::optional<trelkit::BaseURL> uri, std::optional<HttpClient> httpClient);

 private:
  friend std::shared_ptr<Client> NewClient(std::optional<trelkit::BaseURL>, std::optional<HttpClient>);

  bool invalidURL_ = false;
};
using ClientPtr = std::shared_ptr<Client>;

// The result of a call whose attempts ended with `last`, the earlier attempts' errors in
// `attempts`: a success or a service error as it is, any other error replaced by the retry error
// listing every attempt's.
cx_common::Result<ResponsePtr> EndAttempts(cx_common::Result<ResponsePtr> last, RetryError attempts);

// Never fails: base URLs that fail the construction check make every request fail with
// invalidBucketErr (until DisableURLCheck). No HttpClient: the default transport.
ClientPtr NewClient(std::optional<trelkit::BaseURL> uri = std::nullopt,
                    std::optional<HttpClient> httpClient = std::nullopt);

// The classic-domain bucket host moved to the newer domain; anything else unchanged.
Url toSwitchHost(const Url& u);

// "map[Name:[v1 v2] Other:[v]]": every field of an answer, names in canonical form and sorted.
std::string HeaderMapText(const fennic::Headers& headers);
// The service's CRC-64 of an answer ("x-vabo-hash-crc64ecma" as an unsigned decimal): 0 when the
// field is missing or malformed, with the parse error's text ("<nil>" when it parsed).
struct ServiceCrc {
  uint64_t value = 0;
  std::string text;
  std::string parseError = "<nil>";
};
ServiceCrc ReadServiceCrc64(const fennic::Headers& headers);

}  // namespace trelkit
