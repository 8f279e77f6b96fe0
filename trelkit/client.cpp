/*
 * Turns a sendOptions record into a request, sends it and judges the answer. A call enters at
 * doRetry: a stream body gets a single send, anything else runs through doAttempts, whose attempts
 * each call send, which builds with newRequest and hands over to doAPI. A failed attempt goes to
 * CheckRetrieable, which ends the call or names the URL of the next attempt. Attempts of one call
 * share the caller's sendOptions, where the retry flag, body and base URL are updated between
 * sends. Client settings are only read by the pipeline, so they must be complete before the first
 * call.
 */
#include "trelkit/client.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <pugixml.hpp>

#include "framework/cx_common/json.h"
#include "trelkit/encoding.h"
#include "trelkit/reader.h"

namespace trelkit {
namespace {

// Every 3 input bytes, the last group padded, become 4 characters: a 16-byte MD5 gives 4 * ((16 +
// 2) / 3) = 24. EVP_EncodeBlock also writes a NUL after the text, which falls on the string's own
// terminator, and returns the length without it.
std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Reports a length taken from the request's "Content-Length" field for a stream whose own length
// is unknown, so that the stream is not sent chunked.
class LengthOverride final : public fennic::BodyReader {
 public:
  LengthOverride(fennic::BodyReaderPtr inner, uint64_t length) : inner_(std::move(inner)), length_(length) {}
  cx_common::Result<size_t> Read(std::span<char> buf) override { return inner_->Read(buf); }
  std::optional<uint64_t> Length() const override { return length_; }
  cx_common::Status Rewind() override { return inner_->Rewind(); }
  const fennic::BodyReaderPtr& Inner() const { return inner_; }

 private:
  // Not null: newRequest wraps a body only after testing that there is one.
  fennic::BodyReaderPtr inner_;
  uint64_t length_;
};

// Finds the checksumming reader of a request body, looking through the one LengthOverride that
// newRequest may have put around it. Without that step an upload with a caller-given length would
// skip the CRC check in doAPI. A null body or another reader gives null; the pointer is borrowed
// from the body.
const teeReader* FindTee(const fennic::BodyReaderPtr& body) {
  const fennic::BodyReader* b = body.get();
  if (const auto* o = dynamic_cast<const LengthOverride*>(b)) b = o->Inner().get();
  return dynamic_cast<const teeReader*>(b);
}

// The whole text has to be a number: "12" gives 12, while "", "12a" and "+12" give nothing, as
// does a value beyond int64_t. "-5" does parse, so the caller tests the sign itself.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

// Reads to the end in 32 KiB steps and throws the bytes away; a read error ends the loop silently,
// since the call's result is already decided. The empty body put in place keeps Body non-null for
// whoever holds the response.
void DrainAndDrop(Response& resp) {
  if (!resp.Body) return;
  std::vector<char> buf(32 << 10);
  while (true) {
    auto n = resp.Body->Read(buf);
    if (!n || *n == 0) break;
  }
  resp.Body = fennic::StringBody(std::string());
}

}  // namespace

std::string HeaderMapText(const fennic::Headers& headers) {
  std::map<std::string, std::vector<std::string>> m;
  // The map sorts the names, and the values of one name stay in the order of the fields: b=1, a=2,
  // b=3 is printed as map[A:[2] B:[1 3]].
  for (const auto& [name, value] : headers) m[CanonicalHeaderKey(name)].push_back(value);
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, values] : m) {
    if (!first) out += ' ';
    first = false;
    out += name + ":[";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) out += ' ';
      out += values[i];
    }
    out += ']';
  }
  return out + "]";
}

