/*
 * Plays an object-storage server for tests: it checks the signature of a request, then lists a
 * bucket or returns an object from its store. Serve gives the request an id, passes the outcome of
 * Check to Admit, and then picks the listing or the object by method and key. Check rebuilds the
 * whole Authorization text from the request through CanonicalRequest and Authorization and
 * compares it with the one received. Refusals made here are written by Fail as JSON that repeats
 * the request id, so the id header has to be set first.
 */
#include "testing/bos/bos.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <sstream>

#include "framework/cx_common/json.h"

namespace testing_bos {

using testing_bucketpeer::Encode;
using testing_bucketpeer::Lowered;
using testing_bucketpeer::Refusal;
using testing_bucketpeer::Trimmed;

namespace {

// Keeps empty parts, including a last one that getline does not report: "a/b/" gives "a", "b" and
// "". Check counts on this, since an Authorization text with no signed headers has an empty fifth
// part and must still split into six. An empty input gives no parts.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep)) out.push_back(part);
  if (!s.empty() && s.back() == sep) out.emplace_back();
  return out;
}

// Takes the UTC form only, with nothing after the Z. timegm reads the fields as UTC, where mktime
// would apply the machine's own zone.
std::optional<int64_t> ParseTimestamp(const std::string& ts) {
  struct tm tm {};
  const char* end = strptime(ts.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return static_cast<int64_t>(timegm(&tm));
}

// The inverse of ParseTimestamp: 0 gives 1970-01-01T00:00:00Z. gmtime_r writes to the local
// struct, so concurrent requests do not share a buffer.
std::string Rfc3339(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

// Builds the text to be signed: method, path, sorted query and sorted headers, joined by newlines
// with none at the end. Without a query its line stays empty but is still there. An empty
// signedHeaders selects the default headers; otherwise only the headers it names take part.
std::string CanonicalRequest(const httplib::Request& req, const std::string& signedHeaders) {
  // The URI as the request line gives it, decoded once and encoded again in the canonical form.
  std::string raw = req.target.substr(0, req.target.find('?'));
  std::string decoded;
  for (size_t i = 0; i < raw.size(); ++i) {
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    // An escape counts only when two hex digits follow. "%41" becomes "A" and skips three
    // characters, i += 2 plus the loop's own step, while a stray "%" is copied as it is.
    if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) && hex(raw[i + 2])) {
      decoded.push_back(static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      decoded.push_back(raw[i]);
    }
  }
  std::vector<std::string> query;
  for (const auto& [k, v] : req.params) {
    // A signature carried in the query cannot be part of the text it signs.
    if (Lowered(k) == "authorization") continue;
    query.push_back(Encode(k) + "=" + Encode(v));
  }
  // Sorted after encoding, so the order follows the encoded bytes and not the order in which the
  // client sent the parameters.
  std::sort(query.begin(), query.end());

  std::vector<std::string> wanted;
  if (!signedHeaders.empty()) {
    for (const auto& h : Split(signedHeaders, ';')) wanted.push_back(Lowered(h));
  }
  std::map<std::string, std::string> chosen;
  for (const auto& [name, value] : req.headers) {
    const std::string lower = Lowered(name);
    const bool take = wanted.empty() ? (lower == "host" || lower == "content-length" || lower == "content-type" ||
                                        lower == "content-md5" || lower.rfind("x-bce-", 0) == 0)
                                     : std::find(wanted.begin(), wanted.end(), lower) != wanted.end();
    if (take) chosen[lower] = Trimmed(value);
  }
  std::vector<std::string> lines;
  for (const auto& [name, value] : chosen) {
    // A header whose value is empty after trimming gets no line, even when signedHeaders names it.
    if (!value.empty()) lines.push_back(Encode(name) + ":" + Encode(value));
  }
  // The map's order by name is not enough, because the colon takes part in the comparison. By name
  // "x-bce-a" comes before "x-bce-a-b", but as lines "x-bce-a-b:" comes first, since "-" sorts
  // before ":".
  std::sort(lines.begin(), lines.end());

  std::string c = req.method + "\n" + Encode(decoded, "/") + "\n";
  for (size_t i = 0; i < query.size(); ++i) c += (i ? "&" : "") + query[i];
  c += "\n";
  for (size_t i = 0; i < lines.size(); ++i) c += (i ? "\n" : "") + lines[i];
  return c;
}

// The prefix has four fields separated by slashes; the signed headers and the signature bring it
// to the six that Check expects.
std::string Authorization(const std::string& accessKey, const std::string& secret, const std::string& timestamp,
                          int64_t expiration, const std::string& signedHeaders, const std::string& canonical) {
  const std::string prefix = "bce-auth-v1/" + accessKey + "/" + timestamp + "/" + std::to_string(expiration);
  // The secret signs only the prefix. The result is used unchanged as the key for the canonical
  // text, so a signature is tied to its access key, timestamp and lifetime.
  const std::string signingKey = testing_bucketpeer::HmacSha256Hex(secret, prefix);
  return prefix + "/" + signedHeaders + "/" + testing_bucketpeer::HmacSha256Hex(signingKey, canonical);
}

// The handler captures this, so the object must stay at its address for as long as http_ can
// deliver requests.
Server::Server(Options options) : options_(std::move(options)) {
  http_ = std::make_unique<testing_bucketpeer::HttpPeer>(
      [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); });
}

// Returns nothing when the request is accepted. The steps run from form to key, time and
// signature, each with its own code, so an expired request is reported as expired even if its
// signature is wrong too.
std::optional<Refusal> Server::Check(const httplib::Request& req) const {
  const std::string auth = req.get_header_value("Authorization");
  // Applies only when the header is missing altogether. A request that sends one, even an empty
  // one, is checked in full.
  if (options_.anonymousRead && !req.has_header("Authorization") && (req.method == "GET" || req.method == "HEAD")) {
    return std::nullopt;
  }
  const std::vector<std::string> parts = Split(auth, '/');
  if (parts.size() != 6 || parts[0] != "bce-auth-v1") {
    return Refusal{403, "AccessDenied", "Access denied."};
  }
  auto secret = options_.credentials.find(parts[1]);
  if (secret == options_.credentials.end()) {
    return Refusal{403, "InvalidAccessKeyId", "The access key ID provided is not valid."};
  }
  auto when = ParseTimestamp(parts[2]);
  char* end = nullptr;
  const long long expiration = std::strtoll(parts[3].c_str(), &end, 10);
  // The test for empty is needed because strtoll on an empty text also leaves end at the
  // terminator, which would look like a complete number.
  if (!when || parts[3].empty() || *end != '\0' || expiration <= 0) {
    return Refusal{400, "InvalidAuthorization", "The authorization string is malformed."};
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // With a timestamp of 1000, a lifetime of 1800 and a skew of 300, requests pass from 700 to 2800
  // inclusive. The skew is granted only before the timestamp, not after the lifetime ends.
  if (now < *when - options_.clockSkewSeconds || now > *when + expiration) {
    return Refusal{400, "RequestExpired", "The request has expired."};
  }
  const std::string want =
      Authorization(parts[1], secret->second, parts[2], expiration, parts[4], CanonicalRequest(req, parts[4]));
  // The whole text is compared, not just the signature. The lifetime is written again from its
  // number, so "01800" comes back as "1800" and does not match.
  if (want != auth) {
    return Refusal{403, "SignatureDoesNotMatch",
                   "The request signature we calculated does not match the signature you provided."};
  }
  return std::nullopt;
}

void Server::Fail(httplib::Response& res, const Refusal& r) const {
  res.status = r.status;
  nlohmann::json j = {{"code", r.code}, {"message", r.message}, {"requestId", res.get_header_value("x-bce-request-id")}};
  res.set_content(j.dump(), "application/json; charset=utf-8");
}

void Server::Serve(const httplib::Request& req, httplib::Response& res) {
  res.set_header("x-bce-request-id", "req-" + std::to_string(++ids_));
  // Check is an argument, so it has run before Admit is entered. Admit also receives the refusal
  // for a missing bucket and a callback that writes refusals in this server's JSON form.
  auto t = testing_bucketpeer::Admit(req, res, faults_, store_, Check(req),
                                     Refusal{404, "NoSuchBucket", "The specified bucket does not exist."},
                                     [this](httplib::Response& r, const Refusal& why) { Fail(r, why); });
  if (!t) return;
  if (req.method == "GET" && t->key.empty()) {
    List(req, t->bucket, res);
    return;
  }
  if ((req.method == "GET" || req.method == "HEAD") && !t->key.empty()) {
    auto object = store_.Get(t->bucket, t->key);
    if (!object) {
      Fail(res, Refusal{404, "NoSuchKey", "The specified key does not exist."});
      return;
    }
    // Comes after the lookup because it needs the object, so a missing key is a 404 whatever
    // conditions the request sets.
    if (auto refused = testing_bucketpeer::Preconditions(req, *object)) {
      Fail(res, *refused);
      return;
    }
    testing_bucketpeer::AnswerObject(req, *object, res);
    return;
  }
  // Also reached by HEAD on a bucket without a key, since only GET lists.
  Fail(res, Refusal{405, "MethodNotAllowed", "The specified method is not allowed against this resource."});
}

void Server::List(const httplib::Request& req, const std::string& bucket, httplib::Response& res) const {
  testing_bucketpeer::ListQuery q;
  q.prefix = req.get_param_value("prefix");
  q.marker = req.get_param_value("marker");
  q.delimiter = req.get_param_value("delimiter");
  // Without the parameter the default in ListQuery applies. "0", "abc" and "10x" are refused,
  // while 5000 is accepted and cut to 1000, and the answer shows the reduced number.
  if (req.has_param("maxKeys")) {
    const std::string v = req.get_param_value("maxKeys");
    char* end = nullptr;
    const long long n = std::strtoll(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || n < 1) {
      Fail(res, Refusal{400, "InvalidArgument", "maxKeys is invalid."});
      return;
    }
    q.maxKeys = std::min<long long>(n, 1000);
  }
  const testing_bucketpeer::ListPage page = store_.List(bucket, q);
  nlohmann::json j = {{"name", bucket},         {"prefix", q.prefix},   {"delimiter", q.delimiter},
                      {"marker", q.marker},     {"maxKeys", q.maxKeys}, {"isTruncated", page.truncated}};
  // With the quirk on, a truncated page says so but gives no marker, and the client has to work
  // out where to go on by itself.
  if (page.truncated && !options_.quirks.omitNextMarker) j["nextMarker"] = page.nextMarker;
  nlohmann::json contents = nlohmann::json::array();
  for (const auto& [key, o] : page.objects) {
    // A listedTime that is set goes out as it is, so a listing can show a time that Rfc3339 would
    // not write. The eTag, storageClass and owner are the same for every object.
    nlohmann::json c = {{"key", key},
                        {"lastModified", o.listedTime.empty() ? Rfc3339(o.mtime) : o.listedTime},
                        {"eTag", "e"},
                        {"size", static_cast<int64_t>(o.data.size())},
                        {"storageClass", "STANDARD"},
                        {"owner", {{"id", "owner"}, {"displayName", "owner"}}}};
    contents.push_back(std::move(c));
  }
  j["contents"] = std::move(contents);
  // Created as an array so that a listing without common prefixes shows [], where a default JSON
  // value would show null. The same goes for contents above.
  nlohmann::json prefixes = nlohmann::json::array();
  for (const auto& p : page.commonPrefixes) prefixes.push_back({{"prefix", p}});
  j["commonPrefixes"] = std::move(prefixes);
  // Keys that are no valid UTF-8 go out with replacement characters rather than ending the answer.
  res.set_content(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json; charset=utf-8");
}

}  // namespace testing_bos
