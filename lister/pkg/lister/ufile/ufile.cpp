/*
 * Fetches an object listing page by page over HTTP and turns the JSON answers into the pages the
 * shared paged listing consumes. List makes one Request, wraps it in a fetch callback and hands
 * that to RunPagedListing. A fetch signs and sends one request, reads the whole answer, parses it
 * and converts it with ToPage. A transport, status or JSON failure goes back as an error, whereas
 * a bad size or time of one object costs a warning and the object stays in the page. The transport
 * is made at construction and shared by the List calls.
 */
#include "lister/pkg/lister/ufile/ufile.h"

#include "framework/cx_common/date.h"
#include "framework/cx_common/json.h"
#include "framework/fennic/escape.h"
#include "sources/s3/s3client.h"
#include "sources/ufile/ufile.h"

namespace lister::lister::ufile {

using cx_logger::String;

namespace {

// The bound given to ReadAll: 16 * 2^20 = 16777216 bytes. A page is held in memory as text and as
// parsed objects at once, so raising this raises the cost of a page more than once over.
constexpr size_t kMaxAnswerBytes = 16u << 20;

// A blank string has to leave early, because substr with npos as its start would throw. For "
// bkt\n" b is 2 and the last kept index is 4, so the length is 4 - 2 + 1 = 3.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Builds the error for an answer outside 2xx. An empty or non-JSON body makes parse throw, and a
// JSON body that is no object finds neither field; both end with the message made from the status,
// such as "the service answered 500", and no code.
cx_common::Error ServiceError(int status, const std::string& body) {
  sources::s3::ServiceError e;
  e.status = status;
  try {
    auto j = nlohmann::json::parse(body);
    // The type test comes before get because a RetCode written as text would throw there, and the
    // ErrMsg after it would be lost.
    if (auto c = j.find("RetCode"); c != j.end() && c->is_number_integer()) e.code = std::to_string(c->get<int64_t>());
    if (auto m = j.find("ErrMsg"); m != j.end() && m->is_string()) e.message = m->get<std::string>();
  } catch (const std::exception&) {
    // Not the service's error document: the status alone speaks.
  }
  if (e.message.empty()) e.message = "the service answered " + std::to_string(status);
  if (!e.code.empty()) e.code = "RetCode " + e.code;
  return sources::s3::ToError(e);
}

// Absent or mistyped fields leave their defaults, so an empty isTruncated means the answer did not
// say, which differs from false. Text that is not JSON fails the whole page.
cx_common::Result<ListObjectsOutput> ParseList(std::string body) {
  ListObjectsOutput out;
  try {
    auto j = nlohmann::json::parse(body);
    if (auto it = j.find("NextMarker"); it != j.end() && it->is_string()) out.nextMarker = it->get<std::string>();
    if (auto it = j.find("IsTruncated"); it != j.end() && it->is_boolean()) out.isTruncated = it->get<bool>();
    if (auto it = j.find("Contents"); it != j.end() && it->is_array()) {
      for (const auto& c : *it) {
        ListObjectsOutput::Object o;
        if (auto k = c.find("Key"); k != c.end() && k->is_string()) o.key = k->get<std::string>();
        if (auto t = c.find("LastModified"); t != c.end() && t->is_number_integer()) o.lastModified = t->get<int64_t>();
        // A number is dumped back to text, so 12 and "12" both reach Decimal as "12". Other kinds,
        // such as null, become text that Decimal refuses, which leads to the warning in ToPage
        // instead of a failed page.
        if (auto s = c.find("Size"); s != c.end()) o.size = s->is_string() ? s->get<std::string>() : s->dump();
        out.contents.push_back(std::move(o));
      }
    }
  } catch (const std::exception& e) {
    return cx_common::Fail(std::string("failed to parse the listing answer: ") + e.what());
  }
  // The body may be moved only now: parsing reads it, and the parsed strings are copies that do
  // not point into it.
  out.text = std::move(body);
  return out;
}

// Accepts digits alone, without sign, blank or unit. The cap of 18 digits keeps the sum from
// overflowing: the largest value, 999999999999999999, is below the int64_t limit of about 9.22e18.
std::optional<int64_t> Decimal(const std::string& s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

// Trims and checks the configuration once, so that ListObjects can join the parts into a URL
// without checking again. The first failing check decides the error, and nothing is sent from
// here.
cx_common::Result<Request> Request::New(const Config& cfg, const Options& options, fennic::TransportPtr transport) {
  Request r;
  r.cfg_ = cfg;
  r.cfg_.BucketName = Trim(cfg.BucketName);
  r.cfg_.FileHost = Trim(cfg.FileHost);
  if (r.cfg_.BucketName.empty()) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "bucket name is empty");
  if (r.cfg_.FileHost.empty()) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "file host is empty");
  auto host = ParseEndpointHost(r.cfg_.FileHost);
  if (!host) return cx_common::Fail(host.error());
  if (auto st = CheckEndpointHost(host->host); !st) return cx_common::Fail(st.error());
  // The bucket name becomes the first label of the host name in ListObjects, so it has to pass
  // before a URL is built from it.
  if (auto st = sources::s3::CheckBucketName(r.cfg_.BucketName); !st) return cx_common::Fail(st.error());
  r.host_ = host->host;
  // A scheme written in the file host wins over options.tls, which counts just for a bare host.
  r.tls_ = host->isURL ? host->tls : options.tls;
  r.transport_ = std::move(transport);
  r.clock_ = options.clock ? options.clock : cx_common::SystemClock();
  return r;
}

cx_common::Result<ListObjectsOutput> Request::ListObjects(const cx_common::ContextPtr& ctx, const std::string& prefix,
                                                          const std::string& marker, const std::string& delimiter,
                                                          int64_t maxKeys) const {
  fennic::Request req;
  req.ctx = ctx;
  // The values are encoded one by one, since a raw '&' in a key such as a&b would otherwise start
  // a new parameter.
  req.url = std::string(tls_ ? "https://" : "http://") + cfg_.BucketName + "." + host_ + "/?listobjects&prefix=" +
            fennic::PercentEncode(prefix) + "&marker=" + fennic::PercentEncode(marker) +
            "&delimiter=" + fennic::PercentEncode(delimiter) + "&max-keys=" + std::to_string(maxKeys);
  // The signed resource is the bucket root, "/bkt/" for bucket bkt, without the query. The date is
  // taken per call, so a repeated fetch is signed with a fresh one.
  sources::common::SignHeader(req, sources::ufile::UFileScheme(), cfg_.PublicKey, cfg_.PrivateKey, "/" + cfg_.BucketName + "/",
                        clock_->WallNow());
  auto resp = transport_->Send(std::move(req));
  if (!resp) return cx_common::Fail(resp.error());
  // The body is read before the status is judged, because ServiceError takes its code and message
  // from it. A failed read therefore returns the read error and not the status.
  auto body = fennic::ReadAll(*resp->body, kMaxAnswerBytes);
  if (!body) return cx_common::Fail(body.error());
  // Integer division maps 200 to 299 onto 2; a redirect such as 301 gives 3 and counts as a
  // failure.
  if (resp->status / 100 != 2) return cx_common::Fail(ServiceError(resp->status, *body));
  return ParseList(std::move(*body));
}

Page ToPage(ListObjectsOutput out, const cx_logger::Logger& logger) {
  Page p;
  p.IsTruncated = out.isTruncated;
  p.NextMarker = std::move(out.nextMarker);
  for (auto& o : out.contents) {
    PageObject po{std::move(o.key), std::nullopt, std::nullopt};
    if (o.lastModified) {
      if (auto when = cx_common::SinceUnixEpoch(std::chrono::seconds(*o.lastModified))) {
        po.LastModified = *when;
      } else {
        // The object is still listed, with no time, as one listed without a time.
        logger.Warn("failed to parse object metadata",
                    {cx_logger::ErrorField(cx_common::Error::Wrap("LastModified", when.error())), String("key", po.Key)});
      }
    }
    po.Size = Decimal(o.size);
    // This tests for a missing value and not for zero: "0" parses to a present 0 and passes
    // without a warning.
    if (!po.Size) {
      // The object is still listed, with no size.
      logger.Warn("failed to parse object metadata",
                  {cx_logger::String("error", "size \"" + o.size + "\" is not a decimal number"), String("key", po.Key)});
      po.Size = 0;
    }
    p.Objects.push_back(std::move(po));
  }
  // The callback shares ownership of the text, so it stays valid after this function returns, and
  // copies of the callback do not duplicate the answer.
  auto text = std::make_shared<const std::string>(std::move(out.text));
  p.Describe = [text] { return *text; };
  return p;
}

// Members are initialized in the order the class declares them, so options_ must stay declared
// before transport_, which is built from it.
UFileObjectLister::UFileObjectLister(std::string publicKey, std::string privateKey, std::string bucket,
                                     std::string region, Config cfg, Options options)
    : publicKey_(std::move(publicKey)),
      privateKey_(std::move(privateKey)),
      Bucket_(std::move(bucket)),
      Region_(std::move(region)),
      cfg_(std::move(cfg)),
      options_(std::move(options)),
      transport_(SourceTransport(options_)) {}

// Works on a copy of the arguments whose logger carries the platform, bucket, region and prefix,
// so the later log lines name their source. A refused configuration returns before a page is asked
// for.
cx_common::Status UFileObjectLister::List(const ListArgs& args) {
  ListArgs call = args;
  call.logger = args.logger.With({String("platform", "UFile"), String("bucket", Bucket_), String("region", Region_),
                                  String("prefix", args.prefix)});
  auto request = Request::New(cfg_, options_, transport_);
  if (!request) {
    call.logger.Error("failed to initiate client", {cx_logger::ErrorField(request.error())});
    return cx_common::Fail(request.error());
  }
  // The request is captured by reference, so this callback must not outlive the call to List.
  PageFetch fetch = [&request](const cx_common::ContextPtr& ctx, const PageRequest& in,
                               const cx_logger::Logger& logger) -> cx_common::Result<Page> {
    auto out = request->ListObjects(ctx, in.prefix, in.marker, "", in.maxKeys);
    if (!out) return cx_common::Fail(out.error());
    return ToPage(std::move(*out), logger);
  };
  // The file listing promises no order: every file it lists is handed on.
  PageRules rules;
  rules.keysAfterMarker = false;
  return RunPagedListing(call, fetch, rules, options_.retry);
}

}  // namespace lister::lister::ufile
