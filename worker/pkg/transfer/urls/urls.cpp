/*
 * Reads source files over HTTP, one URL per file, for a transfer job. New picks a client (a given
 * transport, an address-restricted client or the shared plain one) and packs it with a URL maker
 * and a body counter into an HttpSource. From then on DownloadMeta, Download and DownloadSample
 * follow one path: make the URL, build a request with NewRequest, send it, and turn the answer
 * into metadata, a counted body or digests. Failure texts tie the parts together: StatusError puts
 * a fixed prefix first and CheckErrorCanRetry looks for it. The plain transport and the endpoint
 * domains are built once per process and shared, so the first job to need them fixes their
 * settings.
 */
#include "worker/pkg/transfer/urls/urls.h"

#include <exception>
#include <mutex>

#include "framework/cx_logger/applog.h"
#include "framework/fennic/curl_transport.h"
#include "worker/tools/tools.h"

namespace worker::transfer::urls {
namespace {

using cx_common::Error;
using cx_common::ErrorKind;
using cx_logger::String;

// In seconds; New uses it when the configured time-out is zero or negative.
constexpr int64_t kDefaultTimeout = 300;
constexpr std::chrono::seconds kIdleTimeout{30};

std::string DropOneTrailingSlash(std::string_view host) {
  if (host.ends_with('/')) host.remove_suffix(1);
  return std::string(host);
}

// Bytes that cannot stand in a URL as sent (blanks, controls, non-ASCII and the few ASCII
// characters a URL never holds raw) are escaped; everything else, "%" included, goes as the list
// gave it, so that an escaped URL is not escaped twice.
std::string EscapeForWire(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // A lower bound only: each escaped byte takes three characters, so the string may still grow.
  out.reserve(url.size());
  for (char ch : url) {
    // Plain char may be signed; without the cast a byte such as 0xC3 would be negative, and the
    // shift below would index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    // Both bounds are exclusive, so the blank (0x20) and DEL (0x7f) are escaped along with the
    // controls and every byte from 0x80 up.
    const bool raw = c > 0x20 && c < 0x7f && std::string_view("\"<>\\^`{|}").find(ch) == std::string_view::npos;
    if (raw) {
      out += ch;
    } else {
      out += '%';
      // High half first, then low: 0xC3 gives 12 and 3, hence "%C3", and a blank gives "%20".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The prefix has to open the text because CheckErrorCanRetry tests only the beginning. A 503 on a
// chunk reads "download error: url=..., status=503 Service Unavailable, status_code=503".
Error StatusError(std::string_view prefix, const std::string& url, int status) {
  return Error::Peer(status, std::string(prefix) + " url=" + downloader::UrlForLog(url) + ", status=" +
                                 StatusText(status) + ", status_code=" + std::to_string(status));
}

std::vector<cx_logger::Field> HeaderFields(const fennic::Headers& headers) {
  std::vector<cx_logger::Field> out;
  for (const auto& [n, v] : headers) out.push_back(String(n, v));
  return out;
}

// One connection pool for the process, made on the first call. The limit passed then stays in
// force; later calls get the same transport whatever value they pass.
fennic::TransportPtr PlainTransport(int perHostMaxIdle) {
  static std::once_flag once;
  static fennic::TransportPtr transport;
  std::call_once(once, [&] {
    fennic::CurlOptions o;
    // The floor of 1 is applied before the cast, since a negative int would turn into a huge
    // size_t. With New's default of 100 the total below becomes 6400.
    o.max_idle_conns_per_host = static_cast<size_t>(std::max(1, perHostMaxIdle));
    o.max_idle_conns = o.max_idle_conns_per_host * 64;  // the per-host limit is the one that counts
    o.idle_conn_timeout = kIdleTimeout;
    transport = fennic::NewCurlTransport(o);
  });
  return transport;
}

const std::vector<std::string>& ProcessVaboDomains(const Settings& s) {
  // Built by the first job that needs it and kept: the configuration's later regions do not
  // widen what URL lists may reach.
  static std::once_flag once;
  // Lives until the process ends, so the returned reference stays valid; New still copies the list
  // into its client option.
  static std::vector<std::string> domains;
  std::call_once(once, [&] { domains = VaboDomains(s); });
  return domains;
}

}  // namespace

std::string StatusText(int status) {
  static const std::pair<int, const char*> kReasons[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {412, "Precondition Failed"},
      {416, "Requested Range Not Satisfiable"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return std::to_string(status) + " " + reason;
  }
  // A code outside the table still gets a readable text: 418 gives "418 status code 418".
  return std::to_string(status) + " status code " + std::to_string(status);
}

std::pair<HeaderMap, HeaderMap> DealHeader(const fennic::Headers& headers, HeaderForm form) {
  HeaderMap h;
  // The comparison is exact, so "ia" or any other class is recorded as "STANDARD".
  h.Set("StorageClass", headers.Get("storage-class") == "IA" ? "STANDARD_IA" : "STANDARD");
  static const std::pair<std::string_view, std::string_view> kCopied[] = {
      {"ContentLength", "Content-Length"},
      {"ContentType", "Content-Type"},
      {"CacheControl", "Cache-Control"},
      {"ContentDisposition", "Content-Disposition"},
      {"ContentEncoding", "Content-Encoding"},
      {"Expires", "Expires"},
      {"ContentMd5", "Content-Md5"},
      {"LastModified", "Last-Modified"},
  };
  for (const auto& [entry, header] : kCopied) {
    // Skipping leaves the entry out of the map altogether, unlike an absent header, whose entry is
    // present but empty.
    if (form == HeaderForm::kKodoCdn && entry == "ContentMd5") continue;
    h.Set(entry, headers.Get(header));
  }
  return {std::move(h), HeaderMap{}};
}

bool CheckErrorCanRetry(const std::optional<cx_common::Error>& err) {
  if (!err) return false;
  const std::string text = err->Text();
  // Every error without one of the two prefixes at its very start is retryable. Wrapping a status
  // error behind other words would therefore turn a final answer into one that is tried again.
  return !text.starts_with(kDownloadError) && !text.starts_with(kDownloadMetaError);
}

std::string GenerateUrl(std::string_view host, std::string_view filePath) {
  if (filePath.size() > 3 && filePath.starts_with("http")) return std::string(filePath);
  const std::string base = DropOneTrailingSlash(host) + "/" + std::string(filePath);
  return host.starts_with("http") ? base : "http://" + base;
}

std::vector<std::string> VaboDomains(const Settings& settings) {
  std::vector<std::string> out;
  for (const std::string& region : settings.Regions) {
    for (const std::string* tmpl : {&settings.PublicTemplate, &settings.InternalTemplate}) {
      // With an empty bucket and region "r1" the default public template gives
      // ".vb.r1.vabocloud.com"; the loop below strips the leading dot that the bucket left behind.
      std::string d = tools::FillEndpointTemplate(*tmpl, "", region);
      while (d.starts_with('.')) d.erase(0, 1);
      // An empty template or a repeated region adds nothing. Order is kept: region by region,
      // public before internal.
      if (!d.empty() && std::find(out.begin(), out.end(), d) == out.end()) out.push_back(std::move(d));
    }
  }
  return out;
}

HttpSource::HttpSource(Parts parts) : p_(std::move(parts)) {}

fennic::Request HttpSource::NewRequest(std::string method, const std::string& url) const {
  fennic::Request req;
  req.method = std::move(method);
  // Escaping happens here, so callers pass the URL as made and use that same form for logs and
  // errors.
  req.url = EscapeForWire(url);
  // Not the caller's context: the request is bounded by the client's time-out, the body of a chunk
  // by the caller's context through the counter.
  req.ctx = cx_common::Background();
  req.timeouts.total = std::chrono::duration_cast<std::chrono::milliseconds>(p_.timeout);
  // Tests req.method because the parameter has already been moved from. A HEAD goes out without
  // this header.
  if (req.method == "GET") req.headers.Set("Accept-Encoding", "identity");
  return req;
}

bool HttpSource::CheckErrorCanRetry(const std::optional<cx_common::Error>& err) { return urls::CheckErrorCanRetry(err); }

cx_common::Result<SourceMeta> HttpSource::DownloadMeta(const cx_common::ContextPtr& ctx, const Task& task,
                                                       tokenbucket::TokenBucket& qpsLimiter) {
  const std::string url = p_.url(task.FilePath);
  const cx_logger::Logger log =
      p_.logger.With({String("jobId", p_.jobId), cx_logger::Int("fragId", task.FragId), String("filePath", task.FilePath),
                      String("addr", downloader::UrlForLog(url))});
  // Taken before sending, so a failure here ends the call with no request made.
  if (auto st = downloader::TakeMetaSlots(ctx, qpsLimiter); !st) return cx_common::Fail(st.error());
  auto resp = p_.client->Send(NewRequest("HEAD", url));
  if (!resp) {
    log.Error("Head URL Err", {cx_logger::ErrorField(resp.error())});
    // Passed on without a prefix, which keeps a transport failure retryable; the status error
    // further down carries one and is final.
    return cx_common::Fail(resp.error());
  }
  if (resp->body) (void)fennic::ReadAll(*resp->body, 64 << 10);  // a HEAD has no body; what a peer sends anyway is dropped
  resp->body.reset();
  if (resp->status != 200 && resp->status != 206) {
    log.Error("Head URL Err: unexpected status_code",
              {cx_logger::Int("status_code", resp->status), cx_logger::Object("resp.Header", HeaderFields(resp->headers))});
    return cx_common::Fail(StatusError(kDownloadMetaError, url, resp->status));
  }
  auto [header, meta] = DealHeader(resp->headers, p_.form);
  // The version comes from the answer's own headers, since the map built above holds no "Etag".
  // The map is moved here, so the code below must read out.header, not header.
  SourceMeta out{std::move(header), std::move(meta), 0, downloader::VersionOf(resp->headers)};
  if (auto n = downloader::ParseLength(out.header.Get("ContentLength"))) {
    out.size = *n;
  } else {
    // No usable length: the size is 0, and the entry says so rather than carry a text no reader
    // could take.
    out.header.Set("ContentLength", "");
  }
  std::vector<cx_logger::Field> fields;
  // Only the first value of an entry is logged; the empty check is needed because front() on an
  // empty list is undefined.
  for (const auto& [k, v] : out.header.All()) fields.push_back(String(k, v.empty() ? "" : v.front()));
  log.Info("DownloadMeta Success", {cx_logger::Object("header", std::move(fields)), cx_logger::Object("meta", {})});
  return out;
}

cx_common::Result<fennic::BodyReaderPtr> HttpSource::Download(const cx_common::ContextPtr& ctx, const Task& task,
                                                              TaskChunkNode& tn, tokenbucket::TokenBucket& qpsLimiter) {
  const cx_logger::Logger log =
      p_.logger.With({String("jobId", p_.jobId), cx_logger::Int("fragId", task.FragId), String("filePath", task.FilePath),
                      cx_logger::Int("chunkNum", tn.ChunkNum)});
  try {
    const std::string url = p_.url(task.FilePath);
    // Checks the escaped form, the one that would be sent, so a malformed URL fails before
    // ReadChunk is entered.
    if (auto parsed = fennic::ParseUrl(EscapeForWire(url)); !parsed) {
      return cx_common::Fail(Error(ErrorKind::kInvalidArgument, "url " + downloader::UrlForLog(url), parsed.error()));
    }
    // Without a value no Range header is set and the GET asks for the whole file.
    const std::optional<std::string> range = ChunkRange(tn);
    // The urls:: qualifier is needed: inside the class the bare name finds the member function,
    // which hides the free one.
    downloader::ReadRules rules{true, [](const Error& e) { return urls::CheckErrorCanRetry(e); }};
    auto resp = downloader::ReadChunk(ctx, tn, qpsLimiter, log, rules,
                                      [&]() -> std::expected<downloader::ReadAttempt, downloader::Refusal> {
                                        // Every attempt within this call uses the same URL and
                                        // range. Both are captured by reference, so the attempt
                                        // must not outlive the call.
                                        return downloader::ReadAttempt{[&]() -> cx_common::Result<fennic::Response> {
                                          // A request of its own per attempt: one Range, one Accept-Encoding.
                                          fennic::Request req = NewRequest("GET", url);
                                          if (range) req.headers.Set("Range", *range);
                                          downloader::AddVersionCondition(req.headers, task.Version);
                                          auto r = p_.client->Send(std::move(req));
                                          if (!r) return r;
                                          // 412: the version condition, judged by the read's check.
                                          if (r->status != 200 && r->status != 206 && r->status != 412) {
                                            // A 404, for example, gets the "download error:"
                                            // prefix here, and the rule passed to ReadChunk then
                                            // refuses to retry it.
                                            return cx_common::Fail(StatusError(kDownloadError, url, r->status));
                                          }
                                          return r;
                                        }};
                                      });
    if (!resp) return cx_common::Fail(resp.error());
    // Ownership of the body moves to the counter, and the caller reads through whatever reader it
    // returns.
    return p_.counter(ctx, tn, std::move(resp->body));
  } catch (const std::exception& e) {
    log.Error("Download panic", {String("err", e.what()), String("stack", "")});
    // Turns a standard exception, such as one thrown by the URL maker, into an error result so
    // that it does not unwind into the caller.
    return cx_common::Fail(ErrorKind::kInternal, std::string("download failed: ") + e.what());
  }
}

cx_common::Result<std::vector<std::string>> HttpSource::DownloadSample(const cx_common::ContextPtr& ctx,
                                                                       const Task& task,
                                                                       tokenbucket::TokenBucket& qpsLimiter,
                                                                       const std::vector<std::string>& ranges) {
  // No ranges means an empty list and success, with no URL made and no request sent.
  if (ranges.empty()) return std::vector<std::string>{};
  const std::string url = p_.url(task.FilePath);  // signed once for every range
  return downloader::SampleDigests(ctx, qpsLimiter, task, ranges,
                                   [&](const std::string& r) -> cx_common::Result<fennic::Response> {
                                     fennic::Request req = NewRequest("GET", url);
                                     // Each range comes without its unit: "0-99" is sent as
                                     // "bytes=0-99".
                                     req.headers.Set("Range", "bytes=" + r);
                                     downloader::AddVersionCondition(req.headers, task.Version);
                                     // No status is judged here; SampleDigests receives the
                                     // response as it came.
                                     return p_.client->Send(std::move(req));
                                   });
}

cx_common::Result<std::shared_ptr<TransInMem>> New(std::string host, std::string jobId, Options options) {
  if (!options.counter) return cx_common::Fail(ErrorKind::kInvalidArgument, "url downloader: no body counter");
  const Settings& s = options.settings;
  const int64_t timeout = s.DownloadPartTimeout > 0 ? s.DownloadPartTimeout : kDefaultTimeout;
  const int perHost = s.PerHostMaxIdle > 0 ? s.PerHostMaxIdle : 100;
  // A transport given in the options wins over both choices below, even when DisableInternalURL is
  // set.
  fennic::TransportPtr client = options.transport;
  if (!client && s.DisableInternalURL) {
    std::vector<fennic::SecOption> sec = {
        [timeout, perHost, domains = ProcessVaboDomains(s)](fennic::SecParams& p) {
          p.ConfTimeout = std::chrono::seconds(timeout);
          p.ConfIdleConnTimeout = kIdleTimeout;
          p.ConfMaxIdleConns = perHost;
          p.UnsafeDomain = domains;
        }};
    // Appended after the built-in option, so that a caller's setting can replace one made there.
    for (auto& o : options.safeOptions) sec.push_back(std::move(o));
    client = fennic::NewSafeClient(std::move(sec));
  } else if (!client) {
    client = PlainTransport(perHost);
  }
  HttpSource::Parts parts;
  parts.jobId = std::move(jobId);
  parts.client = std::move(client);
  parts.timeout = std::chrono::seconds(timeout);
  // The closure owns the host, because the parameter is gone once New returns while URLs are made
  // for as long as the source lives.
  parts.url = [host = std::move(host)](const std::string& path) { return GenerateUrl(host, path); };
  parts.form = HeaderForm::kUrls;
  parts.counter = std::move(options.counter);
  parts.logger = options.logger ? *options.logger : cx_logger::AppLogger();
  return std::shared_ptr<TransInMem>(std::make_shared<HttpSource>(std::move(parts)));
}

}  // namespace worker::transfer::urls
