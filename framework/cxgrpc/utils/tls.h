// TLS for the services' gRPC servers and for the clients that call them, from settings that
// name PEM files. Nothing set: plain text, as before. A certificate and its key: TLS. With a
// client CA on the server: mutual TLS, and a client without a certificate that CA signed is
// refused during the handshake, before any call.
//
// The files are read when the credentials are made; a missing, unreadable, empty or half-set
// setting is an error naming the setting and its path, never the file's content.
#pragma once

#include <memory>
#include <string>

#include "framework/cx_common/error.h"

namespace grpc {
class Channel;
class ChannelArguments;
class ChannelCredentials;
class ServerCredentials;
}  // namespace grpc

namespace cxgrpc::utils {

struct ServerTls {
  std::string CertFile = {};      // the server's certificate chain
  std::string KeyFile = {};       // its private key
  std::string ClientCaFile = {};  // mutual TLS: the CA that signs the clients' certificates
  bool Enabled() const { return !CertFile.empty() || !KeyFile.empty() || !ClientCaFile.empty(); }
};

// Plain text when nothing is set.
cx_common::Result<std::shared_ptr<grpc::ServerCredentials>> ServerCredentials(const ServerTls& tls);
// What the start-up log says of the rule in force.
std::string Describe(const ServerTls& tls);

struct ClientTls {
  std::string CaFile = {};      // the CA that signs the server's certificate; empty: the system's roots
  std::string CertFile = {};    // mutual TLS: this client's certificate chain
  std::string KeyFile = {};     // and its private key
  std::string ServerName = {};  // the name the server's certificate must carry; empty: the target's host
  bool Enabled() const { return !CaFile.empty() || !CertFile.empty() || !KeyFile.empty() || !ServerName.empty(); }
};

// Plain text when nothing is set.
cx_common::Result<std::shared_ptr<grpc::ChannelCredentials>> ChannelCredentials(const ClientTls& tls);
// A channel to `target` ("host:port") with the credentials of `tls` and, when it names one, the
// server name to check; `args` are the caller's own channel arguments.
cx_common::Result<std::shared_ptr<grpc::Channel>> NewChannel(const std::string& target, const ClientTls& tls);
cx_common::Result<std::shared_ptr<grpc::Channel>> NewChannel(const std::string& target, const ClientTls& tls,
                                                             grpc::ChannelArguments args);

}  // namespace cxgrpc::utils
