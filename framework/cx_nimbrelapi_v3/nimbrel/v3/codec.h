// The message codec of the API-v3 gateway and of the services' action handlers, and the strict
// reader of the request meta.
//
// Marshal writes a message in JSON with the schema's field names (not the lower-camel JSON
// names), every field also at its default value, 64-bit integers as texts, bytes in base64 and
// absent messages as null; the two instances differ only in writing enumerations as numbers or
// as value names. Unmarshal reads the first JSON value of a text (whatever follows is ignored),
// takes a field under its schema name or its JSON name and ignores members no field has. Its
// errors carry a cx_common::pbmask::JsonDecodeDetail that tells the four kinds apart (bad JSON,
// a value of the wrong type, an enumeration value by a name it lacks, anything else); an unknown
// enumeration name reads "unknown value %q for enum %s" (the value's JSON text quoted, then the
// enumeration's full name).
//
// The process-wide current instance starts as enum-as-number and is set while the gateway is
// built, before any request is served; it is read without a lock afterwards.
#pragma once

#include <string>
#include <string_view>

#include "framework/cx_common/error.h"

namespace google::protobuf {
class Message;
}

namespace cx_nimbrelapi_v3::nimbrel::apiv3 {
class RequestMeta;
}

namespace cx_nimbrelapi_v3::nimbrel::v3 {

class Marshaler {
 public:
  explicit constexpr Marshaler(bool enumAsName) : enumAsName_(enumAsName) {}
  cx_common::Result<std::string> Marshal(const google::protobuf::Message& msg) const;
  cx_common::Status Unmarshal(std::string_view data, google::protobuf::Message* msg) const;
  bool EnumAsName() const { return enumAsName_; }

 private:
  bool enumAsName_;
};

const Marshaler& EnumAsNumber();
const Marshaler& EnumAsName();
const Marshaler& CurrentMarshaler();
void SetCurrentMarshaler(const Marshaler& m);

// Decodes with the current instance; the action handlers fill their request messages with it.
cx_common::Status Unmarshal(std::string_view data, google::protobuf::Message* msg);

// The meta of a request body: member names exactly as the fields are named (case included),
// members without a field ignored, JSON null leaving a field as it is; a value of another JSON
// type, a number in a text, bad JSON or anything behind the object is an error. A body of
// JSON null gives an empty meta.
cx_common::Status DecodeRequestMeta(std::string_view body, apiv3::RequestMeta* meta);

// Go's %q of a text: quoted, with backslash escapes for quotes, backslashes and control bytes.
std::string QuoteText(std::string_view s);

}  // namespace cx_nimbrelapi_v3::nimbrel::v3
