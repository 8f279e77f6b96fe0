// The object and listing operations of the storage client: the option and result records of
// bucket listing and of object GET, HEAD, PUT and DELETE (their members are the service's wire
// names), the key checks done before anything is sent, and the attempt loop that uploads share.
// The operations themselves are the methods of BucketService and ObjectService (client.h).
//
// The records are plain values; the operations only read them, so one record may serve many
// concurrent calls. A call's progress listener is shared by reference and must be safe for the
// calls that use it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/error.h"
#include "framework/fennic/transport.h"
#include "trelkit/client.h"
#include "trelkit/reader.h"
#include "trelkit/url.h"

namespace trelkit {

// A ListBucketResult document into `r` (shared with the internal endpoints' client).
struct BucketGetResult;
cx_common::Status DecodeBucketGetResult(std::string_view body, BucketGetResult& r);

// "The Getobject Key is illegal": a key that would address the bucket (or climb out of it).
const cx_common::Error& ObjectKeySimplifyCheckErr();
bool IsObjectKeySimplifyCheckErr(const cx_common::Error& err);

// The full check (get, delete, abort): the key, cleaned as a path below "/", must not be "/" alone.
bool ObjectKeyFullCheck(std::string_view key);
// The narrow check (head, put and the other multipart operations): "", "." and "..". Other keys
// are safe there because their "/" is sent escaped, so no dot segment can form.
bool ObjectKeyNarrowCheck(std::string_view key);
// The lexical path cleaning the full check uses: repeated "/" merged, "." dropped, ".." removes
// the segment before it (never above the root), no trailing "/".
std::string CleanPath(std::string_view path);

struct Owner {
  std::string UIN;  // element "uin"
  std::string ID;
  std::string DisplayName;
};

// An entry of a listing, and a part of a multipart upload.
struct Object {
  std::string Key;
  std::string ETag;
  int64_t Size = 0;
  int PartNumber = 0;
  std::string LastModified;
  std::string StorageClass;
  std::optional<trelkit::Owner> Owner;
  std::string VersionId;
  std::string StorageTier;
  std::string RestoreStatus;
};

struct BucketGetOptions {
  std::string Prefix;        // "prefix"
  std::string Delimiter;     // "delimiter"
  std::string EncodingType;  // "encoding-type"
  std::string Marker;        // "marker"
  int MaxKeys = 0;           // "max-keys"
  std::optional<fennic::Headers> XOptionHeader;
};

// One listing page. Keys and prefixes are as the service sent them: with "encoding-type" "url"
// the caller decodes them.
struct BucketGetResult {
  std::string Name;
  std::string Prefix;
  std::string Marker;
  std::string NextMarker;
  std::string Delimiter;
  int MaxKeys = 0;
  bool IsTruncated = false;
  std::vector<Object> Contents;
  std::vector<std::string> CommonPrefixes;
  std::string EncodingType;
};

struct ObjectGetOptions {
  // query
  std::string ResponseContentType;         // "response-content-type"
  std::string ResponseContentLanguage;     // "response-content-language"
  std::string ResponseExpires;             // "response-expires"
  std::string ResponseCacheControl;        // "response-cache-control"
  std::string ResponseContentDisposition;  // "response-content-disposition"
  std::string ResponseContentEncoding;     // "response-content-encoding"
  std::string XimoProcess;                 // "ximo-process"
  // headers
  std::string Range;                   // "Range"
  std::string IfModifiedSince;         // "If-Modified-Since"
  std::string XVaboSSECustomerAglo;    // "x-vabo-server-side-encryption-customer-algorithm"
  std::string XVaboSSECustomerKey;     // "x-vabo-server-side-encryption-customer-key"
  std::string XVaboSSECustomerKeyMD5;  // "x-vabo-server-side-encryption-customer-key-MD5"
  std::optional<fennic::Headers> XOptionHeader;
  int XVaboTrafficLimit = 0;  // "x-vabo-traffic-limit"
  // Hears the caller's reads of the body (not sent).
  std::shared_ptr<ProgressListener> Listener;
};

struct ObjectHeadOptions {
  std::string IfModifiedSince;
  std::string XVaboSSECustomerAglo;
  std::string XVaboSSECustomerKey;
  std::string XVaboSSECustomerKeyMD5;
  std::optional<fennic::Headers> XOptionHeader;
};

struct ACLHeaderOptions {
  std::string XVaboACL;               // "x-vabo-acl"
  std::string XVaboGrantRead;         // "x-vabo-grant-read"
  std::string XVaboGrantWrite;        // "x-vabo-grant-write"
  std::string XVaboGrantFullControl;  // "x-vabo-grant-full-control"
  std::string XVaboGrantReadACP;      // "x-vabo-grant-read-acp"
  std::string XVaboGrantWriteACP;     // "x-vabo-grant-write-acp"
  bool operator==(const ACLHeaderOptions&) const = default;
};

struct ObjectPutHeaderOptions {
  std::string CacheControl;
  std::string ContentDisposition;
  std::string ContentEncoding;
  std::string ContentType;
  std::string ContentMD5;
  int64_t ContentLength = 0;
  std::string ContentLanguage;
  std::string Expect;
  std::string Expires;
  std::string XVaboContentSHA1;               // "x-vabo-content-sha1"
  std::optional<fennic::Headers> XVaboMetaXXX;  // user metadata, each under its full "x-vabo-meta-" name
  std::string XVaboStorageClass;              // "x-vabo-storage-class"
  std::string XVaboServerSideEncryption;      // "x-vabo-server-side-encryption"
  std::string XVaboSSECustomerAglo;
  std::string XVaboSSECustomerKey;
  std::string XVaboSSECustomerKeyMD5;
  std::optional<fennic::Headers> XOptionHeader;
  int XVaboTrafficLimit = 0;
  std::shared_ptr<ProgressListener> Listener;  // not sent
};

struct ObjectPutOptions {
  std::optional<trelkit::ACLHeaderOptions> ACLHeaderOptions;
  std::optional<trelkit::ObjectPutHeaderOptions> ObjectPutHeaderOptions;
  // Replaces the bucket URL when set (host switching of file uploads).
  std::optional<Url> innerSwitchURL;
};

struct ObjectDeleteOptions {
  std::string XVaboSSECustomerAglo;
  std::string XVaboSSECustomerKey;
  std::string XVaboSSECustomerKeyMD5;
  std::optional<fennic::Headers> XOptionHeader;
  // Placed right after the key's "?", before VersionId.
  std::optional<QueryValues> XOptionQuery;
  std::string VersionId;  // query "VersionId"
};

struct RangeOptions {
  bool HasStart = false;
  bool HasEnd = false;
  int64_t Start = 0;
  int64_t End = 0;
};

// "bytes=S-E", "bytes=S-", "bytes=-E", or "" when neither end (or no record) is given.
std::string FormatRangeOptions(const RangeOptions* opt);

// A copy that always holds both header members (empty when the source had none); the maps are
// copied (an absent map stays absent), the listener is shared.
ObjectPutOptions CloneObjectPutOptions(const ObjectPutOptions* opt);

// ---- shared by the operations of this library ----------------------------------------------

// The query parameters and header fields of ObjectGetOptions; a null record adds nothing.
class ObjectGetEncoder final : public QueryOptions, public HeaderOptions {
 public:
  explicit ObjectGetEncoder(const ObjectGetOptions* o) : o_(o) {}
  cx_common::Status EncodeQuery(QueryValues& out) const override;
  cx_common::Status EncodeHeaders(fennic::Headers& out) const override;

