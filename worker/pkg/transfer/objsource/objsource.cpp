/*
 * Carries out metadata, chunk and sample reads on object stores through signed REST requests. They
 * all go through Source::Send, which builds the request, adds range and version condition, signs
 * it, sends it and turns a failure answer into an error. The steps that differ by service are
 * functions held in a Service, which the free functions here help to fill. The metadata read
 * returns the version found in its answer, while chunk and sample reads pin the one in
 * task.Version.
 */
#include "worker/pkg/transfer/objsource/objsource.h"

#include <charconv>
#include <exception>

#include <pugixml.hpp>

#include "framework/fennic/escape.h"
#include "framework/cx_logger/applog.h"

namespace worker::transfer::objsource {
namespace {

using cx_common::Error;
using cx_common::ErrorKind;
using cx_logger::String;

int64_t NumberOrZero(std::string_view t) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars stops at the first foreign character without an error, so p is compared with the
  // end: "12" gives 12, while "12x", "-5", empty text and a number too large for 64 bits give 0.
  if (t.empty() || ec != std::errc() || p != t.data() + t.size() || v < 0) return 0;
  return v;
}

}  // namespace

// The counter is moved out of options, the logger copied. The caller still has to set client, url,
// dealHeader and answerError, which Source calls without a check; sign may stay empty.
cx_common::Result<Service> Frame(std::string_view service, std::string jobId, Options& options) {
  if (!options.counter) {
    return cx_common::Fail(ErrorKind::kInvalidArgument, std::string(service) + " downloader: no body counter");
  }
  Service s;
  s.jobId = std::move(jobId);
  s.counter = std::move(options.counter);
  s.logger = options.logger ? *options.logger : cx_logger::AppLogger();
  return s;
}

int64_t PartTimeoutSeconds(const Settings& settings) {
  constexpr int64_t kDefaultTimeout = 300;
  return settings.DownloadPartTimeout > 0 ? settings.DownloadPartTimeout : kDefaultTimeout;
}

std::function<std::string(const std::string& key)> VirtualHostURL(std::string base) {
  return [base = std::move(base)](const std::string& key) { return base + "/" + fennic::PercentEncode(key, "/"); };
}

std::function<cx_common::Status(fennic::Request& req, const std::string& key)> HeaderSigner(
    sources::common::HeaderScheme scheme, std::string accessKey, std::string secretKey, std::string bucket,
    cx_common::ClockPtr clock) {
  // The clock is chosen once, when the signer is made, but read on each call, so a repeated
  // request is signed with a date of its own. The strings are held by value and need not outlive
  // the caller.
  return [scheme = std::move(scheme), ak = std::move(accessKey), sk = std::move(secretKey), bucket = std::move(bucket),
          clock = cx_common::OrSystemClock(std::move(clock))](fennic::Request& req, const std::string& key) {
    const std::string resource = sources::common::HeaderResource(scheme, bucket, key);
    (void)sources::common::SignHeader(req, scheme, ak, sk, resource, clock->WallNow());
    return cx_common::Ok();
  };
}

std::function<cx_common::Error(const fennic::Response& resp, std::string_view body)> XmlAnswerError(
    std::string service, std::string codeHeader) {
  return [service = std::move(service), codeHeader = std::move(codeHeader)](const fennic::Response& resp,
                                                                            std::string_view body) {
    auto [code, message] = XmlErrorFields(body);
    // The fallback serves answers without a readable document, such as those to a HEAD, which
    // carry no body.
    if (code.empty() && !codeHeader.empty()) code = resp.headers.Get(codeHeader);
    return StatusError(service, resp.status, code, message);
  };
}

bool CheckErrorCanRetry(const std::optional<cx_common::Error>& err) {
  if (!err) return false;
  const int status = err->PeerStatus();
  // An error of another kind, a broken connection for example, may be retried whatever its status
  // says; 404 and 499 are final, 500 is not.
  return !(err->Is(ErrorKind::kPeerStatus) && status >= 400 && status <= 499);
}

cx_common::Error StatusError(std::string_view service, int status, std::string_view code, std::string_view message) {
  // Empty parts leave no trace: "oss", 404, "NoSuchKey" and no message give "oss: status 404, code
  // NoSuchKey".
  std::string text = std::string(service) + ": status " + std::to_string(status);
  if (!code.empty()) text += ", code " + std::string(code);
  if (!message.empty()) text += ", message " + std::string(message);
  return Error::Peer(status, std::move(text));
}

