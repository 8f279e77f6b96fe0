// URLs that carry their own signature (presigned URLs), the bare authorization text of a
// request, and the plain URL of an object: built from the client's settings without sending
// anything. A presigned URL is a bearer credential until its window ends: nothing here logs it
// or puts it into an error text.
//
// The functions only read the client; safe for concurrent use.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/fennic/transport.h"
#include "trelkit/auth.h"
#include "trelkit/client.h"

namespace trelkit {

struct PresignedURLOptions {
  std::optional<QueryValues> Query;     // added to the signed URL's query
  std::optional<fennic::Headers> Header;  // request headers of the signed request
  bool SignMerged = false;              // the signature as one "sign" parameter
  std::optional<trelkit::AuthTime> AuthTime;
  bool EncodeDelimiter = false;  // GetPresignedURL3 only: "/" in the key escaped too
  bool EnablePathMerge = false;  // the path resolved against the base URL
};

// A fixed signing window, for tests.
struct presignedURLTestingOptions {
  trelkit::AuthTime authTime;
};

// Any other request-options record: its query fields become query parameters and its header
// fields request headers of the signed request. Either may be null.
struct PresignRequestOptions {
  const QueryOptions* query = nullptr;
  const HeaderOptions* header = nullptr;
};

// The untyped options argument of the presigned-URL operations (none by default).
struct PresignOptions {
  std::variant<std::monostate, PresignedURLOptions, presignedURLTestingOptions, PresignRequestOptions> value;

  PresignOptions() = default;
  PresignOptions(PresignedURLOptions o) : value(std::move(o)) {}         // NOLINT: implicit on purpose
  PresignOptions(presignedURLTestingOptions o) : value(std::move(o)) {}  // NOLINT
  PresignOptions(PresignRequestOptions o) : value(o) {}                  // NOLINT
};

}  // namespace trelkit