ServiceCrc ReadServiceCrc64(const fennic::Headers& headers) {
  ServiceCrc out;
  out.text = headers.Get("x-vabo-hash-crc64ecma");
  auto [p, ec] = std::from_chars(out.text.data(), out.text.data() + out.text.size(), out.value);
  if (out.text.empty() || ec != std::errc() || p != out.text.data() + out.text.size()) {
    // from_chars stores what it read before it stopped, 12 for "12x", so the value is put back to
    // 0. A number of 2^64 or more is reported as out of range, other failures as invalid syntax.
    out.value = 0;
    out.parseError = "parsing \"" + out.text +
                     "\": " + (ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
  }
  return out;
}

// One shared instance, built at first use, so it does not depend on the order in which static
// objects are initialised. CheckRetrieable recognises this error and ends the call on it.
const cx_common::Error& invalidBucketErr() {
  static const cx_common::Error e(cx_common::ErrorKind::kInvalidArgument, "invalid bucket format, please check your vabo.BaseURL");
  return e;
}
bool IsInvalidBucketErr(const cx_common::Error& err) { return err == invalidBucketErr(); }

// ---- base URLs ----------------------------------------------------------------------------------

bool CheckBaseURL(const Url& u) {
  std::string text = u.String();
  while (text.ends_with('/')) text.pop_back();
  if (!text.starts_with("https://") && !text.starts_with("http://")) return false;
  if (hosts::MatchDomainSuffix(text) && !hosts::MatchBucketDomainChecker(text)) return false;
  const std::string host = u.Hostname();
  // Second look at the host alone: with a path behind it the domain is no longer at the end of the
  // full text, and the first test would not see it.
  if (hosts::MatchDomainSuffix(host) && !hosts::MatchBucketDomainChecker(u.scheme + "://" + host)) return false;
  return true;
}

// The other three URLs are not looked at here, so a malformed one does not block the client; it is
// met by the request-time check once a call uses it.
bool BaseURL::Check() const {
  for (const auto* u : {&BucketURL, &ServiceURL, &BatchURL})
    if (u->has_value() && !CheckBaseURL(**u)) return false;
  return true;
}

// Requires a scheme and a host, then refuses a host of the listed suffixes unless it also has the
// listed prefix form. Hosts outside those suffixes, such as custom domains, pass.
bool checkURL(const std::optional<Url>& u) {
  if (!u || u->scheme.empty() || u->Hostname().empty()) return false;
  const std::string text = u->String();
  return !hosts::MatchHostSuffix(text) || hosts::MatchHostPrefix(text);
}

std::pair<std::string, std::string> GetBucketRegionFromUrl(const std::optional<Url>& u) {
  if (!u) return {};
  std::vector<std::string_view> labels;
  std::string_view host = u->host;
  while (true) {
    const size_t dot = host.find('.');
    // When no dot is left, substr takes the rest, so the last label is stored before the loop
    // ends. For "name-1.kind.region.example" the labels at 0 and 2 give name-1 and region; two
    // labels or fewer give two empty texts.
    labels.push_back(host.substr(0, dot));
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  if (labels.size() <= 2) return {};
  return {std::string(labels[0]), std::string(labels[2])};
}

// ---- option encoding ----------------------------------------------------------------------------

std::string QueryValues::Encode() const {
  std::string out;
  for (const auto& [name, values] : m_) {
    for (const auto& v : values) {
      // Each pair contributes at least its "=", so a non-empty text means that a pair came before.
      // Adding b=2, a=1, b=3 gives "a=1&b=2&b=3".
      if (!out.empty()) out += '&';
      out += QueryEscape(name) + "=" + QueryEscape(v);
    }
  }
  return out;
}

void AddQueryField(QueryValues& out, std::string name, std::string value, bool omitempty) {
  if (omitempty && value.empty()) return;
  out.Add(std::move(name), std::move(value));
}

void AddHeaderField(fennic::Headers& out, std::string_view name, std::string value, bool omitempty) {
  if (omitempty && value.empty()) return;
  out.Add(CanonicalHeaderKey(name), std::move(value));
}

void AddHeaderSet(fennic::Headers& out, const fennic::Headers& set) {
  for (const auto& [name, value] : set) out.Add(name, value);
}

// ---- client -------------------------------------------------------------------------------------

cx_common::RetryPolicy ToRetryPolicy(const RetryOptions& o, bool replayable) {
  // Count 3 gives 3 attempts when replayable and 1 when not; Count 0 or below still gives 1, so a
  // call is always sent once. A negative interval becomes no pause.
  const int attempts = replayable ? std::max(1, o.Count) : 1;
  return cx_common::RetryPolicy::Fixed(attempts, std::max(o.Interval, std::chrono::milliseconds(0)));
}

Client::Client(std::optional<trelkit::BaseURL> uri, std::optional<HttpClient> httpClient) {
  client = httpClient ? std::move(*httpClient) : HttpClient{};
  // Only an unset choice is filled in; a caller who asked for redirects to be followed keeps that.
  if (!client.FollowRedirects.has_value()) client.FollowRedirects = false;
  if (uri) BaseURL = std::move(*uri);
  if (!BaseURL.ServiceURL) BaseURL.ServiceURL = *Url::Parse(kDefaultServiceURL);
  // Taken once, after the default service URL is in place. Base URLs assigned later do not update
  // this flag, so a client built with a bad URL keeps refusing until DisableURLCheck.
  invalidURL_ = !BaseURL.Check();
  // The facades hold a plain pointer back to this object, which is why Client cannot be copied and
  // why a copied facade must not outlive its client.
  Service.client = Bucket.client = Object.client = Batch.client = Ximo.client = Orvenna.client = this;
}

ClientPtr NewClient(std::optional<trelkit::BaseURL> uri, std::optional<HttpClient> httpClient) {
  // std::make_shared could not reach the protected constructor; this function is a friend and can.
  return ClientPtr(new Client(std::move(uri), std::move(httpClient)));
}

std::optional<Credential> Client::GetCredential() const {
  // The cast gives null for a missing transport as well as for one that cannot tell its
  // credentials; both end as no credential.
  const auto* provider = dynamic_cast<const CredentialProvider*>(client.Transport.get());
  if (provider == nullptr) return std::nullopt;
  auto cred = provider->GetCredential();
  if (!cred) return std::nullopt;
  return *cred;
}

// ---- pipeline -----------------------------------------------------------------------------------

cx_common::Result<fennic::Request> Client::newRequest(const cx_common::ContextPtr& ctx,
                                                      const std::optional<Url>& baseURL, std::string_view uri,
                                                      std::string_view method, bool isRetry, const RequestBody& body,
                                                      const QueryOptions* optQuery,
                                                      const HeaderOptions* optHeader) const {
  // A policy check replaces all the public ones, including the construction flag. It has to refuse
  // an absent URL itself, because baseURL is dereferenced below without another test.
  if (Policy.checkURL) {
    if (!Policy.checkURL(baseURL)) return cx_common::Fail(invalidBucketErr());
  } else if (invalidURL_ || !baseURL) {
    return cx_common::Fail(invalidBucketErr());
  } else if (!checkURL(baseURL)) {
    // The allowance holds only when the endpoint is the configured OrvennaURL itself and its host
    // is a metadata-search one; the same kind of host under another base URL is still refused.
    const bool metadata_search =
        BaseURL.OrvennaURL && *baseURL == *BaseURL.OrvennaURL && hosts::MatchMetadataSearchHost(baseURL->String());
    if (!metadata_search) return cx_common::Fail(invalidBucketErr());
  }

  std::string full_uri(uri);
  if (optQuery != nullptr) {
    QueryValues values;
    if (auto st = optQuery->EncodeQuery(values); !st) return cx_common::Fail(st.error());
    std::string encoded = values.Encode();
    if (Policy.queryBlankAsPercent20) {
      // A literal plus is already "%2B" here, so every "+" left stands for a blank.
      std::string replaced;
      // "a b+c" arrives as "a+b%2Bc" and leaves as "a%20b%2Bc".
      for (char c : encoded) replaced += c == '+' ? std::string_view("%20") : std::string_view(&c, 1);
      encoded = std::move(replaced);
    }
    // The URI may already carry a fixed query: "/k?uploads" with "a=1" becomes "/k?uploads&a=1",
    // while "/k" becomes "/k?a=1".
    if (!encoded.empty()) full_uri += (full_uri.find('?') == std::string::npos ? "?" : "&") + encoded;
  }
  const Url target = baseURL->ResolveReference(full_uri);

  fennic::Request req;
  req.method = std::string(method);
  req.url = target.String();

  // Empty means that the length is unknown or that no body is expected; 0 is set for a PUT or POST
  // with nothing to send. A null reader or null XML record falls through to that last branch as if
  // no body had been given.
  std::optional<uint64_t> length;
  std::string md5, content_type;
  if (const auto* reader = std::get_if<fennic::BodyReaderPtr>(&body); reader != nullptr && *reader) {
    // Streamed as it is. A length the body knows goes out as a field of the request, so that it
    // is signed with the rest (else the HTTP layer would add one the signature does not cover).
    req.body = *reader;
    length = req.body->Length();
  } else if (const auto* xml = std::get_if<const XmlBody*>(&body); xml != nullptr && *xml != nullptr) {
    auto doc = (*xml)->MarshalXml();
    if (!doc) return cx_common::Fail(doc.error());
    // Length and digest are taken before the document is moved into the body below.
    length = doc->size();
    md5 = Base64(calMD5Digest(*doc));
    content_type = "application/xml";
    req.body = fennic::StringBody(std::move(*doc));
  } else if (method == "PUT" || method == "POST") {
    length = 0;
  }

  cx_common::Status header_status = cx_common::Ok();
  // The caller's fields go in first, so that the steps below can tell what is already there and
  // fill in only the rest.
  if (optHeader != nullptr) header_status = optHeader->EncodeHeaders(req.headers);
  if (ctx) {
    if (const auto* extra = ctx->ValueAs<XOptionalValue>(Policy.xOptionalKey)) AddHeaderSet(req.headers, extra->Header);
  }
  if (!header_status) return cx_common::Fail(header_status.error());

  // An 11-byte document gets "11", a bodiless PUT "0", and a stream of unknown length no field. A
  // length the caller wrote is kept.
  if (Policy.inventContentLength && !req.headers.Has("Content-Length") && length) req.headers.Set("Content-Length", std::to_string(*length));
  // Reached with an unknown or zero length, where a positive Content-Length can only come from the
  // caller's fields. Text that is not a number is left as it is.
  if (length.value_or(0) == 0) {
    const std::string* field = req.headers.Find("Content-Length");
    if (field != nullptr && *field != "0") {
      const auto n = ParseDecimal(*field);
      if (n && *n > 0) {
        // Without a body the peer would wait for bytes that never come.
        if (!req.body)
          return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "Content-Length " + *field + " set for a request without a body");
        // With the field at "100" and a stream that cannot tell its size, the wrapper reports 100
        // to the transport. FindTee knows about this wrapper.
        if (!req.body->Length()) req.body = std::make_shared<LengthOverride>(req.body, static_cast<uint64_t>(*n));
      }
    }
  }
  // Overwrites a digest from the caller, since this one was computed from the very bytes being
  // sent; Content-Type below is only a default.
  if (!md5.empty()) req.headers.Set("Content-MD5", md5);
  const std::string ua = req.headers.Get("User-Agent");
  // A caller's agent survives only if it begins with the policy's prefix, for instance the
  // library's own agent with a suffix. With an empty UserAgent nothing is replaced.
  if ((ua.empty() || !ua.starts_with(Policy.userAgentPrefix)) && !UserAgent.empty()) req.headers.Set("User-Agent", UserAgent);
  if (!req.headers.Has("Content-Type") && !content_type.empty()) req.headers.Set("Content-Type", content_type);
  if (isRetry) req.headers.Set("X-Vabo-Sdk-Retry", "true");
  if (!Host.empty()) req.headers.Set("Host", Host);
  if (Conf.RequestBodyClose) req.headers.Set("Connection", "close");
  req.follow_redirects = client.FollowRedirects.value_or(false);
  req.max_redirects = client.MaxRedirects;
  req.timeouts = client.Timeouts;
  // A line break or NUL in a value (an object key in a copy source, a caller's extra field) would
  // end the field there and send the rest as fields of its own.
  for (const auto& field : req.headers.Fields()) {
    // The explicit length 3 keeps the NUL in the set; a plain literal would end before it. The
    // loop runs last so that Host, User-Agent and the context's extra fields are covered too.
    if (field.second.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "invalid header value");
  }
  return req;
}

cx_common::Result<fennic::Request> Client::newPresignedRequest(const cx_common::ContextPtr& ctx, const sendOptions& opt,
                                                               bool mergePath) const {
  if (!opt.baseURL) return cx_common::Fail(invalidBucketErr());
  std::string uri = opt.uri;
  if (opt.optQuery != nullptr) {
    QueryValues values;
    if (auto st = opt.optQuery->EncodeQuery(values); !st) return cx_common::Fail(st.error());
    const std::string encoded = values.Encode();
    if (!encoded.empty()) uri += (uri.find('?') == std::string::npos ? "?" : "&") + encoded;
  }
  fennic::Request req;
  req.method = opt.method;
  // Without mergePath the URI is glued directly to the host, so it must bring its own leading
  // slash; a path in the base URL is dropped and the URI's segments stay exactly as written.
  req.url =
      mergePath ? opt.baseURL->ResolveReference(uri).String() : opt.baseURL->scheme + "://" + opt.baseURL->host + uri;
  if (opt.optHeader != nullptr) {
    if (auto st = opt.optHeader->EncodeHeaders(req.headers); !st) return cx_common::Fail(st.error());
  }
  if (ctx) {
    if (const auto* extra = ctx->ValueAs<XOptionalValue>(kXOptionalKey)) AddHeaderSet(req.headers, extra->Header);
  }
  return req;
}

namespace {

// A status outside 2xx as an ErrorResponse (the body read whole), else nothing.
std::optional<ErrorResponse> checkResponse(const ResponsePtr& resp) {
  if (resp->StatusCode >= 200 && resp->StatusCode <= 299) return std::nullopt;
  ErrorResponse e;
  // The error shares the response, so callers can still read status and headers from it. The body
  // is consumed below and replaced by an empty one. If reading it fails, the error is still
  // reported, just without the service's code and message.
  e.Response = resp;
  std::string body;
  if (resp->Body) {
    auto all = fennic::ReadAll(*resp->Body);
    if (all) body = std::move(*all);
    resp->Body = fennic::StringBody(std::string());
  }
  if (!body.empty()) {
    pugi::xml_document doc;
    // A malformed document leaves the fields empty; in a well-formed one a missing child reads as
    // empty text.
    if (doc.load_buffer(body.data(), body.size())) {
      const pugi::xml_node root = doc.document_element();
      if (std::string_view(root.name()) == "Error") {
        e.Code = root.child("Code").text().get();
        e.Message = root.child("Message").text().get();
        e.Resource = root.child("Resource").text().get();
        e.RequestID = root.child("RequestId").text().get();
        e.TraceID = root.child("TraceId").text().get();
      }
    }
  }
  const std::string* ctype_field = resp->Header.Find("Content-Type");
  std::string_view ctype = ctype_field != nullptr ? std::string_view(*ctype_field) : std::string_view();
  while (ctype.starts_with(' ')) ctype.remove_prefix(1);
  // Tried only when the XML gave no code; the prefix match also accepts "application/json;
  // charset=utf-8". The parser is told not to throw, and a broken text is then simply not an
  // object. {"code":12} gives "12"; a missing or non-integer code gives "0".
  if (e.Code.empty() && ctype.starts_with("application/json")) {
    int64_t code = 0;
    const auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_object()) {
      if (auto it = j.find("code"); it != j.end() && it->is_number_integer()) code = it->get<int64_t>();
      if (auto it = j.find("message"); it != j.end() && it->is_string()) e.Message = it->get<std::string>();
      if (auto it = j.find("request_id"); it != j.end() && it->is_string()) e.RequestID = it->get<std::string>();
    }
    e.Code = std::to_string(code);
  }
  return e;
}

}  // namespace

