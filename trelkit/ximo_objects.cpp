// Object processing and auxiliary resources: record tables (one line per record, in the listing
// order), the rows and their XimoService methods. Each operation is one request, sent once.
#include "trelkit/ximo_objects.h"

#include "trelkit/client.h"
#include "trelkit/invoke.h"
#include "trelkit/object.h"
#include "trelkit/record_lines.h"
#include "trelkit/ximo_calls.h"

// A member always written under its own wire name; a query parameter sent even when empty.
#define TK_ALWW(M, W) TK_FIELD(TkSelf, M, W, ::trelkit::rec::Kind::Element, 0)
// The name TkSelf is taken from the surrounding record macro, so this one expands only inside
// TK_ROW_RECORD or TK_RECORD. Expires, Time and Token use it, and OpenStep counts on that: it
// replaces a null options pointer with a default record, and the parameter then still goes out.
#define TK_QRY_ALW(M, W) TK_FIELD(TkSelf, M, W, ::trelkit::rec::Kind::Query, 0)

namespace trelkit {

// clang-format off
TK_ROW_RECORD(AddImageOptions, "Request", TK_OPT(EntityId), TK_OPT(CustomContent), TK_OPT(Tags))
TK_ROW_RECORD(VaboImageInspectProcessResult, "", TK_OPTW(PicSize, "picSize"), TK_OPTW(PicType, "picType"), TK_OPTW(Suspicious, "suspicious"), TK_OPTW(SuspiciousBeginByte, "suspiciousBeginByte"), TK_OPTW(SuspiciousEndByte, "suspiciousEndByte"), TK_OPTW(SuspiciousSize, "suspiciousSize"), TK_OPTW(SuspiciousType, "suspiciousType"))
TK_ROW_RECORD(CreateAsrVocabularyTableOptions, "Request", TK_OPT(TableName), TK_OPT(TableDescription), TK_LST(VocabularyWeights), TK_OPT(VocabularyWeightStr))
TK_ROW_RECORD(CreateAsrVocabularyTableResult, "Response", TK_OPT(Code), TK_OPT(Message), TK_OPT(TableId), TK_OPT(RequestId))
TK_ROW_RECORD(CreateImageSearchBucketOptions, "Request", TK_OPT(MaxCapacity), TK_OPT(MaxQps))
TK_ROW_RECORD(DelImageOptions, "Request", TK_OPT(EntityId))
TK_ROW_RECORD(DescribeAsrVocabularyTableResult, "Response", TK_OPT(RequestId), TK_OPT(TableId), TK_OPT(TableName), TK_OPT(TableDescription), TK_LST(VocabularyWeights), TK_OPT(VocabularyWeightStr), TK_OPT(CreateTime), TK_OPT(UpdateTime))
TK_ROW_RECORD(DescribeAsrVocabularyTablesOptions, "", TK_QRY(Offset, "offset"), TK_QRY(Limit, "limit"))
TK_ROW_RECORD(DescribeAsrVocabularyTablesResult, "Response", TK_OPT(RequestId), TK_OPT(TotalCount), TK_LST(VocabularyTable))
TK_ROW_RECORD(GetDnaDbFilesOptions, "", TK_QRY(DnaDbId, "dnaDbId"), TK_QRY(PageNumber, "pageNumber"), TK_QRY(PageSize, "pageSize"))
TK_ROW_RECORD(GetDnaDbFilesResult, "Response", TK_OPT(RequestId), TK_OPT(TotalCount), TK_OPT(PageNumber), TK_OPT(PageSize), TK_LST(DNADbFiles))
TK_ROW_RECORD(GetDnaDbOptions, "", TK_QRY(Ids, "ids"), TK_QRY(PageNumber, "pageNumber"), TK_QRY(PageSize, "pageSize"))
TK_ROW_RECORD(GetDnaDbResult, "Response", TK_OPT(RequestId), TK_OPT(TotalCount), TK_OPT(PageNumber), TK_OPT(PageSize), TK_LST(DNADbConfig), TK_LST(NonExistIDs))
TK_ROW_RECORD(GetPrivateM3U8Options, "", TK_QRY_ALW(Expires, "expires"))
TK_ROW_RECORD(GetSnapshotOptions, "", TK_QRY_ALW(Time, "time"), TK_QRY(Height, "height"), TK_QRY(Width, "width"), TK_QRY(Format, "format"), TK_QRY(Rotate, "rotate"), TK_QRY(Mode, "mode"))
TK_ROW_RECORD(ImageSearchOptions, "", TK_QRY(MatchThreshold, ""), TK_QRY(Offset, ""), TK_QRY(Limit, ""), TK_QRY(Filter, ""))
TK_RECORD(ImageSearchResultImageInfos, "", TK_ALW(EntityId), TK_ALW(CustomContent), TK_ALW(Tags), TK_ALW(PicName), TK_ALW(Score))
TK_ROW_RECORD(ImageSearchResult, "Response", TK_ALW(Count), TK_ALW(RequestId), TK_LST(ImageInfos))
TK_ROW_RECORD(ModifyM3U8TokenOptions, "", TK_QRY_ALW(Token, "token"))
TK_ROW_RECORD(PlayKeyResult, "Response", TK_ALW(PlayKeyList))
TK_ROW_RECORD(UpdateAsrVocabularyTableOptions, "Request", TK_OPT(TableId), TK_OPT(TableName), TK_OPT(TableDescription), TK_LST(VocabularyWeights), TK_OPT(VocabularyWeightStr))
TK_ROW_RECORD(UpdateAsrVocabularyTableResult, "Response", TK_OPT(Code), TK_OPT(Message), TK_OPT(TableId), TK_OPT(RequestId))
TK_ROW_RECORD(UpdateMediaPlayKeyOptions, "", TK_QRY(MasterPlayKey, "masterPlayKey"), TK_QRY(BackupPlayKey, "backupPlayKey"))
TK_RECORD(VocabularyWeight, "", TK_OPT(Vocabulary), TK_OPT(Weight))
TK_RECORD(VocabularyTable, "", TK_OPT(TableId), TK_OPT(TableName), TK_OPT(TableDescription), TK_LST(VocabularyWeights), TK_OPT(VocabularyWeightStr), TK_OPT(CreateTime), TK_OPT(UpdateTime))
TK_RECORD(DNADbFiles, "", TK_OPT(BucketId), TK_OPT(Region), TK_OPT(DNADbId), TK_OPT(VideoId), TK_OPT(Object), TK_OPT(ETag), TK_OPT(UpdateTime), TK_OPT(CreateTime))
TK_RECORD(DNADbConfig, "", TK_OPT(BucketId), TK_OPT(Region), TK_OPT(DNADbId), TK_OPT(DNADbName), TK_OPT(Capacity), TK_OPT(Description), TK_OPT(UpdateTime), TK_OPT(CreateTime))
TK_RECORD(PlayKey, "", TK_ALW(MasterPlayKey), TK_ALW(BackupPlayKey))
// clang-format on

// The inspection takes no options: its table has no lines.
namespace tk_table_VaboImageInspectOptions {
// Written by hand, but in the tk_table_<record>::kDesc pattern, because
// TK_TABLE(VaboImageInspectOptions) in the kVaboImageInspect row pastes exactly that name.
const rec::RecordDesc kDesc{"VaboImageInspectOptions", "", {}, {}, &rec::Make<VaboImageInspectOptions>};
}
// The overload is picked by the pointer's type alone. The argument has no name and is not read, so
// a null pointer of the right type is enough to reach the table.
const rec::RecordDesc& Describe(const VaboImageInspectOptions*) { return tk_table_VaboImageInspectOptions::kDesc; }

namespace {

// The optional version of an object read: "versionId=<id>&" before the processing step, or nothing.
std::string escVersionFirst(std::string_view version) {
  // The trailing "&" belongs to this text and not to the path pattern, so that an absent version
  // leaves no stray separator. With id 7 the snapshot query starts
  // "?versionId=7&ximo-process=snapshot"; with an empty id it starts "?ximo-process=snapshot".
  return version.empty() ? std::string() : "versionId=" + escId(version) + "&";
}

// Pastes the record name into its table's namespace: TK_TABLE(PlayKeyResult) becomes
// &tk_table_PlayKeyResult::kDesc. A record's table has to be declared above the row that names it,
// and a misspelt record stops the build.
#define TK_TABLE(R) &tk_table_##R::kDesc
// The order is a contract: key first, version second. The path arrays in GetMediaInfo and OpenStep
// and the escapes lists of the rows follow the same order, so a change here has to be made in all
// of them. Slots beyond these two, if kMaxPathArgs is larger, stay empty views.
constexpr std::array<std::string_view, kMaxPathArgs> kKeyVersion{"key", "versionId"};

// Media information keeps "/" inside the key (a leading one escaped); the other object steps
// escape the whole key.
const OpDef kGetMediaInfo{.name = "GetMediaInfo", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket,
                          .path = "%s?%sximo-process=videoinfo", .argNames = kKeyVersion,
                          .escapes = {&escKeyKeepSlashButLeading, &escVersionFirst}, .result = ResultKind::Xml,
                          .resultRecord = TK_TABLE(GetMediaInfoResult), .retry = false};
// STEP must be a string literal, since it is joined to the path by literal concatenation:
// "<key>?%sximo-process=" and "pm3u8" become one pattern. The %s takes the version text from
// escVersionFirst, while the nullptr gives the key no escape function of its own. There is no
// resultRecord, as the methods hand back the response itself and decode nothing.
#define TK_OPEN_ROW(NAME, STEP, OPTIONS)                                                                     \
  const OpDef k##NAME{.name = #NAME, .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket,             \
                      .path = "<key>?%sximo-process=" STEP, .argNames = kKeyVersion,                          \
                      .escapes = {nullptr, &escVersionFirst}, .options = TK_TABLE(OPTIONS),                   \
                      .result = ResultKind::RawOpen, .retry = false};
// The options record named here must be the type that the method of the same name passes to
// OpenStep. For key "clip" and version "7" this row gives
// "clip?versionId=7&ximo-process=snapshot", and the fields of GetSnapshotOptions are further query
// parameters.
TK_OPEN_ROW(GetSnapshot, "snapshot", GetSnapshotOptions)
TK_OPEN_ROW(GetPrivateM3U8, "pm3u8", GetPrivateM3U8Options)
TK_OPEN_ROW(ModifyM3U8Token, "modifym3u8token", ModifyM3U8TokenOptions)
const OpDef kVaboImageInspect{.name = "VaboImageInspect", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket,
                              .path = "<key>?ximo-process=ImageInspect", .argNames = {"key"},
                              .options = TK_TABLE(VaboImageInspectOptions), .result = ResultKind::Json,
                              .resultRecord = TK_TABLE(VaboImageInspectProcessResult), .retry = false};
// ACTION is separate from NAME because the two can differ: the DelImage row sends
// action=DeleteImage. The options record travels as an XML body, so the row fills bodyRecord and
// leaves options unset. With no result kind or record set, the methods return the plain response.
#define TK_LIBRARY_ROW(NAME, METHOD, ACTION, BODY)                                                          \
  const OpDef k##NAME{.name = #NAME, .facade = "Ximo", .method = METHOD, .base = BaseKind::Bucket,            \
                      .path = "<key>?ximo-process=ImageSearch&action=" ACTION, .argNames = {"key"},           \
                      .body = BodyKind::Xml, .bodyRecord = TK_TABLE(BODY), .retry = false};
