// The one JSON form of the registry's records: the protocol-buffer JSON mapping as the registry
// and the client's cache files write it. Keys are the schemas' JSON names (so "vpc_id" beside
// "healthCheck"), enums are written by name (a number without a name as the number), wrappers
// as their bare values, 64-bit integers as quoted decimals, durations as "1.500s", fields that
// are absent or at their default left out, no whitespace. The reader takes the same form and
// skips members the schema does not know, since a newer registry adds fields that an older
// client must read past.
//
// Both functions are safe for concurrent use; neither changes anything but its output.
#pragma once

#include <string>
#include <string_view>

#include "framework/cx_common/error.h"

namespace google::protobuf {
class Message;
}

namespace vestrel_server_api::codec {

// The record as JSON text. Fails (invalid argument) for a value the mapping cannot write, such
// as a duration beyond the mapping's range.
cx_common::Result<std::string> ToJson(const google::protobuf::Message& msg);

// Replaces `msg` with the record read from `json`. A text that is not such a record fails with an
// invalid-argument error that names the fault but quotes none of the text (a cache file holds
// service tokens); `msg` is then left cleared.
cx_common::Status FromJson(std::string_view json, google::protobuf::Message* msg);

}  // namespace vestrel_server_api::codec
