// The JSON codec of record tables, on nlohmann's ordered_json so that keys keep table order.

#include "framework/cx_common/json.h"
#include "framework/cx_common/secret.h"
#include "trelkit/encoding.h"
#include "trelkit/record.h"

namespace trelkit::rec {
namespace {

using Json = nlohmann::ordered_json;
// A fixed text, so the mask does not show how long the hidden value is.
constexpr const char* kMask = "***";

// With member names every field takes part, query and header fields included. Otherwise the body
// kinds do, XML ones among them, so a table made for XML can also be written as JSON.
bool InJson(const Field& f, const JsonMode& mode) {
  return mode.memberNames || f.kind == Kind::Element || f.kind == Kind::Json || f.kind == Kind::Attr ||
         f.kind == Kind::Text;
}
// The part before the first ">" is an XML wrapper and is dropped: "Input>Url" gives "Url", with no
// nested object. Writer and reader both take their keys from here, which keeps them in agreement.
std::string KeyOf(const Field& f, const JsonMode& mode) {
  if (mode.memberNames) return f.member;
  std::string_view w = f.wire;
  const size_t gt = w.find('>');
  return std::string(gt == std::string_view::npos ? w : w.substr(gt + 1));
}

// Declared ahead because ValueToJson and ToJson call each other for nested records.
cx_common::Result<Json> ToJson(const RecordDesc& d, const void* record, const JsonMode& mode);

cx_common::Result<Json> ValueToJson(const ValueOps& ops, const void* v, const JsonMode& mode) {
  switch (ops.type) {
    case Type::String: return Json(*static_cast<const std::string*>(v));
    case Type::Int: return Json(*static_cast<const int64_t*>(v));
    case Type::Int32: return Json(*static_cast<const int*>(v));
    case Type::Uint32: return Json(*static_cast<const uint32_t*>(v));
    case Type::Bool: return Json(*static_cast<const bool*>(v));
    case Type::Float: return Json(*static_cast<const float*>(v));
    case Type::Double: return Json(*static_cast<const double*>(v));
    case Type::Any: {
      const std::string& text = static_cast<const Any*>(v)->json;
      // No text means no value, which is written as null; an empty text would not parse.
      if (text.empty()) return Json(nullptr);
      // The false argument turns parse exceptions off, so bad text comes back as a discarded
      // value.
      Json j = Json::parse(text, nullptr, false);
      if (j.is_discarded()) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "json: a value of any shape is not JSON");
      return j;
    }
    case Type::Headers: {
      // Names become keys and their values arrays, so a repeated header keeps every value: two
      // Origin lines give one "Origin" key with two entries.
      Json j = Json::object();
      for (const auto& [name, value] : *static_cast<const fennic::Headers*>(v)) {
        // Header entries have no field flags of their own, so whether one is secret is decided by
        // its name. The lower-casing lets any spelling of the token header match.
        const bool secret = mode.maskSecrets && (cx_common::IsSecretName(name) || ToLowerAscii(name) == "x-vabo-security-token");
        // A new key starts as null, and push_back turns null into an array.
        j[name].push_back(secret ? std::string(kMask) : value);
      }
      return j;
    }
    case Type::Record: return ToJson(*ops.record(), v, mode);
  }
  return Json(nullptr);
}

cx_common::Result<Json> MemberToJson(const Field& f, const void* record, const JsonMode& mode) {
  const void* m = f.at(record);
  const ValueOps& ops = *f.ops;
  // Comes before the shape is looked at, so an absent secret is masked just like one that is set.
  if (mode.maskSecrets && f.Has(kSecret)) return Json(kMask);
  switch (ops.shape) {
    case Shape::Value: return ValueToJson(ops, m, mode);
    case Shape::Optional:
      if (!ops.has(m)) return Json(nullptr);
      return ValueToJson(ops, ops.get(m), mode);
    case Shape::List: {
      // A list that has nothing is written as null, not as an empty array; the golden documents in
      // the tests depend on this.
      if (!ops.has(m)) return Json(nullptr);
      Json a = Json::array();
      for (size_t i = 0, n = ops.size(m); i < n; ++i) {
        auto v = ValueToJson(ops, ops.at(m, i), mode);
        if (!v) return v;
        a.push_back(std::move(*v));
      }
      return a;
    }
    case Shape::Map: {
      if (!ops.has(m)) return Json(nullptr);
      Json o = Json::object();
      // The callback captures nothing and gets its state through the void pointer, so everything
      // it needs travels in this struct.
      struct Cookie {
        Json* o;
        const ValueOps* ops;
        const JsonMode* mode;
        std::optional<cx_common::Error> err;
      } cookie{&o, &ops, &mode, std::nullopt};
      ops.each(m, &cookie, [](void* c, const std::string& key, const void* v) {
        auto* k = static_cast<Cookie*>(c);
        // The callback returns nothing and so cannot end the walk; after the first error the later
        // entries are skipped and that error is kept.
        if (k->err) return;
        auto j = ValueToJson(*k->ops, v, *k->mode);
        if (!j) {
          k->err = j.error();
          return;
        }
        (*k->o)[key] = std::move(*j);
      });
      if (cookie.err) return cx_common::Fail(*cookie.err);
      return o;
    }
  }
  return Json(nullptr);
}

cx_common::Result<Json> ToJson(const RecordDesc& d, const void* record, const JsonMode& mode) {
  Json o = Json::object();
  for (const Field& f : d.fields) {
    if (!InJson(f, mode)) continue;
    // Members are left out only in plain mode. With nullForAbsent or memberNames an empty string
    // is written as "" and an absent optional as null.
    if (!mode.nullForAbsent && !mode.memberNames && f.Has(kOmit) && !f.Has(kAlways) && IsEmpty(f, record)) continue;
    auto v = MemberToJson(f, record, mode);
    if (!v) return v;
    // Keys within one table must differ once their wrappers are dropped; of two equal ones the
    // later field's value would stay.
    o[KeyOf(f, mode)] = std::move(*v);
  }
  return o;
}

cx_common::Status FromJson(const RecordDesc& d, void* record, const Json& j, const JsonMode& mode);

cx_common::Status Mismatch(std::string_view key, const char* want) {
  return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                         "json: cannot read \"" + std::string(key) + "\": want " + want);
}

