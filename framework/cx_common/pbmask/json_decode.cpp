// The reading half of the JSON codec: request bodies of the HTTP gateway.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cmath>
#include <limits>

#include "framework/cx_common/json.h"
#include "framework/cx_common/pbmask/pbmask.h"

namespace cx_common::pbmask {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using nlohmann::json;

using Class = JsonDecodeDetail::Class;

// Builds the errors of this decoder: the text is for people, while the attached JsonDecodeDetail
// lets a caller tell the failures apart without parsing that text.
Error Classified(std::string text, Class cls, std::string path = "", std::string enumName = "", std::string token = "") {
  auto d = std::make_shared<JsonDecodeDetail>();
  d->cls = cls;
  d->path = std::move(path);
  d->enumName = std::move(enumName);
  d->token = std::move(token);
  return Error(ErrorKind::kInvalidArgument, std::move(text)).WithDetail(std::move(d));
}

// The path starts as the field's own name; Within puts the names of the enclosing fields before it
// as the error travels outwards.
Error Bad(const FieldDescriptor* f, const std::string& why, Class cls = Class::kOther) {
  return Classified("json: field " + f->name() + ": " + why, cls, f->name());
}

// A value of the wrong JSON type for its field.
Error WrongType(const FieldDescriptor* f, const std::string& why) { return Bad(f, why, Class::kType); }

// The same failure seen from the message that holds `f`: its path gains the field's name.
Error Within(const FieldDescriptor* f, const Error& inner) {
  // An inner error without a detail counts as kOther with an empty path.
  const auto* d = inner.Detail<JsonDecodeDetail>();
  Class cls = d ? d->cls : Class::kOther;
  std::string path = d ? d->path : "";
  // The inner prefix is cut off so that it is not repeated at each level: "json: field page: not a
  // number" seen from filter becomes "json: field filter.page: not a number".
  const std::string head = "json: field " + path + ": ";
  std::string why = inner.Message().starts_with(head) ? inner.Message().substr(head.size()) : inner.Message();
  path = path.empty() ? f->name() : f->name() + "." + path;
  return Classified("json: field " + path + ": " + why, cls, path, d ? d->enumName : "", d ? d->token : "");
}

// Accepts the standard and the URL-safe alphabet, even mixed, and needs no padding: reading stops
// at the first '=' or at the end of the text. Other characters, white space included, are refused.
Result<std::string> FromBase64(const std::string& in) {
  auto digit = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    int d = digit(c);
    if (d < 0) return Fail(ErrorKind::kInvalidArgument, "not base64");
    // Six bits go in per digit and a byte comes out once eight are there. For "TWE=", T and W (19,
    // 22) make 1238, which shifted right by 4 gives 77, 'M'; E (4) completes 97, 'a'. Older bits
    // pushed off the top of acc were already written out.
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Bits that do not fill a byte are dropped: "TQ" gives 'M' and leaves 4 bits.
  return out;
}

// A JSON number, or a text holding one, as an integer of the range [lo, hi].
template <typename T>
Result<T> Integer(const json& v) {
  if (v.is_number_integer()) {
    // Unsigned values are read as uint64_t because those above the int64_t maximum would not
    // survive the signed read below. For int32_t, 3000000000 is refused here as greater than
    // 2147483647.
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return Fail(ErrorKind::kInvalidArgument, "out of range");
      return static_cast<T>(u);
    }
    auto i = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      // Without this test -1 would turn into a huge positive number in the cast.
      if (i < 0) return Fail(ErrorKind::kInvalidArgument, "out of range");
      if (static_cast<uint64_t>(i) > std::numeric_limits<T>::max()) return Fail(ErrorKind::kInvalidArgument, "out of range");
    } else {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) {
        return Fail(ErrorKind::kInvalidArgument, "out of range");
      }
    }
    return static_cast<T>(i);
  }
  if (v.is_number_float()) {
    // A number written with a fraction or an exponent arrives as a double; 3.0 and 1e3 have a
    // whole value and can pass, 1.5 cannot.
    double d = v.get<double>();
    if (std::trunc(d) != d || d < static_cast<double>(std::numeric_limits<T>::min()) ||
        d > static_cast<double>(std::numeric_limits<T>::max())) {
      return Fail(ErrorKind::kInvalidArgument, "not an integer");
    }
    return static_cast<T>(d);
  }
  if (v.is_string()) {
    // The text is parsed as JSON with exceptions off, so "42" works and "042" or "abc" is
    // discarded. The result must be a number, so the call below goes one level deep at most.
    json parsed = json::parse(v.get<std::string>(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_number()) return Fail(ErrorKind::kInvalidArgument, "not a number");
    return Integer<T>(parsed);
  }
  return Fail(ErrorKind::kInvalidArgument, "not a number");
}

