// Documents and files: record tables (one line per record, in the listing order), the rows and
// their XimoService methods. Each operation is one request, sent once.
#include "trelkit/ximo_docs.h"

#include "trelkit/client.h"
#include "trelkit/invoke.h"
#include "trelkit/record_lines.h"
#include "trelkit/ximo_calls.h"

// A member always written under its own wire name (the preview flags); members masked wherever
// the record is printed, as a query parameter or an element.
#define TK_ALWW(M, W) TK_FIELD(TkSelf, M, W, ::trelkit::rec::Kind::Element, 0)
// A query parameter that is left out when empty, and masked when printed. kOmit and kSecret are
// separate flags joined with "or": taking away kSecret changes nothing on the wire but puts the
// value in clear wherever the record is printed.
#define TK_QRY_SECRET(M, W) TK_FIELD(TkSelf, M, W, ::trelkit::rec::Kind::Query, ::trelkit::rec::kOmit | ::trelkit::rec::kSecret)
// The element counterpart, with the same two flags. It passes no wire name, so it suits only a
// member whose own name is already the element name, as DocPassword is.
#define TK_SECRET(M) TK_FIELD(TkSelf, M, "", ::trelkit::rec::Kind::Element, ::trelkit::rec::kOmit | ::trelkit::rec::kSecret)
// The table of R with hooks of its own; kPlain is the same table without them.
#define TK_HOOKED_RECORD(R, ROOT, HOOKS, ...)                                                     \
  namespace tk_table_##R {                                                                      \
  using TkSelf = ::trelkit::R;                                                                  \
  const ::trelkit::rec::Field kFields[] = {__VA_ARGS__};                                        \
  const ::trelkit::rec::RecordDesc kPlain{#R, ROOT, kFields, {}, &::trelkit::rec::Make<TkSelf>}; \
  const ::trelkit::rec::RecordDesc kDesc{#R, ROOT, kFields, HOOKS, &::trelkit::rec::Make<TkSelf>}; \
  }                                                                                             \
  const ::trelkit::rec::RecordDesc& Describe(const R*) { return tk_table_##R::kDesc; }

namespace trelkit {

namespace {
// Both hooks are declared ahead of the tables to break a circle: the hooked tables below store the
// address of these functions, while the function bodies further down name the kPlain tables that
// the same macro lines define. Moving the definitions up here would not compile.
cx_common::Status WriteHtmlParams(const void* record, QueryValues& out);
// The body arrives as a view and the record as an untyped pointer, so the hook must be attached
// only to the XimoDocCompareResult table: its definition casts the pointer to that type without
// any check.
cx_common::Status ReadCompareAnswer(void* record, std::string_view body);
}  // namespace

// clang-format off
TK_HOOKED_RECORD(XimoDocCompareResult, "Response", {.read = &ReadCompareAnswer}, TK_OPT(Code), TK_OPT(ETag), TK_OPT(Msg), TK_OPT(ResultPath))
TK_HOOKED_RECORD(HtmlParams, "", {.query = &WriteHtmlParams}, TK_OPTW(CommonOptions, "commonOptions"), TK_OPTW(WordOptions, "wordOptions"), TK_OPTW(PdfOptions, "pdfOptions"), TK_OPTW(PptOptions, "pptOptions"))
TK_ROW_RECORD(XimoDocCompareOptions, "", TK_QRY(Object, "object"), TK_QRY(ComparePath, "comparePath"), TK_QRY(CompareUrl, "compareUrl"), TK_QRY(SrcType, "srcType"), TK_QRY(TgtUri, "tgtUri"))
TK_ROW_RECORD(CreateDocProcessBucketResult, "Response", TK_OPT(RequestId), TK_OPT(DocBucket))
TK_ROW_RECORD(CreateDocProcessJobsOptions, "Request", TK_OPT(Tag), TK_OPT(Input), TK_OPT(Operation), TK_OPT(QueueId), TK_OPT(CallBackFormat), TK_OPT(CallBackType), TK_OPT(CallBack), TK_OPT(CallBackMqConfig), TK_OPT(CallBackKafkaConfig))
TK_ROW_RECORD(CreateDocProcessJobsResult, "Response", TK_OPT(JobsDetail))
TK_ROW_RECORD(DescribeDocProcessBucketsOptions, "", TK_QRY(Regions, "regions"), TK_QRY(BucketNames, "bucketNames"), TK_QRY(BucketName, "bucketName"), TK_QRY(PageNumber, "pageNumber"), TK_QRY(PageSize, "pageSize"))
TK_ROW_RECORD(DescribeDocProcessBucketsResult, "Response", TK_OPT(RequestId), TK_OPT(TotalCount), TK_OPT(PageNumber), TK_OPT(PageSize), TK_LST(DocBucketList))
TK_ROW_RECORD(DescribeDocProcessJobResult, "Response", TK_OPT(JobsDetail), TK_OPT(NonExistJobIds))
TK_ROW_RECORD(DescribeDocProcessJobsOptions, "", TK_QRY(QueueId, "queueId"), TK_QRY(Tag, "tag"), TK_QRY(OrderByTime, "orderByTime"), TK_QRY(NextToken, "nextToken"), TK_QRY(Size, "size"), TK_QRY(States, "states"), TK_QRY(StartCreationTime, "startCreationTime"), TK_QRY(EndCreationTime, "endCreationTime"))
TK_ROW_RECORD(DescribeDocProcessJobsResult, "Response", TK_LST(JobsDetail), TK_OPT(NextToken))
TK_ROW_RECORD(DescribeDocProcessQueuesOptions, "", TK_QRY(QueueIds, "queueIds"), TK_QRY(State, "state"), TK_QRY(PageNumber, "pageNumber"), TK_QRY(PageSize, "pageSize"))
TK_ROW_RECORD(DescribeDocProcessQueuesResult, "Response", TK_OPT(RequestId), TK_OPT(TotalCount), TK_OPT(PageNumber), TK_OPT(PageSize), TK_LST(QueueList), TK_LST(NonExistPIDs))
TK_ROW_RECORD(DocPreviewHTMLOptions, "", TK_QRY(DstType, "dstType"), TK_QRY(SrcType, "srcType"), TK_QRY(WebofficeUrl, "weboffice_url"), TK_QRY_SECRET(TokenUid, "tokenuid"), TK_QRY_SECRET(Sign, "sign"), TK_QRY(Copyable, "copyable"), TK_QRY(HtmlParams, "htmlParams"), TK_QRY(Htmlwaterword, "htmlwaterword"), TK_QRY(Htmlfillstyle, "htmlfillstyle"), TK_QRY(Htmlfront, "htmlfront"), TK_QRY(Htmlrotate, "htmlrotate"), TK_QRY(Htmlhorizontal, "htmlhorizontal"), TK_QRY(Htmlvertical, "htmlvertical"))
TK_ROW_RECORD(DocPreviewOptions, "", TK_QRY(SrcType, "srcType"), TK_QRY(Page, "page"), TK_QRY(ImageParams, ""), TK_QRY(Sheet, "sheet"), TK_QRY(DstType, "dstType"), TK_QRY_SECRET(Password, "password"), TK_QRY(Comment, "comment"), TK_QRY(ExcelPaperDirection, "excelPaperDirection"), TK_QRY(Quality, "quality"), TK_QRY(Zoom, "zoom"), TK_QRY(ExcelRow, "excelRow"), TK_QRY(ExcelCol, "excelCol"), TK_QRY(ExcelPaperSize, "excelPaperSize"), TK_QRY(TxtPagination, "txtPagination"), TK_QRY(Scale, "scale"), TK_QRY(ImageDpi, "imageDpi"))
TK_ROW_RECORD(FileProcessJobOptions, "Request", TK_OPT(Tag), TK_OPT(Input), TK_OPT(Operation), TK_OPT(QueueId), TK_OPT(CallBackFormat), TK_OPT(CallBackType), TK_OPT(CallBack), TK_OPT(CallBackMqConfig))
TK_ROW_RECORD(FileProcessJobResult, "Response", TK_OPT(JobsDetail))
TK_ROW_RECORD(GetFileHashOptions, "", TK_QRY(XimoProcess, "ximo-process"), TK_QRY(Type, "type"), TK_QRY(AddToHeader, "addtoheader"))
TK_ROW_RECORD(GetFileHashResult, "Response", TK_OPT(FileHashCodeResult), TK_OPT(Input))
TK_ROW_RECORD(UpdateDocProcessQueueOptions, "Request", TK_OPT(Name), TK_OPT(QueueID), TK_OPT(State), TK_OPT(NotifyConfig))
TK_ROW_RECORD(UpdateDocProcessQueueResult, "Response", TK_ALW(RequestId), TK_ALW(Queue))
TK_RECORD(ZipPreviewResultContents, "", TK_OPT(Key), TK_OPT(LastModified), TK_OPT(UncompressedSize))
TK_ROW_RECORD(ZipPreviewResult, "Response", TK_OPT(FileNumber), TK_OPT(IsTruncated), TK_LST(Contents))
TK_RECORD(DocProcessBucket, "", TK_OPT(BucketId), TK_OPT(Name), TK_OPT(Region), TK_OPT(CreateTime), TK_OPT(AliasBucketId))
TK_RECORD(DocProcessJobInput, "", TK_OPT(Object))
TK_RECORD(DocProcessJobOperation, "", TK_OPT(Output), TK_OPT(DocProcess), TK_OPT(DocAIGCMetadata), TK_OPT(DocWatermark), TK_OPT(DocProcessResult), TK_OPT(DocWatermarkResult), TK_OPT(UserData))
TK_RECORD(DocProcessJobDetail, "", TK_OPT(Code), TK_OPT(Message), TK_OPT(JobId), TK_OPT(Tag), TK_OPT(State), TK_OPT(CreationTime), TK_OPT(QueueId), TK_OPT(Input), TK_OPT(Operation))
TK_RECORD(DocProcessQueue, "", TK_OPT(QueueId), TK_OPT(Name), TK_OPT(State), TK_OPT(MaxSize), TK_OPT(MaxConcurrent), TK_OPT(UpdateTime), TK_OPT(CreateTime), TK_OPT(NotifyConfig))
TK_RECORD(FileProcessInput, "", TK_OPT(Region), TK_OPT(Bucket), TK_OPT(Object), TK_OPT(CompressFileCount), TK_OPT(ErrorCount), TK_OPT(ErrorDetail))
TK_RECORD(FileProcessJobOperation, "", TK_OPT(FileHashCodeConfig), TK_OPT(FileHashCodeResult), TK_OPT(FileUncompressConfig), TK_OPT(FileUncompressResult), TK_OPT(FileCompressConfig), TK_OPT(FileCompressResult), TK_OPT(Output), TK_OPT(UserData))
TK_RECORD(FileProcessJobsDetail, "", TK_OPT(Code), TK_OPT(Message), TK_OPT(JobId), TK_OPT(Tag), TK_OPT(State), TK_OPT(CreationTime), TK_OPT(StartTime), TK_OPT(EndTime), TK_OPT(QueueId), TK_OPT(Progress), TK_OPT(Input), TK_OPT(Operation))
TK_ROW_RECORD(FileHashCodeResult, "", TK_OPT(MD5), TK_OPT(SHA1), TK_OPT(SHA256), TK_OPT(FileSize), TK_OPT(LastModified), TK_OPT(Etag))
TK_RECORD(HtmlCommonParams, "", TK_ALWW(IsShowTopArea, "isShowTopArea"), TK_ALWW(IsShowHeader, "isShowHeader"), TK_ALWW(IsBrowserViewFullscreen, "isBrowserViewFullscreen"), TK_ALWW(IsIframeViewFullscreen, "isIframeViewFullscreen"))
TK_RECORD(HtmlWordParams, "", TK_ALWW(IsShowDocMap, "isShowDocMap"), TK_ALWW(IsBestScale, "isBestScale"), TK_ALWW(IsShowBottomStatusBar, "isShowBottomStatusBar"))
TK_RECORD(HtmlPdfParams, "", TK_ALWW(IsShowComment, "isShowComment"), TK_ALWW(IsInSafeMode, "isInSafeMode"), TK_ALWW(IsShowBottomStatusBar, "isShowBottomStatusBar"))
TK_RECORD(HtmlPptParams, "", TK_ALWW(IsShowBottomStatusBar, "isShowBottomStatusBar"))
TK_RECORD(DocProcessQueueNotifyConfig, "", TK_OPT(Url), TK_OPT(State), TK_OPT(Type), TK_OPT(Event))
TK_RECORD(DocProcessJobOutput, "", TK_OPT(Region), TK_OPT(Bucket), TK_OPT(Object))
TK_RECORD(DocProcessJobDocProcess, "", TK_OPT(SrcType), TK_OPT(TgtType), TK_OPT(SheetId), TK_OPT(StartPage), TK_OPT(EndPage), TK_OPT(ImageParams), TK_SECRET(DocPassword), TK_OPT(Comments), TK_OPT(PaperDirection), TK_OPT(Quality), TK_OPT(Zoom), TK_OPT(PaperSize), TK_OPT(ImageDpi), TK_OPT(PicPagination), TK_OPT(DocWatermark))
TK_RECORD(DocWatermark, "", TK_OPT(SrcType), TK_OPT(Type), TK_OPT(Image), TK_OPT(Dx), TK_OPT(Dy))
TK_RECORD(DocProcessJobDocProcessResultPageInfo, "", TK_OPT(PageNo), TK_OPT(TgtUri), TK_OPTW(XSheetPics, "X-SheetPics"), TK_OPT(PicIndex), TK_OPT(PicNum))
TK_ROW_RECORD(DocProcessJobDocProcessResult, "", TK_OPT(FailPageCount), TK_OPT(SuccPageCount), TK_OPT(TaskId), TK_OPT(TgtType), TK_OPT(TotalPageCount), TK_OPT(TotalSheetCount), TK_LST(PageInfo), TK_OPT(WatermarkInfo))
TK_ROW_RECORD(DocWatermarkResult, "", TK_OPT(Size), TK_OPT(TotalPageCount), TK_OPT(Etag))
TK_RECORD(ErrorDetail, "", TK_OPT(ErrorCount), TK_LST(ErrorFile))
TK_RECORD(FileHashCodeConfig, "", TK_OPT(Type), TK_OPT(AddToHeader))
TK_RECORD(FileUncompressConfig, "", TK_OPT(Prefix), TK_OPT(PrefixReplaced), TK_OPT(UnCompressKey), TK_OPT(Mode), TK_OPT(DownloadConfig))
TK_ROW_RECORD(FileUncompressResult, "", TK_OPT(Region), TK_OPT(Bucket), TK_OPT(FileCount))
TK_RECORD(FileCompressConfig, "", TK_OPT(Flatten), TK_OPT(Format), TK_OPT(UrlList), TK_OPT(Prefix), TK_LST(Key), TK_OPT(Type), TK_OPT(CompressKey), TK_OPT(IgnoreError), TK_LST(KeyConfig))
TK_ROW_RECORD(FileCompressResult, "", TK_OPT(Region), TK_OPT(Bucket), TK_OPT(Object), TK_OPT(CompressFileCount), TK_OPT(ErrorCount), TK_OPT(ErrorDetail))
TK_RECORD(FileProcessOutput, "", TK_OPT(Region), TK_OPT(Bucket), TK_OPT(Object), TK_OPT(CompressFileCount), TK_OPT(ErrorCount), TK_OPT(ErrorDetail))
TK_ROW_RECORD(WatermarkInfoResult, "", TK_OPT(Size), TK_OPT(Etag))
TK_RECORD(FileUncompressDownloadConfig, "", TK_OPT(Prefix), TK_LST(Key))
TK_RECORD(KeyConfig, "", TK_OPT(Key), TK_OPT(Folder), TK_OPT(Rename), TK_OPT(ImageParams))
// clang-format on

// The bucket registration takes no options: its table has no lines.
namespace tk_table_CreateDocProcessBucketOptions {
// Written out by hand because C++ does not allow an array of unknown size with an empty
// initialiser, which is what a kFields without lines would be. The namespace keeps the tk_table_
// prefix and the name kDesc, so TK_TABLE(CreateDocProcessBucketOptions) finds it like any other
// table.
const rec::RecordDesc kDesc{"CreateDocProcessBucketOptions", "", {}, {}, &rec::Make<CreateDocProcessBucketOptions>};
}
// The overload is chosen by the pointer's type alone; the parameter has no name and is not read,
// so a null pointer of the right type is enough to get the table.
const rec::RecordDesc& Describe(const CreateDocProcessBucketOptions*) {
  // This returns a reference to a namespace-scope constant, so it stays valid for the whole run
  // and the caller owns nothing.
  return tk_table_CreateDocProcessBucketOptions::kDesc;
}

namespace {

// The whole record as one JSON text under "htmlParams", whatever member holds it.
cx_common::Status WriteHtmlParams(const void* record, QueryValues& out) {
  // The text is made with kPlain, the table without hooks, so the writer sees only the four option
  // lines and cannot come back into this function, which is the query hook of kDesc. With only
  // WordOptions set and IsShowDocMap true, the text has a single "wordOptions" object holding
  // isShowDocMap true and the other two flags false; the three absent option records do not
  // appear.
  auto text = rec::WriteJson(tk_table_HtmlParams::kPlain, record);
  // A failed conversion returns before anything is added, so the query never carries a partial
  // htmlParams value.
  if (!text) return cx_common::Fail(std::move(text.error()));
  // The parameter name is fixed here rather than taken from the table line of the member that
  // holds the record, so renaming that line in DocPreviewHTMLOptions would not rename the
  // parameter.
  out.Add("htmlParams", std::move(*text));
  return cx_common::Ok();
}

// A comparison answer is JSON or XML: JSON is tried first, and only a body that is not JSON is
// read as XML; a body without any element is no error. The body arrives whole, however the
// network cut it.
cx_common::Status ReadCompareAnswer(void* record, std::string_view body) {
  // The JSON attempt fills a scratch record. If it fails half way, its leftovers are thrown away
  // and the caller's record reaches the XML attempt untouched; reading straight into the caller's
  // record could mix members from both attempts.
  XimoDocCompareResult json;
  // A failure here is not reported, since it only means that the body is not the JSON form. For
  // example, a body starting with "<Response>" fails this test, contains a '<', and goes on to the
  // XML reader below.
  if (rec::ReadJson(tk_table_XimoDocCompareResult::kPlain, &json, body)) {
    *static_cast<XimoDocCompareResult*>(record) = std::move(json);
    return cx_common::Ok();
  }
  // A body with no '<' cannot hold an XML element, so it counts as an answer without data: the
  // record keeps what it held and the status is still good. A plain text such as "done" ends here,
  // and in XimoDocCompare the caller then sees four empty strings and has to look at the body
  // itself.
  if (body.find('<') == std::string_view::npos) return cx_common::Ok();
  // This is the last attempt, so it reads directly into the caller's record, and its error is the
  // one that gets reported. Both attempts use kPlain, because kDesc has this function as its read
  // hook.
  return rec::ReadXml(tk_table_XimoDocCompareResult::kPlain, record, body);
}

// "&uncompress-key=" and the key escaped whole, or nothing for an empty key.
std::string escUncompressKey(std::string_view key) {
  // The result is a whole piece of query text, not just a value. It starts with '&' because the
  // ZipPreview path already has its '?', and only the key goes through escId, so that the
  // parameter's own '&' and '=' stay as they are. An empty key gives an empty piece, which leaves
  // the path ending at "zippreview" with no dangling parameter.
  return key.empty() ? std::string() : "&uncompress-key=" + escId(key);
}

// The address of the table with its hooks. The name is built from the record's type name, so a row
// can use it only for a record whose table is defined above in this file.
#define TK_TABLE(R) &tk_table_##R::kDesc
// Defines one constant row named k plus the operation's name. Designated initialisers must follow
// the declaration order of OpDef's members, so the extra arguments of a row have to keep that
// order, between path and retry; swapping two of them does not compile. At least one extra
// argument is needed, or two commas would meet. Braced lists with commas, such as the two escapes
// of ZipPreview, survive because __VA_ARGS__ puts the pieces back together. Setting retry to false
// here applies it to every row.
#define TK_DOC_ROW(NAME, METHOD, BASE, PATH, ...)                                                            \
  const OpDef k##NAME{.name = #NAME, .facade = "Ximo", .method = METHOD, .base = BaseKind::BASE, .path = PATH, \
                      __VA_ARGS__, .retry = false};
// How to read the rows: a "%s" or "<key>" in the path takes the values named in argNames, in that
// order, so an id of "d1" turns "/doc_jobs/%s" into "/doc_jobs/d1". A row names either an options
// record, sent as the query, or a body record, sent as XML, and none names both. Rows with
// ResultKind::Xml are called through invokeFor, which returns a decoded record; rows with RawOpen
// are called through invoke, which returns the response itself.
TK_DOC_ROW(CreateDocProcessJobs, "POST", Ximo, "/doc_jobs", .body = BodyKind::Xml,
           .bodyRecord = TK_TABLE(CreateDocProcessJobsOptions), .result = ResultKind::Xml,
           .resultRecord = TK_TABLE(CreateDocProcessJobsResult))
TK_DOC_ROW(DescribeDocProcessJob, "GET", Ximo, "/doc_jobs/%s", .argNames = {"id"}, .result = ResultKind::Xml,
           .resultRecord = TK_TABLE(DescribeDocProcessJobResult))
TK_DOC_ROW(DescribeDocProcessJobs, "GET", Ximo, "/doc_jobs", .options = TK_TABLE(DescribeDocProcessJobsOptions),
           .result = ResultKind::Xml, .resultRecord = TK_TABLE(DescribeDocProcessJobsResult))
TK_DOC_ROW(DescribeDocProcessQueues, "GET", Ximo, "/docqueue", .options = TK_TABLE(DescribeDocProcessQueuesOptions),
           .result = ResultKind::Xml, .resultRecord = TK_TABLE(DescribeDocProcessQueuesResult))
// The queue is named in the path and again inside the body.
TK_DOC_ROW(UpdateDocProcessQueue, "PUT", Ximo, "/docqueue/%s", .argNames = {"queueId"}, .body = BodyKind::Xml,
           .bodyRecord = TK_TABLE(UpdateDocProcessQueueOptions), .result = ResultKind::Xml,
           .resultRecord = TK_TABLE(UpdateDocProcessQueueResult))
TK_DOC_ROW(DescribeDocProcessBuckets, "GET", Ximo, "/docbucket", .options = TK_TABLE(DescribeDocProcessBucketsOptions),
           .result = ResultKind::Xml, .resultRecord = TK_TABLE(DescribeDocProcessBucketsResult))
TK_DOC_ROW(CreateDocProcessBucket, "POST", Ximo, "/docbucket", .options = TK_TABLE(CreateDocProcessBucketOptions),
           .result = ResultKind::Xml, .resultRecord = TK_TABLE(CreateDocProcessBucketResult))
TK_DOC_ROW(DocPreview, "GET", Bucket, "<key>?ximo-process=doc-preview", .argNames = {"key"},
           .options = TK_TABLE(DocPreviewOptions), .result = ResultKind::RawOpen)
TK_DOC_ROW(DocPreviewHTML, "GET", Bucket, "<key>?ximo-process=doc-preview", .argNames = {"key"},
           .options = TK_TABLE(DocPreviewHTMLOptions), .result = ResultKind::RawOpen)
TK_DOC_ROW(XimoDocCompare, "GET", Bucket, "/doccompare", .options = TK_TABLE(XimoDocCompareOptions),
           .result = ResultKind::RawOpen, .resultRecord = TK_TABLE(XimoDocCompareResult))
TK_DOC_ROW(CreateFileProcessJob, "POST", Ximo, "/file_jobs", .body = BodyKind::Xml,
           .bodyRecord = TK_TABLE(FileProcessJobOptions), .result = ResultKind::Xml,
           .resultRecord = TK_TABLE(FileProcessJobResult))
TK_DOC_ROW(DescribeFileProcessJob, "GET", Ximo, "/file_jobs/%s", .argNames = {"id"}, .result = ResultKind::Xml,
           .resultRecord = TK_TABLE(FileProcessJobResult))
// The processing step comes from the options alone; the path is the key.
TK_DOC_ROW(GetFileHash, "GET", Bucket, "<key>", .argNames = {"key"}, .options = TK_TABLE(GetFileHashOptions),
           .result = ResultKind::Xml, .resultRecord = TK_TABLE(GetFileHashResult))
TK_DOC_ROW(ZipPreview, "GET", Bucket, "<key>?ximo-process=zippreview%s", .argNames = {"key", "uncompressKey"},
           .escapes = {nullptr, &escUncompressKey}, .result = ResultKind::Xml,
           .resultRecord = TK_TABLE(ZipPreviewResult))

const OpDef* const kDocOps[] = {
    &kCreateDocProcessJobs, &kDescribeDocProcessJob, &kDescribeDocProcessJobs, &kDescribeDocProcessQueues,
    &kUpdateDocProcessQueue, &kDescribeDocProcessBuckets, &kCreateDocProcessBucket, &kDocPreview,
    &kDocPreviewHTML, &kXimoDocCompare, &kCreateFileProcessJob, &kDescribeFileProcessJob,
    &kGetFileHash, &kZipPreview};

}  // namespace

// The span looks at a constant array with static lifetime, so it can be kept. TK_DOC_ROW does not
// register the row it defines: a new operation must also be added to kDocOps by hand, or it will
// work through its method and still be missing from this list.
std::span<const OpDef* const> XimoDocOps() { return kDocOps; }

// Submits a document job and returns the service's record of it. The method does not wait for the
// job to finish; progress is read later by passing the returned JobId to DescribeDocProcessJob.
cx_common::Result<Reply<CreateDocProcessJobsResult>> XimoService::CreateDocProcessJobs(
    const cx_common::ContextPtr& ctx, const CreateDocProcessJobsOptions* opt) const {
  // After the path values, ArgsOf takes the query options and then the body record. This row has a
  // body and no options, hence the nullptr in the middle; passing opt as the second argument would
  // put it in the query's place.
  return invokeFor<CreateDocProcessJobsResult>(*client, ctx, kCreateDocProcessJobs, ArgsOf({}, nullptr, opt));
}
// Looks up one job by id. An id the service does not know can come back in a good answer through
// NonExistJobIds, so the caller should test JobsDetail before using it.
cx_common::Result<Reply<DescribeDocProcessJobResult>> XimoService::DescribeDocProcessJob(
    const cx_common::ContextPtr& ctx, std::string_view id) const {
  // The braces make a one-element view over the parameter itself, without a copy. That holds
  // because the arguments are used up within this call, before id goes out of scope.
  return invokeFor<DescribeDocProcessJobResult>(*client, ctx, kDescribeDocProcessJob, ArgsOf({&id, 1}));
}
// Fetches a single page of jobs. There is no loop over pages: to go on, the caller copies
// NextToken from the result into the options and calls again with the same filters.
cx_common::Result<Reply<DescribeDocProcessJobsResult>> XimoService::DescribeDocProcessJobs(
    const cx_common::ContextPtr& ctx, const DescribeDocProcessJobsOptions* opt) const {
  // The record type given to invokeFor has to be the one that the row's resultRecord describes.
  // The two are stated separately, here and in the row, so a change to one needs a change to the
  // other.
  return invokeFor<DescribeDocProcessJobsResult>(*client, ctx, kDescribeDocProcessJobs, ArgsOf({}, opt));
}
// Lists queues by page number, unlike the job listing, which goes on from a token. The caller
// moves through the pages by raising PageNumber and can compare what it has received with
// TotalCount.
cx_common::Result<Reply<DescribeDocProcessQueuesResult>> XimoService::DescribeDocProcessQueues(
    const cx_common::ContextPtr& ctx, const DescribeDocProcessQueuesOptions* opt) const {
  return invokeFor<DescribeDocProcessQueuesResult>(*client, ctx, kDescribeDocProcessQueues, ArgsOf({}, opt));
}
// Changes a queue. The caller names the queue once, in opt->QueueID, and the method uses that
// value twice: for the path and, as part of the record, for the body.
cx_common::Result<Reply<UpdateDocProcessQueueResult>> XimoService::UpdateDocProcessQueue(
    const cx_common::ContextPtr& ctx, const UpdateDocProcessQueueOptions* opt) const {
  // With a null opt the view is empty instead of reading through the pointer, and one path value
  // is still passed for the one "%s". The view borrows from opt->QueueID, so the record must stay
  // unchanged until the call returns.
  const std::string_view queue = opt ? std::string_view(opt->QueueID) : std::string_view();
  // With a QueueID of "q1" the request is a PUT to /docqueue/q1 whose XML body holds the element
  // QueueID with the same text.
  return invokeFor<UpdateDocProcessQueueResult>(*client, ctx, kUpdateDocProcessQueue, ArgsOf({&queue, 1}, nullptr, opt));
}
// Lists the registered buckets one page at a time; the filters and the page both travel in the
// query.
cx_common::Result<Reply<DescribeDocProcessBucketsResult>> XimoService::DescribeDocProcessBuckets(
    const cx_common::ContextPtr& ctx, const DescribeDocProcessBucketsOptions* opt) const {
  return invokeFor<DescribeDocProcessBucketsResult>(*client, ctx, kDescribeDocProcessBuckets, ArgsOf({}, opt));
}
// Registers the client's bucket with the service. The options have no members, so opt adds nothing
// to the request and the row has no body either, although the method is POST.
cx_common::Result<Reply<CreateDocProcessBucketResult>> XimoService::CreateDocProcessBucket(
    const cx_common::ContextPtr& ctx, const CreateDocProcessBucketOptions* opt) const {
  // The empty record goes in the options position, in line with the row's .options table, not in
  // the body position.
  return invokeFor<CreateDocProcessBucketResult>(*client, ctx, kCreateDocProcessBucket, ArgsOf({}, opt));
}
// Previews the object under key and returns the response with its body still open, as the content
// is a rendered page and not a record. The caller has to read the body and close it.
cx_common::Result<ResponsePtr> XimoService::DocPreview(const cx_common::ContextPtr& ctx, std::string_view key,
                                                       const DocPreviewOptions* opt) const {
  return invoke(*client, ctx, kDocPreview, ArgsOf({&key, 1}, opt));
}
// Sends the same method and path as DocPreview; only the options record differs. Nothing here
// selects the HTML form, so it is the caller's DstType and related options that decide what the
// service returns.
cx_common::Result<ResponsePtr> XimoService::DocPreviewHTML(const cx_common::ContextPtr& ctx, std::string_view key,
                                                           const DocPreviewHTMLOptions* opt) const {
  // The nested HtmlParams record reaches the query through its own hook, WriteHtmlParams, so a
  // failure to build that JSON text comes back as the error of this call.
  return invoke(*client, ctx, kDocPreviewHTML, ArgsOf({&key, 1}, opt));
}
// Runs a comparison and returns both the decoded record and the open response. The row is RawOpen,
// so the request step leaves the body alone and the decoding is done here as a second step.
cx_common::Result<XimoDocCompareReply> XimoService::XimoDocCompare(const cx_common::ContextPtr& ctx,
                                                                   const XimoDocCompareOptions* opt) const {
  // There are no path values: the path is the fixed "/doccompare", and the document to compare is
  // named by the Object option in the query, unlike the previews, which put the key in the path.
  auto res = invoke(*client, ctx, kXimoDocCompare, ArgsOf({}, opt));
  if (!res) return cx_common::Fail(std::move(res.error()));
  XimoDocCompareReply out;
  // The response moves into the reply before decoding, so that the body which DecodeAnswer reads
  // and replaces belongs to the very response the caller receives.
  out.Response = std::move(*res);
  // The table comes from the row and carries the ReadCompareAnswer hook, which tries JSON and then
  // XML. The final true asks for the body to be readable again from its start; with false the
  // caller would receive a response whose body is gone. A decoding failure returns the error in
  // place of the reply.
  if (auto st = DecodeAnswer(*kXimoDocCompare.resultRecord, &out.Result, out.Response, true); !st)
    return cx_common::Fail(std::move(st.error()));
  return out;
}
// Submits a file job; opt is the XML body, so it takes the third position as in
// CreateDocProcessJobs.
cx_common::Result<Reply<FileProcessJobResult>> XimoService::CreateFileProcessJob(const cx_common::ContextPtr& ctx,
                                                                               const FileProcessJobOptions* opt) const {
  return invokeFor<FileProcessJobResult>(*client, ctx, kCreateFileProcessJob, ArgsOf({}, nullptr, opt));
}
// Reads one file job by id. It decodes into the same record type as CreateFileProcessJob, so code
// that handles a submitted job can handle a polled one as well.
cx_common::Result<Reply<FileProcessJobResult>> XimoService::DescribeFileProcessJob(const cx_common::ContextPtr& ctx,
                                                                                 std::string_view id) const {
  return invokeFor<FileProcessJobResult>(*client, ctx, kDescribeFileProcessJob, ArgsOf({&id, 1}));
}
// Asks for the hash of a stored object directly, without a job. The caller must set XimoProcess in
// opt: the path is the key alone, and nothing here fills in the processing step.
cx_common::Result<Reply<GetFileHashResult>> XimoService::GetFileHash(const cx_common::ContextPtr& ctx,
                                                                   std::string_view key,
                                                                   const GetFileHashOptions* opt) const {
  return invokeFor<GetFileHashResult>(*client, ctx, kGetFileHash, ArgsOf({&key, 1}, opt));
}
// Lists the contents of an archive without unpacking it into the bucket. An empty uncompressKey
// stands for an archive that needs none.
cx_common::Result<Reply<ZipPreviewResult>> XimoService::ZipPreview(const cx_common::ContextPtr& ctx, std::string_view key,
                                                                 std::string_view uncompressKey) const {
  // The order must match the row's argNames and escapes: the key first, then the uncompress key,
  // which goes through escUncompressKey. For "a.zip" and "k1" the request ends in
  // "a.zip?ximo-process=zippreview&uncompress-key=k1"; with an empty second value it stops at
  // "zippreview". The second value is passed even when empty, because the "%s" is always there.
  const std::string_view path[] = {key, uncompressKey};
  return invokeFor<ZipPreviewResult>(*client, ctx, kZipPreview, ArgsOf(path));
}

}  // namespace trelkit
