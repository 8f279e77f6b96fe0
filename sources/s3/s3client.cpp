/*
 * Turns calls such as ListObjects into one signed HTTP request, and its answer into a typed result
 * or an error. The order of steps in Do matters: the bucket name is checked before it enters the
 * URL, and the URL is encoded before signing, because the V4 signer reads the path and query back
 * from it. Answers outside 2xx pass through ParseServiceError and ToError, while listing pages go
 * through ParseListObjects. The client's methods share just the configuration, which the
 * constructor completes.
 */
#include "sources/s3/s3client.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <pugixml.hpp>

#include "framework/cx_common/date.h"
#include "framework/fennic/curl_transport.h"
#include "sources/common/sign.h"
#include "sources/ks3/ks3.h"
#include "sources/obs/obs.h"
#include "sources/oss/oss.h"

namespace sources::s3 {

namespace {

using common::Lower;
constexpr size_t kMaxAnswerBytes = 16u << 20;  // a listing page is far below this
// The SHA-256 of zero bytes in lower-case hex, which lets Do sign a request without a body without
// hashing.
const char* const kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Keeps an absent element (nullopt) apart from one that is present but empty (""), a difference
// that text().get() alone would lose.
std::optional<std::string> ChildText(const pugi::xml_node& node, const char* name) {
  pugi::xml_node c = node.child(name);
  if (!c) return std::nullopt;
  return std::string(c.text().get());
}

}  // namespace

// ---- encodings ------------------------------------------------------------------------------

std::string UriEncode(std::string_view s, bool keepSlash) { return fennic::PercentEncode(s, keepSlash ? "/" : ""); }

namespace {

std::string HexSha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return Hex(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

}  // namespace

// Guards the URL, not a service's naming rule: "a_b" passes here but fails oss::CheckBucketName.
// "%" and "\" are refused too, since in virtual-host style the bucket goes into the URL unencoded.
cx_common::Status CheckBucketName(std::string_view bucket) {
  auto bad = [&](std::string_view why) {
    return cx_common::Fail("invalid bucket name \"" + std::string(bucket) + "\": " + std::string(why));
  };
  if (bucket.empty()) return bad("empty");
  // Read as unsigned, bytes from 0x80 up stay above 0x20; as signed chars they would be negative
  // and be refused as control characters.
  for (unsigned char c : bucket) {
    if (c == ':' || c == '/' || c == '#' || c == '?' || c == '@' || c == '\\' || c == '%') {
      return bad("it holds \"" + std::string(1, static_cast<char>(c)) + "\"");
    }
    if (c <= 0x20 || c == 0x7f) return bad("it holds a blank or control character");
  }
  // "a..b", ".a" and "a." would each make an empty label in the host name. The empty bucket has
  // already returned, so front() and back() are valid.
  if (bucket.front() == '.' || bucket.back() == '.' || bucket.find("..") != std::string_view::npos) {
    return bad("empty label");
  }
  return cx_common::Ok();
}

// "eu-west-1" gives "s3.eu-west-1.amazonaws.com", and "cn-north-1" gives
// "s3.cn-north-1.amazonaws.com.cn". The region is inserted without any check.
std::string DefaultEndpoint(std::string_view region) {
  if (region.empty() || region == "us-east-1") return "s3.amazonaws.com";
  if (region.starts_with("cn-")) return "s3." + std::string(region) + ".amazonaws.com.cn";
  return "s3." + std::string(region) + ".amazonaws.com";
}

// With no code and no message in the answer, a 404 reads "StatusCode: the service answered 404,
// status code: 404". The request id is appended when there is one.
cx_common::Error ToError(const ServiceError& e) {
  std::string text = (e.code.empty() ? std::string("StatusCode") : e.code) + ": " + e.message +
                     ", status code: " + std::to_string(e.status);
  if (!e.requestId.empty()) text += ", request id: " + e.requestId;
  return cx_common::Error::Peer(e.status, std::move(text));
}

// Has no failure of its own: an empty or unparsable body leaves the code empty and gets the
// fallback message, so the status still reaches the caller. Missing elements need no checks,
// because pugixml's null nodes yield "".
ServiceError ParseServiceError(int status, std::string_view xml) {
  ServiceError e;
  e.status = status;
  pugi::xml_document doc;
  if (!xml.empty() && doc.load_buffer(xml.data(), xml.size())) {
    pugi::xml_node err = doc.child("Error");
    e.code = err.child("Code").text().get();
    e.message = err.child("Message").text().get();
    e.requestId = err.child("RequestId").text().get();
  }
  if (e.message.empty()) e.message = "the service answered " + std::to_string(status);
  return e;
}

// Absent elements are accepted, but IsTruncated, LastModified and Size fail the whole page when
// present and malformed, so a caller does not go on with a half-understood listing.
cx_common::Result<ListObjectsOutput> ParseListObjects(std::string_view xml) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) return cx_common::Fail(std::string("failed to parse the listing answer: ") + parsed.description());
  pugi::xml_node root = doc.child("ListBucketResult");
  // Well-formed XML with another root is refused; otherwise it would look like an empty bucket.
  if (!root) return cx_common::Fail("failed to parse the listing answer: no ListBucketResult");
  ListObjectsOutput out;
  out.Name = root.child("Name").text().get();
  out.Prefix = ChildText(root, "Prefix");
  out.Marker = ChildText(root, "Marker");
  out.NextMarker = ChildText(root, "NextMarker");
  out.EncodingType = ChildText(root, "EncodingType");
  // The match is exact, so "True" or an empty element is an error, while a missing element leaves
  // the field unset.
  if (auto t = ChildText(root, "IsTruncated")) {
    if (*t == "true") {
      out.IsTruncated = true;
    } else if (*t == "false") {
      out.IsTruncated = false;
    } else {
      return cx_common::Fail("failed to parse the listing answer: IsTruncated \"" + *t + "\"");
    }
  }
  for (pugi::xml_node c = root.child("Contents"); c; c = c.next_sibling("Contents")) {
    Object o;
    o.Key = c.child("Key").text().get();
    if (auto t = ChildText(c, "LastModified")) {
      // Assigned just on success, so a field still unset on the next line means that the text did
      // not parse.
      if (auto when = cx_common::ParseISO8601(*t)) o.LastModified = *when;
      if (!o.LastModified) return cx_common::Fail("failed to parse the listing answer: LastModified \"" + *t + "\"");
    }
    if (auto s = ChildText(c, "Size")) {
      try {
        size_t used = 0;
        o.Size = std::stoll(*s, &used);
        // stoll stops at the first non-digit: "12abc" yields 12 with used = 2 of 5 characters,
        // which this test rejects. The throw joins stoll's own exceptions in the handler below, so
        // overflow and garbage give the same error.
        if (used != s->size() || *o.Size < 0) throw std::invalid_argument("not a size");
      } catch (const std::exception&) {
        return cx_common::Fail("failed to parse the listing answer: Size \"" + *s + "\"");
      }
    }
    o.ETag = c.child("ETag").text().get();
    o.StorageClass = c.child("StorageClass").text().get();
    out.Contents.push_back(std::move(o));
  }
  for (pugi::xml_node p = root.child("CommonPrefixes"); p; p = p.next_sibling("CommonPrefixes")) {
    out.CommonPrefixes.emplace_back(p.child("Prefix").text().get());
  }
  return out;
}

