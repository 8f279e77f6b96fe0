// The redirect guard of the source downloaders that follow redirects: at most two redirects per
// request, and none to a host with an internal address. The guard judges the redirect's target by
// its resolved addresses before the hop is made; the outbound-safe client under it then checks
// the address each connection actually reaches, so that a name that resolves differently the
// second time still cannot lead into an internal network.
#pragma once

#include <string_view>
#include <vector>

#include "framework/cx_common/error.h"
#include "framework/fennic/safe.h"

namespace worker::transfer::downloader {

inline constexpr std::string_view kTooManyRedirect = "too many redirect";
inline constexpr std::string_view kIllegalRedirectHost = "illegal redirect host";

// Whether the redirect to `target` (an absolute URL) may be followed after `requestsMade`
// requests of the call: the third request is refused ("too many redirect"), a host that does not
// resolve with the lookup's error, and a host with any address in an internal block or outside
// the public Internet ("illegal redirect host"). `resolver` null: the system's.
cx_common::Status CheckRedirect(std::string_view target, int requestsMade, const fennic::Resolver& resolver = nullptr);

// The outbound-safe client with the guard on its redirects; `options` come first, so that they
// cannot switch the guard off.
fennic::TransportPtr NewGuardedClient(std::vector<fennic::SecOption> options = {}, fennic::Resolver resolver = nullptr);

}  // namespace worker::transfer::downloader
