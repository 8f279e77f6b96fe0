// Queues, bucket registrations and workflows: record tables (one line per record), the rows and
// their XimoService methods, and the topology's own writer and reader. Each operation is one
// request, sent once.
#include "trelkit/ximo_workflow.h"

#include <pugixml.hpp>

#include <algorithm>
#include <utility>

#include "trelkit/client.h"
#include "trelkit/encoding.h"
#include "trelkit/invoke.h"
#include "trelkit/record_lines.h"

// A query parameter sent also when empty.
#define TK_QRYA(M, W) TK_FIELD(TkSelf, M, W, ::trelkit::rec::Kind::Query, 0)
// The table of R with hooks of its own.
#define TK_HOOKED(R, ROOT, HOOKS, ...)                                                           \
  namespace tk_table_##R {                                                                      \
  using TkSelf = ::trelkit::R;                                                                  \
  const ::trelkit::rec::Field kFields[] = {__VA_ARGS__};                                        \
  const ::trelkit::rec::RecordDesc kDesc{#R, ROOT, kFields, HOOKS, &::trelkit::rec::Make<TkSelf>}; \
  }                                                                                             \
  const ::trelkit::rec::RecordDesc& Describe(const R*) { return tk_table_##R::kDesc; }

namespace trelkit {

namespace {
// The three hooks are declared ahead because the record tables below store their addresses, while
// the definitions further down need helpers and tables that do not exist yet at this point. The
// later unnamed namespace is the same one, so the declarations and definitions match.
cx_common::Result<std::string> WriteRequestHook(const void* record);
cx_common::Status ReadRequestHook(void* record, std::string_view body);
cx_common::Status ReadTopologyHook(void* record, std::string_view body);
}  // namespace

// clang-format off
TK_RECORD(AIProcessBucket, "", TK_OPT(Name), TK_OPT(BucketId), TK_OPT(Region), TK_OPT(CreateTime))
TK_RECORD(AsrBucketBucket, "", TK_OPT(Name), TK_OPT(BucketId), TK_OPT(Region), TK_OPT(CreateTime))
TK_RECORD(FileProcessBucket, "", TK_OPT(Name), TK_OPT(BucketId), TK_OPT(Region), TK_OPT(CreateTime))
TK_RECORD(MediaProcessBucket, "", TK_OPT(Name), TK_OPT(BucketId), TK_OPT(Region), TK_OPT(CreateTime))
TK_RECORD(PicProcessBucket, "", TK_OPT(Name), TK_OPT(BucketId), TK_OPT(Region), TK_OPT(CreateTime))
TK_RECORD(MediaProcessQueueNotifyConfig, "", TK_OPT(Url), TK_OPT(State), TK_OPT(Type), TK_OPT(Event), TK_OPT(ResultFormat), TK_OPT(MqMode), TK_OPT(MqRegion), TK_OPT(MqName), TK_OPT(KafkaConfig))
TK_RECORD(MediaProcessQueue, "", TK_OPT(QueueId), TK_OPT(Name), TK_OPT(State), TK_OPT(MaxSize), TK_OPT(MaxConcurrent), TK_OPT(UpdateTime), TK_OPT(CreateTime), TK_OPT(NotifyConfig))
TK_ROW_RECORD(CreateAIProcessBucketResult, "Response", TK_OPT(RequestId), TK_OPT(AiBucket))
TK_ROW_RECORD(CreateASRProcessBucketResult, "Response", TK_OPT(RequestId), TK_OPTW(AsrBucketBucket, "AsrBucket"))
TK_ROW_RECORD(CreateFileProcessBucketResult, "Response", TK_OPT(RequestId), TK_OPTW(FileProcessBucket, "FileBucket"))
TK_ROW_RECORD(CreateMediaProcessBucketResult, "Response", TK_OPT(RequestId), TK_OPT(MediaBucket))
TK_ROW_RECORD(CreatePicProcessBucketResult, "Response", TK_OPT(RequestId), TK_OPT(PicBucket))
TK_ROW_RECORD(DescribeAIProcessBucketsOptions, "", TK_QRY(Regions, "regions"), TK_QRY(BucketNames, "bucketNames"), TK_QRY(BucketName, "bucketName"), TK_QRY(PageNumber, "pageNumber"), TK_QRY(PageSize, "pageSize"))
TK_ROW_RECORD(DescribeAIProcessBucketsResult, "Response", TK_OPT(RequestId), TK_OPT(TotalCount), TK_OPT(PageNumber), TK_OPT(PageSize), TK_LSTW(MediaBucketList, "AiBucketList"))
TK_ROW_RECORD(DescribeASRProcessBucketsOptions, "", TK_QRY(Regions, "regions"), TK_QRY(BucketNames, "bucketNames"), TK_QRY(BucketName, "bucketName"), TK_QRY(PageNumber, "pageNumber"), TK_QRY(PageSize, "pageSize"))
TK_ROW_RECORD(DescribeASRProcessBucketsResult, "Response", TK_OPT(RequestId), TK_OPT(TotalCount), TK_OPT(PageNumber), TK_OPT(PageSize), TK_LSTW(MediaBucketList, "AsrBucketList"))
TK_ROW_RECORD(DescribeFielProcessQueuesOptions, "", TK_QRY(QueueIds, "queueIds"), TK_QRY(State, "state"), TK_QRY(PageNumber, "pageNumber"), TK_QRY(PageSize, "pageSize"), TK_QRY(Category, "category"))
TK_ROW_RECORD(DescribeFileProcessBucketsOptions, "", TK_QRY(Regions, "regions"), TK_QRY(BucketNames, "bucketNames"), TK_QRY(BucketName, "bucketName"), TK_QRY(PageNumber, "pageNumber"), TK_QRY(PageSize, "pageSize"))
TK_ROW_RECORD(DescribeFileProcessBucketsResult, "Response", TK_OPT(RequestId), TK_OPT(TotalCount), TK_OPT(PageNumber), TK_OPT(PageSize), TK_LST(FileBucketList))
TK_ROW_RECORD(DescribeFileProcessQueuesResult, "Response", TK_OPT(RequestId), TK_OPT(TotalCount), TK_OPT(PageNumber), TK_OPT(PageSize), TK_LST(QueueList), TK_LST(NonExistPIDs))
TK_ROW_RECORD(DescribeMediaProcessBucketsOptions, "", TK_QRY(Regions, "regions"), TK_QRY(BucketNames, "bucketNames"), TK_QRY(BucketName, "bucketName"), TK_QRY(PageNumber, "pageNumber"), TK_QRY(PageSize, "pageSize"))
TK_ROW_RECORD(DescribeMediaProcessBucketsResult, "Response", TK_OPT(RequestId), TK_OPT(TotalCount), TK_OPT(PageNumber), TK_OPT(PageSize), TK_LST(MediaBucketList))
TK_ROW_RECORD(DescribeMediaProcessQueuesOptions, "", TK_QRY(QueueIds, "queueIds"), TK_QRY(State, "state"), TK_QRY(PageNumber, "pageNumber"), TK_QRY(PageSize, "pageSize"), TK_QRY(Category, "category"))
TK_ROW_RECORD(DescribeMediaProcessQueuesResult, "Response", TK_OPT(RequestId), TK_OPT(TotalCount), TK_OPT(PageNumber), TK_OPT(PageSize), TK_LST(QueueList), TK_LST(NonExistPIDs))
TK_ROW_RECORD(DescribePicProcessBucketsOptions, "", TK_QRY(Regions, "regions"), TK_QRY(BucketNames, "bucketNames"), TK_QRY(BucketName, "bucketName"), TK_QRY(PageNumber, "pageNumber"), TK_QRY(PageSize, "pageSize"))
TK_ROW_RECORD(DescribePicProcessBucketsResult, "Response", TK_OPT(RequestId), TK_OPT(TotalCount), TK_OPT(PageNumber), TK_OPT(PageSize), TK_LSTW(MediaBucketList, "PicBucketList"))
TK_ROW_RECORD(DescribePicProcessQueuesOptions, "", TK_QRY(QueueIds, "queueIds"), TK_QRY(State, "state"), TK_QRY(PageNumber, "pageNumber"), TK_QRY(PageSize, "pageSize"), TK_QRY(Category, "category"))
TK_ROW_RECORD(DescribePicProcessQueuesResult, "Response", TK_OPT(RequestId), TK_OPT(TotalCount), TK_OPT(PageNumber), TK_OPT(PageSize), TK_LST(QueueList), TK_LST(NonExistPIDs))
TK_ROW_RECORD(UpdateMediaProcessQueueOptions, "Request", TK_OPT(Name), TK_OPT(QueueID), TK_OPT(State), TK_OPT(NotifyConfig))
TK_ROW_RECORD(UpdateMediaProcessQueueResult, "Response", TK_OPT(RequestId), TK_OPT(Queue))

TK_RECORD(VideoStreamConfig, "", TK_OPT(VideoStreamName), TK_OPT(BandWidth))
TK_RECORD(NotifyConfig, "", TK_OPTW(URL, "Url"), TK_OPT(Event), TK_OPT(Type), TK_OPT(ResultFormat), TK_OPT(State), TK_OPT(KafkaConfig))
TK_RECORD(ExtFilter, "", TK_OPT(State), TK_OPT(Video), TK_OPT(Audio), TK_OPT(Image), TK_OPT(ContentType), TK_OPT(Custom), TK_OPT(CustomExts), TK_OPT(AllFile), TK_LST(AutoContentType))
TK_RECORD(SamplingConfig, "", TK_OPT(State), TK_OPT(Mode), TK_OPT(Ratio))
TK_RECORD(NodeOutput, "", TK_OPT(Region), TK_OPT(Bucket), TK_OPT(Object), TK_OPT(AuObject), TK_OPT(SpriteObject), TK_OPT(BassObject), TK_OPT(DrumObject), TK_LST(StreamExtract))
TK_RECORD(DelogoParam, "", TK_OPT(Switch), TK_OPT(Dx), TK_OPT(Dy), TK_OPT(Width), TK_OPT(Height))
TK_RECORD(NodeSDRtoHDR, "", TK_OPT(HdrMode))
TK_RECORD(NodePelquin, "", TK_OPT(Region), TK_OPT(FunctionName), TK_OPT(Namespace))
TK_RECORD(NodeHlsPackInfo, "", TK_LST(VideoStreamConfig))
TK_RECORD(NodeSegmentConfig, "", TK_OPT(Format), TK_OPT(Duration), TK_OPT(AIGCMetadata))
TK_RECORD(NodeStreamPackConfigInfo, "", TK_OPT(PackType), TK_OPT(IgnoreFailedStream), TK_OPT(ReserveAllStreamNode))
TK_RECORD(WorkflowNodeCondition, "", TK_OPT(Express))
TK_RECORD(NodeTranscodeConfig, "", TK_OPT(FreeTranscode))
TK_RECORD(NodeInput, "", TK_OPT(QueueId), TK_OPT(ObjectPrefix), TK_OPT(NotifyConfig), TK_OPT(ExtFilter), TK_OPT(SamplingConfig))
TK_RECORD(NodeOperation, "", TK_OPT(TemplateId), TK_OPT(Output), TK_ANY(WatermarkTemplateId), TK_OPT(DelogoParam), TK_OPT(SDRtoHDR), TK_OPT(Pelquin), TK_OPT(HlsPackInfo), TK_OPT(TranscodeTemplateId), TK_OPT(SmartCover), TK_OPTW(SegmentConfig, "Segment"), TK_OPT(DigitalWatermark), TK_OPTW(StreamPackConfigInfo, "StreamPackConfig"), TK_OPT(StreamPackInfo), TK_OPT(Condition), TK_OPT(SegmentVideoBody), TK_OPT(ImageInspect), TK_OPT(TranscodeConfig), TK_OPT(DocAIGCMetadata))
TK_RECORD(Node, "", TK_ALW(Type), TK_OPT(Input), TK_OPT(Operation))
TK_HOOKED(Topology, "", {.read = &ReadTopologyHook}, TK_ALW(Dependencies), TK_ALW(Nodes))
TK_RECORD(MediaWorkflow, "", TK_OPT(Name), TK_OPT(WorkflowId), TK_OPT(State), TK_OPT(Topology), TK_OPT(CreateTime), TK_OPT(UpdateTime), TK_OPT(BucketId))
TK_RECORD(WorkflowExecution, "", TK_OPT(RunId), TK_OPT(WorkflowId), TK_OPT(WorkflowName), TK_OPT(State), TK_OPT(CreateTime), TK_OPT(Object), TK_OPT(Topology))
TK_RECORD(WorkflowExecutionList, "", TK_OPT(RunId), TK_OPT(WorkflowId), TK_OPT(State), TK_OPT(CreationTime), TK_OPT(Object))
TK_HOOKED(CreateMediaWorkflowOptions, "Request", (rec::Hooks{.write = &WriteRequestHook, .read = &ReadRequestHook}), TK_OPT(MediaWorkflow))
TK_ROW_RECORD(CreateMediaWorkflowResult, "Response", TK_OPT(RequestId), TK_OPT(MediaWorkflow))
TK_RECORD_ANY_ROOT(DeleteMediaWorkflowResult, "", TK_OPT(RequestId), TK_OPT(WorkflowId))
TK_ROW_RECORD(DescribeMediaWorkflowOptions, "", TK_QRY(Ids, "ids"), TK_QRY(Name, "name"), TK_QRY(PageNumber, "pageNumber"), TK_QRY(PageSize, "pageSize"))
TK_ROW_RECORD(DescribeMediaWorkflowResult, "Response", TK_LST(MediaWorkflowList), TK_OPT(RequestId), TK_OPT(TotalCount), TK_OPT(PageNumber), TK_OPT(PageSize), TK_LST(NonExistIDs))
TK_ROW_RECORD(DescribeWorkflowExecutionResult, "Response", TK_LST(WorkflowExecution), TK_OPT(NextToken))
TK_ROW_RECORD(DescribeWorkflowExecutionsOptions, "", TK_QRY(WorkflowId, "workflowId"), TK_QRY(Name, "name"), TK_QRY(OrderByTime, "orderByTime"), TK_QRY(NextToken, "nextToken"), TK_QRY(Size, "size"), TK_QRY(States, "states"), TK_QRY(StartCreationTime, "startCreationTime"), TK_QRY(EndCreationTime, "endCreationTime"), TK_QRY(JobId, "jobId"))
TK_ROW_RECORD(DescribeWorkflowExecutionsResult, "Response", TK_LST(WorkflowExecutionList), TK_OPT(NextToken))
TK_ROW_RECORD(TriggerWorkflowOptions, "", TK_QRYA(WorkflowId, "workflowId"), TK_QRYA(Object, "object"), TK_QRYA(Name, "name"))
TK_ROW_RECORD(TriggerWorkflowResult, "Response", TK_OPT(InstanceId), TK_OPT(RequestId))
// clang-format on

// The registrations send nothing of their options.
namespace tk_table_CreateMediaProcessBucketOptions {
// The two empty braces are the field list and the hooks. With no fields there is nothing to write
// or read, and the factory still lets generic code make a record from the table.
const rec::RecordDesc kDesc{"CreateMediaProcessBucketOptions", "", {}, {}, &rec::Make<CreateMediaProcessBucketOptions>};
}
// The overload is picked by the pointer's type and the pointer itself is never read, so a null of
// the right type serves as well as a real record.
const rec::RecordDesc& Describe(const CreateMediaProcessBucketOptions*) { return tk_table_CreateMediaProcessBucketOptions::kDesc; }
namespace tk_table_CreatePicProcessBucketOptions {
const rec::RecordDesc kDesc{"CreatePicProcessBucketOptions", "", {}, {}, &rec::Make<CreatePicProcessBucketOptions>};
}
const rec::RecordDesc& Describe(const CreatePicProcessBucketOptions*) { return tk_table_CreatePicProcessBucketOptions::kDesc; }
namespace tk_table_CreateAIProcessBucketOptions {
const rec::RecordDesc kDesc{"CreateAIProcessBucketOptions", "", {}, {}, &rec::Make<CreateAIProcessBucketOptions>};
}
const rec::RecordDesc& Describe(const CreateAIProcessBucketOptions*) { return tk_table_CreateAIProcessBucketOptions::kDesc; }
namespace tk_table_CreateASRProcessBucketOptions {
const rec::RecordDesc kDesc{"CreateASRProcessBucketOptions", "", {}, {}, &rec::Make<CreateASRProcessBucketOptions>};
}
const rec::RecordDesc& Describe(const CreateASRProcessBucketOptions*) { return tk_table_CreateASRProcessBucketOptions::kDesc; }
namespace tk_table_CreateFileProcessBucketOptions {
const rec::RecordDesc kDesc{"CreateFileProcessBucketOptions", "", {}, {}, &rec::Make<CreateFileProcessBucketOptions>};
}
const rec::RecordDesc& Describe(const CreateFileProcessBucketOptions*) { return tk_table_CreateFileProcessBucketOptions::kDesc; }

namespace {

// ---- the workflow request -----------------------------------------------------------------------

// What of a workflow the request carries: its name and state, always, and the topology.
namespace tk_table_WorkflowHead {
using TkSelf = ::trelkit::MediaWorkflow;
// This is a second table over the same struct as the MediaWorkflow table above. WorkflowId,
// CreateTime, UpdateTime and BucketId are left out, so a workflow that was read from an answer and
// is sent back does not carry them in the request.
const rec::Field kFields[] = {TK_ALW(Name), TK_ALW(State), TK_ALW(Topology)};
// The root name makes the writer produce a MediaWorkflow element, which WriteWorkflowRequest then
// wraps. There is no factory because this table is used for writing a workflow that already
// exists.
const rec::RecordDesc kDesc{"MediaWorkflow", "MediaWorkflow", kFields};
}  // namespace tk_table_WorkflowHead

// CheckRequest and ReadRequestHook share this text, so a missing workflow and a missing topology
// give the same error on the way out and on the way in.
constexpr char kEmptyTopology[] = "workflow topology is empty";

// Node names and dependency keys become element names: ASCII letters or "_" first, then letters,
// digits, "_", "-" or ".". Anything else could end the element or open another one.
bool IsNodeName(std::string_view s) {
  // The byte is taken as unsigned and compared with ASCII ranges, so the result does not depend on
  // the locale, and the bytes of a non-ASCII UTF-8 letter match none of the ranges.
  auto letter = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  // The emptiness test has to come first, because s[0] of an empty view must not be read. "_1"
  // passes this line, while "1a" and "-a" are refused here although their characters are allowed
  // later in a name.
  if (s.empty() || !letter(static_cast<unsigned char>(s[0]))) return false;
  // A colon is not in the set, so "a:b" is refused and a name cannot carry a namespace prefix. The
  // first character is tested a second time here, which cannot change the outcome.
  for (unsigned char c : s)
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
  return true;
}

// Tests the keys of both maps before anything is written, since they are what turns into element
// names. The dependency values are element content and are not looked at here. An empty topology
// has no keys and passes.
cx_common::Status CheckNames(const Topology& t) {
  // The views point at the map keys and copy nothing. They hold because t is const here and
  // outlives the vector.
  std::vector<std::string_view> names;
  for (const auto& [k, v] : t.Dependencies) names.push_back(k);
  for (const auto& [k, v] : t.Nodes) names.push_back(k);
  // The search stops at the first bad name, and dependency keys were gathered first, so a name
  // that is wrong in both maps is reported once.
  for (std::string_view k : names)
    if (!IsNodeName(k))
      return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "invalid workflow node name: " + std::string(k));
  return cx_common::Ok();
}

// ---- XML to a generic map, and the map to records -------------------------------------------------

// An element as a value: its text when it has no child elements, else its children by name in
// document order, siblings of one name gathered into a list.
struct XValue {
  // Text is the starting kind, so an element without child elements needs no further marking.
  // ToValue returns a Text or a Map; a List arises only inside a map, where siblings share a name.
  enum class Kind : uint8_t { Text, Map, List } kind = Kind::Text;
  // Set by the parent's loop in ToValue, so the value returned for the outermost element has an
  // empty name. Values inside a list keep their name too, but nothing reads it there.
  std::string name;  // the key of a map entry
  // Filled for the Text kind alone. Text standing between the child elements of a map is dropped.
  std::string text;
  // A vector of the type being defined is allowed as a member since C++17, which is what lets the
  // value nest without pointers.
  std::vector<XValue> items;  // a map's entries, or a list's values
};

// Recurses once per nesting level. For the children A=1, B=2, A=3 the result is a map of two
// entries: A, a list of 1 and 3, then B, the text 2. A null node, which pugixml returns for a
// missing child, has no children and no text and so gives an empty Text value.
XValue ToValue(const pugi::xml_node& n) {
  XValue v;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    // Text, comments and other non-element nodes are passed over, so they neither become entries
    // nor turn the value into a map.
    if (c.type() != pugi::node_element) continue;
    v.kind = XValue::Kind::Map;
    XValue child = ToValue(c);
    child.name = c.name();
    // Names are compared exactly here, so "Url" and "URL" stay two entries; the case-blind match
    // comes later, in Find.
    auto it = std::find_if(v.items.begin(), v.items.end(), [&](const XValue& e) { return e.name == child.name; });
    if (it == v.items.end()) {
      v.items.push_back(std::move(child));
    } else if (it->kind == XValue::Kind::List) {
      // An entry can be a List only because an earlier repeat made it one, as ToValue never
      // returns that kind, so appending cannot mix a list with something else.
      it->items.push_back(std::move(child));
    } else {
      // The first repeat of a name turns the single entry into a list of two, at the place where
      // the name first appeared.
      XValue list;
      list.kind = XValue::Kind::List;
      // The name has to be copied before child is moved from two lines below. The entry itself
      // needs it so that later siblings and Find still match the list.
      list.name = child.name;
      // The old value is moved into the list first, and its slot is then overwritten by the
      // finished list; the other way round would lose the first sibling.
      list.items.push_back(std::move(*it));
      list.items.push_back(std::move(child));
      *it = std::move(list);
    }
  }
  // Reached with kind Text when no child element was seen. pugixml hands back an empty string, not
  // null, when the element has no text, so the assignment is valid for an empty element too.
  if (v.kind == XValue::Kind::Text) v.text = n.text().get();
  return v;
}

// Appends to out, so JsonText can build a nested value in one string. Bytes from 0x80 up are
// copied as they are, which keeps UTF-8 text intact.
void JsonString(std::string& out, std::string_view text) {
  out += '"';
  // The unsigned type matters: as a signed char, a byte of a multi-byte character would be
  // negative and be taken for a control character by the test against 0x20.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// A value of any shape kept as JSON: text as a string, a map as an object, a list as an array.
void JsonText(std::string& out, const XValue& v) {
  // Text stays a quoted string even when it looks like a number or a flag, because the XML does
  // not say which was meant: 2 becomes "2".
  if (v.kind == XValue::Kind::Text) return JsonString(out, v.text);
  const bool map = v.kind == XValue::Kind::Map;
  out += map ? '{' : '[';
  // The map with A as a list of 1 and 3 and B as 2 comes out as {"A":["1","3"],"B":"2"}. Keys
  // cannot repeat in an object, since ToValue has gathered equal names into one entry.
  for (size_t i = 0; i < v.items.size(); ++i) {
    if (i) out += ',';
    if (map) {
      JsonString(out, v.items[i].name);
      out += ':';
    }
    JsonText(out, v.items[i]);
  }
  out += map ? '}' : ']';
}

// Declared ahead because Put calls Decode for a nested record and Decode calls Put for its
// members; together they walk down the record tree.
void Decode(const rec::RecordDesc& d, void* record, const XValue& map);

// One value into one element of its member's type; false when it does not fit (nothing changed).
bool Fits(const rec::ValueOps& ops, const XValue& v) {
  // A member of type Any takes a list as well, where the other types refuse one below.
  if (ops.type == rec::Type::Any) return true;
  // An element with neither children nor text counts as an empty record, so an optional record
  // member becomes present with default fields. Text that is not empty cannot be a record and is
  // refused.
  if (ops.type == rec::Type::Record) return v.kind == XValue::Kind::Map || (v.kind == XValue::Kind::Text && v.text.empty());
  // A repeated element arrives as a List and is refused for a single scalar member, so two State
  // elements leave State as it was instead of picking one of them.
  if (v.kind != XValue::Kind::Text || ops.type == rec::Type::Headers) return false;
  if (ops.type == rec::Type::String) return true;
  // A number or flag that does not parse leaves the member as it is.
  union {
    // Scratch room for a trial parse, with a member for each scalar type so that it is large and
    // aligned enough. The parsed value is thrown away; the answer alone counts.
    int64_t i64;
    int i32;
    uint32_t u32;
    bool b;
    float f;
    double dbl;
  } scratch{};
  // Empty text is turned down before the parser is asked, so an empty element for a number leaves
  // the member alone.
  return !v.text.empty() && static_cast<bool>(rec::ParseScalar(ops.type, &scratch, v.text));
}

// Expects that Fits has said yes for the same ops and value. The two are separate so that the
// callers can make the optional, list element or map entry after the test; otherwise a bad value
// would leave a present but unset member.
void Put(const rec::ValueOps& ops, void* dst, const XValue& v) {
  switch (ops.type) {
    case rec::Type::Any: {
      std::string json;
      JsonText(json, v);
      static_cast<Any*>(dst)->json = std::move(json);
      return;
    }
    case rec::Type::Record:
      // The other kind that Fits lets through for a record is empty text, which has no members to
      // give and leaves the record with its defaults.
      if (v.kind == XValue::Kind::Map) Decode(*ops.record(), dst, v);
      return;
    // The status is dropped because Fits has already parsed the same text with the same type for
    // numbers and flags. Strings take this path too.
    default: (void)rec::ParseScalar(ops.type, dst, v.text); return;
  }
}

// The returned pointer aims into map and holds as long as map is not changed. If two entries
// differ only in case, the first in document order wins. Null means the document has no such
// element.
const XValue* Find(const XValue& map, std::string_view wire) {
  const std::string want = ToLowerAscii(wire);
  for (const XValue& v : map.items)
    if (ToLowerAscii(v.name) == want) return &v;
  return nullptr;
}

// The members of `d` filled from `map`, keys matched to wire names ignoring case; values that do
// not fit their members leave them empty.
void Decode(const rec::RecordDesc& d, void* record, const XValue& map) {
  // The walk goes over the table and not over the document, so elements without a field in the
  // table are ignored.
  for (const rec::Field& f : d.fields) {
    if (f.kind != rec::Kind::Element) continue;
    const XValue* v = Find(map, f.wire);
    // A missing element leaves the member untouched, not cleared. The callers here pass freshly
    // made records, so untouched means default.
    if (v == nullptr) continue;
    const rec::ValueOps& ops = *f.ops;
    void* m = f.atMut(record);
    switch (ops.shape) {
      case rec::Shape::Value:
        if (Fits(ops, *v)) Put(ops, m, *v);
        break;
      case rec::Shape::Optional:
        // emplace makes the optional present and returns the address of its value, so it must run
        // after Fits; a value that does not fit leaves the optional absent.
        if (Fits(ops, *v)) Put(ops, ops.emplace(m), *v);
        break;
      case rec::Shape::List: {
        // One element is a list of one: the document cannot tell them apart.
        std::span<const XValue> items = v->kind == XValue::Kind::List ? std::span<const XValue>(v->items) : std::span<const XValue>(v, 1);
        // A list is taken whole or not at all. With the values 1, x and 3 for a list of numbers, x
        // does not fit, so nothing is appended and the list does not end up as 1 and 3.
        bool all = true;
        for (const XValue& e : items) all = all && Fits(ops, e);
        if (!all) break;
        for (const XValue& e : items) Put(ops, ops.append(m), e);
        break;
      }
      case rec::Shape::Map:
        if (v->kind != XValue::Kind::Map) break;
        // Entries are judged one by one here, unlike a list: one that does not fit is skipped and
        // the rest are kept. The key is the element name in the document's own spelling.
        for (const XValue& e : v->items)
          if (Fits(ops, e)) Put(ops, ops.insert(m, e.name), e);
        break;
    }
  }
}

// The two maps of a topology from the element holding "Dependencies" and "Nodes".
void ReadMaps(const pugi::xml_node& holder, Topology& out) {
  // The new topology is built aside and moved into out at the end, so entries that out held before
  // do not mix with those just read.
  Topology t;
  // This lookup is case-sensitive, unlike the member names below a node. Without a Nodes element
  // the value is an empty Text, the test below fails and the map stays empty.
  const XValue nodes = ToValue(holder.child("Nodes"));
  if (nodes.kind == XValue::Kind::Map) {
    for (const XValue& v : nodes.items) {
      // The entry is made before its content is looked at, so an element without children, such as
      // an End node, still appears in Nodes with default fields.
      Node& n = t.Nodes[v.name];
      if (v.kind == XValue::Kind::Map) Decode(Describe(&n), &n, v);
    }
  }
  const XValue deps = ToValue(holder.child("Dependencies"));
  if (deps.kind == XValue::Kind::Map) {
    // An element End inside Start... is not a dependency value: a plain pair such as Start with
    // the text A gives Dependencies["Start"] = "A", and entries with child elements or repeated
    // names are skipped.
    for (const XValue& v : deps.items)
      if (v.kind == XValue::Kind::Text) t.Dependencies[v.name] = v.text;
  }
  out = std::move(t);
}

// Fills a document owned by the caller, since the nodes used afterwards are handles into it and
// end with it.
cx_common::Status ParseElement(std::string_view body, pugi::xml_document& doc) {
  // load_buffer parses a copy of the bytes, so body is neither changed nor needed once this
  // returns. An empty body fails as well, because pugixml reports a missing document element.
  const pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size());
  if (!parsed) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, std::string("XML syntax error: ") + parsed.description());
  return cx_common::Ok();
}

