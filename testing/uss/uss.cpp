#include "testing/uss/uss.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "testing/vabo/wire.h"

namespace testing_uss {

namespace {

constexpr int kBadSign = 40100005;
constexpr int kNotFound = 40400001;
constexpr int kBadRequest = 40000001;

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
  std::string path = testing_vabo::PercentDecode(target.substr(0, target.find('?')), false);
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  const size_t slash = path.find('/');
  if (slash == std::string::npos) return {path, ""};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

std::string Header(const httplib::Request& req, const char* name) {
  for (const auto& [k, v] : req.headers) {
    if (testing_bucketpeer::Lowered(k) == testing_bucketpeer::Lowered(name)) return v;
  }
  return "";
}

std::string IterOf(const std::string& name) {
  unsigned char b64[4096] = {};
  const std::string n = name.substr(0, 3000);
  EVP_EncodeBlock(b64, reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()));
  return "it-" + std::string(reinterpret_cast<const char*>(b64));
}

std::optional<std::string> NameOfIter(const std::string& iter) {
  if (!iter.starts_with("it-")) return std::nullopt;
  const std::string b = iter.substr(3);
  std::string out(b.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(b.data()),
                                static_cast<int>(b.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  size_t pad = 0;
  for (size_t i = b.size(); i > 0 && b[i - 1] == '='; --i) ++pad;
  out.resize(out.size() - pad);
  return out;
}

std::string HeaderOf(const testing_bucketpeer::Object& o, const std::string& lowerName) {
  for (const auto& [k, v] : o.headers)
    if (testing_bucketpeer::Lowered(k) == lowerName) return v;
  return "";
}

}  // namespace

std::string ExpectedSignature(const std::string& password, const std::string& method, const std::string& uri,
                              const std::string& date, const std::string& contentMD5) {
  std::string text;
  for (const std::string* p : {&method, &uri, &date, &contentMD5}) {
    if (p->empty()) continue;
    if (!text.empty()) text += "&";
    text += *p;
  }
  return testing_bucketpeer::HmacSha1Base64(Md5Hex(password), text);
}

Server::Server(Options options) : options_(std::move(options)) {
  http_ = std::make_unique<testing_bucketpeer::HttpPeer>(
      [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); });
}

Server::~Server() {
  stopping_ = true;
  http_.reset();
}

std::vector<Recorded> Server::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void Server::Fail(httplib::Response& res, int status, int code, const std::string& message) {
  res.status = status;
  nlohmann::json j = {{"msg", message}, {"code", code}, {"id", "req-" + std::to_string(++ids_)}};
  res.set_content(j.dump(), "application/json");
}

std::optional<std::string> Server::Check(const httplib::Request& req) const {
  const std::string auth = Header(req, "Authorization");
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
  if (ExpectedSignature(pw->second, req.method, req.target, date, md5) != rest.substr(colon + 1)) {
    return "signature error";
  }
  if (!md5.empty() && (req.method == "PUT" || req.method == "POST") && Md5Hex(req.body) != md5) {
    return "Content-MD5 does not match the body";
  }
  return std::nullopt;
}

void Server::Serve(const httplib::Request& req, httplib::Response& res) {
  if (auto refused = Check(req)) {
    Fail(res, *refused == "Content-MD5 does not match the body" ? 400 : 401, kBadSign, *refused);
    return;
  }
  {
    Recorded r{req.method, req.target, {}};
    for (const auto& [k, v] : req.headers) r.headers[testing_bucketpeer::Lowered(k)] = v;
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
  }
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
    std::lock_guard lock(mu_);
    folders_[bucket].push_back(d);
    return;
  }
  if (req.method == "PATCH" && req.has_param("metadata")) {
    auto o = store_.Get(bucket, key);
    if (!o) return Fail(res, 404, kNotFound, "file or directory not found");
    const std::string op = req.get_param_value("metadata");
    if (op == "replace") std::erase_if(o->headers, [](const auto& h) { return testing_bucketpeer::Lowered(h.first).starts_with("x-upyun-meta-"); });
    for (const auto& [k, v] : req.headers) {
      const std::string lower = testing_bucketpeer::Lowered(k);
      if (!lower.starts_with("x-upyun-meta-")) continue;
      std::erase_if(o->headers, [&](const auto& h) { return testing_bucketpeer::Lowered(h.first) == lower; });
      if (op != "delete") o->headers.emplace_back(lower, v);
    }
    store_.Put(bucket, key, std::move(*o));
    return;
  }
  Fail(res, 400, kBadRequest, "unsupported request");
}

