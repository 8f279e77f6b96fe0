/*
 * Splits URL text into its parts and puts it together again without touching the escapes. Parse
 * cuts from the outside in: fragment, scheme, authority, query, and what is left is the path.
 * Hostname and Port are worked out from the stored host on each call, and only DecodedPath
 * resolves escapes. ResolveReference copies the base, replaces path and query, and passes each new
 * path through RemoveDotSegments.
 */
#include "trelkit/url.h"

#include <algorithm>
#include <vector>

#include "trelkit/encoding.h"

namespace trelkit {

cx_common::Result<Url> Url::Parse(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x21 || c == 0x7f) return cx_common::Fail("parse \"" + std::string(text) + "\": invalid character in URL");
  }
  Url u;
  // The fragment goes first, so that a "?" or ":" inside it is not taken for a delimiter.
  if (auto hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
  // A scheme is letters, digits, "+", "-", "." starting with a letter, before the first ":".
  if (auto colon = text.find(':'); colon != std::string_view::npos && colon > 0) {
    const std::string_view scheme = text.substr(0, colon);
    const bool letters =
        std::isalpha(static_cast<unsigned char>(scheme[0])) && std::all_of(scheme.begin(), scheme.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        });
    // A "/" before the colon rules out a scheme, so "/a:b" stays a path. Without "//" a leading
    // host name is read as the scheme: "host:80/x" gives scheme "host" and path "80/x".
    if (letters) {
      u.scheme.reserve(scheme.size());
      for (char c : scheme) u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      text.remove_prefix(colon + 1);
    }
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    const size_t end = text.find_first_of("/?");
    std::string_view authority = text.substr(0, end);
    // User information up to the last "@" is dropped and does not come back in String().
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    u.host = std::string(authority);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end);
  }
  if (auto q = text.find('?'); q != std::string_view::npos) {
    u.query = std::string(text.substr(q + 1));
    // Keeps "/a?" distinct from "/a", although the query is empty in both.
    u.has_query = true;
    text = text.substr(0, q);
  }
  u.path = std::string(text);
  return u;
}

std::string Url::Hostname() const {
  std::string_view h = host;
  // The colons of an IPv6 address are not port separators, so "[::1]:80" gives "::1" here and "80"
  // in Port().
  if (h.starts_with('[')) {
    auto close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  if (auto colon = h.find(':'); colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string Url::Port() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    auto close = h.find(']');
    if (close == std::string_view::npos) return "";
    h.remove_prefix(close + 1);
    return h.starts_with(':') ? std::string(h.substr(1)) : std::string();
  }
  auto colon = h.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(h.substr(colon + 1));
}

std::string Url::DecodedPath() const {
  auto decoded = PathUnescape(path);
  return decoded ? *decoded : path;
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!scheme.empty() || !host.empty()) out += "//" + host;
  out += path;
  if (has_query) out += "?" + query;
  return out;
}

std::string RemoveDotSegments(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string_view> kept;
  bool trailing = false;
  size_t pos = 0;
  // "/a/b/../c/." keeps a, drops b, keeps c and ends on a dot segment, giving "/a/c/". A ".." at
  // the root has nothing to remove and is ignored.
  while (true) {
    const size_t next = path.find('/', pos);
    const bool last = next == std::string_view::npos;
    const std::string_view seg = path.substr(pos, last ? std::string_view::npos : next - pos);
    trailing = false;
    if (seg == ".") {
      trailing = last;
    } else if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
      trailing = last;
    } else {
      kept.push_back(seg);
    }
    if (last) break;
    pos = next + 1;
  }
  std::string result = "/";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) result += '/';
    result += kept[i];
  }
  if (trailing && !kept.empty()) result += '/';
  return result;
}

Url Url::ResolveReference(std::string_view ref) const {
  Url r = *this;
  std::string_view ref_path = ref;
  r.has_query = false;
  r.query.clear();
  if (auto q = ref.find('?'); q != std::string_view::npos) {
    r.query = std::string(ref.substr(q + 1));
    r.has_query = true;
    ref_path = ref.substr(0, q);
  }
  // An empty reference means the base itself, query included, while "?x" keeps the path and
  // replaces the query.
  if (ref_path.empty()) {
    if (!r.has_query) {
      r.query = query;
      r.has_query = has_query;
    }
    return r;
  }
  if (ref_path.starts_with('/')) {
    r.path = RemoveDotSegments(ref_path);
  } else {
    // Drops the base's last segment: "/a/b" with "c" gives "/a/c".
    const auto slash = path.rfind('/');
    std::string merged = (slash == std::string::npos ? std::string("/") : path.substr(0, slash + 1));
    merged += ref_path;
    r.path = RemoveDotSegments(merged);
  }
  return r;
}

}  // namespace trelkit
