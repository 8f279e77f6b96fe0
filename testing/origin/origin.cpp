/*
 * Serves stored objects over HTTP and misbehaves as a test has scripted. Handle counts down the
 * hooks a request matches, lets Answer fill the response and then runs the hooks that came due.
 * Answer records the request and copies the objects and scripts it needs in one locked step, then
 * decides in a fixed order: check, stall, redirect, status, method, missing object, precondition,
 * range, cut. Hooks and the check run without the mutex, so they may call the setters.
 */
#include "testing/origin/origin.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "testing/vabo/wire.h"

namespace testing_origin {
namespace {

namespace http = testing_vabo::http;

// Accepts digits only, to the end of the text: "12" gives 12, while "", "+5", "-1", "12x" and a
// value beyond 64 bits give nothing.
std::optional<uint64_t> Number(std::string_view t) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// "bytes=a-b" within a body of `size` bytes; the last offset is clipped to the body.
std::optional<std::pair<uint64_t, uint64_t>> ParseRange(std::string_view v, uint64_t size) {
  if (!v.starts_with("bytes=")) return std::nullopt;
  v.remove_prefix(6);
  const size_t dash = v.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto a = Number(v.substr(0, dash));
  auto b = Number(v.substr(dash + 1));
  // With size 10, "bytes=2-5" gives 2 to 5 and "bytes=8-20" gives 8 to 9, while "bytes=10-12",
  // "bytes=5-" and "bytes=-3" give nothing, which the caller answers with 416. An empty body fails
  // at *a >= size, so size - 1 cannot wrap around.
  if (!a || !b || *b < *a || *a >= size) return std::nullopt;
  return std::pair{*a, std::min(*b, size - 1)};
}

}  // namespace

cx_common::Result<std::unique_ptr<Origin>> Origin::Start(std::string host) {
  std::unique_ptr<Origin> o(new Origin());
  // Copied before `host` is moved from below.
  o->host_ = host;
  http::ServerOptions opt;
  opt.host = std::move(host);
  // The handler keeps this pointer, which stays valid because the Origin lives on the heap and its
  // destructor stops the server first.
  Origin* raw = o.get();
  auto s = http::Server::Start(opt, [raw](const http::Request& req, http::Body& body, http::Response& res) {
    raw->Handle(req, body, res);
  });
  if (!s) return cx_common::Fail(s.error());
  o->server_ = std::move(*s);
  return o;
}

Origin::~Origin() {
  // server_ is null when Start failed and the half-made Origin is dropped.
  if (server_) server_->Stop();
}

int Origin::Port() const { return server_->Port(); }
std::string Origin::HostPort() const { return host_ + ":" + std::to_string(Port()); }

void Origin::Put(const std::string& path, Object object) {
  std::lock_guard lock(mu_);
  objects_[path] = std::move(object);
}

void Origin::Redirect(const std::string& path, std::string location) {
  std::lock_guard lock(mu_);
  if (location.empty()) {
    redirects_.erase(path);
  } else {
    redirects_[path] = std::move(location);
  }
}

void Origin::AnswerStatus(const std::string& path, int status) {
  std::lock_guard lock(mu_);
  if (status == 0) {
    status_.erase(path);
  } else {
    status_[path] = status;
  }
}

// Replaces what is left of an earlier setting and does not add to it; CutGets and
// MisstateRangeTotal work the same way.
void Origin::StallGets(int n, std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  stallCount_ = n;
  stall_ = d;
}

void Origin::IgnoreRange(bool on) {
  std::lock_guard lock(mu_);
  ignoreRange_ = on;
}

void Origin::AnnounceNoLength(bool on) {
  std::lock_guard lock(mu_);
  noLength_ = on;
}

void Origin::CutGets(int n, uint64_t bytes) {
  std::lock_guard lock(mu_);
  cutCount_ = n;
  cutAfter_ = bytes;
}

void Origin::MisstateRangeTotal(int n, uint64_t total) {
  std::lock_guard lock(mu_);
  totalCount_ = n;
  total_ = total;
}

void Origin::OnRequest(std::string method, std::string path, int nth, std::function<void()> hook) {
  std::lock_guard lock(mu_);
  // Raised to at least 1 because Handle decrements before comparing with 0: a count starting at 0
  // would go to -1 and the hook would not fire.
  hooks_.push_back(Hook{std::move(method), std::move(path), std::max(nth, 1), std::move(hook)});
}

void Origin::SetCheck(std::function<int(const std::string&)> check) {
  std::lock_guard lock(mu_);
  check_ = std::move(check);
}

std::vector<Seen> Origin::Take() {
  std::lock_guard lock(mu_);
  // Hands over the records and leaves the list empty, so the next Take starts with the requests
  // after this one.
  return std::exchange(seen_, {});
}

void Origin::Handle(const http::Request& req, http::Body& body, http::Response& res) {
  // Objects, scripts and hooks are looked up by the decoded path without its query: "/a%20b?x=1"
  // is found as "/a b".
  const std::string path =
      testing_vabo::PercentDecode(std::string_view(req.target).substr(0, req.target.find('?')), false);
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mu_);
    for (auto it = hooks_.begin(); it != hooks_.end();) {
      // The decrement stands last so that only matching requests count. With nth = 2 the first
      // match leaves 1, and the second reaches 0, takes the hook out and marks it due. An empty
      // method matches any.
      if ((it->method.empty() || it->method == req.method) && it->path == path && --it->left == 0) {
        due.push_back(std::move(it->run));
        it = hooks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  Answer(req, body, res, path);
  // The response already holds its own copy of the data, so a hook that replaces the object
  // affects later requests only.
  for (const auto& run : due) run();
}

void Origin::Answer(const http::Request& req, http::Body& body, http::Response& res, const std::string& path) {
  std::string ignored;
  (void)body.ReadAll(&ignored, 1 << 20);
  Seen seen;
  seen.method = req.method;
  seen.target = req.target;
  seen.path = path;
  for (const auto& [k, v] : req.headers) {
    if (strcasecmp(k.c_str(), "Range") == 0) {
      // The first value is kept but every field is counted, so a test can tell a repeated header
      // from a single one.
      if (seen.rangeFields++ == 0) seen.range = v;
    } else if (strcasecmp(k.c_str(), "Accept-Encoding") == 0) {
      if (seen.encodingFields++ == 0) seen.acceptEncoding = v;
    }
  }
  std::optional<Object> obj;
  int status = 0;
  std::string redirect;
  std::chrono::milliseconds stall{0};
  bool ignoreRange = false, noLength = false;
  std::function<int(const std::string&)> check;
  {
    std::lock_guard lock(mu_);
    seen_.push_back(seen);
    // A copy, so a Put during the stall below does not change this answer.
    if (auto it = objects_.find(seen.path); it != objects_.end()) obj = it->second;
    if (auto it = status_.find(seen.path); it != status_.end()) status = it->second;
    if (auto it = redirects_.find(seen.path); it != redirects_.end()) redirect = it->second;
    // Used up on arrival, even if the check then refuses the request before the sleep.
    if (req.method == "GET" && stallCount_ > 0) {
      --stallCount_;
      stall = stall_;
    }
    ignoreRange = ignoreRange_;
    noLength = noLength_;
    check = check_;
  }
  if (check) {
    // Gets the target as sent, query included. 0 lets the request through; any other value becomes
    // the status.
    if (int s = check(req.target); s != 0) {
      res.status = s;
      res.SetBody("refused\n", "text/plain");
      return;
    }
  }
  // Sleeps without the lock, so other requests are still served meanwhile.
  if (stall.count() > 0) std::this_thread::sleep_for(stall);
  if (!redirect.empty()) {
    res.status = 302;
    res.Set("Location", redirect);
    res.SetBody("moved\n", "text/plain");
    return;
  }
  if (status != 0) {
    res.status = status;
    // Gives a scripted 3xx a target to follow, on this same server.
    if (status / 100 == 3) res.Set("Location", "http://" + HostPort() + "/elsewhere");
    res.SetBody("status " + std::to_string(status) + "\n", "text/plain");
    return;
  }
  if (req.method != "GET" && req.method != "HEAD") {
    res.status = 405;
    return;
  }
  if (!obj) {
    res.status = 404;
    res.SetBody("not found\n", "text/plain");
    return;
  }
  {
    const std::string* etag = http::FindField(obj->headers, "ETag");
    std::optional<std::chrono::system_clock::time_point> modified;
    // A Last-Modified that does not parse is treated as absent.
    if (const std::string* lm = http::FindField(obj->headers, "Last-Modified")) {
      std::chrono::system_clock::time_point t;
      if (testing_vabo::ParseHttpDate(*lm, &t)) modified = t;
    }
    if (!testing_vabo::PreconditionsHold(req.Find("If-Match"), req.Find("If-Unmodified-Since"), etag ? *etag : "",
                                         modified)) {
      res.status = 412;
      res.SetBody("precondition failed\n", "text/plain");
      return;
    }
  }
  for (const auto& [k, v] : obj->headers) res.Set(k, v);
  res.Set("Accept-Ranges", "bytes");
  res.no_length = noLength;
  const std::string range = req.Get("Range");
  // HEAD falls to the other branch and reports the whole object, whatever its Range.
  if (!range.empty() && !ignoreRange && req.method == "GET") {
    auto r = ParseRange(range, obj->body.size());
    if (!r) {
      res.status = 416;
      res.Set("Content-Range", "bytes */" + std::to_string(obj->body.size()));
      return;
    }
    res.status = 206;
    uint64_t total = obj->body.size();
    {
      std::lock_guard lock(mu_);
      // Only a satisfiable range gets here, so a 416 or a full answer uses up no misstatement.
      // Just the total is changed: bytes 0-3 of a 10-byte object with total 99 go out as "bytes
      // 0-3/99" with the right 4 bytes.
      if (totalCount_ > 0) {
        --totalCount_;
        total = total_;
      }
    }
    res.Set("Content-Range",
            "bytes " + std::to_string(r->first) + "-" + std::to_string(r->second) + "/" + std::to_string(total));
    // Both offsets are inclusive, hence the + 1: 2 to 5 is 4 bytes.
    res.body = obj->body.substr(r->first, r->second - r->first + 1);
  } else {
    res.status = 200;
    res.body = obj->body;
    if (req.method == "HEAD") {
      res.length_only = true;
      return;
    }
  }
  std::optional<uint64_t> cut;
  {
    std::lock_guard lock(mu_);
    // Unlike a stall, a cut is used up only by a GET that has reached a 200 or 206.
    if (req.method == "GET" && cutCount_ > 0) {
      --cutCount_;
      cut = cutAfter_;
    }
  }
  if (!cut) return;
  // The full length is announced; the connection is cut after the first bytes.
  auto data = std::make_shared<const std::string>(std::move(res.body));
  res.body.clear();
  res.length = data->size();
  // The lambda shares ownership of the data because it runs after this function has returned. With
  // 4 bytes and a cut after 1, a length of 4 is set and 1 byte written; a cut beyond the end
  // writes everything and still returns false.
  res.provider = [data, n = std::min<uint64_t>(*cut, data->size())](uint64_t, uint64_t, const http::WriteFn& write) {
    if (n > 0) (void)write(data->data(), n);
    return false;
  };
}

}  // namespace testing_origin