 private:
  const ObjectGetOptions* o_;
};

// Header options of the put family: the ACL fields and the put header fields. With `zeroLength`
// a ContentLength of 0 is written as "Content-Length: 0" (else a zero length is left out).
class PutHeaderEncoder final : public HeaderOptions {
 public:
  PutHeaderEncoder(const trelkit::ACLHeaderOptions* acl, const trelkit::ObjectPutHeaderOptions* put,
                   bool zeroLength = false)
      : acl_(acl), put_(put), zeroLength_(zeroLength) {}
  cx_common::Status EncodeHeaders(fennic::Headers& out) const override;

 private:
  const trelkit::ACLHeaderOptions* acl_;
  const trelkit::ObjectPutHeaderOptions* put_;
  bool zeroLength_;
};

// "/" + the key escaped for a request path (upper-case escapes; the second form in the client's).
std::string ObjectURI(std::string_view key);
std::string ObjectURI(const Client& c, std::string_view key);

// The key checks of the operations as the client is set up: none while ObjectKeySimplifyCheck is
// off; the "full" one is the narrow check when the client's policy has no full check.
bool FullKeyCheckPasses(const Client& c, std::string_view key);
bool NarrowKeyCheckPasses(const Client& c, std::string_view key);

// The attempt loop of Put and UploadPart. `r` null: the attempts send no body ("Content-Length: 0").
struct UploadCall {
  std::optional<Url> endpoint;
  std::string uri;
  fennic::BodyReaderPtr r;
  int64_t length = 0;  // for progress reports
  std::shared_ptr<ProgressListener> listener;
  const HeaderOptions* headers = nullptr;
};
cx_common::Result<ResponsePtr> sendUpload(Client& c, const cx_common::ContextPtr& ctx, const UploadCall& call);

// The length an upload of `r` sends: the unread bytes (for a file, from its current position).
cx_common::Result<int64_t> UploadLength(const fennic::BodyReader& r);
// Readers whose length the options' "Content-Length" is filled from.
bool IsSizedReader(const fennic::BodyReader& r);
// The error of an upload whose caller set a "Content-Length" other than the body's known length
// (checked before anything is sent); none when they agree or either is unknown.
std::optional<cx_common::Error> LengthDisagrees(const cx_common::Result<int64_t>& len, int64_t content_length);

}  // namespace trelkit
