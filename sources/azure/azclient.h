// The Azure Blob Storage client shared by the Azure lister and the Azure downloader: the account
// credential and its signing transport (the signature itself is sharedkey.h's), the service URL of an account, blob names in URLs, and the reading of the service's
// error answers. The requests themselves are fennic requests; a caller builds the operation it
// needs (Get Blob Properties, a ranged Get Blob, List Blobs) and sends it through the signing
// transport.
//
// Everything here is safe for concurrent use; a credential is an immutable value.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/error.h"
#include "framework/fennic/transport.h"

namespace sources::azure {

// The service version every request names.
inline constexpr std::string_view kApiVersion = "2021-08-06";
// The endpoint suffix of the public cloud, used when a job gives none.
inline constexpr std::string_view kPublicSuffix = "core.windows.net";

// An account's Shared Key credential: the name and the decoded key. The key never reaches a log
// or an error text.
struct SharedKeyCredential {
  std::string account;
  std::string key;  // raw bytes
};

// Decodes the account key, which must be standard Base64 with its padding; anything else fails
// (kind invalid argument) with a text that does not repeat the key.
cx_common::Result<SharedKeyCredential> NewSharedKeyCredential(std::string account, std::string_view base64Key);

// "https://<account>.blob.<suffix>", the public suffix when `suffix` is empty.
std::string ServiceUrl(std::string_view account, std::string_view suffix);

// A container or blob name as a URL path segment: every byte but letters, digits, "-", "_", ".",
// "~" and "/" percent-encoded.
std::string EscapePath(std::string_view name);

// Signs `req` in place with the Shared Key signature (sharedkey.h): x-ms-date (at
// `when`), x-ms-version (when absent), Content-Length of a body of known length, then
// "Authorization: SharedKey <account>:<signature>". A query that does not decode fails.
cx_common::Status Sign(fennic::Request& req, const SharedKeyCredential& cred, cx_common::WallTime when);

// A transport that signs each request before handing it to `inner`; a transport failure is
// "HTTP request failed" with the failure as its cause, an answer of any status is passed back.
fennic::TransportPtr NewSigningTransport(SharedKeyCredential cred, fennic::TransportPtr inner,
                                         cx_common::ClockPtr clock = nullptr);

// The error of a failure answer: kind peer status with the HTTP status, the text naming the
// status and the service's error code (the "x-ms-error-code" header, else the code in the XML
// body when `body` holds one).
cx_common::Error ServiceError(const fennic::Response& resp, std::string_view body = {});

}  // namespace sources::azure
