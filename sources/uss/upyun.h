// The USS REST client: one request path (escaped and cleaned path, Date, the unified HMAC-SHA1
// signature keyed by the MD5 of the operator's password, the response check that turns an answer
// outside 200 to 299 into an Error with the service's code, message and request id), and on it
// the directory listing, the HEAD of one path, the GET with an open body, and the further
// operations (uploads, multipart stages, move, copy, delete, folders, metadata, usage, the
// form upload, the cache purge and the processing tasks, the last three on their own hosts).
//
// The client keeps the password only as its MD5. Every request goes out with the caller's
// context and the client's time-outs (connect, whole request, low speed), so a stalled service
// cannot hold a listing or a copy for ever. The default endpoint is reached over https; a Hosts
// entry may name another endpoint, with "http://" for a plain one.
//
// A client holds only its settings and its HTTP transport: safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/cx_common/json.h"
#include "framework/cx_common/ratelimit.h"
#include "framework/cx_logger/logger.h"
#include "framework/fennic/transport.h"

namespace sources::uss {

inline constexpr std::string_view kRestHost = "v0.api.upyun.com";
// The hosts of the purge endpoint and of the two processing APIs; like the REST host, a Hosts
// entry under the name may send the connection elsewhere.
inline constexpr std::string_view kPurgeHost = "purge.upyun.com";
inline constexpr std::string_view kPurgePath = "/purge/";
inline constexpr std::string_view kProcessHost = "p0.api.upyun.com";
inline constexpr std::string_view kSyncProcessHost = "p1.api.upyun.com";
inline constexpr std::string_view kEndIter = "g2gCZAAEbmV4dGQAA2VvZg";
inline constexpr std::string_view kVersion = "3.0.1";
inline constexpr std::string_view kDefaultListLimit = "50";
inline constexpr std::string_view kMetaPrefix = "x-upyun-meta-";
inline constexpr std::chrono::seconds kConnectTimeout{60};
inline constexpr std::chrono::seconds kListRetryPause{1};
inline constexpr int64_t kPartUnit = 1048576;
inline constexpr int64_t kMinResumeSize = 10 * kPartUnit;
inline constexpr int64_t kMaxParts = 10000;

struct UpYunConfig {
  std::string Bucket;
  std::string Operator;
  std::string Password;
  std::string Secret;
  std::map<std::string, std::string> Hosts;  // default host name -> host to connect to instead
  std::string UserAgent;
};

// How the client reaches the service; not part of the service's own configuration.
struct ClientOptions {
  fennic::TransportPtr transport;  // null: a curl transport
  // The lister follows redirects; the worker's client hands a redirect back as a failed answer.
  bool followRedirects = true;
  // Time-outs of every request: connection, whole request (zero: none) and a low-speed limit, so
  // that a body that stops arriving ends the read.
  std::chrono::milliseconds connectTimeout = kConnectTimeout;
  std::chrono::milliseconds requestTimeout{0};
  uint64_t lowSpeedBytes = 1;
  std::chrono::milliseconds lowSpeedTime{60000};
  cx_common::ClockPtr clock;  // of the Date header and the pauses between tries; null: the system clock
  std::optional<cx_logger::Logger> logger;  // null: the application logger
};

// A failed answer, attached to the cx_common::Error (kind peer status) that carries it.
struct Error final : cx_common::ErrorDetail {
  int Code = 0;
  std::string Message;
  std::string RequestID;
  std::string Operation;
  int StatusCode = 0;
  fennic::Headers Header;
  std::string Body;
  // "<operation> error: status=..., code=..., message=..., request-id=..."
  std::string Text() const;
};
// The client's error record of `err`, or null when `err` is no refused answer.
const Error* AsError(const cx_common::Error& err);
// The error named by `word`: a refused answer gets `word` as its operation; any other error is
// wrapped as "word: error".
cx_common::Error errorOperation(std::string_view word, const std::optional<cx_common::Error>& err);

struct FileInfo {
  std::string Name;
  int64_t Size = 0;
  std::string ContentType;
  bool IsDir = false;
  bool IsEmptyDir = false;
  std::string MD5;
  std::optional<cx_common::WallTime> Time;
  std::map<std::string, std::string> Meta;
  std::string ImgType;
  int64_t ImgWidth = 0, ImgHeight = 0, ImgFrames = 0;
  std::string Marker;
  std::string NextMarker;
};

// One listing. Records reach `ObjectsChan` one at a time; it returns false to stop the listing
// (the quit signal), and so does an ended `ctx`.
struct GetObjectsConfig {
  std::string Path;
  std::map<std::string, std::string> Headers;  // holds the page position "X-List-Iter"
  std::function<bool(FileInfo)> ObjectsChan;
  cx_common::ContextPtr QuitChan;  // null: never given
  int MaxListObjects = 0;
  int MaxListTries = 0;
  int MaxListLevel = 0;  // -1: every level
  bool DescOrder = false;
  // Set: a folder (named relative to the top listing) for which it returns true is not listed
  // below; its own record is still handed over. A listing resumed from a position skips whole
  // folders this way instead of reading them again.
  std::function<bool(const std::string& name)> SkipDir;
  // Failed page requests other than 400 to 499 tried again, each after the pause, before the
  // listing ends with the failure (0: no limit).
  int MaxPageTries = 0;
  std::chrono::milliseconds RetryPause = kListRetryPause;
  cx_common::RateLimiterPtr Limiter;  // null: the process-wide USS list limiter

