// The USS stand-in: the service's REST API on a loopback port, behind its own check of the
// unified signature ("UpYun <operator>:<Base64 HMAC-SHA1>" keyed by the MD5 hex of the password,
// over method, the path as sent, the Date and any Content-MD5, within 30 minutes of now). It
// serves directory listings as JSON pages with its iteration tokens (folders implied by the
// keys, entries in byte order of their names), HEAD and GET of files (Range honoured), and the
// writing operations a client may send: PUT (one piece or the multipart stages), DELETE, folder
// creation, metadata change, move, copy and the usage query. Besides the REST API it serves,
// told apart by the Host header a client sends, the form upload (a multipart POST to the bucket
// judged by its policy and signature fields), the cache purge (its own MD5 signature over the
// list), the processing API (tasks, their progress and results; the unified or the older MD5
// signature over the fields) and the synchronous processing API. Errors are the service's JSON
// documents {"msg", "code", "id"}. A canned answer replaces the next answer of one API after the
// request passed its check, so that clients meet malformed and cut-short answers.
//
// Shares no code with the client it judges: its own digests (over OpenSSL), decoding and
// paging. Safe for concurrent use.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "framework/cx_common/json.h"
#include "testing/bucketpeer/bucketpeer.h"

namespace testing_uss {

inline constexpr const char* kEndIter = "g2gCZAAEbmV4dGQAA2VvZg";
// The Host names by which requests reach the APIs other than REST.
inline constexpr const char* kPurgeHost = "purge.upyun.com";
inline constexpr const char* kProcessHost = "p0.api.upyun.com";
inline constexpr const char* kSyncProcessHost = "p1.api.upyun.com";

struct Options {
  std::map<std::string, std::string> operators = {};  // operator -> password
  int64_t clockSkewSeconds = 1800;
  // The last page of a listing names the next page's token; the end token comes on an empty
  // page after it.
  bool endOnEmptyPage = false;
  // A GET of a file sends this many bytes of its body and then nothing more (-1: no stall).
  int64_t stallAfterBytes = -1;
  std::map<std::string, std::string> formSecrets = {};  // bucket -> secret of the older form signature
  std::vector<std::string> purgeDomains = {};          // host names whose URLs the cache holds
};

// Which API a canned answer replaces.
enum class Api { kForm, kPurge, kProcess, kSync };
struct Canned {
  Api api = Api::kPurge;
  int status = 200;
  std::string body;
  // Above the body's size: the answer announces this length, sends the body and closes.
  int64_t announcedLength = -1;
};

struct FormRecord {
  nlohmann::json policy;
  std::string filename;
  std::string signatureField;  // "authorization" or "signature"
};
struct TaskRecord {
  std::string id, appName, source, notifyUrl, accept;
  nlohmann::json task;
};
struct SyncRecord {
  std::string path;
  nlohmann::json body;
};

// The signature this stand-in expects: Base64 HMAC-SHA1 under the MD5 hex of `password` over the
// non-empty parts joined by "&".
std::string ExpectedSignature(const std::string& password, const std::string& method, const std::string& uri,
                              const std::string& date, const std::string& contentMD5);
// The same over any parts (the form signs its policy between the date and the MD5).
std::string SignedParts(const std::string& password, const std::vector<std::string>& parts);
// The purge signature's digest: MD5 hex of list&bucket&date&MD5(password).
std::string ExpectedPurgeDigest(const std::string& password, const std::string& bucket, const std::string& list,
                                const std::string& date);
// The older processing signature's digest: MD5 hex of the operator, every field name and value in
// name order, and MD5(password).
std::string ExpectedProcessDigest(const std::string& op, const std::string& password,
                                  const std::map<std::string, std::string>& fields);

struct Recorded {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-cased names
};

class Server : public testing_bucketpeer::StoreServer {
 public:
  explicit Server(Options options);
  ~Server() override;

  int Port() const override { return http_->Port(); }
  // The endpoint a client names: "http://127.0.0.1:<port>".
  std::string Endpoint() const { return "http://" + http_->HostPort(); }
  uint64_t RequestCount() const { return http_->RequestCount(); }
  testing_bucketpeer::Store& store() override { return store_; }
  testing_bucketpeer::Faults& faults() override { return faults_; }
  // Every request that passed the signature check, in order.
  std::vector<Recorded> Requests() const;
  void SetUsage(int64_t bytes) { usage_ = bytes; }
  void Answer(Canned canned);
  std::vector<FormRecord> Forms() const;
  std::vector<std::string> Purged() const;  // every URL taken, in order
  std::vector<TaskRecord> Tasks() const;
  std::vector<SyncRecord> SyncTasks() const;
  void SetProgress(const std::string& taskId, int progress);
  // The next `times` uploads of part `partId` (of any multipart upload) are answered 503.
  void FailPart(int partId, int times);

 private:
  void Serve(const httplib::Request& req, httplib::Response& res);
  void Fail(httplib::Response& res, int status, int code, const std::string& message);
  std::optional<std::string> Check(const httplib::Request& req) const;
  void List(const httplib::Request& req, const std::string& bucket, const std::string& dir, httplib::Response& res);
  void Put(const httplib::Request& req, const std::string& bucket, const std::string& key, httplib::Response& res);
  void Head(const std::string& bucket, const std::string& key, httplib::Response& res);
  void Get(const httplib::Request& req, const std::string& bucket, const std::string& key, httplib::Response& res);
  void Form(const httplib::Request& req, httplib::Response& res);
  void Purge(const httplib::Request& req, httplib::Response& res);
  void Process(const httplib::Request& req, httplib::Response& res);
  void Sync(const httplib::Request& req, httplib::Response& res);
  void Record(const httplib::Request& req);
  // Writes the canned answer of `api` when one waits.
  bool AnswerCanned(Api api, httplib::Response& res);

  const Options options_;
  testing_bucketpeer::Store store_;
  testing_bucketpeer::Faults faults_;
  std::atomic<uint64_t> ids_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> usage_{0};
  mutable std::mutex mu_;
  std::vector<Recorded> requests_;
  struct Upload {
    std::string bucket, key;
    std::map<int, std::string> parts;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  std::map<std::string, Upload> uploads_;
  std::map<std::string, std::vector<std::string>> folders_;  // bucket -> created folders
  std::vector<Canned> canned_;
  std::vector<FormRecord> forms_;
  std::vector<std::string> purged_;
  std::vector<TaskRecord> tasks_;
  std::map<std::string, int> progress_;
  std::vector<SyncRecord> sync_;
  std::set<std::string> live_;  // running live-audit tasks
  std::map<int, int> failParts_;  // part id -> uploads of it still to refuse
  std::unique_ptr<testing_bucketpeer::HttpPeer> http_;
};

}  // namespace testing_uss
