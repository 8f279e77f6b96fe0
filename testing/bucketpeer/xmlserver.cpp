/*
 * Answers S3-shaped GET and HEAD requests over a Store, with XML bodies for listings and errors.
 * The constructor makes Serve the handler of HttpPeer, so every request it passes on enters there.
 * Serve numbers the request, gives the verdict of Check to Admit together with faults_ and store_,
 * and goes on to a listing or an object only when Admit yields a target. Refusals decided here are
 * written by Fail. The dialect and the options are const after construction, so requests share
 * only the store, the faults and the request counter as changing state.
 */
#include "testing/bucketpeer/xmlserver.h"

#include <algorithm>
#include <ctime>

namespace testing_bucketpeer {

namespace {

// Works byte by byte and copies all but four characters as they are, so UTF-8 text passes
// unchanged: "a<b" becomes "a&lt;b".
std::string Escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Takes seconds since the epoch and writes UTC, so 0 gives "1970-01-01T00:00:00.000Z". The input
// has no fraction, hence the fixed ".000". gmtime_r fills the local struct instead of a shared
// static one, which matters when listings run at the same time.
std::string IsoTime(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return buf;
}

}  // namespace

XmlServer::XmlServer(XmlDialect dialect, XmlOptions options)
    : dialect_(std::move(dialect)), options_(std::move(options)) {
  // The handler captures this and uses the store, the faults and the counter. http_ is made last
  // and declared last in the class, so it is also destroyed before those members; keep that order.
  http_ = std::make_unique<HttpPeer>([this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); });
}

std::string XmlServer::StringToSign(const httplib::Request& req) const {
  const Target t = TargetOf(req);
  std::string resource = "/";
  if (!t.bucket.empty()) resource += t.bucket + "/";
  // The dialect decides whether the key is signed encoded or as it stands; a client that picks the
  // other form fails on keys that the encoding changes.
  resource += dialect_.keyEncodedInResource ? Encode(t.key, "/") : t.key;
  std::vector<std::string> sub;
  for (const auto& [name, value] : req.params) {
    if (std::find(dialect_.subresources.begin(), dialect_.subresources.end(), name) == dialect_.subresources.end()) {
      continue;
    }
    // A parameter without a value is signed by its bare name, without "=". If "acl" and
    // "versionId" are both signed names, key "k" in bucket "b" can give "/b/k?acl&versionId=7".
    sub.push_back(value.empty() ? name : name + "=" + value);
  }
  // The joined texts are sorted, so the signed string does not depend on the order of the query;
  // repeated names are ordered by their values.
  std::sort(sub.begin(), sub.end());
  for (size_t i = 0; i < sub.size(); ++i) resource += (i ? "&" : "?") + sub[i];
  return HeaderStringToSign(req.method, req.headers, dialect_.prefixes, resource);
}

std::optional<Refusal> XmlServer::Check(const httplib::Request& req) const {
  const std::string auth = req.get_header_value("Authorization");
  const std::string lead = dialect_.scheme + " ";
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  if (auth.rfind(lead, 0) != 0) return Refusal{403, "AccessDenied", "Authorization header is missing or malformed."};
  const std::string rest = auth.substr(lead.size());
  // Splits at the last colon: a Base64 signature contains none, so an access key id may.
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return Refusal{400, "InvalidArgument", "Authorization header is invalid."};
  auto secret = options_.credentials.find(rest.substr(0, colon));
  if (secret == options_.credentials.end()) return Refusal{403, "InvalidAccessKeyId", dialect_.accessDeniedText};
  std::string date = req.get_header_value("Date");
  for (const auto& p : dialect_.prefixes) {
    // A prefixed date header takes precedence over Date; with several prefixes, the last one
    // present wins.
    if (req.has_header(p + "date")) date = req.get_header_value(p + "date");
  }
  auto skew = SecondsFromNow(date);
  if (!skew) return Refusal{403, "AccessDenied", "Invalid date format."};
  // The limit holds in both directions and is inclusive: with the default of 900, a clock 900
  // seconds off passes and one 901 seconds off is refused.
  if (*skew > options_.clockSkewSeconds || -*skew > options_.clockSkewSeconds) {
    return Refusal{403, "RequestTimeTooSkewed", "The difference between the request time and the current time is too large."};
  }
  // The signature comes last because its secret is found through the key id; a stale date is
  // therefore reported even when the signature is wrong too.
  if (HmacSha1Base64(secret->second, StringToSign(req)) != rest.substr(colon + 1)) {
    return Refusal{403, "SignatureDoesNotMatch",
                   "The request signature we calculated does not match the signature you provided. Check your key "
                   "and signing method."};
  }
  return std::nullopt;
}