// The BODY record has to match the pointer type that the method puts in the body place of ArgsOf,
// here AddImageOptions. Its table uses "Request" as the record's name.
TK_LIBRARY_ROW(AddImage, "POST", "AddImage", AddImageOptions)
TK_LIBRARY_ROW(DelImage, "POST", "DeleteImage", DelImageOptions)
const OpDef kImageSearch{.name = "ImageSearch", .facade = "Ximo", .method = "GET", .base = BaseKind::Bucket,
                         .path = "<key>?ximo-process=ImageSearch&action=SearchImage", .argNames = {"key"},
                         .options = TK_TABLE(ImageSearchOptions), .result = ResultKind::Xml,
                         .resultRecord = TK_TABLE(ImageSearchResult), .retry = false};

// The resources of the data-processing endpoint.
#define TK_RESOURCE_ROW(NAME, METHOD, PATH, ...)                                                              \
  const OpDef k##NAME{.name = #NAME, .facade = "Ximo", .method = METHOD, .base = BaseKind::Ximo, .path = PATH, \
                      __VA_ARGS__, .retry = false};
// The extra arguments are designated initializers pasted between .path and .retry, so they must
// keep the order in which OpDef declares its members: argNames, then options or body with
// bodyRecord, then result with resultRecord. At least one is needed, because an empty list would
// leave two commas in a row. Commas inside an argument do no harm, as __VA_ARGS__ puts them back.
TK_RESOURCE_ROW(CreateImageSearchBucket, "POST", "/ImageSearchBucket", .body = BodyKind::Xml,
                .bodyRecord = TK_TABLE(CreateImageSearchBucketOptions))