  std::string rootDir;
  int level = 0;
  int objNum = 0;
  int try_ = 0;
};

struct GetObjectConfig {
  std::string Path = {};
  std::map<std::string, std::string> Headers = {};
  std::string LocalPath = {};
  std::function<cx_common::Status(std::string_view)> Writer = {};
};

struct restReqConfig {
  std::string method = "GET";
  std::string uri = {};
  std::string query = {};
  std::map<std::string, std::string> headers = {};
  bool closeBody = false;
  fennic::BodyReaderPtr httpBody = nullptr;
  bool useMD5 = false;
};

struct UnifiedAuthConfig {
  std::string Method, Uri, DateStr, Policy, ContentMD5;
};
struct RESTAuthConfig {
  std::string Method, Uri, DateStr, LengthStr;
};

// ---- further operations' records ----------------------------------------------------------

struct PutObjectConfig {
  std::string Path = {};
  std::string LocalPath = {};
  fennic::BodyReaderPtr Reader = {};
  std::map<std::string, std::string> Headers = {};
  bool UseMD5 = false;
  bool UseResumeUpload = false;
  int64_t ResumePartSize = 0;
  int MaxResumePutTries = 0;
};
struct InitMultipartUploadConfig {
  std::string Path = {};
  int64_t PartSize = 0;
  int64_t ContentLength = 0;
  std::string ContentType = {};
  bool OrderUpload = false;
};
struct InitMultipartUploadResult {
  std::string UploadID;
  std::string Path;
  int64_t PartSize = 0;
};
struct UploadPartConfig {
  fennic::BodyReaderPtr Reader = {};
  int64_t PartSize = 0;
  int PartID = 0;
};
struct CompleteMultipartUploadConfig {
  std::string Md5;
};
struct ListMultipartConfig {
  std::string Prefix;
  int64_t Limit = 0;
};
struct MultipartUploadFile {
  std::string Key, UUID;
  bool Completed = false;
  int64_t CreatedAt = 0;
};
struct ListMultipartUploadResult {
  std::vector<MultipartUploadFile> Files;
};
struct ListMultipartPartsConfig {
  int BeginID = 0;
};
struct MultipartUploadedPart {
  std::string Etag;
  int64_t Size = 0;
  int Id = 0;
};
struct ListUploadedPartsResult {
  std::vector<MultipartUploadedPart> Parts;
};
struct DeleteObjectConfig {
  std::string Path = {};
  bool Async = false;
  bool Folder = false;
};
struct MoveObjectConfig {
  std::string SrcPath = {};
  std::string DestPath = {};
  std::map<std::string, std::string> Headers = {};
};
using CopyObjectConfig = MoveObjectConfig;
struct ModifyMetadataConfig {
  std::string Path = {};
  std::string Operation = {};
  std::map<std::string, std::string> Headers = {};
};

struct FormUploadConfig {
  std::string LocalPath = {};
  std::string SaveKey = {};
  int64_t ExpireAfterSec = 0;
  std::string NotifyUrl = {};
  std::vector<nlohmann::json> Apps = {};         // each a JSON object
  std::map<std::string, nlohmann::json> Options = {};
};
struct FormUploadResp {
  int Code = 0;
  std::string Msg;
  std::string Url;
  int64_t Timestamp = 0;
  int ImgWidth = 0, ImgHeight = 0, ImgFrames = 0;
  std::string ImgType;
  std::string Sign;
  std::vector<std::string> Taskids;
};

struct CommitTasksConfig {
  std::string AppName = {};
  std::string Accept = {};
  std::string Source = {};
  std::string NotifyUrl = {};
  std::vector<nlohmann::json> Tasks = {};
};
struct LiveauditCreateTask {
  std::string Source = {};
  std::string SaveAs = {};
  std::string NotifyUrl = {};
  std::string Interval = {};  // empty: not sent
  bool Resize = false;        // false: not sent
};
struct LiveauditCancelTask {
  std::string TaskId;
};
struct SyncCommonTask {
  std::map<std::string, nlohmann::json> Kwargs = {};
  std::string TaskUri = {};
};
// The kinds of synchronous task; a task of any other kind cannot be formed.
using SyncTask = std::variant<LiveauditCreateTask, LiveauditCancelTask, SyncCommonTask>;

struct PurgeAuthConfig {
  std::string PurgeList, DateStr;
};

// ---- pure pieces --------------------------------------------------------------------------

std::string md5Str(std::string_view s);
// Every byte outside letters, digits, "-", ".", "_", "~" and "/" as "%XX" (upper-case hex).
std::string escapeUri(std::string_view s);
// A slash-separated path cleaned: repeated slashes collapse, "." and ".." resolve, no trailing
// slash ("/" stays "/"; an empty path is ".").
std::string CleanPath(std::string_view p);
// "Tue, 15 Nov 1994 08:12:31 GMT".
std::string makeRFC1123Date(cx_common::WallTime t);
// The request path of `uri` below `bucket` with `query`: what is sent and what is signed.
std::string RequestPath(std::string_view bucket, std::string_view uri, std::string_view query);
// "UpYun <operator>:<Base64 HMAC-SHA1(password digest, the non-empty parts joined by "&")>".
std::string MakeUnifiedAuth(std::string_view op, std::string_view passwordDigest, const UnifiedAuthConfig& c);
// "UpYun <operator>:<MD5 hex of method&uri&date&length&digest>".
std::string MakeRESTAuth(std::string_view op, std::string_view passwordDigest, const RESTAuthConfig& c);
// "UpYun <bucket>:<operator>:<MD5 hex of list&bucket&date&digest>".
std::string MakePurgeAuth(std::string_view bucket, std::string_view op, std::string_view passwordDigest,
                          const PurgeAuthConfig& c);
// "UpYun <operator>:<MD5 hex of operator, every name and value in name order, digest>".
std::string MakeProcessAuth(std::string_view op, std::string_view passwordDigest,
                            const std::map<std::string, std::string>& kwargs);
// Every "%" and two hex digits as the byte they name; a "%" without two hex digits after it
// leaves the whole text as it is.
std::string unescapeUri(std::string_view s);
// The fields as "name=value" pairs in name order joined by "&", each side in the query form.
std::string encodeQueryToPayload(const std::map<std::string, std::string>& kwargs);
// The file information of an answer's headers: of a HEAD (`getinfo`) or of a GET. A date that
// does not read, or lies beyond what a time holds, leaves the time unset.
FileInfo parseHeaderToFileInfo(const fennic::Headers& h, bool getinfo);
// The records of one listing page and its iteration token. A body that is no such page, or a
// record that does not decode (its time beyond what a time holds among them), is an error.
struct ListPage {
  std::string iter;
  std::vector<FileInfo> files;
};
cx_common::Result<ListPage> parseBodyToFileInfos(std::string_view body);

// The process-wide limiter of USS list requests: made on the first call with `rate` per second
// (below 1: 5); later calls return that one limiter whatever they pass.
cx_common::RateLimiterPtr UssListRatelimit(int64_t rate = 5);

class UpYun {
 public:
  // Never fails.
  explicit UpYun(UpYunConfig config, ClientOptions options = {});
  UpYun(const UpYun&) = delete;
  UpYun& operator=(const UpYun&) = delete;

