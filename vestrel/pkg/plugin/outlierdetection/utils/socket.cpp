/*
 * Opens TCP and UDP sockets to a host and port and moves bytes over them within a deadline.
 * DialTCP and DialUDP hand DialEach a connect step; it resolves the host, makes a socket for each
 * address in turn and returns the first that connects. The sockets are non-blocking, so WriteAll,
 * ReadSome and the TCP connect do their waiting in Wait. A time-out comes back as kDeadline, a
 * failed system call or lookup as kUnavailable.
 */
#include "vestrel/pkg/plugin/outlierdetection/utils/socket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "framework/cx_common/clock.h"

namespace vestrel::plugin::outlierdetection::utils {

namespace {

// Takes the error number as an argument, so the caller's errno is read before the string work here
// can change it.
cx_common::Error Errno(std::string_view what, int err) {
  return cx_common::Error(cx_common::ErrorKind::kUnavailable, std::string(what) + ": " + std::strerror(err));
}

cx_common::Error Timeout(std::string_view what) {
  return cx_common::Error(cx_common::ErrorKind::kDeadline, std::string(what) + ": i/o timeout");
}

// Rounds down to whole milliseconds, so 0.9 ms left gives 0 and poll only checks without waiting.
// A passed deadline gives 0 too, because poll takes a negative time-out as "wait forever". The
// upper limit keeps the value within int.
int RemainingMillis(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - cx_common::SystemClock()->Now());
  if (left.count() <= 0) return 0;
  return left.count() > 600000 ? 600000 : static_cast<int>(left.count());
}

// Waits for `events` on `fd` until `deadline`; false on a time-out.
cx_common::Result<bool> Wait(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, RemainingMillis(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    // A signal only restarts the loop, and the time left is worked out again, so interruptions do
    // not extend the wait.
    if (errno != EINTR) return cx_common::Fail(Errno("poll", errno));
  }
}

struct AddrInfoFree {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};

cx_common::Result<std::unique_ptr<addrinfo, AddrInfoFree>> Resolve(const std::string& host, uint32_t port, int socktype) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list the same address once for each type.
  hints.ai_socktype = socktype;
  addrinfo* out = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &out); rc != 0) {
    return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "lookup " + host + ": " + ::gai_strerror(rc));
  }
  return std::unique_ptr<addrinfo, AddrInfoFree>(out);
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before the new one is taken. Without the self check,
    // assigning a socket to itself would close it and lose it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

// One send may take only part of the data, so the loop drops what was sent and waits again under
// the same deadline. On an error some bytes may already be out. Empty data succeeds without
// touching the socket.
cx_common::Status Socket::WriteAll(std::string_view data, Deadline deadline) const {
  while (!data.empty()) {
    auto ready = Wait(fd_, POLLOUT, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return cx_common::Fail(Timeout("write"));
    // MSG_NOSIGNAL makes a closed peer an EPIPE error here instead of a SIGPIPE, which by default
    // ends the process.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return cx_common::Fail(Errno("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return cx_common::Ok();
}

cx_common::Result<size_t> Socket::ReadSome(std::span<char> buf, Deadline deadline) const {
  for (;;) {
    auto ready = Wait(fd_, POLLIN, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return cx_common::Fail(Timeout("read"));
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    // Poll can report a socket ready and recv still find nothing; going back to Wait keeps the
    // deadline in force.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return cx_common::Fail(Errno("read", errno));
  }
}

namespace {

// Tries each address `host` resolves to with `connect` (a connected socket, or why not) until one
// connects; the last failure when none does.
template <typename Connect>
cx_common::Result<Socket> DialEach(const std::string& host, uint32_t port, int socktype, Connect connect) {
  auto addrs = Resolve(host, port, socktype);
  if (!addrs) return std::unexpected(addrs.error());
  cx_common::Error last(cx_common::ErrorKind::kUnavailable, "dial " + host + ": no address");
  for (addrinfo* a = addrs->get(); a; a = a->ai_next) {
    Socket s(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (s.fd() < 0) {
      last = Errno("socket", errno);
      continue;
    }
    // A failed socket closes as `s` leaves scope, before the next address is tried.
    if (auto err = connect(s, *a); err) {
      last = *err;
      continue;
    }
    return s;
  }
  return cx_common::Fail(last);
}

}  // namespace

cx_common::Result<Socket> DialTCP(const std::string& host, uint32_t port, std::chrono::nanoseconds timeout) {
  return DialEach(host, port, SOCK_STREAM, [timeout](const Socket& s, const addrinfo& a) -> std::optional<cx_common::Error> {
    // Taken anew for each address: with 100 ms and three silent addresses the connects can take
    // 300 ms together.
    const Deadline deadline = cx_common::SystemClock()->Now() + timeout;
    if (::connect(s.fd(), a.ai_addr, a.ai_addrlen) == 0) return std::nullopt;
    if (errno != EINPROGRESS) return Errno("connect", errno);
    auto ready = Wait(s.fd(), POLLOUT, deadline);
    if (!ready) return ready.error();
    if (!*ready) return Timeout("connect");
    // Writable only means that the connect has ended, not that it worked; SO_ERROR holds its
    // outcome, 0 when connected.
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Errno("connect", err);
    return std::nullopt;
  });
}

cx_common::Result<Socket> DialUDP(const std::string& host, uint32_t port) {
  return DialEach(host, port, SOCK_DGRAM, [](const Socket& s, const addrinfo& a) -> std::optional<cx_common::Error> {
    // Connecting a datagram socket only records the peer and sends nothing, so success does not
    // show that anyone listens there.
    if (::connect(s.fd(), a.ai_addr, a.ai_addrlen) == 0) return std::nullopt;
    return Errno("connect", errno);
  });
}

}  // namespace vestrel::plugin::outlierdetection::utils
