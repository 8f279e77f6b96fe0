/*
 * Plays the server side of an object-listing call over HTTP and answers in JSON. Each request
 * first gets a session id, then the credential verdict from Check goes to the shared Admit step
 * along with the fault list and the store. A request that passes and asks for a bucket listing is
 * read into a query, run against the store and written out as one page. Other admitted requests
 * are refused through Fail, which also shapes the error replies of the other steps.
 */
#include "testing/ufile/ufile.h"

#include "framework/cx_common/json.h"

namespace testing_ufile {

using testing_bucketpeer::Refusal;

namespace {

// The service's error numbers are negative; the text is what the client shows.
constexpr int kSignatureMismatch = -148643;
// Kept as numbers but passed through Refusal as decimal text, which Fail turns back into a number
// for RetCode.
constexpr int kNoSuchBucket = -30010;
constexpr int kInvalidArgument = -148654;

}  // namespace

// Covers the method, the selected headers and the bucket and key, so the query, including prefix
// and marker, is left out of the path that is signed here.
std::string StringToSign(const httplib::Request& req) {
  const testing_bucketpeer::Target t = testing_bucketpeer::TargetOf(req);
  return testing_bucketpeer::HeaderStringToSign(req.method, req.headers, {"x-ufile-", "x-ucloud-"},
                                                "/" + t.bucket + "/" + t.key);
}

// The callback captures this, so the object must stay in place while the peer lives. The peer is
// the last member declared and is therefore destroyed first, before the store and faults it
// reaches.
Server::Server(Options options) : options_(std::move(options)) {
  http_ = std::make_unique<testing_bucketpeer::HttpPeer>(
      [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); });
}

// Returns nothing when the request is acceptable, otherwise the first reason to refuse it. The key
// lookup comes before the signature test because the secret it finds is needed to compute the
// expected value.
std::optional<Refusal> Server::Check(const httplib::Request& req) const {
  const std::string auth = req.get_header_value("Authorization");
  if (auth.rfind("UCloud ", 0) != 0) return Refusal{403, std::to_string(kSignatureMismatch), "no authorization"};
  const std::string rest = auth.substr(7);
  const size_t colon = rest.find(':');
  if (colon == std::string::npos) return Refusal{403, std::to_string(kSignatureMismatch), "invalid authorization"};
  auto secret = options_.credentials.find(rest.substr(0, colon));
  if (secret == options_.credentials.end()) {
    return Refusal{403, std::to_string(kSignatureMismatch), "public key not found"};
  }
  // An unusable date and an offset beyond the limit in either direction are both refused. With the
  // default of 900 seconds, offsets of 900 and -900 pass while 901 and -901 do not.
  auto skew = testing_bucketpeer::SecondsFromNow(req.get_header_value("Date"));
  if (!skew || *skew > options_.clockSkewSeconds || -*skew > options_.clockSkewSeconds) {
    return Refusal{403, std::to_string(kSignatureMismatch), "request expired or without a date"};
  }
  // A policy may follow the signature after a second ":"; a listing carries none.
  if (testing_bucketpeer::HmacSha1Base64(secret->second, StringToSign(req)) != rest.substr(colon + 1)) {
    return Refusal{403, std::to_string(kSignatureMismatch), "signature not match"};
  }
  return std::nullopt;
}

// RetCode is numeric, so the textual code is parsed back: "-30010" becomes -30010, while a word
// makes stoi throw and leaves -1.
void Server::Fail(httplib::Response& res, const Refusal& r) const {
  res.status = r.status;
  int code = -1;
  try {
    code = std::stoi(r.code);
  } catch (const std::exception&) {
    // An injected fault names its code in words: the number stays a generic failure.
  }
  nlohmann::json j = {{"RetCode", code}, {"ErrMsg", r.message}};
  res.set_content(j.dump(), "application/json");
}

void Server::Serve(const httplib::Request& req, httplib::Response& res) {
  // Set before admission, so refusals carry a session id too. The counter is atomic because
  // requests may be served in parallel.
  res.set_header("X-SessionId", "sess-" + std::to_string(++ids_));
  auto t = testing_bucketpeer::Admit(req, res, faults_, store_, Check(req),
                                     Refusal{404, std::to_string(kNoSuchBucket), "bucket not found"},
                                     [this](httplib::Response& r, const Refusal& why) { Fail(r, why); });
  // An empty result means the request is already answered, and nothing more may be written to the
  // response.
  if (!t) return;
  if (req.method == "GET" && t->key.empty() && req.has_param("listobjects")) {
    List(req, t->bucket, res);
    return;
  }
  Fail(res, Refusal{400, std::to_string(kInvalidArgument), "unsupported request"});
}

void Server::List(const httplib::Request& req, const std::string& bucket, httplib::Response& res) const {
  testing_bucketpeer::ListQuery q;
  q.prefix = req.get_param_value("prefix");
  q.marker = req.get_param_value("marker");
  q.delimiter = req.get_param_value("delimiter");
  q.maxKeys = 20;
  if (req.has_param("max-keys")) {
    const std::string v = req.get_param_value("max-keys");
    char* end = nullptr;
    const long long n = std::strtoll(v.c_str(), &end, 10);
    // The whole text must be a number from 1 to 1000: "10x" stops at the x and is refused, and so
    // is an empty value. Oversized digits saturate in strtoll and fail the upper bound.
    if (v.empty() || *end != '\0' || n < 1 || n > 1000) {
      Fail(res, Refusal{400, std::to_string(kInvalidArgument), "max-keys is invalid"});
      return;
    }
    q.maxKeys = n;
  }
  const testing_bucketpeer::ListPage page = store_.List(bucket, q);
  // NextMarker is filled only for a truncated page. The omitNextMarker quirk blanks it while
  // IsTruncated stays true, so a client then has to find its own place to continue from.
  nlohmann::json j = {{"Name", bucket},
                      {"Prefix", q.prefix},
                      {"MaxKeys", std::to_string(q.maxKeys)},
                      {"Delimiter", q.delimiter},
                      {"IsTruncated", page.truncated},
                      {"NextMarker", page.truncated && !options_.quirks.omitNextMarker ? page.nextMarker : ""}};
  nlohmann::json contents = nlohmann::json::array();
  for (const auto& [key, o] : page.objects) {
    // Size goes out as decimal text, "5" for five bytes, unless the object sets listedSize, which
    // is sent as it stands even if it is no number.
    contents.push_back({{"Key", key},
                        {"MimeType", "application/octet-stream"},
                        {"LastModified", o.mtime},
                        {"CreateTime", o.mtime},
                        {"Etag", "e"},
                        {"Size", o.listedSize.empty() ? std::to_string(o.data.size()) : o.listedSize},
                        {"StorageClass", "STANDARD"},
                        {"UserMeta", nlohmann::json::object()}});
  }
  j["Contents"] = std::move(contents);
  nlohmann::json prefixes = nlohmann::json::array();
  for (const auto& p : page.commonPrefixes) prefixes.push_back({{"Prefix", p}});
  j["CommonPrefixes"] = std::move(prefixes);
  // Keys may hold bytes that are not valid UTF-8. The default handler would throw on them; this
  // one substitutes a replacement character.
  res.set_content(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

}  // namespace testing_ufile
