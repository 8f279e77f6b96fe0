// A transport for tests whose clients build their own URLs from names that do not resolve
// ("https://<bucket>.<endpoint>", a region's bucket host): every request goes to one loopback
// peer instead, with its path, query and headers as the client made them. The URL's host name
// becomes the Host header unless the client set one, so a peer that takes the bucket from the
// Host header, and a signature that covers it, see what the real service would.
#pragma once

#include <string>
#include <utility>

#include "framework/fennic/curl_transport.h"
#include "framework/fennic/transport.h"

namespace testing_support {

class ToPeer final : public fennic::Transport {
 public:
  // `endpoint`: "http://127.0.0.1:<port>".
  explicit ToPeer(std::string endpoint) : endpoint_(std::move(endpoint)), inner_(fennic::NewCurlTransport()) {}

  cx_common::Result<fennic::Response> Send(fennic::Request req) override {
    auto parts = fennic::ParseUrl(req.url);
    if (!parts) return cx_common::Fail(parts.error());
    const size_t pathAt = req.url.find('/', req.url.find("://") + 3);
    if (req.headers.Get("Host").empty()) req.headers.Set("Host", parts->host);
    req.url = endpoint_ + (pathAt == std::string::npos ? "/" : req.url.substr(pathAt));
    return inner_->Send(std::move(req));
  }

 private:
  std::string endpoint_;
  fennic::TransportPtr inner_;
};

}  // namespace testing_support
