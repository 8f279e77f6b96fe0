/*
 * Reads blobs over signed HTTP and turns the answers into the pipeline's header maps, body readers
 * and MD5 digests. New checks the options, wraps a transport in the signer and hands it to one
 * Downloader, whose fields stay constant afterwards. DownloadMeta sends a HEAD and passes the
 * headers through DealHeader. Download lets the shared chunk reader drive its GET and returns the
 * body wrapped in the counter. DownloadSample cuts each range text with ParseRange and gets one
 * digest per range from SampleOne. Limiter slots are taken before a metadata or sample request
 * goes out.
 */
#include "worker/pkg/transfer/azure/downloader.h"

#include <charconv>

#include "framework/cx_common/date.h"
#include "framework/fennic/curl_transport.h"
#include "framework/cx_logger/applog.h"
#include "framework/cx_common/md5.h"
#include "sources/azure/azclient.h"
#include "worker/pkg/scheduler/limiter/limiter.h"
#include "worker/tools/tools.h"

namespace worker::transfer::azure {
namespace {

using cx_common::Error;
using cx_common::ErrorKind;
using cx_logger::String;
namespace az = sources::azure;

constexpr int64_t kDefaultTimeout = 300;

// The cast to unsigned char is required: std::tolower is undefined for a negative value other than
// EOF, which a byte above 0x7f becomes where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The whole text has to be one decimal number. from_chars stops at the first foreign character, so
// "20-30" leaves p short of the end and is refused, as are a leading blank, a "+" and a value
// beyond int64_t. A leading minus is accepted.
std::optional<int64_t> Number(std::string_view t) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// A failure answer as an error; the body (an error document, small) names the service's code.
Error AnswerError(fennic::Response& resp) {
  std::string body;
  if (resp.body) {
    // A body that cannot be read leaves the text empty, and the error is then built from the
    // answer alone.
    if (auto b = fennic::ReadAll(*resp.body, 64 << 10)) body = std::move(*b);
  }
  resp.body.reset();
  return az::ServiceError(resp, body);
}

class Downloader final : public TransInMem {
 public:
  Downloader(std::string containerUrl, std::string jobId, fennic::TransportPtr client, int64_t timeout,
             downloader::BodyCounter counter, cx_logger::Logger logger)
      : containerUrl_(std::move(containerUrl)),
        jobId_(std::move(jobId)),
        client_(std::move(client)),
        timeout_(std::chrono::seconds(timeout)),
        counter_(std::move(counter)),
        logger_(std::move(logger)) {}

  // True for an error of any kind, a 404 included; only an absent error gives false.
  bool CheckErrorCanRetry(const std::optional<cx_common::Error>& err) override { return err.has_value(); }

  cx_common::Result<SourceMeta> DownloadMeta(const cx_common::ContextPtr& ctx, const Task& task,
                                             tokenbucket::TokenBucket& qpsLimiter) override {
    if (auto st = downloader::TakeMetaSlots(ctx, qpsLimiter); !st) return cx_common::Fail(st.error());
    // A null context becomes the background one, so the request does not carry a null context.
    fennic::Request req = NewRequest("HEAD", task.FilePath, ctx ? ctx : cx_common::Background());
    auto resp = client_->Send(std::move(req));
    if (!resp) return cx_common::Fail(resp.error());
    if (resp->status / 100 != 2) return cx_common::Fail(AnswerError(*resp));
    resp->body.reset();
    auto [header, meta] = DealHeader(resp->headers);
    // The 0 only fills the size's place; the next lines read the size back from the header map, so
    // the map and the field cannot disagree. A missing or unreadable length ends up as 0 in both.
    SourceMeta out{std::move(header), std::move(meta), 0, downloader::VersionOf(resp->headers)};
    out.size = downloader::ParseLength(out.header.Get("ContentLength")).value_or(0);
    out.header.Set("ContentLength", std::to_string(out.size));
    // A metadata name that no header can carry (a blank in it) fails the file with the name.
    if (auto st = CheckSourceMeta(out); !st) return cx_common::Fail(st.error());
    std::vector<cx_logger::Field> h, m;
    // Only the first value of a name is logged, and the emptiness test keeps front() off an empty
    // list.
    for (const auto& [k, v] : out.header.All()) h.push_back(String(k, v.empty() ? "" : v.front()));
    for (const auto& [k, v] : out.meta.All()) m.push_back(String(k, v.empty() ? "" : v.front()));
    logger_.Info("DownloadMeta Success",
                 {String("jobId", jobId_), cx_logger::Object("header", std::move(h)), cx_logger::Object("meta", std::move(m))});
    return out;
  }

