// A loopback HTTP peer that answers every request with one fault, for tests of retry rules that
// count what reaches the wire: a status of the test's choice (503, a redirect, ...), or a reset
// of the connection once the request is in. Each connection carries one request and is closed
// afterwards. Header-only test support; not copyable.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace testing_support {

class FaultPeer {
 public:
  // `answer` is the whole response to write ("HTTP/1.1 503 ...\r\n...\r\n\r\n"); empty: reset
  // the connection instead.
  explicit FaultPeer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FaultPeer() {
    stop_.store(true);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  FaultPeer(const FaultPeer&) = delete;
  FaultPeer& operator=(const FaultPeer&) = delete;

  static std::string Status(int code, const std::string& reason, const std::string& extraHeaders = "") {
    return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n" + extraHeaders +
           "Content-Length: 0\r\nConnection: close\r\n\r\n";
  }

  int port() const { return port_; }  // 0 when the system refused the socket
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // Requests received whole so far.
  int requests() const { return requests_.load(); }

 private:
  void Serve() {
    while (!stop_.load()) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      if (in.find("\r\n\r\n") != std::string::npos) requests_.fetch_add(1);
      if (answer_.empty()) {
        linger l{1, 0};  // close with a reset instead of an orderly end
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      } else {
        (void)::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);  // a peer gone early is a test's own finding
      }
      ::close(c);
    }
  }

  const std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace testing_support
