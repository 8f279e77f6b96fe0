// The data-processing service's queues, bucket registrations and workflows. Each job kind has its
// processing queues (listed, and for media updated) and a registration of the client's bucket
// with the kind (a body-less, query-less POST) and their listing. Workflows are stored graphs of
// processing nodes: created, updated, paused and resumed, listed, deleted, triggered on an object,
// and their runs read back. Every operation is one request on the data-processing endpoint, sent
// once (XimoService in client.h).
//
// A workflow's topology is two maps whose keys become element names: `Dependencies` (a node's
// name to the names it waits for) and `Nodes` (node name to node). The request writer writes both
// in byte order of their keys, each key an XML name (a letter or "_" first, then letters, digits,
// "_", "-" or "."), and refuses the whole request otherwise; a topology is read through a generic
// map of its elements matched to the node records by wire name, letter case ignored, where a
// value that does not fit its member leaves it empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "trelkit/record.h"
#include "trelkit/ximo_jobs.h"
#include "trelkit/ximo_media_records.h"

namespace trelkit {

// Plain aggregates carry the request options and replies of the service's bucket, queue and
// workflow calls, and Describe overloads further down map the record types to their field tables.
// For workflows the data nests: nodes sit in a Topology, that in a MediaWorkflow, and that in
// CreateMediaWorkflowOptions, which WriteWorkflowRequest turns into the request text. Nested
// records are held by value in std::optional, which needs a complete type, so an inner record must
// be defined before the one that holds it. OpDef can stay incomplete here because XimoWorkflowOps
// hands out only pointers to it.
struct OpDef;

// Appears in this header only in the create reply; the AI bucket listing returns
// MediaProcessBucket rows instead, so a member added here does not show up there.
struct AIProcessBucket {
  std::string Name;
  std::string BucketId;
  std::string Region;
  std::string CreateTime;
};

struct AsrBucketBucket {
  std::string Name;
  std::string BucketId;
  std::string Region;
  std::string CreateTime;
};

struct FileProcessBucket {
  std::string Name;
  std::string BucketId;
  std::string Region;
  std::string CreateTime;
};

// Element type of all five bucket listings (AI, ASR, file, media and picture) as well as the media
// create reply. A change to its members or its description therefore reaches every one of those
// results.
struct MediaProcessBucket {
  std::string Name;
  std::string BucketId;
  std::string Region;
  std::string CreateTime;
};

struct PicProcessBucket {
  std::string Name;
  std::string BucketId;
  std::string Region;
  std::string CreateTime;
};

// Differs from NotifyConfig, which workflow nodes use: this one has the Mq members, spells Url
// differently and orders its members differently. Since they are nearly all strings, a positional
// initializer copied from one to the other can compile and still put values in the wrong members.
struct MediaProcessQueueNotifyConfig {
  std::string Url;
  std::string State;
  std::string Type;
  std::string Event;
  std::string ResultFormat;
  std::string MqMode;
  std::string MqRegion;
  std::string MqName;
  // The type is written with its namespace because the member has the same name. Inside the struct
  // the member hides the type, and an unqualified use followed by this declaration would change
  // the name's meaning, which C++ does not allow. The same pattern recurs in the records below.
  std::optional<trelkit::KafkaConfig> KafkaConfig;
};

// One queue row, shared by the file, media and picture queue listings and by the reply to a media
// queue update.
struct MediaProcessQueue {
  std::string QueueId;
  std::string Name;
  std::string State;
  // Zero is also the default, so the record alone cannot tell a limit of 0 from one that was
  // absent in the reply.
  int64_t MaxSize = 0;
  int64_t MaxConcurrent = 0;
  std::string UpdateTime;
  std::string CreateTime;
  std::optional<trelkit::MediaProcessQueueNotifyConfig> NotifyConfig;
};

// The five create options are empty because registering a bucket sends neither body nor query.
// They have no Describe overload, so a member added here would also need a description and a
// change to how the operation is sent.
struct CreateMediaProcessBucketOptions {};
struct CreatePicProcessBucketOptions {};
struct CreateAIProcessBucketOptions {};
struct CreateASRProcessBucketOptions {};
struct CreateFileProcessBucketOptions {};

struct CreateAIProcessBucketResult {
  std::string RequestId;
  // Check that the optional holds a value before using it; dereferencing an empty std::optional is
  // undefined behaviour.
  std::optional<trelkit::AIProcessBucket> AiBucket;
};

struct CreateASRProcessBucketResult {
  std::string RequestId;
  std::optional<trelkit::AsrBucketBucket> AsrBucketBucket;
};

struct CreateFileProcessBucketResult {
  std::string RequestId;
  std::optional<trelkit::FileProcessBucket> FileProcessBucket;
};

struct CreateMediaProcessBucketResult {
  std::string RequestId;
  std::optional<trelkit::MediaProcessBucket> MediaBucket;
};

struct CreatePicProcessBucketResult {
  std::string RequestId;
  std::optional<trelkit::PicProcessBucket> PicBucket;
};

// The five bucket listing options have the same members in the same order. Regions and BucketNames
// are single strings, not vectors, so a caller with several values must join them before filling
// the record.
struct DescribeAIProcessBucketsOptions {
  std::string Regions;
  std::string BucketNames;
  std::string BucketName;
  // Page members default to 0, so a caller who leaves them alone and one who sets 0 produce
  // identical records.
  int64_t PageNumber = 0;
  int64_t PageSize = 0;
};

struct DescribeAIProcessBucketsResult {
  std::string RequestId;
  int64_t TotalCount = 0;
  int64_t PageNumber = 0;
  int64_t PageSize = 0;
  std::vector<trelkit::MediaProcessBucket> MediaBucketList;
};

struct DescribeASRProcessBucketsOptions {
  std::string Regions;
  std::string BucketNames;
  std::string BucketName;
  int64_t PageNumber = 0;
  int64_t PageSize = 0;
};

struct DescribeASRProcessBucketsResult {
  std::string RequestId;
  int64_t TotalCount = 0;
  int64_t PageNumber = 0;
  int64_t PageSize = 0;
  std::vector<trelkit::MediaProcessBucket> MediaBucketList;
};

struct DescribeFielProcessQueuesOptions {
  std::string QueueIds;
  std::string State;
  int64_t PageNumber = 0;
  int64_t PageSize = 0;
  std::string Category;
};

struct DescribeFileProcessBucketsOptions {
  std::string Regions;
  std::string BucketNames;
  std::string BucketName;
  int64_t PageNumber = 0;
  int64_t PageSize = 0;
};

struct DescribeFileProcessBucketsResult {
  std::string RequestId;
  int64_t TotalCount = 0;
  int64_t PageNumber = 0;
  int64_t PageSize = 0;
  // Named FileBucketList where the other four bucket listings use MediaBucketList, so code written
  // generically over these results cannot rely on one member name.
  std::vector<trelkit::MediaProcessBucket> FileBucketList;
};

struct DescribeFileProcessQueuesResult {
  std::string RequestId;
  int64_t TotalCount = 0;
  int64_t PageNumber = 0;
  int64_t PageSize = 0;
  std::vector<trelkit::MediaProcessQueue> QueueList;
  // Kept apart from QueueList, so a reply can carry both found rows and these ids; a caller who
  // checks only the queue rows will miss them.
  std::vector<std::string> NonExistPIDs;
};

struct DescribeMediaProcessBucketsOptions {
  std::string Regions;
  std::string BucketNames;
  std::string BucketName;
  int64_t PageNumber = 0;
  int64_t PageSize = 0;
};

struct DescribeMediaProcessBucketsResult {
  std::string RequestId;
  int64_t TotalCount = 0;
  int64_t PageNumber = 0;
  int64_t PageSize = 0;
  std::vector<trelkit::MediaProcessBucket> MediaBucketList;
};

struct DescribeMediaProcessQueuesOptions {
  std::string QueueIds;
  std::string State;
  int64_t PageNumber = 0;
  int64_t PageSize = 0;
  std::string Category;
};

struct DescribeMediaProcessQueuesResult {
  std::string RequestId;
  int64_t TotalCount = 0;
  int64_t PageNumber = 0;
  int64_t PageSize = 0;
  std::vector<trelkit::MediaProcessQueue> QueueList;
  std::vector<std::string> NonExistPIDs;
};

struct DescribePicProcessBucketsOptions {
  std::string Regions;
  std::string BucketNames;
  std::string BucketName;
  int64_t PageNumber = 0;
  int64_t PageSize = 0;
};

struct DescribePicProcessBucketsResult {
  std::string RequestId;
  int64_t TotalCount = 0;
  int64_t PageNumber = 0;
  int64_t PageSize = 0;
  std::vector<trelkit::MediaProcessBucket> MediaBucketList;
};

struct DescribePicProcessQueuesOptions {
  std::string QueueIds;
  std::string State;
  int64_t PageNumber = 0;
  int64_t PageSize = 0;
  std::string Category;
};

struct DescribePicProcessQueuesResult {
  std::string RequestId;
  int64_t TotalCount = 0;
  int64_t PageNumber = 0;
  int64_t PageSize = 0;
  std::vector<trelkit::MediaProcessQueue> QueueList;
  std::vector<std::string> NonExistPIDs;
};

// Carries no MaxSize or MaxConcurrent, so those two values of MediaProcessQueue cannot be changed
// through this request. The id is spelled QueueID here but QueueId in the queue record.
struct UpdateMediaProcessQueueOptions {
  std::string Name;
  std::string QueueID;
  std::string State;
  // An empty optional and a present record whose strings are all empty are different states;
  // assign a value only when the notification settings are meant to be part of the update.
  std::optional<trelkit::MediaProcessQueueNotifyConfig> NotifyConfig;
};

struct UpdateMediaProcessQueueResult {
  std::string RequestId;
  std::optional<trelkit::MediaProcessQueue> Queue;
};

struct VideoStreamConfig {
  std::string VideoStreamName;
  std::string BandWidth;
};

struct NotifyConfig {
  std::string URL;
  std::string Event;
  std::string Type;
  std::string ResultFormat;
  std::string State;
  std::optional<trelkit::KafkaConfig> KafkaConfig;
};

// The switches are strings rather than bools, which keeps an unset one (empty) distinct from any
// value given explicitly.
struct ExtFilter {
  std::string State;
  std::string Video;
  std::string Audio;
  std::string Image;
  std::string ContentType;
  std::string Custom;
  std::string CustomExts;
  std::string AllFile;
  std::vector<std::string> AutoContentType;
};

struct SamplingConfig {
  std::string State;
  std::string Mode;
  std::string Ratio;
};

struct NodeOutput {
  std::string Region;
  std::string Bucket;
  std::string Object;
  std::string AuObject;
  std::string SpriteObject;
  std::string BassObject;
  std::string DrumObject;
  std::vector<trelkit::StreamExtract> StreamExtract;
};

// Position and size are text, so an offset left out (empty) stays distinct from an offset of "0",
// which an integer defaulting to 0 could not express.
struct DelogoParam {
  std::string Switch;
  std::string Dx;
  std::string Dy;
  std::string Width;
  std::string Height;
};

struct NodeSDRtoHDR {
  std::string HdrMode;
};

struct NodePelquin {
  std::string Region;
  std::string FunctionName;
  std::string Namespace;
};

// NodeOperation uses this type for both HlsPackInfo and StreamPackInfo, so a member added here
// appears under both.
struct NodeHlsPackInfo {
  std::vector<trelkit::VideoStreamConfig> VideoStreamConfig;
};

struct NodeSegmentConfig {
  std::string Format;
  std::string Duration;
  std::optional<trelkit::AIGCMetadata> AIGCMetadata;
};

struct NodeStreamPackConfigInfo {
  std::string PackType;
  // The only bool in these records. It has no unset state: false may mean either chosen or left
  // alone, unlike the string switches around it.
  bool IgnoreFailedStream = false;
  std::string ReserveAllStreamNode;
};

struct WorkflowNodeCondition {
  std::string Express;
};

struct NodeTranscodeConfig {
  std::string FreeTranscode;
};

// Gathers what a node takes in: the queue, an object prefix, and optional notification, filter and
// sampling settings, each of which can be absent independently.
struct NodeInput {
  std::string QueueId;
  std::string ObjectPrefix;
  std::optional<trelkit::NotifyConfig> NotifyConfig;
  std::optional<trelkit::ExtFilter> ExtFilter;
  std::optional<trelkit::SamplingConfig> SamplingConfig;
};

// One record serves every kind of node, so its members are a union of what the kinds need. Nothing
// here ties the optional members to Node::Type; whoever builds the node must fill those that suit
// its type.
struct NodeOperation {
  std::string TemplateId;
  std::optional<trelkit::NodeOutput> Output;
  // Unlike the neighbouring template ids this is not a plain string, so code that reads it must
  // first establish which form of value it holds.
  Any WatermarkTemplateId;
  std::optional<trelkit::DelogoParam> DelogoParam;
  std::optional<trelkit::NodeSDRtoHDR> SDRtoHDR;
  std::optional<trelkit::NodePelquin> Pelquin;
  std::optional<trelkit::NodeHlsPackInfo> HlsPackInfo;
  std::string TranscodeTemplateId;
  std::optional<trelkit::NodeSmartCover> SmartCover;
  std::optional<trelkit::NodeSegmentConfig> SegmentConfig;
  std::optional<trelkit::DigitalWatermark> DigitalWatermark;
  std::optional<trelkit::NodeStreamPackConfigInfo> StreamPackConfigInfo;
  std::optional<trelkit::NodeHlsPackInfo> StreamPackInfo;
  std::optional<trelkit::WorkflowNodeCondition> Condition;
  std::optional<trelkit::SegmentVideoBody> SegmentVideoBody;
  std::optional<trelkit::ImageInspect> ImageInspect;
  std::optional<trelkit::NodeTranscodeConfig> TranscodeConfig;
  std::optional<trelkit::DocAIGCMetadata> DocAIGCMetadata;
};

// The node's own name is not stored here; it exists only as the key in Topology::Nodes, so code
// that passes a Node around must carry the name separately.
struct Node {
  std::string Type;
  std::optional<trelkit::NodeInput> Input;
  std::optional<trelkit::NodeOperation> Operation;
};

// Both maps are keyed by node name but nothing in the type keeps them in step, so renaming a node
// means changing its key in Nodes, its key in Dependencies and each dependency value that mentions
// it.
struct Topology {
  // One string per node holds all the names it waits for. std::map sorts keys by byte, so
  // "Step_10" comes before "Step_2" because '1' is less than '2'; the order written is not the
  // order in which nodes run. A key such as "2nd" starts with a digit and makes the writer refuse
  // the request.
  std::map<std::string, std::string> Dependencies;
  std::map<std::string, trelkit::Node> Nodes;
};

// Used in both directions: inside the create options and in the create and listing replies. A
// change to its description must therefore suit both writing and reading.
struct MediaWorkflow {
  std::string Name;
  std::string WorkflowId;
  std::string State;
  std::optional<trelkit::Topology> Topology;
  std::string CreateTime;
  std::string UpdateTime;
  std::string BucketId;
};

// A single run in detail, with its topology and workflow name. The rows of the run listing are the
// smaller WorkflowExecutionList, which has neither.
struct WorkflowExecution {
  std::string RunId;
  std::string WorkflowId;
  std::string WorkflowName;
  std::string State;
  std::string CreateTime;
  std::string Object;
  std::optional<trelkit::Topology> Topology;
};

// Despite its name this is one row; the list is the vector in DescribeWorkflowExecutionsResult.
// The time member is CreationTime here but CreateTime in WorkflowExecution.
struct WorkflowExecutionList {
  std::string RunId;
  std::string WorkflowId;
  std::string State;
  std::string CreationTime;
  std::string Object;
};

// Also the input for updating a workflow, since WriteWorkflowRequest produces the document for
// both operations from this type.
struct CreateMediaWorkflowOptions {
  std::optional<trelkit::MediaWorkflow> MediaWorkflow;
};

struct CreateMediaWorkflowResult {
  std::string RequestId;
  std::optional<trelkit::MediaWorkflow> MediaWorkflow;
};

struct DeleteMediaWorkflowResult {
  std::string RequestId;
  std::string WorkflowId;
};

struct DescribeMediaWorkflowOptions {
  std::string Ids;
  std::string Name;
  int64_t PageNumber = 0;
  int64_t PageSize = 0;
};

struct DescribeMediaWorkflowResult {
  std::vector<trelkit::MediaWorkflow> MediaWorkflowList;
  std::string RequestId;
  int64_t TotalCount = 0;
  int64_t PageNumber = 0;
  int64_t PageSize = 0;
  // Spelled NonExistIDs here, while the queue listings call theirs NonExistPIDs.
  std::vector<std::string> NonExistIDs;
};

struct DescribeWorkflowExecutionResult {
  // A vector even though the operation concerns a single run, so check that it is not empty before
  // taking the first element.
  std::vector<trelkit::WorkflowExecution> WorkflowExecution;
  std::string NextToken;
};

// Run listings page by token rather than by number: the NextToken of a reply goes into the next
// request, with Size in place of PageSize. Unlike the numbered listings, the reply carries no
// total count.
struct DescribeWorkflowExecutionsOptions {
  std::string WorkflowId;
  std::string Name;
  std::string OrderByTime;
  std::string NextToken;
  int64_t Size = 0;
  std::string States;
  std::string StartCreationTime;
  std::string EndCreationTime;
  std::string JobId;
};

struct DescribeWorkflowExecutionsResult {
  std::vector<trelkit::WorkflowExecutionList> WorkflowExecutionList;
  std::string NextToken;
};

struct TriggerWorkflowOptions {
  std::string WorkflowId;
  std::string Object;
  std::string Name;
};

struct TriggerWorkflowResult {
  // Named InstanceId, whereas the run records use RunId; nothing in these types links the two.
  std::string InstanceId;
  std::string RequestId;
};


// The pointer's type selects the overload, so the argument must be a typed pointer: a bare nullptr
// would be ambiguous. Because the records live in trelkit, argument-dependent lookup lets
// templates in other namespaces find these functions. A new record that is to be described needs
// its own overload here and a matching definition.
const rec::RecordDesc& Describe(const AIProcessBucket*);
const rec::RecordDesc& Describe(const AsrBucketBucket*);
const rec::RecordDesc& Describe(const FileProcessBucket*);
const rec::RecordDesc& Describe(const MediaProcessBucket*);
const rec::RecordDesc& Describe(const PicProcessBucket*);
const rec::RecordDesc& Describe(const MediaProcessQueueNotifyConfig*);
const rec::RecordDesc& Describe(const MediaProcessQueue*);
const rec::RecordDesc& Describe(const CreateAIProcessBucketResult*);
const rec::RecordDesc& Describe(const CreateASRProcessBucketResult*);
const rec::RecordDesc& Describe(const CreateFileProcessBucketResult*);
const rec::RecordDesc& Describe(const CreateMediaProcessBucketResult*);
const rec::RecordDesc& Describe(const CreatePicProcessBucketResult*);
// Describe is the field table lookup; the types whose names begin with Describe are requests and
// replies of listing operations. Calling this overload yields the layout of the options and sends
// nothing.
const rec::RecordDesc& Describe(const DescribeAIProcessBucketsOptions*);
const rec::RecordDesc& Describe(const DescribeAIProcessBucketsResult*);
const rec::RecordDesc& Describe(const DescribeASRProcessBucketsOptions*);
const rec::RecordDesc& Describe(const DescribeASRProcessBucketsResult*);
const rec::RecordDesc& Describe(const DescribeFielProcessQueuesOptions*);
const rec::RecordDesc& Describe(const DescribeFileProcessBucketsOptions*);
const rec::RecordDesc& Describe(const DescribeFileProcessBucketsResult*);
const rec::RecordDesc& Describe(const DescribeFileProcessQueuesResult*);
const rec::RecordDesc& Describe(const DescribeMediaProcessBucketsOptions*);
const rec::RecordDesc& Describe(const DescribeMediaProcessBucketsResult*);
const rec::RecordDesc& Describe(const DescribeMediaProcessQueuesOptions*);
const rec::RecordDesc& Describe(const DescribeMediaProcessQueuesResult*);
const rec::RecordDesc& Describe(const DescribePicProcessBucketsOptions*);
const rec::RecordDesc& Describe(const DescribePicProcessBucketsResult*);
const rec::RecordDesc& Describe(const DescribePicProcessQueuesOptions*);
const rec::RecordDesc& Describe(const DescribePicProcessQueuesResult*);
const rec::RecordDesc& Describe(const UpdateMediaProcessQueueOptions*);
const rec::RecordDesc& Describe(const UpdateMediaProcessQueueResult*);
const rec::RecordDesc& Describe(const VideoStreamConfig*);
// At namespace scope NotifyConfig names the workflow record; the members of that name hide it only
// inside their own structs. The queue variant has its own overload above.
const rec::RecordDesc& Describe(const NotifyConfig*);
const rec::RecordDesc& Describe(const ExtFilter*);
const rec::RecordDesc& Describe(const SamplingConfig*);
const rec::RecordDesc& Describe(const NodeOutput*);
const rec::RecordDesc& Describe(const DelogoParam*);
const rec::RecordDesc& Describe(const NodeSDRtoHDR*);
const rec::RecordDesc& Describe(const NodePelquin*);
const rec::RecordDesc& Describe(const NodeHlsPackInfo*);
const rec::RecordDesc& Describe(const NodeSegmentConfig*);
const rec::RecordDesc& Describe(const NodeStreamPackConfigInfo*);
const rec::RecordDesc& Describe(const WorkflowNodeCondition*);
const rec::RecordDesc& Describe(const NodeTranscodeConfig*);
const rec::RecordDesc& Describe(const NodeInput*);
const rec::RecordDesc& Describe(const NodeOperation*);
const rec::RecordDesc& Describe(const Node*);
const rec::RecordDesc& Describe(const Topology*);
const rec::RecordDesc& Describe(const MediaWorkflow*);
const rec::RecordDesc& Describe(const WorkflowExecution*);
const rec::RecordDesc& Describe(const WorkflowExecutionList*);
const rec::RecordDesc& Describe(const CreateMediaWorkflowOptions*);
const rec::RecordDesc& Describe(const CreateMediaWorkflowResult*);
const rec::RecordDesc& Describe(const DeleteMediaWorkflowResult*);
const rec::RecordDesc& Describe(const DescribeMediaWorkflowOptions*);
const rec::RecordDesc& Describe(const DescribeMediaWorkflowResult*);
const rec::RecordDesc& Describe(const DescribeWorkflowExecutionResult*);
const rec::RecordDesc& Describe(const DescribeWorkflowExecutionsOptions*);
const rec::RecordDesc& Describe(const DescribeWorkflowExecutionsResult*);
const rec::RecordDesc& Describe(const TriggerWorkflowOptions*);
const rec::RecordDesc& Describe(const TriggerWorkflowResult*);

// The rows of the queue, bucket and workflow operations.
std::span<const OpDef* const> XimoWorkflowOps();

// The request document of a workflow (what CreateMediaWorkflow and UpdateMediaWorkflow send).
cx_common::Result<std::string> WriteWorkflowRequest(const CreateMediaWorkflowOptions& opt);

}  // namespace trelkit
