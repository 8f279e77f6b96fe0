// Test scaffolding of the object and multipart operations: the in-process stand-in on a loopback
// port, a client signing for it, and a transport under the signer that records what goes out.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "framework/fennic/curl_transport.h"
#include "testing/vabo/standin.h"
#include "trelkit/auth.h"
#include "trelkit/client.h"

namespace trelkit::testutil {

inline constexpr char kKeyId[] = "AKIDopstest";
inline constexpr char kSecret[] = "ops-secret-key";
inline constexpr char kBucket[] = "ops-1250000000";

struct Sent {
  std::string method, url;
  fennic::Headers headers;
  bool has_body = false;
  std::optional<uint64_t> body_length;
  std::string body;  // POST documents only
};

class Recorder final : public fennic::Transport {
 public:
  explicit Recorder(fennic::TransportPtr inner) : inner_(std::move(inner)) {}
  cx_common::Result<fennic::Response> Send(fennic::Request req) override {
    Sent s{req.method, req.url, req.headers, req.body != nullptr, req.body ? req.body->Length() : std::nullopt, {}};
    if (req.body && req.method == "POST") {
      if (auto all = fennic::ReadAll(*req.body)) s.body = *all;
      if (auto st = req.body->Rewind(); !st) return cx_common::Fail(st.error());
    }
    {
      std::lock_guard lock(mu_);
      sent_.push_back(std::move(s));
    }
    return inner_->Send(std::move(req));
  }
  std::vector<Sent> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(sent_, {});
  }

 private:
  fennic::TransportPtr inner_;
  std::mutex mu_;
  std::vector<Sent> sent_;
};

// `n` bytes of a pseudo-random pattern that differs by seed: file and object contents.
inline std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  // Through the buffer itself: the sanitized builds are unoptimised, and a call per byte of
  // operator[] made this the test programs' hottest loop.
  char* out = s.data();
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<char>(x >> 23);
  }
  return s;
}

// The whole file ("" when it cannot be read).
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The names in a directory, without "." and "..".
inline std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") out.insert(n);
  }
  ::closedir(d);
  return out;
}

// Members are destroyed client first, server last.
struct Ops {
  std::unique_ptr<::testing_vabo::Server> server;
  std::shared_ptr<Recorder> rec;
  ClientPtr client;

  // A second client of the same server signing with other credentials.
  ClientPtr ClientWith(const std::string& id, const std::string& secret) const {
    BaseURL u;
    u.BucketURL = *Url::Parse(server->Endpoint());
    HttpClient h;
    h.Transport = std::make_shared<AuthorizationTransport>(id, secret, "", rec);
    return NewClient(u, h);
  }
};

// Faults of the stand-in (built field by field: designated initializers of these records warn).
inline ::testing_vabo::FaultSpec StatusFault(std::string method, int times, int status) {
  ::testing_vabo::FaultSpec f;
  f.method = std::move(method);
  f.times = times;
  f.status = status;
  return f;
}
inline ::testing_vabo::FaultSpec CrcFault(std::string method) {
  ::testing_vabo::FaultSpec f;
  f.method = std::move(method);
  f.bad_crc = true;
  return f;
}
inline ::testing_vabo::FaultSpec BodyFault(std::string method, std::string path, std::string body) {
  ::testing_vabo::FaultSpec f = StatusFault(std::move(method), 1, 200);
  f.path = std::move(path);
  f.body = std::move(body);
  return f;
}

inline Ops StartOps(::testing_vabo::Options o = {}) {
  Ops ops;
  o.credentials = {{kKeyId, kSecret}};
  o.default_bucket = kBucket;
  o.buckets = {kBucket};
  auto s = ::testing_vabo::Server::Start(std::move(o));
  if (!s) return ops;
  ops.server = std::move(*s);
  // A transport of its own: its idle connections close with it, before the server stops (which
  // would otherwise wait for them).
  ops.rec = std::make_shared<Recorder>(fennic::NewCurlTransport());
  ops.client = ops.ClientWith(kKeyId, kSecret);
  return ops;
}

}  // namespace trelkit::testutil
