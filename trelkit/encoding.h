// The escapings of the storage service's protocol. They differ in which bytes stay as they are,
// and the service checks signatures byte for byte, so each use site picks its own:
//   EncodeURIComponent  object keys in request paths (keeps letters, digits and -_.!~*'());
//   SafeURLEncode       names and values inside a signature (keeps letters, digits and -_.~);
//   QueryEscape         query parameters of option records (keeps -_.~, a blank becomes "+").
// Hex digits are upper case unless a caller asks for lower case (the service's internal endpoints
// check signatures over lower-case escapes). All functions are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/cx_common/error.h"
#include "framework/fennic/escape.h"

namespace trelkit {

using fennic::HexCase;

// `keep` lists further bytes to leave alone.
std::string EncodeURIComponent(std::string_view s, std::string_view keep = {}, HexCase hex = HexCase::Upper);
std::string SafeURLEncode(std::string_view s, std::string_view keep = {}, HexCase hex = HexCase::Upper);
using fennic::QueryEscape;

// Undoes QueryEscape ("+" is a blank). An invalid escape fails with "invalid URL escape ..."
// (decodeURIComponent then gives back the input unchanged together with the error).
using fennic::QueryUnescape;
// Percent escapes only; "+" stays.
using fennic::PathUnescape;

// The undecoded text and the error, as the protocol's helper reports them.
struct DecodedText {
  std::string text;
  std::optional<cx_common::Error> error;
};
DecodedText decodeURIComponent(std::string_view s);

// "content-type" -> "Content-Type": first letter and each letter after "-" upper case, the rest
// lower case. A name with a blank or other byte outside a token is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

std::string ToLowerAscii(std::string_view s);

}  // namespace trelkit
