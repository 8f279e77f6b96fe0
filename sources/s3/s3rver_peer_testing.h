// A real S3 server for the tests: the npm package s3rver (installed by scripts/peers.sh under
// tools/peers), started on 127.0.0.1 with a port the system picks, in a fresh data directory,
// and stopped when the object goes. Test-only; not part of any library.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/fennic/peer_testing.h"
#include "testing/support/build_paths_testing.h"
#include "testing/support/child_process.h"
#include "testing/support/temp_dir.h"

namespace sources::s3::testpeer {

// The keys that s3rver accepts.
inline constexpr const char* kS3rverKey = "S3RVER";
inline constexpr const char* kS3rverSecret = "S3RVER";

// How long an emulator (a node program that loads its modules first) may take to start: a
// loaded 2-core machine has taken over 30 s.
inline constexpr std::chrono::seconds kStartLimit{120};

class S3rver {
 public:
  S3rver() {
    // Named so that the proxy variables are cleared before the server starts: the test's clients
    // and the server alike must not be sent through a proxy.
    (void)fennic::testpeer::kProxyVariablesCleared;
    const std::string script = std::string(CX_PEERS_DIR) + "/node_modules/s3rver/bin/s3rver.js";
    if (!std::filesystem::exists(script)) {
      error_ = "s3rver is not installed at " + script + ": run scripts/peers.sh";
      return;
    }
    auto child = testing_support::ChildProcess::Start(
        {"node", {script, "-d", dir_.path(), "-a", "127.0.0.1", "-p", "0", "-s"}});
    if (!child) {
      error_ = child.error();
      return;
    }
    child_ = std::move(*child);
    // The server prints "S3rver listening on 127.0.0.1:<port>" once it accepts connections.
    port_ = child_->WaitForPort("listening on 127.0.0.1:", kStartLimit);
    if (port_ <= 0) error_ = "s3rver did not start: " + child_->Output();
  }
  ~S3rver() {
    // Stopped before its data directory goes.
    if (child_) (void)child_->Stop();  // how it ended matters to no test
  }
  S3rver(const S3rver&) = delete;
  S3rver& operator=(const S3rver&) = delete;

  // Empty when the server runs.
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  testing_support::TempDir dir_{"s3rver-test"};
  std::unique_ptr<testing_support::ChildProcess> child_;
  int port_ = 0;
  std::string error_;
};

}  // namespace sources::s3::testpeer

#include "framework/fennic/curl_transport.h"

namespace sources::s3::testpeer {

// Sends every request to 127.0.0.1:<port> over plain HTTP whatever host and scheme its URL names,
// with that host in the Host header: virtual-host and production-style names reach a loopback
// server without any name resolution.
class LoopbackTransport final : public fennic::Transport {
 public:
  explicit LoopbackTransport(int port) : port_(port), inner_(fennic::NewCurlTransport()) {}
  cx_common::Result<fennic::Response> Send(fennic::Request req) override {
    size_t start = req.url.find("://") + 3;
    size_t end = req.url.find_first_of("/?", start);
    std::string authority = req.url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    {
      std::lock_guard lock(mu_);
      seen_.push_back(req.url);
      sent_.push_back({req.method, req.url, req.headers});
    }
    req.headers.Set("Host", authority);
    req.url = "http://127.0.0.1:" + std::to_string(port_) + (end == std::string::npos ? "/" : req.url.substr(end));
    return inner_->Send(std::move(req));
  }
  // The URLs as the client made them.
  std::vector<std::string> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The requests (URL as the client made it, headers as it set them) since the last Take.
  struct Sent {
    std::string method;
    std::string url;
    fennic::Headers headers;
  };
  std::vector<Sent> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(sent_, {});
  }

 private:
  const int port_;
  fennic::TransportPtr inner_;
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
  std::vector<Sent> sent_;
};

}  // namespace sources::s3::testpeer