// Unset fields print as nil and empty ones as "", so the two can be told apart in an error text.
// Values are not escaped, and EncodingType and CommonPrefixes are left out.
std::string ListObjectsOutput::String() const {
  auto opt = [](const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : std::string("nil"); };
  std::string s = "{Name: \"" + Name + "\", Prefix: " + opt(Prefix) + ", Marker: " + opt(Marker) +
                  ", NextMarker: " + opt(NextMarker) + ", IsTruncated: " +
                  (IsTruncated ? (*IsTruncated ? "true" : "false") : "nil") + ", Contents: [";
  for (size_t i = 0; i < Contents.size(); ++i) {
    if (i) s += ", ";
    s += "{Key: \"" + Contents[i].Key + "\", Size: " + (Contents[i].Size ? std::to_string(*Contents[i].Size) : "nil") +
         "}";
  }
  return s + "]}";
}

// ---- signing --------------------------------------------------------------------------------

namespace {

// The query as sent is already in the strict encoding, so canonical order is a sort of its pairs.
std::string CanonicalQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t i = 0;
  // "<=" lets a query ending in "&" take one more round, whose empty part is dropped; the same
  // happens to the gap in "a=1&&b=2".
  while (i <= query.size() && !query.empty()) {
    size_t amp = query.find('&', i);
    std::string_view part = query.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i);
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        // V4 signs a parameter without "=" as one with an empty value: "acl" becomes "acl=".
        pairs.emplace_back(std::string(part), "");
      } else {
        pairs.emplace_back(std::string(part.substr(0, eq)), std::string(part.substr(eq + 1)));
      }
    }
    if (amp == std::string_view::npos) break;
    i = amp + 1;
  }
  // Sorts by name, then by value. Sorting whole "name=value" strings would differ: "a-b=2" would
  // come before "a=1", because "-" is below "=", while by name "a" comes first.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

