// The metadata-search service: datasets (named indexes with a template), their bindings to a
// storage location, the file metadata entries indexed in a dataset, and three kinds of dataset
// query (structured with aggregations, by face, by image). It speaks JSON on the client's
// metadata-search endpoint (OrvennaService in client.h), one request per call through one common
// sender:
//
// - reads (GET) send every query member, empty text, zero and false included; every other method
//   sends the options as a JSON body holding every member, absent records, lists and maps as null;
// - "Content-Type" and "Accept" are "application/json" unless the caller's extra headers name one,
//   whose first value is then sent alone; the caller's header set is copied, never changed;
// - a non-empty answer is read as JSON, keys matched to the members ignoring letter case; an
//   empty one leaves the result empty;
// - absent options fail with "opt param nil" and send nothing.
//
// `OptHeaders` of every options record holds the extra request headers; it is never written into
// the body or the query.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/fennic/transport.h"
#include "trelkit/errors.h"
#include "trelkit/record.h"

namespace trelkit {

// Declared only, since this header uses Client and OpDef just by reference or pointer. Code that
// looks inside them needs their own headers.
class Client;
struct OpDef;

// Shared by the answers that create, describe and list bindings. Member names throughout these
// records double as JSON keys, so renaming one changes what is sent or read.
struct Binding {
  std::string URI;
  std::string State;
  std::string StockState;
  std::string CreateTime;
  std::string UpdateTime;
  std::string DatasetName;
  std::string Detail;
};

struct Dataset {
  std::string TemplateId;
  std::string Description;
  std::string CreateTime;
  std::string UpdateTime;
  // The counts start at zero, so a count missing from the answer looks the same as a real zero.
  int64_t BindCount = 0;
  int64_t FileCount = 0;
  int64_t TotalFileSize = 0;
  std::string DatasetName;
};

struct Persons {
  std::string PersonId;
};

// The entry to be indexed, used as input by both the create and the update call. What comes back
// from a lookup is the separate FilesDetail.
struct File {
  std::string CustomId;
  // Left empty, the map is written as null, so a caller cannot tell the server "no labels" apart
  // from "not given".
  std::map<std::string, std::string> CustomLabels;
  std::string Key;
  std::string Value;
  std::string MediaType;
  std::string ContentType;
  std::string URI;
  int64_t MaxFaceNum = 0;
  // The type is qualified because the member has the same name and would otherwise hide it inside
  // the struct. The same goes for the other `trelkit::` members below.
  std::vector<trelkit::Persons> Persons;
};

struct FaceBoundary {
  int64_t Height = 0;
  int64_t Width = 0;
  int64_t Left = 0;
  int64_t Top = 0;
};

struct FaceInfosInMeta {
  std::string PersonId;
  // Optional, so a face without a boundary differs from one whose four numbers are all zero.
  std::optional<trelkit::FaceBoundary> FaceBoundary;
  std::string FaceId;
  int64_t Score = 0;
  std::string URI;
};

// One element of a face search answer: the faces found, together with the boundary of the input
// face.
struct FaceResult {
  std::vector<trelkit::FaceInfosInMeta> FaceInfos;
  std::optional<trelkit::FaceBoundary> InputFaceBoundary;
};

// A condition inside Query. It has no list of its own, so these types allow one level of nesting
// and no more.
struct SubQueries {
  std::string Value;
  std::string Operation;
  std::string Field;
};

// Holds either its own Field and Value or a list of SubQueries under one Operation. Nothing here
// checks the combination, and all four members are sent whichever are filled.
struct Query {
  std::string Operation;
  std::vector<trelkit::SubQueries> SubQueries;
  std::string Field;
  std::string Value;
};

// An aggregation as requested; its answer arrives as AggregationsResult, which repeats Operation
// and Field beside the computed value.
struct Aggregations {
  std::string Operation;
  std::string Field;
};

// A file as the structured query returns it. FilesDetail is the shorter form from the index
// lookup, without members such as ObjectId, the tags, the user metadata and DatasetName.
struct FileResult {
  std::string ObjectId;
  std::string CreateTime;
  std::string UpdateTime;
  std::string URI;
  std::string Filename;
  std::string MediaType;
  std::string ContentType;
  std::string VABOStorageClass;
  // Kept as text, which also has room for an unsigned 64-bit value above the range of int64_t.
  std::string VABOCRC64;
  int64_t Size = 0;
  std::string CacheControl;
  std::string ContentDisposition;
  std::string ContentEncoding;
  std::string ContentLanguage;
  std::string ServerSideEncryption;
  std::string ETag;
  std::string FileModifiedTime;
  std::string CustomId;
  std::map<std::string, std::string> CustomLabels;
  std::map<std::string, std::string> VABOUserMeta;
  std::string ObjectACL;
  std::map<std::string, std::string> VABOTagging;
  int64_t VABOTaggingCount = 0;
  std::string DatasetName;
};

struct Groups {
  int64_t Count = 0;
  std::string Value;
};

struct AggregationsResult {
  std::string Operation;
  // A double, unlike the int64_t numbers in the other records, so a fractional aggregate keeps its
  // fraction.
  double Value = 0;
  std::vector<trelkit::Groups> Groups;
  std::string Field;
};

// Close to FileResult but a type of its own, so a member added to one does not appear in the
// other.
struct FilesDetail {
  std::string CreateTime;
  std::string UpdateTime;
  std::string URI;
  std::string Filename;
  std::string MediaType;
  std::string ContentType;
  std::string VABOStorageClass;
  std::string VABOCRC64;
  std::string ObjectACL;
  int64_t Size = 0;
  std::string CacheControl;
  std::string ETag;
  std::string FileModifiedTime;
  std::string CustomId;
  std::map<std::string, std::string> CustomLabels;
};

struct ImageResult {
  std::string URI;
  int64_t Score = 0;
};

// The one record here without a Describe overload, in keeping with its staying out of body and
// query.
struct OptHeaders {
  fennic::Headers XOptionHeader;
};

struct CreateDatasetBindingOptions {
  std::string DatasetName;
  std::string URI;
  // A number here, whereas Mode of SearchImageOptions is text. The default zero is sent like any
  // other value.
  int64_t Mode = 0;
  // Absent and present-but-empty have the same effect: both leave only the default headers.
  std::optional<trelkit::OptHeaders> OptHeaders;
};

struct CreateDatasetBindingResult {
  std::string RequestId;
  // Stays absent when the answer is empty, even though the call succeeded, so test it before use.
  std::optional<trelkit::Binding> Binding;
};

// Members left alone still go out, as empty text or zero; this record has no way to leave one
// unsent.
struct CreateDatasetOptions {
  std::string DatasetName;
  std::string Description;
  std::string TemplateId;
  std::string Version;
  int64_t Volume = 0;
  int64_t TrainingMode = 0;
  std::string TrainingDataset;
  std::string TrainingURI;
  std::string SceneType;
  std::optional<trelkit::OptHeaders> OptHeaders;
};

struct CreateDatasetResult {
  std::string RequestId;
  std::optional<trelkit::Dataset> Dataset;
};

struct CreateFileMetaIndexOptions {
  std::string DatasetName;
  // Absent, it is sent as null and not refused on this side.
  std::optional<trelkit::File> File;
  std::optional<trelkit::OptHeaders> OptHeaders;
};

struct CreateFileMetaIndexResult {
  std::string RequestId;
  std::string EventId;
};

struct DatasetFaceSearchOptions {
  std::string DatasetName;
  std::string URI;
  // Zero is sent as a literal zero and does not mean "use a default" anywhere in this client.
  int64_t MaxFaceNum = 0;
  int64_t Limit = 0;
  int64_t MatchThreshold = 0;
  std::optional<trelkit::OptHeaders> OptHeaders;
};

struct DatasetFaceSearchResult {
  // Like its element type in name, so code inside this struct has to write trelkit::FaceResult for
  // the type.
  std::vector<trelkit::FaceResult> FaceResult;
  std::string RequestId;
};

struct DatasetSimpleQueryOptions {
  std::string DatasetName;
  // Absent by default and then written as null, so a request can carry aggregations without a
  // query.
  std::optional<trelkit::Query> Query;
  int64_t MaxResults = 0;
  // One call makes one request and follows no token by itself. A caller reading on copies
  // NextToken from the last answer into the next options.
  std::string NextToken;
  std::string Sort;
  std::string Order;
  std::vector<trelkit::Aggregations> Aggregations;
  // An empty list goes out as null, not as an empty array.
  std::vector<std::string> WithFields;
  std::optional<trelkit::OptHeaders> OptHeaders;
};

struct DatasetSimpleQueryResult {
  std::string RequestId;
  std::vector<trelkit::FileResult> Files;
  std::vector<trelkit::AggregationsResult> Aggregations;
  std::string NextToken;
};

struct DeleteDatasetBindingOptions {
  std::string DatasetName;
  std::string URI;
  std::optional<trelkit::OptHeaders> OptHeaders;
};

struct DeleteDatasetBindingResult {
  std::string RequestId;
};

struct DeleteDatasetOptions {
  std::string DatasetName;
  std::optional<trelkit::OptHeaders> OptHeaders;
};

// The only delete answer with a record in it; the results for bindings and file entries carry just
// the request id.
struct DeleteDatasetResult {
  std::string RequestId;
  std::optional<trelkit::Dataset> Dataset;
};

struct DeleteFileMetaIndexOptions {
  std::string DatasetName;
  std::string URI;
  std::optional<trelkit::OptHeaders> OptHeaders;
};

struct DeleteFileMetaIndexResult {
  std::string RequestId;
};

struct DescribeDatasetBindingOptions {
  // Spelled Datasetname in the records sent as a query and DatasetName in those sent as a JSON
  // body. The two are not interchangeable in code.
  std::string Datasetname;
  std::string Uri;
  std::optional<trelkit::OptHeaders> OptHeaders;
};

struct DescribeDatasetBindingResult {
  std::string RequestId;
  std::optional<trelkit::Binding> Binding;
};

struct DescribeDatasetBindingsOptions {
  std::string Datasetname;
  // Sent as a query parameter even when zero, so leaving it alone still puts "maxresults" in the
  // request.
  int64_t Maxresults = 0;
  std::string Nexttoken;
  std::optional<trelkit::OptHeaders> OptHeaders;
};

struct DescribeDatasetBindingsResult {
  std::string RequestId;
  std::string NextToken;
  std::vector<trelkit::Binding> Bindings;
};

struct DescribeDatasetOptions {
  std::string Datasetname;
  // False is sent explicitly as well, so the parameter is present in both cases.
  bool Statistics = false;
  std::optional<trelkit::OptHeaders> OptHeaders;
};

struct DescribeDatasetResult {
  std::string RequestId;
  std::optional<trelkit::Dataset> Dataset;
};

// Has no dataset name, as it lists datasets; an empty Prefix is still sent.
struct DescribeDatasetsOptions {
  int64_t Maxresults = 0;
  std::string Nexttoken;
  std::string Prefix;
  std::optional<trelkit::OptHeaders> OptHeaders;
};

struct DescribeDatasetsResult {
  std::string RequestId;
  std::vector<trelkit::Dataset> Datasets;
  std::string NextToken;
};

struct DescribeFileMetaIndexOptions {
  std::string Datasetname;
  std::string Uri;
  std::optional<trelkit::OptHeaders> OptHeaders;
};

struct DescribeFileMetaIndexResult {
  std::string RequestId;
  // A list although the request names a single Uri, so callers should be ready for none or
  // several.
  std::vector<trelkit::FilesDetail> Files;
};

struct SearchImageOptions {
  std::string DatasetName;
  // Text and URI below are both sent whatever Mode says, and nothing on this side checks that they
  // fit it.
  std::string Mode;
  std::string URI;
  int64_t Limit = 0;
  std::string Text;
  int64_t MatchThreshold = 0;
  std::optional<trelkit::OptHeaders> OptHeaders;
};

struct SearchImageResult {
  std::vector<trelkit::ImageResult> ImageResult;
  std::string RequestId;
};

// An update that sets only Description still sends TemplateId as empty text, so the request cannot
// say "leave this one as it is".
struct UpdateDatasetOptions {
  std::string DatasetName;
  std::string Description;
  std::string TemplateId;
  std::optional<trelkit::OptHeaders> OptHeaders;
};

struct UpdateDatasetResult {
  std::string RequestId;
  std::optional<trelkit::Dataset> Dataset;
};

struct UpdateFileMetaIndexOptions {
  std::string DatasetName;
  std::string Callback;
  // Optional here too, and written as null when absent; the Callback beside it goes out as empty
  // text when unset.
  std::optional<trelkit::File> File;
  std::optional<trelkit::OptHeaders> OptHeaders;
};

struct UpdateFileMetaIndexResult {
  std::string RequestId;
  std::string EventId;
};

// Overloads picked by the pointer's type alone, which lets generic code find a record's table from
// a typed pointer. A new record needs its declaration here as well as its record line in the
// source file.
const rec::RecordDesc& Describe(const Binding*);
const rec::RecordDesc& Describe(const Dataset*);
const rec::RecordDesc& Describe(const Persons*);
const rec::RecordDesc& Describe(const File*);
const rec::RecordDesc& Describe(const FaceBoundary*);
const rec::RecordDesc& Describe(const FaceInfosInMeta*);
const rec::RecordDesc& Describe(const FaceResult*);
const rec::RecordDesc& Describe(const SubQueries*);
const rec::RecordDesc& Describe(const Query*);
const rec::RecordDesc& Describe(const Aggregations*);
const rec::RecordDesc& Describe(const FileResult*);
const rec::RecordDesc& Describe(const Groups*);
const rec::RecordDesc& Describe(const AggregationsResult*);
const rec::RecordDesc& Describe(const FilesDetail*);
const rec::RecordDesc& Describe(const ImageResult*);
// From here on come the options and result records in pairs, one pair per operation.
const rec::RecordDesc& Describe(const CreateDatasetBindingOptions*);
const rec::RecordDesc& Describe(const CreateDatasetBindingResult*);
const rec::RecordDesc& Describe(const CreateDatasetOptions*);
const rec::RecordDesc& Describe(const CreateDatasetResult*);
const rec::RecordDesc& Describe(const CreateFileMetaIndexOptions*);
const rec::RecordDesc& Describe(const CreateFileMetaIndexResult*);
const rec::RecordDesc& Describe(const DatasetFaceSearchOptions*);
const rec::RecordDesc& Describe(const DatasetFaceSearchResult*);
const rec::RecordDesc& Describe(const DatasetSimpleQueryOptions*);
const rec::RecordDesc& Describe(const DatasetSimpleQueryResult*);
const rec::RecordDesc& Describe(const DeleteDatasetBindingOptions*);
const rec::RecordDesc& Describe(const DeleteDatasetBindingResult*);
const rec::RecordDesc& Describe(const DeleteDatasetOptions*);
const rec::RecordDesc& Describe(const DeleteDatasetResult*);
const rec::RecordDesc& Describe(const DeleteFileMetaIndexOptions*);
const rec::RecordDesc& Describe(const DeleteFileMetaIndexResult*);
const rec::RecordDesc& Describe(const DescribeDatasetBindingOptions*);
const rec::RecordDesc& Describe(const DescribeDatasetBindingResult*);
const rec::RecordDesc& Describe(const DescribeDatasetBindingsOptions*);
const rec::RecordDesc& Describe(const DescribeDatasetBindingsResult*);
const rec::RecordDesc& Describe(const DescribeDatasetOptions*);
const rec::RecordDesc& Describe(const DescribeDatasetResult*);
const rec::RecordDesc& Describe(const DescribeDatasetsOptions*);
const rec::RecordDesc& Describe(const DescribeDatasetsResult*);
const rec::RecordDesc& Describe(const DescribeFileMetaIndexOptions*);
const rec::RecordDesc& Describe(const DescribeFileMetaIndexResult*);
const rec::RecordDesc& Describe(const SearchImageOptions*);
const rec::RecordDesc& Describe(const SearchImageResult*);
const rec::RecordDesc& Describe(const UpdateDatasetOptions*);
const rec::RecordDesc& Describe(const UpdateDatasetResult*);
const rec::RecordDesc& Describe(const UpdateFileMetaIndexOptions*);
const rec::RecordDesc& Describe(const UpdateFileMetaIndexResult*);

// The rows of the metadata-search operations.
std::span<const OpDef* const> OrvennaOps();

// One call of a metadata-search row through the common sender: `opt` the row's options record
// (null: "opt param nil"), `extra` the caller's extra headers (copied; may be null), `result` the
// row's result record, filled from a non-empty answer.
cx_common::Result<ResponsePtr> OrvennaSend(Client& c, const cx_common::ContextPtr& ctx, const OpDef& op, const void* opt,
                                           const OptHeaders* extra, void* result);

}  // namespace trelkit