  cx_common::Result<fennic::BodyReaderPtr> Download(const cx_common::ContextPtr& ctx, const Task& task,
                                                    TaskChunkNode& tn, tokenbucket::TokenBucket& qpsLimiter) override {
    const cx_logger::Logger log =
        logger_.With({String("jobId", jobId_), cx_logger::Int("fragId", task.FragId), String("filePath", task.FilePath),
                      cx_logger::Int("chunkNum", tn.ChunkNum)});
    // Worked out once, ahead of the attempts, so each attempt asks for the same bytes. Without a
    // value no range header is set and the GET asks for the whole blob.
    const std::optional<std::string> range = ChunkRange(tn);
    // No per-file limiter, and every failure gets the second attempt.
    downloader::ReadRules rules{false, nullptr};
    // The outer callable hands out an attempt and the inner one sends the GET when that attempt is
    // run. Both capture by reference, so neither may be kept beyond this call. The request is
    // built inside the attempt because Send consumes it.
    auto resp = downloader::ReadChunk(ctx, tn, qpsLimiter, log, rules,
                                      [&]() -> std::expected<downloader::ReadAttempt, downloader::Refusal> {
                                        return downloader::ReadAttempt{[&]() -> cx_common::Result<fennic::Response> {
                                          // Not the caller's context: it bounds the body, through the counter.
                                          fennic::Request req = NewRequest("GET", task.FilePath, cx_common::Background());
                                          if (range) req.headers.Set("x-ms-range", *range);
                                          downloader::AddVersionCondition(req.headers, task.Version);
                                          auto r = client_->Send(std::move(req));
                                          if (!r) return r;
                                          // 412: the version condition, judged by the read's check.
                                          if (r->status / 100 != 2 && r->status != 412) return cx_common::Fail(AnswerError(*r));
                                          return r;
                                        }};
                                      });
    if (!resp) return cx_common::Fail(resp.error());
    // This method reads none of a successful body itself, so a transfer that breaks off later
    // shows up in the caller's reads and not in this result.
    return counter_(ctx, tn, std::move(resp->body));
  }

  // Digests come back in the order of the ranges. The first failure ends the call and drops the
  // digests already made, so a caller never sees a partial list. Each range costs one slot of the
  // job's limiter and one of the global limiter.
  cx_common::Result<std::vector<std::string>> DownloadSample(const cx_common::ContextPtr& ctx, const Task& task,
                                                             tokenbucket::TokenBucket& qpsLimiter,
                                                             const std::vector<std::string>& ranges) override {
    // This context bounds only the waits for slots; SampleOne runs its request under a timeout
    // context of its own.
    const cx_common::ContextPtr c = ctx ? ctx : cx_common::Background();
    std::vector<std::string> out;
    for (const std::string& text : ranges) {
      const auto [start, end] = ParseRange(text);
      if (auto st = qpsLimiter.Take(c); !st) return cx_common::Fail(st.error());
      if (auto st = scheduler::limiter::GlobalSrcGetQpsLimiter()->Take(c); !st) return cx_common::Fail(st.error());
      auto digest = SampleOne(task, start, end);
      if (!digest) return cx_common::Fail(digest.error());
      out.push_back(std::move(*digest));
    }
    if (out.size() != ranges.size()) return cx_common::Fail(ErrorKind::kInternal, "verify data exception");
    return out;
  }

 private:
  fennic::Request NewRequest(std::string method, const std::string& blob, cx_common::ContextPtr ctx) const {
    fennic::Request req;
    req.method = std::move(method);
    // containerUrl_ was escaped when New built it, so only the blob name is escaped here; escaping
    // the joined text would encode the container twice.
    req.url = containerUrl_ + "/" + az::EscapePath(blob);
    req.ctx = std::move(ctx);
    req.timeouts.total = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_);
    return req;
  }

