/*
 * Runs an HTTP server that plays a metric store: it lists metrics, defines new ones and takes bulk
 * documents, keeping what it received for the test to read. GET, PUT and POST requests go to
 * Serve, which records the request, checks credentials and content type, lets Judge decide and
 * apply the call, and may then swap in a scripted answer. One mutex covers a whole request and
 * each access from the test, so calls are handled one at a time and the test gets copies.
 */
#include "testing/tevrin/server.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "framework/cx_common/json.h"
#include "testing/support/httplib_server.h"

namespace testing_tevrin {
namespace {

// Basic credentials of an Authorization value, decoded here by hand; nullopt when malformed.
std::optional<std::string> BasicCredentials(const std::string& header) {
  static const std::string kPrefix = "Basic ";
  // The match is case-sensitive, and a header shorter than the prefix simply compares unequal.
  if (header.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  const std::string b64 = header.substr(kPrefix.size());
  if (b64.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const size_t at = alphabet.find(c);
    return at == std::string::npos ? -1 : static_cast<int>(at);
  };
  std::string out;
  for (size_t i = 0; i < b64.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = b64[i + j];
      // Padding is accepted only in the last two places of the final group, and once seen nothing
      // but padding may follow: "YT==" passes, "YT=v" does not.
      if (c == '=' && i + 4 == b64.size() && j >= 2) {
        v[j] = 0;
        ++pad;
      } else if (pad > 0 || (v[j] = value(c)) < 0) {
        return std::nullopt;
      }
    }
    // Four 6-bit values make three bytes. "YTpi" gives 24, 19, 41 and 34, so n is 0x613A62, which
    // is "a:b"; "YTo=" has one pad and yields only "a:".
    const unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out += char(n >> 16);
    if (pad < 2) out += char((n >> 8) & 255);
    if (pad < 1) out += char(n & 255);
  }
  return out;
}

// The contains test must come first, because operator[] on a const document requires the key to
// exist.
bool IsObjectMember(const nlohmann::json& doc, const char* key) { return doc.contains(key) && doc[key].is_object(); }

}  // namespace

// The options are set before the server starts and only read afterwards; the members below the
// mutex are guarded by it.
struct Server::Impl {
  Options opts;
  testing_support::LoopbackHttpServer server;

  mutable std::mutex mu;
  std::vector<std::string> metrics;
  std::map<std::string, Answer> scripted;
  std::vector<Request> requests;
  std::vector<std::string> documents;
  std::vector<std::string> definitions;

  static void Reply(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
  }

  void Serve(const httplib::Request& req, httplib::Response& res) {
    Request r{req.method, req.path, req.get_header_value("Authorization"), req.get_header_value("Content-Type"), req.body};
    std::lock_guard lock(mu);
    // Recorded before any check, so refused requests show up in Requests too.
    requests.push_back(r);
    // An empty password turns authentication off, even when a user name is set.
    if (!opts.password.empty()) {
      const auto creds = BasicCredentials(r.authorization);
      if (!creds || *creds != opts.user + ":" + opts.password) {
        return Reply(res, 401, R"({"status":401,"error":"authentication required"})");
      }
    }
    // The comparison is exact and applies to GET as well: a missing type or an added charset
    // parameter gets 415.
    if (r.content_type != "application/json") {
      return Reply(res, 415, R"({"status":415,"error":"content type must be application/json"})");
    }
    // Judge the call first; a scripted answer replaces only the answer of a well-formed call.
    const Verdict v = Judge(r);
    if (v.accepted) {
      // Judge has already applied the call, so a bulk request answered with a scripted 500 still
      // leaves its documents recorded. Scripts are keyed by path alone, whatever the method, and
      // stay until removed.
      if (auto it = scripted.find(r.path); it != scripted.end()) return Reply(res, it->second.status, it->second.body);
    }
    Reply(res, v.answer.status, v.answer.body);
  }

  // The accepted flag, not the status, decides whether a scripted answer may take over.
  struct Verdict {
    bool accepted = false;
    Answer answer;
  };
  static Verdict Accept(int status, std::string body) { return Verdict{true, Answer{status, std::move(body)}}; }
  static Verdict Refuse(int status, const std::string& why) {
    return Verdict{false, Answer{status, nlohmann::json{{"status", status}, {"errors", true}, {"error", why}}.dump()}};
  }