// Types are not converted: the string "5" is refused for an integer. The key serves the error
// text, and also reaches nested calls for that purpose.
cx_common::Status ValueFromJson(const ValueOps& ops, void* v, const Json& j, std::string_view key, const JsonMode& mode) {
  switch (ops.type) {
    case Type::String:
      if (!j.is_string()) return Mismatch(key, "a string");
      *static_cast<std::string*>(v) = j.get<std::string>();
      return cx_common::Ok();
    case Type::Int:
      // The JSON library treats 5.0 as a floating number, so it is refused here although its value
      // is whole.
      if (!j.is_number_integer()) return Mismatch(key, "an integer");
      *static_cast<int64_t*>(v) = j.get<int64_t>();
      return cx_common::Ok();
    case Type::Int32:
      if (!j.is_number_integer()) return Mismatch(key, "an integer");
      *static_cast<int*>(v) = j.get<int>();
      return cx_common::Ok();
    case Type::Uint32:
      // The parser marks integers without a minus sign as unsigned, so -1 fails this test.
      if (!j.is_number_unsigned()) return Mismatch(key, "an unsigned integer");
      *static_cast<uint32_t*>(v) = j.get<uint32_t>();
      return cx_common::Ok();
    case Type::Bool:
      if (!j.is_boolean()) return Mismatch(key, "true or false");
      *static_cast<bool*>(v) = j.get<bool>();
      return cx_common::Ok();
    case Type::Float:
      // Integers pass as well, so 5 is a valid value for a floating member.
      if (!j.is_number()) return Mismatch(key, "a number");
      *static_cast<float*>(v) = j.get<float>();
      return cx_common::Ok();
    case Type::Double:
      if (!j.is_number()) return Mismatch(key, "a number");
      *static_cast<double*>(v) = j.get<double>();
      return cx_common::Ok();
    case Type::Any:
      // The value is written out again, so spacing may differ from the body that was read.
      static_cast<Any*>(v)->json = j.dump();
      return cx_common::Ok();
    case Type::Headers: {
      if (!j.is_object()) return Mismatch(key, "an object of header fields");
      auto& h = *static_cast<fennic::Headers*>(v);
      for (const auto& [name, value] : j.items()) {
        // A lone string counts as one value, while arrays match what ValueToJson writes. Values
        // are added to those already in the set.
        if (value.is_string()) {
          h.Add(name, value.get<std::string>());
        } else if (value.is_array()) {
          for (const auto& e : value) {
            if (!e.is_string()) return Mismatch(name, "header values as strings");
            h.Add(name, e.get<std::string>());
          }
        } else {
          return Mismatch(name, "header values as strings");
        }
      }
      return cx_common::Ok();
    }
    case Type::Record:
      // FromJson looks up keys without checking for an object itself, so its callers do; ReadJson
      // makes the same check for the body.
      if (!j.is_object()) return Mismatch(key, "an object");
      return FromJson(*ops.record(), v, j, mode);
  }
  return cx_common::Ok();
}

// An exact match wins over one that differs in case; among the latter the first in document order
// is taken. The pointer leads into the object passed in and is good only while that object lives
// unchanged.
const Json* Lookup(const Json& o, const std::string& key, bool caseInsensitive) {
  if (auto it = o.find(key); it != o.end()) return &*it;
  if (!caseInsensitive) return nullptr;
  const std::string want = ToLowerAscii(key);
  for (auto it = o.begin(); it != o.end(); ++it)
    if (ToLowerAscii(it.key()) == want) return &*it;
  return nullptr;
}

