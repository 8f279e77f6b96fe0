// Dialling a registry server: the channel options, the blocking dial, the source address of a
// bound connection and the client's own address learnt from the first connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/credentials.h>

#include "framework/cx_common/clock.h"
#include "vestrel/pkg/algorithm/algorithm.h"
#include "vestrel/pkg/model/duration.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/network/logs.h"
#include "vestrel/pkg/plugin/serverconnector/grpc/channel.h"
#include "vestrel/pkg/plugin/serverconnector/grpc/connector_impl.h"

namespace vestrel::plugin::serverconnector::grpc {

namespace logs = network::logs;
using cx_common::ErrorKind;
using cx_common::Fail;

DialTarget parseDialTarget(std::string_view target) {
  const size_t colon = target.find(':');
  const bool hasSlash = target.find(":/") != std::string_view::npos;
  if (colon != std::string_view::npos && !hasSlash && target.substr(0, colon) == "unix") {
    return {"unix", std::string(target.substr(colon + 1))};
  }
  if (hasSlash && target.starts_with("unix://")) {
    // A URL: the path after the host, or the host itself when there is no path.
    std::string_view rest = target.substr(7);
    const size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    return {"unix", std::string(path.empty() ? host : path)};
  }
  return {"tcp", std::string(target)};
}

cx_common::Status GrpcConnection::Close() {
  std::shared_ptr<::grpc::Channel> old;
  {
    std::lock_guard lock(mu_);
    old.swap(channel_);
  }
  return cx_common::Ok();
}

std::shared_ptr<::grpc::Channel> GrpcConnection::Channel() const {
  std::lock_guard lock(mu_);
  return channel_;
}

std::shared_ptr<::grpc::Channel> ChannelOf(const network::Connection& conn) {
  const auto* g = dynamic_cast<const GrpcConnection*>(conn.Conn.get());
  return g != nullptr ? g->Channel() : nullptr;
}

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

cx_common::Error SysError(std::string what) {
  return cx_common::Error(ErrorKind::kUnavailable, fmt::format("{}: {}", what, std::strerror(errno)));
}

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - cx_common::SystemClock()->Now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// A non-blocking connect finished within the deadline.
cx_common::Status ConnectWithin(int fd, const sockaddr* addr, socklen_t len, std::chrono::steady_clock::time_point deadline,
                                const cx_common::ContextPtr& ctx) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return Fail(SysError("fcntl"));
  if (::connect(fd, addr, len) == 0) return cx_common::Ok();
  if (errno != EINPROGRESS) return Fail(SysError("connect"));
  for (;;) {
    if (ctx->Done()) return Fail(ErrorKind::kCancelled, "dial cancelled");
    const int left = RemainingMs(deadline);
    if (left == 0) return Fail(ErrorKind::kDeadline, "connect: deadline exceeded");
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, std::min(left, 50));
    if (n < 0 && errno != EINTR) return Fail(SysError("poll"));
    if (n > 0) break;
  }
  int err = 0;
  socklen_t errLen = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) < 0) return Fail(SysError("getsockopt"));
  if (err != 0) {
    errno = err;
    return Fail(SysError("connect"));
  }
  return cx_common::Ok();
}

// host and port of "host:port" or "[v6]:port".
std::optional<std::pair<std::string, std::string>> SplitHostPort(const std::string& address) {
  if (address.starts_with("[")) {
    const size_t close = address.find("]:");
    if (close == std::string::npos) return std::nullopt;
    return std::pair{address.substr(1, close - 1), address.substr(close + 2)};
  }
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{address.substr(0, colon), address.substr(colon + 1)};
}

// A TCP (or unix) socket connected to the target, bound first to `source` when one is given.
cx_common::Result<Fd> Dial(const DialTarget& target, const std::string& source, std::chrono::steady_clock::time_point deadline,
                           const cx_common::ContextPtr& ctx) {
  if (target.network == "unix") {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (target.address.size() >= sizeof sa.sun_path) return Fail(ErrorKind::kInvalidArgument, "unix socket path too long");
    std::memcpy(sa.sun_path, target.address.data(), target.address.size());
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) return Fail(SysError("socket"));
    if (auto st = ConnectWithin(fd.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa, deadline, ctx); !st) {
      return Fail(st.error());
    }
    return fd;
  }
  auto hp = SplitHostPort(target.address);
  if (!hp) return Fail(ErrorKind::kInvalidArgument, fmt::format("address {} has no port", target.address));
  sockaddr_storage src{};
  socklen_t srcLen = 0;
  int family = AF_UNSPEC;
  if (!source.empty()) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&src);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&src);
    if (::inet_pton(AF_INET, source.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = family = AF_INET;
      srcLen = sizeof *v4;
    } else if (::inet_pton(AF_INET6, source.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = family = AF_INET6;
      srcLen = sizeof *v6;
    }
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &found); rc != 0) {
    return Fail(ErrorKind::kUnavailable, fmt::format("resolve {}: {}", target.address, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
  cx_common::Error last(ErrorKind::kUnavailable, fmt::format("no address for {}", target.address));
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.fd < 0) {
      last = SysError("socket");
      continue;
    }
    if (srcLen != 0 && ::bind(fd.fd, reinterpret_cast<sockaddr*>(&src), srcLen) != 0) {
      last = SysError(fmt::format("bind {}", source));
      continue;
    }
    auto st = ConnectWithin(fd.fd, ai->ai_addr, ai->ai_addrlen, deadline, ctx);
    if (st) return fd;
    last = st.error();
  }
  return Fail(last);
}

