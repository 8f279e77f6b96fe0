// Loopback peers for the client tests: a cpp-httplib server on 127.0.0.1 with a port chosen
// at run time, and a raw TCP listener whose behaviour a test scripts byte by byte (stalls,
// silence, counting connections). Test-only; not part of the package's library.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "testing/support/httplib_server.h"

namespace fennic::testpeer {

// Loopback tests must not be sent through a proxy from the environment (which would carry them
// off the machine): the variables are cleared once when a test program that uses these peers
// starts.
inline const bool kProxyVariablesCleared = [] {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    unsetenv(name);
  }
  return true;
}();

// Runs `server` on 127.0.0.1 with a port picked by the system until destroyed, through the shared
// loopback server set-up (no port reuse: a taken port fails to bind instead of being shared).
template <typename Server>
class Running {
 public:
  explicit Running(std::unique_ptr<Server> s) : server_(s.get()) {
    loop_.Use(std::move(s));
    loop_.Start();
  }
  ~Running() { loop_.Stop(); }
  int port() const { return loop_.port; }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
  Server& server() { return *server_; }

 private:
  Server* server_;
  testing_support::LoopbackHttpServer loop_;
};

// A listening socket on 127.0.0.1; `serve` (when given) runs once on its own thread with the
// first accepted connection.
class RawListener {
 public:
  explicit RawListener(std::function<void(int fd, RawListener& self)> serve = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (serve) {
      thread_ = std::thread([this, serve] {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        serve(c, *this);
        close(c);
      });
    }
  }
  ~RawListener() {
    Release();
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // True when a connection is waiting to be accepted (polls without waiting).
  bool HasPendingConnection() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

  // A script's stall point: blocks the serving thread until the test releases it.
  void Hold() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Signalled by the script (for example once the request is read).
  void Signal() {
    std::lock_guard lock(mu_);
    signalled_ = true;
    cv_.notify_all();
  }
  void WaitSignal() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return signalled_; });
  }

  // Reads until the end of the request head.
  static std::string ReadHead(int fd) {
    std::string in;
    char buf[1024];
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    return in;
  }
  static void WriteAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = write(fd, s.data() + off, s.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  bool signalled_ = false;
};

}  // namespace fennic::testpeer
