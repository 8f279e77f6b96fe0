#include "framework/cx_interceptor/auth/auth.h"

#include <arpa/inet.h>
#include <grpcpp/server_context.h>

#include <cstdlib>
#include <utility>

namespace cx_interceptor::auth {

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Walk the longer text whole whatever the contents, so only the lengths show in the timing.
  size_t n = a.size() > b.size() ? a.size() : b.size();
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  // volatile keeps the compiler from turning the loop into an early-exit compare.
  volatile unsigned char result = diff;
  return result == 0;
}

namespace {

// "%5B::1%5D" is how newer gRPC releases write the brackets of an IPv6 peer.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      std::string hex(s.substr(i + 1, 2));
      char* end = nullptr;
      long v = std::strtol(hex.c_str(), &end, 16);
      if (end == hex.c_str() + 2) {
        out.push_back(static_cast<char>(v));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

bool IsLoopbackPeer(std::string_view peer) {
  if (peer.starts_with("unix:")) return true;  // a local socket can only be reached from this host
  if (peer.starts_with("ipv4:")) {
    std::string_view rest = peer.substr(5);
    size_t colon = rest.rfind(':');
    std::string host(colon == std::string_view::npos ? rest : rest.substr(0, colon));
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
    return (ntohl(a.s_addr) >> 24) == 127;
  }
  if (peer.starts_with("ipv6:")) {
    std::string rest = Unescape(peer.substr(5));
    if (rest.empty() || rest.front() != '[') return false;
    size_t close = rest.find(']');
    if (close == std::string::npos) return false;
    std::string host = rest.substr(1, close - 1);
    in6_addr a{};
    if (inet_pton(AF_INET6, host.c_str(), &a) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  return false;
}

cx_interceptor::UnaryServerInterceptor UnaryServerInterceptor(std::string token) {
  return [token = std::move(token)](const cx_common::ContextPtr& ctx, const google::protobuf::Message& req,
                                    google::protobuf::Message* resp, const UnaryServerInfo& info,
                                    const UnaryHandler& next) -> grpc::Status {
    // A chain run outside a server has no peer and no metadata to judge: refuse.
    if (info.server == nullptr) return {grpc::StatusCode::UNAUTHENTICATED, "no caller to check"};
    if (token.empty()) {
      if (!IsLoopbackPeer(info.server->peer()))
        return {grpc::StatusCode::UNAUTHENTICATED, "only local callers are served without a service token"};
      return next(ctx, req, resp);
    }
    const auto& md = info.server->client_metadata();
    auto it = md.find(grpc::string_ref(kTokenMetadataKey.data(), kTokenMetadataKey.size()));
    if (it == md.end()) return {grpc::StatusCode::UNAUTHENTICATED, "missing service token"};
    if (!ConstantTimeEqual(std::string_view(it->second.data(), it->second.size()), token))
      return {grpc::StatusCode::UNAUTHENTICATED, "wrong service token"};
    return next(ctx, req, resp);
  };
}

std::string Describe(std::string_view token) {
  if (token.empty()) return "no service token configured: serving loopback callers only";
  return "service token configured: every call must carry it";
}

}  // namespace cx_interceptor::auth