// The table drives the reading, so keys it does not list are ignored. Members read before a
// failure keep their new values.
cx_common::Status FromJson(const RecordDesc& d, void* record, const Json& j, const JsonMode& mode) {
  for (const Field& f : d.fields) {
    if (!InJson(f, mode)) continue;
    const std::string key = KeyOf(f, mode);
    const Json* v = Lookup(j, key, mode.caseInsensitive);
    // Null is treated like a missing key: the member is left as it was, not reset.
    if (v == nullptr || v->is_null()) continue;
    void* m = f.atMut(record);
    const ValueOps& ops = *f.ops;
    switch (ops.shape) {
      case Shape::Value:
        if (auto st = ValueFromJson(ops, m, *v, key, mode); !st) return st;
        break;
      case Shape::Optional:
        if (auto st = ValueFromJson(ops, ops.emplace(m), *v, key, mode); !st) return st;
        break;
      case Shape::List:
        if (!v->is_array()) return Mismatch(key, "an array");
        for (const auto& e : *v) {
          // A null entry is not skipped as a null member is; in a list of strings it fails as a
          // mismatch.
          if (auto st = ValueFromJson(ops, ops.append(m), e, key, mode); !st) return st;
        }
        break;
      case Shape::Map:
        if (!v->is_object()) return Mismatch(key, "an object");
        for (const auto& [k, e] : v->items()) {
          // The entry's own key is passed on, so an error names the entry and not the map.
          if (auto st = ValueFromJson(ops, ops.insert(m, k), e, k, mode); !st) return st;
        }
        break;
    }
  }
  return cx_common::Ok();
}

}  // namespace

cx_common::Result<std::string> WriteJson(const RecordDesc& d, const void* record, JsonMode mode) {
  // The write hook applies to the outermost record; nested ones go through their tables in ToJson.
  // With member names the hook is passed over, so the members themselves are shown.
  if (d.hooks.write && !mode.memberNames) return d.hooks.write(record);
  auto j = ToJson(d, record, mode);
  if (!j) return cx_common::Fail(j.error());
  // Bytes that are not valid UTF-8 become the replacement character; the default handler would
  // throw. The other arguments give one line with non-ASCII text unescaped.
  return j->dump(-1, ' ', false, Json::error_handler_t::replace);
}

cx_common::Status ReadJson(const RecordDesc& d, void* record, std::string_view body, JsonMode mode) {
  if (d.hooks.sink && !mode.memberNames) {
    // The sink sees the raw body before parsing, so it has its copy even when the body turns out
    // not to be JSON. It adds to the read hook or the table and replaces neither.
    if (auto st = d.hooks.sink(record, body); !st) return st;
  }
  if (d.hooks.read && !mode.memberNames) return d.hooks.read(record, body);
  const Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "json: the body is not JSON");
  if (!j.is_object()) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "json: the body is not a JSON object");
  return FromJson(d, record, j, mode);
}

// Meant for showing a record, so it reports no error: if a member cannot be written, such as an
// Any with text that is not JSON, the result is "{}".
std::string Dump(const RecordDesc& d, const void* record) {
  JsonMode mode;
  mode.memberNames = true;
  mode.maskSecrets = true;
  auto text = WriteJson(d, record, mode);
  return text ? *text : "{}";
}

namespace {

// JSON maps to elements by repetition: under the name "r", an object whose "a" is [1,2] gives one
// r element holding two a elements, 1 and 2. Null writes nothing, and neither does an empty array.
cx_common::Status WalkJsonXml(const Json& j, std::string_view name, AnyXmlSink& sink) {
  if (j.is_null()) return cx_common::Ok();
  if (j.is_array()) {
    for (const Json& e : j)
      if (auto st = WalkJsonXml(e, name, sink); !st) return st;
    return cx_common::Ok();
  }
  // Opened after the null and array cases, which have no element of their own. A failing child
  // returns before Close, so the sink's output is complete only on success.
  if (auto st = sink.Open(name); !st) return st;
  if (j.is_object()) {
    for (const auto& [k, v] : j.items())
      if (auto st = WalkJsonXml(v, k, sink); !st) return st;
  } else if (j.is_string()) {
    // The bare string is passed on; dump would add quotes and JSON escapes.
    sink.Text(j.get_ref<const std::string&>());
  } else {
    sink.Text(j.dump());
  }
  sink.Close(name);
  return cx_common::Ok();
}

}  // namespace

// An Any without text writes no element at all, unlike an empty JSON string, which gives an
// element with empty text.
cx_common::Status WalkAnyXml(const Any& v, std::string_view name, AnyXmlSink& sink) {
  if (v.json.empty()) return cx_common::Ok();
  const Json j = Json::parse(v.json, nullptr, false);
  if (j.is_discarded()) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "xml: a value of any shape is not JSON");
  return WalkJsonXml(j, name, sink);
}

}  // namespace trelkit::rec
