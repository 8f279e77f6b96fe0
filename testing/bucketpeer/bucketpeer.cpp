#include "testing/bucketpeer/bucketpeer.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "testing/vabo/wire.h"

namespace testing_bucketpeer {

void Store::CreateBucket(const std::string& bucket) {
  std::lock_guard lock(mu_);
  // Indexing adds an empty bucket for a new name and leaves an existing one with its objects.
  buckets_[bucket];
}

bool Store::HasBucket(const std::string& bucket) const {
  std::lock_guard lock(mu_);
  return buckets_.contains(bucket);
}

void Store::Put(const std::string& bucket, const std::string& key, Object object) {
  std::lock_guard lock(mu_);
  buckets_[bucket][key] = std::move(object);
}

std::optional<Object> Store::Get(const std::string& bucket, const std::string& key) const {
  std::lock_guard lock(mu_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return std::nullopt;
  auto o = b->second.find(key);
  if (o == b->second.end()) return std::nullopt;
  // A copy, since the stored object may be replaced or erased as soon as the lock is released.
  return o->second;
}

bool Store::Delete(const std::string& bucket, const std::string& key) {
  std::lock_guard lock(mu_);
  auto b = buckets_.find(bucket);
  return b != buckets_.end() && b->second.erase(key) > 0;
}

// Walks the keys in byte order from the marker on, counting a common prefix as one entry against
// maxKeys, just like a key. With keys x/1, x/y/2, x/y/3 and x/z, prefix x/, delimiter / and
// maxKeys 2, the page holds x/1 and x/y/, is truncated on reaching x/z, and gives x/y/ as its next
// marker. An unknown bucket gives an empty page.
ListPage Store::List(const std::string& bucket, const ListQuery& q) const {
  std::lock_guard lock(mu_);
  ListPage page;
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return page;
  const auto& objects = b->second;
  int64_t taken = 0;
  // A marker that is a common prefix (a page's next marker) ends that prefix's keys as well.
  std::string lastPrefix = q.delimiter.empty() ? std::string() : q.marker;
  // No key before the prefix can start with it.
  auto from = q.marker < q.prefix ? objects.lower_bound(q.prefix) : objects.upper_bound(q.marker);
  for (auto it = from; it != objects.end(); ++it) {
    const std::string& key = it->first;
    if (!key.starts_with(q.prefix)) {
      // Keys that share a prefix lie together in byte order, so the first greater key without it
      // ends the search.
      if (key > q.prefix) break;
      continue;
    }
    std::string rolled;
    if (!q.delimiter.empty()) {
      // Searching from the end of the prefix keeps its own delimiters from counting: for prefix x/
      // and key x/y/2 the slash at index 3 is found, which gives x/y/.
      size_t d = key.find(q.delimiter, q.prefix.size());
      if (d != std::string::npos) rolled = key.substr(0, d + q.delimiter.size());
    }
    // Has to come before the limit check: more keys of a prefix already listed are no new entry,
    // and on their own must not mark a full page as truncated.
    if (!rolled.empty() && rolled == lastPrefix) continue;
    if (taken == q.maxKeys) {
      page.truncated = true;
      break;
    }
    ++taken;
    if (!rolled.empty()) {
      lastPrefix = rolled;
      page.commonPrefixes.push_back(rolled);
      page.nextMarker = rolled;
    } else {
      page.objects.emplace_back(key, it->second);
      page.nextMarker = key;
    }
  }
  if (!page.truncated) page.nextMarker.clear();
  return page;
}

void Faults::Add(Fault fault) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(fault));
}

// The first fault that matches wins, in the order they were added. A fault's target matches as a
// substring, so one that names a target is passed over when the caller gives none.
std::optional<Fault> Faults::Take(const std::string& method, const std::string& target) {
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->method.empty() && it->method != method) continue;
    if (!it->target.empty() && target.find(it->target) == std::string::npos) continue;
    // Copied first because erase destroys the element. A fault with times 2 is left at 1 by the
    // first call and removed by the second.
    Fault f = *it;
    if (--it->times <= 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

int Faults::Pending() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const Fault& f : faults_) n += f.times;
  return n;
}

