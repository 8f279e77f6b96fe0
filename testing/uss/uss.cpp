/*
 * Serves a storage API over HTTP, together with the purge, media-processing and sync APIs that
 * clients reach under other host names. Serve picks the handler by Host header, or by a multipart
 * body for form uploads, and the rest goes through signature check, recording and scripted faults
 * before the store is touched. Each handler authenticates before it records anything, and purge,
 * process, sync and form calls may then be answered by a queued canned reply instead of the real
 * one. Objects live in the store; uploads, folders, tasks and records are shared between request
 * threads and the test's own calls under mu_. Helpers that take mu_ themselves must be called
 * without it held.
 */
#include "testing/uss/uss.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "framework/cx_common/json.h"
#include "testing/vabo/wire.h"

namespace testing_uss {

namespace {

// These go into the "code" field of the JSON error, next to the HTTP status. kBadSign covers more
// than bad signatures: unknown operators, date offsets, body digest mismatches and policy refusals
// use it as well.
constexpr int kBadSign = 40100005;
constexpr int kNotFound = 40400001;
constexpr int kBadRequest = 40000001;

// Gives 32 lower-case hex digits, high nibble first, so a byte of value 10 becomes "0a".
// Comparisons elsewhere are exact, so the letter case matters.
std::string Md5Hex(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
  static const char* const kHex = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 15];
  }
  return hex;
}

// The bucket and the path below it of a raw request path ("/bkt/a%20b/" -> "bkt", "a b/").
std::pair<std::string, std::string> Split(const std::string& target) {
  // The query is cut off before decoding, so an encoded question mark inside a key stays part of
  // the key.
  std::string path = testing_vabo::PercentDecode(target.substr(0, target.find('?')), false);
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  const size_t slash = path.find('/');
  // A path without a further slash names the bucket alone, and the empty key makes Serve treat it
  // as the root folder.
  if (slash == std::string::npos) return {path, ""};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// The first field of that name, in any letter case (the request's header map compares names so).
std::string Header(const httplib::Request& req, const char* name) { return req.get_header_value(name); }

// Builds the paging token from the last name on a page; NameOfIter reverses it. The name "a" gives
// "it-YQ==". Base64 keeps arbitrary name bytes usable in a header.
std::string IterOf(const std::string& name) {
  unsigned char b64[4096] = {};
  // 3000 bytes encode to 4000 characters plus a terminator, which fits the 4096-byte buffer.
  // Raising one limit means raising the other.
  const std::string n = name.substr(0, 3000);
  EVP_EncodeBlock(b64, reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()));
  return "it-" + std::string(reinterpret_cast<const char*>(b64));
}

// Returns nothing for a length that is not a multiple of four or for characters outside the
// alphabet. An empty input decodes to an empty string, which is not a failure.
std::optional<std::string> Base64Decoded(const std::string& b) {
  if (b.size() % 4 != 0) return std::nullopt;
  std::string out(b.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(b.data()),
                                static_cast<int>(b.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  // EVP_DecodeBlock counts padding as zero bytes. "YQ==" reports three bytes, and dropping one for
  // each of the two "=" signs leaves the single byte "a".
  size_t pad = 0;
  for (size_t i = b.size(); i > 0 && b[i - 1] == '='; --i) ++pad;
  out.resize(out.size() - pad);
  return out;
}

std::optional<std::string> NameOfIter(const std::string& iter) {
  if (!iter.starts_with("it-")) return std::nullopt;
  return Base64Decoded(iter.substr(3));
}

// A repeated name keeps its last value. The map also sorts by name, and ExpectedProcessDigest
// depends on that order.
std::map<std::string, std::string> Fields(std::string_view raw) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : testing_vabo::ParseQuery(raw)) out[k] = v;
  return out;
}

// Empty pieces are kept: "a,,b" gives three entries, a trailing separator adds an empty last one,
// and empty text gives one empty entry. The "<=" in the loop is what produces the final empty
// piece.
std::vector<std::string> SplitOn(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find(sep, pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Tells the two processing schemes apart. An MD5 digest is 32 hex digits, whereas a Base64
// HMAC-SHA1 is 28 characters long and can never match.
bool IsLowerHex32(const std::string& s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The name passed in must already be lower case, since only the stored names are lowered. An
// absent header and an empty one both come back as "".
std::string HeaderOf(const testing_bucketpeer::Object& o, const std::string& lowerName) {
  for (const auto& [k, v] : o.headers)
    if (testing_bucketpeer::Lowered(k) == lowerName) return v;
  return "";
}

}  // namespace

// Empty parts vanish together with their separator, so GET, "/b/k", a date D and no digest sign
// "GET&/b/k&D". The HMAC key is the hex MD5 of the password, not the password itself.
std::string SignedParts(const std::string& password, const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!text.empty()) text += "&";
    text += p;
  }
  return testing_bucketpeer::HmacSha1Base64(Md5Hex(password), text);
}

