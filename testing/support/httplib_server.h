// The set-up every in-process HTTP stand-in and test server shares: a plain or TLS cpp-httplib
// server without SO_REUSEPORT (so that a taken port fails to bind instead of being shared
// silently), bound on loopback (or the address a test names) and served from a thread of its own.
// Header-only: include it from a source that links cpp-httplib.
#pragma once

#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace testing_support {

struct LoopbackHttpServer {
  std::unique_ptr<httplib::Server> http;
  std::thread thread;
  int port = -1;  // -1 (or 0) when the port could not be bound

  LoopbackHttpServer() = default;
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;
  ~LoopbackHttpServer() { Stop(); }

  // A plain server ready for its handlers.
  void Make() { Use(std::make_unique<httplib::Server>()); }

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  // A server ready for its handlers: TLS with the PEM files when `tls`. (Only where the source
  // includes cpp-httplib with its OpenSSL support.)
  void Make(bool tls, const std::string& certFile = {}, const std::string& keyFile = {}) {
    if (tls) {
      Use(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str()));
    } else {
      Make();
    }
  }
#endif

  // Serves `server`, one the caller made (and may have given its handlers already).
  void Use(std::unique_ptr<httplib::Server> server) {
    http = std::move(server);
    http->set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
  }

  // Binds `host` (`wantPort` 0: any free port) and starts serving once the handlers are set.
  void Start(int wantPort = 0, const std::string& host = "127.0.0.1") {
    if (wantPort > 0) {
      port = http->bind_to_port(host, wantPort) ? wantPort : -1;
    } else {
      port = http->bind_to_any_port(host);
    }
    if (port > 0) {
      thread = std::thread([this] { http->listen_after_bind(); });
      while (!http->is_running()) std::this_thread::yield();
    }
  }

  // Stops serving and ends the connections the server still holds. cpp-httplib's stop waits for
  // each idle keep-alive connection to time out (5 s) before its thread ends; a client that
  // still holds one (a pooled connection of the transport under test) would hold the stop.
  void Stop() {
    if (http) http->stop();
    if (thread.joinable()) {
      EndAcceptedConnections();
      thread.join();
    }
  }

 private:
  // Shuts down (without closing: the server's threads still own them) the sockets of this
  // process whose local end is the server's port: the connections it accepted.
  void EndAcceptedConnections() const {
    if (port <= 0) return;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return;
    while (const dirent* e = readdir(d)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || fd == dirfd(d)) continue;
      sockaddr_storage local{}, peer{};
      socklen_t n = sizeof local, m = sizeof peer;
      if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &n) != 0) continue;
      if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &m) != 0) continue;
      int localPort = -1;
      if (local.ss_family == AF_INET) localPort = ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
      if (local.ss_family == AF_INET6) localPort = ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
      if (localPort == port) shutdown(static_cast<int>(fd), SHUT_RDWR);
    }
    closedir(d);
  }
};

}  // namespace testing_support