cx_common::Result<ResponsePtr> Client::doAPI(const cx_common::ContextPtr& ctx, fennic::Request req,
                                             const ResultTarget& result, bool closeBody) {
  const cx_common::ContextPtr parent = ctx ? ctx : cx_common::Background();
  cx_common::ContextPtr call_ctx = parent;
  cx_common::CancelFunc cancel;
  // A call that finishes here gets a context of its own, cancelled on return. When the body is
  // left open to the caller no such context is made, because cancelling it would cut off the later
  // reads.
  if (closeBody) std::tie(call_ctx, cancel) = cx_common::WithCancel(parent);
  struct CancelAtEnd {
    cx_common::CancelFunc& f;
    ~CancelAtEnd() {
      if (f) f();
    }
  } cancel_at_end{cancel};

  req.ctx = call_ctx;
  // Looked up before the request is moved into Send. The pointer stays valid through keep_body,
  // which shares ownership of the reader.
  const teeReader* tee = FindTee(req.body);
  const fennic::BodyReaderPtr keep_body = req.body;  // the tee's counts stay readable after Send
  auto resp = std::make_shared<Response>();
  resp->RequestMethod = req.method;
  resp->RequestURL = req.url;

  const fennic::TransportPtr transport = client.Transport ? client.Transport : DefaultTransport();
  auto sent = transport->Send(std::move(req));
  if (!sent) {
    // When the caller's context has ended, its own error is returned instead of whatever the
    // transport made of the interruption.
    if (parent->Done()) return cx_common::Fail(parent->Err().error());
    return cx_common::Fail(sent.error());
  }
  resp->StatusCode = sent->status;
  resp->Header = std::move(sent->headers);
  resp->Body = sent->body ? std::move(sent->body) : fennic::StringBody(std::string());

  // Drained before the context is cancelled (destructors run in reverse), so that the
  // connection can be reused.
  struct DrainAtEnd {
    Response& r;
    bool on;
    ~DrainAtEnd() {
      if (on) DrainAndDrop(r);
    }
  } drain_at_end{*resp, closeBody};

  if (auto er = checkResponse(resp)) return cx_common::Fail(ServiceError(std::move(*er)));
  auto failed = [&resp](cx_common::Error e) { return cx_common::Fail(WithResponse(std::move(e), resp)); };

  // Runs before the answer reaches the result target, so a damaged upload delivers nothing there.
  // A missing or malformed checksum field counts as 0 and therefore fails unless the local sum is
  // 0 too. EnableCRC off, a reader without a sink or one with its checksum disabled skips the
  // test.
  if (tee != nullptr && Conf.EnableCRC && tee->HasSink() && !tee->DisableCheckSum()) {
    const uint64_t local = tee->Crc64();
    const ServiceCrc server = ReadServiceCrc64(resp->Header);
    if (local != server.value) {
      return failed(cx_common::Error("verification failed, want:" + std::to_string(local) +
                                     ", return:" + std::to_string(server.value) + ", x-vabo-hash-crc64ecma:" +
                                     server.text + ", err:" + server.parseError +
                                     ", header:" + HeaderMapText(resp->Header)));
    }
  }

  // The answer is passed on in pieces of up to 256 KiB, so its size does not matter for memory. If
  // a later piece fails, the writer has already received the earlier ones.
  if (auto* const* writer = std::get_if<ResultWriter*>(&result); writer != nullptr && *writer != nullptr) {
    std::vector<char> buf(256 << 10);
    while (true) {
      auto n = resp->Body->Read(buf);
      if (!n) return failed(n.error());
      if (*n == 0) break;
      if (auto st = (*writer)->Write(std::string_view(buf.data(), *n)); !st) return failed(st.error());
    }
  } else if (auto* const* record = std::get_if<XmlResult*>(&result); record != nullptr && *record != nullptr) {
    auto body = fennic::ReadAll(*resp->Body);
    if (!body) return failed(body.error());
    if (!body->empty()) {
      if (auto st = (*record)->UnmarshalXml(*body); !st) return failed(st.error());
    }
  }
  return resp;
}

