/*
 * Moves files into an object-storage bucket, as one object or as a multipart upload, and also
 * lists, completes, aborts, deletes, inspects and samples what is there. New settles the endpoint
 * and builds the signed clients, and the request methods then work on that shared state. A request
 * starts in Prepare, which picks a client, takes a slot on the route address and derives the
 * object key; uploads and other bucket operations then take a token from the destination limiter
 * before calling the client. With a route service configured, clients are tied to addresses, and
 * Report feeds call results and durations back to it. Failures travel as Result or Status values,
 * and in some methods exceptions are turned into such values too.
 */
#include "worker/pkg/transfer/uploader/uploader.h"

#include <algorithm>
#include <climits>
#include <exception>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/retry.h"
#include "framework/cx_common/stacktrace.h"
#include "framework/cx_common/md5.h"
#include "framework/cx_logger/applog.h"
#include "framework/fennic/curl_transport.h"
#include "framework/fennic/escape.h"
#include "framework/fennic/safe.h"
#include "trelkit/auth.h"
#include "trelkit/multipart.h"
#include "trelkit/object.h"
#include "worker/pkg/monitor/monitor.h"
#include "worker/pkg/scheduler/limiter/limiter.h"
#include "worker/pkg/transfer/uploader/keys.h"
#include "worker/tools/tools.h"