cx_common::Status ReadTopologyHook(void* record, std::string_view body) {
  pugi::xml_document doc;
  if (auto st = ParseElement(body, doc); !st) return st;
  // The name of the outermost element is not tested; what matters is that Dependencies and Nodes
  // are its direct children. The record is touched only after a successful parse.
  ReadMaps(doc.document_element(), *static_cast<Topology*>(record));
  return cx_common::Ok();
}

// A topology-shaped element into the topology of the request's workflow.
cx_common::Status ReadRequestHook(void* record, std::string_view body) {
  // The cast relies on the hook hanging on the CreateMediaWorkflowOptions table alone, where
  // record is of that type.
  auto& opt = *static_cast<CreateMediaWorkflowOptions*>(record);
  // The caller has to provide the workflow and its topology; the hook fills them and does not
  // create them. This is tested before parsing, so the missing target is the error reported even
  // when the body is malformed too.
  if (!opt.MediaWorkflow || !opt.MediaWorkflow->Topology)
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, kEmptyTopology);
  pugi::xml_document doc;
  if (auto st = ParseElement(body, doc); !st) return st;
  // The topology is replaced as a whole, while the workflow's name, state and other members keep
  // their values.
  ReadMaps(doc.document_element(), *opt.MediaWorkflow->Topology);
  return cx_common::Ok();
}