TK_RESOURCE_ROW(CreatePlayKey, "POST", "/playKey", .result = ResultKind::Xml, .resultRecord = TK_TABLE(PlayKeyResult))
TK_RESOURCE_ROW(GetPlayKey, "GET", "/playKey", .result = ResultKind::Xml, .resultRecord = TK_TABLE(PlayKeyResult))
TK_RESOURCE_ROW(UpdateMediaPlayKey, "PUT", "/playKey", .options = TK_TABLE(UpdateMediaPlayKeyOptions),
                .result = ResultKind::Xml, .resultRecord = TK_TABLE(PlayKeyResult))
TK_RESOURCE_ROW(GetDnaDb, "GET", "/dnadb", .options = TK_TABLE(GetDnaDbOptions), .result = ResultKind::Xml,
                .resultRecord = TK_TABLE(GetDnaDbResult))
TK_RESOURCE_ROW(GetDnaDbFiles, "GET", "/dnadb_files", .options = TK_TABLE(GetDnaDbFilesOptions),
                .result = ResultKind::Xml, .resultRecord = TK_TABLE(GetDnaDbFilesResult))
TK_RESOURCE_ROW(CreateAsrVocabularyTable, "POST", "/asrhotvocabtable", .body = BodyKind::Xml,
                .bodyRecord = TK_TABLE(CreateAsrVocabularyTableOptions), .result = ResultKind::Xml,
                .resultRecord = TK_TABLE(CreateAsrVocabularyTableResult))
