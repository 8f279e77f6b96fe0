// The rules of the client-side balancer "vestrel": which call metadata a pick sends to the
// registry as the caller's own metadata, how a finished call is reported to the breakers, and the
// refresh interval of the instance list.
//
// No connection of either program selects this balancer, and gRPC C++ offers no public interface
// for custom balancers, so only these rules exist; they are plain functions, safe from any thread.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/support/status.h>

namespace cxgrpc::discovery::vestrel {

// The refresh interval when the dial's settings name none, or one of zero or less.
inline constexpr std::chrono::milliseconds kDefaultSyncInterval{5000};

// The interval in force after a settings update: `configured` when it is given and positive,
// else the default. `current` is what the balancer had: an update that carries no interval keeps
// it (and a balancer that never had one refreshes every 5 s).
std::chrono::milliseconds SyncInterval(std::optional<std::chrono::milliseconds> current,
                                       std::optional<std::chrono::milliseconds> configured);

// The caller's metadata sent with a pick, from the call's outgoing metadata (key, value pairs in
// the order gRPC holds them; a key may repeat). Without prefixes (`prefixes` absent) each key is
// copied with its first value; with prefixes, a key that starts with one of them is copied
// without the first one that matches in list order, and other keys are left out.
std::map<std::string, std::string> SourceMetadata(const std::vector<std::pair<std::string, std::string>>& callMetadata,
                                                  const std::optional<std::vector<std::string>>& prefixes);

// The status of a finished call as the breakers count it: a failure (2) for UNAVAILABLE and
// DEADLINE_EXCEEDED, whose instance may be down, and a success (1) for every other ending,
// errors of the service itself included.
int CallRetStatus(grpc::StatusCode code);

}  // namespace cxgrpc::discovery::vestrel
