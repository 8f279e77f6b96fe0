// A transport for tests and benchmarks that sends every request to one loopback server whatever
// host its URL names, so that a client built for real endpoint names (a bucket host, a custom
// domain) can be driven against a stand-in. The Host header the client (or its signer) set stays
// as it was, so the server still sees the name the request was meant for. Every request is
// recorded (method, path with query, headers) for the test to look at.
//
// Safe for concurrent use.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/fennic/transport.h"

namespace testing_support {

class RedirectTransport final : public fennic::Transport {
 public:
  struct Sent {
    std::string method;
    std::string target;  // path and query as sent
    fennic::Headers headers;
  };

  // `endpoint` is "http://host:port"; `inner` carries the requests.
  RedirectTransport(std::string endpoint, fennic::TransportPtr inner)
      : endpoint_(std::move(endpoint)), inner_(std::move(inner)) {}

  cx_common::Result<fennic::Response> Send(fennic::Request req) override {
    const size_t scheme = req.url.find("://");
    const size_t path = req.url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    std::string target = path == std::string::npos ? "/" : req.url.substr(path);
    {
      std::lock_guard lock(mu_);
      sent_.push_back({req.method, target, req.headers});
    }
    req.url = endpoint_ + target;
    return inner_->Send(std::move(req));
  }

  // The requests recorded since the last Take.
  std::vector<Sent> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(sent_, {});
  }

 private:
  const std::string endpoint_;
  const fennic::TransportPtr inner_;
  std::mutex mu_;
  std::vector<Sent> sent_;
};

}  // namespace testing_support