std::string ExpectedSignature(const std::string& password, const std::string& method, const std::string& uri,
                              const std::string& date, const std::string& contentMD5) {
  return SignedParts(password, {method, uri, date, contentMD5});
}

// Unlike SignedParts this is a plain MD5 with fixed positions: an empty date would still leave its
// separators in the text.
std::string ExpectedPurgeDigest(const std::string& password, const std::string& bucket, const std::string& list,
                                const std::string& date) {
  return Md5Hex(list + "&" + bucket + "&" + date + "&" + Md5Hex(password));
}

// Names and values are joined without separators in name order. Fields a=1 and b=2 for operator
// "op" give "opa1b2", followed by the hex MD5 of the password, and the whole is hashed again.
std::string ExpectedProcessDigest(const std::string& op, const std::string& password,
                                  const std::map<std::string, std::string>& fields) {
  std::string text = op;
  for (const auto& [k, v] : fields) text += k + v;
  return Md5Hex(text + Md5Hex(password));
}

// The callback holds this, so requests may reach the members as soon as the peer exists; the
// options are therefore moved in beforehand.
Server::Server(Options options) : options_(std::move(options)) {
  http_ = std::make_unique<testing_bucketpeer::HttpPeer>(
      [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); });
}

// The flag has to be set before the peer goes. A stalled download started in Get loops until it
// sees the flag, so in the other order its handler would have no way to finish.
Server::~Server() {
  stopping_ = true;
  http_.reset();
}

std::vector<Recorded> Server::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Takes no lock on mu_, which is why handlers may call it while they hold the mutex.
void Server::Fail(httplib::Response& res, int status, int code, const std::string& message) {
  res.status = status;
  nlohmann::json j = {{"msg", message}, {"code", code}, {"id", "req-" + std::to_string(++ids_)}};
  res.set_content(j.dump(), "application/json");
}

// Returns the reason for refusal, or nothing when the request is good. Serve and Sync compare the
// text of the body digest reason to choose status 400 over 401, so that wording must change in all
// three places together.
std::optional<std::string> Server::Check(const httplib::Request& req) const {
  const std::string auth = Header(req, "Authorization");
  // The scheme word is accepted in any letter case here. The length test comes first so that a
  // short header counts as missing authorization.
  if (auth.size() < 6 || testing_bucketpeer::Lowered(auth.substr(0, 6)) != "upyun ") return "need authorization";
  const std::string rest = auth.substr(6);
  const size_t colon = rest.find(':');
  if (colon == std::string::npos) return "invalid authorization";
  auto pw = options_.operators.find(rest.substr(0, colon));
  if (pw == options_.operators.end()) return "operator not exists";
  const std::string date = Header(req, "Date");
  auto skew = testing_bucketpeer::SecondsFromNow(date);
  if (!skew || *skew > options_.clockSkewSeconds || -*skew > options_.clockSkewSeconds) return "date offset error";
  const std::string md5 = Header(req, "Content-MD5");
  // The signature covers the raw target as received, still percent-encoded and with its query, so
  // a client must sign exactly the bytes it sends.
  if (ExpectedSignature(pw->second, req.method, req.target, date, md5) != rest.substr(colon + 1)) {
    return "signature error";
  }
  // The digest is compared with the body only for PUT and POST. For other methods the header
  // merely takes part in the signature.
  if (!md5.empty() && (req.method == "PUT" || req.method == "POST") && Md5Hex(req.body) != md5) {
    return "Content-MD5 does not match the body";
  }
  return std::nullopt;
}

// Header names are stored in lower case so tests can look them up directly; of several headers
// with one name, the last one visited remains. Callers invoke this after their credential check,
// so refused requests leave no record.
void Server::Record(const httplib::Request& req) {
  Recorded r{req.method, req.target, {}};
  for (const auto& [k, v] : req.headers) r.headers[testing_bucketpeer::Lowered(k)] = v;
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(r));
}

