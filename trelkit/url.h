// URLs as the client handles them: parsed once into scheme, host (with port), escaped path and
// raw query, resolved against a base the way request URIs are, and written back unchanged.
// Escaping is the caller's business: the path and query are kept exactly as given, so that
// what is signed and what is sent are the same bytes.
//
// Url is a plain value type.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/cx_common/error.h"

namespace trelkit {

struct Url {
  std::string scheme;  // lower case, "" when the text had none
  std::string host;    // host name and optional ":port", as given
  std::string path;    // escaped form, "" or beginning with "/"
  std::string query;   // raw query without "?"
  bool has_query = false;

  // Accepts "scheme://host/path?query" and scheme-less texts (which then have no host, like a
  // relative reference). A fragment is dropped. Fails on control characters and blanks.
  static cx_common::Result<Url> Parse(std::string_view text);

  // The host name without port; IPv6 brackets removed.
  std::string Hostname() const;
  // The port text, "" when none.
  std::string Port() const;
  // The path with percent escapes resolved ("+" stays), or the escaped path when an escape is
  // malformed.
  std::string DecodedPath() const;
  // "scheme://host" + path + ("?" query).
  std::string String() const;
  // The reference `ref` (a path with optional query, usually beginning with "/") resolved
  // against this URL: an absolute path replaces the path, a relative one is merged with it, and
  // "." and ".." segments are removed.
  Url ResolveReference(std::string_view ref) const;

  bool operator==(const Url&) const = default;
};

// Removes "." and ".." segments of an absolute path.
std::string RemoveDotSegments(std::string_view path);

}  // namespace trelkit