// Adapts the untyped hook signature to the typed writer, so a request body written through the
// record table passes the same checks as a direct call of WriteWorkflowRequest.
cx_common::Result<std::string> WriteRequestHook(const void* record) {
  return WriteWorkflowRequest(*static_cast<const CreateMediaWorkflowOptions*>(record));
}

// ---- rows ---------------------------------------------------------------------------------------

#define TK_TABLE(R) &tk_table_##R::kDesc
// Designated initializers must follow the order in which OpDef declares its members, so the extra
// arguments of a row have to be given in that order and fall between path and retry. A %s in the
// path is the place of the path argument named in argNames.
#define TK_WF_ROW(NAME, METHOD, PATH, ...)                                                            \
  const OpDef k##NAME{.name = #NAME, .facade = "Ximo", .method = METHOD, .base = BaseKind::Ximo, .path = PATH, \
                      __VA_ARGS__, .retry = false};
// clang-format off
#define TK_QUEUE_ROW(NAME, PATH, OPT, RES) \
  TK_WF_ROW(NAME, "GET", PATH, .options = TK_TABLE(OPT), .result = ResultKind::Xml, .resultRecord = TK_TABLE(RES))
// KIND is pasted into the row and record names, so it must be spelled as they are, for instance
// ASR and not Asr. Both rows share one path and differ by method. The Create row names no options
// table, so a registration has nothing to send from its options.
#define TK_BUCKET_ROWS(KIND, PATH)                                                                                      \
  TK_WF_ROW(Create##KIND##ProcessBucket, "POST", PATH, .result = ResultKind::Xml,                                       \
            .resultRecord = TK_TABLE(Create##KIND##ProcessBucketResult))                                                \
  TK_QUEUE_ROW(Describe##KIND##ProcessBuckets, PATH, Describe##KIND##ProcessBucketsOptions, Describe##KIND##ProcessBucketsResult)

// The AI and ASR queue rows below use the Media queue tables and differ from this row in name and
// path, so a change to those two tables reaches three operations.
TK_QUEUE_ROW(DescribeMediaProcessQueues, "/queue", DescribeMediaProcessQueuesOptions, DescribeMediaProcessQueuesResult)
TK_QUEUE_ROW(DescribePicProcessQueues, "/picqueue", DescribePicProcessQueuesOptions, DescribePicProcessQueuesResult)
TK_QUEUE_ROW(DescribeAIProcessQueues, "/ai_queue", DescribeMediaProcessQueuesOptions, DescribeMediaProcessQueuesResult)
TK_QUEUE_ROW(DescribeASRProcessQueues, "/asrqueue", DescribeMediaProcessQueuesOptions, DescribeMediaProcessQueuesResult)
TK_QUEUE_ROW(DescribeFileProcessQueues, "/file_queue", DescribeFielProcessQueuesOptions, DescribeFileProcessQueuesResult)
TK_WF_ROW(UpdateMediaProcessQueue, "PUT", "/queue/%s", .argNames = {"queueId"}, .body = BodyKind::Xml,
          .bodyRecord = TK_TABLE(UpdateMediaProcessQueueOptions), .result = ResultKind::Xml,
          .resultRecord = TK_TABLE(UpdateMediaProcessQueueResult))
TK_BUCKET_ROWS(Media, "/mediabucket")
TK_BUCKET_ROWS(Pic, "/picbucket")
TK_BUCKET_ROWS(AI, "/ai_bucket")
TK_BUCKET_ROWS(ASR, "/asrbucket")
TK_BUCKET_ROWS(File, "/file_bucket")

TK_WF_ROW(CreateMediaWorkflow, "POST", "/workflow", .body = BodyKind::Xml, .bodyRecord = TK_TABLE(CreateMediaWorkflowOptions),
          .result = ResultKind::Xml, .resultRecord = TK_TABLE(CreateMediaWorkflowResult))
TK_WF_ROW(UpdateMediaWorkflow, "PUT", "/workflow/%s", .argNames = {"workflowId"}, .body = BodyKind::Xml,
          .bodyRecord = TK_TABLE(CreateMediaWorkflowOptions), .result = ResultKind::Xml,
          .resultRecord = TK_TABLE(CreateMediaWorkflowResult))
TK_WF_ROW(ActiveMediaWorkflow, "PUT", "/workflow/%s?active", .argNames = {"workflowId"})
TK_WF_ROW(PausedMediaWorkflow, "PUT", "/workflow/%s?paused", .argNames = {"workflowId"})
TK_QUEUE_ROW(DescribeMediaWorkflow, "/workflow", DescribeMediaWorkflowOptions, DescribeMediaWorkflowResult)
TK_WF_ROW(DeleteMediaWorkflow, "DELETE", "/workflow/%s", .argNames = {"workflowId"}, .result = ResultKind::Xml,
          .resultRecord = TK_TABLE(DeleteMediaWorkflowResult))
TK_WF_ROW(TriggerWorkflow, "POST", "/triggerworkflow", .options = TK_TABLE(TriggerWorkflowOptions), .result = ResultKind::Xml,
          .resultRecord = TK_TABLE(TriggerWorkflowResult))
TK_QUEUE_ROW(DescribeWorkflowExecutions, "/workflowexecution", DescribeWorkflowExecutionsOptions, DescribeWorkflowExecutionsResult)
TK_WF_ROW(DescribeWorkflowExecution, "GET", "/workflowexecution/%s", .argNames = {"runId"}, .result = ResultKind::Xml,
          .resultRecord = TK_TABLE(DescribeWorkflowExecutionResult))
// clang-format on

const OpDef* const kWorkflowOps[] = {
    &kDescribeMediaProcessQueues, &kDescribePicProcessQueues, &kDescribeAIProcessQueues, &kDescribeASRProcessQueues,
    &kDescribeFileProcessQueues, &kUpdateMediaProcessQueue, &kCreateMediaProcessBucket, &kDescribeMediaProcessBuckets,
    &kCreatePicProcessBucket, &kDescribePicProcessBuckets, &kCreateAIProcessBucket, &kDescribeAIProcessBuckets,
    &kCreateASRProcessBucket, &kDescribeASRProcessBuckets, &kCreateFileProcessBucket, &kDescribeFileProcessBuckets,
    &kCreateMediaWorkflow, &kUpdateMediaWorkflow, &kActiveMediaWorkflow, &kPausedMediaWorkflow,
    &kDescribeMediaWorkflow, &kDeleteMediaWorkflow, &kTriggerWorkflow, &kDescribeWorkflowExecutions,
    &kDescribeWorkflowExecution};

// A workflow request is sent only with a workflow and its topology.
cx_common::Status CheckRequest(const CreateMediaWorkflowOptions* opt) {
  // The order of the tests keeps a null pointer or an absent workflow from being dereferenced. A
  // topology that is present but has no entries passes.
  if (opt == nullptr || !opt->MediaWorkflow || !opt->MediaWorkflow->Topology)
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, kEmptyTopology);
  return cx_common::Ok();
}

}  // namespace

// The array behind the span is static, so the span stays valid for the whole run. The list is kept
// by hand: a new row works through its service method without being listed, but is then missing
// from this span.
std::span<const OpDef* const> XimoWorkflowOps() { return kWorkflowOps; }

// Can be reached through the table's write hook without a service method in front, so it repeats
// the presence check before it dereferences anything.
cx_common::Result<std::string> WriteWorkflowRequest(const CreateMediaWorkflowOptions& opt) {
  if (auto st = CheckRequest(&opt); !st) return cx_common::Fail(st.error());
  const MediaWorkflow& wf = *opt.MediaWorkflow;
  // The names are checked before the writer runs, so a bad one gives an error that quotes it and
  // no partly built document is returned.
  if (auto st = CheckNames(*wf.Topology); !st) return cx_common::Fail(st.error());
  // The maps write their entries in key order; a node that fails to write fails the request.
  auto inner = rec::WriteXml(tk_table_WorkflowHead::kDesc, &wf);
  if (!inner) return inner;
  // The inner text already has MediaWorkflow as its root, so the body has the shape
  // <Request><MediaWorkflow>...</MediaWorkflow></Request>.
  return "<Request>" + *inner + "</Request>";
}

// ---- XimoService methods ------------------------------------------------------------------------

#define TK_OPT_CALL(NAME, RES, OPT)                                                                          \
  cx_common::Result<Reply<RES>> XimoService::NAME(const cx_common::ContextPtr& ctx, const OPT* opt) const { \
    return invokeFor<RES>(*client, ctx, k##NAME, ArgsOf({}, opt));                                          \
  }
// The braces make a span of one over the parameter id, which lives until the call has returned. It
// fills the single %s in the row's path.
#define TK_ID_CALL(NAME, RES)                                                                                \
  cx_common::Result<Reply<RES>> XimoService::NAME(const cx_common::ContextPtr& ctx, std::string_view id) const { \
    return invokeFor<RES>(*client, ctx, k##NAME, ArgsOf({&id, 1}));                                          \
  }
// The options parameter of the Create method has no name because it is not used: null and a filled
// record lead to the same request.
#define TK_BUCKET_CALLS(KIND)                                                                                       \
  cx_common::Result<Reply<Create##KIND##ProcessBucketResult>> XimoService::Create##KIND##ProcessBucket(             \
      const cx_common::ContextPtr& ctx, const Create##KIND##ProcessBucketOptions*) const {                          \
    return invokeFor<Create##KIND##ProcessBucketResult>(*client, ctx, kCreate##KIND##ProcessBucket, ArgsOf({}));    \
  }                                                                                                                 \
  TK_OPT_CALL(Describe##KIND##ProcessBuckets, Describe##KIND##ProcessBucketsResult, Describe##KIND##ProcessBucketsOptions)

// The record types named here have to agree with the tables of the row of the same name, since
// InvokeArgs carries records as untyped pointers. That is why the AI and ASR calls also take the
// Media records.
TK_OPT_CALL(DescribeMediaProcessQueues, DescribeMediaProcessQueuesResult, DescribeMediaProcessQueuesOptions)
TK_OPT_CALL(DescribePicProcessQueues, DescribePicProcessQueuesResult, DescribePicProcessQueuesOptions)
TK_OPT_CALL(DescribeAIProcessQueues, DescribeMediaProcessQueuesResult, DescribeMediaProcessQueuesOptions)
TK_OPT_CALL(DescribeASRProcessQueues, DescribeMediaProcessQueuesResult, DescribeMediaProcessQueuesOptions)
TK_OPT_CALL(DescribeFileProcessQueues, DescribeFileProcessQueuesResult, DescribeFielProcessQueuesOptions)
TK_BUCKET_CALLS(Media)
TK_BUCKET_CALLS(Pic)
TK_BUCKET_CALLS(AI)
TK_BUCKET_CALLS(ASR)
TK_BUCKET_CALLS(File)
TK_OPT_CALL(DescribeMediaWorkflow, DescribeMediaWorkflowResult, DescribeMediaWorkflowOptions)
TK_OPT_CALL(TriggerWorkflow, TriggerWorkflowResult, TriggerWorkflowOptions)
TK_OPT_CALL(DescribeWorkflowExecutions, DescribeWorkflowExecutionsResult, DescribeWorkflowExecutionsOptions)
TK_ID_CALL(DeleteMediaWorkflow, DeleteMediaWorkflowResult)
TK_ID_CALL(DescribeWorkflowExecution, DescribeWorkflowExecutionResult)

cx_common::Result<Reply<UpdateMediaProcessQueueResult>> XimoService::UpdateMediaProcessQueue(
    const cx_common::ContextPtr& ctx, const UpdateMediaProcessQueueOptions* opt) const {
  // The queue id for the path is taken from the body record, so the caller gives it once. A null
  // opt yields an empty id instead of being dereferenced.
  const std::string_view id = opt ? std::string_view(opt->QueueID) : std::string_view();
  // The second argument of ArgsOf is the options record and the third the body, so opt goes out as
  // the XML document and not as query parameters.
  return invokeFor<UpdateMediaProcessQueueResult>(*client, ctx, kUpdateMediaProcessQueue, ArgsOf({&id, 1}, nullptr, opt));
}

cx_common::Result<Reply<CreateMediaWorkflowResult>> XimoService::CreateMediaWorkflow(const cx_common::ContextPtr& ctx,
                                                                                     const CreateMediaWorkflowOptions* opt) const {
  // Checked before the call is handed on, so a missing workflow or topology is reported without a
  // request. The node names are checked later, when the body is written.
  if (auto st = CheckRequest(opt); !st) return cx_common::Fail(st.error());
  return invokeFor<CreateMediaWorkflowResult>(*client, ctx, kCreateMediaWorkflow, ArgsOf({}, nullptr, opt));
}
cx_common::Result<Reply<CreateMediaWorkflowResult>> XimoService::UpdateMediaWorkflow(const cx_common::ContextPtr& ctx,
                                                                                     std::string_view id,
                                                                                     const CreateMediaWorkflowOptions* opt) const {
  if (auto st = CheckRequest(opt); !st) return cx_common::Fail(st.error());
  // Sends the same document as CreateMediaWorkflow; the method and the id in the path are what
  // tell an update from a creation.
  return invokeFor<CreateMediaWorkflowResult>(*client, ctx, kUpdateMediaWorkflow, ArgsOf({&id, 1}, nullptr, opt));
}
cx_common::Result<ResponsePtr> XimoService::ActiveMediaWorkflow(const cx_common::ContextPtr& ctx, std::string_view id) const {
  // The row has no result record, so plain invoke is used and the caller gets the response itself.
  // The row's path holds the flag: the id w1 gives /workflow/w1?active.
  return invoke(*client, ctx, kActiveMediaWorkflow, ArgsOf({&id, 1}));
}
cx_common::Result<ResponsePtr> XimoService::PausedMediaWorkflow(const cx_common::ContextPtr& ctx, std::string_view id) const {
  // Same shape as ActiveMediaWorkflow, with ?paused in the row's path as the difference; neither
  // sends a body.
  return invoke(*client, ctx, kPausedMediaWorkflow, ArgsOf({&id, 1}));
}

}  // namespace trelkit