// Expects a lower-case name. Headers outside this set, such as User-Agent, go out unsigned, which
// V4 allows, so a change to them on the way does not break the signature.
bool SignedHeader(const std::string& lower) {
  return lower == "host" || lower == "content-type" || lower == "content-md5" || lower == "range" ||
         lower.starts_with("x-amz-");
}

}  // namespace

V4Signature SignV4(fennic::Request& req, const Credentials& creds, std::string_view region, std::string_view service,
                   cx_common::WallTime when, std::string_view payloadHash) {
  // The same default as in DefaultEndpoint, so with an empty region the host and the signed scope
  // agree.
  return SignV4AsGiven(req, creds, region.empty() ? std::string_view("us-east-1") : region, service, when,
                       payloadHash);
}

V4Signature SignV4AsGiven(fennic::Request& req, const Credentials& creds, std::string_view region,
                          std::string_view service, cx_common::WallTime when, std::string_view payloadHash) {
  const std::string amzDate = cx_common::FormatLayout(when, "%Y%m%dT%H%M%SZ", cx_common::Zone::kUTC);
  // 20150830T123600Z gives the day 20150830. Cutting it from amzDate, rather than formatting the
  // time again, keeps the scope and the x-amz-date header on the same day.
  const std::string day = amzDate.substr(0, 8);
  const std::string signRegion(region);
  const common::UrlParts url = common::SplitUrl(req.url);

  // These headers must be set before the loop below collects the signed ones: a token added later
  // would be sent but not covered by the signature.
  req.headers.Set("x-amz-date", amzDate);
  req.headers.Set("x-amz-content-sha256", std::string(payloadHash));
  if (!creds.sessionToken.empty()) req.headers.Set("x-amz-security-token", creds.sessionToken);

  std::vector<std::pair<std::string, std::string>> signed_;
  // The host is taken from the URL; a Host header in the request is skipped below, so the name is
  // not signed twice.
  signed_.emplace_back("host", url.authority);
  for (const auto& [name, value] : req.headers) {
    std::string lower = Lower(name);
    if (lower == "host" || !SignedHeader(lower)) continue;
    auto it = std::find_if(signed_.begin(), signed_.end(), [&](const auto& f) { return f.first == lower; });
    // Signed in canonical form (ends trimmed, inner runs of blanks one space), as the service
    // computes it; the header itself goes out as given.
    if (it == signed_.end()) {
      signed_.emplace_back(lower, common::CanonicalHeaderValue(value));
    } else {
      // Repeated headers become one line in their given order: x-amz-meta-a with "1" and then "2"
      // is signed as "x-amz-meta-a:1,2".
      it->second += "," + common::CanonicalHeaderValue(value);
    }
  }
  // The header lines and the SignedHeaders list are both built from this order, and V4 needs them
  // sorted by name.
  std::sort(signed_.begin(), signed_.end());
  std::string canonicalHeaders, signedNames;
  for (const auto& [name, value] : signed_) {
    canonicalHeaders += name + ":" + value + "\n";
    if (!signedNames.empty()) signedNames += ';';
    signedNames += name;
  }

  V4Signature sig;
  // canonicalHeaders ends in a newline of its own, so the "\n" after it makes the blank line that
  // V4 requires. The path is used as it stands in the URL, not encoded a second time.
  sig.canonicalRequest = req.method + "\n" + url.path + "\n" + CanonicalQuery(url.query) + "\n" + canonicalHeaders +
                         "\n" + signedNames + "\n" + std::string(payloadHash);
  const std::string scope = day + "/" + signRegion + "/" + std::string(service) + "/aws4_request";
  sig.stringToSign = "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + HexSha256(sig.canonicalRequest);
  // Each result is the key of the next step, as raw bytes; hex is applied just to the final
  // signature. The day, region, service and "aws4_request" must be the same values in the same
  // order as in scope, or the service derives another key.
  std::string key = HmacSha256("AWS4" + creds.secretAccessKey, day);
  key = HmacSha256(key, signRegion);
  key = HmacSha256(key, service);
  key = HmacSha256(key, "aws4_request");
  sig.signature = Hex(HmacSha256(key, sig.stringToSign));
  sig.authorization = "AWS4-HMAC-SHA256 Credential=" + creds.accessKeyID + "/" + scope +
                      ", SignedHeaders=" + signedNames + ", Signature=" + sig.signature;
  // Authorization is not in the signed set, so signing a request again does not take its earlier
  // signature into the string.
  req.headers.Set("Authorization", sig.authorization);
  return sig;
}