  // The MD5 of bytes start..end: the service's for a range of at most 4 MiB, else (or when the
  // service gives none) of the bytes read.
  cx_common::Result<std::string> SampleOne(const Task& task, int64_t start, int64_t end) const {
    if (end < start) return cx_common::Fail(ErrorKind::kInvalidArgument, "sample range " + std::to_string(start) + "-" +
                                                                                 std::to_string(end) + " is empty");
    // Both ends belong to the range: 5-9 gives 9 - 5 + 1 = 5 bytes. The check above keeps the
    // count at 1 or more.
    const int64_t count = end - start + 1;
    auto [rctx, cancel] = cx_common::WithTimeout(cx_common::Background(), timeout_);
    struct Release {
      cx_common::CancelFunc f;
      // Runs the cancel on every way out, early error returns included. It is declared before the
      // answer, so the answer and its body are destroyed first and the cancel comes after them.
      ~Release() { f(); }
    } release{cancel};
    fennic::Request req = NewRequest("GET", task.FilePath, rctx);
    req.headers.Set("x-ms-range", "bytes=" + std::to_string(start) + "-" + std::to_string(end));
    // The limit itself still counts: 0-4194303 is 4194304 bytes and asks for the service's MD5,
    // while 1-4194305 is one byte more and is read below.
    const bool serviceMd5 = count <= kServiceMd5Limit;
    if (serviceMd5) req.headers.Set("x-ms-range-get-content-md5", "true");
    downloader::AddVersionCondition(req.headers, task.Version);
    auto resp = client_->Send(std::move(req));
    if (!resp) return cx_common::Fail(resp.error());
    if (resp->status / 100 != 2 && resp->status != 412) return cx_common::Fail(AnswerError(*resp));
    // A digest of other bytes than the range, or of another version, would condemn a good copy
    // or pass one of two versions.
    if (auto st = downloader::CheckReadAnswer(*resp, std::pair{start, end}, task); !st) return cx_common::Fail(st.error());
    if (serviceMd5) {
      auto md5 = tools::DecodeHexOrBase64(resp->headers.Get("Content-MD5"));
      // An MD5 is 16 bytes; a missing, undecodable or differently sized value falls through to
      // reading the range.
      if (md5 && md5->size() == 16) {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string hex;
        // High half first, in lower case, so 0xa7 becomes "a7". Both ways of getting a digest have
        // to yield the same text form, since the caller cannot tell which one was used.
        for (unsigned char b : *md5) {
          hex += kHex[b >> 4];
          hex += kHex[b & 15];
        }
        return hex;  // the unread body goes with the answer
      }
    }
    // The limit is one byte above the count so that an overlong body is not cut to exactly the
    // right length and hashed as if it were the range.
    auto body = fennic::ReadAll(*resp->body, static_cast<size_t>(count) + 1);
    if (!body) return cx_common::Fail(Error::Wrap("sample range", body.error()));
    // A short body is an error and not a digest, because the hash of fewer bytes would look like a
    // difference between the copies.
    if (static_cast<int64_t>(body->size()) != count) {
      return cx_common::Fail(ErrorKind::kUnavailable, "sample range " + std::to_string(start) + "-" + std::to_string(end) +
                                                          ": " + std::to_string(body->size()) + " bytes read");
    }
    return cx_common::Md5ToHex(*body);
  }

  const std::string containerUrl_;
  const std::string jobId_;
  const fennic::TransportPtr client_;
  // Used twice: as the total limit of each request and as the life of a sample's context.
  const std::chrono::seconds timeout_;
  const downloader::BodyCounter counter_;
  const cx_logger::Logger logger_;
};

}  // namespace

