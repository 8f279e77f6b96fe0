// The registry's request signatures: the authority key of a client (app id and app token), the
// three signed forms (service, client, monitor), and where a signed call or stream message
// carries them (headers of a unary call, the signature field of a stream message).
//
// A signature is the SHA-256 of the "#"-joined parts, as 64 lower-case hexadecimal digits; the
// timestamp is the wall-clock time in whole unix seconds. It is a plain hash with the token as
// its last part, not a keyed MAC: that is what the registry servers check. Nothing is signed
// while the app id is empty. The token never leaves this file other than hashed.
//
// Everything here keeps no state beyond its arguments and may run on any thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/cx_common/clock.h"

namespace google::protobuf {
class Message;
}

namespace vestrel::grpcclient {

struct AuthorityKey {
  std::string AppId;
  std::string AppToken;
};

struct AuthorityData {
  std::string AppId;
  int64_t Timestamp = 0;
  std::string Signature;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

std::string Sha256Hex(std::string_view text);
int64_t UnixSeconds(cx_common::WallTime t);

// "method#service#namespace#timestamp#token"
AuthorityData calculateAuthorityData(const AuthorityKey& key, std::string_view method, std::string_view service,
                                     std::string_view ns, int64_t timestamp);
// "method#host#timestamp#token"
AuthorityData calculateClientAuthorityData(const AuthorityKey& key, std::string_view method, std::string_view host,
                                           int64_t timestamp);
// "id#timestamp#token"
AuthorityData calculateMonitorAuthorityData(const AuthorityKey& key, std::string_view id, int64_t timestamp);

// The method paths of the monitor's streams, whose messages carry a monitor signature.
const std::set<std::string, std::less<>>& monitorApiSet();

// The headers a unary call sends for `request`, in order "app-id", "timestamp", "signature": a
// version-1 Instance is signed over its service and namespace, a version-1 Client over its host;
// none for any other request or while the app id is empty. A monitor SDKConfig request gets its
// signature field filled instead (and no headers), so the request may change.
Headers UnaryAddAuthority(const AuthorityKey& key, std::string_view method, google::protobuf::Message& request,
                          cx_common::WallTime now);

// Fills the signature of a stream message: a version-1 DiscoverRequest over its service's name and
// namespace; a message of a monitor stream over its id (the token uid of an SDKConfig); nothing
// for any other message (the version-2 watch carries none).
void StreamAddAuthority(const AuthorityKey& key, std::string_view method, google::protobuf::Message& message,
                        cx_common::WallTime now);

}  // namespace vestrel::grpcclient