  const UpYunConfig& Config() const { return cfg_; }  // Password holds the digest
  void UseDeprecatedApi() { deprecated_ = true; }

  cx_common::Result<fennic::Response> doRESTRequest(const cx_common::ContextPtr& ctx, restReqConfig req) const;

  cx_common::Status List(const cx_common::ContextPtr& ctx, GetObjectsConfig& config) const;
  cx_common::Result<FileInfo> GetInfo(const cx_common::ContextPtr& ctx, const std::string& path) const;
  // The GET of `Path` with `Headers`: the file information of the answer and its open body.
  struct Body {
    FileInfo info;
    fennic::BodyReaderPtr body;
    int status = 0;  // of the answer, with its headers
    fennic::Headers headers;
  };
  cx_common::Result<Body> GetBody(const cx_common::ContextPtr& ctx, const GetObjectConfig& config) const;

  cx_common::Result<FileInfo> Get(const cx_common::ContextPtr& ctx, GetObjectConfig config) const;
  cx_common::Status Put(const cx_common::ContextPtr& ctx, PutObjectConfig config) const;
  cx_common::Result<InitMultipartUploadResult> InitMultipartUpload(const cx_common::ContextPtr& ctx,
                                                                   const InitMultipartUploadConfig& config) const;
  cx_common::Status UploadPart(const cx_common::ContextPtr& ctx, const InitMultipartUploadResult& upload,
                               const UploadPartConfig& config) const;
  cx_common::Status CompleteMultipartUpload(const cx_common::ContextPtr& ctx, const InitMultipartUploadResult& upload,
                                            const CompleteMultipartUploadConfig& config) const;
  cx_common::Result<ListMultipartUploadResult> ListMultipartUploads(const cx_common::ContextPtr& ctx,
                                                                    const ListMultipartConfig& config) const;
  cx_common::Result<ListUploadedPartsResult> ListMultipartParts(const cx_common::ContextPtr& ctx,
                                                                const InitMultipartUploadResult& upload,
                                                                const ListMultipartPartsConfig& config) const;
  cx_common::Status Delete(const cx_common::ContextPtr& ctx, const DeleteObjectConfig& config) const;
  cx_common::Status Move(const cx_common::ContextPtr& ctx, const MoveObjectConfig& config) const;
  cx_common::Status Copy(const cx_common::ContextPtr& ctx, const CopyObjectConfig& config) const;
  cx_common::Status Mkdir(const cx_common::ContextPtr& ctx, const std::string& path) const;
  cx_common::Status ModifyMetadata(const cx_common::ContextPtr& ctx, const ModifyMetadataConfig& config) const;
  cx_common::Result<int64_t> Usage(const cx_common::ContextPtr& ctx) const;

