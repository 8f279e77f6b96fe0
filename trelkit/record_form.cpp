// The scalar values of record tables, and the form codecs: query parameters and header fields.
#include <charconv>
#include <cmath>
#include <cstdio>

#include "trelkit/client.h"
#include "trelkit/encoding.h"
#include "trelkit/record.h"

namespace trelkit::rec {
namespace {

// T has to be the exact C++ type of the member behind the pointer, since the cast checks nothing;
// ScalarText chooses it from the field's Type tag.
template <class T>
std::string IntText(const void* v) {
  return std::to_string(*static_cast<const T*>(v));
}

// Accepts the text when the whole of it is one number that fits T. One leading plus is dropped
// first because from_chars does not take it, so "+5" gives 5. The parse goes into a local, so the
// target keeps its old value on failure.
template <class T>
cx_common::Status ParseIntText(void* v, std::string_view text) {
  T n{};
  std::string_view s = text;
  if (s.starts_with('+')) s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The end pointer catches trailing characters: "12ab" parses as 12 but stops at the "a" and
  // fails. A number too large for T sets ec and ends in the same message.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size())
    return cx_common::Fail("strconv.ParseInt: parsing \"" + std::string(text) + "\": invalid syntax");
  *static_cast<T*>(v) = n;
  return cx_common::Ok();
}

// Infinities and NaN are spelled by hand because to_chars would write "inf" and "nan". For other
// values to_chars without a precision gives the shortest text that reads back to the same T, which
// fits well within 64 bytes.
template <class T>
std::string FloatText(T f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f);
  return ec == std::errc() ? std::string(buf, p) : std::string("0");
}

// Follows the steps of ParseIntText. from_chars reads "inf" and "nan" in either letter case, so
// the spellings of FloatText come back as the values they stand for.
template <class T>
cx_common::Status ParseFloatText(void* v, std::string_view text) {
  T f{};
  std::string_view s = text;
  if (s.starts_with('+')) s.remove_prefix(1);  // "+Inf", as written
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), f);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size())
    return cx_common::Fail("strconv.ParseFloat: parsing \"" + std::string(text) + "\": invalid syntax");
  *static_cast<T*>(v) = f;
  return cx_common::Ok();
}

// Visits the values a member holds (one for a value or a present optional, each entry of a list).
template <class F>
void EachValue(const Field& f, const void* record, F&& fn) {
  const void* m = f.at(record);
  switch (f.ops->shape) {
    case Shape::Value:
      fn(f.ops->get(m));
      break;
    case Shape::Optional:
      // An absent optional makes no call, so the encoders write nothing for it even when the field
      // is not marked kOmit.
      if (f.ops->has(m)) fn(f.ops->get(m));
      break;
    case Shape::List:
      for (size_t i = 0, n = f.ops->size(m); i < n; ++i) fn(f.ops->at(m, i));
      break;
    // Maps are not visited: a map member adds nothing to a query or to header fields.
    case Shape::Map:
      break;
  }
}

// Runs `fn` over each nested record a header-set member holds; the first failure ends it.
template <class F>
cx_common::Status EachNested(const Field& f, const void* record, F&& fn) {
  cx_common::Status st = cx_common::Ok();
  EachValue(f, record, [&](const void* sub) {
    // EachValue cannot be stopped midway, so after a failure the remaining entries are still
    // visited but skipped here. The field's type must be Record, as its table is asked for.
    if (st) st = fn(*f.ops->record(), sub);
  });
  return st;
}

}  // namespace

// The tag decides the cast, so it must describe the object behind the pointer. Header sets and
// records have no single text and give an empty string.
std::string ScalarText(Type t, const void* v) {
  switch (t) {
    case Type::String: return *static_cast<const std::string*>(v);
    case Type::Int: return IntText<int64_t>(v);
    case Type::Int32: return IntText<int>(v);
    case Type::Uint32: return IntText<uint32_t>(v);
    case Type::Bool: return *static_cast<const bool*>(v) ? "true" : "false";
    // Formatted as a float, not widened to double, so 0.1f gives "0.1" and not the longer digits
    // of its double value.
    case Type::Float: return FloatText(*static_cast<const float*>(v));
    case Type::Double: return FloatText(*static_cast<const double*>(v));
    case Type::Any: return static_cast<const Any*>(v)->json;
    case Type::Headers:
    case Type::Record: break;
  }
  return {};
}