TK_RESOURCE_ROW(UpdateAsrVocabularyTable, "PUT", "/asrhotvocabtable", .body = BodyKind::Xml,
                .bodyRecord = TK_TABLE(UpdateAsrVocabularyTableOptions), .result = ResultKind::Xml,
                .resultRecord = TK_TABLE(UpdateAsrVocabularyTableResult))
TK_RESOURCE_ROW(DescribeAsrVocabularyTable, "GET", "/asrhotvocabtable/%s", .argNames = {"id"},
                .result = ResultKind::Xml, .resultRecord = TK_TABLE(DescribeAsrVocabularyTableResult))
TK_RESOURCE_ROW(DescribeAsrVocabularyTables, "GET", "/asrhotvocabtable",
                .options = TK_TABLE(DescribeAsrVocabularyTablesOptions), .result = ResultKind::Xml,
                .resultRecord = TK_TABLE(DescribeAsrVocabularyTablesResult))
TK_RESOURCE_ROW(DeleteAsrVocabularyTable, "DELETE", "/asrhotvocabtable/%s", .argNames = {"id"})

const OpDef* const kObjectOps[] = {
    &kGetMediaInfo, &kGetSnapshot, &kGetPrivateM3U8, &kModifyM3U8Token, &kVaboImageInspect, &kAddImage,
    &kImageSearch, &kDelImage, &kCreateImageSearchBucket, &kCreatePlayKey, &kGetPlayKey, &kUpdateMediaPlayKey,
    &kGetDnaDb, &kGetDnaDbFiles, &kCreateAsrVocabularyTable, &kUpdateAsrVocabularyTable,
    &kDescribeAsrVocabularyTable, &kDescribeAsrVocabularyTables, &kDeleteAsrVocabularyTable};

