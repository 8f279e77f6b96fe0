// JSON decoding helpers for the records of the cloud API: member names match exactly first and
// then without regard to case, and members a record does not have are ignored. Heavy include:
// for .cpp files only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/cx_common/error.h"
#include "framework/cx_common/json.h"

namespace quenlorcloud::common::http {

// The member `name` of `obj` (an object), or nullptr.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view name);

// Parses `body`; the error text is the decoder's.
cx_common::Result<nlohmann::json> ParseJson(std::string_view body);

// Typed reads of a member: absent or null leaves `out` alone; a value of another type fails
// with "member <name>: expected <type>".
cx_common::Status ReadText(const nlohmann::json& obj, std::string_view name, std::string& out);
cx_common::Status ReadText(const nlohmann::json& obj, std::string_view name, std::optional<std::string>& out);
// An integer, or a number without a fraction written as a float ("3.0", "1e3"); one outside
// the 64-bit range fails with "member <name>: integer out of range".
cx_common::Status ReadInt(const nlohmann::json& obj, std::string_view name, int64_t& out);
cx_common::Status ReadBool(const nlohmann::json& obj, std::string_view name, bool& out);
// The member as an object (nullptr when absent or null); fails when it is not an object.
cx_common::Result<const nlohmann::json*> ReadObject(const nlohmann::json& obj, std::string_view name);

}  // namespace quenlorcloud::common::http