std::pair<HeaderMap, HeaderMap> DealHeader(const fennic::Headers& headers) {
  HeaderMap h, meta;
  // The comparison is exact, so "cool" in lower case counts as "STANDARD".
  h.Set("StorageClass", headers.Get("x-ms-access-tier") == "Cool" ? "STANDARD_IA" : "STANDARD");
  h.Set("ContentLength", std::to_string(downloader::ParseLength(headers.Get("Content-Length")).value_or(0)));
  // Only the first pair spells out its type; the list's element type is deduced from it and the
  // others convert to it.
  for (auto [entry, header] : {std::pair<std::string_view, std::string_view>{"ContentType", "Content-Type"},
                               {"CacheControl", "Cache-Control"},
                               {"ContentDisposition", "Content-Disposition"},
                               {"ContentEncoding", "Content-Encoding"}}) {
    if (std::string v = headers.Get(header); !v.empty()) h.Set(entry, std::move(v));
  }
  const std::string lm = headers.Get("Last-Modified");
  auto when = cx_common::ParseHTTPDate(lm);
  // A date that parses is rewritten in one form; one that does not is passed on as it came.
  h.Set("LastModified", when ? cx_common::FormatHTTPDate(*when) : lm);
  for (const auto& [name, value] : headers) {
    const std::string n = Lower(name);
    // The prefix is 10 characters long, so a name of just that length has nothing after it and is
    // skipped. For "x-ms-meta-Color" the lower-cased rest is "color", stored as
    // "x-vabo-meta-color".
    if (!n.starts_with("x-ms-meta-") || n.size() == 10 || value.empty()) continue;
    meta.Add("x-vabo-meta-" + n.substr(10), value);
  }
  return {std::move(h), std::move(meta)};
}

// "10-20-30" splits into "10" and "20-30"; the second part is no number, so the result is 0 and 0.
// "-5" has an empty first part and ends the same way. Since ends are inclusive, that pair denotes
// the blob's first byte, not an empty range.
std::pair<int64_t, int64_t> ParseRange(std::string_view text) {
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) return {0, 0};
  auto a = Number(text.substr(0, dash));
  auto b = Number(text.substr(dash + 1));
  if (!a || !b) return {0, 0};
  return {*a, *b};
}

cx_common::Result<std::shared_ptr<TransInMem>> New(std::string accountName, std::string accountKey,
                                                   std::string container, std::string suffix, std::string jobId,
                                                   Options options) {
  if (!options.counter) return cx_common::Fail(ErrorKind::kInvalidArgument, "azure downloader: no body counter");
  const Settings& s = options.settings;
  const int64_t timeout = s.DownloadPartTimeout > 0 ? s.DownloadPartTimeout : kDefaultTimeout;
  fennic::TransportPtr inner = options.transport;
  if (!inner) {
    fennic::CurlOptions o;
    o.connect_timeout = std::chrono::seconds(30);
    o.keepalive = std::chrono::seconds(30);
    o.tls_handshake_timeout = std::chrono::seconds(10);
    o.expect_continue_timeout = std::chrono::seconds(1);
    // The sign is tested before the cast, as a negative int would turn into a huge size_t. The
    // fallback of 100 makes the total below 6400.
    o.max_idle_conns_per_host = static_cast<size_t>(s.PerHostMaxIdle > 0 ? s.PerHostMaxIdle : 100);
    o.max_idle_conns = o.max_idle_conns_per_host * 64;  // the per-host limit is the one that counts
    o.idle_conn_timeout = std::chrono::seconds(30);
    inner = fennic::NewCurlTransport(o);
  }
  auto cred = az::NewSharedKeyCredential(accountName, accountKey);
  if (!cred) return cx_common::Fail(cred.error());
  const std::string service = az::ServiceUrl(accountName, suffix);
  // Parsed only as a check, the result being dropped, so a bad suffix fails the creation of the
  // job's downloader and not its first request.
  if (auto parsed = fennic::ParseUrl(service); !parsed) return cx_common::Fail(parsed.error());
  // The signer sits on top of the transport, so a transport supplied in the options receives
  // requests that are already signed.
  auto client = az::NewSigningTransport(std::move(*cred), std::move(inner), options.clock);
  return std::shared_ptr<TransInMem>(std::make_shared<Downloader>(
      service + "/" + az::EscapePath(container), std::move(jobId), std::move(client), timeout, std::move(options.counter),
      options.logger ? *options.logger : cx_logger::AppLogger()));
}

}  // namespace worker::transfer::azure
