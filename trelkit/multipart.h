// The records of multipart uploads (initiate, upload part, list parts, complete, abort), the
// empty-body marker of parts, and the pattern readers used when the service's answer is not
// well-formed XML. The operations are methods of ObjectService (client.h).
//
// Records are plain values, only read by the operations: parts of one upload may be sent by many
// tasks at once, each with its own reader (and its own options record when it sets a length).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/error.h"
#include "framework/fennic/transport.h"
#include "trelkit/object.h"

namespace trelkit {

struct InitiateMultipartUploadOptions {
  std::optional<trelkit::ACLHeaderOptions> ACLHeaderOptions;
  std::optional<trelkit::ObjectPutHeaderOptions> ObjectPutHeaderOptions;
};

struct InitiateMultipartUploadResult {
  std::string Bucket;
  std::string Key;
  std::string UploadID;  // element "UploadId"
};

struct ObjectUploadPartOptions {
  std::string Expect;
  std::string XVaboContentSHA1;
  int64_t ContentLength = 0;
  std::string ContentMD5;
  std::string XVaboSSECustomerAglo;
  std::string XVaboSSECustomerKey;
  std::string XVaboSSECustomerKeyMD5;
  int XVaboTrafficLimit = 0;
  std::optional<fennic::Headers> XOptionHeader;
  std::shared_ptr<ProgressListener> Listener;  // not sent
  std::optional<Url> innerSwitchURL;           // not sent; replaces the bucket URL when set
};

struct ObjectListPartsOptions {
  std::string EncodingType;      // "encoding-type"
  std::string MaxParts;          // "max-parts"
  std::string PartNumberMarker;  // "part-number-marker"
};

struct Initiator {
  std::string UIN;
  std::string ID;
  std::string DisplayName;
};

struct ObjectListPartsResult {
  std::string Bucket;
  std::string EncodingType;  // element "Encoding-type"
  std::string Key;
  std::string UploadID;
  std::optional<trelkit::Initiator> Initiator;
  std::optional<trelkit::Owner> Owner;
  std::string StorageClass;
  std::string PartNumberMarker;
  std::string NextPartNumberMarker;
  std::string MaxParts;
  bool IsTruncated = false;
  std::vector<Object> Parts;  // elements "Part"
};

struct CompleteMultipartUploadOptions {
  // Written as "Part" elements in this order (the service wants ascending part numbers; the
  // caller sorts).
  std::vector<Object> Parts;
  std::optional<fennic::Headers> XOptionHeader;  // not written into the document
};

struct CompleteMultipartUploadResult {
  std::string Location;
  std::string Bucket;
  std::string Key;
  std::string ETag;
};

struct AbortMultipartUploadOptions {
  std::optional<fennic::Headers> XOptionHeader;
};

// The query of a listing of a bucket's unfinished uploads (each left out when empty).
struct ObjectListUploadsOptions {
  std::string Delimiter;       // "delimiter"
  std::string EncodingType;    // "encoding-type"
  std::string Prefix;          // "prefix"
  int MaxUploads = 0;          // "max-uploads"
  std::string KeyMarker;       // "key-marker"
  std::string UploadIdMarker;  // "upload-id-marker"
};

struct ListUploadsResultUpload {
  std::string Key;
  std::string UploadID;  // element "UploadId"
  std::string StorageClass;
  std::optional<trelkit::Initiator> Initiator;
  std::optional<trelkit::Owner> Owner;
  std::string Initiated;
};

// One page of unfinished uploads. Keys and prefixes are as the service sent them: with
// "encoding-type" "url" the caller decodes them.
struct ObjectListUploadsResult {
  std::string Bucket;
  std::string EncodingType;  // element "Encoding-Type"
  std::string KeyMarker;
  std::string UploadIdMarker;
  std::string NextKeyMarker;
  std::string NextUploadIdMarker;
  std::string MaxUploads;
  bool IsTruncated = false;
  std::string Prefix;
  std::string Delimiter;
  std::vector<ListUploadsResultUpload> Upload;
  std::vector<std::string> CommonPrefixes;  // "CommonPrefixes" > "Prefix"
};

// Parts in ascending PartNumber order (equal numbers keep their order), as a completion wants them.
void ObjectList(std::vector<Object>& parts);

// The empty-body marker of UploadPart: the part is sent with "Content-Length: 0".
fennic::BodyReaderPtr EmptyBody();
bool IsEmptyBody(const fennic::BodyReaderPtr& r);

// Pattern readers for answers that are not well-formed XML (a key with bytes XML does not allow).
cx_common::Status UnmarshalInitMultiUploadResult(std::string_view body, InitiateMultipartUploadResult& out);
cx_common::Status UnmarshalCompleteMultiUploadResult(std::string_view body, CompleteMultipartUploadResult& out);

// The document body of CompleteMultipartUpload.
std::string MarshalCompleteMultipartUpload(const CompleteMultipartUploadOptions& opt);

}  // namespace trelkit