// At most one version id: none reads the current object, more are refused before sending.
cx_common::Result<std::string_view> OneVersion(const std::vector<std::string>& versions) {
  // Entries are counted and their text is not looked at. A list holding one empty string passes
  // and then acts like no version, because escVersionFirst turns it into nothing; a list of two
  // empty strings is refused.
  if (versions.size() > 1) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "wrong params");
  // The view points into the caller's vector and owns nothing, so that vector must stay alive and
  // unchanged until the request has been built. The callers here take it by const reference for
  // the whole call.
  return versions.empty() ? std::string_view() : std::string_view(versions.front());
}

// A kept-open object step; an absent options record still sends its always-sent parameter.
template <class O>
cx_common::Result<ResponsePtr> OpenStep(Client& c, const cx_common::ContextPtr& ctx, const OpDef& op,
                                        std::string_view key, const O* opt, const std::vector<std::string>& versions) {
  auto version = OneVersion(versions);
  // The error is moved into a new Fail because the two Result types differ: OneVersion yields a
  // string_view and this function a ResponsePtr.
  if (!version) return cx_common::Fail(std::move(version.error()));
  // There is one default record per options type O. It is static, so its address stays valid after
  // this function returns, and const, so concurrent calls can share it.
  static const O kNone{};
  // The version keeps its slot even when it is empty, since the pattern has a %s waiting for it.
  // Leaving it out would give the row fewer arguments than placeholders.
  const std::string_view path[] = {key, *version};
  // A null opt becomes &kNone and is not passed on as null. For GetPrivateM3U8 this means that
  // "expires" is in the query even when the caller gave no options.
  return invoke(c, ctx, op, ArgsOf(path, opt ? opt : &kNone));
}

}  // namespace

// The span refers to a static array of pointers to static rows, so it can be kept for as long as
// the program runs. The array is filled by hand: a row that is defined but not added to kObjectOps
// works through its method and is absent from this list. CreateMediaPlayKey and
// DescribeMediaPlayKey have no entries, as they reuse the rows of other methods.
std::span<const OpDef* const> XimoObjectOps() { return kObjectOps; }

