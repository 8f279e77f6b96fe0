#include "vestrel-server-api/codec/json.h"

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

namespace vestrel_server_api::codec {
namespace {

namespace util = google::protobuf::util;

util::JsonPrintOptions PrintOptions() {
  util::JsonPrintOptions o;
  o.add_whitespace = false;
  o.always_print_primitive_fields = false;
  o.always_print_enums_as_ints = false;
  o.preserve_proto_field_names = false;
  return o;
}

util::JsonParseOptions ParseOptions() {
  util::JsonParseOptions o;
  o.ignore_unknown_fields = true;
  o.case_insensitive_enum_parsing = false;
  return o;
}

// The library's messages may go on with a copy of the input around the fault (after a line
// break), and may quote the value that did not fit its field; only the first line is kept, and
// a quoted value is cut out of it, so that the reason names the field and never its content.
std::string Reason(std::string_view message) {
  std::string line(message.substr(0, message.find('\n')));
  constexpr std::string_view kValue = "invalid value ";
  constexpr std::string_view kType = " for type ";
  if (const auto at = line.find(kValue); at != std::string::npos) {
    if (const auto end = line.rfind(kType); end != std::string::npos && end >= at + kValue.size()) {
      line.replace(at + kValue.size() - 1, end - (at + kValue.size() - 1), "");
    }
  }
  return line;
}

}  // namespace

cx_common::Result<std::string> ToJson(const google::protobuf::Message& msg) {
  std::string out;
  const auto status = util::MessageToJsonString(msg, &out, PrintOptions());
  if (!status.ok()) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                           "cannot write " + msg.GetTypeName() + " as JSON: " + Reason(status.message().as_string()));
  }
  return out;
}

cx_common::Status FromJson(std::string_view json, google::protobuf::Message* msg) {
  msg->Clear();
  const auto status = util::JsonStringToMessage({json.data(), json.size()}, msg, ParseOptions());
  if (!status.ok()) {
    msg->Clear();
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                           "invalid JSON for " + msg->GetTypeName() + ": " + Reason(status.message().as_string()));
  }
  return cx_common::Ok();
}

}  // namespace vestrel_server_api::codec
