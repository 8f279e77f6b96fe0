// The metadata-search operations: record tables (one line per record, every member a JSON key or
// a query parameter), the common sender, the rows and the OrvennaService methods.
#include "trelkit/orvenna.h"

#include "trelkit/client.h"
#include "trelkit/invoke.h"
#include "trelkit/record_lines.h"

// A JSON key; a query parameter sent also when empty.
#define TK_JSN(M) TK_FIELD(TkSelf, M, "", ::trelkit::rec::Kind::Json, 0)
// The wire name W is spelled out because it differs from the member's: Datasetname goes out as
// "datasetname". TkSelf is not defined here, so both macros work only inside a record line that
// supplies it.
#define TK_QRYA(M, W) TK_FIELD(TkSelf, M, W, ::trelkit::rec::Kind::Query, 0)

namespace trelkit {

// clang-format off
TK_RECORD(Binding, "", TK_JSN(URI), TK_JSN(State), TK_JSN(StockState), TK_JSN(CreateTime), TK_JSN(UpdateTime), TK_JSN(DatasetName), TK_JSN(Detail))
TK_RECORD(Dataset, "", TK_JSN(TemplateId), TK_JSN(Description), TK_JSN(CreateTime), TK_JSN(UpdateTime), TK_JSN(BindCount), TK_JSN(FileCount), TK_JSN(TotalFileSize), TK_JSN(DatasetName))
TK_RECORD(Persons, "", TK_JSN(PersonId))
TK_RECORD(File, "", TK_JSN(CustomId), TK_JSN(CustomLabels), TK_JSN(Key), TK_JSN(Value), TK_JSN(MediaType), TK_JSN(ContentType), TK_JSN(URI), TK_JSN(MaxFaceNum), TK_JSN(Persons))
TK_RECORD(FaceBoundary, "", TK_JSN(Height), TK_JSN(Width), TK_JSN(Left), TK_JSN(Top))
TK_RECORD(FaceInfosInMeta, "", TK_JSN(PersonId), TK_JSN(FaceBoundary), TK_JSN(FaceId), TK_JSN(Score), TK_JSN(URI))
TK_ROW_RECORD(FaceResult, "", TK_JSN(FaceInfos), TK_JSN(InputFaceBoundary))
TK_RECORD(SubQueries, "", TK_JSN(Value), TK_JSN(Operation), TK_JSN(Field))
TK_RECORD(Query, "", TK_JSN(Operation), TK_JSN(SubQueries), TK_JSN(Field), TK_JSN(Value))
TK_RECORD(Aggregations, "", TK_JSN(Operation), TK_JSN(Field))
TK_ROW_RECORD(FileResult, "", TK_JSN(ObjectId), TK_JSN(CreateTime), TK_JSN(UpdateTime), TK_JSN(URI), TK_JSN(Filename), TK_JSN(MediaType), TK_JSN(ContentType), TK_JSN(VABOStorageClass), TK_JSN(VABOCRC64), TK_JSN(Size), TK_JSN(CacheControl), TK_JSN(ContentDisposition), TK_JSN(ContentEncoding), TK_JSN(ContentLanguage), TK_JSN(ServerSideEncryption), TK_JSN(ETag), TK_JSN(FileModifiedTime), TK_JSN(CustomId), TK_JSN(CustomLabels), TK_JSN(VABOUserMeta), TK_JSN(ObjectACL), TK_JSN(VABOTagging), TK_JSN(VABOTaggingCount), TK_JSN(DatasetName))
TK_RECORD(Groups, "", TK_JSN(Count), TK_JSN(Value))
TK_ROW_RECORD(AggregationsResult, "", TK_JSN(Operation), TK_JSN(Value), TK_JSN(Groups), TK_JSN(Field))
TK_RECORD(FilesDetail, "", TK_JSN(CreateTime), TK_JSN(UpdateTime), TK_JSN(URI), TK_JSN(Filename), TK_JSN(MediaType), TK_JSN(ContentType), TK_JSN(VABOStorageClass), TK_JSN(VABOCRC64), TK_JSN(ObjectACL), TK_JSN(Size), TK_JSN(CacheControl), TK_JSN(ETag), TK_JSN(FileModifiedTime), TK_JSN(CustomId), TK_JSN(CustomLabels))
TK_ROW_RECORD(ImageResult, "", TK_JSN(URI), TK_JSN(Score))
TK_ROW_RECORD(CreateDatasetBindingOptions, "", TK_JSN(DatasetName), TK_JSN(URI), TK_JSN(Mode))
TK_ROW_RECORD(CreateDatasetBindingResult, "", TK_JSN(RequestId), TK_JSN(Binding))
TK_ROW_RECORD(CreateDatasetOptions, "", TK_JSN(DatasetName), TK_JSN(Description), TK_JSN(TemplateId), TK_JSN(Version), TK_JSN(Volume), TK_JSN(TrainingMode), TK_JSN(TrainingDataset), TK_JSN(TrainingURI), TK_JSN(SceneType))
TK_ROW_RECORD(CreateDatasetResult, "", TK_JSN(RequestId), TK_JSN(Dataset))
TK_ROW_RECORD(CreateFileMetaIndexOptions, "", TK_JSN(DatasetName), TK_JSN(File))
TK_ROW_RECORD(CreateFileMetaIndexResult, "", TK_JSN(RequestId), TK_JSN(EventId))
TK_ROW_RECORD(DatasetFaceSearchOptions, "", TK_JSN(DatasetName), TK_JSN(URI), TK_JSN(MaxFaceNum), TK_JSN(Limit), TK_JSN(MatchThreshold))
TK_ROW_RECORD(DatasetFaceSearchResult, "", TK_JSN(FaceResult), TK_JSN(RequestId))
TK_ROW_RECORD(DatasetSimpleQueryOptions, "", TK_JSN(DatasetName), TK_JSN(Query), TK_JSN(MaxResults), TK_JSN(NextToken), TK_JSN(Sort), TK_JSN(Order), TK_JSN(Aggregations), TK_JSN(WithFields))
TK_ROW_RECORD(DatasetSimpleQueryResult, "", TK_JSN(RequestId), TK_JSN(Files), TK_JSN(Aggregations), TK_JSN(NextToken))
TK_ROW_RECORD(DeleteDatasetBindingOptions, "", TK_JSN(DatasetName), TK_JSN(URI))
TK_ROW_RECORD(DeleteDatasetBindingResult, "", TK_JSN(RequestId))
TK_ROW_RECORD(DeleteDatasetOptions, "", TK_JSN(DatasetName))
TK_ROW_RECORD(DeleteDatasetResult, "", TK_JSN(RequestId), TK_JSN(Dataset))
TK_ROW_RECORD(DeleteFileMetaIndexOptions, "", TK_JSN(DatasetName), TK_JSN(URI))
TK_ROW_RECORD(DeleteFileMetaIndexResult, "", TK_JSN(RequestId))
TK_ROW_RECORD(DescribeDatasetBindingOptions, "", TK_QRYA(Datasetname, "datasetname"), TK_QRYA(Uri, "uri"))
TK_ROW_RECORD(DescribeDatasetBindingResult, "", TK_JSN(RequestId), TK_JSN(Binding))
TK_ROW_RECORD(DescribeDatasetBindingsOptions, "", TK_QRYA(Datasetname, "datasetname"), TK_QRYA(Maxresults, "maxresults"), TK_QRYA(Nexttoken, "nexttoken"))
TK_ROW_RECORD(DescribeDatasetBindingsResult, "", TK_JSN(RequestId), TK_JSN(NextToken), TK_JSN(Bindings))
TK_ROW_RECORD(DescribeDatasetOptions, "", TK_QRYA(Datasetname, "datasetname"), TK_QRYA(Statistics, "statistics"))
TK_ROW_RECORD(DescribeDatasetResult, "", TK_JSN(RequestId), TK_JSN(Dataset))
TK_ROW_RECORD(DescribeDatasetsOptions, "", TK_QRYA(Maxresults, "maxresults"), TK_QRYA(Nexttoken, "nexttoken"), TK_QRYA(Prefix, "prefix"))
TK_ROW_RECORD(DescribeDatasetsResult, "", TK_JSN(RequestId), TK_JSN(Datasets), TK_JSN(NextToken))
TK_ROW_RECORD(DescribeFileMetaIndexOptions, "", TK_QRYA(Datasetname, "datasetname"), TK_QRYA(Uri, "uri"))
TK_ROW_RECORD(DescribeFileMetaIndexResult, "", TK_JSN(RequestId), TK_JSN(Files))
TK_ROW_RECORD(SearchImageOptions, "", TK_JSN(DatasetName), TK_JSN(Mode), TK_JSN(URI), TK_JSN(Limit), TK_JSN(Text), TK_JSN(MatchThreshold))
TK_ROW_RECORD(SearchImageResult, "", TK_JSN(ImageResult), TK_JSN(RequestId))
TK_ROW_RECORD(UpdateDatasetOptions, "", TK_JSN(DatasetName), TK_JSN(Description), TK_JSN(TemplateId))
TK_ROW_RECORD(UpdateDatasetResult, "", TK_JSN(RequestId), TK_JSN(Dataset))
TK_ROW_RECORD(UpdateFileMetaIndexOptions, "", TK_JSN(DatasetName), TK_JSN(Callback), TK_JSN(File))
TK_ROW_RECORD(UpdateFileMetaIndexResult, "", TK_JSN(RequestId), TK_JSN(EventId))
// clang-format on

namespace {

// The request's own header set: the caller's extra headers, copied.
struct RequestHeaders {
  // Held by value, so Send can put its defaults in while the caller's set stays as it was.
  fennic::Headers Fields;
};
// Written by hand rather than with a record line, hence RequestHeaders named outright where the
// macros above pass TkSelf.
const rec::Field kRequestHeadersFields[] = {TK_FIELD(RequestHeaders, Fields, "", rec::Kind::FreeHeaders, 0)};
// Every operation row points its `headers` here, so the record passed as InvokeArgs::headers has
// to be a RequestHeaders; the pointer itself carries no type.
const rec::RecordDesc kRequestHeaders{"RequestHeaders", "", kRequestHeadersFields};

// Gathers the answer in memory, because the JSON reader in OrvennaSend needs the whole text at
// once.
class Buffer final : public ResultWriter {
 public:
  // Appends instead of assigning, so an answer delivered in several pieces ends up joined in
  // order. It never reports a failure of its own.
  cx_common::Status Write(std::string_view data) override {
    text.append(data);
    return cx_common::Ok();
  }
  // Send moves this out once the call is over; until then it is the only copy of the answer.
  std::string text;
};

// The common sender: the answer's body of a successful request into `answer`.
cx_common::Result<ResponsePtr> Send(Client& c, const cx_common::ContextPtr& ctx, const OpDef& op, const void* opt,
                                    const OptHeaders* extra, std::string& answer) {
  // The arguments below hold plain addresses of locals such as this one, so these must live until
  // invoke returns.
  RequestHeaders h;
  // With no extra headers the set starts empty and ends up with just the two defaults.
  if (extra) h.Fields = extra->XOptionHeader;
  // A caller who gives only "Content-Type: text/plain" keeps that value and still gets "Accept:
  // application/json". The two names are settled independently.
  for (const char* name : {"Content-Type", "Accept"}) {
    const std::string* given = h.Fields.Find(name);
    // The found value is copied into a new string first, since `given` points into the very set
    // that Set is about to change.
    h.Fields.Set(name, given ? std::string(*given) : "application/json");
  }
  InvokeArgs a;
  a.headers = &h;
  // This test must agree with the one in TK_ORV_ROW: a GET row has an `options` table and no
  // `bodyRecord`, and any other row the reverse.
  if (op.method == "GET") {
    a.options = opt;
  } else {
    rec::JsonMode every;
    // An absent File in CreateFileMetaIndexOptions is therefore written as a null member instead
    // of being left out of the body.
    every.nullForAbsent = true;
    // The table is dereferenced without a check, which holds because every non-GET row sets it. A
    // failure to write the JSON returns here, before anything is sent.
    auto text = rec::WriteJson(*op.bodyRecord, opt, every);
    if (!text) return cx_common::Fail(std::move(text.error()));
    // The text is moved into the body, so the stream does not depend on the local string.
    a.stream = fennic::StringBody(std::move(*text));
  }
  Buffer body;
  a.sink = &body;
  auto res = invoke(c, ctx, op, a);
  // Done whether or not the call succeeded, so `answer` may hold the text of a failed one; the
  // caller has to look at the result first.
  answer = std::move(body.text);
  return res;
}

// The rows build these names from the operation's own name, so CreateDataset needs record lines
// called exactly CreateDatasetOptions and CreateDatasetResult above.
#define TK_TABLE(R) &tk_table_##R::kDesc
// A read sends its options as the query, any other method as the JSON body.
#define TK_ORV_ROW(NAME, METHOD, PATH)                                                                             \
  const OpDef k##NAME{.name = #NAME, .facade = "Orvenna", .method = METHOD, .base = BaseKind::Orvenna, .path = PATH, \
                      .body = std::string_view(METHOD) == "GET" ? BodyKind::None : BodyKind::Stream,                 \
                      .bodyRecord = std::string_view(METHOD) == "GET" ? nullptr : TK_TABLE(NAME##Options),           \
                      .options = std::string_view(METHOD) == "GET" ? TK_TABLE(NAME##Options) : nullptr,              \
                      .headers = &kRequestHeaders, .result = ResultKind::Bytes,                                      \
                      .resultRecord = TK_TABLE(NAME##Result), .retry = false};
// The single list of operations, expanded three times: into the rows, the table of pointers to
// them, and the service methods. A line added here yields all three, but the method must also be
// declared in OrvennaService and its two records must exist. A path alone does not identify an
// operation: "/dataset" serves four of them, told apart by the HTTP method.
#define TK_ORV_OPS(X)                                      \
  X(CreateDataset, "POST", "/dataset")                     \
  X(DescribeDatasets, "GET", "/datasets")                  \
  X(UpdateDataset, "PUT", "/dataset")                      \
  X(DeleteDataset, "DELETE", "/dataset")                   \
  X(DescribeDataset, "GET", "/dataset")                    \
  X(CreateFileMetaIndex, "POST", "/filemeta")              \
  X(UpdateFileMetaIndex, "PUT", "/filemeta")               \
  X(DescribeFileMetaIndex, "GET", "/filemeta")             \
  X(DeleteFileMetaIndex, "DELETE", "/filemeta")            \
  X(CreateDatasetBinding, "POST", "/datasetbinding")       \
  X(DescribeDatasetBinding, "GET", "/datasetbinding")      \
  X(DescribeDatasetBindings, "GET", "/datasetbindings")    \
  X(DeleteDatasetBinding, "DELETE", "/datasetbinding")     \
  X(DatasetSimpleQuery, "POST", "/datasetquery/simple")    \
  X(DatasetFaceSearch, "POST", "/datasetquery/facesearch") \
  X(SearchImage, "POST", "/datasetquery/imagesearch")
// CreateDataset becomes kCreateDataset, a POST with a stream body described by
// CreateDatasetOptions; DescribeDataset becomes kDescribeDataset, a GET with no body and its
// options table used for the query. All rows ask for the result as bytes, which leaves the JSON
// reading to OrvennaSend, and all switch retry off.
TK_ORV_OPS(TK_ORV_ROW)

#define TK_ORV_REF(NAME, METHOD, PATH) &k##NAME,
const OpDef* const kOrvennaOps[] = {TK_ORV_OPS(TK_ORV_REF)};

}  // namespace

// The span views a static array, so it stays valid after the call. The rows come in the order of
// TK_ORV_OPS.
std::span<const OpDef* const> OrvennaOps() { return kOrvennaOps; }

// The untyped pointers must match the row: `opt` its options record and `result` its result
// record. The compiler cannot check this, so typed callers go through Call.
cx_common::Result<ResponsePtr> OrvennaSend(Client& c, const cx_common::ContextPtr& ctx, const OpDef& op, const void* opt,
                                           const OptHeaders* extra, void* result) {
  // Tested before Send, which hands the pointer on to the JSON writer or the query without looking
  // at it.
  if (opt == nullptr) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "opt param nil");
  std::string answer;
  auto res = Send(c, ctx, op, opt, extra, answer);
  // A failed call is passed on unread, and an empty answer counts as success with `result`
  // untouched.
  if (!res || answer.empty()) return res;
  rec::JsonMode anyCase;
  // A key such as "requestid" thus still fills RequestId.
  anyCase.caseInsensitive = true;
  // An answer that is not the expected JSON turns a successful call into an error. The response is
  // attached to it, so the caller can still see what the server returned.
  if (auto st = rec::ReadJson(*op.resultRecord, result, answer, anyCase); !st)
    return cx_common::Fail(WithResponse(std::move(st.error()), *res));
  return res;
}

// Puts types back around OrvennaSend: R is named by the method, while O is deduced from the
// options pointer.
template <class R, class O>
cx_common::Result<Reply<R>> Call(Client& c, const cx_common::ContextPtr& ctx, const OpDef& op, const O* opt) {
  Reply<R> out;
  // `opt` may still be null at this point, as the check for it comes later in OrvennaSend. The
  // pointer taken refers into the caller's options, and is used only during this call.
  const OptHeaders* extra = opt && opt->OptHeaders ? &*opt->OptHeaders : nullptr;
  auto res = OrvennaSend(c, ctx, op, opt, extra, &out.Result);
  // The half-built reply is dropped on failure, so a partly read result never reaches the caller.
  if (!res) return cx_common::Fail(std::move(res.error()));
  out.Response = std::move(*res);
  return out;
}

// The HTTP method and path go unused here; they are parameters only because TK_ORV_OPS passes
// three arguments to whatever it is given.
#define TK_ORV_METHOD(NAME, METHOD, PATH)                                                                  \
  cx_common::Result<Reply<NAME##Result>> OrvennaService::NAME(const cx_common::ContextPtr& ctx,            \
                                                              const NAME##Options* opt) const {            \
    return Call<NAME##Result>(*client, ctx, k##NAME, opt);                                                 \
  }
// Defines one OrvennaService method per list line, each bound to the row of the same name.
TK_ORV_OPS(TK_ORV_METHOD)

}  // namespace trelkit
