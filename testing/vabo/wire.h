// Small text helpers of the stand-in's wire format: percent encodings, query parsing, XML
// escaping, HTTP dates, Range headers and the glob that fault patterns use. Pure functions,
// safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_vabo {

// Percent-decoding. With `plus_is_space` a "+" reads as a blank (query form); an escape that is
// not "%" and two hexadecimal digits stays as it is.
std::string PercentDecode(std::string_view text, bool plus_is_space);

// The client's safe encoding: everything but A-Z, a-z, 0-9, "-", "_", "." and "~" becomes "%"
// and two upper-case hexadecimal digits.
std::string SafeEncode(std::string_view text);

// The encoding of keys, prefixes and markers in listings asked for with encoding-type "url":
// as SafeEncode, but "/" stays, so that a reader can still see the hierarchy.
std::string ListingEncode(std::string_view text);

// Query parameters in the order they appear, each name and value decoded (a name without "="
// has an empty value).
using QueryParams = std::vector<std::pair<std::string, std::string>>;
QueryParams ParseQuery(std::string_view raw_query);
const std::string* FindParam(const QueryParams& params, std::string_view name);

// Escapes the five XML special characters. Other bytes pass unchanged, control characters
// included: keys are data, and a reader must cope with what the service stores.
std::string XmlEscape(std::string_view text);

// "2006-01-02T15:04:05.000Z" (listings) and "Mon, 02 Jan 2006 15:04:05 GMT" (headers).
std::string IsoTime(std::chrono::system_clock::time_point t);
std::string HttpDate(std::chrono::system_clock::time_point t);
// Reads an HTTP date in the form HttpDate writes; false for anything else.
bool ParseHttpDate(const std::string& text, std::chrono::system_clock::time_point* out);

// Whether the preconditions of a read hold for what it reads, evaluated as HTTP orders them:
// If-Match when the request carries it, else If-Unmodified-Since. `if_match` is a list of entity
// tags or "*"; a tag matches only when it is byte for byte `etag` as the ETag field answers it
// (quotes and all), and a weak tag ("W/...") on either side never matches; "*" holds for any
// object. `if_unmodified_since` is an HTTP date; it holds when the object's modification time,
// in whole seconds, is not later, and never for an object whose time is unknown; a value that is
// no date is ignored. A null field is one the request does not carry.
bool PreconditionsHold(const std::string* if_match, const std::string* if_unmodified_since, std::string_view etag,
                       std::optional<std::chrono::system_clock::time_point> modified);

// A single byte range resolved against an object of `size` bytes: [first, last] inclusive.
struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;
};
enum class RangeOutcome { Whole, Partial, Unsatisfiable };
// Reads a "Range" value: "bytes=a-b", "bytes=a-" or "bytes=-n". A value that is not one of
// these single-range forms is ignored (the whole object), as HTTP asks.
RangeOutcome ResolveRange(std::string_view header, uint64_t size, ByteRange* out);

// True when `text` matches `pattern`, in which "*" stands for any run of bytes (also empty)
// and every other byte for itself. An empty pattern matches everything.
bool GlobMatch(std::string_view pattern, std::string_view text);

// Lower-cased copy (ASCII).
std::string Lower(std::string_view text);

}  // namespace testing_vabo
