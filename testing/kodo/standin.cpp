/*
 * Serves two storage lookups over loopback HTTP: the hosts of a bucket and the facts about one
 * stored file. Tests fill the tables through AddBucket and PutFile, and the two routes answer from
 * them. One mutex guards the tables and the delay, while the counters are atomic and can be read
 * without it. The file lookup also recomputes the caller's token and refuses a request whose token
 * differs.
 */
#include "testing/kodo/standin.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <thread>

#include "framework/cx_common/json.h"
#include "testing/support/httplib_server.h"

namespace testing_kodo {
namespace {

// Encodes in the URL-safe alphabet and keeps the "=" padding. EVP_EncodeBlock also writes a
// terminating zero, hence the extra byte: 20 bytes of input need 28 characters plus 1, and the
// result is cut back to 28.
std::string B64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

}  // namespace

// The signed text is the path and query followed by a newline, without method or host. The
// HMAC-SHA1 result is passed on as 20 raw bytes, not hex.
std::string QBoxToken(std::string_view accessKey, std::string_view secretKey, std::string_view pathAndQuery) {
  const std::string data = std::string(pathAndQuery) + "\n";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secretKey.data(), static_cast<int>(secretKey.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return "QBox " + std::string(accessKey) + ":" + B64(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// Reverses the URL-safe alphabet, restores missing padding and splits the text into bucket and
// key. For example, "Yjpr" gives "b:k", so bucket "b" and key "k". On failure it returns false and
// leaves both outputs untouched.
bool DecodeEntry(std::string_view encoded, std::string& bucket, std::string& key) {
  std::string std64(encoded);
  for (char& c : std64) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (std64.size() % 4 != 0) std64.push_back('=');
  std::string out(std64.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(std64.data()), static_cast<int>(std64.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts whole groups of three and includes the zero bytes that stand for
  // padding. "Yjo=" reports 3 bytes, and taking off one pad leaves the two bytes of "b:".
  size_t pad = 0;
  for (auto it = std64.rbegin(); it != std64.rend() && *it == '='; ++it) ++pad;
  out.resize(static_cast<size_t>(n) - std::min<size_t>(pad, static_cast<size_t>(n)));
  // The split is at the first colon, so a key may contain colons itself.
  const size_t colon = out.find(':');
  if (colon == std::string::npos) return false;
  bucket = out.substr(0, colon);
  key = out.substr(colon + 1);
  return true;
}

struct Server::Impl {
  Options options;
  testing_support::LoopbackHttpServer srv;
  // Guards zones, files and delay.
  std::mutex mu;
  std::map<std::string, std::string> zones;                            // bucket -> zone
  std::map<std::pair<std::string, std::string>, std::pair<int, int64_t>> files;  // -> type, size
  std::chrono::milliseconds delay{0};
  std::atomic<int> queries{0}, stats{0}, refused{0};

  // Copies the delay under the lock and sleeps without it, so a slow answer does not block other
  // requests or the setters.
  void Wait() {
    std::chrono::milliseconds d;
    {
      std::lock_guard lock(mu);
      d = delay;
    }
    if (d.count() > 0) std::this_thread::sleep_for(d);
  }

  static void Json(httplib::Response& res, int status, const nlohmann::json& j) {
    res.status = status;
    res.set_content(j.dump(), "application/json");
  }

  // Must run before the server starts listening. The lambdas capture this Impl, which therefore
  // has to stay at one address until the server has stopped.
  void Routes() {
    srv.http->Get("/v4/query", [this](const httplib::Request& req, httplib::Response& res) {
      Wait();
      // Counted after the delay but before any check, so refused queries are included.
      queries.fetch_add(1);
      const std::string bucket = req.get_param_value("bucket");
      if (req.get_param_value("ak") != options.accessKey) return Json(res, 401, {{"error", "bad token"}});
      std::string zone;
      {
        std::lock_guard lock(mu);
        auto it = zones.find(bucket);
        if (it == zones.end()) return Json(res, 631, {{"error", "no such bucket"}});
        zone = it->second;
      }
      // The port is read when a query arrives, because it is not yet known when the routes are set
      // up. Naming this server as the host sends the follow-up rs and rsf calls back here.
      const std::string self = "127.0.0.1:" + std::to_string(srv.port);
      Json(res, 200,
           {{"hosts",
             {{{"region", zone},
               {"ttl", 86400},
               {"rs", {{"domains", {self}}}},
               {"rsf", {{"domains", {self}}}},
               {"s3", {{"domains", {"s3-" + zone + ".example"}}, {"region_alias", zone}}}}}}});
    });
    // The pattern admits the URL-safe alphabet and padding only; the captured part is the encoded
    // entry.
    srv.http->Get(R"(/stat/([A-Za-z0-9_=\-]+))", [this](const httplib::Request& req, httplib::Response& res) {
      Wait();
      stats.fetch_add(1);
      // The token covers the path as sent.
      if (req.get_header_value("Authorization") != QBoxToken(options.accessKey, options.secretKey, req.path)) {
        refused.fetch_add(1);
        return Json(res, 401, {{"error", "bad token"}});
      }
      std::string bucket, key;
      if (!DecodeEntry(req.matches[1].str(), bucket, key)) return Json(res, 400, {{"error", "invalid entry"}});
      // Held until the reply is built, because the iterator points into the table.
      std::lock_guard lock(mu);
      // The bucket is checked before the file. PutFile does not create a bucket, so a file in a
      // bucket that was never added gives 631, not 612.
      if (!zones.count(bucket)) return Json(res, 631, {{"error", "no such bucket"}});
      auto it = files.find({bucket, key});
      if (it == files.end()) return Json(res, 612, {{"error", "no such file or directory"}});
      Json(res, 200,
           {{"fsize", it->second.second},
            {"hash", "FhN8ZCmHx1PV2r0E1x9Mo0V8AKgM"},
            {"mimeType", "application/octet-stream"},
            {"putTime", int64_t{16000000000000000}},
            {"type", it->second.first}});
    });
  }
};

std::unique_ptr<Server> Server::Start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->srv.Make(false);
  impl->Routes();
  impl->srv.Start();
  // Failure to get a port is reported as a null pointer, so callers must test the result. Moving
  // the unique_ptr afterwards does not move the Impl that the routes point to.
  if (impl->srv.port <= 0) return nullptr;
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Stops serving before the Impl is destroyed, since the routes use it.
Server::~Server() { impl_->srv.Stop(); }

std::string Server::hostPort() const { return "127.0.0.1:" + std::to_string(impl_->srv.port); }
std::string Server::base() const { return "http://" + hostPort(); }

void Server::AddBucket(const std::string& bucket, const std::string& zone) {
  std::lock_guard lock(impl_->mu);
  impl_->zones[bucket] = zone;
}

void Server::PutFile(const std::string& bucket, const std::string& key, int type, int64_t size) {
  std::lock_guard lock(impl_->mu);
  // Putting the same bucket and key again replaces the earlier type and size.
  impl_->files[{bucket, key}] = {type, size};
}

void Server::SetDelay(std::chrono::milliseconds d) {
  std::lock_guard lock(impl_->mu);
  // Affects requests that have not read the delay yet; those already sleeping keep the old one.
  impl_->delay = d;
}

int Server::queries() const { return impl_->queries.load(); }
int Server::stats() const { return impl_->stats.load(); }
int Server::refused() const { return impl_->refused.load(); }

}  // namespace testing_kodo