namespace {
std::string SignHeaderStyle(fennic::Request& req, const Credentials& creds, const common::HeaderScheme& scheme,
                            std::string_view resource, cx_common::WallTime when) {
  // The token's header name comes from the scheme's first prefix, for example
  // "x-oss-security-token", so the scheme must have at least one. It is set before SignHeader
  // runs, so that it is among the headers the signature covers.
  if (!creds.sessionToken.empty()) {
    req.headers.Set(std::string(scheme.headerPrefixes.front()) + "security-token", creds.sessionToken);
  }
  return common::SignHeader(req, scheme, creds.accessKeyID, creds.secretAccessKey, resource, when);
}
}  // namespace

std::string SignKS3(fennic::Request& req, const Credentials& creds, std::string_view resource, cx_common::WallTime when) {
  return SignHeaderStyle(req, creds, ks3::KS3Scheme(), resource, when);
}


// ---- client ---------------------------------------------------------------------------------

Client::Client(Config config) : config_(std::move(config)) {
  // From here on the transport and the endpoint are filled in, so the other methods use them
  // unchecked. The default endpoint is an AWS host whichever signer is chosen; the other services
  // need theirs in the configuration.
  if (!config_.transport) config_.transport = fennic::NewCurlTransport();
  if (config_.endpoint.empty()) config_.endpoint = DefaultEndpoint(config_.region);
}

std::string Client::ObjectURL(const std::string& bucket, const std::string& key,
                              const std::vector<std::pair<std::string, std::string>>& query) const {
  std::string url = config_.tls ? "https://" : "http://";
  std::string path;
  const bool dotted = config_.tls && bucket.find('.') != std::string::npos;
  if (config_.pathStyle || bucket.empty() || dotted) {
    url += config_.endpoint;
    if (!bucket.empty()) path = "/" + UriEncode(bucket, false);
  } else {
    url += bucket + "." + config_.endpoint;
  }
  // A bucket's own resource has no trailing "/" in path style.
  if (!key.empty() || path.empty()) path += "/" + UriEncode(key, true);
  url += path;
  std::vector<std::pair<std::string, std::string>> q;
  for (const auto& [k, v] : query) q.emplace_back(UriEncode(k, false), UriEncode(v, false));
  // Sorted after encoding, because V4 orders the encoded bytes: "{" becomes "%7B" and moves ahead
  // of "a", though its raw byte is higher.
  std::sort(q.begin(), q.end());
  for (size_t i = 0; i < q.size(); ++i) url += (i ? "&" : "?") + q[i].first + "=" + q[i].second;
  return url;
}