void Server::Serve(const httplib::Request& req, httplib::Response& res) {
  const std::string host = Header(req, "Host");
  // These hosts are split off before Check because purge and processing accept other authorization
  // layouts, and form uploads carry their credentials inside the body.
  if (host == kPurgeHost) return Purge(req, res);
  if (host == kProcessHost) return Process(req, res);
  if (host == kSyncProcessHost) return Sync(req, res);
  if (req.method == "POST" && req.is_multipart_form_data()) return Form(req, res);
  if (auto refused = Check(req)) {
    Fail(res, *refused == "Content-MD5 does not match the body" ? 400 : 401, kBadSign, *refused);
    return;
  }
  Record(req);
  // Faults are taken after recording, so a request that meets an injected failure still shows up
  // in Requests.
  if (auto fault = faults_.Take(req.method, req.target)) {
    if (fault->status / 100 == 3) res.set_header("Location", "http://127.0.0.1:1/elsewhere");
    int code = 0;
    try {
      code = std::stoi(fault->code);
    } catch (const std::exception&) {
      // A fault named in words carries no number.
    }
    Fail(res, fault->status, code, fault->message);
    return;
  }
  const auto [bucket, key] = Split(req.target);
  if (!store_.HasBucket(bucket)) {
    Fail(res, 404, kNotFound, "bucket not found");
    return;
  }
  const bool dir = key.empty() || key.back() == '/';
  if (req.method == "GET" && req.has_param("usage")) {
    res.set_content(std::to_string(usage_.load()), "text/plain");
    return;
  }
  // The usage query and both multipart queries must be tested before the general GET below. With
  // an empty key they would otherwise be taken for a folder listing.
  if (req.method == "GET" && Header(req, "X-Upyun-List-Type") == "multi") {
    nlohmann::json files = nlohmann::json::array();
    std::lock_guard lock(mu_);
    for (const auto& [id, u] : uploads_) files.push_back({{"key", u.key}, {"uuid", id}, {"completed", false}, {"created_at", 1}});
    res.set_content(nlohmann::json{{"files", files}}.dump(), "application/json");
    return;
  }
  if (req.method == "GET" && !Header(req, "X-Upyun-Multi-Uuid").empty()) {
    std::lock_guard lock(mu_);
    auto u = uploads_.find(Header(req, "X-Upyun-Multi-Uuid"));
    if (u == uploads_.end()) return Fail(res, 404, kNotFound, "upload not found");
    nlohmann::json parts = nlohmann::json::array();
    for (const auto& [id, data] : u->second.parts) parts.push_back({{"etag", Md5Hex(data)}, {"size", data.size()}, {"id", id}});
    res.set_content(nlohmann::json{{"parts", parts}}.dump(), "application/json");
    return;
  }
  // A GET for a key that does not exist is also tried as a folder. List then returns the entries
  // if something lies below that name, or a 404 if nothing does.
  if (req.method == "GET" && (Header(req, "x-upyun-folder") == "true" || dir || !store_.Get(bucket, key))) {
    std::string d = key;
    while (!d.empty() && d.back() == '/') d.pop_back();
    List(req, bucket, d, res);
    return;
  }
  if (req.method == "GET") return Get(req, bucket, key, res);
  if (req.method == "HEAD") return Head(bucket, key, res);
  if (req.method == "PUT") return Put(req, bucket, key, res);
  if (req.method == "DELETE") {
    if (!store_.Delete(bucket, key)) return Fail(res, 404, kNotFound, "file or directory not found");
    return;
  }
  if (req.method == "POST" && Header(req, "folder") == "true") {
    std::string d = key;
    while (!d.empty() && d.back() == '/') d.pop_back();
    // Folders are stored without trailing slashes, the same form in which List receives its
    // directory, so the two can be compared directly.
    std::lock_guard lock(mu_);
    folders_[bucket].push_back(d);
    return;
  }
  if (req.method == "PATCH" && req.has_param("metadata")) {
    auto o = store_.Get(bucket, key);
    if (!o) return Fail(res, 404, kNotFound, "file or directory not found");
    const std::string op = req.get_param_value("metadata");
    // "replace" first drops all existing metadata, "delete" removes just the names sent, and other
    // values merge. With a=1 and b=2 stored and a=9 sent, replace leaves a=9, a merge leaves a=9
    // and b=2, and delete leaves b=2.
    if (op == "replace") std::erase_if(o->headers, [](const auto& h) { return testing_bucketpeer::Lowered(h.first).starts_with("x-upyun-meta-"); });
    for (const auto& [k, v] : req.headers) {
      const std::string lower = testing_bucketpeer::Lowered(k);
      if (!lower.starts_with("x-upyun-meta-")) continue;
      // The old value is removed in any letter case before the new one is added, so a name never
      // ends up twice in the headers.
      std::erase_if(o->headers, [&](const auto& h) { return testing_bucketpeer::Lowered(h.first) == lower; });
      if (op != "delete") o->headers.emplace_back(lower, v);
    }
    // The edits were made on the fetched object and take effect only once it is put back.
    store_.Put(bucket, key, std::move(*o));
    return;
  }
  Fail(res, 400, kBadRequest, "unsupported request");
}

