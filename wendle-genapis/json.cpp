/*
 * Turns a protobuf record into ordered JSON by reflection, so it works for message types it knows
 * nothing about. ToJsonValue picks the fields to write and Value converts one field or list
 * element, calling back into ToJsonValue for nested records. ToJson prints the result as text.
 */
#include "wendle-genapis/json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "framework/cx_common/json.h"

namespace wendle_genapis {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// An index of 0 or more reads that element of a repeated field; -1 reads a singular field. The
// choice matters because protobuf reflection treats a singular getter on a repeated field, or the
// reverse, as a fatal usage error.
nlohmann::ordered_json Value(const Message& m, const FieldDescriptor* f, int index) {
  const Reflection* r = m.GetReflection();
  bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f);
    case FieldDescriptor::CPPTYPE_INT64: return rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f);
    case FieldDescriptor::CPPTYPE_UINT32: return rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
    case FieldDescriptor::CPPTYPE_UINT64: return rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
    case FieldDescriptor::CPPTYPE_FLOAT: return rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f);
    case FieldDescriptor::CPPTYPE_DOUBLE: return rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
    case FieldDescriptor::CPPTYPE_BOOL: return rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f);
    // The records carry enumerated values as plain integers; an enum field is written the same way.
    case FieldDescriptor::CPPTYPE_ENUM: return rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
    // Protobuf reports bytes fields under this C++ type too, so they are written as text, not as
    // base64.
    case FieldDescriptor::CPPTYPE_STRING: return rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return ToJsonValue(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
  }
  return nullptr;
}

}  // namespace

nlohmann::ordered_json ToJsonValue(const Message& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  const auto* d = record.GetDescriptor();
  const Reflection* r = record.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {  // declaration order
    const FieldDescriptor* f = d->field(i);
    if (f->is_repeated()) {
      int n = r->FieldSize(record, f);
      // Elements inside a list are not filtered: a list of one zero is still written as [0].
      if (n == 0) continue;
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (int j = 0; j < n; ++j) list.push_back(Value(record, f, j));
      out[f->name()] = std::move(list);
    } else if (r->HasField(record, f)) {  // proto3 scalars: set means not at their zero value
      out[f->name()] = Value(record, f, -1);
    }
  }
  return out;
}

// Text that is not UTF-8 is written with replacement characters rather than throwing.
std::string ToJson(const Message& record) {
  return ToJsonValue(record).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace wendle_genapis