std::pair<std::string, std::string> XmlErrorFields(std::string_view body) {
  if (body.empty()) return {};
  pugi::xml_document doc;
  // A body that does not parse gives two empty strings rather than an error of its own, so the
  // HTTP status still gets reported.
  if (!doc.load_buffer(body.data(), body.size())) return {};
  const pugi::xml_node e = doc.child("Error");
  // pugixml answers a missing child with a null node whose text is empty, so a document without
  // Error or Code needs no test.
  return {e.child_value("Code"), e.child_value("Message")};
}

HeaderMap UserMeta(const fennic::Headers& headers, std::string_view prefix) {
  HeaderMap meta;
  for (const auto& [name, value] : headers) {
    std::string n = name;
    // tolower is undefined for negative values, which a plain char may hold, hence the cast to
    // unsigned char.
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A header that is the bare prefix has no name left to keep and is skipped.
    if (!n.starts_with(prefix) || n.size() == prefix.size()) continue;
    const std::string key = "x-vabo-meta-" + n.substr(prefix.size());
    // Names that differ in letter case alone become one key here, and the first one met wins.
    if (!meta.Has(key)) meta.Add(key, value);
  }
  return meta;
}

std::pair<std::string, std::string> SchemeAndHost(std::string_view endpoint) {
  std::string scheme = "https://";
  for (std::string_view s : {"https://", "http://"}) {
    if (endpoint.starts_with(s)) {
      scheme = std::string(s);
      endpoint.remove_prefix(s.size());
    }
  }
  return {scheme, std::string(endpoint.substr(0, endpoint.find('/')))};
}

std::pair<int64_t, int64_t> SplitRange(std::string_view text) {
  std::vector<std::string_view> parts;
  // The last part has no dash after it and ends the loop, so parts holds at least one entry: "5-9"
  // gives 5 and 9, "7" gives 7 and 0.
  for (size_t at = 0;;) {
    const size_t dash = text.find('-', at);
    parts.push_back(text.substr(at, dash == std::string_view::npos ? std::string_view::npos : dash - at));
    if (dash == std::string_view::npos) break;
    at = dash + 1;
  }
  return {NumberOrZero(parts[0]), parts.size() > 1 ? NumberOrZero(parts[1]) : 0};
}

Source::Source(Service service) : s_(std::move(service)) {}

// The qualifier picks the free function; without it the method would call itself without end.
bool Source::CheckErrorCanRetry(const std::optional<cx_common::Error>& err) { return objsource::CheckErrorCanRetry(err); }

cx_common::Result<fennic::Response> Source::Send(std::string method, const std::string& key,
                                                 std::optional<std::string> range, const SourceVersion* pin) const {
  fennic::Request req;
  req.method = std::move(method);
  req.url = s_.url(key);
  // Not the caller's context: a chunk's body is bounded by it through the counter.
  req.ctx = cx_common::Background();
  // Range and version condition are set before signing, so the signer sees the headers that will
  // go out.
  if (range) req.headers.Set("Range", *range);
  if (pin) downloader::AddVersionCondition(req.headers, *pin);
  if (s_.sign) {
    if (auto st = s_.sign(req, key); !st) return cx_common::Fail(st.error());
  }
  auto resp = s_.client->Send(std::move(req));
  // No answer came back, so the transport's error goes up as it is and the service's error reader
  // is not asked.
  if (!resp) return resp;
  // 412 to a pinned read: the version condition, judged by the read's check.
  if (resp->status / 100 == 2 || (pin && resp->status == 412)) return resp;
  std::string body;
  if (resp->body) {
    // 64 << 10 is 65536, the bound given for an error body. If the read fails, body stays empty
    // and the error is made from the status and headers.
    if (auto b = fennic::ReadAll(*resp->body, 64 << 10)) body = std::move(*b);
  }
  resp->body.reset();
  return cx_common::Fail(s_.answerError(*resp, body));
}