// Merges three sources into one sorted map: objects directly below the directory, folders implied
// by deeper keys, and folders created explicitly. Paging is then done on that merged map, not by
// the store.
void Server::List(const httplib::Request& req, const std::string& bucket, const std::string& dir,
                  httplib::Response& res) {
  testing_bucketpeer::ListQuery q;
  // The trailing slash keeps siblings out: listing "a" must not pick up "ab/c".
  q.prefix = dir.empty() ? "" : dir + "/";
  q.delimiter = "/";
  // High enough that the store hands over the whole level at once, since its own paging knows
  // nothing of explicitly created folders.
  q.maxKeys = 1 << 30;
  const testing_bucketpeer::ListPage all = store_.List(bucket, q);
  struct Entry {
    bool folder = false;
    int64_t length = 0;
    int64_t mtime = 0;
  };
  std::map<std::string, Entry> entries;  // byte order of names
  for (const auto& [k, o] : all.objects) entries[k.substr(q.prefix.size())] = {false, static_cast<int64_t>(o.data.size()), o.mtime};
  for (const auto& p : all.commonPrefixes) {
    std::string name = p.substr(q.prefix.size());
    // A common prefix ends in the delimiter. With prefix "a/", the entry "a/b/" is cut to "b/" and
    // then to "b".
    name.pop_back();
    entries[name] = {true, 0, 0};
  }
  bool known = dir.empty() || !entries.empty();
  {
    // The index operator below adds an empty list for a bucket seen for the first time, so even
    // this lookup is a write and needs the lock.
    std::lock_guard lock(mu_);
    for (const std::string& f : folders_[bucket]) {
      if (f == dir) known = true;
      const size_t slash = f.rfind('/');
      const std::string parent = slash == std::string::npos ? "" : f.substr(0, slash);
      // A folder "a/b" has parent "a" and is listed there as "b". try_emplace leaves an entry
      // already derived from the store untouched.
      if (parent == dir && !f.empty()) entries.try_emplace(f.substr(parent.empty() ? 0 : slash + 1), Entry{true, 0, 0});
    }
  }
  // An empty folder counts as known if it was created explicitly, and the bucket root is known in
  // any case; other names without entries are a 404.
  if (!known) return Fail(res, 404, kNotFound, "file or directory not found");
  int64_t limit = 100;
  if (const std::string l = Header(req, "x-list-limit"); !l.empty()) {
    char* end = nullptr;
    limit = std::strtoll(l.c_str(), &end, 10);
    if (*end != '\0' || limit < 1 || limit > 10000) return Fail(res, 400, kBadRequest, "x-list-limit is invalid");
  }
  const std::string iter = Header(req, "x-list-iter");
  auto it = entries.begin();
  if (!iter.empty()) {
    if (iter == kEndIter) {
      it = entries.end();
    } else {
      auto after = NameOfIter(iter);
      if (!after) return Fail(res, 400, kBadRequest, "x-list-iter is invalid");
      // Continues strictly after the last name handed out, so paging still works if that name has
      // been deleted in the meantime.
      it = entries.upper_bound(*after);
    }
  }
  const bool desc = Header(req, "x-list-order") == "desc";
  std::vector<std::pair<std::string, Entry>> ordered(it, entries.end());
  if (desc) {
    ordered.assign(entries.begin(), entries.end());
    std::reverse(ordered.begin(), ordered.end());
  }
  nlohmann::json files = nlohmann::json::array();
  std::string last;
  size_t n = 0;
  for (; n < ordered.size() && static_cast<int64_t>(n) < limit; ++n) {
    const auto& [name, e] = ordered[n];
    files.push_back({{"name", name}, {"type", e.folder ? "folder" : "application/octet-stream"}, {"length", e.length},
                     {"last_modified", e.mtime}});
    last = name;
  }
  std::string next;
  // With five names and a limit of two, pages hold 2, 2 and 1. The third normally carries the end
  // token. Under endOnEmptyPage it carries an ordinary token instead, and the client meets the end
  // only on a fourth, empty page, where n is 0.
  if (n < ordered.size()) {
    next = IterOf(last);
  } else if (options_.endOnEmptyPage && n > 0) {
    next = IterOf(last);
  } else {
    next = kEndIter;
  }
  // The token is sent both as a header and in the body, and the two have to agree.
  res.set_header("x-upyun-list-iter", next);
  res.set_content(nlohmann::json{{"files", files}, {"iter", next}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json");
}

// Answers a missing object with a bare status, since a HEAD reply has no body to hold the JSON
// error.
void Server::Head(const std::string& bucket, const std::string& key, httplib::Response& res) {
  auto o = store_.Get(bucket, key);
  if (!o) {
    res.status = 404;
    return;
  }
  for (const auto& [k, v] : o->headers) res.set_header(k, v);
  res.set_header("x-upyun-file-type", "file");
  res.set_header("x-upyun-file-size", std::to_string(o->data.size()));
  res.set_header("x-upyun-file-date", std::to_string(o->mtime));
  // A Content-MD5 stored with the object takes precedence over the computed one, which lets a test
  // serve a digest that differs from the data.
  if (HeaderOf(*o, "content-md5").empty()) res.set_header("Content-MD5", Md5Hex(o->data));
}

void Server::Get(const httplib::Request& req, const std::string& bucket, const std::string& key,
                 httplib::Response& res) {
  auto o = store_.Get(bucket, key);
  if (!o) return Fail(res, 404, kNotFound, "file or directory not found");
  // A negative setting turns stalling off; 0 stalls before the first byte. For a ten-byte object
  // and a setting of 4, ten bytes are announced, four are sent, and then the connection hangs.
  if (options_.stallAfterBytes >= 0) {
    const std::string head = o->data.substr(0, static_cast<size_t>(options_.stallAfterBytes));
    res.set_content_provider(o->data.size(), "application/octet-stream",
                             [this, head](size_t offset, size_t, httplib::DataSink& sink) {
                               // The offset counts what has already gone out, so the head is sent
                               // first and later calls fall through to the wait.
                               if (offset < head.size()) return sink.write(head.data() + offset, head.size() - offset);
                               // Holds the connection without a byte until the stand-in stops.
                               while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                               return false;
                             });
    return;
  }
  testing_bucketpeer::AnswerObject(req, *o, res);
  if (HeaderOf(*o, "content-md5").empty()) res.set_header("Content-Md5", Md5Hex(o->data));
}

// One method covers multipart stages, server-side move or copy, and plain uploads, chosen by
// header in that order. A request naming a stage never reaches the copy or plain branches.
void Server::Put(const httplib::Request& req, const std::string& bucket, const std::string& key,
                 httplib::Response& res) {
  const std::string stage = Header(req, "X-Upyun-Multi-Stage");
  // Held for the whole call, because uploads and failure counters are looked up and changed in
  // several steps. Nothing below may lock mu_ again.
  std::lock_guard lock(mu_);
  if (stage == "initiate") {
    const std::string id = "uuid-" + std::to_string(++ids_);
    Upload u{bucket, key, {}, {}};
    // The content type is announced when the upload starts and kept with it, to be attached to the
    // object on completion.
    if (const std::string t = Header(req, "X-Upyun-Multi-Type"); !t.empty()) u.headers.emplace_back("Content-Type", t);
    uploads_[id] = std::move(u);
    res.set_header("X-Upyun-Multi-Uuid", id);
    return;
  }
  if (stage == "upload" || stage == "complete") {
    auto u = uploads_.find(Header(req, "X-Upyun-Multi-Uuid"));
    if (u == uploads_.end()) return Fail(res, 404, kNotFound, "upload not found");
    if (stage == "upload") {
      const int id = std::atoi(Header(req, "X-Upyun-Part-Id").c_str());
      // Each refusal uses up one count. After FailPart(2, 1), the first try of part 2 gets a 503
      // and the second is stored.
      if (auto f = failParts_.find(id); f != failParts_.end() && f->second > 0) {
        --f->second;
        return Fail(res, 503, 50300001, "part upload refused");
      }
      // Sending the same part id again replaces the earlier data, so a retried part is not counted
      // twice.
      u->second.parts[id] = req.body;
      return;
    }
    std::string data;
    // Parts are joined as the container keyed by part id yields them, not in order of arrival.
    for (const auto& [id, part] : u->second.parts) data += part;
    // A digest mismatch returns before the erase, so the upload and its parts survive and
    // completion can be tried again.
    if (const std::string want = Header(req, "X-Upyun-Multi-Md5"); !want.empty() && want != Md5Hex(data)) {
      return Fail(res, 400, kBadRequest, "md5 does not match");
    }
    store_.Put(bucket, u->second.key, {data, std::time(nullptr), "", "", u->second.headers});
    // Comes after the store call, which still reads the key and headers through this iterator.
    uploads_.erase(u);
    return;
  }
  for (const char* op : {"X-Upyun-Move-Source", "X-Upyun-Copy-Source"}) {
    const std::string src = Header(req, op);
    if (src.empty()) continue;
    const auto [sb, sk] = Split(src);
    auto o = store_.Get(sb, sk);
    if (!o) return Fail(res, 404, kNotFound, "source not found");
    // The whole object is stored under the new name, so its headers travel with the data. For a
    // move, the source is deleted only after the copy exists.
    store_.Put(bucket, key, *o);
    if (std::string_view(op) == "X-Upyun-Move-Source") (void)store_.Delete(sb, sk);  // gone or not, it moved
    return;
  }
  testing_bucketpeer::Object o{req.body, std::time(nullptr)};
  for (const auto& [k, v] : req.headers) {
    const std::string lower = testing_bucketpeer::Lowered(k);
    // Only the content type and user metadata are kept from a plain upload; transport headers such
    // as Date or Authorization must not come back on a later GET.
    if (lower == "content-type" || lower.starts_with("x-upyun-meta-")) o.headers.emplace_back(k, v);
  }
  store_.Put(bucket, key, std::move(o));
}

// Queues a reply for one future call. Replies for the same API are used in the order they were
// added, and those for other APIs do not block them.
void Server::Answer(Canned canned) {
  std::lock_guard lock(mu_);
  canned_.push_back(std::move(canned));
}

// Returns a copy made under the lock, so a test can examine it while requests are still arriving.
// The accessors below work the same way.
std::vector<FormRecord> Server::Forms() const {
  std::lock_guard lock(mu_);
  return forms_;
}

std::vector<std::string> Server::Purged() const {
  std::lock_guard lock(mu_);
  return purged_;
}

std::vector<TaskRecord> Server::Tasks() const {
  std::lock_guard lock(mu_);
  return tasks_;
}

std::vector<SyncRecord> Server::SyncTasks() const {
  std::lock_guard lock(mu_);
  return sync_;
}

// A value of 100 is what makes a result query report status 200 for the task; anything else
// reports 102. An id not created by a request is accepted and becomes known.
void Server::SetProgress(const std::string& taskId, int progress) {
  std::lock_guard lock(mu_);
  progress_[taskId] = progress;
}

// Sets the number of refusals still to come, replacing what was left of an earlier setting; 0 ends
// them.
void Server::FailPart(int partId, int times) {
  std::lock_guard lock(mu_);
  failParts_[partId] = times;
}

// Returns false, with the response untouched, when nothing is queued for this API. It locks mu_
// itself, so callers must not hold it. The reply is taken out of the queue and therefore serves
// one call.
bool Server::AnswerCanned(Api api, httplib::Response& res) {
  Canned c;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(canned_.begin(), canned_.end(), [api](const Canned& x) { return x.api == api; });
    if (it == canned_.end()) return false;
    c = std::move(*it);
    canned_.erase(it);
  }
  res.status = c.status;
  // An announced length above the body size simulates a cut transfer: for 100 announced and 40
  // present, the 40 bytes are sent and the provider then gives up. Otherwise the body goes out
  // whole.
  if (c.announcedLength > static_cast<int64_t>(c.body.size())) {
    res.set_content_provider(static_cast<size_t>(c.announcedLength), "application/json",
                             [body = c.body](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset < body.size()) return sink.write(body.data() + offset, body.size() - offset);
                               return false;  // the connection closes short of the announced length
                             });
  } else {
    res.set_content(c.body, "application/json");
  }
  return true;
}