cx_common::Result<ResponsePtr> Client::send(const cx_common::ContextPtr& ctx, sendOptions& opt) {
  std::optional<Url> endpoint = opt.baseURL;
  if (Policy.endpoints != nullptr) {
    auto chosen = Policy.endpoints->GetOneInstance();
    // A failed choice of endpoint is returned like any failed attempt, so the retry loop may ask
    // the source again.
    if (!chosen) return cx_common::Fail(std::move(chosen.error()));
    endpoint = std::move(*chosen);
  }
  const bool marked = opt.isRetry && Policy.markRetries;
  auto req = newRequest(ctx, endpoint, opt.uri, opt.method, marked, opt.body, opt.optQuery, opt.optHeader);
  if (!req) return cx_common::Fail(req.error());
  return doAPI(ctx, std::move(*req), opt.result, !opt.disableCloseBody);
}

std::optional<Client::NextAttempt> Client::CheckRetrieable(const std::optional<Url>& u,
                                                           const cx_common::Result<ResponsePtr>& res,
                                                           bool secondLast) const {
  if (res) return std::nullopt;
  return CheckRetrieable(u, res.error(), secondLast);
}

std::optional<Client::NextAttempt> Client::CheckRetrieable(const std::optional<Url>& u, const cx_common::Error& err,
                                                           bool secondLast) const {
  // Retrying cannot mend a bad base URL, and nothing has been sent yet.
  if (IsInvalidBucketErr(err)) return std::nullopt;
  const ResponsePtr resp = FailedResponse(err);
  // Endpoints chosen per attempt are not switched: the next attempt asks for its own.
  const bool switching = Conf.RetryOpt.AutoSwitchHost && Policy.endpoints == nullptr;
  // No response, or a status of 500 and above, skips this block and is tried again. A failure that
  // carries a 2xx response, such as one found while reading the answer, ends here unless that
  // status is listed.
  if (resp && resp->StatusCode < 500) {
    const int s = resp->StatusCode;
    const auto& listed = Conf.RetryOpt.StatusCode;
    // Comes before the host switch, so a listed 302 is repeated on the same host.
    if (std::find(listed.begin(), listed.end(), s) != listed.end()) return NextAttempt{u};
    if (switching && (s == 301 || s == 302 || s == 307) && !resp->Header.Has("X-Vabo-Request-Id") && u) {
      // The redirect case switches at once, on any attempt. If the host has no counterpart,
      // toSwitchHost returns it unchanged and the call ends, since the same host would only
      // redirect again.
      Url switched = toSwitchHost(*u);
      if (switched != *u) return NextAttempt{switched};
    }
    return std::nullopt;
  }
  // Other failures stay on their host until the final attempt: with 3 attempts, the failure of the
  // second sends the third to the switched host. A host that cannot be switched is simply tried
  // again.
  if (switching && secondLast && u && (!resp || !resp->Header.Has("X-Vabo-Request-Id")))
    return NextAttempt{toSwitchHost(*u)};
  return NextAttempt{u};
}

