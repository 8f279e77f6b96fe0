// XML reading and writing shared by the operation files of this library, over pugixml (its types
// are only declared here: a file that uses these includes <pugixml.hpp> itself, so that no header
// of the library carries the XML library). Decoding is as strict as the service's other clients are: a body
// with bytes that XML does not allow is a syntax error even though pugixml would accept it, so
// that the pattern fallbacks of the multipart answers run where those clients need them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/cx_common/error.h"

namespace pugi {
class xml_node;
class xml_document;
}  // namespace pugi

namespace trelkit::xml {

// Parses `body` into `doc`. A body that is not well-formed fails with kind kInvalidArgument, the
// only failure of this file to carry that kind: a root element other than `root`, like the field
// readers' failures, is a plain error. IsSyntaxError tells the two apart.
cx_common::Status Parse(std::string_view body, std::string_view root, pugi::xml_document& doc);
bool IsSyntaxError(const cx_common::Error& e);

std::string Text(const pugi::xml_node& parent, const char* name);
cx_common::Status Int(const pugi::xml_node& parent, const char* name, int64_t& out);
cx_common::Status Int(const pugi::xml_node& parent, const char* name, int& out);
cx_common::Status Bool(const pugi::xml_node& parent, const char* name, bool& out);

// Appends <name>value</name> unless `value` is empty.
void Put(pugi::xml_node& parent, const char* name, const std::string& value);
std::string Write(const pugi::xml_document& doc);

}  // namespace trelkit::xml

namespace trelkit {
struct Object;
struct Owner;
// The entry records of listings and part lists.
cx_common::Status DecodeObjectEntry(const pugi::xml_node& n, Object& o);
void DecodeOwner(const pugi::xml_node& parent, const char* name, std::optional<Owner>& out);
}  // namespace trelkit
