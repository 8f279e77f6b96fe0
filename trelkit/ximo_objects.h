// The data-processing service on one stored object and its auxiliary resources. On the bucket
// endpoint a processing step named in "ximo-process" works on the object in place: media
// information, a video frame as a picture, a private playlist, a playlist with a changed token,
// an image inspection (a JSON answer) and an image search library (add, search, delete). On the
// data-processing endpoint: the playback keys, the video DNA databases and their files, the
// speech-recognition hot-word tables and the image search registration. Every operation is one
// request, sent once (XimoService in client.h).
//
// Records are XML, query or (VaboImageInspectProcessResult) JSON records; "?" members are left
// out when empty. "time", "expires" and "token" are always sent, and the image search parameters
// go under their member names, capitals kept, as the service reads them. GetMediaInfoResult and
// MediaInfo are those of trelkit/ximo_jobs.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "trelkit/record.h"
#include "trelkit/ximo_jobs.h"

namespace trelkit {

struct OpDef;

struct AddImageOptions {
  std::string EntityId;
  std::string CustomContent;
  std::string Tags;
};

struct VaboImageInspectOptions {};

struct VaboImageInspectProcessResult {
  int64_t PicSize = 0;
  std::string PicType;
  bool Suspicious = false;
  int64_t SuspiciousBeginByte = 0;
  int64_t SuspiciousEndByte = 0;
  int64_t SuspiciousSize = 0;
  std::string SuspiciousType;
};

struct VocabularyWeight {
  std::string Vocabulary;
  int64_t Weight = 0;
};

struct CreateAsrVocabularyTableOptions {
  std::string TableName;
  std::string TableDescription;
  std::vector<trelkit::VocabularyWeight> VocabularyWeights;
  std::string VocabularyWeightStr;
};

struct CreateAsrVocabularyTableResult {
  std::string Code;
  std::string Message;
  std::string TableId;
  std::string RequestId;
};

struct CreateImageSearchBucketOptions {
  std::string MaxCapacity;
  std::string MaxQps;
};

struct DelImageOptions {
  std::string EntityId;
};

struct DescribeAsrVocabularyTableResult {
  std::string RequestId;
  std::string TableId;
  std::string TableName;
  std::string TableDescription;
  std::vector<trelkit::VocabularyWeight> VocabularyWeights;
  std::string VocabularyWeightStr;
  std::string CreateTime;
  std::string UpdateTime;
};

struct DescribeAsrVocabularyTablesOptions {
  int64_t Offset = 0;
  int64_t Limit = 0;
};

struct VocabularyTable {
  std::string TableId;
  std::string TableName;
  std::string TableDescription;
  std::vector<trelkit::VocabularyWeight> VocabularyWeights;
  std::string VocabularyWeightStr;
  std::string CreateTime;
  std::string UpdateTime;
};

struct DescribeAsrVocabularyTablesResult {
  std::string RequestId;
  std::string TotalCount;
  std::vector<trelkit::VocabularyTable> VocabularyTable;
};

struct GetDnaDbFilesOptions {
  std::string DnaDbId;
  std::string PageNumber;
  std::string PageSize;
};

struct DNADbFiles {
  std::string BucketId;
  std::string Region;
  std::string DNADbId;
  std::string VideoId;
  int64_t Object = 0;
  std::string ETag;
  std::string UpdateTime;
  std::string CreateTime;
};

struct GetDnaDbFilesResult {
  std::string RequestId;
  int64_t TotalCount = 0;
  int64_t PageNumber = 0;
  int64_t PageSize = 0;
  std::vector<trelkit::DNADbFiles> DNADbFiles;
};

struct GetDnaDbOptions {
  std::string Ids;
  std::string PageNumber;
  std::string PageSize;
};

struct DNADbConfig {
  std::string BucketId;
  std::string Region;
  std::string DNADbId;
  std::string DNADbName;
  int64_t Capacity = 0;
  std::string Description;
  std::string UpdateTime;
  std::string CreateTime;
};

struct GetDnaDbResult {
  std::string RequestId;
  int64_t TotalCount = 0;
  int64_t PageNumber = 0;
  int64_t PageSize = 0;
  std::vector<trelkit::DNADbConfig> DNADbConfig;
  std::vector<std::string> NonExistIDs;
};

struct GetPrivateM3U8Options {
  int64_t Expires = 0;
};

struct GetSnapshotOptions {
  float Time = 0;
  int64_t Height = 0;
  int64_t Width = 0;
  std::string Format;
  std::string Rotate;
  std::string Mode;
};

struct ImageSearchOptions {
  int64_t MatchThreshold = 0;
  int64_t Offset = 0;
  int64_t Limit = 0;
  std::string Filter;
};

struct ImageSearchResultImageInfos {
  std::string EntityId;
  std::string CustomContent;
  std::string Tags;
  std::string PicName;
  int64_t Score = 0;
};

struct ImageSearchResult {
  int64_t Count = 0;
  std::string RequestId;
  std::vector<trelkit::ImageSearchResultImageInfos> ImageInfos;
};

struct ModifyM3U8TokenOptions {
  std::string Token;
};

struct PlayKey {
  std::string MasterPlayKey;
  std::string BackupPlayKey;
};

struct PlayKeyResult {
  std::optional<trelkit::PlayKey> PlayKeyList;
};

struct UpdateAsrVocabularyTableOptions {
  std::string TableId;
  std::string TableName;
  std::string TableDescription;
  std::vector<trelkit::VocabularyWeight> VocabularyWeights;
  std::string VocabularyWeightStr;
};

struct UpdateAsrVocabularyTableResult {
  std::string Code;
  std::string Message;
  std::string TableId;
  std::string RequestId;
};

struct UpdateMediaPlayKeyOptions {
  std::string MasterPlayKey;
  std::string BackupPlayKey;
};


const rec::RecordDesc& Describe(const AddImageOptions*);
const rec::RecordDesc& Describe(const VaboImageInspectOptions*);
const rec::RecordDesc& Describe(const VaboImageInspectProcessResult*);
const rec::RecordDesc& Describe(const CreateAsrVocabularyTableOptions*);
const rec::RecordDesc& Describe(const CreateAsrVocabularyTableResult*);
const rec::RecordDesc& Describe(const CreateImageSearchBucketOptions*);
const rec::RecordDesc& Describe(const DelImageOptions*);
const rec::RecordDesc& Describe(const DescribeAsrVocabularyTableResult*);
const rec::RecordDesc& Describe(const DescribeAsrVocabularyTablesOptions*);
const rec::RecordDesc& Describe(const DescribeAsrVocabularyTablesResult*);
const rec::RecordDesc& Describe(const GetDnaDbFilesOptions*);
const rec::RecordDesc& Describe(const GetDnaDbFilesResult*);
const rec::RecordDesc& Describe(const GetDnaDbOptions*);
const rec::RecordDesc& Describe(const GetDnaDbResult*);
const rec::RecordDesc& Describe(const GetPrivateM3U8Options*);
const rec::RecordDesc& Describe(const GetSnapshotOptions*);
const rec::RecordDesc& Describe(const ImageSearchOptions*);
const rec::RecordDesc& Describe(const ImageSearchResultImageInfos*);
const rec::RecordDesc& Describe(const ImageSearchResult*);
const rec::RecordDesc& Describe(const ModifyM3U8TokenOptions*);
const rec::RecordDesc& Describe(const PlayKeyResult*);
const rec::RecordDesc& Describe(const UpdateAsrVocabularyTableOptions*);
const rec::RecordDesc& Describe(const UpdateAsrVocabularyTableResult*);
const rec::RecordDesc& Describe(const UpdateMediaPlayKeyOptions*);
const rec::RecordDesc& Describe(const VocabularyWeight*);
const rec::RecordDesc& Describe(const VocabularyTable*);
const rec::RecordDesc& Describe(const DNADbFiles*);
const rec::RecordDesc& Describe(const DNADbConfig*);
const rec::RecordDesc& Describe(const PlayKey*);

// The rows of the object-processing and resource operations.
std::span<const OpDef* const> XimoObjectOps();

}  // namespace trelkit