// The reverse of ScalarText, with the same demand that tag and pointer agree. Strings and values
// of type Any take the text as it is; numbers and bools are parsed and leave the target alone on
// failure.
cx_common::Status ParseScalar(Type t, void* v, std::string_view text) {
  switch (t) {
    case Type::String:
      *static_cast<std::string*>(v) = std::string(text);
      return cx_common::Ok();
    case Type::Int: return ParseIntText<int64_t>(v, text);
    case Type::Int32: return ParseIntText<int>(v, text);
    case Type::Uint32: return ParseIntText<uint32_t>(v, text);
    case Type::Bool:
      // Four exact spellings are taken; "True" or an empty text fails.
      if (text == "true" || text == "1") {
        *static_cast<bool*>(v) = true;
      } else if (text == "false" || text == "0") {
        *static_cast<bool*>(v) = false;
      } else {
        return cx_common::Fail("strconv.ParseBool: parsing \"" + std::string(text) + "\": invalid syntax");
      }
      return cx_common::Ok();
    case Type::Float: return ParseFloatText<float>(v, text);
    case Type::Double: return ParseFloatText<double>(v, text);
    case Type::Any:
      static_cast<Any*>(v)->json = std::string(text);
      return cx_common::Ok();
    case Type::Headers:
    case Type::Record: break;
  }
  return cx_common::Fail("not a scalar value");
}

// Judges one value, while IsEmpty judges a whole member. Negative zero counts as zero and NaN does
// not.
bool IsZero(const ValueOps& ops, const void* v) {
  switch (ops.type) {
    case Type::String: return static_cast<const std::string*>(v)->empty();
    case Type::Int: return *static_cast<const int64_t*>(v) == 0;
    case Type::Int32: return *static_cast<const int*>(v) == 0;
    case Type::Uint32: return *static_cast<const uint32_t*>(v) == 0;
    case Type::Bool: return !*static_cast<const bool*>(v);
    case Type::Float: return *static_cast<const float*>(v) == 0;
    case Type::Double: return *static_cast<const double*>(v) == 0;
    case Type::Any: return static_cast<const Any*>(v)->json.empty();
    case Type::Headers: return static_cast<const fennic::Headers*>(v)->empty();
    case Type::Record: return false;  // a record held by value is never empty
  }
  return true;
}

// Decides whether a kOmit member is left out. Presence settles it for lists, maps and optional
// records; elsewhere the value counts.
bool IsEmpty(const Field& f, const void* record) {
  const void* m = f.at(record);
  switch (f.ops->shape) {
    case Shape::Value: return IsZero(*f.ops, m);
    case Shape::Optional:
      // An absent record or set is empty; a present scalar is judged by its value.
      if (!f.ops->has(m)) return true;
      // An optional integer holding 0 is therefore empty although it is present; to send that 0
      // the field needs kAlways or no kOmit.
      return f.ops->type != Type::Record && IsZero(*f.ops, f.ops->get(m));
    case Shape::List:
    case Shape::Map: return !f.ops->has(m);
  }
  return true;
}

