/*
 * Reads objects from S3-compatible sources for the transfer pipeline: first an object's metadata,
 * then its chunks or sampled ranges. Provider differences come in through the member's rules, such
 * as a fixed bucket, a storage class table, a retry test or a metadata amendment, so the request
 * path is shared. Chunk and sample reads go through one conditional GET tied to the version
 * recorded in the task, which keeps a copy from mixing two versions of an object. The free
 * functions choose the transport for a host and translate response headers into the pipeline's own
 * entries.
 */
#include "worker/pkg/transfer/s3/member.h"

#include "framework/cx_common/date.h"
#include "framework/cx_logger/applog.h"
#include "framework/fennic/curl_transport.h"
#include "framework/fennic/safe.h"
#include "worker/pkg/ruvo/clients.h"
#include "worker/pkg/transfer/downloader/redirect.h"

namespace worker::transfer::s3 {
namespace {

using cx_common::ErrorKind;
namespace s3c = sources::s3;

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Matches whole labels, ignoring case and port. With the domain "example.com",
// "Bucket.Example.com:443" becomes "bucket.example.com" and has a dot just before the suffix, so
// it matches; "notexample.com" has a "t" there and does not. The dot test matters because a match
// makes SourceTransport skip the address-checking client.
bool InProviderDomain(std::string_view host, const std::vector<std::string>& domains) {
  std::string h = Lower(host);
  if (!h.empty() && h.front() == '[') return false;  // an IPv6 address is no provider's name
  if (size_t colon = h.rfind(':'); colon != std::string::npos) h.resize(colon);
  for (const std::string& d : domains) {
    const std::string dl = Lower(d);
    // An empty entry would otherwise match an empty host, or one ending in a dot.
    if (dl.empty()) continue;
    if (h == dl || (h.size() > dl.size() && h.ends_with(dl) && h[h.size() - dl.size() - 1] == '.')) return true;
  }
  return false;
}

// The setting is in seconds, and zero or a negative value selects the default: 30 gives 30000 ms.
std::chrono::milliseconds PartTimeout(const Settings& settings) {
  // With no time-out at all a stalled source would hold a task for ever.
  return std::chrono::seconds(settings.DownloadPartTimeout > 0 ? settings.DownloadPartTimeout : kDefaultPartTimeout);
}

// Picks the first that applies: the caller's transport, the plain pooled one for provider hosts,
// then an address-checking client for any other host. The redirects argument matters only in that
// last case.
fennic::TransportPtr SourceTransport(const Options& options, std::string_view host, Redirects redirects) {
  if (options.transport) return options.transport;
  const int idle = options.settings.PerHostMaxIdle > 0 ? options.settings.PerHostMaxIdle : 100;
  if (InProviderDomain(host, options.settings.ProviderDomains)) {
    return ruvo::NewPooledTransport(static_cast<size_t>(idle));
  }
  std::vector<fennic::SecOption> o = {
      // S3-compatible services often listen on ports of their own; the address check is what keeps
      // a job out of internal networks.
      fennic::WithAllowPorts({"allow_all"}),
      fennic::WithConfMaxIdleConns(idle),
      [](fennic::SecParams& p) {
        p.ConfIdleConnTimeout = std::chrono::seconds(30);
        p.ConfMaxRedirects = 0;
      },
  };
  if (redirects == Redirects::kGuarded) return downloader::NewGuardedClient(std::move(o));
  return fennic::NewSafeClient(std::move(o));
}

// Folds the infrequent-access and reduced-redundancy classes into one; an unknown or empty class
// becomes STANDARD.
std::string S3StorageClass(const std::string& c) {
  if (c == "STANDARD_IA" || c == "ONEZONE_IA" || c == "REDUCED_REDUNDANCY") return "STANDARD_IA";
  if (c == "INTELLIGENT_TIERING") return "INTELLIGENT_TIERING";
  return "STANDARD";
}

// Differs from S3StorageClass in one case: INTELLIGENT_TIERING becomes STANDARD here.
std::string S3ProtocolStorageClass(const std::string& c) {
  if (c == "STANDARD_IA" || c == "ONEZONE_IA" || c == "REDUCED_REDUNDANCY") return "STANDARD_IA";
  return "STANDARD";
}

// Parses and formats the date again, so the text has one form whatever the server sent: "Wed, 21
// Oct 2015 07:28:00 GMT" ends in "UTC" instead. A date that does not parse gives nullopt, and
// HeadToMeta then leaves the entry out.
std::optional<std::string> LastModifiedUTC(std::string_view httpDate) {
  auto when = cx_common::ParseHTTPDate(httpDate);
  if (!when) return std::nullopt;
  std::string text = cx_common::FormatHTTPDate(*when);  // "... GMT"
  text.replace(text.size() - 3, 3, "UTC");
  return text;
}

cx_common::Result<SourceMeta> HeadToMeta(const s3c::HeadObjectOutput& head, const StorageTable& storage) {
  SourceMeta out;
  const fennic::Headers& h = head.headers;
  out.version = downloader::VersionOf(h);
  out.header.Set("StorageClass", storage(h.Get("x-amz-storage-class")));
  // A missing length is tolerated and leaves out.size untouched, while an unreadable one fails the
  // whole call.
  if (const std::string* len = h.Find("Content-Length")) {
    auto size = downloader::ParseLength(*len);
    if (!size) {
      return cx_common::Fail(ErrorKind::kUnavailable, "HEAD answer with a Content-Length of \"" + *len + "\"");
    }
    out.size = *size;
    out.header.Set("ContentLength", std::to_string(*size));
  }
  static constexpr std::pair<std::string_view, std::string_view> kCopied[] = {
      {"ContentType", "Content-Type"},         {"CacheControl", "Cache-Control"}, {"ContentDisposition", "Content-Disposition"},
      {"ContentEncoding", "Content-Encoding"}, {"Expires", "Expires"},
  };
  for (const auto& [entry, header] : kCopied) {
    if (const std::string* v = h.Find(header)) out.header.Set(entry, *v);
  }
  if (const std::string* lm = h.Find("Last-Modified")) {
    if (auto t = LastModifiedUTC(*lm)) out.header.Set("LastModified", *t);
  }
  for (const auto& [name, value] : head.Metadata) {
    // User metadata with an empty value is dropped.
    if (!value.empty()) out.meta.Set(std::string(kUserMetaPrefix) + name, value);
  }
  return out;
}

// The logger is taken from options_, since the parameter has been moved from by then. Members are
// initialised in declaration order, so options_ must stay declared before logger_.
Downloader::Downloader(std::shared_ptr<const s3c::Client> client, std::string jobId, MemberRules rules, Options options)
    : client_(std::move(client)),
      jobId_(std::move(jobId)),
      rules_(std::move(rules)),
      options_(std::move(options)),
      logger_(options_.logger ? *options_.logger : cx_logger::AppLogger()) {}

// The rules' bucket wins over the task's. The result may refer into the task, so it must not
// outlive it.
const std::string& Downloader::BucketOf(const Task& task) const {
  return rules_.bucket.empty() ? task.SrcBucket : rules_.bucket;
}

bool Downloader::CheckErrorCanRetry(const std::optional<cx_common::Error>& err) {
  if (!err) return false;
  return rules_.canRetry ? rules_.canRetry(err) : downloader::RetryUnlessClientError(err);
}

cx_common::Result<fennic::Response> Downloader::Get(const Task& task, const std::string& range) const {
  // Not the caller's context: it bounds the reading of the body, through the counter; the
  // client's time-out bounds the request.
  fennic::Headers condition;
  // Makes the request conditional on the version recorded in the task, so that an object
  // overwritten since then is not read as if it were the same.
  downloader::AddVersionCondition(condition, task.Version);
  auto got = client_->GetObject(cx_common::Background(), BucketOf(task), task.FilePath, range, condition);
  if (!got) return cx_common::Fail(got.error());
  fennic::Response r;
  r.status = got->status;
  r.headers = std::move(got->headers);
  // A response without a body gets an empty one, so readers need not test for null.
  r.body = got->body ? std::move(got->body) : fennic::StringBody("");
  return r;
}

cx_common::Result<SourceMeta> Downloader::DownloadMeta(const cx_common::ContextPtr& ctx, const Task& task,
                                                       tokenbucket::TokenBucket& qpsLimiter) {
  const cx_logger::Logger log = downloader::FileLogger(logger_, jobId_, task);
  return downloader::Guarded<SourceMeta>(log, rules_.metaPanic, [&]() -> cx_common::Result<SourceMeta> {
    // Waits for the rate limit before the request is sent; if that fails, the source is not
    // contacted.
    if (auto st = downloader::TakeMetaSlots(ctx, qpsLimiter); !st) return cx_common::Fail(st.error());
    auto head = client_->HeadObject(ctx ? ctx : cx_common::Background(), BucketOf(task), task.FilePath);
    if (!head) {
      log.Error("HeadObject Err", {cx_logger::ErrorField(head.error())});
      return cx_common::Fail(head.error());
    }
    auto meta = HeadToMeta(*head, rules_.storage);
    if (!meta) {
      log.Error("HeadObject Err", {cx_logger::ErrorField(meta.error())});
      return cx_common::Fail(meta.error());
    }
    // The hook gets the finished metadata and may change it in place, so it runs before the
    // success is logged. Its failure fails the call.
    if (rules_.amendMeta) {
      if (auto st = rules_.amendMeta(ctx, task, *meta, log); !st) return cx_common::Fail(st.error());
    }
    downloader::LogMetaSuccess(log, *meta);
    return meta;
  });
}

cx_common::Result<fennic::BodyReaderPtr> Downloader::Download(const cx_common::ContextPtr& ctx, const Task& task,
                                                              TaskChunkNode& tn, tokenbucket::TokenBucket& qpsLimiter) {
  const cx_logger::Logger log = downloader::ChunkLogger(logger_, jobId_, task, tn);
  return downloader::Guarded<fennic::BodyReaderPtr>(log, "Download panic", [&]() -> cx_common::Result<fennic::BodyReaderPtr> {
    // A chunk without a range gives an empty string here, which Get passes on as it is.
    const std::string range = ChunkRange(tn).value_or("");
    downloader::ReadRules rules{rules_.perFile, [this](const cx_common::Error& e) { return CheckErrorCanRetry(e); },
                                rules_.successField};
    auto resp = downloader::ReadChunk(ctx, tn, qpsLimiter, log, rules,
                                      [&]() -> std::expected<downloader::ReadAttempt, downloader::Refusal> {
                                        // Each attempt calls Get afresh with the same range and
                                        // version condition, so a retry cannot pick up a newer
                                        // object.
                                        return downloader::ReadAttempt{[&] { return Get(task, range); }};
                                      });
    if (!resp) return cx_common::Fail(resp.error());
    // The counter wraps the body with the caller's context, which Get left out of the request. It
    // is called without a test, so the options must supply one.
    return options_.counter(ctx, tn, std::move(resp->body));
  });
}

cx_common::Result<std::vector<std::string>> Downloader::DownloadSample(const cx_common::ContextPtr& ctx,
                                                                       const Task& task,
                                                                       tokenbucket::TokenBucket& qpsLimiter,
                                                                       const std::vector<std::string>& ranges) {
  // Each range's request is bounded by the client's time-out, which covers the body too.
  return downloader::SampleDigests(ctx, qpsLimiter, task, ranges,
                                   [&](const std::string& r) { return Get(task, "bytes=" + r); });
}

}  // namespace worker::transfer::s3
