// A local run's road to stand-ins on this host: a transport that sends every request to one
// plain-HTTP address on this host whatever host its URL names, keeping the name the request was
// meant for in its Host header. It sits below the signers, so a signature is made over the
// request as meant and a stand-in that routes by Host still finds the bucket.
//
// Only an address on this host is taken, so that a setting meant for local runs can never send a
// service's requests, signed with real credentials, to another machine.
//
// Safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "framework/cx_common/error.h"
#include "framework/fennic/transport.h"

namespace fennic {

// "localhost", "::1" (bracketed or not) or a dotted address in 127.0.0.0/8, with or without a
// port; a name that merely starts like one is not.
bool IsLoopbackHost(std::string_view host);

// "http://<loopback>:<port>" (an IPv4 loopback address or localhost) without a path, trailing
// "/" dropped, or why it is not one.
cx_common::Result<std::string> LocalEndpoint(const std::string& url);

// The transport to `url` (checked by LocalEndpoint), over a curl transport of its own.
cx_common::Result<TransportPtr> NewLocalEndpointTransport(const std::string& url);

}  // namespace fennic
