// JSON form of the control-plane agent schema's records, as the lister's control-plane calls
// write them into request bodies: keys are the field names in declared order (not number order),
// a field holding its empty value (empty text, 0, false, empty list, absent record) is left out,
// and 64-bit integers are plain JSON numbers with all their digits, never quoted.
//
// Pure functions of their argument; safe for concurrent use.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace google::protobuf {
class Message;
}

namespace wendle_genapis {

// The record as an ordered JSON value, to be placed into a larger request body.
nlohmann::ordered_json ToJsonValue(const google::protobuf::Message& record);

// The record as compact JSON text.
std::string ToJson(const google::protobuf::Message& record);

}  // namespace wendle_genapis
