// Test support of the S3-interface members: s3rver on a loopback port, a client that seeds its
// buckets, and a transport that sends a member's requests there (whatever host they name)
// while recording each one. Test-only; not part of any library.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sources/s3/s3client.h"
#include "sources/s3/s3rver_peer_testing.h"
#include "worker/pkg/transfer/s3/member.h"
#include "worker/pkg/transfer/transfertest/contract_testing.h"

namespace worker::transfer::s3::testpeer {

namespace s3c = sources::s3;

// Records method, URL and headers of every request before handing it on.
class Recorder final : public fennic::Transport {
 public:
  struct Sent {
    std::string method, url;
    fennic::Headers headers;
  };
  explicit Recorder(fennic::TransportPtr inner) : inner_(std::move(inner)) {}
  cx_common::Result<fennic::Response> Send(fennic::Request req) override {
    {
      std::lock_guard lock(mu_);
      sent_.push_back({req.method, req.url, req.headers});
    }
    return inner_->Send(std::move(req));
  }
  std::vector<Sent> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(sent_, {});
  }
  int Count(const std::string& method) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& s : sent_) n += s.method == method ? 1 : 0;
    return n;
  }

 private:
  fennic::TransportPtr inner_;
  std::mutex mu_;
  std::vector<Sent> sent_;
};

struct S3rverFixture {
  s3c::testpeer::S3rver server;
  std::shared_ptr<Recorder> wire;
  std::unique_ptr<s3c::Client> seed;

  S3rverFixture() {
    if (!server.error().empty()) return;
    wire = std::make_shared<Recorder>(std::make_shared<s3c::testpeer::LoopbackTransport>(server.port()));
    s3c::Config c;
    c.credentials = {s3c::testpeer::kS3rverKey, s3c::testpeer::kS3rverSecret, ""};
    c.endpoint = server.hostPort();
    c.tls = false;
    c.pathStyle = true;
    seed = std::make_unique<s3c::Client>(std::move(c));
  }
  bool ok() const { return server.error().empty(); }

  void Bucket(const std::string& b) { ASSERT_TRUE(seed->CreateBucket(cx_common::Background(), b)) << b; }
  void Put(const std::string& b, const std::string& key, std::string data, fennic::Headers h = {}) {
    auto st = seed->PutObject(cx_common::Background(), b, key, std::move(data), std::move(h));
    ASSERT_TRUE(st) << key << ": " << st.error().Text();
  }

  // A member's options: its requests recorded and sent to the server.
  Options MemberOptions() const {
    Options o;
    o.settings.DownloadPartTimeout = 30;
    o.counter = [](const cx_common::ContextPtr&, const TaskChunkNode& tn, fennic::BodyReaderPtr body) {
      return transfertest::CountInto(tn.StatisticBytes, std::move(body));
    };
    o.transport = wire;
    return o;
  }
};

inline Task TaskOf(const std::string& bucket, const std::string& key, int64_t size = 0) {
  Task t;
  t.TaskId = "job-1";
  t.SrcBucket = bucket;
  t.FilePath = key;
  t.Size = size;
  return t;
}

}  // namespace worker::transfer::s3::testpeer
