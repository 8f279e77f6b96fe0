// How the stand-in's servers write a record into their logs: protobuf's JSON form of it, "{}"
// when it has none.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <string>

namespace testing_vestrel {

inline std::string Json(const google::protobuf::Message& m) {
  std::string out;
  if (!google::protobuf::util::MessageToJsonString(m, &out).ok()) return "{}";
  return out;
}

}  // namespace testing_vestrel
