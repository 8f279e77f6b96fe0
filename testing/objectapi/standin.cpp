/*
 * Answers GET and HEAD for objects held in memory, after recomputing each request's signature from
 * the configured secret. GET arrives through a route and HEAD through the pre-routing hook, and
 * both end in Impl::Serve. There the order is fixed: signature check, counting, refusal, injected
 * failure, lookup, answer. The mutex guards objects, failures and counters between the server's
 * threads and the test; the options are set before the server starts and only read afterwards, so
 * Check needs no lock.
 */
#include "testing/objectapi/standin.h"

#include <ctime>
#include <map>
#include <mutex>

#include "testing/support/headersig.h"
#include "testing/support/httplib_server.h"

namespace testing_objectapi {
namespace {

namespace hs = testing_support::headersig;

constexpr char kLastModified[] = "Wed, 21 Oct 2015 07:28:00 GMT";

struct Stored {
  std::string content;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 127 can have.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

struct Server::Impl {
  Options options;
  testing_support::LoopbackHttpServer srv;
  mutable std::mutex mu;
  std::map<std::pair<std::string, std::string>, Stored> objects;
  std::map<std::string, std::vector<int>> failures;  // method -> statuses to answer
  std::map<std::string, int> requests;
  int refused = 0;
  std::vector<std::string> targets;

  // The code is inserted into the XML or JSON without escaping, so callers must pass plain words.
  void Error(httplib::Response& res, int status, const std::string& code) const {
    res.status = status;
    if (options.dialect == Dialect::kKS3) {
      res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code><Message>" + code +
                          "</Message><RequestId>r1</RequestId></Error>",
                      "application/xml");
    } else {
      res.set_content("{\"RetCode\":-1,\"ErrMsg\":\"" + code + "\"}", "application/json");
    }
  }

  // The signature check of the dialect; the object's bucket and key when it passes.
  bool Check(const httplib::Request& req, std::string& bucket, std::string& key) const {
    // "photos.example.test:8080" gives the bucket "photos". A client that sends the bare loopback
    // address as Host would get "127" as its bucket, so it has to send the bucket's host name
    // itself.
    const std::string host = req.get_header_value("Host");
    bucket = host.substr(0, host.find('.'));
    const std::string rawPath = req.target.substr(0, req.target.find('?'));
    // For the target "/a%20b?x=1" the raw path is "/a%20b" and the key "a b". KS3 signs the raw
    // path and UFile the decoded key, so both forms are kept. A path that does not decode counts
    // as a failed check.
    if (!hs::PercentDecode(rawPath.substr(1), key)) return false;
    if (options.dialect == Dialect::kKS3) {
      std::vector<std::pair<std::string, std::string>> kss;
      for (const auto& [name, value] : req.headers) {
        if (Lower(name).starts_with("x-kss-")) kss.emplace_back(name, value);
      }
      const std::string sts = hs::StringToSign(req.method, req.get_header_value("Content-MD5"),
                                               req.get_header_value("Content-Type"), req.get_header_value("Date"),
                                               kss, "/" + bucket + rawPath);
      // Without this, a request that leaves out Date and signs an empty one would pass.
      if (req.get_header_value("Date").empty()) return false;
      return req.get_header_value("Authorization") ==
             "KSS " + options.accessKey + ":" + hs::Signature(options.secretKey, sts);
    }
    const std::string resource = "/" + bucket + "/" + key;
    // The MD5, type and date slots are signed as empty whatever headers the request carries, so
    // the signature depends on the bucket and key alone.
    if (req.method == "HEAD") {
      const std::string sts = hs::StringToSign("HEAD", "", "", "", {}, resource);
      return req.get_header_value("Authorization") ==
             "UCloud " + options.accessKey + ":" + hs::Signature(options.secretKey, sts);
    }
    // A private URL: the query carries the key, the signature and its expiry.
    const std::string expires = req.get_param_value("Expires");
    if (req.get_param_value("UCloudPublicKey") != options.accessKey || expires.empty()) return false;
    try {
      // Expires is in seconds since the epoch, and the second it names is still valid: at 1000,
      // "999" is refused and "1000" goes on to the signature. Text that is no number, or one too
      // large, makes stoll throw and is refused as well.
      if (std::stoll(expires) < static_cast<long long>(std::time(nullptr))) return false;
    } catch (const std::exception&) {
      return false;
    }
    // The expiry stands in the date slot, as the text received, so changing it in the URL breaks
    // the signature.
    return req.get_param_value("Signature") ==
           hs::Signature(options.secretKey, hs::StringToSign("GET", "", "", expires, {}, resource));
  }