cx_common::Result<SourceMeta> Source::DownloadMeta(const cx_common::ContextPtr& ctx, const Task& task,
                                                   tokenbucket::TokenBucket& qpsLimiter) {
  const cx_logger::Logger log = s_.logger.With(
      {String("jobId", s_.jobId), cx_logger::Int("fragId", task.FragId), String("filePath", task.FilePath)});
  // Nothing is sent until the slots are granted, and a failure here returns without the metadata
  // error line in the log.
  if (auto st = downloader::TakeMetaSlots(ctx, qpsLimiter); !st) return cx_common::Fail(st.error());
  auto resp = Send("HEAD", task.FilePath, std::nullopt);
  if (!resp) {
    log.Error(s_.metaErrorMessage, {cx_logger::ErrorField(resp.error())});
    return cx_common::Fail(resp.error());
  }
  resp->body.reset();
  auto [header, meta] = s_.dealHeader(resp->headers);
  // The size is a placeholder until SizeFromContentLength fills it. The version comes from the raw
  // answer headers, not from the mapped ones.
  SourceMeta out{std::move(header), std::move(meta), 0, downloader::VersionOf(resp->headers)};
  // A metadata name that no header can carry (a peer may send a blank in one) fails the file
  // with the name: the copy could not keep it.
  cx_common::Status st = downloader::SizeFromContentLength(out);
  // Runs just when the size was read, so st keeps the first failure.
  if (st) st = CheckSourceMeta(out);
  if (!st) {
    log.Error(s_.metaErrorMessage, {cx_logger::ErrorField(st.error())});
    return cx_common::Fail(st.error());
  }
  std::vector<cx_logger::Field> h, m;
  // The log shows the first value of each name; out keeps them all.
  for (const auto& [k, v] : out.header.All()) h.push_back(String(k, v.empty() ? "" : v.front()));
  for (const auto& [k, v] : out.meta.All()) m.push_back(String(k, v.empty() ? "" : v.front()));
  log.Info("DownloadMeta Success", {cx_logger::Object("header", std::move(h)), cx_logger::Object("meta", std::move(m))});
  return out;
}

cx_common::Result<fennic::BodyReaderPtr> Source::Download(const cx_common::ContextPtr& ctx, const Task& task,
                                                          TaskChunkNode& tn, tokenbucket::TokenBucket& qpsLimiter) {
  const cx_logger::Logger log =
      s_.logger.With({String("jobId", s_.jobId), cx_logger::Int("fragId", task.FragId), String("filePath", task.FilePath),
                      cx_logger::Int("chunkNum", tn.ChunkNum)});
  try {
    const std::optional<std::string> range = ChunkRange(tn);
    // The same rule that callers get from CheckErrorCanRetry, so repeats inside ReadChunk and
    // outside it follow one policy.
    downloader::ReadRules rules{s_.perFile, [](const Error& e) { return objsource::CheckErrorCanRetry(e); }};
    auto resp = downloader::ReadChunk(ctx, tn, qpsLimiter, log, rules,
                                      [&]() -> std::expected<downloader::ReadAttempt, downloader::Refusal> {
                                        // Each attempt calls Send anew, so a second one is built
                                        // and signed again, with the same range and the same
                                        // pinned version.
                                        return downloader::ReadAttempt{
                                            [&]() { return Send("GET", task.FilePath, range, &task.Version); }};
                                      });
    if (!resp) return cx_common::Fail(resp.error());
    return s_.counter(ctx, tn, std::move(resp->body));
  } catch (const std::exception& e) {
    log.Error("Download panic", {String("err", e.what()), String("stack", "")});
    // This is no peer status, so CheckErrorCanRetry lets the chunk be tried again.
    return cx_common::Fail(ErrorKind::kInternal, std::string("download failed: ") + e.what());
  }
}

cx_common::Result<std::vector<std::string>> Source::DownloadSample(const cx_common::ContextPtr& ctx, const Task& task,
                                                                   tokenbucket::TokenBucket& qpsLimiter,
                                                                   const std::vector<std::string>& ranges) {
  std::vector<std::string> spans;
  for (const std::string& r : ranges) {
    const auto [start, end] = SplitRange(r);
    // Each range is written again from its parsed numbers, so "0-99-x" becomes "0-99".
    spans.push_back(std::to_string(start) + "-" + std::to_string(end));
  }
  auto digests = downloader::SampleDigests(ctx, qpsLimiter, task, spans, [&](const std::string& r) {
    return Send("GET", task.FilePath, "bytes=" + r, &task.Version);
  });
  // One digest per range is required: nine digests for ten ranges fail here instead of returning a
  // list that no longer lines up with the ranges. An error from SampleDigests itself is returned
  // unchanged below.
  if (digests && digests->size() != ranges.size()) {
    return cx_common::Fail(ErrorKind::kInternal, "verify data exception");
  }
  return digests;
}

}  // namespace worker::transfer::objsource
