// A job's endpoint text as the source clients of both programs read it: a host with its port,
// or the host of a URL, and the check that it names nothing but a host.
#pragma once

#include <string>
#include <string_view>

#include "framework/cx_common/error.h"

namespace sources::common {

// A job's endpoint text read as a host: "host[:port]" as written, or the host and port of an
// "http..." URL (its scheme sets `tls`; user info, path, query and fragment are dropped).
struct EndpointHost {
  std::string host;   // with the port when the text has one
  bool isURL = false;  // the text was a URL
  bool tls = false;    // an "https" URL
};
cx_common::Result<EndpointHost> ParseEndpointHost(const std::string& endpoint);

// Ok when `host` ("name[:port]", "[v6]:port") holds only what a host and port can: a job's text
// with "/", "?", "#", "@", a blank or a control character would move a signed request to another
// host or path.
cx_common::Status CheckEndpointHost(std::string_view host);

}  // namespace sources::common
