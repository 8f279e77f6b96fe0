// A real S3 server for the tests: the npm package s3rver (installed by scripts/peers.sh under
// tools/peers), started on 127.0.0.1 with a port the system picks, in a fresh data directory,
// and stopped when the object goes. Test-only; not part of any library.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace lister::lister::s3client::testpeer {

// The keys that s3rver accepts.
inline constexpr const char* kS3rverKey = "S3RVER";
inline constexpr const char* kS3rverSecret = "S3RVER";

class S3rver {
 public:
  S3rver() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(name);
    }
    const std::string script = std::string(CX_PEERS_DIR) + "/node_modules/s3rver/bin/s3rver.js";
    if (!std::filesystem::exists(script)) {
      error_ = "s3rver is not installed at " + script + ": run scripts/peers.sh";
      return;
    }
    char tmpl[] = "/tmp/s3rver-test-XXXXXX";
    if (!mkdtemp(tmpl)) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    int fds[2];
    if (pipe(fds) != 0) {
      error_ = "pipe failed";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      execlp("node", "node", script.c_str(), "-d", dir_.c_str(), "-a", "127.0.0.1", "-p", "0", "-s",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    // The server prints "S3rver listening on 127.0.0.1:<port>" once it accepts connections.
    out_ = fdopen(fds[0], "r");
    FILE* out = out_;
    char line[512];
    while (out && fgets(line, sizeof line, out)) {
      std::string s(line);
      size_t at = s.find("listening on ");
      if (at == std::string::npos) continue;
      size_t colon = s.rfind(':');
      port_ = std::atoi(s.c_str() + colon + 1);
      break;
    }
    // The pipe stays open until the end: a write to a closed pipe would end the server.
    if (port_ <= 0) error_ = "s3rver did not start";
  }
  ~S3rver() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (out_) fclose(out_);
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  S3rver(const S3rver&) = delete;
  S3rver& operator=(const S3rver&) = delete;

  // Empty when the server runs.
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int port_ = 0;
  std::string dir_;
  std::string error_;
};

}  // namespace lister::lister::s3client::testpeer

#include "framework/fennic/curl_transport.h"

namespace lister::lister::s3client::testpeer {

// Sends every request to 127.0.0.1:<port> whatever host its URL names, with that host in the
// Host header: virtual-host names reach a loopback server without any name resolution.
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

 private:
  const int port_;
  fennic::TransportPtr inner_;
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

}  // namespace lister::lister::s3client::testpeer