// Runs in separate stages where its neighbours use invoke: check the version, build the URI from
// the row, send it through ProcessGet, decode the XML. The reason shows in the options: opt is the
// ObjectGetOptions of an ordinary object read, which ProcessGet takes, and the row has no options
// table for it. Key "v/clip" with version "7" gives "v/clip?versionId=7&ximo-process=videoinfo".
cx_common::Result<Reply<GetMediaInfoResult>> XimoService::GetMediaInfo(const cx_common::ContextPtr& ctx,
                                                                      std::string_view key, const ObjectGetOptions* opt,
                                                                      const std::vector<std::string>& versions) const {
  auto version = OneVersion(versions);
  if (!version) return cx_common::Fail(std::move(version.error()));
  const std::string_view path[] = {key, *version};
  // Fills the two %s of the row in order, the key through escKeyKeepSlashButLeading and the
  // version through escVersionFirst. If this fails, the method returns before anything is sent.
  auto uri = BuildURI(kGetMediaInfo, path);
  if (!uri) return cx_common::Fail(std::move(uri.error()));
  // The finished URI is moved in and must not be used afterwards. A null opt is passed on as it
  // is, without the default record that OpenStep would supply.
  auto res = ProcessGet(*client, ctx, std::move(*uri), opt);
  if (!res) return cx_common::Fail(std::move(res.error()));
  Reply<GetMediaInfoResult> out;
  // The response moves into the reply before decoding, because DecodeAnswer works on out.Response
  // and writes out.Result. From here on res holds only a moved-from value.
  out.Response = std::move(*res);
  // When decoding fails, the caller receives the error alone: out is dropped together with the
  // response it holds, even though the request itself went through.
  if (auto st = DecodeAnswer(*kGetMediaInfo.resultRecord, &out.Result, out.Response, false); !st)
    return cx_common::Fail(std::move(st.error()));
  return out;
}
// Like the other methods that send a request, this one dereferences client without a check, so the
// service needs its client set before the call.
cx_common::Result<ResponsePtr> XimoService::GetSnapshot(const cx_common::ContextPtr& ctx, std::string_view key,
                                                        const GetSnapshotOptions* opt,
                                                        const std::vector<std::string>& versions) const {
  // "time" is part of the query even for a null opt, because the table marks it with TK_QRY_ALW
  // and OpenStep supplies a default record.
  return OpenStep(*client, ctx, kGetSnapshot, key, opt, versions);
}
cx_common::Result<ResponsePtr> XimoService::GetPrivateM3U8(const cx_common::ContextPtr& ctx, std::string_view key,
                                                           const GetPrivateM3U8Options* opt,
                                                           const std::vector<std::string>& versions) const {
  return OpenStep(*client, ctx, kGetPrivateM3U8, key, opt, versions);
}
cx_common::Result<ResponsePtr> XimoService::ModifyM3U8Token(const cx_common::ContextPtr& ctx, std::string_view key,
                                                            const ModifyM3U8TokenOptions* opt,
                                                            const std::vector<std::string>& versions) const {
  // "token" is the only parameter in this options table and is marked as always sent, so a null
  // opt still produces it, with its default value.
  return OpenStep(*client, ctx, kModifyM3U8Token, key, opt, versions);
}
cx_common::Result<Reply<VaboImageInspectProcessResult>> XimoService::VaboImageInspect(
    const cx_common::ContextPtr& ctx, std::string_view key, const VaboImageInspectOptions* opt) const {
  // {&key, 1} is a span of one element over the parameter itself. Nothing is copied, and the span
  // is valid only while this call runs. The row asks for JSON decoding, unlike the XML results
  // elsewhere in this table of rows.
  return invokeFor<VaboImageInspectProcessResult>(*client, ctx, kVaboImageInspect, ArgsOf({&key, 1}, opt));
}
cx_common::Result<ResponsePtr> XimoService::AddImage(const cx_common::ContextPtr& ctx, std::string_view key,
                                                     const AddImageOptions* opt) const {
  // ArgsOf takes the query options second and the body third. The nullptr holds the options place,
  // so that opt ends up as the XML body the row describes; without it the record would land in the
  // options place.
  return invoke(*client, ctx, kAddImage, ArgsOf({&key, 1}, nullptr, opt));
}
cx_common::Result<Reply<ImageSearchResult>> XimoService::ImageSearch(const cx_common::ContextPtr& ctx,
                                                                   std::string_view key,
                                                                   const ImageSearchOptions* opt) const {
  // Here opt is the second argument and goes into the query, since searching is a GET, while
  // AddImage and DelImage on the same ImageSearch step send theirs as a body.
  return invokeFor<ImageSearchResult>(*client, ctx, kImageSearch, ArgsOf({&key, 1}, opt));
}
cx_common::Result<ResponsePtr> XimoService::DelImage(const cx_common::ContextPtr& ctx, std::string_view key,
                                                     const DelImageOptions* opt) const {
  return invoke(*client, ctx, kDelImage, ArgsOf({&key, 1}, nullptr, opt));
}
cx_common::Result<ResponsePtr> XimoService::CreateImageSearchBucket(const cx_common::ContextPtr& ctx,
                                                                    const CreateImageSearchBucketOptions* opt) const {
  // The empty braces mean no path arguments: "/ImageSearchBucket" has no placeholder to fill, and
  // the record goes into the body.
  return invoke(*client, ctx, kCreateImageSearchBucket, ArgsOf({}, nullptr, opt));
}
// The two names of each play-key request are one row.
cx_common::Result<Reply<PlayKeyResult>> XimoService::CreatePlayKey(const cx_common::ContextPtr& ctx) const {
  return invokeFor<PlayKeyResult>(*client, ctx, kCreatePlayKey, ArgsOf({}));
}
cx_common::Result<Reply<PlayKeyResult>> XimoService::CreateMediaPlayKey(const cx_common::ContextPtr& ctx) const {
  // Passes the result or error through unchanged. The request is described by the kCreatePlayKey
  // row, so its operation name is "CreatePlayKey" under both method names.
  return CreatePlayKey(ctx);
}
cx_common::Result<Reply<PlayKeyResult>> XimoService::GetPlayKey(const cx_common::ContextPtr& ctx) const {
  return invokeFor<PlayKeyResult>(*client, ctx, kGetPlayKey, ArgsOf({}));
}
cx_common::Result<Reply<PlayKeyResult>> XimoService::DescribeMediaPlayKey(const cx_common::ContextPtr& ctx) const {
  return GetPlayKey(ctx);
}
cx_common::Result<Reply<PlayKeyResult>> XimoService::UpdateMediaPlayKey(const cx_common::ContextPtr& ctx,
                                                                       const UpdateMediaPlayKeyOptions* opt) const {
  // Although this is a PUT, the keys travel in the query and no body record is set. The query
  // names start in lower case, as in masterPlayKey, while the PlayKey record in the answer uses
  // MasterPlayKey.
  return invokeFor<PlayKeyResult>(*client, ctx, kUpdateMediaPlayKey, ArgsOf({}, opt));
}
cx_common::Result<Reply<GetDnaDbResult>> XimoService::GetDnaDb(const cx_common::ContextPtr& ctx,
                                                             const GetDnaDbOptions* opt) const {
  // The answer carries two lists, DNADbConfig for the entries and NonExistIDs, so a caller that
  // passes ids should look at both.
  return invokeFor<GetDnaDbResult>(*client, ctx, kGetDnaDb, ArgsOf({}, opt));
}
cx_common::Result<Reply<GetDnaDbFilesResult>> XimoService::GetDnaDbFiles(const cx_common::ContextPtr& ctx,
                                                                       const GetDnaDbFilesOptions* opt) const {
  // Returns one page per call, chosen by pageNumber and pageSize. There is no loop here, so
  // reading further pages is up to the caller.
  return invokeFor<GetDnaDbFilesResult>(*client, ctx, kGetDnaDbFiles, ArgsOf({}, opt));
}
cx_common::Result<Reply<CreateAsrVocabularyTableResult>> XimoService::CreateAsrVocabularyTable(
    const cx_common::ContextPtr& ctx, const CreateAsrVocabularyTableOptions* opt) const {
  return invokeFor<CreateAsrVocabularyTableResult>(*client, ctx, kCreateAsrVocabularyTable, ArgsOf({}, nullptr, opt));
}
cx_common::Result<Reply<UpdateAsrVocabularyTableResult>> XimoService::UpdateAsrVocabularyTable(
    const cx_common::ContextPtr& ctx, const UpdateAsrVocabularyTableOptions* opt) const {
  // The table to change is named by TableId inside the body and not in the path, unlike
  // DescribeAsrVocabularyTable and DeleteAsrVocabularyTable, which put the id in the path.
  return invokeFor<UpdateAsrVocabularyTableResult>(*client, ctx, kUpdateAsrVocabularyTable, ArgsOf({}, nullptr, opt));
}
cx_common::Result<Reply<DescribeAsrVocabularyTableResult>> XimoService::DescribeAsrVocabularyTable(
    const cx_common::ContextPtr& ctx, std::string_view id) const {
  // The id replaces the %s of the row, so "t1" asks for "/asrhotvocabtable/t1". The span points at
  // the parameter and lasts as long as the call.
  return invokeFor<DescribeAsrVocabularyTableResult>(*client, ctx, kDescribeAsrVocabularyTable, ArgsOf({&id, 1}));
}
cx_common::Result<Reply<DescribeAsrVocabularyTablesResult>> XimoService::DescribeAsrVocabularyTables(
    const cx_common::ContextPtr& ctx, const DescribeAsrVocabularyTablesOptions* opt) const {
  // Uses the same path as the single-table request but without an id; offset and limit in the
  // query select the part of the list, and TotalCount comes back with it.
  return invokeFor<DescribeAsrVocabularyTablesResult>(*client, ctx, kDescribeAsrVocabularyTables, ArgsOf({}, opt));
}
cx_common::Result<ResponsePtr> XimoService::DeleteAsrVocabularyTable(const cx_common::ContextPtr& ctx,
                                                                     std::string_view id) const {
  // The row sets neither a body nor a result record, so the id in the path is the whole input and
  // the caller gets the response undecoded.
  return invoke(*client, ctx, kDeleteAsrVocabularyTable, ArgsOf({&id, 1}));
}

}  // namespace trelkit
