// The records of the object facade's single-request extras: copy, restore, multi-delete, tagging,
// fetch tasks, symbolic links, the cross-origin preflight and object ACLs (ACLXml is in
// extended.h). The operations are ObjectService's (client.h); their rows are in object_ext.cpp.
//
// Plain values; safe to share once built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "framework/fennic/transport.h"
#include "trelkit/extended.h"
#include "trelkit/object.h"

namespace trelkit {

struct ObjectCopyResult {  // "CopyObjectResult"
  std::string ETag;
  std::string LastModified;
  std::string CRC64;
  std::string VersionId;
};

// The headers of one part copy. "x-vabo-copy-source" is always sent, the others when not empty.
struct ObjectCopyPartOptions {
  std::string XVaboCopySource;       // "x-vabo-copy-source"
  std::string XVaboCopySourceRange;  // "x-vabo-copy-source-range", "bytes=FIRST-LAST"
  std::string XVaboCopySourceIfModifiedSince;
  std::string XVaboCopySourceIfUnmodifiedSince;
  std::string XVaboCopySourceIfMatch;
  std::string XVaboCopySourceIfNoneMatch;
  std::string XVaboCopySourceSSECustomerAglo;
  std::string XVaboCopySourceSSECustomerKey;
  std::string XVaboCopySourceSSECustomerKeyMD5;
  std::optional<fennic::Headers> XOptionHeader;
  bool operator==(const ObjectCopyPartOptions&) const = default;
};
struct CopyPartResult {  // "CopyPartResult"
  std::string ETag;
  std::string LastModified;
};

struct CASJobParameters {
  std::string Tier;
};
struct ObjectRestoreOptions {  // "RestoreRequest"
  int64_t Days = 0;
  std::optional<CASJobParameters> Tier;  // element "CASJobParameters"
  std::optional<fennic::Headers> XOptionHeader;
};

struct ObjectDeleteMultiOptions {  // "Delete"
  bool Quiet = false;
  std::vector<Object> Objects;  // "Object"
};
struct ObjectDeleteMultiError {
  std::string Key;
  std::string Code;
  std::string Message;
  std::string VersionId;
};
struct ObjectDeleteMultiResult {               // "DeleteResult"
  std::vector<Object> DeletedObjects;          // "Deleted"
  std::vector<ObjectDeleteMultiError> Errors;  // "Error"
};

struct ObjectTaggingTag {
  std::string Key;
  std::string Value;
};
struct ObjectPutTaggingOptions {         // "Tagging"
  std::vector<ObjectTaggingTag> TagSet;  // "TagSet>Tag"
  std::optional<fennic::Headers> XOptionHeader;
};
struct ObjectGetTaggingOptions {
  std::optional<fennic::Headers> XOptionHeader;
};
struct ObjectGetTaggingResult {  // "Tagging"
  std::vector<ObjectTaggingTag> TagSet;
};

struct PutFetchTaskOptions {  // JSON
  std::string Url;
  std::string Key;
  std::string MD5;
  std::string OnKeyExist;
  bool IgnoreSameKey = false;
  std::string SuccessCallbackUrl;
  std::string FailureCallbackUrl;
  std::optional<fennic::Headers> XOptionHeader;  // sent as headers, not in the document
};
struct PutFetchTaskResultData {
  std::string TaskId;  // "taskId"
};
struct PutFetchTaskResult {  // JSON
  int Code = 0;              // "code"
  std::string Message;
  std::string RequestId;                       // "request_id"
  std::optional<PutFetchTaskResultData> Data;  // "Data"
};
struct GetFetchTaskResultData {
  std::string Code;  // "code"
  std::string Msg;   // "msg"
  int Percent = 0;   // "percent"
  std::string Status;
};
struct GetFetchTaskResult {  // JSON
  int Code = 0;
  std::string Message;
  std::string RequestId;
  std::optional<GetFetchTaskResultData> Data;  // "data"
};

struct ObjectPutSymlinkOptions {
  std::string SymlinkTarget;  // "x-vabo-symlink-target"
  std::optional<fennic::Headers> XOptionHeader;
};
struct ObjectGetSymlinkOptions {
  std::optional<fennic::Headers> XOptionHeader;
};

struct ObjectOptionsOptions {
  std::string Origin;                       // always sent
  std::string AccessControlRequestMethod;   // always sent
  std::string AccessControlRequestHeaders;  // "Access-Control-Request-Headers"
};

struct ObjectPutACLOptions {
  std::optional<ACLHeaderOptions> Header;  // sent only when there is no Body
  std::optional<ACLXml> Body;
};

// The "x-vabo-copy-source" value of a source "<host>/<key>" (no scheme), at most one version id.
cx_common::Result<std::string> CopySourceValue(std::string_view source, const std::vector<std::string>& id);
// Copy with its "x-vabo-copy-source" value already made: the caller's records copied, never
// changed; an error document in a 200 answer is the service's error.
cx_common::Result<Reply<ObjectCopyResult>> CopyFromSource(const ObjectService& s, const cx_common::ContextPtr& ctx,
                                                          std::string_view name, std::string source,
                                                          const ObjectCopyOptions* opt);

namespace rec {
struct RecordDesc;
}
// The tables of the copy records, for callers that read or print them by member names.
const rec::RecordDesc& Describe(const ObjectCopyOptions*);
const rec::RecordDesc& Describe(const ObjectCopyPartOptions*);
const rec::RecordDesc& Describe(const ObjectCopyResult*);
const rec::RecordDesc& Describe(const CopyPartResult*);

}  // namespace trelkit