// The form carries its own credentials: the policy names the bucket, the key and the expiry, and
// the "authorization" (or older "signature") field signs the policy.
void Server::Form(const httplib::Request& req, httplib::Response& res) {
  const auto [bucket, rest] = Split(req.target);
  // Forms are posted to the bucket itself; the object's key comes from the policy, so a path below
  // the bucket is refused.
  if (!rest.empty() || !store_.HasBucket(bucket)) return Fail(res, 404, kNotFound, "bucket not found");
  if (!req.has_file("policy") || !req.has_file("file")) return Fail(res, 400, kBadRequest, "need policy and file");
  const std::string policy = req.get_file_value("policy").content;
  auto decoded = Base64Decoded(policy);
  if (!decoded) return Fail(res, 400, kBadRequest, "policy is no base64");
  nlohmann::json p;
  try {
    p = nlohmann::json::parse(*decoded);
  } catch (const std::exception&) {
    return Fail(res, 400, kBadRequest, "policy is no json");
  }
  if (!p.is_object() || p.value("bucket", std::string()) != bucket) return Fail(res, 403, kBadSign, "policy bucket mismatch");
  // Missing and non-string policy fields both read as "", which SignedParts then leaves out of the
  // signed text.
  auto text = [&](const char* name) { return p.contains(name) && p[name].is_string() ? p[name].get<std::string>() : std::string(); };
  FormRecord record{p, req.get_file_value("file").filename, ""};
  if (req.has_file("authorization")) {
    record.signatureField = "authorization";
    const std::string auth = req.get_file_value("authorization").content;
    const size_t colon = auth.find(':');
    if (!auth.starts_with("UpYun ") || colon == std::string::npos) return Fail(res, 401, kBadSign, "invalid authorization");
    // Takes the operator between the scheme and the colon: in "UpYun op:sig" the colon is at 8, so
    // two characters from position 6 give "op".
    auto pw = options_.operators.find(auth.substr(6, colon - 6));
    if (pw == options_.operators.end()) return Fail(res, 401, kBadSign, "operator not exists");
    // The policy is signed in its Base64 form as sent, not as decoded. The date and digest come
    // from inside the policy rather than from headers.
    if (SignedParts(pw->second, {"POST", "/" + bucket, text("date"), policy, text("content-md5")}) != auth.substr(colon + 1)) {
      return Fail(res, 401, kBadSign, "signature error");
    }
  } else if (req.has_file("signature")) {
    record.signatureField = "signature";
    auto secret = options_.formSecrets.find(bucket);
    // The older scheme uses a secret per bucket instead of an operator's password, and a plain MD5
    // over the policy and that secret.
    if (secret == options_.formSecrets.end() || Md5Hex(policy + "&" + secret->second) != req.get_file_value("signature").content) {
      return Fail(res, 401, kBadSign, "signature error");
    }
  } else {
    return Fail(res, 401, kBadSign, "need authorization");
  }
  const int64_t now = std::time(nullptr);
  // The expiration is optional, but if present it must be an integer no earlier than the current
  // second.
  if (p.contains("expiration") && (!p["expiration"].is_number_integer() || p["expiration"].get<int64_t>() < now)) {
    return Fail(res, 403, kBadSign, "policy expired");
  }
  std::string key = text("save-key");
  while (!key.empty() && key.front() == '/') key.erase(0, 1);
  if (key.empty()) return Fail(res, 400, kBadRequest, "need save-key");
  const std::string content = req.get_file_value("file").content;
  {
    // Recorded before a canned reply is considered, so a test sees the form even when the answer
    // is scripted. In that case nothing is stored. The block ends the lock before AnswerCanned
    // takes it.
    std::lock_guard lock(mu_);
    forms_.push_back(record);
  }
  if (AnswerCanned(Api::kForm, res)) return;
  store_.Put(bucket, key, {content, now});
  nlohmann::json ids = nlohmann::json::array();
  if (p.contains("apps") && p["apps"].is_array()) {
    // Gives one task id for each entry in "apps". The ids are only reported; no task is entered
    // for a later status query.
    for (size_t i = 0; i < p["apps"].size(); ++i) ids.push_back("form-task-" + std::to_string(++ids_));
  }
  nlohmann::json answer = {{"code", 200}, {"message", "ok"}, {"url", "/" + key}, {"time", now},
                           {"sign", Md5Hex(content)}, {"task_ids", ids}};
  res.set_content(answer.dump(), "application/json");
}

