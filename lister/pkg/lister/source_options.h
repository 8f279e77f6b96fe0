// How the listers of sources that a job names reach the network: the lister's mode, the client
// each mode uses, the retry pauses, and the reading of a job's endpoint text. One place, so that
// every source lister takes the same client for the same mode.
#pragma once

#include <optional>
#include <string>

#include "framework/cx_common/error.h"
#include "framework/fennic/transport.h"
#include "lister/pkg/lister/paged.h"
#include "sources/common/endpoint.h"

namespace lister::lister {

struct SourceOptions {
  // Inner mode: hosts the job chooses are reached only through the outbound-safe client, so that
  // a job cannot make the lister talk to internal addresses.
  bool innerMode = true;
  // The client of inner mode; null: the safe client allowing any port (the address is checked).
  fennic::TransportPtr safeTransport;
  // The client of outer mode; null: a plain curl transport.
  fennic::TransportPtr transport;
  RetryOptions retry;
};

// True unless `Mode` of the "listerInfo" section is set and not 0.
bool InnerModeFromConfig();
// The options of this process: the mode from the configuration, every client at its default;
// with "listerInfo.LocalSourceEndpoint" set (local runs), both clients send every request to that
// address on this host instead, the job's host kept in the Host header.
SourceOptions OptionsFromConfig();
// The transport of "listerInfo.LocalSourceEndpoint": nothing when unset, an error when the value
// is no "http://<loopback>:<port>".
std::optional<cx_common::Result<fennic::TransportPtr>> LocalSourceFromConfig();

// The client for job-chosen hosts under `options`' mode.
fennic::TransportPtr SourceTransport(const SourceOptions& options);

// The reading of a job's endpoint text, shared with the worker.
using sources::common::CheckEndpointHost;
using sources::common::EndpointHost;
using sources::common::ParseEndpointHost;

}  // namespace lister::lister