namespace {

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A percent sign without two hex digits after it is kept as it stands, and so is a plus sign.
    if (s[i] == '%' && i + 2 < s.size() && Unhex(s[i + 1]) >= 0 && Unhex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool IsAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string Hmac(const EVP_MD* md, const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string Lowered(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

Target TargetOf(const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  // Cuts off the port. A bracketed IPv6 host is left whole, since its last colon may belong to the
  // address.
  if (size_t colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos) {
    host = host.substr(0, colon);
  }
  // The raw path: the request line's target before its query.
  std::string raw = req.target.substr(0, req.target.find('?'));
  // Decoding comes after the query is cut and before the path is split, so %3F stays in the key,
  // while %2F separates bucket from key as a plain slash does.
  std::string path = PercentDecode(raw);
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  Target t;
  if (std::count(host.begin(), host.end(), '.') >= 2 && !IsAddress(host)) {
    t.bucket = host.substr(0, host.find('.'));
    t.key = path;
    return t;
  }
  size_t slash = path.find('/');
  t.bucket = path.substr(0, slash);
  if (slash != std::string::npos) t.key = path.substr(slash + 1);
  return t;
}

std::string Encode(std::string_view s, std::string_view keep, bool spaceAsPlus) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && spaceAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string HmacSha1Base64(const std::string& key, const std::string& data) {
  const std::string mac = Hmac(EVP_sha1(), key, data);
  unsigned char b64[64] = {};
  // The 20 bytes of a SHA-1 MAC become 28 characters and a terminating NUL, which the buffer holds
  // and the conversion to a string relies on.
  EVP_EncodeBlock(b64, reinterpret_cast<const unsigned char*>(mac.data()), static_cast<int>(mac.size()));
  return reinterpret_cast<const char*>(b64);
}

std::string HmacSha256Hex(const std::string& key, const std::string& data) {
  const std::string mac = Hmac(EVP_sha256(), key, data);
  std::string hex;
  char two[3];
  for (unsigned char c : mac) {
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  return hex;
}

std::string HeaderStringToSign(const std::string& method, const httplib::Headers& headers,
                               const std::vector<std::string>& prefixes, const std::string& resource) {
  auto value = [&](const char* name) {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  };
  // A missing header still gets its line, left empty, so the later lines keep their positions.
  std::string s = method + "\n" + value("Content-MD5") + "\n" + value("Content-Type") + "\n" + value("Date") + "\n";
  // Sorted by lower-cased name, which gives the signed order whatever the case of the names sent.
  std::map<std::string, std::string> own;
  for (const auto& [name, v] : headers) {
    std::string lower = Lowered(name);
    bool mine = false;
    for (const auto& p : prefixes) mine = mine || lower.rfind(p, 0) == 0;
    if (!mine) continue;
    auto [it, fresh] = own.emplace(lower, Trimmed(v));
    // Two headers X-Amz-Meta-A with values 1 and 2 end up as the one line x-amz-meta-a:1,2.
    if (!fresh) it->second += "," + Trimmed(v);
  }
  for (const auto& [name, v] : own) s += name + ":" + v + "\n";
  return s + resource;
}

std::optional<int64_t> SecondsFromNow(const std::string& httpDate) {
  struct tm tm {};
  const char* end = strptime(httpDate.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Text left over after GMT makes the date invalid, as does a numeric zone such as +0000.
  if (!end || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC, where mktime would apply the machine's time zone. The result
  // is positive for a date in the future.
  const int64_t when = timegm(&tm);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return when - now;
}

std::optional<Target> Admit(const httplib::Request& req, httplib::Response& res, Faults& faults, const Store& store,
                            const std::optional<Refusal>& refused, const Refusal& noSuchBucket,
                            const std::function<void(httplib::Response&, const Refusal&)>& fail) {
  if (refused) {
    fail(res, *refused);
    return std::nullopt;
  }
  // Taken only after the signature has passed, so a refused request does not use up a fault; a
  // request for a missing bucket does.
  if (auto fault = faults.Take(req.method, req.target)) {
    fail(res, Refusal{fault->status, fault->code, fault->message});
    return std::nullopt;
  }
  Target t = TargetOf(req);
  if (t.bucket.empty() || !store.HasBucket(t.bucket)) {
    fail(res, noSuchBucket);
    return std::nullopt;
  }
  return t;
}

std::string ETagOf(const Object& object) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(object.data.data(), object.data.size(), md, &n, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  // The 16 bytes of the MD5 give 32 hex digits, 34 characters with the quotes, which belong to the
  // tag.
  std::string etag = "\"";
  for (unsigned int i = 0; i < n; ++i) {
    etag += kHex[md[i] >> 4];
    etag += kHex[md[i] & 15];
  }
  return etag + "\"";
}

std::optional<Refusal> Preconditions(const httplib::Request& req, const Object& object) {
  // Points into the request's headers, or is null when the field is absent, so that an absent
  // field differs from an empty one.
  auto field = [&](const char* name) {
    auto it = req.headers.find(name);  // httplib's header map ignores letter case
    return it == req.headers.end() ? nullptr : &it->second;
  };
  const auto modified = std::chrono::system_clock::from_time_t(static_cast<time_t>(object.mtime));
  if (testing_vabo::PreconditionsHold(field("If-Match"), field("If-Unmodified-Since"), ETagOf(object), modified)) {
    return std::nullopt;
  }
  return Refusal{412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold."};
}

void AnswerObject(const httplib::Request&, const Object& object, httplib::Response& res) {
  for (const auto& [k, v] : object.headers) res.set_header(k, v);
  time_t t = static_cast<time_t>(object.mtime);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char date[64];
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  res.set_header("Last-Modified", date);
  res.set_header("ETag", ETagOf(object));
  res.set_header("Accept-Ranges", "bytes");
  // set_content sets the Content-Type itself, so the object's own type has to be handed to it; the
  // default serves objects that have none.
  std::string type = "application/octet-stream";
  for (const auto& [k, v] : object.headers) {
    if (Lowered(k) == "content-type") type = v;
  }
  // The server cuts the body to a requested range itself (206 and Content-Range, or 416), and
  // sends none to a HEAD.
  res.set_content(object.data, type.c_str());
}

HttpPeer::HttpPeer(Handler handler) : handler_(std::move(handler)), server_(std::make_unique<httplib::Server>()) {
  server_->set_socket_options([](socket_t sock) {
    // Without SO_REUSEPORT a taken port fails to bind instead of being shared silently.
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Accepted connections inherit it: an answer's header and body go out at once instead of
    // waiting 40 ms for the client's delayed ACK on every kept-alive request.
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    ++requests_;
    handler_(req, res);
    // The library cuts the body of any answer to a requested range, a refusal's document too; the
    // services send a refusal whole. The request is the library's own object, not a constant.
    if (res.status >= 300) const_cast<httplib::Request&>(req).ranges.clear();
  };
  // httplib sends HEAD requests to the Get handlers too, so HEAD needs no registration of its own.
  server_->Get(".*", serve);
  server_->Put(".*", serve);
  server_->Post(".*", serve);
  server_->Delete(".*", serve);
  server_->Patch(".*", serve);
  server_->Options(".*", serve);
  // Binding before the thread starts makes the port known here; the wait below then lets the
  // constructor return only once the server is running.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

HttpPeer::~HttpPeer() { Stop(); }

// The serving thread uses handler_ and requests_ through this, so it must be joined before the
// members go. After a first call the thread is no longer joinable, so the destructor may call this
// again.
void HttpPeer::Stop() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace testing_bucketpeer
