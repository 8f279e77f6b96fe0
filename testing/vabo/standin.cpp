/*
 * Serves a bucket and object HTTP service from a local store, with scripted faults and a journal
 * of what clients sent. A request enters through Handle, which taps its body for the journal, then
 * HandleService, which checks the signature and takes at most one fault, then Answer, which serves
 * it and applies the fault to the result. Handlers write their answer into the Call they are
 * given; a helper that returns false or null has already set the refusal, so its caller just
 * returns. Listener threads share the store, the fault table, the journal, the write counts and
 * the select script, the last three each under a mutex of its own here. Stop wakes delayed and
 * stalled answers before it stops the listeners.
 */
#include "testing/vabo/standin.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include <pugixml.hpp>

#include "framework/cx_common/json.h"
#include "testing/vabo/digest.h"
#include "testing/vabo/documents.h"
#include "testing/vabo/http.h"
#include "testing/vabo/store.h"
#include "testing/vabo/wire.h"

namespace testing_vabo {
namespace {

// Requests under this prefix go to HandleControl. They are left out of the journal and the request
// count, and neither the signature check nor a fault applies to them.
constexpr const char* kControlPrefix = "/__standin/";
constexpr const char* kCrcHeader = "x-vabo-hash-crc64ecma";
constexpr const char* kOwner = "standin-owner";
// 4 MiB. It bounds completion, select and fault documents, and 16 times as much, 64 MiB, is the
// bound for one append.
constexpr size_t kMaxXmlBody = 4 << 20;
constexpr size_t kMaxKeyBytes = 1024;
constexpr size_t kChunk = 256 << 10;

// Response header fields that an upload may set and that reads answer with.
bool KeptHeader(const std::string& lower) {
  // The name must already be in lower case, since the comparisons are exact. rfind with position 0
  // tests for a prefix, so "x-vabo-meta-" followed by anything is kept.
  return lower == "content-type" || lower == "cache-control" || lower == "content-disposition" ||
         lower == "content-encoding" || lower == "content-language" || lower == "expires" ||
         lower == "x-vabo-storage-class" || lower.rfind("x-vabo-meta-", 0) == 0;
}

// Supplies the error code when a status fault names none. A status outside the list still gets a
// code, so the error document is never without one.
const char* DefaultCode(int status) {
  switch (status) {
    case 400: return "InvalidArgument";
    case 403: return "AccessDenied";
    case 404: return "NoSuchKey";
    case 409: return "Conflict";
    case 416: return "InvalidRange";
    case 429: return "TooManyRequests";
    case 500: return "InternalError";
    case 503: return "SlowDown";
    default: return "InjectedFault";
  }
}

bool Loopback(const std::string& addr) {
  return addr.rfind("127.", 0) == 0 || addr == "::1" || addr.rfind("::ffff:127.", 0) == 0;
}

// Accepts plain digits only: no sign, no blanks, no empty text. *out is written only on success,
// so a caller's default survives a refusal.
bool ParseInt(const std::string& s, int64_t lo, int64_t hi, int64_t* out) {
  // Eighteen digits stay below 10^18, well inside int64_t, so the multiplication below cannot
  // overflow. Leading zeros count towards the eighteen, and a longer number is refused whatever
  // `hi` allows.
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Bucket named by a Host of the form "<name>-<digits>.<more labels>", or empty.
std::string BucketFromHost(std::string host) {
  // A leading bracket is an IPv6 literal, which names no bucket. Returning empty is no error: the
  // caller goes on to the default bucket, and Address then to the path.
  if (host.empty() || host[0] == '[') return {};
  size_t colon = host.rfind(':');
  if (colon != std::string::npos) host.resize(colon);
  size_t dot = host.find('.');
  if (dot == std::string::npos || dot + 1 >= host.size()) return {};
  std::string label = host.substr(0, dot);
  size_t dash = label.rfind('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 >= label.size()) return {};
  for (size_t i = dash + 1; i < label.size(); ++i) {
    if (label[i] < '0' || label[i] > '9') return {};
  }
  return ValidBucketName(label) ? label : std::string();
}

std::string XmlDoc(const std::string& body) { return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body; }

// The value is escaped and the name is not. Markup passed as the value would come out as text, so
// nested elements are joined by hand around calls to this.
std::string Element(const char* name, const std::string& value) {
  return std::string("<") + name + ">" + XmlEscape(value) + "</" + name + ">";
}

// Where a drop or cut fault ends an answer body of `length` bytes; nullopt: the body goes whole.
std::optional<uint64_t> CutAt(const std::optional<FaultSpec>& fault, uint64_t length) {
  if (!fault) return std::nullopt;
  // A cut point set on the fault wins over a drop. One at or past the end changes nothing: 50 cuts
  // a 100-byte body, 100 does not.
  if (fault->cut_after) return *fault->cut_after < length ? fault->cut_after : std::nullopt;
  // Half the body, rounded down: 101 bytes end after 50. For an empty body this is 0 and not
  // nullopt, so callers still have to produce a broken answer.
  if (fault->drop) return length / 2;
  return std::nullopt;
}

}  // namespace

// The state behind Server and the handlers that work on it. Handlers run on the listeners' threads
// and hold a plain pointer to this object, so it keeps its address from Start on. Data of a single
// request belongs in Call, not here.
struct Server::Impl {
  explicit Impl(Options o)
      : options(std::move(o)),
        documents(Internal()),
        verifier(options.credentials, options.clock_skew_seconds, options.signing_form) {}

  // The internal endpoints' answers where they differ from the public ones: an append's
  // "x-vabo-content-sha1" is a SHA-1, a completion answers "CompleteMultipartUpload", the bucket's
  // inventory is one document on "?inventory", the list of buckets names their creation dates.
  bool Internal() const { return options.signing_form == SigningForm::Internal; }

  // Declared before `documents` and `verifier` because members are initialised in declaration
  // order and both are built from it. Only `select` is changed here after the start, under
  // select_mu.
  Options options;
  std::unique_ptr<Store> store;
  Documents documents;  // configuration sub-resources
  Verifier verifier;
  FaultTable faults;
  std::mutex faults_mu;  // held from a request's look at the next fault until it takes one
  std::unique_ptr<http::Server> http;
  int port = 0;
  std::vector<std::pair<std::string, std::unique_ptr<http::Server>>> extra;  // further listeners
  // Guards `journal`. It is mutable so that the const Journal() can lock it.
  mutable std::mutex journal_mu;
  std::vector<JournalEntry> journal;
  // Counts requests before their signature is checked, so refused ones are included.
  std::atomic<uint64_t> requests{0};
  // Guards `writes`, which NoteWrite changes from request threads while Writes() copies from it.
  mutable std::mutex writes_mu;
  std::map<std::string, std::map<std::string, KeyWrites>> writes;  // bucket -> key -> served writes
  std::atomic<uint64_t> sequence{0};
  std::string id_prefix;
  // Guards the two flags below. Waiting on stop_cv needs it as well, so that a stop set between a
  // waiter's test and its sleep is not missed.
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  // What WaitDelay watches; once set it is not cleared, and later delays end at once.
  bool stopping = false;
  // Makes a second Stop, such as the destructor's after an explicit one, return without doing
  // anything.
  bool stopped = false;

  // One request being served.
  struct Call {
    // The references point at objects owned by the caller of Handle. A provider that may run after
    // the handler has returned must therefore capture what it needs by value, as the ones here do.
    const http::Request& req;
    http::Response& res;
    http::Body& body;
    std::string raw_path, raw_query, path;
    QueryParams params;
    std::string bucket, key;
    std::string request_id;
    // Empty until HandleService has taken a fault. A refusal given before that goes out whole,
    // since CutAt finds no fault.
    std::optional<FaultSpec> fault;
    // Set once bucket and key are valid. Address may run early, when a completion or copy is
    // judged under a fault, and again from Serve.
    bool addressed = false;
    // The parts a completion document lists, once it has been read and checked.
    std::optional<std::vector<std::pair<int, std::string>>> completion;
    std::string listener;  // "" for the main listener
    // The source of a copy and the range of it to copy, once they have been found and checked.
    struct CopyRange {
      // The shared pointer keeps the source's content alive from the check until its bytes have
      // been copied.
      std::pair<ObjectMeta, std::shared_ptr<const Content>> source;
      uint64_t first = 0, length = 0;
    };
    std::optional<CopyRange> copy;
  };

  // Uses the clock given in the options, or the system clock. The signature check takes its time
  // from here, so a test can move it.
  std::chrono::system_clock::time_point Now() const {
    return (options.clock ? options.clock : cx_common::SystemClock())->WallNow();
  }

  // One request of the listener `listener`, journalled.
  void Handle(const http::Request& req, http::Body& body, http::Response& res, const std::string& listener);
  // The service's part of it; `signature` gets the verdict of the signature check.
  void HandleService(const http::Request& req, http::Body& body, http::Response& res, std::string* signature,
                     const std::string& listener = {});
  // The answer to a request that passed the signature checks, under the fault it took, if any.
  void Answer(Call& c);
  void AnswerCore(Call& c);
  // What a fault scripts beyond its effect: answer fields, an answer body sent in pieces.
  void Script(Call& c);
  void HandleControl(Call& c);
  void Serve(Call& c);
  // Finds the bucket and key the request addresses; false when the answer is already set.
  bool Address(Call& c);
  // A POST of a completion document (not an initiation) to an object.
  bool Completes(const Call& c) const;
  // Reads the completion document and checks its digest, its form and the parts it lists,
  // without completing; false when the answer (the refusal) is already set.
  bool ReadCompletion(Call& c);
  void ServeBucket(Call& c);
  void ServeObject(Call& c);
  // A configuration sub-resource of the addressed bucket or object; the service's bucket list.
  void ServeDocument(Call& c);
  void ListBuckets(Call& c);

  // Reads the rest of the body, keeping at most `limit` bytes in `keep`; false when it was longer
  // or did not arrive whole.
  bool DrainBody(Call& c, std::string* keep, size_t limit);
  void SetBody(Call& c, int status, const std::string& content_type, std::string body);
  void SetStream(Call& c, int status, const std::string& content_type, std::shared_ptr<const Content> content,
                 uint64_t offset, uint64_t length);
  void SetCrc(Call& c, uint64_t crc);
  void Fail(Call& c, const ServiceError& e);
  // The answer to a body that did not arrive whole: nothing of it is kept.
  void RefuseBody(Call& c);
  bool WaitDelay(int ms);

  void ListObjects(Call& c);
  void GetObject(Call& c, bool head);
  void PutObject(Call& c);
  void Initiate(Call& c);
  void UploadPart(Call& c);
  void ListParts(Call& c);
  void ListUploads(Call& c);
  void Complete(Call& c);
  // A select request: its document checked, the object's bytes as an event stream.
  void Select(Call& c);
  // Guards options.select, which SetSelect may replace while requests are being served.
  mutable std::mutex select_mu;
  // Server-side copy (PUT with "x-vabo-copy-source") and append (POST "?append&position=N").
  void CopyObject(Call& c);
  // Part copy: PUT "?partNumber&uploadId" with "x-vabo-copy-source" and an optional
  // "x-vabo-copy-source-range"; the source's bytes (or the range's) become the part.
  void CopyPart(Call& c, const std::string& upload, int number);
  // The object named by "x-vabo-copy-source"; false when an answer was already set.
  bool CopySource(Call& c, std::pair<ObjectMeta, std::shared_ptr<const Content>>* out);
  // Objects keep no versions here: a copy source's version other than "null" is missing (judged
  // when the copy is served, so that a fault may stand in for a version's answer).
  bool CopyVersion(Call& c);
  // A PUT with "x-vabo-copy-source" (a copy, or a part copy).
  bool Copies(const Call& c) const;
  // Finds a copy's source and checks the range it asks for (a part copy's
  // "x-vabo-copy-source-range", or the whole source), without copying; false when the answer
  // (the refusal) is already set.
  bool ReadCopySource(Call& c);
  // A writer holding the copied range: the bytes read, or a synthetic run for a synthetic one.
  std::unique_ptr<Writer> CopiedBytes(Call& c);
  void AppendObject(Call& c);
  // A cross-origin pre-flight (OPTIONS on a key): allowed for any origin and method it names.
  void Preflight(Call& c);
  // Streams the request body into a new writer; nullopt when an answer was already set.
  std::unique_ptr<Writer> ReceiveBody(Call& c, std::optional<std::string>* md5);
  HeaderList UploadHeaders(const Call& c) const;
  // The key's writes, for a write just served.
  template <typename F>
  void NoteWrite(const Call& c, F change) {
    // `change` runs under the lock and should stay short. The subscripts create the bucket's and
    // key's counters, starting from zero, on the first write.
    std::lock_guard<std::mutex> lock(writes_mu);
    change(writes[c.bucket][c.key]);
  }
};

// Sleeps for up to `ms`. wait_for returns the predicate's value, so the result is true when the
// time ran out and false when the server is stopping, which callers take as the sign to give up.
bool Server::Impl::WaitDelay(int ms) {
  std::unique_lock<std::mutex> lock(stop_mu);
  return !stop_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping; });
}

// With a null `keep` the bytes are thrown away and `limit` has no effect. Otherwise ReadAll
// applies the limit, and a false result covers both a body that was too long and one that did not
// arrive whole; a caller that must tell them apart reads the body itself, as ReadCompletion does.
bool Server::Impl::DrainBody(Call& c, std::string* keep, size_t limit) {
  if (keep == nullptr) return c.body.Read([](const char*, size_t) { return true; }) == http::BodyEnd::Complete;
  return c.body.ReadAll(keep, limit) == http::BodyEnd::Complete;
}

// Answers from a string, under a drop or cut fault if the request took one. Error documents come
// through here too, so a fault can cut them as well. An empty type stands for XML.
void Server::Impl::SetBody(Call& c, int status, const std::string& content_type, std::string body) {
  c.res.status = status;
  const std::string type = content_type.empty() ? "application/xml" : content_type;
  const std::optional<uint64_t> cut = CutAt(c.fault, body.size());
  if (!cut) {
    // An empty body sets nothing but the status.
    if (!body.empty()) c.res.SetBody(std::move(body), type);
    return;
  }
  // A declared length that the body never reaches, so the peer sees the answer cut off.
  auto data = std::make_shared<const std::string>(std::move(body));
  c.res.Set("Content-Type", type);
  // The length announced must exceed what is sent. A 200-byte body under a drop announces 200 and
  // sends 100; an empty one announces 1 and sends none.
  c.res.length = data->empty() ? 1 : data->size();
  // The string is held by shared pointer because `body` is gone when the provider runs. Returning
  // false reports that the answer was not completed.
  c.res.provider = [data, n = *cut](uint64_t, uint64_t, const http::WriteFn& write) {
    if (n > 0) (void)write(data->data(), n);
    return false;
  };
}

// The counterpart of SetBody for stored content: bytes are written from the store when the
// provider runs instead of being gathered in memory. `offset` and `length` select the span, and a
// cut counts from the span's start, not the object's.
void Server::Impl::SetStream(Call& c, int status, const std::string& content_type,
                             std::shared_ptr<const Content> content, uint64_t offset, uint64_t length) {
  c.res.status = status;
  const std::optional<uint64_t> cut = CutAt(c.fault, length);
  // Nothing to stream, so no provider and no Content-Type are set. A dropped empty body goes on,
  // because it has to announce a byte that never comes.
  if (length == 0 && !cut) return;
  c.res.Set("Content-Type", content_type);
  c.res.length = length == 0 ? 1 : length;
  if (!cut) {
    c.res.provider = [content, offset, length](uint64_t, uint64_t, const http::WriteFn& write) {
      return content->WriteTo(offset, length, write);
    };
  } else {
    c.res.provider = [content, offset, n = *cut](uint64_t, uint64_t, const http::WriteFn& write) {
      (void)content->WriteTo(offset, n, write);
      return false;
    };
  }
}

void Server::Impl::SetCrc(Call& c, uint64_t crc) {
  // Erased first so that a second call, as for a bad_crc fault, leaves one field with the new
  // value.
  c.res.Erase(kCrcHeader);
  c.res.Set(kCrcHeader, std::to_string(crc));
}

// Builds the error document and sends it through SetBody. Header fields already set on the answer
// stay, which lets a caller add one first, as the 416 answer does with its Content-Range.
void Server::Impl::Fail(Call& c, const ServiceError& e) {
  std::string resource = c.req.Get("Host") + c.path;
  std::string doc = XmlDoc("<Error>" + Element("Code", e.code) + Element("Message", e.message) +
                           Element("Resource", resource) + Element("RequestId", c.request_id) +
                           Element("TraceId", c.request_id + "-trace") + "</Error>");
  SetBody(c, e.status, "application/xml", std::move(doc));
}

// Wraps the service's work with the journal: the entry is filled in before, during and after
// HandleService and added last, when verdicts and status are known. The journal's order is
// therefore the order in which handling ended, not that in which requests arrived.
void Server::Impl::Handle(const http::Request& req, http::Body& body, http::Response& res,
                          const std::string& listener) {
  if (req.target.rfind(kControlPrefix, 0) == 0) return HandleService(req, body, res, nullptr);
  JournalEntry e;
  e.listener = listener;
  e.method = req.method;
  e.target = req.target;
  const size_t q = req.target.find('?');
  e.path = PercentDecode(req.target.substr(0, q), false);
  if (q != std::string::npos) e.query = ParseQuery(req.target.substr(q + 1));
  e.headers = req.headers;
  Md5Stream md5;
  // Sees the bytes as a handler reads them. The copy stops at kJournalBodyLimit, while the length
  // and the MD5 cover everything read: a body 10 bytes over the limit is stored without its last
  // 10 but counted and digested whole.
  body.tap = [&](const char* p, size_t n) {
    if (e.body.size() < kJournalBodyLimit) e.body.append(p, std::min(n, kJournalBodyLimit - e.body.size()));
    e.body_length += n;
    md5.Write(p, n);
  };
  HandleService(req, body, res, &e.signature, listener);
  // The rest of the body is judged too, unless reading it would ask the client for it.
  if (!body.finished() && !body.WaitsForContinue() && !res.close && !res.abort)
    (void)body.Read([](const char*, size_t) { return true; });
  // The tap refers to this function's locals, so it must not outlive them.
  body.tap = nullptr;
  const std::string digest = md5.Finish();
  if (const std::string* given = req.Find("Content-MD5")) {
    std::string raw;
    // An MD5 has 16 bytes. Text that is not base64, or that decodes to another size, is "invalid"
    // and not a mismatch.
    if (!DecodeBase64(*given, &raw) || raw.size() != 16) {
      e.content_md5 = "invalid";
    } else {
      // Both the digest and the arrival count: a body that ended early is a "mismatch" even if the
      // bytes read happen to agree.
      e.content_md5 = raw == digest && body.end() == http::BodyEnd::Complete ? "ok" : "mismatch";
    }
  } else {
    e.content_md5 = "absent";
  }
  e.status = res.status;
  // Called before the lock is taken, so the callback may call Journal() without a deadlock. It
  // will not find this entry there yet.
  if (options.on_request) options.on_request(e);
  std::lock_guard<std::mutex> lock(journal_mu);
  journal.push_back(std::move(e));
}

void Server::Impl::HandleService(const http::Request& req, http::Body& body, http::Response& res,
                                 std::string* signature, const std::string& listener) {
  // Filled by position, in the order of Call's members. A member added in the middle needs its
  // initialiser at the same place here.
  Call c{req, res, body, {}, {}, {}, {}, {}, {}, {}, {}, false, {}, listener, {}};
  size_t q = req.target.find('?');
  c.raw_path = req.target.substr(0, q);
  c.raw_query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
  // Decoded once, for the signature, the fault match and the addressing. The query stays raw
  // beside its parsed form because the signature check takes the raw text.
  c.path = PercentDecode(c.raw_path, false);
  c.params = ParseQuery(c.raw_query);

  if (c.raw_path.rfind(kControlPrefix, 0) == 0) {
    HandleControl(c);
    return;
  }

  ++requests;
  char id[64];
  // The random prefix of this server and a running number in hex, for example "1a2b3c4d" and
  // "00000001". The sequence is atomic, so concurrent requests get different ids.
  std::snprintf(id, sizeof id, "%s%08llx", id_prefix.c_str(), static_cast<unsigned long long>(++sequence));
  c.request_id = id;
  res.Set("X-Vabo-Request-Id", c.request_id);
  res.Set("X-Vabo-Trace-Id", c.request_id + "-trace");
  res.Set("Server", "vabo-standin");

  // What the service itself refuses is refused before any injected fault is answered: a fault
  // must never make a badly signed request look served.
  SignedRequest sr;
  sr.method = req.method;
  sr.decoded_path = c.path;
  sr.raw_query = c.raw_query;
  sr.headers = req.headers;
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  // Tells a bad signature from none at all, for the journal's verdict only: whether the request is
  // refused is the verifier's decision. A signature may come in the header or in either of the two
  // query forms.
  const bool signed_request = req.Has("Authorization") || FindParam(c.params, "sign") != nullptr ||
                              FindParam(c.params, "q-signature") != nullptr;
  if (auto failure = verifier.Check(sr, now)) {
    // `signature` is null for control requests, hence the test. A refused request without a
    // signature is noted as "unsigned", one with a signature by the code of its failure.
    if (signature) *signature = signed_request ? failure->code : "unsigned";
    Fail(c, ServiceError{403, failure->code, failure->message});
    return;
  }
  // "ok" is given only when the verifier was enabled. A signed request that nobody checked is
  // "unchecked".
  if (signature) *signature = !signed_request ? "unsigned" : verifier.Enabled() ? "ok" : "unchecked";

  // Faults are matched against the decoded path joined with the raw query, so a pattern must be
  // written in that mixed form.
  const std::string target = c.raw_query.empty() ? c.path : c.path + "?" + c.raw_query;
  {
    // From the look at the next fault to taking it, no other request takes a fault: a request that
    // read its body for the fault it saw gets that fault, never served with its body gone.
    std::lock_guard<std::mutex> lock(faults_mu);
    // Peek looks without taking. Each return before Take leaves the fault pending for a later
    // request, which is how a refused request avoids using it up.
    auto next = faults.Peek(req.method, target, req.Get("Range"));
    // A completion under a fault is judged first: a document the service refuses (bad digest,
    // malformed, parts out of order or unknown) is answered as such, and leaves the fault for the
    // next request, so that a fault never hides a malformed completion.
    if (next && Completes(c) && !ReadCompletion(c)) return;
    // So is a copy whose source is missing or whose range lies outside it.
    if (next && Copies(c) && !ReadCopySource(c)) return;
    // A status fault answers instead of serving, but a body that does not arrive whole is refused
    // as such first, and leaves the fault for the next request.
    if (next && (next->status != 0 || next->reset) && !DrainBody(c, nullptr, 0)) return RefuseBody(c);
    // Asks with the same method, target and range as Peek did, so that the request is matched in
    // the same way both times.
    c.fault = faults.Take(req.method, target, req.Get("Range"));
  }
  Answer(c);
  // Runs after the answer has been composed. Requests refused above never reach it, since they
  // hold no fault.
  if (c.fault && c.fault->hook) c.fault->hook();
}

// Script comes last, so header fields named by the fault win over what serving or the other
// effects have set.
void Server::Impl::Answer(Call& c) {
  AnswerCore(c);
  if (c.fault) Script(c);
}

void Server::Impl::Script(Call& c) {
  for (const auto& [name, value] : c.fault->headers) {
    c.res.Erase(name);
    c.res.Set(name, value);
  }
  const int pieces = c.fault->writes;
  // Only a body held as a string can be split. Streams, cut bodies and stalled answers already
  // have a provider, and fewer than two pieces need no splitting.
  if (pieces < 2 || c.res.provider || c.res.body.empty() || c.res.abort) return;
  auto data = std::make_shared<const std::string>(std::move(c.res.body));
  c.res.body.clear();
  c.res.length = data->size();
  const int gap = c.fault->write_gap_ms;
  c.res.provider = [this, data, pieces, gap](uint64_t, uint64_t, const http::WriteFn& write) {
    // Rounded up, so the number of pieces is an upper bound: 10 bytes in 4 pieces go as 3, 3, 3
    // and 1, but 5 bytes in 4 go as 2, 2 and 1. The body is known not to be empty, so the step is
    // at least 1 and the loop advances.
    const size_t step = (data->size() + pieces - 1) / pieces;
    for (size_t at = 0; at < data->size(); at += step) {
      // The gap lies between pieces, not before the first. A stopping server ends the answer
      // instead of waiting it out.
      if (at > 0 && gap > 0 && !WaitDelay(gap)) return false;
      if (!write(data->data() + at, std::min(step, data->size() - at))) return false;
    }
    return true;
  };
}

// The order decides how effects combine. The delay comes first and can precede any of the others;
// a reset, an early reset or a status then answers in place of the service; what remains alters an
// answer that was really served, so the store has changed by then.
void Server::Impl::AnswerCore(Call& c) {
  http::Response& res = c.res;
  if (c.fault && c.fault->delay_ms > 0 && !WaitDelay(c.fault->delay_ms)) {
    Fail(c, ServiceError{503, "ServiceUnavailable", "The server is shutting down."});
    return;
  }
  if (c.fault && c.fault->reset) {
    (void)DrainBody(c, nullptr, 0);
    // Here the whole body is read before the connection is dropped. The reset_after case below
    // drops it in the middle of an upload.
    c.res.abort = true;
    return;
  }
  if (c.fault && c.fault->reset_after) {
    uint64_t seen = 0;
    const uint64_t limit = *c.fault->reset_after;
    (void)c.body.Read([&seen, limit](const char*, size_t n) {
      seen += n;
      // False stops the reading once the limit is reached. The count grows by whole chunks, so
      // somewhat more than the limit may have been read; a shorter body ends by itself and is
      // aborted all the same.
      return seen < limit;
    });
    c.res.abort = true;
    return;
  }
  if (c.fault && c.fault->status != 0) {
    if (!DrainBody(c, nullptr, 0)) return RefuseBody(c);
    // A body given by the fault replaces the error document, so the fault's code and message have
    // no effect then.
    if (c.fault->body) {
      SetBody(c, c.fault->status, c.fault->content_type, *c.fault->body);
    } else {
      Fail(c, ServiceError{c.fault->status, c.fault->code.empty() ? DefaultCode(c.fault->status) : c.fault->code,
                           c.fault->message.empty() ? "Injected by the stand-in." : c.fault->message});
    }
    return;
  }

  Serve(c);
  if (c.fault && c.fault->bad_crc) {
    uint64_t crc = 0;
    std::string have = res.Get(kCrcHeader);
    if (!have.empty()) crc = std::strtoull(have.c_str(), nullptr, 10);
    // An answer with checksum 41 claims 42. One without the field gets 1, so the fault shows on
    // answers that normally carry no checksum.
    SetCrc(c, crc + 1);
  }
  if (c.fault && c.fault->bad_etag) {
    std::string etag = res.Get("ETag");
    // Another digest of the same form: the first hex digit moved on by one.
    const size_t at = etag.find_first_not_of('"');
    // A leading '0' becomes '1' and any other digit becomes '0', so "9e10" turns into "0e10".
    // Length and quotes stay, which leaves the value as the one thing a client can object to.
    if (at != std::string::npos) etag[at] = etag[at] == '0' ? '1' : '0';
    res.Set("ETag", etag.empty() ? "\"00000000000000000000000000000000\"" : etag);
  }
  // Comes after bad_etag, so it wins when a fault sets both.
  if (c.fault && c.fault->omit_etag) res.Erase("ETag");
  if (c.fault && c.fault->range_total && res.status == 206) {
    // The span stays true; only the size of the whole is misstated.
    const std::string span = res.Get("Content-Range");
    if (size_t slash = span.rfind('/'); slash != std::string::npos) {
      // Keeps the text up to and including the slash: "bytes 0-9/100" with a range_total of 50
      // becomes "bytes 0-9/50".
      res.Set("Content-Range", span.substr(0, slash + 1) + std::to_string(*c.fault->range_total));
    }
  }
  // Takes up a body that the handler had no use for, such as one sent with a GET.
  if (!c.body.finished()) (void)DrainBody(c, nullptr, 0);
}

// Turns the way the body ended into an answer. When no end is recorded it counts as incomplete.
// Call it only after a read has failed, since it always refuses.
void Server::Impl::RefuseBody(Call& c) {
  switch (c.body.end().value_or(http::BodyEnd::Incomplete)) {
    case http::BodyEnd::TimedOut:
      return Fail(c, ServiceError{400, "RequestTimeout",
                                  "Your socket connection to the server was not read from or written to within the "
                                  "timeout period."});
    case http::BodyEnd::Oversized:
      return Fail(c, ServiceError{400, "IncompleteBody",
                                  "The request carried more bytes than its Content-Length announced."});
    default:
      return Fail(c, ServiceError{400, "IncompleteBody",
                                  "You did not provide the number of bytes specified by the Content-Length HTTP "
                                  "header."});
  }
}

// Lists, clears or adds faults over HTTP. Peers that are not on the loopback are turned away
// before the path is looked at.
void Server::Impl::HandleControl(Call& c) {
  auto json = [&](int status, const std::string& body) {
    c.res.status = status;
    c.res.SetBody(body, "application/json");
  };
  if (!Loopback(c.req.remote_addr)) {
    DrainBody(c, nullptr, 0);
    json(403, "{\"error\":\"the control endpoint answers loopback peers only\"}");
    return;
  }
  if (c.raw_path != "/__standin/faults") {
    DrainBody(c, nullptr, 0);
    json(404, "{\"error\":\"unknown control path\"}");
    return;
  }
  if (c.req.method == "GET") {
    json(200, FaultsToJson(faults.Pending()));
  } else if (c.req.method == "DELETE") {
    DrainBody(c, nullptr, 0);
    faults.Clear();
    c.res.status = 204;
  } else if (c.req.method == "POST") {
    std::string body;
    if (!DrainBody(c, &body, kMaxXmlBody)) {
      json(413, "{\"error\":\"fault document too large\"}");
      return;
    }
    // The whole document is parsed before any fault is added, so a malformed one adds none.
    auto parsed = ParseFaults(body);
    if (!parsed) {
      nlohmann::json err = {{"error", parsed.error().Text()}};
      // The error text may quote bytes of the request that are not valid UTF-8. By default dump
      // would throw on those; this handler puts a replacement character in their place.
      json(400, err.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      return;
    }
    for (auto& f : *parsed) (void)faults.Add(std::move(f));
    json(200, "{\"added\":" + std::to_string(parsed->size()) + "}");
  } else {
    DrainBody(c, nullptr, 0);
    json(405, "{\"error\":\"method not allowed\"}");
  }
}

// Tries the host first, then the default bucket, then the path. With a bucket from either of the
// first two the whole path is the key, slashes included; path style is reached only when both give
// nothing.
bool Server::Impl::Address(Call& c) {
  if (c.addressed) return true;
  c.bucket = BucketFromHost(c.req.Get("Host"));
  std::string rest = c.path.empty() ? "/" : c.path;
  if (rest[0] != '/') {
    Fail(c, ServiceError{400, "InvalidURI", "The request path must begin with \"/\"."});
    return false;
  }
  if (c.bucket.empty()) c.bucket = options.default_bucket;
  if (c.bucket.empty()) {
    // Path style: "/<bucket>/<key>".
    size_t slash = rest.find('/', 1);
    // "/bk-125/a/b" gives the bucket "bk-125" and leaves "/a/b"; "/bk-125" alone leaves "/", that
    // is, an empty key.
    c.bucket = rest.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    rest = slash == std::string::npos ? "/" : rest.substr(slash);
    if (c.bucket.empty()) {
      Fail(c, ServiceError{400, "InvalidBucketName", "The request names no bucket, in its host or its path."});
      return false;
    }
  }
  if (!ValidBucketName(c.bucket)) {
    Fail(c, ServiceError{400, "InvalidBucketName", "The specified bucket is not valid."});
    return false;
  }
  // Drops the one leading slash. An empty key is how later steps recognise a request to the bucket
  // itself.
  c.key = rest.substr(1);
  // Measured in bytes of the decoded key: "%20" counts as one.
  if (c.key.size() > kMaxKeyBytes) {
    Fail(c, ServiceError{400, "KeyTooLong", "Your key is too long."});
    return false;
  }
  c.addressed = true;
  return true;
}

bool Server::Impl::Completes(const Call& c) const {
  return c.req.method == "POST" && FindParam(c.params, "uploadId") != nullptr && !FindParam(c.params, "uploads");
}

// Chooses the handler. Configuration sub-resources are tested before buckets and objects, which
// would otherwise take such a request for a listing or an ordinary read or write.
void Server::Impl::Serve(Call& c) {
  // Only the listener named "service" lists buckets. On another one "/" is an ordinary path and
  // has to address a bucket.
  if (c.listener == "service" && c.req.method == "GET" && c.path == "/") return ListBuckets(c);
  if (!Address(c)) return;
  if (options.documents && Documents::Addresses(c.params, !c.key.empty())) return ServeDocument(c);
  if (c.key.empty()) return ServeBucket(c);
  ServeObject(c);
}

// Reached with a valid bucket and an empty key. A GET is a listing, of unfinished uploads if the
// query has "uploads", of objects otherwise.
void Server::Impl::ServeBucket(Call& c) {
  const std::string& m = c.req.method;
  if (m == "GET") {
    if (FindParam(c.params, "uploads")) return ListUploads(c);
    return ListObjects(c);
  }
  if (m == "HEAD") {
    auto r = store->HeadBucket(c.bucket);
    if (!r) return Fail(c, r.error());
    c.res.status = 200;
    if (!options.bucket_region.empty()) c.res.Set("X-Vabo-Bucket-Region", options.bucket_region);
    if (options.bucket_maz) c.res.Set("X-Vabo-Bucket-Az-Type", "MAZ");
    if (options.bucket_ofs) c.res.Set("X-Vabo-Bucket-Arch", "OFS");
    return;
  }
  if (m == "PUT") {
    DrainBody(c, nullptr, 0);
    auto r = store->CreateBucket(c.bucket);
    if (!r) return Fail(c, r.error());
    c.res.status = 200;
    return;
  }
  if (m == "DELETE") {
    auto r = store->DeleteBucket(c.bucket);
    if (!r) return Fail(c, r.error());
    c.res.status = 204;
    return;
  }
  Fail(c, ServiceError{405, "MethodNotAllowed", "The method is not allowed on a bucket."});
}

void Server::Impl::ServeObject(Call& c) {
  const std::string& m = c.req.method;
  const std::string* upload = FindParam(c.params, "uploadId");
  if (m == "GET") return upload ? ListParts(c) : GetObject(c, false);
  if (m == "HEAD") return GetObject(c, true);
  if (m == "PUT") {
    // Either parameter is enough to make this a part. UploadPart asks for both, so a PUT with one
    // of them is refused rather than stored as an object.
    if (upload || FindParam(c.params, "partNumber")) return UploadPart(c);
    // Tested after the part parameters, so that a part copy, which carries this header too, goes
    // to UploadPart and from there to CopyPart.
    if (c.req.Has("x-vabo-copy-source")) return CopyObject(c);
    return PutObject(c);
  }
  if (m == "POST") {
    // The query decides what a POST means, in this order. "uploads" has to come before `upload`,
    // so that an initiation is not taken for a completion when both are present.
    if (FindParam(c.params, "uploads")) return Initiate(c);
    if (FindParam(c.params, "select")) return Select(c);
    if (upload) return Complete(c);
    if (FindParam(c.params, "append")) return AppendObject(c);
    return Fail(c, ServiceError{501, "NotImplemented", "This POST request is not implemented."});
  }
  if (m == "OPTIONS") return Preflight(c);
  if (m == "DELETE") {
    if (upload) {
      auto r = store->AbortUpload(c.bucket, c.key, *upload);
      if (!r) return Fail(c, r.error());
      c.res.status = 204;
      return;
    }
    // Both spellings are accepted; "VersionId" is used when both are given.
    const std::string* version = FindParam(c.params, "VersionId");
    if (version == nullptr) version = FindParam(c.params, "versionId");
    // Objects have no versions here: deleting any version but the current one touches nothing.
    if (version == nullptr || version->empty() || *version == "null") {
      auto r = store->DeleteObject(c.bucket, c.key);
      if (!r) return Fail(c, r.error());
    }
    c.res.status = 204;
    return;
  }
  Fail(c, ServiceError{405, "MethodNotAllowed", "The method is not allowed on an object."});
}

void Server::Impl::ListObjects(Call& c) {
  // An absent parameter and an empty one look the same from here on.
  auto param = [&](const char* name) {
    const std::string* v = FindParam(c.params, name);
    return v ? *v : std::string();
  };
  std::string prefix = param("prefix"), marker = param("marker"), delimiter = param("delimiter");
  std::string encoding = param("encoding-type");
  int64_t max_keys = 1000;
  if (const std::string* mk = FindParam(c.params, "max-keys")) {
    if (!ParseInt(*mk, 0, 1LL << 31, &max_keys)) {
      return Fail(c, ServiceError{400, "InvalidArgument", "max-keys must be a non-negative integer."});
    }
    // A request for 5000 keys gets pages of 1000, and the answer's MaxKeys says 1000. Zero is
    // allowed and goes to the store as it is.
    max_keys = std::min<int64_t>(max_keys, 1000);
  }
  if (!encoding.empty() && encoding != "url") {
    return Fail(c, ServiceError{400, "InvalidArgument", "encoding-type must be \"url\"."});
  }
  auto page = store->List(c.bucket, prefix, marker, delimiter, static_cast<int>(max_keys));
  if (!page) return Fail(c, page.error());
  // Applied to keys, prefixes, markers and the delimiter, the texts that a client named or will
  // send back. The bucket name is left plain.
  auto enc = [&](const std::string& s) { return encoding == "url" ? ListingEncode(s) : s; };
  auto listing_time = [&](std::chrono::system_clock::time_point t) {
    return options.listing_http_dates ? HttpDate(t) : IsoTime(t);
  };
  std::string x = "<ListBucketResult>" + Element("Name", c.bucket);
  if (!encoding.empty()) x += Element("EncodingType", encoding);
  x += Element("Prefix", enc(prefix)) + Element("Marker", enc(marker)) + Element("MaxKeys", std::to_string(max_keys));
  if (!delimiter.empty()) x += Element("Delimiter", enc(delimiter));
  x += Element("IsTruncated", page->truncated ? "true" : "false");
  // With omit_next_marker a truncated page does not say where to go on, so the client has to work
  // that out from the entries it received.
  if (page->truncated && !options.omit_next_marker) x += Element("NextMarker", enc(page->next_marker));
  for (const auto& o : page->contents) {
    x += "<Contents>" + Element("Key", enc(o.key)) + Element("LastModified", listing_time(o.modified)) +
         Element("ETag", o.etag) + Element("Size", std::to_string(o.size)) + "<Owner>" + Element("ID", kOwner) +
         Element("DisplayName", kOwner) + "</Owner>" + Element("StorageClass", "STANDARD") + "</Contents>";
  }
  for (const auto& p : page->common_prefixes) x += "<CommonPrefixes>" + Element("Prefix", enc(p)) + "</CommonPrefixes>";
  x += "</ListBucketResult>";
  SetBody(c, 200, "application/xml", XmlDoc(x));
}

void Server::Impl::ServeDocument(Call& c) {
  std::string body;
  if (!DrainBody(c, &body, kJournalBodyLimit)) return RefuseBody(c);
  // The name under which settings are kept. The line break separates bucket and key, and a
  // bucket's own settings have no second part.
  const std::string scope = c.key.empty() ? c.bucket : c.bucket + "\n" + c.key;
  Documents::Answer a = documents.Serve(c.req.method, scope, c.params, body, c.req.Find("Content-MD5"));
  if (a.error) return Fail(c, *a.error);
  if (a.body.empty()) {
    c.res.status = a.status;
    return;
  }
  // JSON goes out as it is; other documents get the XML declaration in front.
  SetBody(c, a.status, a.content_type, a.content_type == "application/json" ? a.body : XmlDoc(a.body));
}

void Server::Impl::ListBuckets(Call& c) {
  const std::string owner = "<Owner>" + Element("ID", kOwner) + Element("DisplayName", kOwner) + "</Owner>";
  std::string x = "<ListAllMyBucketsResult>" + owner + "<Buckets>";
  const std::string region = options.bucket_region.empty() ? "ap-standin" : options.bucket_region;
  for (const auto& name : store->BucketNames()) {
    x += "<Bucket>" + Element("Name", name) + Element("Location", region) +
         Element("CreationDate", IsoTime(std::chrono::system_clock::time_point{})) + "</Bucket>";
  }
  if (Internal()) {
    // Starts the document afresh, because this form has no owner and no Location. The closing
    // elements after the branches serve both forms.
    x = "<ListAllMyBucketsResult><Buckets>";
    for (const auto& name : store->BucketNames()) {
      x += "<Bucket>" + Element("Name", name) +
           Element("CreateDate", IsoTime(std::chrono::system_clock::time_point{})) + "</Bucket>";
    }
    x += "</Buckets>" + Element("Marker", "") + Element("NextMarker", "");
  } else {
    x += "</Buckets>";
  }
  x += Element("IsTruncated", "false") + "</ListAllMyBucketsResult>";
  SetBody(c, 200, "application/xml", XmlDoc(x));
}

void Server::Impl::ListUploads(Call& c) {
  auto param = [&](const char* name) {
    const std::string* v = FindParam(c.params, name);
    return v ? *v : std::string();
  };
  const std::string prefix = param("prefix"), key_marker = param("key-marker"),
                    id_marker = param("upload-id-marker"), encoding = param("encoding-type");
  // Refused openly: a client that relied on grouping would misread an ungrouped list.
  if (!param("delimiter").empty()) {
    return Fail(c, ServiceError{501, "NotImplemented", "Grouping unfinished uploads by a delimiter is not implemented."});
  }
  // The configured page size, held to 1 to 1000, applies when the client names none. Unlike
  // max-keys, max-uploads must be at least 1.
  int64_t max_uploads = std::clamp<int64_t>(options.list_uploads_page, 1, 1000);
  if (const std::string* v = FindParam(c.params, "max-uploads"); v && !v->empty()) {
    if (!ParseInt(*v, 1, 1LL << 31, &max_uploads)) {
      return Fail(c, ServiceError{400, "InvalidArgument", "max-uploads must be a positive integer."});
    }
    max_uploads = std::min<int64_t>(max_uploads, 1000);
  }
  if (!encoding.empty() && encoding != "url") {
    return Fail(c, ServiceError{400, "InvalidArgument", "encoding-type must be \"url\"."});
  }
  auto page = store->ListUploads(c.bucket, prefix, key_marker, id_marker, static_cast<int>(max_uploads));
  if (!page) return Fail(c, page.error());
  auto enc = [&](const std::string& s) { return encoding == "url" ? ListingEncode(s) : s; };
  const std::string owner = Element("ID", kOwner) + Element("DisplayName", kOwner);
  std::string x = "<ListMultipartUploadsResult>" + Element("Bucket", c.bucket);
  if (!encoding.empty()) x += Element("Encoding-Type", encoding);
  x += Element("KeyMarker", enc(key_marker)) + Element("UploadIdMarker", id_marker) +
       Element("NextKeyMarker", enc(page->next_key_marker)) + Element("NextUploadIdMarker", page->next_upload_id_marker) +
       Element("Prefix", enc(prefix)) + Element("MaxUploads", std::to_string(max_uploads)) +
       Element("IsTruncated", page->truncated ? "true" : "false");
  for (const auto& u : page->uploads) {
    x += "<Upload>" + Element("Key", enc(u.key)) + Element("UploadId", u.upload_id) +
         Element("StorageClass", "STANDARD") + "<Initiator>" + owner + "</Initiator><Owner>" + owner + "</Owner>" +
         Element("Initiated", IsoTime(u.initiated)) + "</Upload>";
  }
  x += "</ListMultipartUploadsResult>";
  SetBody(c, 200, "application/xml", XmlDoc(x));
}

// Serves GET and HEAD. The checks run in a fixed order: version, existence, If-Match and
// If-Unmodified-Since, If-Modified-Since, then the range. Header fields are set along the way, so
// a 304 carries the ETag and Last-Modified but neither the checksum nor Accept-Ranges.
void Server::Impl::GetObject(Call& c, bool head) {
  const std::string* version = FindParam(c.params, "versionId");
  if (version && !version->empty() && *version != "null") {
    return Fail(c, ServiceError{404, "NoSuchVersion", "The specified version does not exist."});
  }
  auto got = store->GetObject(c.bucket, c.key);
  if (!got) return Fail(c, got.error());
  const ObjectMeta& meta = got->first;
  // If-Match and If-Unmodified-Since come before every other condition and the range, and a read
  // they refuse answers nothing of the object.
  if (!PreconditionsHold(c.req.Find("If-Match"), c.req.Find("If-Unmodified-Since"), meta.etag, meta.modified)) {
    return Fail(c, ServiceError{412, "PreconditionFailed", "At least one of the preconditions you specified did not hold."});
  }
  // Kept apart from the other stored fields because it goes out together with the body. The stored
  // type replaces this default, and a response-content-type parameter replaces both.
  std::string content_type = "application/octet-stream";
  for (const auto& [k, v] : meta.headers) {
    if (Lower(k) == "content-type") {
      content_type = v;
    } else {
      c.res.Set(k, v);
    }
  }
  static const std::pair<const char*, const char*> kOverrides[] = {
      {"response-content-language", "Content-Language"},  {"response-expires", "Expires"},
      {"response-cache-control", "Cache-Control"},        {"response-content-disposition", "Content-Disposition"},
      {"response-content-encoding", "Content-Encoding"}};
  for (const auto& [param, field] : kOverrides) {
    if (const std::string* v = FindParam(c.params, param)) {
      // Removes the stored value first, so that the parameter replaces it instead of standing
      // beside it.
      c.res.Erase(field);
      c.res.Set(field, *v);
    }
  }
  if (const std::string* v = FindParam(c.params, "response-content-type")) content_type = *v;
  c.res.Set("ETag", meta.etag);
  c.res.Set("Last-Modified", HttpDate(meta.modified));
  std::chrono::system_clock::time_point since;
  // HTTP dates have whole seconds. An object modified at 10.7 s is announced as 10, and without
  // rounding down it would look newer than the date the client sends back.
  if (ParseHttpDate(c.req.Get("If-Modified-Since"), &since) &&
      std::chrono::floor<std::chrono::seconds>(meta.modified) <= since) {
    c.res.status = 304;  // an unreadable date is ignored, as HTTP asks
    return;
  }
  c.res.Set("Accept-Ranges", "bytes");
  // The checksum of the whole object, also when only a range of it is answered. A client cannot
  // compare it with the bytes of a partial answer.
  SetCrc(c, meta.crc64);

  ByteRange range;
  // A HEAD describes the whole object whatever Range says, and ignore_range makes a GET do the
  // same with a 200.
  RangeOutcome outcome = head || options.ignore_range ? RangeOutcome::Whole
                                                      : ResolveRange(c.req.Get("Range"), meta.size, &range);
  if (outcome == RangeOutcome::Unsatisfiable) {
    c.res.Set("Content-Range", "bytes */" + std::to_string(meta.size));
    return Fail(c, ServiceError{416, "InvalidRange", "The requested range is not satisfiable."});
  }
  if (head) {
    c.res.status = 200;
    if (options.head_content_md5 && !meta.md5.empty()) c.res.Set("Content-MD5", Base64(meta.md5));
    if (meta.size == 0) return;
    // The length field of the object without its body: the server library sends none for HEAD.
    c.res.Set("Content-Type", content_type);
    c.res.length = meta.size;
    // Writes nothing and reports success: together with length_only this announces the size
    // without a body. An empty object has returned above.
    c.res.provider = [](uint64_t, uint64_t, const http::WriteFn&) { return true; };
    c.res.length_only = true;
    return;
  }
  if (outcome == RangeOutcome::Partial) {
    c.res.Set("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                                          std::to_string(meta.size));
    // `last` is inclusive, hence the + 1: bytes 2 to 5 of a 10-byte object are 4 bytes, announced
    // as "bytes 2-5/10".
    return SetStream(c, 206, content_type, got->second, range.first, range.last - range.first + 1);
  }
  // SetStream leaves the type out when there is nothing to stream, so it is set here for an empty
  // object.
  if (meta.size == 0) c.res.Set("Content-Type", content_type);
  SetStream(c, 200, content_type, got->second, 0, meta.size);
}

// Picks the fields to store with an object or an upload. Names are compared without regard to case
// but kept as the client wrote them.
HeaderList Server::Impl::UploadHeaders(const Call& c) const {
  HeaderList out;
  for (const auto& [k, v] : c.req.headers) {
    std::string lower = Lower(k);
    if (!KeptHeader(lower)) continue;
    bool seen = false;
    for (const auto& [have, _] : out) seen = seen || Lower(have) == lower;
    if (!seen) out.emplace_back(k, v);  // the first of repeated fields counts
  }
  return out;
}

// Checks what can be judged before the body, then writes the body into a writer for the caller to
// commit. A Content-MD5 is only decoded here and goes back through `md5`, which the callers pass
// on to the store with the writer. Null means that the refusal has been set and nothing may be
// stored.
std::unique_ptr<Writer> Server::Impl::ReceiveBody(Call& c, std::optional<std::string>* md5) {
  if (c.req.Has("Content-MD5")) {
    std::string raw;
    if (!DecodeBase64(c.req.Get("Content-MD5"), &raw) || raw.size() != 16) {
      Fail(c, ServiceError{400, "InvalidDigest", "The Content-MD5 you specified is not valid."});
      return nullptr;
    }
    *md5 = raw;
  }
  uint64_t announced = 0;
  if (c.req.Has("Content-Length")) {
    announced = std::strtoull(c.req.Get("Content-Length").c_str(), nullptr, 10);
  }
  // Judged by the announced length, before a byte is read.
  if (announced > options.max_object_size) {
    c.res.close = true;  // not worth reading gigabytes only to refuse them
    Fail(c, ServiceError{400, "EntityTooLarge", "Your proposed upload exceeds the maximum allowed object size."});
    return nullptr;
  }
  auto w = store->NewWriter(c.bucket, announced);
  if (!w) {
    Fail(c, w.error());
    return nullptr;
  }
  std::unique_ptr<Writer> writer = std::move(*w);
  bool too_large = false, io_failed = false;
  http::BodyEnd end = c.body.Read([&](const char* data, size_t n) {
    if (too_large || io_failed) return true;  // keep reading so the connection stays usable
    // The same limit against the bytes that really arrive, which also covers a body sent without a
    // Content-Length. The sum is tested before the append, so the writer never holds more than the
    // limit.
    if (writer->Size() + n > options.max_object_size) {
      too_large = true;
    } else if (!writer->Append(data, n)) {
      io_failed = true;
    }
    return true;
  });
  // Comes before the two flags: a body that is both too large and incomplete is refused as
  // incomplete.
  if (end != http::BodyEnd::Complete) {
    RefuseBody(c);
    return nullptr;  // the writer goes with what it wrote
  }
  if (too_large) {
    Fail(c, ServiceError{400, "EntityTooLarge", "Your proposed upload exceeds the maximum allowed object size."});
    return nullptr;
  }
  if (io_failed) {
    Fail(c, ServiceError{500, "InternalError", "The server could not store the data."});
    return nullptr;
  }
  return writer;
}

void Server::Impl::PutObject(Call& c) {
  HeaderList headers = UploadHeaders(c);
  std::optional<std::string> md5;
  auto writer = ReceiveBody(c, &md5);
  if (!writer) return;
  auto meta = store->PutObject(c.bucket, c.key, std::move(writer), std::move(headers), md5);
  if (!meta) return Fail(c, meta.error());
  // Counted after the store has accepted the object, so refused uploads do not show in Writes.
  NoteWrite(c, [](KeyWrites& w) { ++w.puts; });
  c.res.Set("ETag", meta->etag);
  SetCrc(c, meta->crc64);
  // Goes through SetBody although there is no body, so that a drop fault works on this answer too:
  // it then announces one byte and sends none.
  SetBody(c, 200, "", "");
}

// The headers sent here are given to the upload, since the later completion document has no place
// for them.
void Server::Impl::Initiate(Call& c) {
  DrainBody(c, nullptr, 0);
  auto id = store->InitiateUpload(c.bucket, c.key, UploadHeaders(c));
  if (!id) return Fail(c, id.error());
  SetBody(c, 200, "application/xml",
          XmlDoc("<InitiateMultipartUploadResult>" + Element("Bucket", c.bucket) + Element("Key", c.key) +
                 Element("UploadId", *id) + "</InitiateMultipartUploadResult>"));
}

void Server::Impl::UploadPart(Call& c) {
  const std::string* upload = FindParam(c.params, "uploadId");
  const std::string* number_text = FindParam(c.params, "partNumber");
  int64_t number = 0;
  // Part numbers run from 1 to 10000; 0 and 10001 are refused, as is a request that lacks either
  // parameter.
  if (upload == nullptr || number_text == nullptr || !ParseInt(*number_text, 1, 10000, &number)) {
    return Fail(c, ServiceError{400, "InvalidArgument", "Part number must be an integer between 1 and 10000, with an uploadId."});
  }
  if (c.req.Has("x-vabo-copy-source")) return CopyPart(c, *upload, static_cast<int>(number));
  std::optional<std::string> md5;
  auto writer = ReceiveBody(c, &md5);
  if (!writer) return;
  auto part = store->PutPart(c.bucket, c.key, *upload, static_cast<int>(number), std::move(writer), md5);
  if (!part) return Fail(c, part.error());
  // Counts each accepted upload of the number, so part 3 sent twice shows as 2 and reveals a
  // client's retry.
  NoteWrite(c, [number](KeyWrites& w) { ++w.parts[static_cast<int>(number)]; });
  c.res.Set("ETag", part->etag);
  SetCrc(c, part->crc64);
  SetBody(c, 200, "", "");
}

// "bytes=FIRST-LAST" with both ends given, inside the source; anything else is refused.
static bool ParseCopyRange(const std::string& text, uint64_t size, uint64_t* first, uint64_t* last) {
  // For a source of 10 bytes "bytes=0-4" gives 0 and 4, while "bytes=5-", "bytes=-5" and
  // "bytes=5-10" are refused: a copy range is not shortened to fit as a read's may be. An empty
  // source has no valid range.
  if (text.rfind("bytes=", 0) != 0) return false;
  const std::string ends = text.substr(6);
  const size_t dash = ends.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 >= ends.size()) return false;
  int64_t a = 0, b = 0;
  if (!ParseInt(ends.substr(0, dash), 0, INT64_MAX, &a) || !ParseInt(ends.substr(dash + 1), 0, INT64_MAX, &b))
    return false;
  if (a > b || static_cast<uint64_t>(b) >= size) return false;
  *first = static_cast<uint64_t>(a);
  *last = static_cast<uint64_t>(b);
  return true;
}

void Server::Impl::CopyPart(Call& c, const std::string& upload, int number) {
  // The bytes come from the source object, so a body sent with the request is thrown away.
  DrainBody(c, nullptr, 0);
  auto w = CopiedBytes(c);
  if (!w) return;
  auto part = store->PutPart(c.bucket, c.key, upload, number, std::move(w), std::nullopt);
  if (!part) return Fail(c, part.error());
  NoteWrite(c, [number](KeyWrites& kw) { ++kw.parts[number]; });
  SetBody(c, 200, "application/xml",
          XmlDoc("<CopyPartResult>" + Element("ETag", part->etag) + Element("LastModified", IsoTime(part->modified)) +
                 "</CopyPartResult>"));
}

void Server::Impl::ListParts(Call& c) {
  // Not tested for null because ServeObject comes here only when the query has an uploadId.
  const std::string& upload = *FindParam(c.params, "uploadId");
  int64_t marker = 0, max_parts = std::clamp<int64_t>(options.list_parts_page, 1, 1000);
  // An empty value counts as absent, here and for max-parts, so listing starts from marker 0.
  if (const std::string* v = FindParam(c.params, "part-number-marker"); v && !v->empty()) {
    if (!ParseInt(*v, 0, 10000, &marker)) {
      return Fail(c, ServiceError{400, "InvalidArgument", "part-number-marker must be an integer."});
    }
  }
  if (const std::string* v = FindParam(c.params, "max-parts"); v && !v->empty()) {
    if (!ParseInt(*v, 0, 1LL << 31, &max_parts)) {
      return Fail(c, ServiceError{400, "InvalidArgument", "max-parts must be a non-negative integer."});
    }
    max_parts = std::min<int64_t>(max_parts, 1000);
  }
  const std::string* encoding = FindParam(c.params, "encoding-type");
  if (encoding && !encoding->empty() && *encoding != "url") {
    return Fail(c, ServiceError{400, "InvalidArgument", "encoding-type must be \"url\"."});
  }
  bool url = encoding && *encoding == "url";
  auto page = store->ListParts(c.bucket, c.key, upload, static_cast<int>(marker), static_cast<int>(max_parts));
  if (!page) return Fail(c, page.error());
  std::string owner = Element("ID", kOwner) + Element("DisplayName", kOwner);
  std::string x = "<ListPartsResult>" + Element("Bucket", c.bucket);
  if (url) x += Element("Encoding-type", "url");
  x += Element("Key", url ? ListingEncode(c.key) : c.key) + Element("UploadId", upload) + "<Initiator>" + owner +
       "</Initiator><Owner>" + owner + "</Owner>" + Element("StorageClass", "STANDARD") +
       Element("PartNumberMarker", std::to_string(marker)) +
       Element("NextPartNumberMarker", std::to_string(page->next_marker)) +
       Element("MaxParts", std::to_string(max_parts)) + Element("IsTruncated", page->truncated ? "true" : "false");
  for (const auto& p : page->parts) {
    x += "<Part>" + Element("PartNumber", std::to_string(p.number)) + Element("LastModified", IsoTime(p.modified)) +
         Element("ETag", p.etag) + Element("Size", std::to_string(p.size)) + "</Part>";
  }
  x += "</ListPartsResult>";
  SetBody(c, 200, "application/xml", XmlDoc(x));
}

// Reads the body, which can be done once, and keeps the checked parts in the Call. HandleService
// calls it early when a fault is pending, and Complete calls it again; without a fault Complete's
// call is the first.
bool Server::Impl::ReadCompletion(Call& c) {
  // The body is already used up on a second call, so the stored result answers.
  if (c.completion) return true;
  // Judged as the object it addresses: a bucket-level POST is refused by the dispatch instead.
  if (!Address(c)) return false;
  // True without a parts list. Complete is not reached then, since Serve sends an empty key to
  // ServeBucket.
  if (c.key.empty()) return true;
  const std::string& upload = *FindParam(c.params, "uploadId");
  std::string body;
  if (http::BodyEnd end = c.body.ReadAll(&body, kMaxXmlBody); end != http::BodyEnd::Complete) {
    if (end == http::BodyEnd::Stopped) {
      Fail(c, ServiceError{400, "MalformedXML", "The completion document is too large."});
    } else {
      RefuseBody(c);
    }
    return false;
  }
  if (c.req.Has("Content-MD5")) {
    std::string want;
    if (!DecodeBase64(c.req.Get("Content-MD5"), &want) || want.size() != 16) {
      Fail(c, ServiceError{400, "InvalidDigest", "The Content-MD5 you specified is not valid."});
      return false;
    }
    // Compared with the bytes as received, before they are parsed, so a damaged document is
    // reported as a bad digest and not as bad XML.
    if (want != Md5(body)) {
      Fail(c, ServiceError{400, "BadDigest", "The Content-MD5 you specified did not match what we received."});
      return false;
    }
  }
  pugi::xml_document doc;
  auto malformed = ServiceError{400, "MalformedXML",
                                "The XML you provided was not well-formed or did not validate against our published schema."};
  pugi::xml_node root;
  if (doc.load_buffer(body.data(), body.size())) root = doc.child("CompleteMultipartUpload");
  // Null both when the text did not parse and when its root has another name, so one answer covers
  // the two.
  if (!root) {
    Fail(c, malformed);
    return false;
  }
  std::vector<std::pair<int, std::string>> parts;
  for (pugi::xml_node p = root.child("Part"); p; p = p.next_sibling("Part")) {
    int64_t number = 0;
    if (!ParseInt(p.child_value("PartNumber"), 1, 10000, &number)) {
      Fail(c, malformed);
      return false;
    }
    parts.emplace_back(static_cast<int>(number), p.child_value("ETag"));
  }
  // Asks the store about the parts without completing anything, so a refusal here leaves the
  // upload as it was.
  if (auto checked = store->CheckCompletion(c.bucket, c.key, upload, parts); !checked) {
    Fail(c, checked.error());
    return false;
  }
  c.completion = std::move(parts);
  return true;
}

void Server::Impl::Complete(Call& c) {
  const std::string& upload = *FindParam(c.params, "uploadId");
  // After this the parts are present: the key is not empty, so a true result means that they have
  // been stored in the Call.
  if (!ReadCompletion(c)) return;
  const auto& parts = *c.completion;
  auto meta = store->CompleteUpload(c.bucket, c.key, upload, parts);
  if (!meta) return Fail(c, meta.error());
  NoteWrite(c, [](KeyWrites& w) { ++w.completions; });
  c.res.Set("ETag", meta->etag);
  SetCrc(c, meta->crc64);
  // Built from the Host the client used, with the key encoded so that it can stand in a URL.
  std::string location = "http://" + c.req.Get("Host") + "/" + ListingEncode(c.key);
  const std::string root = Internal() ? "CompleteMultipartUpload" : "CompleteMultipartUploadResult";
  SetBody(c, 200, "application/xml",
          XmlDoc("<" + root + ">" + Element("Location", location) + Element("Bucket", c.bucket) +
                 Element("Key", c.key) + Element("ETag", meta->etag) + "</" + root + ">"));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

// Everything a request needs is set up before the first listener starts, because requests may
// arrive from that moment on. A failure at any step returns its error and no server.
cx_common::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  // The handlers capture this pointer. Moving the unique_ptr into the Server at the end does not
  // move the object, so the pointer stays good.
  Impl* p = impl.get();
  StoreOptions so;
  so.data_dir = p->options.data_dir;
  so.auto_create_buckets = p->options.auto_create_buckets;
  so.min_part_size = p->options.min_part_size;
  so.clock = p->options.clock;
  auto store = Store::Open(std::move(so));
  if (!store) return std::unexpected(store.error());
  p->store = std::move(*store);
  for (const auto& b : p->options.buckets) {
    if (auto r = p->store->CreateBucket(b); !r) {
      return cx_common::Fail("bucket \"" + b + "\": " + r.error().message);
    }
  }
  // Checked before listening, so a half-filled credential shows up as a start error and not later
  // as refused signatures.
  for (const auto& cred : p->options.credentials) {
    if (cred.secret_id.empty() || cred.secret_key.empty()) {
      return cx_common::Fail("a credential needs both a secret id and a secret key");
    }
  }
  {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%08x", static_cast<unsigned>(std::random_device{}()));
    p->id_prefix = prefix;
  }

  http::ServerOptions ho;
  ho.host = p->options.host;
  ho.port = p->options.port;
  // A connection holds its thread while idle between requests, and clients keep pools of idle
  // connections: the bound is generous so that a pooled client never waits for an accept.
  ho.max_connections = std::max(256, p->options.threads);
  ho.read_timeout = p->options.read_timeout;
  ho.idle_timeout = p->options.idle_timeout;
  auto handler = [p](const http::Request& req, http::Body& body, http::Response& res) {
    p->Handle(req, body, res, "");
    if (p->options.log_requests) {
      std::string path;
      size_t q = req.target.find('?');
      // The query is left out of the log line, and control bytes become '?', so a path with a line
      // break cannot start a line of its own.
      for (char ch : req.target.substr(0, q)) path.push_back(static_cast<unsigned char>(ch) < 0x20 ? '?' : ch);
      std::fprintf(stderr, "vabo-standin: %s %s %d\n", req.method.c_str(), path.c_str(), res.status);
    }
  };
  // Copied before `ho` is moved away, for the further listeners.
  const http::ServerOptions extra_options = ho;
  auto server = http::Server::Start(std::move(ho), std::move(handler));
  if (!server) return std::unexpected(server.error());
  p->http = std::move(*server);
  p->port = p->http->Port();
  for (const auto& name : p->options.listeners) {
    http::ServerOptions xo = extra_options;
    // Port 0 lets the system pick a free port. Endpoint(name) tells which one it was.
    xo.port = 0;
    auto x = http::Server::Start(std::move(xo), [p, name](const http::Request& req, http::Body& body,
                                                          http::Response& res) { p->Handle(req, body, res, name); });
    if (!x) return std::unexpected(x.error());
    p->extra.emplace_back(name, std::move(*x));
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

// Safe to call repeatedly. The lock is released before the listeners are stopped, because waiting
// handlers need it to wake up.
void Server::Stop() {
  if (!impl_) return;
  {
    std::lock_guard<std::mutex> lock(impl_->stop_mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->stopping = true;
  }
  // Has to come before the listeners are stopped: a stalled select answer loops until it sees the
  // flag.
  impl_->stop_cv.notify_all();
  if (impl_->http) impl_->http->Stop();
  for (auto& [name, x] : impl_->extra) x->Stop();
}

int Server::Port() const { return impl_->port; }
const std::string& Server::Host() const { return impl_->options.host; }
std::string Server::Endpoint() const {
  const std::string& h = impl_->options.host;
  bool v6 = h.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + h + "]" : h) + ":" + std::to_string(impl_->port);
}
// An unknown name gives an empty string, not the main listener's address.
std::string Server::Endpoint(const std::string& listener) const {
  for (const auto& [name, x] : impl_->extra) {
    if (name != listener) continue;
    const std::string& h = impl_->options.host;
    bool v6 = h.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + h + "]" : h) + ":" + std::to_string(x->Port());
  }
  return {};
}

// Returns a copy made under the lock, so the caller can go through it while requests go on.
std::vector<JournalEntry> Server::Journal() const {
  std::lock_guard<std::mutex> lock(impl_->journal_mu);
  return impl_->journal;
}

void Server::ClearJournal() {
  std::lock_guard<std::mutex> lock(impl_->journal_mu);
  impl_->journal.clear();
}

cx_common::Status Server::AddFault(FaultSpec fault) { return impl_->faults.Add(std::move(fault)); }
void Server::ClearFaults() { impl_->faults.Clear(); }
std::vector<FaultSpec> Server::PendingFaults() const { return impl_->faults.Pending(); }
size_t Server::UploadCount(const std::string& bucket) const { return impl_->store->UploadCount(bucket); }

std::vector<std::pair<std::string, std::string>> Server::Uploads(const std::string& bucket) const {
  std::vector<std::pair<std::string, std::string>> out;
  // Asks for the largest page an int can name, to get the uploads in one call. A store error, such
  // as for an unknown bucket, gives an empty list.
  auto page = impl_->store->ListUploads(bucket, "", "", "", std::numeric_limits<int>::max());
  if (page) {
    for (const auto& u : page->uploads) out.emplace_back(u.key, u.upload_id);
  }
  return out;
}
uint64_t Server::RequestCount() const { return impl_->requests.load(); }

std::map<std::string, Server::KeyWrites> Server::Writes(const std::string& bucket) const {
  std::lock_guard<std::mutex> lock(impl_->writes_mu);
  // Looks up instead of subscripting, so asking about a bucket without writes adds no entry for
  // it.
  auto it = impl_->writes.find(bucket);
  return it == impl_->writes.end() ? std::map<std::string, KeyWrites>{} : it->second;
}

// Walks the listing 1000 keys at a time, each page starting after the last key of the one before:
// 2500 objects take three pages. With no delimiter nothing is grouped away. On a store error it
// returns what it has gathered so far.
std::vector<Server::StoredObject> Server::Objects(const std::string& bucket) const {
  std::vector<StoredObject> all;
  std::string marker;
  for (;;) {
    auto page = impl_->store->List(bucket, "", marker, "", 1000);
    if (!page) return all;
    for (const ObjectMeta& m : page->contents) all.push_back({m.key, m.size, m.crc64});
    // An empty page ends the walk even if marked truncated, since there would be no last key to go
    // on from.
    if (!page->truncated || page->contents.empty()) return all;
    marker = page->contents.back().key;
  }
}

// ---- copy and append -----------------------------------------------------------------------

// The source is "<host>/<key>[?versionId=<id>]" with the key percent-encoded: the host names the
// bucket as a request's Host does, the key is decoded here.
bool Server::Impl::CopySource(Call& c, std::pair<ObjectMeta, std::shared_ptr<const Content>>* out) {
  std::string source = c.req.Get("x-vabo-copy-source");
  // The version is cut off here and judged separately by CopyVersion. Left in place it would
  // become part of the key.
  if (size_t q = source.find("?versionId="); q != std::string::npos) source.resize(q);
  const size_t slash = source.find('/');
  if (slash == std::string::npos || slash + 1 >= source.size()) {
    Fail(c, ServiceError{400, "InvalidArgument", "The copy source must be a host and a key."});
    return false;
  }
  // "src-125.x.y/a%2Fb" names the key "a/b" in the bucket "src-125". A host that names no bucket
  // falls back to the default one, as for the request itself.
  std::string bucket = BucketFromHost(source.substr(0, slash));
  if (bucket.empty()) bucket = options.default_bucket;
  const std::string key = PercentDecode(source.substr(slash + 1), false);
  auto got = store->GetObject(bucket, key);
  if (!got) {
    Fail(c, got.error());
    return false;
  }
  *out = std::move(*got);
  return true;
}

bool Server::Impl::Copies(const Call& c) const { return c.req.method == "PUT" && c.req.Has("x-vabo-copy-source"); }

// Finds and measures the source once and keeps it in the Call. It runs early when a fault is
// pending and otherwise from CopiedBytes. The version is not judged here.
bool Server::Impl::ReadCopySource(Call& c) {
  if (c.copy) return true;
  // Judged as the object it addresses: a copy onto a bucket is refused by the dispatch instead.
  if (!Address(c)) return false;
  if (c.key.empty()) return true;
  Call::CopyRange r;
  if (!CopySource(c, &r.source)) return false;
  const uint64_t size = r.source.second->Size();
  // The whole source, unless this is a part copy with a range. On a copy of a whole object the
  // range header is ignored.
  r.length = size;
  const bool part = FindParam(c.params, "partNumber") != nullptr || FindParam(c.params, "uploadId") != nullptr;
  if (part && c.req.Has("x-vabo-copy-source-range")) {
    uint64_t last = 0;
    if (!ParseCopyRange(c.req.Get("x-vabo-copy-source-range"), size, &r.first, &last)) {
      Fail(c, ServiceError{400, "InvalidArgument", "The x-vabo-copy-source-range is not a range of the source."});
      return false;
    }
    // Both ends are inclusive: 5 to 9 is 5 bytes.
    r.length = last - r.first + 1;
  }
  // One copy (or one part) makes at most the largest object a single upload may.
  if (r.length > options.max_object_size) {
    Fail(c, ServiceError{400, "InvalidRequest",
                         "The copy source is larger than the maximum allowable size for a copy source: " +
                             std::to_string(options.max_object_size)});
    return false;
  }
  c.copy = std::move(r);
  return true;
}

bool Server::Impl::CopyVersion(Call& c) {
  const std::string source = c.req.Get("x-vabo-copy-source");
  const size_t q = source.find("?versionId=");
  // 11 is the length of "?versionId=". The id is decoded before it is compared with "null".
  const std::string version = q == std::string::npos ? std::string() : PercentDecode(source.substr(q + 11), false);
  if (!version.empty() && version != "null") {
    Fail(c, ServiceError{404, "NoSuchVersion", "The specified version does not exist."});
    return false;
  }
  return true;
}

// The step shared by whole copies and part copies. It returns a filled writer that the caller
// commits, or null with the refusal set.
std::unique_ptr<Writer> Server::Impl::CopiedBytes(Call& c) {
  if (!ReadCopySource(c) || !CopyVersion(c)) return nullptr;
  const Content& content = *c.copy->source.second;
  const uint64_t first = c.copy->first, n = c.copy->length;
  // A range that the content reports as synthetic becomes a synthetic run again, described by
  // start and length, so its bytes need not be read and written one by one.
  if (const std::optional<uint64_t> start = content.SyntheticStart(first, n)) {
    auto w = store->NewSyntheticWriter(c.bucket, *start, n);
    if (!w) Fail(c, w.error());
    return w ? std::move(*w) : nullptr;
  }
  auto w = store->NewWriter(c.bucket, n);
  if (!w) {
    Fail(c, w.error());
    return nullptr;
  }
  // The result of Append is handed back to WriteTo, so a failed write and a failed read end in the
  // same refusal.
  if (!content.WriteTo(first, n, [&](const char* p, size_t k) { return (*w)->Append(p, k); })) {
    Fail(c, ServiceError{500, "InternalError", "The copy could not be read."});
    return nullptr;
  }
  return std::move(*w);
}

void Server::Impl::CopyObject(Call& c) {
  DrainBody(c, nullptr, 0);
  auto w = CopiedBytes(c);
  if (!w) return;
  const ObjectMeta& source = c.copy->source.first;
  // Only the directive "replaced", in any case, takes the metadata from this request. Otherwise
  // the copy inherits the source's, and header fields sent along are ignored.
  HeaderList headers = Lower(c.req.Get("x-vabo-metadata-directive")) == "replaced" ? UploadHeaders(c) : source.headers;
  // The source's MD5 goes with the bytes, so the store gets the digest they are expected to have.
  // A source without one passes none.
  auto meta = store->PutObject(c.bucket, c.key, std::move(w), std::move(headers),
                               source.md5.empty() ? std::nullopt : std::optional<std::string>(source.md5));
  if (!meta) return Fail(c, meta.error());
  NoteWrite(c, [](KeyWrites& kw) { ++kw.puts; });
  SetCrc(c, meta->crc64);
  SetBody(c, 200, "application/xml",
          XmlDoc("<CopyObjectResult>" + Element("ETag", meta->etag) + Element("LastModified", IsoTime(meta->modified)) +
                 Element("CRC64", std::to_string(meta->crc64)) + "</CopyObjectResult>"));
}

// Appends when the position equals the object's length (0 for a new object); the answer gives the
// next position and the lower-case hex MD5 of the appended bytes (the internal endpoints: SHA-1).
void Server::Impl::AppendObject(Call& c) {
  const std::string* position_text = FindParam(c.params, "position");
  int64_t position = 0;
  if (position_text == nullptr || !ParseInt(*position_text, 0, std::numeric_limits<int64_t>::max(), &position)) {
    DrainBody(c, nullptr, 0);
    return Fail(c, ServiceError{400, "InvalidArgument", "An append needs a non-negative position."});
  }
  std::string added;
  // The added data is held in memory, hence the bound of 64 MiB.
  if (!DrainBody(c, &added, kMaxXmlBody * 16)) {
    return Fail(c, ServiceError{400, "EntityTooLarge", "The appended data is too large or incomplete."});
  }
  std::string before;
  HeaderList headers = UploadHeaders(c);
  // An append rebuilds the object: the old bytes are read, the new ones put behind them, and the
  // result stored as one object. If the object cannot be fetched it counts as new, with length 0
  // and the request's headers; an existing one keeps its own.
  if (auto got = store->GetObject(c.bucket, c.key)) {
    before.resize(got->second->Size());
    if (!before.empty() && !got->second->ReadAt(0, before.data(), before.size())) {
      return Fail(c, ServiceError{500, "InternalError", "The object could not be read."});
    }
    headers = got->first.headers;
  }
  // With 10 bytes stored only position 10 is accepted. Position 0 gets a 409 whose header says 10,
  // so the client learns where to go on. For a new object only 0 fits.
  if (static_cast<uint64_t>(position) != before.size()) {
    c.res.Set("x-vabo-next-append-position", std::to_string(before.size()));
    return Fail(c, ServiceError{409, "PositionNotEqualToLength", "Position is not equal to the length of the object."});
  }
  auto w = store->NewWriter(c.bucket, before.size() + added.size());
  if (!w) return Fail(c, w.error());
  if (!(*w)->Append(before.data(), before.size()) || !(*w)->Append(added.data(), added.size())) {
    return Fail(c, ServiceError{500, "InternalError", "The object could not be written."});
  }
  auto meta = store->PutObject(c.bucket, c.key, std::move(*w), std::move(headers), std::nullopt);
  if (!meta) return Fail(c, meta.error());
  // An append counts as a put in Writes.
  NoteWrite(c, [](KeyWrites& kw) { ++kw.puts; });
  c.res.Set("ETag", meta->etag);
  c.res.Set("x-vabo-next-append-position", std::to_string(meta->size));
  // The digest of the added bytes alone, not of the whole object, which has its own checksum
  // field.
  c.res.Set("x-vabo-content-sha1", Hex(Internal() ? Sha1(added) : Md5(added)));
  SetCrc(c, meta->crc64);
  SetBody(c, 200, "", "");
}

// Gives back the origin, method and header names the client asked about. Without an origin or a
// method it is not a pre-flight, and the answer is 403. The object need not exist.
void Server::Impl::Preflight(Call& c) {
  DrainBody(c, nullptr, 0);
  const std::string origin = c.req.Get("Origin");
  const std::string method = c.req.Get("Access-Control-Request-Method");
  if (origin.empty() || method.empty()) {
    return Fail(c, ServiceError{403, "AccessForbidden", "CORSResponse: This CORS request is not allowed."});
  }
  c.res.Set("Access-Control-Allow-Origin", origin);
  c.res.Set("Access-Control-Allow-Methods", method);
  if (const std::string* asked = c.req.Find("Access-Control-Request-Headers"))
    c.res.Set("Access-Control-Allow-Headers", *asked);
  c.res.Set("Access-Control-Max-Age", "600");
  c.res.status = 200;
}

// Puts an object straight into the store for a test's set-up. No request is made, so the journal,
// the counters and the faults are not touched. On success it returns the ETag.
cx_common::Result<std::string> Server::PutObject(const std::string& bucket, const std::string& key,
                                                const std::string& bytes) {
  auto w = impl_->store->NewWriter(bucket, bytes.size());
  if (!w) return cx_common::Fail("put " + bucket + "/" + key + ": " + w.error().message);
  if (!(*w)->Append(bytes.data(), bytes.size())) return cx_common::Fail("put " + bucket + "/" + key + ": write failed");
  auto meta = impl_->store->PutObject(bucket, key, std::move(*w), {}, std::nullopt);
  if (!meta) return cx_common::Fail("put " + bucket + "/" + key + ": " + meta.error().message);
  return meta->etag;
}

cx_common::Result<std::string> Server::PutSynthetic(const std::string& bucket, const std::string& key, uint64_t size) {
  // A synthetic run starts at 0 and is described rather than passed in, so a test can have a very
  // large object without building its bytes. Size 0 uses an ordinary empty writer.
  auto w = size == 0 ? impl_->store->NewWriter(bucket, 0) : impl_->store->NewSyntheticWriter(bucket, 0, size);
  if (!w) return cx_common::Fail("put " + bucket + "/" + key + ": " + w.error().message);
  auto meta = impl_->store->PutObject(bucket, key, std::move(*w), {}, std::nullopt);
  if (!meta) return cx_common::Fail("put " + bucket + "/" + key + ": " + meta.error().message);
  return meta->etag;
}

std::optional<std::string> Server::ObjectBytes(const std::string& bucket, const std::string& key, uint64_t offset,
                                               uint64_t length) const {
  auto got = impl_->store->GetObject(bucket, key);
  if (!got) return std::nullopt;
  const Content& content = *got->second;
  // The order of the tests matters: once the offset is known to lie inside, the subtraction cannot
  // wrap, as offset + length could. Of 10 bytes, offset 8 allows a length of 2 but not 3. More
  // than 1 GiB is refused before anything is allocated.
  if (offset > content.Size() || length > content.Size() - offset || length > (1ULL << 30)) return std::nullopt;
  std::string bytes(length, '\0');
  if (!bytes.empty() && !content.ReadAt(offset, bytes.data(), bytes.size())) return std::nullopt;
  return bytes;
}

// Reads the whole object into memory, without the 1 GiB bound of the ranged form.
std::optional<std::string> Server::ObjectBytes(const std::string& bucket, const std::string& key) const {
  auto got = impl_->store->GetObject(bucket, key);
  if (!got) return std::nullopt;
  const Content& content = *got->second;
  std::string bytes(content.Size(), '\0');
  if (!bytes.empty() && !content.ReadAt(0, bytes.data(), bytes.size())) return std::nullopt;
  return bytes;
}

// ---- select ----------------------------------------------------------------------------------

void Server::Impl::Select(Call& c) {
  std::string doc;
  if (!DrainBody(c, &doc, kMaxXmlBody)) return RefuseBody(c);
  if (const std::string* given = c.req.Find("Content-MD5")) {
    std::string raw;
    // A digest that cannot be decoded and one that does not match get the same answer here, unlike
    // in a completion.
    if (!DecodeBase64(*given, &raw) || raw != Md5(doc)) {
      return Fail(c, ServiceError{400, "InvalidDigest", "The Content-MD5 you specified is not valid."});
    }
  }
  pugi::xml_document parsed;
  // A missing node in pugixml gives missing children, so the chain can be followed even if the
  // root is absent. Only the presence of Expression is tested; its text plays no part in the
  // answer.
  if (!parsed.load_buffer(doc.data(), doc.size()) || !parsed.child("SelectRequest").child("Expression")) {
    return Fail(c, ServiceError{400, "MalformedXML", "The select request is not a SelectRequest document."});
  }
  auto got = store->GetObject(c.bucket, c.key);
  if (!got) return Fail(c, got.error());
  std::string object(got->second->Size(), '\0');
  if (!object.empty() && !got->second->ReadAt(0, object.data(), object.size())) {
    return Fail(c, ServiceError{500, "InternalError", "The object could not be read."});
  }
  SelectScript script;
  {
    std::lock_guard<std::mutex> lock(select_mu);
    // Copied under the lock and used after it, so a SetSelect in the meantime affects later
    // requests and not this one.
    script = options.select;
  }
  auto stream = std::make_shared<const std::string>(BuildSelectStream(script, object));
  c.res.status = 200;
  if (!script.stall_at) {
    // Uses the response's own SetBody, so the stream's length follows the script and not a drop or
    // cut fault.
    if (!stream->empty()) c.res.SetBody(*stream, "application/octet-stream");
    return;
  }
  // The whole stream announced, its first bytes sent, then nothing until the server stops.
  const uint64_t stall = std::min<uint64_t>(*script.stall_at, stream->size());
  c.res.Set("Content-Type", "application/octet-stream");
  // Always more than is sent, so the client keeps waiting. A 100-byte stream stalled at 30
  // announces 100; stalled at 100 or later it announces 101.
  c.res.length = std::max<uint64_t>(stream->size(), stall + 1);
  // The stream is shared with the provider because it outlives this call. The first bytes go out
  // at once.
  c.res.provider = [this, stream, stall](uint64_t, uint64_t, const http::WriteFn& write) {
    if (stall > 0 && !write(stream->data(), stall)) return false;
    // Waits a minute at a time until WaitDelay reports the stop. This holds the thread that runs
    // the provider for as long as the server lives.
    while (WaitDelay(60000)) {
    }
    return false;
  };
}

// Takes effect for requests that have not yet copied the script; a stream already built is not
// changed.
void Server::SetSelect(SelectScript script) {
  std::lock_guard<std::mutex> lock(impl_->select_mu);
  impl_->options.select = std::move(script);
}

}  // namespace testing_vabo