// "ip:port" of the socket's local side, IPv6 in brackets.
std::optional<std::pair<std::string, std::string>> LocalAddress(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return std::nullopt;
  char ip[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&sa);
    ::inet_ntop(AF_INET, &v4->sin_addr, ip, sizeof ip);
    return std::pair{std::string(ip), fmt::format("{}:{}", ip, ntohs(v4->sin_port))};
  }
  if (sa.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, ip, sizeof ip);
    return std::pair{std::string(ip), fmt::format("[{}]:{}", ip, ntohs(v6->sin6_port))};
  }
  return std::nullopt;
}

// What the first connection teaches the client: its IP, and its whole local address as the hash
// key that keeps it on one server of a hashed cluster.
void Learn(network::ClientInfo& info, int fd) {
  auto local = LocalAddress(fd);
  if (!local) return;
  logs::Write(logs::Base(), log::InfoLog, "localAddress from connection is {}, IP is {}, hashValue is {}",
              local->second, local->first, algorithm::HashStr(local->first));
  info.SetIP(local->first);
  info.SetHashKey(local->second);
}

bool WaitConnected(const std::shared_ptr<::grpc::Channel>& ch, std::chrono::steady_clock::time_point deadline,
                   const cx_common::ContextPtr& ctx) {
  for (;;) {
    if (ctx->Done()) return false;
    const auto now = cx_common::SystemClock()->Now();
    if (now >= deadline) return false;
    const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50));
    if (ch->WaitForConnected(cx_common::SystemClock()->WallNow() +
                             std::chrono::duration_cast<std::chrono::system_clock::duration>(slice))) {
      return true;
    }
  }
}

cx_common::Result<std::shared_ptr<::grpc::ChannelCredentials>> Credentials(const Connector::Impl& c) {
  if (!c.enableTLS) return ::grpc::InsecureChannelCredentials();
  ::grpc::SslCredentialsOptions opts;
  if (!c.caFile.empty()) {
    std::ifstream in(c.caFile, std::ios::binary);
    std::stringstream pem;
    pem << in.rdbuf();
    if (!in || pem.str().empty()) {
      return Fail(ErrorKind::kInvalidArgument, fmt::format("fail to read caFile {}", c.caFile));
    }
    opts.pem_root_certs = pem.str();
  }
  return ::grpc::SslCredentials(opts);
}

}  // namespace

cx_common::Result<std::shared_ptr<network::Closable>> Connector::CreateConnection(const std::string& address,
                                                                                  cx_common::Duration timeout,
                                                                                  network::ClientInfo& clientInfo) {
  Impl& c = *impl_;
  if (!c.runCtx || c.runCtx->Done()) return Fail(ErrorKind::kCancelled, "the connector is not running");
  ::grpc::ChannelArguments args;
  // The primary user agent: grpc++ keeps its own token in that argument, and the prefix puts ours
  // before it ("vestrel-cpp/2.5.12 grpc-c++/..."). The older version sends gRPC's alone.
  if (!c.older) args.SetUserAgentPrefix(fmt::format("{}/{}", model::kClientType, kClientVersion));
  args.SetMaxReceiveMessageSize(static_cast<int>(c.maxCallRecvMsgSize));
  // Each connection of the manager is a connection of its own: channels to one address must not
  // share a transport, or replacing a connection would replace nothing.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  if (c.enableTLS && !c.tlsServerName.empty()) args.SetSslTargetNameOverride(c.tlsServerName);
  logs::Write(logs::Base(), log::DebugLog, "create connection with maxCallRecvSize {}", c.maxCallRecvMsgSize);

  const auto deadline = cx_common::SystemClock()->Now() + timeout;
  const bool learn = clientInfo.GetIPString().empty();
  std::shared_ptr<::grpc::Channel> channel;
  const DialTarget target = parseDialTarget(address);
  const bool fromFd = !c.bindSourceIP.empty() && !c.enableTLS;
  if (fromFd) {
    // gRPC's public interface has no hook for a channel's source address: the connection is
    // dialled here from the bound address and handed to gRPC. Such a channel does not redial by
    // itself; a broken one is reported down and the manager dials a new one.
    auto fd = Dial(target, c.bindSourceIP, deadline, c.runCtx);
    if (!fd) return Fail(cx_common::Error::Wrap(fmt::format("dial {}", address), fd.error()));
    if (learn) Learn(clientInfo, fd->fd);
    channel = ::grpc::CreateCustomInsecureChannelFromFd(address, fd->release(), args);
  } else {
    auto creds = Credentials(c);
    if (!creds) return Fail(creds.error());
    channel = ::grpc::CreateCustomChannel(target.network == "unix" ? "unix:" + target.address : address, *creds, args);
  }
  // A channel over a socket of our own is up once made (and gRPC refuses to watch its state).
  if (!fromFd && !WaitConnected(channel, deadline, c.runCtx)) {
    return Fail(ErrorKind::kDeadline, fmt::format("dial {}: context deadline exceeded after {}", address,
                                                   model::DurationText(timeout)));
  }
  if (learn && clientInfo.GetIPString().empty() && target.network == "tcp") {
    // The channel's socket is gRPC's own; a second connection to the same server shows which
    // local address the system takes towards it.
    if (auto probe = Dial(target, "", cx_common::SystemClock()->Now() + timeout, c.runCtx)) Learn(clientInfo, probe->fd);
  }
  return std::shared_ptr<network::Closable>(std::make_shared<GrpcConnection>(std::move(channel)));
}

}  // namespace vestrel::plugin::serverconnector::grpc
