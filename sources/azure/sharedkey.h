// The Shared Key request signature of Azure Blob storage (HMAC-SHA256 over the canonical headers
// and resource).
//
// Pure functions over a request value; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "framework/cx_common/error.h"
#include "framework/fennic/transport.h"

namespace sources::azure {

// The string to sign of `req` for `account`: the verb and the eleven standard header lines
// (Content-Length empty when 0), the x-ms-* headers, and the resource: "/<account><path>" then
// one line per query name (lower case, sorted) with its decoded values sorted and joined by ",".
cx_common::Result<std::string> SharedKeyStringToSign(const fennic::Request& req, std::string_view account);
// Sets "Authorization: SharedKey <account>:<Base64 HMAC-SHA256>" with the decoded account key; the
// caller has set x-ms-date and x-ms-version. Returns the string that was signed.
cx_common::Result<std::string> SignSharedKey(fennic::Request& req, std::string_view account, std::string_view key);

}  // namespace sources::azure
