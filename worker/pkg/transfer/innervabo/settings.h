// Where the internal object-store member sends its requests: the endpoint settings of the file
// "user_config.yaml" in the worker's working directory when it holds usable ones (then every job
// of this member on the worker goes to the endpoint it names), else the job's own endpoint
// "https://<bucket>.<endpoint>".
#pragma once

#include <string>
#include <string_view>

#include "framework/cx_common/error.h"
#include "framework/cx_logger/logger.h"
#include "internal-trelkit/user_config.h"

namespace worker::transfer::innervabo {

inline constexpr std::string_view kUserConfigFile = "user_config.yaml";

// The settings for one job. A file that is missing, unreadable, empty, malformed or names no
// endpoint (neither a URL nor the registry) gives way to the job's endpoint, and the reason is
// logged; the job's credentials sign the requests either way. Fails when the job's bucket and
// endpoint do not make a host name.
cx_common::Result<internal_trelkit::UserConfig> EndpointSettings(const std::string& path, const std::string& secretId,
                                                                 const std::string& secretKey,
                                                                 const std::string& bucket,
                                                                 const std::string& endpoint,
                                                                 const cx_logger::Logger& log);

}  // namespace worker::transfer::innervabo