  // The answer of a call, after recording what a well-formed one changes.
  Verdict Judge(const Request& r) {
    // Serve holds the mutex here, so this code must not call the Server methods that lock it
    // again.
    if (r.method == "GET" && r.path == "/_metrics") {
      nlohmann::json names = metrics;
      return Accept(200, nlohmann::json{{"result", {{"metrics", names}}}, {"status", 200}}.dump());
    }
    static const std::string kDefine = "/_metric/";
    // The size test keeps out an empty name: "/_metric/" alone falls through to the 404.
    if (r.method == "PUT" && r.path.rfind(kDefine, 0) == 0 && r.path.size() > kDefine.size()) {
      const std::string name = r.path.substr(kDefine.size());
      // With exceptions off, malformed JSON comes back as a discarded value, which is not an
      // object and so ends in the 400 below.
      const auto doc = nlohmann::json::parse(r.body, nullptr, false);
      if (!doc.is_object() || !IsObjectMember(doc, "tags") || !IsObjectMember(doc, "time") ||
          !IsObjectMember(doc, "fields") || !IsObjectMember(doc, "options")) {
        return Refuse(400, "metric definition needs tags, time, fields and options objects");
      }
      for (const auto& [k, v] : doc["options"].items()) {
        if (!v.is_string()) return Refuse(400, "metric option " + k + " must be a string");
      }
      // Names added through AddMetric count as existing too. The check precedes both pushes, so a
      // refused definition changes nothing.
      if (std::find(metrics.begin(), metrics.end(), name) != metrics.end()) return Refuse(409, "metric exists");
      metrics.push_back(name);
      definitions.push_back(r.body);
      return Accept(200, R"({"status":200})");
    }
    static const std::string kBulk = "/doc/_bulk";
    // The extra 1 demands a name after the leading slash. "/m/doc/_bulk" has 12 characters and the
    // suffix 10, so the name is the 12 - 10 - 1 = 1 character at index 1.
    if (r.method == "POST" && r.path.size() > kBulk.size() + 1 &&
        r.path.compare(r.path.size() - kBulk.size(), kBulk.size(), kBulk) == 0) {
      const std::string name = r.path.substr(1, r.path.size() - kBulk.size() - 1);
      if (std::find(metrics.begin(), metrics.end(), name) == metrics.end()) return Refuse(404, "no metric " + name);
      std::vector<std::string> lines;
      size_t from = 0;
      while (from < r.body.size()) {
        const size_t nl = r.body.find('\n', from);
        if (nl == std::string::npos) return Refuse(400, "bulk body must end each line with a line feed");
        lines.push_back(r.body.substr(from, nl - from));
        from = nl + 1;
      }
      // Blank lines were kept as lines, so they count towards the pairs and then fail to parse.
      if (lines.empty() || lines.size() % 2 != 0) return Refuse(400, "bulk body must hold action and document pairs");
      // Documents gather here first, so one bad pair refuses the whole call and stores none of it.
      std::vector<std::string> docs;
      for (size_t i = 0; i < lines.size(); i += 2) {
        const auto action = nlohmann::json::parse(lines[i], nullptr, false);
        const auto doc = nlohmann::json::parse(lines[i + 1], nullptr, false);
        if (!action.is_object() || !IsObjectMember(action, "index")) return Refuse(400, "bad action line");
        if (!doc.is_object()) return Refuse(400, "bad document line");
        // The raw line is kept, so a test sees the exact text the client sent.
        docs.push_back(lines[i + 1]);
      }
      documents.insert(documents.end(), docs.begin(), docs.end());
      nlohmann::json items = nlohmann::json::array();
      for (size_t i = 0; i < docs.size(); ++i) items.push_back({{"index", {{"status", 201}}}});
      return Accept(200, nlohmann::json{{"took", 1}, {"errors", false}, {"items", items}}.dump());
    }
    return Refuse(404, "no such call");
  }
};

Server::Server(Options options) : impl_(std::make_unique<Impl>()) {
  // The order matters: Make reads the options and prepares the http object the handlers are
  // registered on, and Start comes last so that no request arrives before its handler.
  impl_->opts = std::move(options);
  impl_->server.Make(impl_->opts.tls, impl_->opts.cert_file, impl_->opts.key_file);
  // The handlers keep this raw pointer, so Impl must outlive serving.
  Impl* impl = impl_.get();
  auto serve = [impl](const httplib::Request& req, httplib::Response& res) { impl->Serve(req, res); };
  impl_->server.http->Get(".*", serve);
  impl_->server.http->Put(".*", serve);
  impl_->server.http->Post(".*", serve);
  impl_->server.Start();
}

// Stopping first keeps handlers from touching the Impl members that are destroyed next.
Server::~Server() { impl_->server.Stop(); }

int Server::port() const { return impl_->server.port; }

void Server::AddMetric(const std::string& name) {
  std::lock_guard lock(impl_->mu);
  // Neither checked for duplicates nor recorded as a definition.
  impl_->metrics.push_back(name);
}

// A new answer replaces the earlier one for the path; nullopt restores the server's own answers.
void Server::Script(const std::string& path, std::optional<Answer> answer) {
  std::lock_guard lock(impl_->mu);
  if (answer) {
    impl_->scripted[path] = *answer;
  } else {
    impl_->scripted.erase(path);
  }
}

std::vector<Request> Server::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// Holds documents of accepted bulk calls only, in the order they were handled and across all
// metrics.
std::vector<std::string> Server::Documents() const {
  std::lock_guard lock(impl_->mu);
  return impl_->documents;
}

// Bodies of accepted definition calls, without the metric names, which appear only in the request
// paths.
std::vector<std::string> Server::Definitions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->definitions;
}

}  // namespace testing_tevrin
