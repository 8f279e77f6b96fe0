// Renders any protocol-buffer message for a log with its secrets masked.
//
// A field counts as a secret when cx_common::IsSecretName says so of its name; its string or bytes
// values (each element of a repeated field, each value of a map) show as kSecretMask, through
// every level of sub-messages, repeated fields and maps. A string-to-string map also masks the
// value of every entry whose key is a secret name, and every text inside a sub-message held under
// a secret name is masked as well. Numbers, booleans and enumerations are never masked, whatever
// their name (NeedQpsToken is a count). Every other string is passed through
// cx_common::MaskSecretsInText, so a signed URL or a query string in a plain field loses its
// signature and token parameters. The caller's message is never changed.
//
// Unknown fields are left out of both renderings: without a name there is no way to tell whether
// they hold a secret (a reader built without a field may meet the lister's secret keys there).
//
// All functions are safe to call from many threads at once on distinct or shared (const) messages.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "framework/cx_common/error.h"

namespace google::protobuf {
class Message;
}

namespace cx_common::pbmask {

// A copy of `msg` with every secret value replaced by the mask (also an empty one, so that a log
// does not tell whether a secret was set) and without unknown fields.
std::unique_ptr<google::protobuf::Message> MaskedCopy(const google::protobuf::Message& msg);

struct JsonOptions {
  // Fields without presence are shown also at their zero value, empty lists and maps as [] and
  // {} (the protocol-buffer JSON form's "always print primitive fields").
  bool include_defaults = false;
  // 64-bit integers as quoted decimal texts, as the protocol-buffer JSON form writes them.
  bool int64_as_string = false;
  // Secrets masked as above. Off for answers that go back to their own caller (the HTTP
  // gateway), never for logs.
  bool mask = true;
  // An absent singular sub-message written as null instead of being left out.
  bool null_absent_messages = false;
  // Enumerations as their numbers instead of their value names.
  bool enum_as_number = false;
};

// JSON form for logs: field names as keys in declared order, fields at their zero value left out
// (secret fields always shown, masked), 64-bit integers as plain numbers, enumerations by value
// name (or the number a reader does not know), bytes in base64, map keys as strings, floating
// point numbers in their shortest form. Rendered straight from `msg`, without a copy.
std::string MaskedJson(const google::protobuf::Message& msg);
// The same, appended to `out` (a reused buffer), with the choices of `options`. Well-known types
// (Timestamp, Duration, wrappers) are rendered as the plain messages they are.
void AppendMaskedJson(std::string& out, const google::protobuf::Message& msg, const JsonOptions& options);

// The protocol-buffer text format of the masked copy; `single_line` joins it into one line.
std::string MaskedText(const google::protobuf::Message& msg, bool single_line = true);

// A JSON text carried inside a message or a record (a job's extra headers, its incremental
// source) as a log may show it: every string or null member under a secret name, at any depth,
// replaced by the mask; numbers and booleans stay. A text that is not JSON is masked whole, since
// its contents cannot be told apart.
std::string MaskedJsonText(std::string_view text);

// Fills `msg` from a JSON object: members named by a field's name or its JSON (lower-camel) name,
// members the message does not have ignored, null leaving a field unset; numbers also from
// quoted texts (64-bit integers), enumerations by name or number, bytes from base64, maps from
// objects. An empty or blank text leaves `msg` as it is. Anything else that does not fit fails
// with an invalid-argument error naming the member; `msg` may then be partly filled.
cx_common::Status FromJson(std::string_view json, google::protobuf::Message* msg);

// What kind of misfit a failed FromJson met, attached to its error (Error::Detail), so that a
// gateway can answer each kind with its own code without reading the text.
struct JsonDecodeDetail final : cx_common::ErrorDetail {
  enum class Class {
    kSyntax,       // the text is not JSON
    kType,         // a member holds a JSON value of the wrong type for its field
    kUnknownEnum,  // an enumeration named by a value name it does not have
    kOther,        // anything else (a number out of range, bad base64, no object at the top)
  };
  Class cls = Class::kOther;
  std::string path;     // the fields from the top, by schema name, joined by "."; "" when none
  std::string enumName; // kUnknownEnum: the enumeration's full name
  std::string token;    // kUnknownEnum: the JSON text of the value as read
};

struct JsonReadOptions {
  // Only the first JSON value of the text is read; whatever follows it is ignored.
  bool first_value_only = false;
};
cx_common::Status FromJson(std::string_view json, google::protobuf::Message* msg, const JsonReadOptions& options);

}  // namespace cx_common::pbmask