// JSON has no literals for NaN and the infinities, so they are taken as these three exact texts;
// other texts must hold a JSON number.
Result<double> Float(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (s == "Infinity") return std::numeric_limits<double>::infinity();
    if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
    json parsed = json::parse(s, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_number()) return parsed.get<double>();
  }
  return Fail(ErrorKind::kInvalidArgument, "not a number");
}

// Declared ahead because SetValue and Fill call each other for nested messages.
Status Fill(const json& obj, Message* m);

// One value of `f` into `m` (appended when `f` is repeated).
Status SetValue(Message* m, const FieldDescriptor* f, const json& v) {
  const Reflection* r = m->GetReflection();
  // Reflection has separate calls for repeated and singular fields, and using the wrong one is a
  // fatal error in protobuf; hence the choice between Add and Set in the cases below.
  const bool rep = f->is_repeated();
  // A number read from a boolean, an object or an array is a value of the wrong type; one that
  // does not fit or does not parse is not.
  auto fail = [f, &v](const Error& e) -> Status {
    return Fail(Bad(f, e.Text(), v.is_string() || v.is_number() ? Class::kOther : Class::kType));
  };
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      auto x = Integer<int32_t>(v);
      if (!x) return fail(x.error());
      rep ? r->AddInt32(m, f, *x) : r->SetInt32(m, f, *x);
      break;
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      auto x = Integer<int64_t>(v);
      if (!x) return fail(x.error());
      rep ? r->AddInt64(m, f, *x) : r->SetInt64(m, f, *x);
      break;
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      auto x = Integer<uint32_t>(v);
      if (!x) return fail(x.error());
      rep ? r->AddUInt32(m, f, *x) : r->SetUInt32(m, f, *x);
      break;
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      auto x = Integer<uint64_t>(v);
      if (!x) return fail(x.error());
      rep ? r->AddUInt64(m, f, *x) : r->SetUInt64(m, f, *x);
      break;
    }
    case FieldDescriptor::CPPTYPE_FLOAT:
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      auto x = Float(v);
      if (!x) return fail(x.error());
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT) {
        rep ? r->AddFloat(m, f, static_cast<float>(*x)) : r->SetFloat(m, f, static_cast<float>(*x));
      } else {
        rep ? r->AddDouble(m, f, *x) : r->SetDouble(m, f, *x);
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      if (!v.is_boolean()) return Fail(WrongType(f, "not a boolean"));
      rep ? r->AddBool(m, f, v.get<bool>()) : r->SetBool(m, f, v.get<bool>());
      break;
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      // An enum is given by name or by number. A name must be declared in the enum, while a number
      // is passed on without a check against the declared values.
      int number = 0;
      if (v.is_string()) {
        const auto* e = f->enum_type()->FindValueByName(v.get<std::string>());
        if (e == nullptr) {
          // The token is the value as JSON text, quotes included. The replace handler keeps dump
          // from throwing on invalid UTF-8.
          return Fail(Classified("json: field " + f->name() + ": unknown value " + v.get<std::string>(),
                                 Class::kUnknownEnum, f->name(), f->enum_type()->full_name(),
                                 v.dump(-1, ' ', false, json::error_handler_t::replace)));
        }
        number = e->number();
      } else {
        auto x = Integer<int32_t>(v);
        if (!x) return fail(x.error());
        number = *x;
      }
      rep ? r->AddEnumValue(m, f, number) : r->SetEnumValue(m, f, number);
      break;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      if (!v.is_string()) return Fail(WrongType(f, "not a string"));
      std::string s = v.get<std::string>();
      // Bytes and strings share one C++ type, so the declared type decides whether the text is
      // base64.
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        auto b = FromBase64(s);
        if (!b) return fail(b.error());
        s = std::move(*b);
      }
      rep ? r->AddString(m, f, std::move(s)) : r->SetString(m, f, std::move(s));
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      if (!v.is_object()) return Fail(WrongType(f, "not an object"));
      // The sub-message exists before it is filled: an empty object still makes the field present,
      // and a failure inside leaves it partly filled in m.
      Message* sub = rep ? r->AddMessage(m, f) : r->MutableMessage(m, f);
      if (auto st = Fill(v, sub); !st) return Fail(Within(f, st.error()));
      break;
    }
  }
  return Ok();
}