  // A file sent as an HTML form to the bucket, under a policy that names where it is saved.
  cx_common::Result<FormUploadResp> FormUpload(const cx_common::ContextPtr& ctx, const FormUploadConfig& config) const;
  // Asks the cache to drop `urls`; the result holds the URLs the service refused.
  cx_common::Result<std::vector<std::string>> Purge(const cx_common::ContextPtr& ctx,
                                                    const std::vector<std::string>& urls) const;
  // One request of the processing API: `kwargs` (with "service" = the bucket when absent) as the
  // query of a GET or the form body of a POST; the decoded JSON answer.
  cx_common::Result<nlohmann::json> doProcessRequest(const cx_common::ContextPtr& ctx, std::string_view method,
                                                     std::string_view uri, std::map<std::string, std::string> kwargs) const;
  cx_common::Result<std::vector<std::string>> CommitTasks(const cx_common::ContextPtr& ctx,
                                                          const CommitTasksConfig& config) const;
  cx_common::Result<std::map<std::string, std::map<std::string, int>>> GetProgress(
      const cx_common::ContextPtr& ctx, const std::vector<std::string>& taskIds) const;
  cx_common::Result<std::map<std::string, nlohmann::json>> GetResult(const cx_common::ContextPtr& ctx,
                                                                     const std::vector<std::string>& taskIds) const;
  // One synchronous task; the answer's JSON object.
  cx_common::Result<nlohmann::json> CommitSyncTasks(const cx_common::ContextPtr& ctx, const SyncTask& task) const;

 private:
  // One request to `url` with `headers` (User-Agent set here) through the response
  // check: an answer outside 200 to 299 is an Error.
  cx_common::Result<fennic::Response> doHTTPRequest(const cx_common::ContextPtr& ctx, std::string method,
                                                    std::string url, fennic::Headers headers,
                                                    fennic::BodyReaderPtr body) const;
  cx_common::Result<nlohmann::json> processTasks(const cx_common::ContextPtr& ctx, std::string_view uri,
                                                 const std::vector<std::string>& taskIds) const;
  cx_common::Result<bool> listLevel(const cx_common::ContextPtr& ctx, GetObjectsConfig& config) const;
  cx_common::Status resumePut(const cx_common::ContextPtr& ctx, const PutObjectConfig& config) const;
  cx_common::Status sourceOp(const cx_common::ContextPtr& ctx, const MoveObjectConfig& config,
                             std::string_view header, std::string_view word) const;
  // "https://" (unless the Hosts entry names a scheme) and where `defaultHost` is reached.
  std::string endpoint(std::string_view defaultHost = kRestHost) const;

  UpYunConfig cfg_;
  ClientOptions options_;
  fennic::TransportPtr httpc_;
  cx_logger::Logger logger_;
  bool deprecated_ = false;
};

// The part size an upload of `contentLength` bytes uses: 0 or less gives 1 MiB; sizes under
// 1 MiB, not a whole number of MiB, or giving more than 10000 parts fail.
cx_common::Result<int64_t> getPartInfo(int64_t partSize, int64_t contentLength);

}  // namespace sources::uss