cx_common::Result<ResponsePtr> Client::doRetry(const cx_common::ContextPtr& ctx, sendOptions& opt) {
  const auto* reader = std::get_if<fennic::BodyReaderPtr>(&opt.body);
  // A null reader is not a stream, so such a call keeps its retries.
  const bool stream = (reader != nullptr && *reader) ||
                      (Policy.emptyBodyIsStream && std::holds_alternative<NoBody>(opt.body));
  if (stream) return send(ctx, opt);  // a stream cannot be replayed here
  return doAttempts(ctx, opt, AttemptPlan{});
}

cx_common::Result<ResponsePtr> Client::doAttempts(const cx_common::ContextPtr& ctx, sendOptions& opt,
                                                  const AttemptPlan& plan) {
  const cx_common::RetryPolicy policy = ToRetryPolicy(Conf.RetryOpt, plan.replayable);
  const int count = policy.attempts;
  RetryError earlier;  // the errors of the attempts before the last
  std::optional<cx_common::Error> previous;
  auto attempt = [&](int n) -> cx_common::Result<ResponsePtr> {
    // An error is filed only when another attempt begins, so the last one never lands in earlier.
    // With three failures, the first two are filed here and EndAttempts adds the third from the
    // result.
    if (previous) earlier.Add(*std::exchange(previous, std::nullopt));
    opt.isRetry = n > 1;
    // A fresh body for each attempt, because the previous one may have been read already.
    if (plan.body) opt.body = plan.body();
    auto res = send(ctx, opt);
    if (!res) previous = res.error();
    return res;
  };
  auto classify = [&](const cx_common::Error& err, int n) {
    // The caller has given up: the attempt's own failure (normally the context's error) ends it.
    if (ctx && ctx->Done()) return cx_common::RetryVerdict::Stop();
    auto next = CheckRetrieable(opt.baseURL, err, n >= count - 1);
    if (!next) return cx_common::RetryVerdict::Stop();
    // After the last attempt there is nothing to prepare. The rewind comes first: if it fails the
    // call ends with the URL unchanged. Storing the URL in opt makes later attempts start from the
    // switched host.
    if (n < count) {
      if (plan.rewind && !plan.rewind()) return cx_common::RetryVerdict::Stop();
      opt.baseURL = std::move(next->baseURL);
    }
    return cx_common::RetryVerdict::Again();
  };
  auto res = cx_common::Retry(ctx, *cx_common::OrSystemClock(Clock), policy, attempt, classify);
  // A context that ended during a pause gives its own error, the last attempt's as its cause.
  if (!Policy.gatherAttemptErrors) return res;
  return EndAttempts(std::move(res), std::move(earlier));
}