void Server::Purge(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST" || req.path != "/purge/") return Fail(res, 404, kNotFound, "not found");
  if (!Header(req, "Content-Type").starts_with("application/x-www-form-urlencoded")) {
    return Fail(res, 400, kBadRequest, "need a form body");
  }
  // "UpYun <bucket>:<operator>:<digest>"
  const std::string auth = Header(req, "Authorization");
  if (!auth.starts_with("UpYun ")) return Fail(res, 401, kBadSign, "need authorization");
  const std::string rest = auth.substr(6);
  const size_t c1 = rest.find(':');
  // Without a first colon the missing position is passed on, so the single test below catches both
  // a header with no colon and one with just one.
  const size_t c2 = c1 == std::string::npos ? c1 : rest.find(':', c1 + 1);
  if (c2 == std::string::npos) return Fail(res, 401, kBadSign, "invalid authorization");
  const std::string bucket = rest.substr(0, c1);
  // For "b:op:digest" the colons are at 1 and 4, so two characters from position 2 give "op".
  auto pw = options_.operators.find(rest.substr(c1 + 1, c2 - c1 - 1));
  if (!store_.HasBucket(bucket) || pw == options_.operators.end()) return Fail(res, 401, kBadSign, "operator not exists");
  const std::string date = Header(req, "Date");
  auto skew = testing_bucketpeer::SecondsFromNow(date);
  if (!skew || *skew > options_.clockSkewSeconds || -*skew > options_.clockSkewSeconds) {
    return Fail(res, 401, kBadSign, "date offset error");
  }
  const auto fields = Fields(req.body);
  auto list = fields.find("purge");
  if (list == fields.end() || list->second.empty()) return Fail(res, 400, kBadRequest, "need purge");
  // The digest is computed over the decoded list, newlines included, and over the Date header
  // checked above.
  if (ExpectedPurgeDigest(pw->second, bucket, list->second, date) != rest.substr(c2 + 1)) {
    return Fail(res, 401, kBadSign, "signature error");
  }
  Record(req);
  if (AnswerCanned(Api::kPurge, res)) return;
  nlohmann::json invalid = nlohmann::json::array();
  std::vector<std::string> taken;
  for (const std::string& url : SplitOn(list->second, '\n')) {
    std::string hostOf;
    if (const size_t scheme = url.find("://"); scheme != std::string::npos) {
      hostOf = url.substr(scheme + 3, url.find('/', scheme + 3) - scheme - 3);
    }
    // A line without "://" has an empty host and is reported as invalid unless that is listed.
    // Rejected URLs do not fail the request: the others are still purged, and the rejected ones
    // are returned to the client.
    if (std::find(options_.purgeDomains.begin(), options_.purgeDomains.end(), hostOf) == options_.purgeDomains.end()) {
      invalid.push_back(url);
    } else {
      taken.push_back(url);
    }
  }
  {
    std::lock_guard lock(mu_);
    purged_.insert(purged_.end(), taken.begin(), taken.end());
  }
  res.set_content(nlohmann::json{{"invalid_domain_of_url", invalid}}.dump(), "application/json");
}

