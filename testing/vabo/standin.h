// The stand-in of the object-storage service: a real HTTP server on a loopback port that speaks
// the service's REST protocol (bucket listing, object GET/HEAD/PUT/DELETE with ranges,
// multipart uploads, CRC-64 and request-id headers, XML error documents), checks request
// signatures against configured credentials and keeps its data in memory or in a directory.
// Tests start it in-process; the vabo-standin program wraps it for other processes.
//
// Which bucket a request addresses, in this order:
//   1. a Host whose first label has the bucket form "<name>-<digits>" and is followed by more
//      labels ("mybucket-1250000000.vabo.ap-x.example.com"): that first label;
//   2. otherwise, when Options::default_bucket is set: that bucket;
//   3. otherwise path style: the first path segment is the bucket, the rest is the key.
// The object key is the rest of the percent-decoded path (so "%2F" in a key is a "/").
//
// Faults are injected through AddFault, or by other processes through the control endpoint
// "/__standin/faults" (POST a fault document, GET the pending ones, DELETE to clear), which
// answers loopback peers only and is matched on the raw request path, so no object key can
// reach it.
//
// Server is safe for concurrent use; Stop (or the destructor) waits for the serving thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/error.h"
#include "testing/vabo/auth.h"
#include "testing/vabo/faults.h"
#include "testing/vabo/select.h"

namespace testing_vabo {

// What the stand-in saw of one request (control requests aside), judged by its own code: the
// request as it came, the body (its first MiB, and its whole length), and two verdicts.
struct JournalEntry {
  std::string listener;  // "" for the main listener, else the extra listener's name
  std::string method;
  std::string target;  // as sent: path and query, still percent-encoded
  std::string path;    // decoded
  std::vector<std::pair<std::string, std::string>> query;    // in order, decoded by the stand-in's parser
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;  // at most kJournalBodyLimit bytes
  uint64_t body_length = 0;
  // "ok"; "unsigned" (no Authorization); "unchecked" (signed, no credentials configured); else
  // the code of the refusal ("SignatureDoesNotMatch", ...).
  std::string signature;
  // "absent", "ok", "mismatch" (the digest is not the body's), "invalid" (not a Base64 MD5).
  std::string content_md5;
  int status = 0;

  std::string Header(std::string_view name) const;  // first value, letter case ignored
  bool HasHeader(std::string_view name) const;
};
inline constexpr size_t kJournalBodyLimit = 1 << 20;

// One JSON line of an entry for a record file: header values and query parameters that carry
// credentials masked, and any of `secrets` (configured keys and tokens) masked wherever it
// appears; the body itself is not written, only its length.
std::string JournalLine(const JournalEntry& e, const std::vector<std::string>& secrets);

struct Options {
  std::string host = "127.0.0.1";  // listen address
  int port = 0;                    // 0: a free port, see Server::Port
  std::string data_dir;            // empty: keep everything in memory
  std::vector<Credential> credentials;  // empty: accept unsigned requests
  std::string default_bucket;           // see the header comment
  std::vector<std::string> buckets;     // created at start
  bool auto_create_buckets = true;      // a write to an unknown bucket creates it
  uint64_t min_part_size = 0;           // smallest part but the last at completion
  uint64_t max_object_size = 5ULL << 30;
  int threads = 32;  // connections served at once: at least 256
  int64_t clock_skew_seconds = 900;  // tolerance of the signature's time window
  // The signing canonicalisation checked: the public endpoints', the internal endpoints', or either.
  SigningForm signing_form = SigningForm::Public;
  // Time source for signature windows and modification times; null: the system clock.
  cx_common::ClockPtr clock = nullptr;
  // One line per request ("PUT /key 200"), written to stderr; never carries header values.
  bool log_requests = false;
  // Listing pages give modification times as HTTP dates ("Mon, 02 Jan 2006 15:04:05 GMT"), as
  // the internal endpoints do, instead of ISO 8601 times.
  bool listing_http_dates = false;
  // Time-outs of the HTTP layer: waiting for the bytes of a request (a body that stalls longer
  // is refused and stores nothing), and for the next request of a kept-alive connection.
  std::chrono::milliseconds read_timeout{60000};
  std::chrono::milliseconds idle_timeout{10000};
  // Further listeners, one per base URL a client uses beside the main one ("batch", "fetch",
  // ...): each on a port of its own, serving the same store; Endpoint(name) gives its URL.
  std::vector<std::string> listeners;
  // Called with every journal entry once its request is answered (on the serving thread).
  std::function<void(const JournalEntry&)> on_request;