cx_common::Result<fennic::Response> Client::Do(const cx_common::ContextPtr& ctx, const std::string& method,
                                               const std::string& bucket, const std::string& key,
                                               const std::vector<std::pair<std::string, std::string>>& query,
                                               fennic::Headers headers, std::string body) const {
  // An empty bucket is allowed and addresses the endpoint itself; any other name is checked before
  // it can shape the host.
  if (!bucket.empty()) {
    if (auto st = CheckBucketName(bucket); !st) return cx_common::Fail(st.error());
  }
  fennic::Request req;
  req.method = method;
  req.url = ObjectURL(bucket, key, query);
  req.headers = std::move(headers);
  req.ctx = ctx;
  req.timeouts = config_.timeouts;
  const cx_common::WallTime now = (config_.clock ? config_.clock : cx_common::SystemClock())->WallNow();
  if (config_.signer == Signer::kV4) {
    // The hash must be taken while body still holds the data, as it is moved into the request
    // further down.
    const std::string payload = body.empty() ? kEmptySha256 : HexSha256(body);
    if (config_.signRegionAsGiven) {
      SignV4AsGiven(req, config_.credentials, config_.region, "s3", now, payload);
    } else {
      SignV4(req, config_.credentials, config_.region, "s3", now, payload);
    }
  } else {
    // The services agree on the string but not on the key in the resource (their schemes say).
    const common::HeaderScheme scheme = config_.signer == Signer::kOSS   ? oss::OSSScheme()
                                        : config_.signer == Signer::kOBS ? obs::OBSScheme()
                                                                         : ks3::KS3Scheme();
    // The key is passed raw, since the scheme decides whether it is encoded; encoding it here
    // would escape it twice for KS3 and OBS.
    SignHeaderStyle(req, config_.credentials, scheme, common::HeaderResource(scheme, bucket, key), now);
  }
  // A PUT gets a body object even with no data, as for CreateBucket or a zero-byte object; other
  // methods without data are sent without one.
  if (!body.empty() || method == "PUT") req.body = fennic::StringBody(std::move(body));
  return config_.transport->Send(std::move(req));
}

namespace {
// A body that is missing, as after HEAD, or that fails to read is treated as empty, so the caller
// still gets an error with the HTTP status rather than a read error.
cx_common::Error ErrorOf(fennic::Response& resp) {
  std::string body;
  if (resp.body) {
    if (auto b = fennic::ReadAll(*resp.body, kMaxAnswerBytes)) body = std::move(*b);
  }
  return ToError(ParseServiceError(resp.status, body));
}
}  // namespace

cx_common::Result<ListObjectsOutput> Client::ListObjects(const cx_common::ContextPtr& ctx,
                                                         const ListObjectsInput& in) const {
  std::vector<std::pair<std::string, std::string>> q;
  // Empty fields are left out of the query rather than sent empty, and a maxKeys of zero or less
  // leaves the page size to the service.
  if (!in.delimiter.empty()) q.emplace_back("delimiter", in.delimiter);
  if (!in.encodingType.empty()) q.emplace_back("encoding-type", in.encodingType);
  if (!in.marker.empty()) q.emplace_back("marker", in.marker);
  if (in.maxKeys > 0) q.emplace_back("max-keys", std::to_string(in.maxKeys));
  if (!in.prefix.empty()) q.emplace_back("prefix", in.prefix);
  auto resp = Do(ctx, "GET", in.bucket, "", q, {}, "");
  if (!resp) return cx_common::Fail(resp.error());
  // Integer division accepts 200 to 299. A redirect such as 301 gives 3 and is reported as an
  // error.
  if (resp->status / 100 != 2) return cx_common::Fail(ErrorOf(*resp));
  auto body = fennic::ReadAll(*resp->body, kMaxAnswerBytes);
  if (!body) return cx_common::Fail(body.error());
  return ParseListObjects(*body);
}

