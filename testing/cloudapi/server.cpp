/*
 * Runs a loopback HTTP server that checks each request's signature, records the call and picks an
 * answer by action name. Serve turns a request into a Call, has VerifySignature judge it, then
 * takes the answer from a script, a handler or an error envelope, and finally applies holding,
 * compression and headers. Requests may arrive on several threads, so the recorded calls, scripts,
 * handlers and release flag share one mutex. The options are set before the server starts and only
 * read afterwards.
 */
#include "testing/cloudapi/server.h"

#include "testing/support/httplib_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

namespace testing_cloudapi {

namespace {

// Compares ASCII header names without regard to case. The casts are needed because std::tolower is
// undefined for negative char values.
bool SameFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Writes the high half of each byte first, in lower case, so 0xA8 becomes "a8". Signatures are
// compared as text, so an upper-case one would not match.
std::string ToHex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::string Digest(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return ToHex(md, len);
}

// Returns the 32 raw bytes, not hex, because each result is the key of the next step. The bytes
// may include zeros, so the string is built with an explicit length.
std::string Mac(const std::string& key, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

// The sign and size of window_bits choose the wrapper in zlib: 16 + MAX_WBITS writes a gzip header
// and trailer, and -MAX_WBITS writes bare DEFLATE data. The buffer is at least as large as
// deflateBound allows for, so a single deflate call with Z_FINISH can complete the stream.
std::string Compress(const std::string& in, int window_bits) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string JsonQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

// When a name occurs more than once, the first one wins.
std::string Call::Header(const std::string& name, bool* present) const {
  for (const auto& [k, v] : headers) {
    if (SameFold(k, name)) {
      if (present != nullptr) *present = true;
      return v;
    }
  }
  if (present != nullptr) *present = false;
  return "";
}

// The members are spliced in as raw JSON text without checking, so the caller passes them without
// outer braces or a trailing comma. The separating comma is added only when there are members.
Answer Answer::Ok(const std::string& members_json, const std::string& request_id) {
  Answer a;
  a.headers.emplace_back("Content-Type", "application/json");
  a.body = "{\"Response\":{" + members_json + (members_json.empty() ? "" : ",") + "\"RequestId\":" + JsonQuote(request_id) + "}}";
  return a;
}

// The HTTP status stays 200; the failure is told by the Error member alone.
Answer Answer::ServiceError(const std::string& code, const std::string& message, const std::string& request_id) {
  Answer a;
  a.headers.emplace_back("Content-Type", "application/json");
  a.body = "{\"Response\":{\"Error\":{\"Code\":" + JsonQuote(code) + ",\"Message\":" + JsonQuote(message) +
           "},\"RequestId\":" + JsonQuote(request_id) + "}}";
  return a;
}

// Goes from cheap checks to the full computation and returns the first reason found, so a call
// with several faults reports only the earliest. Tests compare these texts exactly.
std::string VerifySignature(const Call& call, const std::map<std::string, std::string>& secrets, const std::string& service,
                            const std::string& path) {
  // The signature does not cover the path, so a call that went anywhere else would verify: the
  // API is at one path, and a call to another is refused as the service refuses it.
  if (call.path != path) return "request path " + call.path + ", the API serves " + path;
  const std::string auth = call.Header("Authorization");
  const std::string algo = "HALVERN-HMAC-SHA256 ";
  if (auth.rfind(algo, 0) != 0) return "no HALVERN-HMAC-SHA256 authorization";
  // Takes the text after "name=" up to the next comma or the end of the header. A missing field
  // gives "", which the checks below then refuse.
  auto field = [&](const std::string& name) -> std::string {
    const size_t at = auth.find(name + "=");
    if (at == std::string::npos) return "";
    const size_t from = at + name.size() + 1;
    const size_t end = auth.find(',', from);
    return auth.substr(from, end == std::string::npos ? std::string::npos : end - from);
  };
  const std::string credential = field("Credential");
  const std::string signed_headers = field("SignedHeaders");
  const std::string signature = field("Signature");
  // The canonical text below is built from exactly these two headers in this order, so no other
  // list can be verified.
  if (signed_headers != "content-type;host") return "signed headers are " + signed_headers;
  const size_t slash = credential.find('/');
  if (slash == std::string::npos) return "malformed credential";
  const std::string id = credential.substr(0, slash);
  const std::string scope = credential.substr(slash + 1);
  auto secret = secrets.find(id);
  if (secret == secrets.end()) return "unknown secret id " + id;

  const std::string ts = call.Header("X-HVN-Timestamp");
  char* end = nullptr;
  const long long seconds = std::strtoll(ts.c_str(), &end, 10);
  // The empty case needs its own test: strtoll then stops at the terminating zero, which looks
  // like a complete number.
  if (ts.empty() || *end != '\0') return "bad timestamp " + ts;
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  // The date is taken in UTC, whatever the local zone. For example, 1551135600 is 23:00 on
  // 2019-02-25, and 3600 seconds later the scope must name 2019-02-26.
  gmtime_r(&t, &utc);
  char date[32];  // room for any year gmtime_r can give, so nothing is cut
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
  const std::string want_scope = std::string(date) + "/" + service + "/halvern_request";
  if (scope != want_scope) return "credential scope " + scope + ", expected " + want_scope;

  // A client that declares its payload unsigned signs the digest of that literal word, so the body
  // is not covered in that case.
  const std::string payload_hash =
      call.Header("X-HVN-Content-SHA256") == "UNSIGNED-PAYLOAD" ? Digest("UNSIGNED-PAYLOAD") : Digest(call.body);
  // The protocol signs "/" as the path whatever the request's path.
  const std::string canonical = call.method + "\n/\n" + (call.method == "GET" ? call.query : "") + "\n" +
                                "content-type:" + call.Header("Content-Type") + "\nhost:" + call.Header("Host") + "\n\n" +
                                signed_headers + "\n" + payload_hash;
  const std::string to_sign = "HALVERN-HMAC-SHA256\n" + ts + "\n" + want_scope + "\n" + Digest(canonical);
  // The signing key is derived in a chain: secret, then date, then service, then the fixed ending.
  // A key is therefore bound to one day and one service, and only the last result is turned into
  // hex.
  std::string k = Mac("HALVERN" + secret->second, date);
  k = Mac(k, service);
  k = Mac(k, "halvern_request");
  const std::string raw = Mac(k, to_sign);
  const std::string want = ToHex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  if (want != signature) return "signature mismatch";
  return "";
}

struct Server::Impl {
  Options opts;
  testing_support::LoopbackHttpServer server;

  // Guards released, calls, handlers and scripts.
  mutable std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::vector<Call> calls;
  std::map<std::string, Handler> handlers;
  // For each action, the answers and the index of the next one to give.
  std::map<std::string, std::pair<std::vector<Answer>, size_t>> scripts;

  void Serve(const httplib::Request& req, httplib::Response& res) {
    Call call;
    call.method = req.method;
    call.path = req.path;
    // The query is cut from the raw target, because a GET signature covers its text as sent.
    const size_t q = req.target.find('?');
    call.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      // httplib adds these entries to describe the connection; the peer did not send them.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      call.headers.emplace_back(k, v);
    }
    call.body = req.body;
    call.action = call.Header("X-HVN-Action");
    call.signature_problem = VerifySignature(call, opts.secrets, opts.service, opts.path);
    call.signature_ok = call.signature_problem.empty();

    Answer a;
    Handler handler;
    {
      std::lock_guard lock(mu);
      calls.push_back(call);
      // The order sets the priority: a refused signature hides the script, and a script hides the
      // handler. A script with an empty list counts as none, so the handler gets its turn. The
      // call is recorded before this, so refused calls appear in Calls too.
      if (!call.signature_ok && opts.enforce_signature) {
        a = Answer::ServiceError("AuthFailure.SignatureFailure", "The provided credentials could not be validated: " +
                                                                      call.signature_problem);
      } else if (auto s = scripts.find(call.action); s != scripts.end() && !s->second.first.empty()) {
        auto& [list, next] = s->second;
        // With two answers, successive calls get entries 0, 1, 1 and so on.
        a = list[std::min(next, list.size() - 1)];
        ++next;
      } else if (auto h = handlers.find(call.action); h != handlers.end()) {
        handler = h->second;  // run outside the lock: it may take its time or script further
      } else {
        a = Answer::ServiceError("InvalidAction", "The action " + call.action + " is not supported.");
      }
    }
    if (handler) a = handler(call);
    if (a.hold) {
      std::unique_lock lock(mu);
      // Waiting gives up the mutex, so other calls are still served meanwhile. The flag is not
      // reset, so after a release later held answers go out at once.
      cv.wait(lock, [&] { return released; });
    }
    res.status = a.status;
    std::string body = a.body;
    if (a.content_encoding == "gzip") {
      body = Compress(body, 16 + MAX_WBITS);
    } else if (a.content_encoding == "deflate") {
      body = Compress(body, -MAX_WBITS);
    }
    for (const auto& [k, v] : a.headers) {
      // The content type is passed to set_content below, so it is left out here; the last one
      // given wins.
      if (!SameFold(k, "Content-Type")) res.set_header(k, v);
    }
    if (!a.content_encoding.empty()) res.set_header("Content-Encoding", a.content_encoding);
    std::string ctype = "application/json";
    for (const auto& [k, v] : a.headers) {
      if (SameFold(k, "Content-Type")) ctype = v;
    }
    res.set_content(body, ctype);
  }
};

Server::Server(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(options);
  impl_->server.Make(impl_->opts.tls, impl_->opts.cert_file, impl_->opts.key_file);
  Impl* impl = impl_.get();
  auto serve = [impl](const httplib::Request& req, httplib::Response& res) { impl->Serve(req, res); };
  // Every path is routed to Serve, so a call to the wrong one is still recorded and gets the
  // signature failure instead of a bare 404. The lambda keeps a plain pointer to the Impl, which
  // stays at its heap address until the destructor has stopped the server.
  impl_->server.http->Post(".*", serve);
  impl_->server.http->Get(".*", serve);
  impl_->server.Start(impl_->opts.port);
}

Server::~Server() {
  // Threads parked on a held answer must be let go first, or their requests could not finish while
  // the server stops.
  ReleaseHeld();
  impl_->server.Stop();
}

int Server::port() const { return impl_->server.port; }
std::string Server::endpoint() const { return "127.0.0.1:" + std::to_string(impl_->server.port); }

void Server::Handle(const std::string& action, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[action] = std::move(handler);
}

void Server::Script(const std::string& action, std::vector<Answer> answers) {
  std::lock_guard lock(impl_->mu);
  // Scripting an action again replaces its old list and starts from the first answer.
  impl_->scripts[action] = {std::move(answers), 0};
}

// Returns a copy, so a test can read it while further calls arrive.
std::vector<Call> Server::Calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

size_t Server::CallCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls.size();
}

void Server::ReleaseHeld() {
  std::lock_guard lock(impl_->mu);
  impl_->released = true;
  impl_->cv.notify_all();
}

}  // namespace testing_cloudapi
