// The data-processing service's documents and files: document conversion jobs with their queues
// and bucket registration, previews of a stored document as pictures or as an HTML page, document
// comparison, and file jobs (hashing, compressing, uncompressing), a file hash on the spot and the
// listing of an archive. Jobs and administration go to the data-processing endpoint; preview,
// comparison, hash and archive listing go to the bucket endpoint and name the object in the path.
// Every operation is one request, sent once (XimoService in client.h).
//
// Records are XML or query records, but HtmlParams (one JSON query value, "htmlParams", every
// flag of a present option record written) and XimoDocCompareResult (read from JSON, else XML).
// A document's password and a preview's signature and token are masked wherever a record or an
// error text is printed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "trelkit/errors.h"
#include "trelkit/record.h"
#include "trelkit/ximo_jobs.h"

namespace trelkit {

// A forward declaration is enough, as this header only handles pointers to OpDef; code that looks
// inside a row needs the full definition.
struct OpDef;

// All five members travel as query parameters, Object included, so the object is not named in the
// path here.
struct XimoDocCompareOptions {
  std::string Object;
  std::string ComparePath;
  std::string CompareUrl;
  std::string SrcType;
  std::string TgtUri;
};

// One set of member names serves both answer forms, JSON and XML. All members stay empty when the
// answer holds no data, which is not reported as an error.
struct XimoDocCompareResult {
  std::string Code;
  std::string ETag;
  std::string Msg;
  std::string ResultPath;
};

// Has no members but still has a table and a Describe overload, so the call handles it like any
// other options record.
struct CreateDocProcessBucketOptions {};

// A registered bucket, as returned both by registration and, once per bucket, by the bucket
// listing.
struct DocProcessBucket {
  std::string BucketId;
  std::string Name;
  std::string Region;
  std::string CreateTime;
  std::string AliasBucketId;
};

// DocBucket stays unset when the answer has no such element, so test it before use.
struct CreateDocProcessBucketResult {
  std::string RequestId;
  std::optional<trelkit::DocProcessBucket> DocBucket;
};

struct DocProcessJobInput {
  std::string Object;
};

struct DocProcessJobOutput {
  std::string Region;
  std::string Bucket;
  std::string Object;
};

// Used at two levels: inside a conversion step, in DocProcessJobDocProcess, and as a step of its
// own, in DocProcessJobOperation.
struct DocWatermark {
  std::string SrcType;
  std::string Type;
  std::string Image;
  std::string Dx;
  std::string Dy;
};

// The settings of one conversion. The numbers are sent as given, with no range check here.
struct DocProcessJobDocProcess {
  std::string SrcType;
  std::string TgtType;
  int64_t SheetId = 0;
  int64_t StartPage = 0;
  int64_t EndPage = 0;
  std::string ImageParams;
  // Its table line uses TK_SECRET. With a plain TK_OPT line the password would appear wherever the
  // job record is printed.
  std::string DocPassword;
  int64_t Comments = 0;
  int64_t PaperDirection = 0;
  int64_t Quality = 0;
  int64_t Zoom = 0;
  int64_t PaperSize = 0;
  int64_t ImageDpi = 0;
  int64_t PicPagination = 0;
  // The trelkit:: qualifier is needed: the member has the same name as its type and hides it
  // inside this struct. The same pattern recurs below, so keep the qualifier when editing such
  // lines.
  std::optional<trelkit::DocWatermark> DocWatermark;
};

// Describes one piece of output; a conversion result holds a list of these.
struct DocProcessJobDocProcessResultPageInfo {
  int64_t PageNo = 0;
  std::string TgtUri;
  // The element is called X-SheetPics, and a hyphen cannot stand in a C++ name, so its table line
  // spells out the wire name.
  int64_t XSheetPics = 0;
  int64_t PicIndex = 0;
  int64_t PicNum = 0;
};

struct WatermarkInfoResult {
  int64_t Size = 0;
  std::string Etag;
};

// The outcome of a conversion step. Failed and successful pages are counted separately, so a job
// can have output and still report pages that failed.
struct DocProcessJobDocProcessResult {
  int64_t FailPageCount = 0;
  int64_t SuccPageCount = 0;
  std::string TaskId;
  std::string TgtType;
  int64_t TotalPageCount = 0;
  int64_t TotalSheetCount = 0;
  // One entry per PageInfo element in the answer; empty when there is none.
  std::vector<trelkit::DocProcessJobDocProcessResultPageInfo> PageInfo;
  std::optional<trelkit::WatermarkInfoResult> WatermarkInfo;
};

struct DocWatermarkResult {
  int64_t Size = 0;
  int64_t TotalPageCount = 0;
  std::string Etag;
};

// Serves both directions. For a request the caller fills Output and the settings of the wanted
// step; in a job's detail the service also fills the members ending in Result. An unset optional
// means that the part is absent, which is different from a part present with default values.
struct DocProcessJobOperation {
  std::optional<trelkit::DocProcessJobOutput> Output;
  std::optional<trelkit::DocProcessJobDocProcess> DocProcess;
  // This type is not declared in this header but comes in with the includes, as do the two
  // callback configuration types used below.
  std::optional<trelkit::DocAIGCMetadata> DocAIGCMetadata;
  std::optional<trelkit::DocWatermark> DocWatermark;
  std::optional<trelkit::DocProcessJobDocProcessResult> DocProcessResult;
  std::optional<trelkit::DocWatermarkResult> DocWatermarkResult;
  std::string UserData;
};

// Sent as the XML body under the root element Request. The callback members are passed on as
// given; nothing here checks that they fit together.
struct CreateDocProcessJobsOptions {
  std::string Tag;
  std::optional<trelkit::DocProcessJobInput> Input;
  std::optional<trelkit::DocProcessJobOperation> Operation;
  std::string QueueId;
  std::string CallBackFormat;
  std::string CallBackType;
  std::string CallBack;
  std::optional<trelkit::NotifyConfigCallBackMqConfig> CallBackMqConfig;
  std::optional<trelkit::KafkaConfig> CallBackKafkaConfig;
};

// One job as the service reports it, shared by the create, describe and list answers. State is
// plain text, so callers compare strings and should expect values they do not know.
struct DocProcessJobDetail {
  std::string Code;
  std::string Message;
  std::string JobId;
  std::string Tag;
  std::string State;
  std::string CreationTime;
  std::string QueueId;
  std::optional<trelkit::DocProcessJobInput> Input;
  std::optional<trelkit::DocProcessJobOperation> Operation;
};

// Holds at most one job, while the list result below uses the same member name, JobsDetail, for a
// vector.
struct CreateDocProcessJobsResult {
  std::optional<trelkit::DocProcessJobDetail> JobsDetail;
};

// BucketNames and BucketName are two separate query parameters, not two spellings of one.
struct DescribeDocProcessBucketsOptions {
  std::string Regions;
  std::string BucketNames;
  std::string BucketName;
  int64_t PageNumber = 0;
  int64_t PageSize = 0;
};

// PageNumber and PageSize are read from the answer, not copied from the request.
struct DescribeDocProcessBucketsResult {
  std::string RequestId;
  int64_t TotalCount = 0;
  int64_t PageNumber = 0;
  int64_t PageSize = 0;
  std::vector<trelkit::DocProcessBucket> DocBucketList;
};

struct DescribeDocProcessJobResult {
  std::optional<trelkit::DocProcessJobDetail> JobsDetail;
  // A single string, unlike NonExistPIDs in the queue listing, which is a list.
  std::string NonExistJobIds;
};

// Filters and page position for the job listing. The times are strings and go out exactly as the
// caller wrote them.
struct DescribeDocProcessJobsOptions {
  std::string QueueId;
  std::string Tag;
  std::string OrderByTime;
  std::string NextToken;
  int64_t Size = 0;
  std::string States;
  std::string StartCreationTime;
  std::string EndCreationTime;
};

struct DescribeDocProcessJobsResult {
  std::vector<trelkit::DocProcessJobDetail> JobsDetail;
  // Passed back through the options' NextToken to get the following page.
  std::string NextToken;
};

struct DescribeDocProcessQueuesOptions {
  std::string QueueIds;
  std::string State;
  int64_t PageNumber = 0;
  int64_t PageSize = 0;
};

// Used both when a queue is reported and when it is updated, so a configuration that was read can
// be changed and sent back.
struct DocProcessQueueNotifyConfig {
  std::string Url;
  std::string State;
  std::string Type;
  std::string Event;
};

struct DocProcessQueue {
  std::string QueueId;
  std::string Name;
  std::string State;
  int64_t MaxSize = 0;
  int64_t MaxConcurrent = 0;
  std::string UpdateTime;
  std::string CreateTime;
  std::optional<trelkit::DocProcessQueueNotifyConfig> NotifyConfig;
};

// NonExistPIDs lists ids that were asked for and not found, so an unknown queue id does not by
// itself make the call fail.
struct DescribeDocProcessQueuesResult {
  std::string RequestId;
  int64_t TotalCount = 0;
  int64_t PageNumber = 0;
  int64_t PageSize = 0;
  std::vector<trelkit::DocProcessQueue> QueueList;
  std::vector<std::string> NonExistPIDs;
};

// Every flag of these four records is written once the record is present. Setting only
// IsShowHeader therefore also sends the other three as false; to leave the service's defaults
// alone, leave the whole record unset.
struct HtmlCommonParams {
  bool IsShowTopArea = false;
  bool IsShowHeader = false;
  bool IsBrowserViewFullscreen = false;
  bool IsIframeViewFullscreen = false;
};

struct HtmlWordParams {
  bool IsShowDocMap = false;
  bool IsBestScale = false;
  bool IsShowBottomStatusBar = false;
};

struct HtmlPdfParams {
  bool IsShowComment = false;
  bool IsInSafeMode = false;
  bool IsShowBottomStatusBar = false;
};

// The same flag name also appears in the Word and PDF records. Each is written inside its own JSON
// object, so the three are independent.
struct HtmlPptParams {
  bool IsShowBottomStatusBar = false;
};

// Each optional decides whether its group appears in the JSON text at all.
struct HtmlParams {
  std::optional<trelkit::HtmlCommonParams> CommonOptions;
  std::optional<trelkit::HtmlWordParams> WordOptions;
  std::optional<trelkit::HtmlPdfParams> PdfOptions;
  std::optional<trelkit::HtmlPptParams> PptOptions;
};

// The options of the HTML form of the preview. TokenUid and Sign are sent in the query but masked
// in print.
struct DocPreviewHTMLOptions {
  std::string DstType;
  std::string SrcType;
  std::string WebofficeUrl;
  std::string TokenUid;
  std::string Sign;
  std::string Copyable;
  // Becomes one JSON query value through the record's own hook instead of one parameter per
  // member.
  std::optional<trelkit::HtmlParams> HtmlParams;
  std::string Htmlwaterword;
  std::string Htmlfillstyle;
  std::string Htmlfront;
  std::string Htmlrotate;
  std::string Htmlhorizontal;
  std::string Htmlvertical;
};

// The options of the picture form of the preview; all of them are query parameters, and Password
// is masked in print.
struct DocPreviewOptions {
  std::string SrcType;
  int64_t Page = 0;
  std::string ImageParams;
  int64_t Sheet = 0;
  std::string DstType;
  std::string Password;
  int64_t Comment = 0;
  int64_t ExcelPaperDirection = 0;
  int64_t Quality = 0;
  int64_t Zoom = 0;
  int64_t ExcelRow = 0;
  int64_t ExcelCol = 0;
  int64_t ExcelPaperSize = 0;
  bool TxtPagination = false;
  int64_t Scale = 0;
  int64_t ImageDpi = 0;
};

// ErrorCount is text here but a number in the records that contain this one, so the two cannot be
// compared directly.
struct ErrorDetail {
  std::string ErrorCount;
  std::vector<std::string> ErrorFile;
};

struct FileProcessInput {
  std::string Region;
  std::string Bucket;
  std::string Object;
  int64_t CompressFileCount = 0;
  int64_t ErrorCount = 0;
  std::optional<trelkit::ErrorDetail> ErrorDetail;
};

struct FileHashCodeConfig {
  std::string Type;
  bool AddToHeader = false;
};

// Returned by a hash job and by the direct GetFileHash call alike.
struct FileHashCodeResult {
  std::string MD5;
  std::string SHA1;
  std::string SHA256;
  int64_t FileSize = 0;
  std::string LastModified;
  std::string Etag;
};

struct FileUncompressDownloadConfig {
  std::string Prefix;
  std::vector<std::string> Key;
};

// The element names follow the member names, so the unusual capitals of UnCompressKey are part of
// the wire format.
struct FileUncompressConfig {
  std::string Prefix;
  std::string PrefixReplaced;
  std::string UnCompressKey;
  std::string Mode;
  std::optional<trelkit::FileUncompressDownloadConfig> DownloadConfig;
};

struct FileUncompressResult {
  std::string Region;
  std::string Bucket;
  // Kept as text, whereas the count in FileCompressResult is a number.
  std::string FileCount;
};

struct KeyConfig {
  std::string Key;
  std::string Folder;
  std::string Rename;
  std::string ImageParams;
};

// Flatten and IgnoreError are strings, not booleans, so the caller writes the exact text the
// service expects. Key is a list and gives one element per entry.
struct FileCompressConfig {
  std::string Flatten;
  std::string Format;
  std::string UrlList;
  std::string Prefix;
  std::vector<std::string> Key;
  std::string Type;
  std::string CompressKey;
  std::string IgnoreError;
  std::vector<trelkit::KeyConfig> KeyConfig;
};

struct FileCompressResult {
  std::string Region;
  std::string Bucket;
  std::string Object;
  int64_t CompressFileCount = 0;
  int64_t ErrorCount = 0;
  std::optional<trelkit::ErrorDetail> ErrorDetail;
};

struct FileProcessOutput {
  std::string Region;
  std::string Bucket;
  std::string Object;
  int64_t CompressFileCount = 0;
  int64_t ErrorCount = 0;
  std::optional<trelkit::ErrorDetail> ErrorDetail;
};

// Settings and results sit side by side, as in DocProcessJobOperation: the members ending in
// Config go with a request, those ending in Result come with an answer.
struct FileProcessJobOperation {
  std::optional<trelkit::FileHashCodeConfig> FileHashCodeConfig;
  std::optional<trelkit::FileHashCodeResult> FileHashCodeResult;
  std::optional<trelkit::FileUncompressConfig> FileUncompressConfig;
  std::optional<trelkit::FileUncompressResult> FileUncompressResult;
  std::optional<trelkit::FileCompressConfig> FileCompressConfig;
  std::optional<trelkit::FileCompressResult> FileCompressResult;
  std::optional<trelkit::FileProcessOutput> Output;
  std::string UserData;
};

// Unlike the document job options, this record has no Kafka callback member.
struct FileProcessJobOptions {
  std::string Tag;
  std::optional<trelkit::FileProcessInput> Input;
  std::optional<trelkit::FileProcessJobOperation> Operation;
  std::string QueueId;
  std::string CallBackFormat;
  std::string CallBackType;
  std::string CallBack;
  std::optional<trelkit::NotifyConfigCallBackMqConfig> CallBackMqConfig;
};

struct FileProcessJobsDetail {
  std::string Code;
  std::string Message;
  std::string JobId;
  std::string Tag;
  std::string State;
  std::string CreationTime;
  std::string StartTime;
  std::string EndTime;
  std::string QueueId;
  int64_t Progress = 0;
  std::optional<trelkit::FileProcessInput> Input;
  std::optional<trelkit::FileProcessJobOperation> Operation;
};

// The answer of both creating and describing a file job.
struct FileProcessJobResult {
  std::optional<trelkit::FileProcessJobsDetail> JobsDetail;
};

// XimoProcess is left to the caller, since the request path holds only the object key.
struct GetFileHashOptions {
  std::string XimoProcess;
  std::string Type;
  bool AddToHeader = false;
};

struct GetFileHashResult {
  std::optional<trelkit::FileHashCodeResult> FileHashCodeResult;
  std::optional<trelkit::FileProcessInput> Input;
};

struct UpdateDocProcessQueueOptions {
  std::string Name;
  // Spelled with a capital D, unlike QueueId elsewhere. The spelling becomes the element name, and
  // UpdateDocProcessQueue also takes the path's queue from this member, so it must be set.
  std::string QueueID;
  std::string State;
  std::optional<trelkit::DocProcessQueueNotifyConfig> NotifyConfig;
};

struct UpdateDocProcessQueueResult {
  std::string RequestId;
  std::optional<trelkit::DocProcessQueue> Queue;
};

struct ZipPreviewResultContents {
  std::string Key;
  std::string LastModified;
  int64_t UncompressedSize = 0;
};

// When IsTruncated is true, Contents does not hold the whole listing, so its size must not be
// taken as the number of files in the archive.
struct ZipPreviewResult {
  int64_t FileNumber = 0;
  bool IsTruncated = false;
  std::vector<trelkit::ZipPreviewResultContents> Contents;
};


// One overload per record, chosen by pointer type, each defined by the record's table line in the
// source file. A new record needs both the declaration and the table; a declaration alone compiles
// and then fails at link time once it is used.
const rec::RecordDesc& Describe(const XimoDocCompareOptions*);
const rec::RecordDesc& Describe(const XimoDocCompareResult*);
const rec::RecordDesc& Describe(const CreateDocProcessBucketOptions*);
const rec::RecordDesc& Describe(const CreateDocProcessBucketResult*);
const rec::RecordDesc& Describe(const CreateDocProcessJobsOptions*);
const rec::RecordDesc& Describe(const CreateDocProcessJobsResult*);
const rec::RecordDesc& Describe(const DescribeDocProcessBucketsOptions*);
const rec::RecordDesc& Describe(const DescribeDocProcessBucketsResult*);
const rec::RecordDesc& Describe(const DescribeDocProcessJobResult*);
const rec::RecordDesc& Describe(const DescribeDocProcessJobsOptions*);
const rec::RecordDesc& Describe(const DescribeDocProcessJobsResult*);
const rec::RecordDesc& Describe(const DescribeDocProcessQueuesOptions*);
const rec::RecordDesc& Describe(const DescribeDocProcessQueuesResult*);
const rec::RecordDesc& Describe(const DocPreviewHTMLOptions*);
const rec::RecordDesc& Describe(const DocPreviewOptions*);
const rec::RecordDesc& Describe(const FileProcessJobOptions*);
const rec::RecordDesc& Describe(const FileProcessJobResult*);
const rec::RecordDesc& Describe(const GetFileHashOptions*);
const rec::RecordDesc& Describe(const GetFileHashResult*);
const rec::RecordDesc& Describe(const HtmlParams*);
const rec::RecordDesc& Describe(const UpdateDocProcessQueueOptions*);
const rec::RecordDesc& Describe(const UpdateDocProcessQueueResult*);
const rec::RecordDesc& Describe(const ZipPreviewResultContents*);
const rec::RecordDesc& Describe(const ZipPreviewResult*);
// From here on come mostly the records nested inside others.
const rec::RecordDesc& Describe(const DocProcessBucket*);
const rec::RecordDesc& Describe(const DocProcessJobInput*);
const rec::RecordDesc& Describe(const DocProcessJobOperation*);
const rec::RecordDesc& Describe(const DocProcessJobDetail*);
const rec::RecordDesc& Describe(const DocProcessQueue*);
const rec::RecordDesc& Describe(const FileProcessInput*);
const rec::RecordDesc& Describe(const FileProcessJobOperation*);
const rec::RecordDesc& Describe(const FileProcessJobsDetail*);
const rec::RecordDesc& Describe(const FileHashCodeResult*);
const rec::RecordDesc& Describe(const HtmlCommonParams*);
const rec::RecordDesc& Describe(const HtmlWordParams*);
const rec::RecordDesc& Describe(const HtmlPdfParams*);
const rec::RecordDesc& Describe(const HtmlPptParams*);
const rec::RecordDesc& Describe(const DocProcessQueueNotifyConfig*);
const rec::RecordDesc& Describe(const DocProcessJobOutput*);
const rec::RecordDesc& Describe(const DocProcessJobDocProcess*);
const rec::RecordDesc& Describe(const DocWatermark*);
const rec::RecordDesc& Describe(const DocProcessJobDocProcessResultPageInfo*);
const rec::RecordDesc& Describe(const DocProcessJobDocProcessResult*);
const rec::RecordDesc& Describe(const DocWatermarkResult*);
const rec::RecordDesc& Describe(const ErrorDetail*);
const rec::RecordDesc& Describe(const FileHashCodeConfig*);
const rec::RecordDesc& Describe(const FileUncompressConfig*);
const rec::RecordDesc& Describe(const FileUncompressResult*);
const rec::RecordDesc& Describe(const FileCompressConfig*);
const rec::RecordDesc& Describe(const FileCompressResult*);
const rec::RecordDesc& Describe(const FileProcessOutput*);
const rec::RecordDesc& Describe(const WatermarkInfoResult*);
const rec::RecordDesc& Describe(const FileUncompressDownloadConfig*);
const rec::RecordDesc& Describe(const KeyConfig*);

// What XimoDocCompare gives: the answer first, then the record read from it. The answer's body is
// left open over the same bytes for the caller to read and close.
struct XimoDocCompareReply {
  // Shares the response with whoever else holds the pointer, so the body has one read position for
  // all of them.
  ResponsePtr Response;
  // Already decoded, so reading the open body does not change it.
  XimoDocCompareResult Result;
};

// The rows of the document and file operations.
std::span<const OpDef* const> XimoDocOps();

}  // namespace trelkit