void Server::Process(const httplib::Request& req, httplib::Response& res) {
  const size_t q = req.target.find('?');
  // A GET carries its fields in the query and other methods in the body. The older digest and the
  // handlers below both work on this one decoded map.
  const auto fields = Fields(req.method == "GET" ? (q == std::string::npos ? "" : req.target.substr(q + 1)) : req.body);
  const std::string auth = Header(req, "Authorization");
  const size_t colon = auth.find(':');
  // The shape of the credential selects the scheme. Anything that is not 32 lower-case hex digits
  // goes through the common signature check instead.
  if (auth.starts_with("UpYun ") && colon != std::string::npos && IsLowerHex32(auth.substr(colon + 1))) {
    // The older scheme: an MD5 over the fields themselves.
    const std::string op = auth.substr(6, colon - 6);
    auto pw = options_.operators.find(op);
    if (pw == options_.operators.end()) return Fail(res, 401, kBadSign, "operator not exists");
    if (ExpectedProcessDigest(op, pw->second, fields) != auth.substr(colon + 1)) return Fail(res, 401, kBadSign, "signature error");
  } else if (auto refused = Check(req)) {
    return Fail(res, 401, kBadSign, *refused);
  }
  if (!Header(req, "Content-Type").starts_with("application/x-www-form-urlencoded")) {
    return Fail(res, 400, kBadRequest, "need a form body");
  }
  Record(req);
  auto field = [&](const char* name) {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
  };
  if (!store_.HasBucket(field("service"))) return Fail(res, 404, kNotFound, "service not found");
  if (AnswerCanned(Api::kProcess, res)) return;
  if (req.method == "POST" && req.path == "/pretreatment/") {
    auto raw = Base64Decoded(field("tasks"));
    nlohmann::json tasks;
    try {
      // Failed Base64 is turned into empty text, which does not parse, so both kinds of bad input
      // end in the same 400.
      tasks = nlohmann::json::parse(raw.value_or(""));
    } catch (const std::exception&) {
      return Fail(res, 400, kBadRequest, "tasks is no base64 json");
    }
    if (!tasks.is_array() || tasks.empty() || field("app_name").empty() || field("source").empty()) {
      return Fail(res, 400, kBadRequest, "need app_name, source and tasks");
    }
    nlohmann::json ids = nlohmann::json::array();
    // Held across the loop so that the tasks of one request are entered together, each with its
    // progress of 0, before a status query can see them.
    std::lock_guard lock(mu_);
    for (const auto& t : tasks) {
      const std::string id = "task-" + std::to_string(++ids_);
      tasks_.push_back({id, field("app_name"), field("source"), field("notify_url"), field("accept"), t});
      progress_[id] = 0;
      ids.push_back(id);
    }
    res.set_content(ids.dump(), "application/json");
    return;
  }
  if (req.method == "GET" && (req.path == "/status/" || req.path == "/result/")) {
    const std::string list = field("task_ids");
    if (list.empty()) return Fail(res, 400, kBadRequest, "need task_ids");
    nlohmann::json tasks = nlohmann::json::object();
    std::lock_guard lock(mu_);
    for (const std::string& id : SplitOn(list, ',')) {
      auto p = progress_.find(id);
      if (p == progress_.end()) {
        // An unknown id is answered with null instead of failing the call, so the other ids in the
        // list still get their state.
        tasks[id] = nullptr;
      } else if (req.path == "/status/") {
        tasks[id] = {{"progress", p->second}};
      } else {
        tasks[id] = {{"status_code", p->second == 100 ? 200 : 102}, {"task_id", id}};
      }
    }
    res.set_content(nlohmann::json{{"tasks", tasks}}.dump(), "application/json");
    return;
  }
  Fail(res, 404, kNotFound, "no such processing request");
}

