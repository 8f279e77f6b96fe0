/*
 * Lists the objects of one BOS bucket over signed HTTP requests and turns each JSON answer into a
 * Page for the shared paged listing. NewBOSObjectLister validates the endpoint and bucket and
 * builds the lister; List then hands RunPagedListing a fetch callback that runs
 * Client::ListObjects and ToPage for one page. ListObjects builds the URL, signs it, sends it once
 * and parses the answer, while the retry settings go to RunPagedListing. Failures travel back as
 * cx_common errors, and JSON exceptions are caught inside the parsing helpers.
 */
#include "lister/pkg/lister/bos/bos.h"

#include "framework/cx_common/date.h"
#include "framework/cx_common/json.h"
#include "framework/fennic/escape.h"
#include "sources/bos/bos.h"
#include "sources/s3/s3client.h"

namespace lister::lister::bos {

using cx_logger::String;

namespace {

// Upper bound handed to ReadAll for one answer, error answers included: 16 << 20 is 16,777,216
// bytes (16 MiB).
constexpr size_t kMaxAnswerBytes = 16u << 20;

// Gives nullopt both for a missing field and for one that is not a string, so a null or a number
// reads as absent instead of throwing. On a value that is not a JSON object, find yields end(),
// which also ends in nullopt.
std::optional<std::string> Text(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Builds the error from whatever fields the body offers. A body that is not JSON throws at the
// parse, before any field is set, so only the status remains.
cx_common::Error ServiceError(int status, const std::string& body) {
  sources::s3::ServiceError e;
  e.status = status;
  try {
    auto j = nlohmann::json::parse(body);
    e.code = Text(j, "code").value_or("");
    e.message = Text(j, "message").value_or("");
    e.requestId = Text(j, "requestId").value_or("");
  } catch (const std::exception&) {
    // Not the service's error document: the status alone speaks.
  }
  // Guarantees a readable message even for an empty or non-JSON body; a bare 503 gives "the
  // service answered 503".
  if (e.message.empty()) e.message = "the service answered " + std::to_string(status);
  return sources::s3::ToError(e);
}

// Missing or mistyped fields do not fail the parse: optional ones stay unset, and an object's key
// or time becomes an empty string. Invalid JSON does fail it.
cx_common::Result<ListObjectsOutput> ParseList(std::string body) {
  ListObjectsOutput out;
  try {
    auto j = nlohmann::json::parse(body);
    out.marker = Text(j, "marker");
    out.nextMarker = Text(j, "nextMarker");
    if (auto it = j.find("isTruncated"); it != j.end() && it->is_boolean()) out.isTruncated = it->get<bool>();
    if (auto it = j.find("contents"); it != j.end() && it->is_array()) {
      for (const auto& c : *it) {
        ListObjectsOutput::Object o;
        o.key = Text(c, "key").value_or("");
        o.lastModified = Text(c, "lastModified").value_or("");
        // Accepts JSON integers only; a size sent as a string or a fraction leaves o.size unset,
        // which stays distinct from a real size of 0.
        if (auto s = c.find("size"); s != c.end() && s->is_number_integer()) o.size = s->get<int64_t>();
        out.contents.push_back(std::move(o));
      }
    }
  } catch (const std::exception& e) {
    return cx_common::Fail(std::string("failed to parse the listing answer: ") + e.what());
  }
  // The body is moved only after parsing has finished reading it; Page::Describe later returns
  // this text.
  out.text = std::move(body);
  return out;
}

}  // namespace

// A null clock is replaced by the system clock here, which lets ListObjects dereference clock_
// without a check.
Client::Client(std::string accessKeyId, std::string secretAccessKey, std::string host, bool tls,
               fennic::TransportPtr transport, cx_common::ClockPtr clock)
    : accessKeyId_(std::move(accessKeyId)),
      secretAccessKey_(std::move(secretAccessKey)),
      host_(std::move(host)),
      tls_(tls),
      transport_(std::move(transport)),
      clock_(clock ? std::move(clock) : cx_common::SystemClock()) {}

cx_common::Result<ListObjectsOutput> Client::ListObjects(const cx_common::ContextPtr& ctx, const std::string& bucket,
                                                         const std::string& prefix, const std::string& marker,
                                                         int64_t maxKeys) const {
  // The bucket becomes the first part of the host name below, so its name is checked before any
  // URL is built.
  if (auto st = sources::s3::CheckBucketName(bucket); !st) return cx_common::Fail(st.error());
  fennic::Request req;
  req.ctx = ctx;
  req.url = std::string(tls_ ? "https://" : "http://") + bucket + "." + host_ + "/?";
  std::vector<std::string> q;
  // Marker and prefix are sent only when non-empty, while maxKeys is always present. An empty
  // marker and prefix with maxKeys 1000 give "/?maxKeys=1000"; marker "a" gives
  // "/?marker=a&maxKeys=1000".
  if (!marker.empty()) q.push_back("marker=" + fennic::PercentEncode(marker));
  q.push_back("maxKeys=" + std::to_string(maxKeys));
  if (!prefix.empty()) q.push_back("prefix=" + fennic::PercentEncode(prefix));
  for (size_t i = 0; i < q.size(); ++i) req.url += (i ? "&" : "") + q[i];
  // Signing has to follow the last change to the URL, because a bce-auth-v1 signature covers the
  // host, path and query. The request is moved into Send right after.
  sources::bos::SignBce(req, accessKeyId_, secretAccessKey_, clock_->WallNow());
  auto resp = transport_->Send(std::move(req));
  if (!resp) return cx_common::Fail(resp.error());
  auto body = fennic::ReadAll(*resp->body, kMaxAnswerBytes);
  if (!body) return cx_common::Fail(body.error());
  // Integer division accepts 200 to 299; a redirect such as 301 gives 3 and is reported as an
  // error. The body is read before this test because ServiceError takes its details from it.
  if (resp->status / 100 != 2) return cx_common::Fail(ServiceError(resp->status, *body));
  return ParseList(std::move(*body));
}

Page ToPage(ListObjectsOutput out, const cx_common::Clock& clock, const cx_logger::Logger& logger) {
  Page p;
  p.Marker = std::move(out.marker);
  p.NextMarker = std::move(out.nextMarker);
  p.IsTruncated = out.isTruncated;
  // Keys are moved out of `out`, so from here on the key is reachable only through po.Key, which
  // is why the warning below logs that one.
  for (auto& o : out.contents) {
    PageObject po{std::move(o.key), std::nullopt, o.size};
    if (auto when = cx_common::ParseRFC3339(o.lastModified)) {
      po.LastModified = *when;
    } else {
      // The object is still listed, with the time of the listing.
      logger.Warn("failed to parse object metadata", {cx_logger::ErrorField(when.error()), String("key", po.Key)});
      po.LastModified = clock.WallNow();
    }
    p.Objects.push_back(std::move(po));
  }
  // The answer is held through a shared pointer, so copies of the Describe callback share one
  // body, and the text stays alive as long as one of them does.
  auto text = std::make_shared<const std::string>(std::move(out.text));
  p.Describe = [text] { return *text; };
  return p;
}

// Stores its arguments without checking them; NewBOSObjectLister does the checks and derives host
// and tls. Unlike in Client, clock_ may stay null here.
BOSObjectLister::BOSObjectLister(std::string accessKeyId, std::string secretAccessKey, std::string bucket,
                                 std::string region, std::string endpoint, std::string host, bool tls,
                                 fennic::TransportPtr transport, cx_common::ClockPtr clock, RetryOptions retry)
    : accessKeyId_(std::move(accessKeyId)),
      secretAccessKey_(std::move(secretAccessKey)),
      Bucket_(std::move(bucket)),
      Region_(std::move(region)),
      Endpoint_(std::move(endpoint)),
      host_(std::move(host)),
      tls_(tls),
      transport_(std::move(transport)),
      clock_(std::move(clock)),
      retry_(retry) {}

cx_common::Status BOSObjectLister::List(const ListArgs& args) {
  const Client client(accessKeyId_, secretAccessKey_, host_, tls_, transport_, clock_);
  PageRules rules;
  rules.logFields = {String("platform", "BOS"), String("endpoint", Endpoint_), String("bucket", Bucket_),
                     String("prefix", args.prefix)};
  // The callback borrows this lister and the local client by reference, so it must not be used
  // after List returns. Each call fetches a single page, and a failed request is passed on as an
  // error.
  PageFetch fetch = [this, &client](const cx_common::ContextPtr& ctx, const PageRequest& in,
                                    const cx_logger::Logger& logger) -> cx_common::Result<Page> {
    auto out = client.ListObjects(ctx, Bucket_, in.prefix, in.marker, in.maxKeys);
    if (!out) return cx_common::Fail(out.error());
    // Client replaced a null clock only in its own copy, so the fallback is chosen again for
    // ToPage.
    return ToPage(std::move(*out), *(clock_ ? clock_ : cx_common::SystemClock()), logger);
  };
  return RunPagedListing(args, fetch, rules, retry_);
}

cx_common::Result<std::shared_ptr<BOSObjectLister>> NewBOSObjectLister(const std::string& accessKeyId,
                                                                      const std::string& secretAccessKey,
                                                                      const std::string& bucket,
                                                                      const std::string& region, std::string endpoint,
                                                                      Options options) {
  // One of the two is enough. When both are given the endpoint decides the host, and the region is
  // merely stored.
  if (endpoint.empty() && region.empty()) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "invalid argument: Endpoint and Region both empty");
  }
  if (endpoint.empty()) {
    std::string lower = region;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The region becomes a host label: text that would end the host early is refused.
    if (auto st = CheckEndpointHost(lower); !st) return cx_common::Fail(st.error());
    endpoint = "https://" + lower + "." + std::string(sources::bos::kServiceDomain);
  }
  // A derived endpoint takes the same path as a given one, so the host is checked in both cases.
  auto host = ParseEndpointHost(endpoint);
  if (!host) return cx_common::Fail(host.error());
  if (auto st = CheckEndpointHost(host->host); !st) return cx_common::Fail(st.error());
  if (auto st = sources::s3::CheckBucketName(bucket); !st) return cx_common::Fail(st.error());
  const bool tls = host->isURL ? host->tls : options.tls;
  return std::make_shared<BOSObjectLister>(accessKeyId, secretAccessKey, bucket, region, endpoint, host->host, tls,
                                           SourceTransport(options), options.clock, options.retry);
}

}  // namespace lister::lister::bos
