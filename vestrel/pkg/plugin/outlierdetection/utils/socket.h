// The small POSIX socket layer of the tcp and udp probes: dial with a time-out, and writes and
// reads bounded by a deadline (poll), so that no probe waits longer than its settings allow.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "framework/cx_common/error.h"

namespace vestrel::plugin::outlierdetection::utils {

using Deadline = std::chrono::steady_clock::time_point;

// One connected socket, closed with the object.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  int fd() const { return fd_; }

  // Sends all of `data` before `deadline`.
  cx_common::Status WriteAll(std::string_view data, Deadline deadline) const;
  // Reads what arrives first (at most `buf.size()` bytes) before `deadline`; 0 at the end of the
  // stream. On a datagram socket, one datagram, cut to `buf.size()`.
  cx_common::Result<size_t> ReadSome(std::span<char> buf, Deadline deadline) const;

 private:
  int fd_ = -1;
};

// A TCP connection to host:port, trying each address the host resolves to within `timeout` each.
cx_common::Result<Socket> DialTCP(const std::string& host, uint32_t port, std::chrono::nanoseconds timeout);
// A UDP socket with host:port as its fixed peer.
cx_common::Result<Socket> DialUDP(const std::string& host, uint32_t port);

}  // namespace vestrel::plugin::outlierdetection::utils