namespace worker::transfer::uploader {
namespace {

using cx_common::Error;
using cx_common::ErrorKind;
using cx_logger::String;
using SteadyTime = std::chrono::steady_clock::time_point;

// Applies to the restricted transport that New builds for custom hosts; the pooled transport is
// created without it.
constexpr std::chrono::seconds kIdleConnTimeout{30};

// True when host equals a listed domain or is a subdomain of it, ignoring case. The character
// before the suffix must be a dot: for "example.com", "a.example.com" matches because index
// 13-11-1=1 is '.', while "badexample.com" does not. Empty entries are skipped, since an empty
// suffix would match a host that ends in a dot.
bool UnderDomain(const std::string& host, const std::vector<std::string>& domains) {
  return std::any_of(domains.begin(), domains.end(), [&](const std::string& d) {
    return !d.empty() && (fennic::EqualFold(host, d) ||
                          (host.size() > d.size() && host[host.size() - d.size() - 1] == '.' &&
                           fennic::EqualFold(std::string_view(host).substr(host.size() - d.size()), d)));
  });
}

// Clamps before narrowing, so a large speed cannot wrap into a negative limit: 3000000000 becomes
// 2147483647, and -5 becomes 0.
int TrafficLimit(int64_t speed) { return static_cast<int>(std::clamp<int64_t>(speed, 0, INT_MAX)); }

// Rethrows the stored exception so that the handlers can sort it by type; one not derived from
// std::exception gets a fixed text. The pointer must not be null, which holds when it is taken
// inside a catch block, as Guard does.
std::string CrashText(const std::exception_ptr& p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs `fn`, turning an exception inside it into a failure logged under `what`.
template <typename R, typename F>
R Guard(const cx_logger::Logger& log, std::string_view what, F&& fn) {
  try {
    return fn();
  } catch (...) {
    const std::string text = CrashText(std::current_exception());
    log.Error(what, {String("err", text), String("stack", cx_common::CurrentStackText())});
    // The error text carries the label first, for example "upload put panic: " followed by the
    // exception's own message, so a caller can tell a caught exception from an error the storage
    // service returned.
    return cx_common::Fail(Error(ErrorKind::kInternal, std::string(what) + ": " + text));
  }
}

// "a-b" as inclusive offsets; nullopt when the text is not that.
std::optional<std::pair<int64_t, int64_t>> ParseRange(std::string_view r) {
  // The first dash splits the text, so "0-1023" gives 0 and 1023. A leading dash leaves nothing
  // before it, stoll throws on the empty text, and the result is nullopt.
  const size_t dash = r.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  int64_t a = 0, b = 0;
  try {
    size_t used = 0;
    a = std::stoll(std::string(r.substr(0, dash)), &used);
    // stoll stops quietly at the first character it cannot use, so the count it consumed is
    // compared with the full length; "1x-5" is refused here and "5-9-12" by the same check on the
    // tail.
    if (used != dash) return std::nullopt;
    const std::string tail(r.substr(dash + 1));
    b = std::stoll(tail, &used);
    if (used != tail.size()) return std::nullopt;
  } catch (const std::exception&) {
    // Reached for text without digits and for numbers that do not fit in 64 bits.
    return std::nullopt;
  }
  // Equal ends are valid and mean one byte, as in "7-7"; a reversed range such as "9-5" is
  // refused.
  if (a < 0 || b < a) return std::nullopt;
  return std::pair{a, b};
}

}  // namespace

// Builds a ready uploader or returns the error of filling the route clients. It edits the caller's
// config in place: leading slashes leave SavePath, Region may gain a scheme, and Host is filled
// in. The caller sees these changes after the call.
cx_common::Result<std::shared_ptr<Uploader>> New(Config& config, std::string jobId, Options options) {
  while (config.SavePath.starts_with('/')) config.SavePath.erase(0, 1);
  // A reference into options, so the defaults set below travel with options when it is moved into
  // the uploader.
  Settings& s = options.settings;
  // Values below 1 count as unset here and in the next two lines, so zero cannot be used to switch
  // off retries or pauses.
  if (s.PerHostMaxIdle < 1) s.PerHostMaxIdle = 100;
  if (s.FileMigrateTryTimes < 1) s.FileMigrateTryTimes = 3;
  if (s.FileMigrateRetryInterval < 1) s.FileMigrateRetryInterval = 5;

  std::string base;
  bool custom = false;
  // Region has two uses: text that passes as a domain is itself the endpoint, otherwise it fills a
  // host template. A domain wins over both internal flags, and UseInternalDomain wins over
  // UseInternalAccDomain when both are set.
  if (tools::CheckDomainFormat(config.Region)) {
    // A domain without a scheme gets plain http, and the completed form is written back to Region,
    // which the route clients below also receive.
    if (config.Region.find("://") == std::string::npos) config.Region = "http://" + config.Region;
    base = config.Region;
    config.Host = tools::UrlHostName(base);
    custom = true;
  } else if (s.UseInternalDomain) {
    config.Host = tools::FillEndpointTemplate(s.InternalTemplate, config.Bucket, config.Region);
    base = "http://" + config.Host;
  } else if (s.UseInternalAccDomain) {
    config.Host = tools::FillEndpointTemplate(s.InternalAccTemplate, config.Bucket, config.Region);
    base = "http://" + config.Host;
  } else {
    // Of the three template cases this is the one that uses https; both internal ones use http.
    config.Host = tools::FillEndpointTemplate(s.PublicTemplate, config.Bucket, config.Region);
    base = "https://" + config.Host;
  }

  // The uploader takes its own copy of config at this point, so SavePath, Region and Host must be
  // final before it; the route clients later read Host from that copy. Since options is moved from
  // here, the settings are read through u->options_ from now on.
  std::shared_ptr<Uploader> u(new Uploader(config, std::move(jobId), std::move(options)));
  u->baseURL_ = base;
  // A transport supplied in the options replaces both kinds built below, and the domain test is
  // then not made.
  fennic::TransportPtr inner = u->options_.transport;
  if (!inner) {
    // With the default of 100 idle connections per host this gives 200.
    const int idle = 2 * u->options_.settings.PerHostMaxIdle;
    // Only a host the job itself names, outside the listed domains, gets the restricted transport.
    // Hosts built from the templates and custom hosts under VaboDomains use the pooled one.
    if (custom && !UnderDomain(config.Host, u->options_.settings.VaboDomains)) {
      // The job names this host: connect only to public addresses on the usual ports.
      inner = fennic::NewSafeClient(fennic::WithConfMaxIdleConns(idle), [](fennic::SecParams& p) {
        p.ConfIdleConnTimeout = kIdleConnTimeout;
      });
      u->safe_ = true;
    } else {
      inner = ruvo::NewPooledTransport(static_cast<size_t>(idle));
    }
  }
  // This client is built even when a route is configured, but GetClient hands it out only when
  // there are no route clients.
  u->client_ = u->MakeClient(base, std::move(inner), "");

  if (const auto& route = u->options_.route) {
    // One transport is captured by the factory below and shared by the clients of all addresses,
    // so they draw on the same connection pool.
    fennic::TransportPtr routeTransport =
        u->options_.transport ? u->options_.transport : ruvo::NewPooledTransport(ruvo::kRouteIdlePerHost);
    // A raw pointer, because the uploader owns routeClients_: a shared_ptr kept inside that
    // object's factory would form a cycle and the uploader would never be freed.
    Uploader* raw = u.get();
    // The connection goes to the address; the Host header still names the bucket.
    u->routeClients_ = std::make_unique<ruvo::RouteClients>(
        route, config.Region,
        [raw, routeTransport](const std::string& addr) {
          return raw->MakeClient("http://" + addr, routeTransport, raw->config_.Host);
        },
        u->logger_);
    // The first fill happens before the uploader is handed out, so a route that cannot provide
    // clients fails New and not the first upload.
    if (auto st = u->routeClients_->Fill(kClientsWithRuvoIsZero); !st) return cx_common::Fail(st.error());
  }
  return u;
}

// The initialisers of logger_, clock_ and dstLimiter_ read options_, so the class must declare
// options_ before them: members are initialised in declaration order. A null dstLimiter_ is
// accepted and resolved in TakeToken. The object has no client until New has filled client_.
Uploader::Uploader(Config config, std::string jobId, Options options)
    : config_(std::move(config)),
      jobId_(std::move(jobId)),
      options_(std::move(options)),
      logger_(options_.logger ? *options_.logger : cx_logger::AppLogger()),
      clock_(cx_common::OrSystemClock(options_.clock)),
      dstLimiter_(options_.dstLimiter) {}

// Signs with the job's credentials for both the plain and the route clients. The plain client
// passes an empty host; a route client passes the bucket's host, because its base URL holds only
// an address.
trelkit::ClientPtr Uploader::MakeClient(const std::string& baseURL, fennic::TransportPtr inner,
                                        const std::string& host) const {
  // A timeout of zero or less falls back to 60 seconds.
  const int64_t secs = options_.settings.UploadPartTimeout > 0 ? options_.settings.UploadPartTimeout : 60;
  return ruvo::NewSignedClient({config_.SecretId, config_.SecretKey, std::chrono::seconds(secs), std::nullopt}, baseURL,
                               std::move(inner), host);
}

// Without route clients the address is empty. Otherwise the address returned belongs to the chosen
// client and must go on to RouteTake and Report, so that the slot and the result are booked on the
// address really called.
cx_common::Result<Uploader::Chosen> Uploader::GetClient() {
  if (!routeClients_) return Chosen{client_, ""};
  auto next = routeClients_->Next();
  if (!next) return cx_common::Fail(next.error());
  return Chosen{std::move(next->client), std::move(next->addr)};
}

// Asks the route service for a request slot on this address and succeeds at once when there is no
// route. A refusal becomes kUnavailable, and nothing is sent.
cx_common::Status Uploader::RouteTake(const std::string& addr) {
  if (options_.route && !options_.route->RuvoQpsTake(addr)) {
    return cx_common::Fail(Error(ErrorKind::kUnavailable, std::string(kRuvoQpsTakeError)));
  }
  return cx_common::Ok();
}

namespace {
// The job's own limiter takes precedence over the process-wide one, and a null context is replaced
// by the background context. Callers give up before sending when this fails.
cx_common::Status TakeToken(const cx_common::RateLimiterPtr& own, const cx_common::ContextPtr& ctx) {
  const cx_common::RateLimiterPtr l = own ? own : scheduler::limiter::GlobalDstNotGetQpsLimiter();
  return l->Take(ctx ? ctx : cx_common::Background());
}
}  // namespace

// Does nothing without a route. The start time must come from cx_common::SystemClock(), as the end
// time does; clock_ can be a replacement supplied in the options, and mixing the two would give
// meaningless durations.
void Uploader::Report(const std::string& addr, bool ok, SteadyTime start) const {
  if (!options_.route) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(cx_common::SystemClock()->Now() - start);
  // A failure goes out as a negative result, the only one the route service counts as failed, so
  // that its breakers see failing addresses.
  options_.route->UpdateSvr(addr, ok ? ruvo::kCallSucceeded : ruvo::kCallFailed,
                            static_cast<uint64_t>(std::max<int64_t>(ms.count(), 0)));
}

// Returns the client, its address and the object key, or the first failure. The limiter token is
// not taken here; that is left to the caller. The rules decide how a failure is logged and whether
// the slot is taken before the key: taking it first spends a slot even if the key then fails,
// taking it second spends none on a bad path.
cx_common::Result<Uploader::Prepared> Uploader::Prepare(const cx_logger::Logger& log, std::string_view path,
                                                        const PrepareRules& rules) {
  auto chosen = GetClient();
  if (!chosen) {
    log.Error("ExistGetClientException", {cx_logger::ErrorField(chosen.error())});
    return cx_common::Fail(chosen.error());
  }
  // The key stays empty until GetPutPath has succeeded.
  Prepared out{*std::move(chosen), {}};
  // Captures by reference, so the key it logs is the one known at the time of the call; a slot
  // taken before the key has no key to log yet.
  auto routeSlot = [&]() -> cx_common::Status {
    auto st = RouteTake(out.chosen.addr);
    if (!st) {
      std::vector<cx_logger::Field> fields;
      if (!rules.slotKeyField.empty()) fields.push_back(String(std::string(rules.slotKeyField), out.key));
      log.Error(kRuvoQpsTakeError, std::move(fields));
    }
    return st;
  };
  if (rules.slotBeforeKey) {
    if (auto st = routeSlot(); !st) return cx_common::Fail(st.error());
  }
  auto key = GetPutPath(config_, path, log);
  if (!key) {
    if (rules.keyFailureInfo) {
      log.Info(rules.keyFailureLog, {cx_logger::ErrorField(key.error())});
    } else {
      log.Error(rules.keyFailureLog, {cx_logger::ErrorField(key.error())});
    }
    return cx_common::Fail(key.error());
  }
  out.key = *std::move(key);
  if (!rules.slotBeforeKey) {
    if (auto st = routeSlot(); !st) return cx_common::Fail(st.error());
  }
  return out;
}

// Sends the whole file as one object. The body is moved into a single request and there is no
// retry here, so another attempt needs a fresh reader from the caller.
cx_common::Result<UploadedObject> Uploader::Put(const cx_common::ContextPtr& ctx, TaskChunkNode& tn,
                                                fennic::BodyReaderPtr body) {
  // A shared copy keeps the file alive for the whole call, whatever happens to the chunk's own
  // pointer.
  const std::shared_ptr<const File> file = tn.ParentFile;
  if (!file) return cx_common::Fail(ErrorKind::kInvalidArgument, "Put: chunk without its file");
  const cx_logger::Logger log = logger_.With({String("jobId", file->TaskId), cx_logger::Int("fragId", file->FragId),
                                              String("filePath", file->FilePath), cx_logger::Int("chunkNum", tn.ChunkNum)});
  return Guard<cx_common::Result<UploadedObject>>(log, "upload put panic", [&]() -> cx_common::Result<UploadedObject> {
    // A copy, because dealHeader works on a header map of its own while the file is const.
    HeaderMap meta = file->Meta;
    trelkit::ObjectPutHeaderOptions hdr = dealHeader(config_, file->Header, meta, log);
    // A digest recorded on the file overrides whatever dealHeader produced; an empty one leaves
    // that value alone.
    if (!file->ContentMd5.empty()) hdr.ContentMD5 = file->ContentMd5;
    auto prep = Prepare(log, file->FilePath, PrepareRules{"GetFileRealPathException", false, "filePath", false});
    if (!prep) return cx_common::Fail(prep.error());
    if (auto st = TakeToken(dstLimiter_, ctx); !st) return cx_common::Fail(st.error());
    // Timing starts after the limiter token, so waiting for it is not charged to the address.
    const SteadyTime start = cx_common::SystemClock()->Now();
    hdr.XVaboTrafficLimit = TrafficLimit(tn.UploadSpeed);
    // The size used for the metrics is the declared content length, not a count of the bytes read
    // from the body. It is read before hdr is moved into the options.
    const int64_t size = hdr.ContentLength;
    trelkit::ObjectPutOptions opt;
    opt.ObjectPutHeaderOptions = std::move(hdr);
    auto r = prep->chosen.client->Object.Put(ctx, prep->key, std::move(body), &opt);
    if (!r) {
      const Error& e = r.error();
      log.Error("PutObject Error", {cx_logger::ErrorField(e)});
      return cx_common::Fail(e);
    }
    Report(prep->chosen.addr, true, start);
    if (options_.metrics) {
      options_.metrics->UpdateJobUploadTimes(file->TaskId);
      options_.metrics->UpdateJobUploadSize(file->TaskId, size);
    }
    UploadedObject out{prep->key, {}, {}};
    // A success without a response object still returns the key, with etag and crc64 left empty.
    if (const trelkit::ResponsePtr& resp = *r) {
      out.etag = resp->Header.Get("Etag");
      out.crc64 = resp->Header.Get("X-Vabo-Hash-Crc64ecma");
    }
    log.Info("PutObject Success", {String("etag", out.etag), String("crc64", out.crc64)});
    return out;
  });
}

// Starts a multipart upload and returns its id, which the later part, list, complete and abort
// calls need. The headers come from the same dealHeader as in Put, but only those describing the
// final object are copied over.
cx_common::Result<std::string> Uploader::InitMultiUpload(const cx_common::ContextPtr& ctx, const File& file) {
  const cx_logger::Logger log = logger_.With(
      {String("jobId", file.TaskId), cx_logger::Int("fragId", file.FragId), String("file", file.FilePath)});
  return Guard<cx_common::Result<std::string>>(log, "InitMultiUpload panic", [&]() -> cx_common::Result<std::string> {
    HeaderMap meta = file.Meta;
    const trelkit::ObjectPutHeaderOptions hdr = dealHeader(config_, file.Header, meta, log);
    // Length and digest belong to the parts, not to the initiation.
    trelkit::ObjectPutHeaderOptions init;
    init.CacheControl = hdr.CacheControl;
    init.ContentDisposition = hdr.ContentDisposition;
    init.ContentEncoding = hdr.ContentEncoding;
    init.ContentType = hdr.ContentType;
    init.Expires = hdr.Expires;
    init.XVaboMetaXXX = hdr.XVaboMetaXXX;
    init.XVaboStorageClass = hdr.XVaboStorageClass;
    auto prep = Prepare(log, file.FilePath, PrepareRules{"GetFileRealPathException", false, "filePath", false});
    if (!prep) return cx_common::Fail(prep.error());
    const SteadyTime start = cx_common::SystemClock()->Now();
    if (auto st = TakeToken(dstLimiter_, ctx); !st) return cx_common::Fail(st.error());
    trelkit::InitiateMultipartUploadOptions opt;
    opt.ObjectPutHeaderOptions = std::move(init);
    auto r = prep->chosen.client->Object.InitiateMultipartUpload(ctx, prep->key, &opt);
    // An answer that succeeds but brings no upload id is reported as a failed call, matching the
    // error returned for it below.
    Report(prep->chosen.addr, r && !r->Result.UploadID.empty(), start);
    if (!r) {
      const Error& e = r.error();
      log.Error("InitMultiUpload err", {cx_logger::ErrorField(e)});
      return cx_common::Fail(e);
    }
    // Without an id no part could be attached to the upload, so this ends as kInternal although
    // the request itself went through.
    if (r->Result.UploadID.empty()) {
      log.Error(kInitMultiUploadEmptyUploadId,
                {cx_logger::Object("resp", {String("Bucket", r->Result.Bucket), String("Key", r->Result.Key)})});
      return cx_common::Fail(Error(ErrorKind::kInternal, std::string(kInitMultiUploadEmptyUploadId)));
    }
    log.Info("InitMultiUpload Success", {String("uploadId", r->Result.UploadID)});
    return r->Result.UploadID;
  });
}

// Collects the parts already stored for an upload, page by page. Errors come back in err and not
// as a Result; after a failure on a later page, parts still holds the earlier pages, so callers
// must check err before trusting the list. One slot and one token cover the whole listing.
ListedParts Uploader::ListParts(const cx_common::ContextPtr& ctx, const File& file, const std::string& uploadId) {
  const cx_logger::Logger log = logger_.With(
      {String("jobId", file.TaskId), cx_logger::Int("fragId", file.FragId), String("file", file.FilePath)});
  ListedParts out;
  auto prep = Prepare(log, file.FilePath, PrepareRules{"GetFileRealPathException", false, "filePath", false});
  if (!prep) {
    out.err = prep.error();
    return out;
  }
  const SteadyTime start = cx_common::SystemClock()->Now();
  if (auto st = TakeToken(dstLimiter_, ctx); !st) {
    out.err = st.error();
    return out;
  }
  // An empty marker asks for the first page.
  std::string marker;
  for (;;) {
    trelkit::ObjectListPartsOptions opt;
    opt.PartNumberMarker = marker;
    auto r = prep->chosen.client->Object.ListParts(ctx, prep->key, uploadId, &opt);
    std::optional<Error> failure;
    if (!r) {
      failure = r.error();
    } else if (r->Result.IsTruncated &&
               (r->Result.NextPartNumberMarker.empty() || r->Result.NextPartNumberMarker == marker)) {
      // A page that says "more" without moving on would be asked for again for ever.
      failure = Error(ErrorKind::kInternal, "ListParts: truncated page without a new part-number marker");
    }
    if (failure) {
      log.Error("ListParts Error",
                {String("uploadId", uploadId), String("partNumberMarker", marker), cx_logger::ErrorField(*failure)});
      out.err = std::move(failure);
      return out;
    }
    // Indexed by part number, so a number seen again replaces the earlier entry.
    for (const auto& p : r->Result.Parts) out.parts[p.PartNumber] = PartInfo{p.PartNumber, p.Size, p.ETag};
    if (!r->Result.IsTruncated) break;
    marker = r->Result.NextPartNumberMarker;
  }
  Report(prep->chosen.addr, true, start);
  log.Info("ListParts Success", {String("uploadId", uploadId), cx_logger::Int("partsNum", int64_t(out.parts.size()))});
  return out;
}

// Finds the unfinished uploads of exactly this file's key. The service can only filter by prefix,
// so a key "a/b" also brings up "a/b.txt", and the loop keeps just the equal keys.
cx_common::Result<std::vector<UnfinishedUpload>> Uploader::ListUploads(const cx_common::ContextPtr& ctx,
                                                                       const File& file) {
  const cx_logger::Logger log = logger_.With(
      {String("jobId", file.TaskId), cx_logger::Int("fragId", file.FragId), String("file", file.FilePath)});
  auto prep = Prepare(log, file.FilePath, PrepareRules{"GetFileRealPathException", false, "filePath", false});
  if (!prep) return cx_common::Fail(prep.error());
  const SteadyTime start = cx_common::SystemClock()->Now();
  if (auto st = TakeToken(dstLimiter_, ctx); !st) return cx_common::Fail(st.error());
  std::vector<UnfinishedUpload> out;
  trelkit::ObjectListUploadsOptions opt;
  opt.Prefix = prep->key;
  // Keys as the service escapes them, so that no key can break the answer's XML.
  opt.EncodingType = "url";
  auto decoded = [](const std::string& s) {
    // Text that cannot be unescaped is used as it came, so one odd key does not fail the listing.
    auto d = fennic::QueryUnescape(s);
    return d ? *d : s;
  };
  for (;;) {
    auto r = prep->chosen.client->Object.ListUploads(ctx, &opt);
    std::optional<Error> failure;
    if (!r) {
      // Both markers must stand still to count as stuck: a key with many uploads can keep the same
      // key marker while the upload-id marker moves on. The key marker is compared in decoded form
      // because that is how it is stored in opt.
      failure = r.error();
    } else if (r->Result.IsTruncated && decoded(r->Result.NextKeyMarker) == opt.KeyMarker &&
               r->Result.NextUploadIdMarker == opt.UploadIdMarker) {
      failure = Error(ErrorKind::kInternal, "ListUploads: truncated page without new markers");
    }
    if (failure) {
      log.Error("ListUploads Error", {String("keyMarker", opt.KeyMarker), cx_logger::ErrorField(*failure)});
      return cx_common::Fail(*failure);
    }
    bool past = false;
    for (const auto& u : r->Result.Upload) {
      const std::string key = decoded(u.Key);
      if (key == prep->key) {
        out.push_back(UnfinishedUpload{decoded(u.UploadID), u.Initiated});
      } else if (key > prep->key) {
        past = true;  // listed in key order: the key's own uploads came first
      }
    }
    // Stops early once a larger key has appeared; later pages could hold only longer keys with the
    // same prefix.
    if (!r->Result.IsTruncated || past) break;
    opt.KeyMarker = decoded(r->Result.NextKeyMarker);
    opt.UploadIdMarker = r->Result.NextUploadIdMarker;
  }
  Report(prep->chosen.addr, true, start);
  log.Info("ListUploads Success", {cx_logger::Int("uploads", static_cast<int64_t>(out.size()))});
  return out;
}

// Sends file data, so the part counts towards the job's upload metrics.
cx_common::Result<std::string> Uploader::UploadPart(const cx_common::ContextPtr& ctx, TaskChunkNode& tn,
                                                    fennic::BodyReaderPtr body) {
  return SendPart(ctx, tn, std::move(body), true);
}

// Stores a small in-memory text as a part of the upload, through a temporary chunk holding what
// SendPart needs. It is not counted as job data, and its etag is dropped; a null file is refused
// by SendPart.
cx_common::Status Uploader::PutMark(const cx_common::ContextPtr& ctx, const std::shared_ptr<const File>& file,
                                    const std::string& uploadId, int partNumber, const std::string& bytes) {
  TaskChunkNode tn;
  tn.ParentFile = file;
  tn.UploadId = uploadId;
  tn.ChunkNum = partNumber;
  tn.ChunkSize = static_cast<int64_t>(bytes.size());
  auto etag = SendPart(ctx, tn, fennic::StringBody(bytes), false);
  if (!etag) return cx_common::Fail(etag.error());
  return cx_common::Ok();
}

// Shared by UploadPart and PutMark. It makes one attempt, consumes the body and returns the part's
// etag, which is empty if the client gave no response object. Exceptions are not caught here.
cx_common::Result<std::string> Uploader::SendPart(const cx_common::ContextPtr& ctx, TaskChunkNode& tn,
                                                  fennic::BodyReaderPtr body, bool counted) {
  const std::shared_ptr<const File> file = tn.ParentFile;
  if (!file) return cx_common::Fail(ErrorKind::kInvalidArgument, "UploadPart: chunk without its file");
  const cx_logger::Logger log = logger_.With(
      {String("jobId", file->TaskId), cx_logger::Int("fragId", file->FragId),
       cx_logger::Int("fileId", tn.ParentTask ? tn.ParentTask->FileId : 0), cx_logger::Int("chunkNum", tn.ChunkNum),
       String("filePath", file->FilePath)});
  auto prep = Prepare(log, file->FilePath, PrepareRules{"GetFileRealPathException", true, "", false});
  if (!prep) return cx_common::Fail(prep.error());
  if (auto st = TakeToken(dstLimiter_, ctx); !st) return cx_common::Fail(st.error());
  const SteadyTime start = cx_common::SystemClock()->Now();
  trelkit::ObjectUploadPartOptions opt;
  // The declared length is the chunk's size, so the body must deliver exactly that many bytes.
  opt.ContentLength = tn.ChunkSize;
  opt.XVaboTrafficLimit = TrafficLimit(tn.UploadSpeed);
  auto r = prep->chosen.client->Object.UploadPart(ctx, prep->key, tn.UploadId, tn.ChunkNum, std::move(body), &opt);
  if (!r) {
    const Error& e = r.error();
    log.Error("UploadPart Error", {cx_logger::ErrorField(e)});
    return cx_common::Fail(e);
  }
  Report(prep->chosen.addr, true, start);
  // The request rate includes marks as well, since they are requests too; only the job metrics
  // below depend on counted.
  monitor::GetMonitor()->Report(file->TaskId, 1, "upload-qps");
  if (options_.metrics && counted) {
    options_.metrics->UpdateJobUploadTimes(file->TaskId);
    options_.metrics->UpdateJobUploadSize(file->TaskId, tn.ChunkSize);
  }
  std::string etag = *r ? (*r)->Header.Get("ETag") : std::string();
  log.Info("UploadPart Success", {String("etag", etag)});
  return etag;
}

// Joins the parts the caller lists in options into the final object. The part list is passed on
// unchanged, so its order and etags are the caller's responsibility.
cx_common::Result<UploadedObject> Uploader::CompleteMultiUpload(const cx_common::ContextPtr& ctx, const File& file,
                                                                const std::string& uploadId,
                                                                const trelkit::CompleteMultipartUploadOptions& options) {
  const cx_logger::Logger log = logger_.With(
      {String("jobId", file.TaskId), cx_logger::Int("fragId", file.FragId), String("filePath", file.FilePath)});
  return Guard<cx_common::Result<UploadedObject>>(
      log, "upload CompleteMultiUpload panic", [&]() -> cx_common::Result<UploadedObject> {
        auto prep = Prepare(log, file.FilePath,
                            PrepareRules{"GetPutPathException", false, "putPath", false});
        if (!prep) return cx_common::Fail(prep.error());
        if (auto st = TakeToken(dstLimiter_, ctx); !st) return cx_common::Fail(st.error());
        auto r = prep->chosen.client->Object.CompleteMultipartUpload(ctx, prep->key, uploadId, &options);
        if (!r) {
          const Error& e = r.error();
          log.Error("CompleteMultiUpload Error",
                    {String("uploadId", uploadId), cx_logger::Int("opt", int64_t(options.Parts.size())),
                     String("putPath", prep->key), cx_logger::ErrorField(e)});
          return cx_common::Fail(e);
        }
        // The etag comes from the parsed result here, whereas Put reads it from the response
        // headers; the checksum is a header in both cases and stays empty without a response.
        UploadedObject out{prep->key, r->Result.ETag,
                           r->Response ? r->Response->Header.Get("x-vabo-hash-crc64ecma") : std::string()};
        log.Info("CompleteMultiUpload Success", {String("uploadId", uploadId), String("putPath", prep->key),
                                                 String("etag", out.etag), String("crc64", out.crc64)});
        return out;
      });
}

// Drops an unfinished upload by its id. A failure is logged and returned, with no further try
// here.
cx_common::Status Uploader::AbortMultiUpload(const cx_common::ContextPtr& ctx, const File& file,
                                             const std::string& uploadId) {
  const cx_logger::Logger log = logger_.With(
      {String("jobId", file.TaskId), cx_logger::Int("fragId", file.FragId), String("filePath", file.FilePath)});
  auto prep = Prepare(log, file.FilePath, PrepareRules{"GetFileRealPathException", false, "", true});
  if (!prep) return cx_common::Fail(prep.error());
  if (auto st = TakeToken(dstLimiter_, ctx); !st) return cx_common::Fail(st.error());
  // Not the caller's context: an abort runs to its end even when the file's work is cancelled.
  auto r = prep->chosen.client->Object.AbortMultipartUpload(cx_common::Background(), prep->key, uploadId);
  if (!r) {
    const Error& e = r.error();
    log.Error("AbortMultiUpload Error", {String("uploadId", uploadId), cx_logger::ErrorField(e)});
    return cx_common::Fail(e);
  }
  log.Info("AbortMultiUpload Success", {String("uploadId", uploadId)});
  return cx_common::Ok();
}

// Deletes the object at the key derived from the file's path. An error of the delete itself is
// returned without a log entry, so the caller has to record it.
cx_common::Status Uploader::DeleteFile(const cx_common::ContextPtr& ctx, const File& file) {
  const cx_logger::Logger log = logger_.With(
      {String("jobId", file.TaskId), cx_logger::Int("fragId", file.FragId), String("filePath", file.FilePath)});
  auto prep = Prepare(log, file.FilePath, PrepareRules{"GetPutPathException", false, "", false});
  if (!prep) return cx_common::Fail(prep.error());
  const SteadyTime start = cx_common::SystemClock()->Now();
  if (auto st = TakeToken(dstLimiter_, ctx); !st) return cx_common::Fail(st.error());
  auto r = prep->chosen.client->Object.Delete(ctx, prep->key);
  // Called before the error check, so a failed delete reaches the route service as well.
  Report(prep->chosen.addr, r.has_value(), start);
  if (!r) return cx_common::Fail(r.error());
  log.Debug("DeleteFile Success");
  return cx_common::Ok();
}

// The reads run on a background context: a sample is read to its end even when the file's own
// context has ended, so that a finished copy is still judged.
cx_common::Result<std::vector<std::string>> Uploader::DownloadSample(const cx_common::ContextPtr& /*ctx*/,
                                                                     const File& file,
                                                                     const std::vector<std::string>& ranges) {
  const cx_logger::Logger log = logger_.With(
      {String("jobId", file.TaskId), cx_logger::Int("fragId", file.FragId), String("filePath", file.FilePath)});
  // Nothing to sample, so no client is chosen and no route slot is spent.
  if (ranges.empty()) return std::vector<std::string>{};
  auto prep = Prepare(log, file.FilePath, PrepareRules{"GetPutPathException", false, "", false});
  if (!prep) return cx_common::Fail(prep.error());
  std::vector<std::string> out;
  for (const std::string& range : ranges) {
    // Ranges are checked one at a time, so a malformed one is found only after those before it
    // have been fetched; their digests are then discarded.
    const auto span = ParseRange(range);
    if (!span) return cx_common::Fail(ErrorKind::kInvalidArgument, "DownloadSample: bad range \"" + range + "\"");
    // Both ends are inclusive, so "0-1023" wants 1024 bytes. Adding 1 after the cast to unsigned
    // keeps the widest range, 0 to the largest int64_t, from overflowing.
    const uint64_t want = static_cast<uint64_t>(span->second - span->first) + 1;
    trelkit::ObjectGetOptions opt;
    opt.Range = "bytes=" + range;
    auto r = prep->chosen.client->Object.Get(cx_common::Background(), prep->key, &opt);
    if (!r) return cx_common::Fail(r.error());
    const trelkit::ResponsePtr& resp = *r;
    if (!resp || !resp->Body) return cx_common::Fail(ErrorKind::kInternal, std::string(kDownloadSampleRespNil));
    // The bound is one byte above the wanted size, so an answer that is too long can be told from
    // an exact one without reading the whole object into memory.
    auto body = fennic::ReadAll(*resp->Body, want + 1);
    // The response body is released as soon as it has been read, on success and failure alike,
    // before the next range is requested.
    resp->Body.reset();
    if (!body) {
      log.Info("DownloadSample Error: read resp.Body", {String("opt", opt.Range), cx_logger::ErrorField(body.error())});
      return cx_common::Fail(Error::Wrap("DownloadSample: range " + range, body.error()));
    }
    // A server that ignored the range (or an object shorter than the range) would give the digest
    // of other bytes: a false mismatch that deletes a good copy, or a false match.
    if (body->size() != want) {
      return cx_common::Fail(ErrorKind::kInternal,
                             "DownloadSample: range " + range + ": " + std::to_string(body->size()) + " bytes");
    }
    log.Info("DownloadSample Success", {String("opt", opt.Range)});
    // Digests are added in the order of ranges, so the caller can compare them by position.
    out.push_back(cx_common::Md5ToHex(*body));
  }
  if (out.size() != ranges.size()) return cx_common::Fail(ErrorKind::kInternal, std::string(kDownloadSampleCountError));
  return out;
}

// Fetches the headers of the object a path maps to. It has no File to work from, so the log and
// the metrics use the uploader's own job id.
cx_common::Result<DstHead> Uploader::DstHeader(const cx_common::ContextPtr& ctx, const std::string& path) {
  const cx_logger::Logger log = logger_.With({String("jobId", jobId_), String("filePath", path)});
  auto prep = Prepare(log, path, PrepareRules{"GetFileRealPathException", false, "", false});
  if (!prep) return cx_common::Fail(prep.error());
  const SteadyTime start = cx_common::SystemClock()->Now();
  if (auto st = TakeToken(dstLimiter_, ctx); !st) return cx_common::Fail(st.error());
  trelkit::ObjectHeadOptions opt;
  auto r = prep->chosen.client->Object.Head(ctx, prep->key, &opt);
  // Failed calls are reported too, including the 404 of an object that does not exist yet. The
  // metric below likewise counts every answer, not just the found objects.
  Report(prep->chosen.addr, r.has_value(), start);
  if (options_.metrics) options_.metrics->UpdateJobDstHeadTimes(jobId_);
  // Placed before the error branch so that the body is let go on either outcome.
  if (const trelkit::ResponsePtr resp = trelkit::AnswerOf(r)) resp->Body.reset();
  if (!r) {
    const Error& e = r.error();
    // A missing object is what the overwrite check of every new file meets: no warning for it.
    log.Log(e.PeerStatus() == 404 ? cx_logger::Level::Info : cx_logger::Level::Warn, "Head vabo object err",
            {cx_logger::ErrorField(e)});
    return cx_common::Fail(e);
  }
  DstHead out;
  out.dstPath = prep->key;
  if (const trelkit::ResponsePtr& resp = *r) {
    // The headers are copied into the result, which therefore does not depend on the response.
    // Without a response the call still succeeds, with an empty header set.
    for (const auto& [n, v] : resp->Header) out.header.Add(n, v);
  }
  return out;
}

cx_common::Result<DstHead> Uploader::DstHeaderWithRetry(const cx_common::ContextPtr& ctx, const std::string& path) {
  // The pause follows every failed try, the last one included, as the callers expect; a 4xx
  // answer ends the tries. The last try's outcome, also when the context ends during a pause.
  const auto pause = std::chrono::seconds(options_.settings.FileMigrateRetryInterval);
  // Stands in until the first try has run; it is what the caller gets if the context ends before
  // any attempt.
  cx_common::Result<DstHead> last = cx_common::Fail(ErrorKind::kInternal, "DstHeaderWithRetry: no attempt");
  if (options_.settings.FileMigrateTryTimes < 1) return last;
  (void)cx_common::Retry(
      ctx, *clock_, cx_common::RetryPolicy::Fixed(options_.settings.FileMigrateTryTimes, pause).WaitingAfterLast(),
      [&](int) -> cx_common::Status {
        // Each try overwrites the outcome of the one before, and this variable, not the status of
        // Retry, is what the method returns.
        last = DstHeader(ctx, path);
        if (last) return cx_common::Ok();
        return cx_common::Fail(last.error());
      },
      [](const Error& e, int) {
        // A 404 therefore stops after one try, while a 503 or a connection error is tried again.
        // With the defaults of 3 tries and 5 seconds, three failures cost about 15 seconds of
        // pauses.
        if (e.Is(ErrorKind::kPeerStatus) && e.PeerStatus() >= 400 && e.PeerStatus() <= 499) return cx_common::RetryVerdict::Stop();
        return cx_common::RetryVerdict::Again();
      });
  return last;
}

}  // namespace worker::transfer::uploader