// Protobuf reflection shows a map as a repeated field of entry messages, so a member becomes a new
// entry whose key and value are set like ordinary fields.
Status SetMap(Message* m, const FieldDescriptor* f, const json& v) {
  if (!v.is_object()) return Fail(WrongType(f, "not an object"));
  const FieldDescriptor* key = f->message_type()->map_key();
  const FieldDescriptor* value = f->message_type()->map_value();
  for (const auto& [k, item] : v.items()) {
    Message* entry = m->GetReflection()->AddMessage(m, f);
    // JSON keys are texts. For a boolean key "true" and "false" are converted and anything else
    // stays a text, which SetValue then refuses; an integer key can stay a text because Integer
    // reads numbers from texts.
    json keyJson = key->cpp_type() == FieldDescriptor::CPPTYPE_STRING ? json(k)
                   : key->cpp_type() == FieldDescriptor::CPPTYPE_BOOL
                       ? (k == "true" ? json(true) : k == "false" ? json(false) : json(k))
                       : json(k);
    if (auto st = SetValue(entry, key, keyJson); !st) return Fail(Within(f, st.error()));
    // The entry stays with its key and the default value, unlike a null field in Fill, which is
    // skipped altogether.
    if (item.is_null()) continue;
    if (auto st = SetValue(entry, value, item); !st) return Fail(Within(f, st.error()));
  }
  return Ok();
}

// Sets the fields named by the object's members and stops at the first failure, leaving in m what
// was set before it. Callers must not use the message after an error as if it were untouched.
Status Fill(const json& obj, Message* m) {
  const auto* d = m->GetDescriptor();
  for (const auto& [name, v] : obj.items()) {
    const FieldDescriptor* f = d->FindFieldByName(name);
    // A field answers to its declared name and to the camel-case form, so page_size and pageSize
    // both work; the scan below finds a JSON name set explicitly in the schema.
    if (f == nullptr) f = d->FindFieldByCamelcaseName(name);
    if (f == nullptr) {
      for (int i = 0; i < d->field_count() && f == nullptr; ++i) {
        if (d->field(i)->json_name() == name) f = d->field(i);
      }
    }
    if (f == nullptr || v.is_null()) continue;  // members the message does not have are ignored
    // Must come before the repeated case, since a map field also counts as repeated and would be
    // asked for an array.
    if (f->is_map()) {
      if (auto st = SetMap(m, f, v); !st) return st;
    } else if (f->is_repeated()) {
      if (!v.is_array()) return Fail(WrongType(f, "not an array"));
      for (const auto& item : v) {
        // A null inside an array is not skipped like a null member: it reaches SetValue and fails
        // as a wrong type. The error names the field but not the position of the element.
        if (auto st = SetValue(m, f, item); !st) return st;
      }
    } else if (auto st = SetValue(m, f, v); !st) {
      return st;
    }
  }
  return Ok();
}

}  // namespace

Status FromJson(std::string_view text, Message* msg) { return FromJson(text, msg, JsonReadOptions{}); }

Status FromJson(std::string_view text, Message* msg, const JsonReadOptions& options) {
  // A blank body is not an error and leaves msg as it was.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Ok();
  json doc;
  if (options.first_value_only) {
    // The SAX reader in non-strict mode stops after the first complete value.
    nlohmann::detail::json_sax_dom_parser<json> sax(doc, false);
    bool ok = false;
    try {
      // The last argument turns strict mode off, so text after the first value is accepted; the
      // json::parse call in the other branch refuses it.
      ok = json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, false);
    } catch (const std::exception&) {
      ok = false;
    }
    if (!ok || doc.is_discarded()) {
      return Fail(Classified("json: the body is not valid JSON", Class::kSyntax));
    }
  } else {
    doc = json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded()) return Fail(Classified("json: the body is not valid JSON", Class::kSyntax));
  }
  // Valid JSON such as [1] or 3 is classed as a wrong type, not as a syntax error.
  if (!doc.is_object()) return Fail(Classified("json: the body is not a JSON object", Class::kType));
  try {
    return Fill(doc, msg);
  } catch (const std::exception& e) {
    // An error made from an exception carries no JsonDecodeDetail, so a caller that reads the
    // detail must allow for null.
    return Fail(ErrorKind::kInvalidArgument, std::string("json: ") + e.what());
  }
}

}  // namespace cx_common::pbmask