// Adds to what the caller already has in the output and does not clear it; pairs added before a
// failure stay there. A query hook replaces the table completely.
cx_common::Status EncodeQuery(const RecordDesc& d, const void* record, QueryValues& out) {
  if (d.hooks.query) return d.hooks.query(record, out);
  for (const Field& f : d.fields) {
    // A header-set record can hold query members too, so its table is walked with the same output.
    // Its names get no prefix from the outer member.
    if (f.kind == Kind::HeaderSet && f.ops->type == Type::Record) {
      auto st = EachNested(f, record, [&](const RecordDesc& sd, const void* sub) { return EncodeQuery(sd, sub, out); });
      if (!st) return st;
      continue;
    }
    if (f.kind == Kind::Query && f.ops->type == Type::Record) {
      // A record that is one query value of its own: its table's hook writes it.
      auto st = EachNested(f, record, [&](const RecordDesc& sd, const void* sub) {
        // Without a hook the nested record adds nothing, and the outer field's own wire name is
        // not used.
        return sd.hooks.query ? sd.hooks.query(sub, out) : cx_common::Ok();
      });
      if (!st) return st;
      continue;
    }
    if (f.kind != Kind::Query) continue;
    // kAlways overrides kOmit here and in the test for single entries below.
    if (f.Has(kOmit) && !f.Has(kAlways) && IsEmpty(f, record)) continue;
    EachValue(f, record, [&](const void* v) {
      // This matters for lists: with kOmit, the entries "a", "" and "b" give two pairs, not three.
      if (f.Has(kOmit) && !f.Has(kAlways) && IsZero(*f.ops, v)) return;
      out.Add(f.wire, ScalarText(f.ops->type, v));
    });
  }
  return cx_common::Ok();
}

// Works like EncodeQuery but consults no hook. Fields are added in table order, which the output
// keeps.
cx_common::Status EncodeHeaders(const RecordDesc& d, const void* record, fennic::Headers& out) {
  for (const Field& f : d.fields) {
    if (f.kind == Kind::FreeHeaders) {
      EachValue(f, record, [&](const void* v) { AddHeaderSet(out, *static_cast<const fennic::Headers*>(v)); });
      continue;
    }
    if (f.kind == Kind::HeaderSet && f.ops->type == Type::Record) {
      auto st = EachNested(f, record, [&](const RecordDesc& sd, const void* sub) { return EncodeHeaders(sd, sub, out); });
      if (!st) return st;
      continue;
    }
    if (f.kind != Kind::Header) continue;
    if (f.Has(kOmit) && !f.Has(kAlways) && IsEmpty(f, record)) continue;
    // The name is made canonical once for the member; a list then gives one header line per entry,
    // not one joined by commas.
    const std::string name = CanonicalHeaderKey(f.wire);
    EachValue(f, record, [&](const void* v) {
      if (f.Has(kOmit) && !f.Has(kAlways) && IsZero(*f.ops, v)) return;
      out.Add(name, ScalarText(f.ops->type, v));
    });
  }
  return cx_common::Ok();
}

cx_common::Status DecodeHeaders(const RecordDesc& d, void* record, const fennic::Headers& in) {
  for (const Field& f : d.fields) {
    void* m = f.atMut(record);
    // A nested set reads from the same full headers as its parent. Lists and maps of records do
    // not enter here and are passed over by the kind and type test below.
    if (f.kind == Kind::HeaderSet && f.ops->type == Type::Record && f.ops->shape != Shape::List &&
        f.ops->shape != Shape::Map) {
      // An optional set is created before its headers are looked up, so it is present afterwards
      // even if none of them arrived.
      void* sub = f.ops->shape == Shape::Optional ? f.ops->emplace(m) : m;
      if (auto st = DecodeHeaders(*f.ops->record(), sub, in); !st) return st;
      continue;
    }
    if (f.kind != Kind::Header || f.ops->type == Type::Record || f.ops->type == Type::Headers) continue;
    const std::vector<std::string> values = in.Values(f.wire);
    // A header that did not arrive leaves the member as the caller set it.
    if (values.empty()) continue;
    if (f.ops->shape == Shape::List) {
      // Entries are appended after those the list already holds, each parsed straight into its new
      // slot.
      for (const auto& v : values) {
        if (auto st = ParseScalar(f.ops->type, f.ops->append(m), v); !st)
          return cx_common::Fail("header " + std::string(f.wire) + ": " + st.error().Text());
      }
    } else if (f.ops->shape != Shape::Map) {
      // A single-valued member takes the first value and ignores repeats. The error gains the
      // header's name because ParseScalar knows just the text.
      void* v = f.ops->shape == Shape::Optional ? f.ops->emplace(m) : m;
      if (auto st = ParseScalar(f.ops->type, v, values.front()); !st)
        return cx_common::Fail("header " + std::string(f.wire) + ": " + st.error().Text());
    }
  }
  return cx_common::Ok();
}

}  // namespace trelkit::rec