// Reads the request id back from the response header, so Serve must have set that header before
// any refusal is written.
void XmlServer::Fail(httplib::Response& res, const Refusal& r, const std::string& stringToSign) const {
  res.status = r.status;
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + Escaped(r.code) + "</Code><Message>" +
                     Escaped(r.message) + "</Message><RequestId>" + res.get_header_value(dialect_.requestIdHeader) +
                     "</RequestId><HostId>standin</HostId>";
  if (!stringToSign.empty()) body += "<StringToSign>" + Escaped(stringToSign) + "</StringToSign>";
  res.set_content(body + "</Error>", "application/xml");
}

void XmlServer::Serve(const httplib::Request& req, httplib::Response& res) {
  // The atomic increment gives concurrent requests different ids, starting at "req-1".
  res.set_header(dialect_.requestIdHeader, "req-" + std::to_string(++ids_));
  // A signature that does not match is answered with the string this side signed, as the
  // services do, so that a client's author can compare.
  auto t = Admit(req, res, faults_, store_, Check(req),
                 Refusal{404, "NoSuchBucket", "The specified bucket does not exist."},
                 [this, &req](httplib::Response& r, const Refusal& why) {
                   // Check hands back only the refusal, so the signed string is computed again
                   // here, for this one code; other refusals pass an empty string and get no
                   // StringToSign element.
                   Fail(r, why, why.code == "SignatureDoesNotMatch" ? StringToSign(req) : std::string());
                 });
  if (!t) return;
  // Only GET lists a bucket. A HEAD without a key matches neither this branch nor the next and
  // ends in the 405 below, like the methods not handled here.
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
    // Preconditions need the object, so a missing key is answered with 404 whatever conditions the
    // request carries.
    if (auto refused = Preconditions(req, *object)) {
      Fail(res, *refused);
      return;
    }
    AnswerObject(req, *object, res);
    return;
  }
  Fail(res, Refusal{405, "MethodNotAllowed", "The specified method is not allowed against this resource."});
}

void XmlServer::List(const httplib::Request& req, const std::string& bucket, httplib::Response& res) const {
  ListQuery q;
  q.prefix = req.get_param_value("prefix");
  q.marker = req.get_param_value("marker");
  q.delimiter = req.get_param_value("delimiter");
  q.maxKeys = dialect_.defaultMaxKeys;
  if (req.has_param("max-keys")) {
    const std::string v = req.get_param_value("max-keys");
    char* end = nullptr;
    const long long n = std::strtoll(v.c_str(), &end, 10);
    // strtoll stops at the first character it cannot use, so "10x" leaves end on the "x" and is
    // refused. The empty text needs its own test, as end then points at the terminator. A number
    // too large for long long is clamped and fails the range test.
    if (v.empty() || *end != '\0' || n < 1 || n > 1000) {
      Fail(res, Refusal{400, "InvalidArgument", "max-keys must be between 1 and 1000."});
      return;
    }
    q.maxKeys = n;
  }
  const std::string encoding = req.get_param_value("encoding-type");
  if (!encoding.empty() && encoding != "url") {
    Fail(res, Refusal{400, "InvalidArgument", "encoding-type must be url."});
    return;
  }
  const bool url = encoding == "url";
  // Encoding comes first and XML escaping second, so the client undoes them in reverse: it parses
  // the XML, then decodes the text. Keys, prefixes, markers and the delimiter all go through here;
  // the bucket name is only escaped.
  auto out = [&](const std::string& s) { return Escaped(url ? Encode(s, "/", dialect_.spaceAsPlus) : s); };
  const ListPage page = store_.List(bucket, q);
  std::string b = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult";
  if (!dialect_.xmlns.empty()) b += " xmlns=\"" + dialect_.xmlns + "\"";
  b += "><Name>" + Escaped(bucket) + "</Name><Prefix>" + out(q.prefix) + "</Prefix><Marker>" + out(q.marker) +
       "</Marker><MaxKeys>" + std::to_string(q.maxKeys) + "</MaxKeys><Delimiter>" + out(q.delimiter) + "</Delimiter>";
  if (url) b += "<EncodingType>url</EncodingType>";
  b += std::string("<IsTruncated>") + (page.truncated ? "true" : "false") + "</IsTruncated>";
  // With the omitNextMarker quirk a truncated page says so but gives no marker, and the client has
  // to work out where to continue from the entries it received.
  if (page.truncated && !options_.quirks.omitNextMarker) b += "<NextMarker>" + out(page.nextMarker) + "</NextMarker>";
  for (const auto& [key, o] : page.objects) {
    b += "<Contents><Key>" + out(key) + "</Key><LastModified>" + IsoTime(o.mtime) + "</LastModified><ETag>\"e\"</ETag>" +
         "<Type>Normal</Type><Size>" + std::to_string(o.data.size()) + "</Size><StorageClass>Standard</StorageClass></Contents>";
  }
  for (const auto& p : page.commonPrefixes) b += "<CommonPrefixes><Prefix>" + out(p) + "</Prefix></CommonPrefixes>";
  res.set_content(b + "</ListBucketResult>", "application/xml");
}

}  // namespace testing_bucketpeer
