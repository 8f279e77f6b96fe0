// What KS3 is as a source: its header signature's scheme and its regions' endpoints.
#pragma once

#include <map>
#include <string>

#include "sources/common/sign.h"

namespace sources::ks3 {

// "KSS" over the x-kss-* headers, the key signed in the URL's encoding.
common::HeaderScheme KS3Scheme();

// KS3 region name -> endpoint host, and the reverse; lookups are exact and case-sensitive.
const std::map<std::string, std::string>& region2Endpoint();
const std::map<std::string, std::string>& endpoint2region();

}  // namespace sources::ks3