cx_common::Result<HeadObjectOutput> Client::HeadObject(const cx_common::ContextPtr& ctx, const std::string& bucket,
                                                       const std::string& key) const {
  auto resp = Do(ctx, "HEAD", bucket, key, {}, {}, "");
  if (!resp) return cx_common::Fail(resp.error());
  if (resp->status / 100 != 2) return cx_common::Fail(ErrorOf(*resp));
  HeadObjectOutput out;
  out.status = resp->status;
  out.headers = resp->headers;
  const std::string len = resp->headers.Get("Content-Length");
  // Without the header ContentLength stays 0, the same as for an empty object; out.headers tells
  // the two apart. A value that is not a number fails the call.
  if (!len.empty()) {
    try {
      out.ContentLength = std::stoll(len);
    } catch (const std::exception&) {
      return cx_common::Fail("invalid Content-Length \"" + len + "\"");
    }
  }
  out.ETag = resp->headers.Get("ETag");
  out.ContentType = resp->headers.Get("Content-Type");
  out.StorageClass = resp->headers.Get("x-amz-storage-class");
  const std::string_view metaPrefix = config_.signer == Signer::kKS3 ? "x-kss-meta-" : "x-amz-meta-";
  for (const auto& [name, value] : resp->headers) {
    const std::string lower = Lower(name);
    // "<=" also skips a header that is the bare prefix, which would give metadata with an empty
    // name.
    if (lower.size() <= metaPrefix.size() || !lower.starts_with(metaPrefix)) continue;
    std::string userName = lower.substr(metaPrefix.size());
    // Names are compared in lower case, so two spellings of one header count as the same name, and
    // the first value is kept.
    const bool seen = std::any_of(out.Metadata.begin(), out.Metadata.end(),
                                  [&](const auto& m) { return m.first == userName; });
    if (!seen) out.Metadata.emplace_back(std::move(userName), value);
  }
  if (auto lm = resp->headers.Find("Last-Modified")) {
    // An unreadable date leaves the field unset and the call succeeds, unlike in a listing, where
    // it fails the page.
    if (auto when = cx_common::ParseHTTPDate(*lm)) out.LastModified = *when;
  }
  return out;
}

cx_common::Result<GetObjectOutput> Client::GetObject(const cx_common::ContextPtr& ctx, const std::string& bucket,
                                                     const std::string& key, const std::string& range,
                                                     const fennic::Headers& extra) const {
  fennic::Headers h = extra;
  // Set on a copy of extra before Do runs, so that V4 signs the range with the other headers.
  if (!range.empty()) h.Set("Range", range);
  auto resp = Do(ctx, "GET", bucket, key, {}, std::move(h), "");
  if (!resp) return cx_common::Fail(resp.error());
  if (resp->status / 100 != 2) return cx_common::Fail(ErrorOf(*resp));
  GetObjectOutput out;
  // A 200 answer to a range request is passed on as a success; the caller compares status and
  // ContentRange to learn what it received.
  out.status = resp->status;
  out.headers = resp->headers;
  out.ContentRange = resp->headers.Get("Content-Range");
  // The length is read before the body is moved out. The body is handed over unread, so
  // kMaxAnswerBytes does not limit an object's size.
  if (resp->body) out.ContentLength = resp->body->Length();
  out.body = std::move(resp->body);
  return out;
}

cx_common::Status Client::PutObject(const cx_common::ContextPtr& ctx, const std::string& bucket,
                                    const std::string& key, std::string data, fennic::Headers headers) const {
  auto resp = Do(ctx, "PUT", bucket, key, {}, std::move(headers), std::move(data));
  if (!resp) return cx_common::Fail(resp.error());
  if (resp->status / 100 != 2) return cx_common::Fail(ErrorOf(*resp));
  // Reading the answer to its end spares the connection, which a half-read body would close. The
  // result is dropped because the 2xx status has already settled the outcome.
  if (resp->body) (void)fennic::ReadAll(*resp->body, kMaxAnswerBytes);
  return cx_common::Ok();
}

cx_common::Status Client::CreateBucket(const cx_common::ContextPtr& ctx, const std::string& bucket) const {
  // An empty key addresses the bucket itself, and the empty body means that no location constraint
  // is sent.
  auto resp = Do(ctx, "PUT", bucket, "", {}, {}, "");
  if (!resp) return cx_common::Fail(resp.error());
  if (resp->status / 100 != 2) return cx_common::Fail(ErrorOf(*resp));
  if (resp->body) (void)fennic::ReadAll(*resp->body, kMaxAnswerBytes);
  return cx_common::Ok();
}

}  // namespace sources::s3
