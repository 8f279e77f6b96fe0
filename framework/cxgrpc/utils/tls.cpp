/*
 * Turns TLS settings into gRPC server credentials, client credentials and channels. Settings that
 * are not enabled give plain-text credentials; otherwise the certificate and key are checked as a
 * pair, the named files are read and tested for a PEM marker, and their text is handed to gRPC. A
 * bad setting comes back as an error naming it, never as a fall back to plain text. NewChannel
 * builds on ChannelCredentials and passes its error on.
 */
#include "framework/cxgrpc/utils/tls.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <fstream>

namespace cxgrpc::utils {

namespace {

using cx_common::ErrorKind;
using cx_common::Fail;

// Far above any certificate chain; a larger file is not what the setting meant.
constexpr std::streamoff kMaxPemBytes = 1 << 20;

// `setting` only labels the error, so the message names both the setting and the path.
cx_common::Result<std::string> ReadPem(const char* setting, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(ErrorKind::kInvalidArgument, std::string("TLS setting ") + setting + ": cannot read " + path);
  in.seekg(0, std::ios::end);
  // tellg gives -1 when the seek failed; this and the upper limit are checked before the size is
  // used to allocate.
  const std::streamoff size = in.tellg();
  if (size < 0 || size > kMaxPemBytes) {
    return Fail(ErrorKind::kInvalidArgument, std::string("TLS setting ") + setting + ": " + path + " is not a PEM file");
  }
  in.seekg(0);
  std::string text(static_cast<size_t>(size), '\0');
  in.read(text.data(), size);
  // A short read sets the fail state. The marker is matched without a block type, so a key file
  // named as a certificate passes here and is left for gRPC to judge.
  if (!in || text.find("-----BEGIN ") == std::string::npos) {
    return Fail(ErrorKind::kInvalidArgument, std::string("TLS setting ") + setting + ": " + path + " holds no PEM block");
  }
  return text;
}

cx_common::Status BothOrNeither(const std::string& cert, const std::string& key) {
  // True when exactly one of the two is empty; both empty passes, so callers that need a
  // certificate check for that themselves.
  if (cert.empty() != key.empty()) {
    return Fail(ErrorKind::kInvalidArgument, cert.empty() ? "TLS setting CertFile is missing beside KeyFile"
                                                          : "TLS setting KeyFile is missing beside CertFile");
  }
  return cx_common::Ok();
}

}  // namespace

cx_common::Result<std::shared_ptr<grpc::ServerCredentials>> ServerCredentials(const ServerTls& tls) {
  if (!tls.Enabled()) return grpc::InsecureServerCredentials();
  // Has to be tested here, because BothOrNeither accepts two empty names.
  if (tls.CertFile.empty() && tls.KeyFile.empty()) {
    return Fail(ErrorKind::kInvalidArgument, "TLS setting ClientCaFile needs CertFile and KeyFile");
  }
  if (auto st = BothOrNeither(tls.CertFile, tls.KeyFile); !st) return std::unexpected(st.error());
  auto cert = ReadPem("CertFile", tls.CertFile);
  if (!cert) return std::unexpected(cert.error());
  auto key = ReadPem("KeyFile", tls.KeyFile);
  if (!key) return std::unexpected(key.error());
  grpc::SslServerCredentialsOptions o;
  // gRPC's pair takes the private key first and the certificate chain second. Both are strings, so
  // a swap would still compile.
  o.pem_key_cert_pairs.push_back({std::move(*key), std::move(*cert)});
  if (!tls.ClientCaFile.empty()) {
    auto ca = ReadPem("ClientCaFile", tls.ClientCaFile);
    if (!ca) return std::unexpected(ca.error());
    o.pem_root_certs = std::move(*ca);
    // With a client CA set, a client that shows no certificate signed by it is refused in the
    // handshake.
    o.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
  } else {
    o.client_certificate_request = GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE;
  }
  auto creds = grpc::SslServerCredentials(o);
  if (!creds) return Fail(ErrorKind::kInvalidArgument, "TLS settings: the certificate and key are not usable");
  return creds;
}

// Reads only the settings, not the files, so its text does not show that the credentials can be
// loaded.
std::string Describe(const ServerTls& tls) {
  if (!tls.Enabled()) return "gRPC calls travel in plain text: no TLS certificate is set";
  if (tls.ClientCaFile.empty()) return "gRPC served over TLS with certificate " + tls.CertFile;
  return "gRPC served over mutual TLS with certificate " + tls.CertFile + "; clients need a certificate signed by " +
         tls.ClientCaFile;
}

cx_common::Result<std::shared_ptr<grpc::ChannelCredentials>> ChannelCredentials(const ClientTls& tls) {
  if (!tls.Enabled()) return grpc::InsecureChannelCredentials();
  if (auto st = BothOrNeither(tls.CertFile, tls.KeyFile); !st) return std::unexpected(st.error());
  grpc::SslCredentialsOptions o;
  // Without a CaFile the root certificates stay empty and gRPC uses its default roots.
  if (!tls.CaFile.empty()) {
    auto ca = ReadPem("CaFile", tls.CaFile);
    if (!ca) return std::unexpected(ca.error());
    o.pem_root_certs = std::move(*ca);
  }
  // BothOrNeither has passed, so a set CertFile means KeyFile is set too.
  if (!tls.CertFile.empty()) {
    auto cert = ReadPem("CertFile", tls.CertFile);
    if (!cert) return std::unexpected(cert.error());
    auto key = ReadPem("KeyFile", tls.KeyFile);
    if (!key) return std::unexpected(key.error());
    o.pem_cert_chain = std::move(*cert);
    o.pem_private_key = std::move(*key);
  }
  auto creds = grpc::SslCredentials(o);
  if (!creds) return Fail(ErrorKind::kInvalidArgument, "TLS settings: the client credentials are not usable");
  return creds;
}

cx_common::Result<std::shared_ptr<grpc::Channel>> NewChannel(const std::string& target, const ClientTls& tls) {
  return NewChannel(target, tls, grpc::ChannelArguments());
}

// `args` is taken by value, so the name override below does not reach the caller's object.
cx_common::Result<std::shared_ptr<grpc::Channel>> NewChannel(const std::string& target, const ClientTls& tls,
                                                             grpc::ChannelArguments args) {
  auto creds = ChannelCredentials(tls);
  if (!creds) return std::unexpected(creds.error());
  // The server's certificate is then checked against this name instead of the one in `target`.
  if (!tls.ServerName.empty()) args.SetSslTargetNameOverride(tls.ServerName);
  // Creating a channel does not wait for a connection, so an unreachable target shows up in later
  // calls and not as an error here.
  return grpc::CreateCustomChannel(target, *creds, args);
}

}  // namespace cxgrpc::utils
