/*
 * Replaces secret values in log fields before they are written out. MaskField tests the field's
 * key first and looks inside the value only when the key is harmless, calling itself for the
 * members of an object. NeedsMask walks the same cases without building anything, so a caller can
 * skip the copy.
 */
#include "framework/cx_logger/mask.h"

#include "framework/cx_common/secret.h"

namespace cx_logger {

Field MaskField(const Field& field) {
  if (cx_common::IsSecretName(field.key)) {
    switch (field.kind) {
      case Field::Kind::Int: case Field::Kind::Uint: case Field::Kind::Float: case Field::Kind::Bool:
      case Field::Kind::Time: case Field::Kind::Duration: case Field::Kind::Null:
        return field;  // a typed value is a count, a switch or a time, never a credential
      // Text, lists and whole objects collapse into one masked string, so an object under a secret
      // key loses its members' names too.
      default:
        return String(field.key, std::string(cx_common::kSecretMask));
    }
  }
  switch (field.kind) {
    case Field::Kind::String: {
      // The flag spares only the text scan; a secret key has already been dealt with above.
      if (field.masked) return field;
      Field f = field;
      f.str = cx_common::MaskSecretsInText(field.str);
      return f;
    }
    case Field::Kind::Strings: {
      Field f = field;
      for (auto& s : f.strs) s = cx_common::MaskSecretsInText(s);
      return f;
    }
    case Field::Kind::Object: {
      std::vector<Field> members;
      // A null object comes out as an object with no members.
      if (field.obj) {
        members.reserve(field.obj->size());
        for (const auto& m : *field.obj) members.push_back(MaskField(m));
      }
      return Object(field.key, std::move(members));
    }
    default:
      return field;
  }
}

bool NeedsMask(const Field& field) {
  switch (field.kind) {
    case Field::Kind::String:
      // The key counts even when the text is already masked, because MaskField replaces such a
      // value regardless of the flag.
      return cx_common::IsSecretName(field.key) || (!field.masked && cx_common::HoldsSecretPair(field.str));
    case Field::Kind::Strings:
      if (cx_common::IsSecretName(field.key)) return true;
      for (const auto& s : field.strs) {
        if (cx_common::HoldsSecretPair(s)) return true;
      }
      return false;
    case Field::Kind::Object:
      if (cx_common::IsSecretName(field.key)) return true;
      if (field.obj) {
        for (const auto& m : *field.obj) {
          if (NeedsMask(m)) return true;
        }
      }
      return false;
    default:
      return false;  // numbers, booleans, times and nulls are shown as they are
  }
}

std::vector<Field> MaskFields(Fields fields) {
  std::vector<Field> out;
  out.reserve(fields.size());
  for (const auto& f : fields) out.push_back(MaskField(f));
  return out;
}

}  // namespace cx_logger