  // Switches for what some real servers do and clients must survive.
  bool omit_next_marker = false;  // a truncated listing page without NextMarker
  bool ignore_range = false;      // a Range request answered 200 with the whole object
  bool head_content_md5 = false;  // HEAD answers Content-MD5 for objects stored in one piece
  // Parts per page of a part listing that asks for no "max-parts" (at most 1000), so that paging
  // can be driven with a handful of parts.
  int list_parts_page = 1000;
  // Uploads per page of a listing of unfinished uploads that asks for no "max-uploads" (at most
  // 1000), for the same reason.
  int list_uploads_page = 1000;
  // How a select request ("POST /key?select") is answered: see testing/vabo/select.h.
  SelectScript select;
  // What a HEAD of a bucket answers beside its status: "X-Vabo-Bucket-Region" when set, and the
  // multi-zone ("X-Vabo-Bucket-Az-Type: MAZ") and directory ("X-Vabo-Bucket-Arch: OFS") kinds.
  // A listener named "service" answers "GET /" with the list of buckets.
  std::string bucket_region;
  // Keep configuration documents per bucket sub-resource ("?cors", "?lifecycle", ...) and object
  // "?retention" (documents.h); off: such requests are served as the plain bucket or object ones.
  bool documents = false;
  bool bucket_maz = false;
  bool bucket_ofs = false;
};

class Server {
 public:
  static cx_common::Result<std::unique_ptr<Server>> Start(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Stop();
  int Port() const;
  const std::string& Host() const;
  // "http://<host>:<port>".
  std::string Endpoint() const;
  // The URL of an extra listener (Options::listeners); "" for a name not configured.
  std::string Endpoint(const std::string& listener) const;

  // The requests seen so far, in the order their answers were made.
  std::vector<JournalEntry> Journal() const;
  void ClearJournal();

  cx_common::Status AddFault(FaultSpec fault);
  void ClearFaults();
  std::vector<FaultSpec> PendingFaults() const;

  // Unfinished multipart uploads of a bucket.
  size_t UploadCount(const std::string& bucket) const;
  // The same, each as (key, upload id), in key order: read in-process, past the signature checks.
  std::vector<std::pair<std::string, std::string>> Uploads(const std::string& bucket) const;
  // Requests answered so far (control requests excluded).
  uint64_t RequestCount() const;

  // The writes served under each key of a bucket so far: single uploads, part uploads by part
  // number, and completions. A refused request (a fault's status, a failed check) is none, and
  // neither is an in-process PutObject.
  struct KeyWrites {
    int puts = 0;
    std::map<int, int> parts;
    int completions = 0;
    bool operator==(const KeyWrites&) const = default;
  };
  std::map<std::string, KeyWrites> Writes(const std::string& bucket) const;

  // The store read in-process, past the signature checks, for tests and local runs that judge
  // what clients stored: every object of a bucket in key order (none for a missing bucket) with
  // its size and the CRC-64 the stand-in computed when it stored it, and one object's bytes
  // (nothing when it is missing).
  struct StoredObject {
    std::string key;
    uint64_t size = 0;
    uint64_t crc64 = 0;
  };
  std::vector<StoredObject> Objects(const std::string& bucket) const;
  std::optional<std::string> ObjectBytes(const std::string& bucket, const std::string& key) const;
  // Stores `bytes` under `key` in-process, past the signature checks and the faults, as a PUT
  // without further fields would (replacing any object there; the bucket is created when
  // auto-creation is on), and gives the new object's ETag. Safe to call from a fault's hook.
  cx_common::Result<std::string> PutObject(const std::string& bucket, const std::string& key, const std::string& bytes);
  // Stores a synthetic object of `size` bytes under `key` in the same way (store.h: its bytes are
  // generated from their offsets, never stored), so that sources of many GiB cost nothing; copies
  // of it, whole or by ranges, are synthetic too. Gives its ETag.
  cx_common::Result<std::string> PutSynthetic(const std::string& bucket, const std::string& key, uint64_t size);
  // `length` bytes (at most 1 GiB) of an object from `offset`; nothing when the object is
  // missing or shorter.
  std::optional<std::string> ObjectBytes(const std::string& bucket, const std::string& key, uint64_t offset,
                                         uint64_t length) const;
  // Replaces the script of the select answers (Options::select) for the requests from now on.
  void SetSelect(SelectScript script);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_vabo