cx_common::Result<ResponsePtr> EndAttempts(cx_common::Result<ResponsePtr> last, RetryError attempts) {
  if (last || AsErrorResponse(last.error()) != nullptr) return last;
  // Fetched before the error is moved into the list on the next line.
  ResponsePtr resp = FailedResponse(last.error());
  attempts.Add(std::move(last.error()));
  return cx_common::Fail(RetryFailure(std::move(attempts), std::move(resp)));
}

Url toSwitchHost(const Url& u) {
  if (!hosts::MatchSwitchHost(u.host)) return u;
  Url copy = u;
  std::string name = u.host, port;
  // Tells "host:" with an empty port from "host", so the colon is put back exactly when there was
  // one.
  bool has_port = false;
  if (auto colon = name.find(':'); colon != std::string::npos) {
    port = name.substr(colon + 1);
    name.resize(colon);
    has_port = true;
  }
  if (name.ends_with(kAccelerateSuffix)) return u;
  const std::string classic = "." + std::string(kClassicDomain);
  // Only the domain at the end is exchanged; the labels before it and the port stay. A name
  // without the classic suffix is left alone, and the copy then equals the input, which is how
  // CheckRetrieable sees that there was no switch.
  if (name.ends_with(classic)) name = name.substr(0, name.size() - classic.size()) + "." + std::string(kNewerDomain);
  copy.host = has_port ? name + ":" + port : name;
  return copy;
}

}  // namespace trelkit