void Server::List(const httplib::Request& req, const std::string& bucket, const std::string& dir,
                  httplib::Response& res) {
  testing_bucketpeer::ListQuery q;
  q.prefix = dir.empty() ? "" : dir + "/";
  q.delimiter = "/";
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
    name.pop_back();
    entries[name] = {true, 0, 0};
  }
  bool known = dir.empty() || !entries.empty();
  {
    std::lock_guard lock(mu_);
    for (const std::string& f : folders_[bucket]) {
      if (f == dir) known = true;
      const size_t slash = f.rfind('/');
      const std::string parent = slash == std::string::npos ? "" : f.substr(0, slash);
      if (parent == dir && !f.empty()) entries.try_emplace(f.substr(parent.empty() ? 0 : slash + 1), Entry{true, 0, 0});
    }
  }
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
  if (n < ordered.size()) {
    next = IterOf(last);
  } else if (options_.endOnEmptyPage && n > 0) {
    next = IterOf(last);
  } else {
    next = kEndIter;
  }
  res.set_header("x-upyun-list-iter", next);
  res.set_content(nlohmann::json{{"files", files}, {"iter", next}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json");
}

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
  if (HeaderOf(*o, "content-md5").empty()) res.set_header("Content-MD5", Md5Hex(o->data));
}

void Server::Get(const httplib::Request& req, const std::string& bucket, const std::string& key,
                 httplib::Response& res) {
  auto o = store_.Get(bucket, key);
  if (!o) return Fail(res, 404, kNotFound, "file or directory not found");
  if (options_.stallAfterBytes >= 0) {
    const std::string head = o->data.substr(0, static_cast<size_t>(options_.stallAfterBytes));
    res.set_content_provider(o->data.size(), "application/octet-stream",
                             [this, head](size_t offset, size_t, httplib::DataSink& sink) {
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

void Server::Put(const httplib::Request& req, const std::string& bucket, const std::string& key,
                 httplib::Response& res) {
  const std::string stage = Header(req, "X-Upyun-Multi-Stage");
  std::lock_guard lock(mu_);
  if (stage == "initiate") {
    const std::string id = "uuid-" + std::to_string(++ids_);
    Upload u{bucket, key, {}, {}};
    if (const std::string t = Header(req, "X-Upyun-Multi-Type"); !t.empty()) u.headers.emplace_back("Content-Type", t);
    uploads_[id] = std::move(u);
    res.set_header("X-Upyun-Multi-Uuid", id);
    return;
  }
  if (stage == "upload" || stage == "complete") {
    auto u = uploads_.find(Header(req, "X-Upyun-Multi-Uuid"));
    if (u == uploads_.end()) return Fail(res, 404, kNotFound, "upload not found");
    if (stage == "upload") {
      u->second.parts[std::atoi(Header(req, "X-Upyun-Part-Id").c_str())] = req.body;
      return;
    }
    std::string data;
    for (const auto& [id, part] : u->second.parts) data += part;
    if (const std::string want = Header(req, "X-Upyun-Multi-Md5"); !want.empty() && want != Md5Hex(data)) {
      return Fail(res, 400, kBadRequest, "md5 does not match");
    }
    store_.Put(bucket, u->second.key, {data, std::time(nullptr), "", "", u->second.headers});
    uploads_.erase(u);
    return;
  }
  for (const char* op : {"X-Upyun-Move-Source", "X-Upyun-Copy-Source"}) {
    const std::string src = Header(req, op);
    if (src.empty()) continue;
    const auto [sb, sk] = Split(src);
    auto o = store_.Get(sb, sk);
    if (!o) return Fail(res, 404, kNotFound, "source not found");
    store_.Put(bucket, key, *o);
    if (std::string_view(op) == "X-Upyun-Move-Source") (void)store_.Delete(sb, sk);  // gone or not, it moved
    return;
  }
  testing_bucketpeer::Object o{req.body, std::time(nullptr)};
  for (const auto& [k, v] : req.headers) {
    const std::string lower = testing_bucketpeer::Lowered(k);
    if (lower == "content-type" || lower.starts_with("x-upyun-meta-")) o.headers.emplace_back(k, v);
  }
  store_.Put(bucket, key, std::move(o));
}

}  // namespace testing_uss