  void Serve(const httplib::Request& req, httplib::Response& res) {
    std::string bucket, key;
    const bool ok = Check(req, bucket, key);
    // Held to the end of the answer, because `o` below refers into the map and a concurrent Put
    // could replace its content.
    std::lock_guard lock(mu);
    ++requests[req.method];
    targets.push_back(req.target);
    if (!ok) {
      ++refused;
      return Error(res, 403, "SignatureDoesNotMatch");
    }
    // Each request takes one status from the front: FailNext("GET", 500, 2) followed by
    // FailNext("GET", 503) yields 500, 500, 503 and then normal answers. Refused requests have
    // returned already and use up none.
    if (auto& f = failures[req.method]; !f.empty()) {
      const int status = f.front();
      f.erase(f.begin());
      return Error(res, status, "Injected");
    }
    auto it = objects.find({bucket, key});
    if (it == objects.end()) return Error(res, 404, "NoSuchKey");
    const Stored& o = it->second;
    res.set_header("Last-Modified", kLastModified);
    res.set_header("ETag", "\"etag-of-" + key + "\"");
    bool typed = false;
    for (const auto& [n, v] : o.headers) {
      res.set_header(n, v);
      typed = typed || Lower(n) == "content-type";
    }
    // An object's own Content-Type is read back here because set_content needs a type passed to
    // it; the default applies only when the object brought none.
    const std::string type = typed ? res.get_header_value("Content-Type") : "application/octet-stream";
    const std::string range = req.get_header_value("Range");
    // Announces the full size and looks at no Range.
    if (req.method == "HEAD") {
      res.status = 200;
      res.set_header("Content-Length", std::to_string(o.content.size()));
      res.set_header("Content-Type", type);
      return;
    }
    if (range.empty()) {
      res.status = 200;
      res.set_content(o.content, type);
      return;
    }
    // The HTTP layer answers the Range itself (206 and its Content-Range, 416 when it cannot)
    // when no status is set.
    res.set_content(o.content, type);
  }
};

std::unique_ptr<Server> Server::Start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->srv.Make(false);
  // The handlers keep this raw pointer. It stays valid when the unique_ptr moves into the Server,
  // since the Impl itself does not move.
  Impl* raw = impl.get();
  auto serve = [raw](const httplib::Request& req, httplib::Response& res) { raw->Serve(req, res); };
  impl->srv.http->Get(".*", serve);
  impl->srv.http->set_pre_routing_handler([raw](const httplib::Request& req, httplib::Response& res) {
    // cpp-httplib answers HEAD from the GET handler and drops the body; the length stays ours.
    if (req.method != "HEAD") return httplib::Server::HandlerResponse::Unhandled;
    raw->Serve(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  impl->srv.Start();
  if (impl->srv.port <= 0) return nullptr;
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Stops the server while the whole Impl is still alive. By member order alone, srv would be
// destroyed last, after the mutex and maps its handlers use.
Server::~Server() { impl_->srv.Stop(); }

std::string Server::base() const { return "http://127.0.0.1:" + std::to_string(impl_->srv.port); }

// Putting the same bucket and key again replaces both content and headers.
void Server::Put(const std::string& bucket, const std::string& key, std::string content,
                 std::vector<std::pair<std::string, std::string>> headers) {
  std::lock_guard lock(impl_->mu);
  impl_->objects[{bucket, key}] = {std::move(content), std::move(headers)};
}

void Server::FailNext(const std::string& method, int status, int n) {
  std::lock_guard lock(impl_->mu);
  for (int i = 0; i < n; ++i) impl_->failures[method].push_back(status);
}

// Looks up with find, so asking for a method not yet seen gives 0 and adds no entry.
int Server::requests(const std::string& method) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->requests.find(method);
  return it == impl_->requests.end() ? 0 : it->second;
}

int Server::refused() const {
  std::lock_guard lock(impl_->mu);
  return impl_->refused;
}

std::vector<std::string> Server::targets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->targets;
}

}  // namespace testing_objectapi