void Server::Sync(const httplib::Request& req, httplib::Response& res) {
  if (auto refused = Check(req)) {
    return Fail(res, *refused == "Content-MD5 does not match the body" ? 400 : 401, kBadSign, *refused);
  }
  // Check has already compared a given digest with the body; requiring the header here makes that
  // comparison mandatory. The content type must match exactly, so a charset suffix is refused.
  if (req.method != "POST" || Header(req, "Content-MD5").empty() || Header(req, "Content-Type") != "application/json") {
    return Fail(res, 400, kBadRequest, "need a signed json body");
  }
  Record(req);
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(req.body);
  } catch (const std::exception&) {
    return Fail(res, 400, kBadRequest, "body is no json");
  }
  // For "/bkt/liveaudit/create" this gives "bkt" and "liveaudit/create". The bucket must also be
  // the "service" named in the body.
  const auto [bucket, path] = Split(req.target);
  if (!body.is_object() || body.value("service", std::string()) != bucket || !store_.HasBucket(bucket)) {
    return Fail(res, 404, kNotFound, "service not found");
  }
  {
    // The inner block releases the mutex before AnswerCanned locks it; the lock is taken again
    // afterwards for the live tasks.
    std::lock_guard lock(mu_);
    sync_.push_back({"/" + path, body});
  }
  if (AnswerCanned(Api::kSync, res)) return;
  std::lock_guard lock(mu_);
  if (path == "liveaudit/create") {
    if (body.value("source", std::string()).empty() || body.value("save_as", std::string()).empty()) {
      return Fail(res, 400, kBadRequest, "need source and save_as");
    }
    const std::string id = "live-" + std::to_string(++ids_);
    live_.insert(id);
    res.set_content(nlohmann::json{{"task_id", id}}.dump(), "application/json");
    return;
  }
  if (path == "liveaudit/cancel") {
    const std::string id = body.value("task_id", std::string());
    // The erase both tests for and removes the task, so cancelling the same id a second time gives
    // a 404.
    if (!live_.erase(id)) return Fail(res, 404, kNotFound, "task not found");
    res.set_content(nlohmann::json{{"task_id", id}, {"status", "cancelled"}}.dump(), "application/json");
    return;
  }
  // Other paths are not refused: the path and body are echoed so a test can verify what was sent.
  res.set_content(nlohmann::json{{"path", "/" + path}, {"echo", body}}.dump(), "application/json");
}

}  // namespace testing_uss
