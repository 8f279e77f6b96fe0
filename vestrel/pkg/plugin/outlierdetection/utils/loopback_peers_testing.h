// Loopback peers of the detector tests: a TCP listener and a UDP responder on 127.0.0.1 with a
// port chosen at run time, each answering as the test scripts it and counting what arrived.
// Tests only; they share nothing with the detectors' socket layer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vestrel::plugin::outlierdetection::testsupport {

inline int BoundLoopback(int type, uint16_t* port) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// A port nothing listens on (bound, then closed).
inline uint16_t ClosedPort() {
  uint16_t port = 0;
  int fd = BoundLoopback(SOCK_STREAM, &port);
  ::close(fd);
  return port;
}

// Reads exactly `n` bytes or fewer at the end of the stream.
inline std::string ReadN(int fd, size_t n) {
  std::string out;
  char buf[64];
  while (out.size() < n) {
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

inline void SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Accepts connections until destroyed and hands each to `serve` (connection number from 1).
class TcpPeer {
 public:
  using Serve = std::function<void(int fd, int connection)>;
  explicit TcpPeer(Serve serve) : serve_(std::move(serve)) {
    fd_ = BoundLoopback(SOCK_STREAM, &port_);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { Loop(); });
  }
  ~TcpPeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      const int n = ++connections_;
      serve_(c, n);
      ::close(c);
    }
  }
  Serve serve_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Answers each datagram with what `answer` gives for it (an empty answer: no reply).
class UdpPeer {
 public:
  using Answer = std::function<std::string(const std::string& datagram)>;
  explicit UdpPeer(Answer answer) : answer_(std::move(answer)) {
    fd_ = BoundLoopback(SOCK_DGRAM, &port_);
    thread_ = std::thread([this] { Loop(); });
  }
  ~UdpPeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int datagrams() const { return datagrams_.load(); }
  std::string last() const {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      std::string datagram(buf, static_cast<size_t>(n));
      {
        std::lock_guard lock(mu_);
        last_ = datagram;
      }
      ++datagrams_;
      std::string reply = answer_(datagram);
      if (!reply.empty()) ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  Answer answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> datagrams_{0};
  mutable std::mutex mu_;
  std::string last_;
  std::thread thread_;
};

}  // namespace vestrel::plugin::outlierdetection::testsupport
