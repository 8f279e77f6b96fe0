// Record descriptors: the wire form of an option, body or result record as a table of fields, so
// that one codec per wire format (XML, JSON, form query, headers) walks every record instead of
// each record carrying its own encoder. A record is a plain struct; its table lists, one line per
// member in declaration order, the member's wire name, where it goes on the wire, its marks and
// how to reach it. The codecs are in record_xml.cpp, record_json.cpp and record_form.cpp; this
// header stays free of any XML or JSON library.
//
//   const rec::Field kRuleFields[] = {
//       TK_FIELD(Rule, ID, "", rec::Kind::Element, rec::kOmit),
//       TK_FIELD(Rule, Methods, "AllowedMethod", rec::Kind::Element, rec::kList),
//   };
//   const rec::RecordDesc kRule{"Rule", "", kRuleFields};
//   const rec::RecordDesc& Describe(const Rule*) { return kRule; }
//
// A member that is itself a record (plain, std::optional or in a std::vector) finds its table
// through the Describe overload of its type. Tables are immutable and safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "framework/cx_common/error.h"
#include "framework/fennic/transport.h"

namespace trelkit {

class QueryValues;

// A value of any shape, kept as its JSON text ("" when absent). XML writes it as text.
struct Any {
  std::string json;
  bool operator==(const Any&) const = default;
};

namespace rec {

// Where a member goes.
enum class Kind : uint8_t {
  Element,      // a child element (XML), or a key (JSON)
  Attr,         // "@": an attribute of the enclosing element
  Text,         // "(text)": the text content of the enclosing element
  Query,        // "q:": a query parameter
  Header,       // "h:": a header field, under its canonical name
  Json,         // "json:": a JSON key only
  FreeHeaders,  // a header set (fennic::Headers) added under its own names
  HeaderSet,    // a nested record whose own fields are query parameters or headers
};

// Marks, combined.
enum Mark : uint16_t {
  kNone = 0,
  kOmit = 1 << 0,    // "?": left out when empty (zero, "", empty list, absent record)
  kAlways = 1 << 1,  // written even when absent or empty (an absent record as an empty element / null)
  kList = 1 << 2,    // "[]": one element, parameter or header value per entry
  kMap = 1 << 3,     // "{}": a map from names to values
  kSecret = 1 << 4,  // masked wherever the record is printed
  kWriteOnly = 1 << 5,  // written from the caller's value, never filled from an XML answer
};

enum class Type : uint8_t { String, Int, Int32, Uint32, Bool, Float, Double, Any, Headers, Record };
// How the member holds its value(s).
enum class Shape : uint8_t { Value, Optional, List, Map };

struct RecordDesc;

// Type-erased access to one member type; one instance per member type, never per record.
struct ValueOps {
  Type type;
  Shape shape;
  const RecordDesc* (*record)();  // the element's table (Type::Record), else null
  // Optional: has a value / emplace. List: size, element, append. Map: visit, insert.
  bool (*has)(const void* member);
  void* (*emplace)(void* member);
  size_t (*size)(const void* member);
  const void* (*at)(const void* member, size_t i);
  void* (*append)(void* member);
  void (*each)(const void* member, void* cookie, void (*fn)(void* cookie, const std::string& key, const void* value));
  void* (*insert)(void* member, const std::string& key);
  // The element itself, for Value and Optional (after has/emplace).
  const void* (*get)(const void* member);
  void* (*getMut)(void* member);
};

struct Field {
  const char* member;  // the member's name (JSON dumps, the command line)
  const char* wire;    // the wire name; "A>B": elements "B" inside one wrapper "A"
  Kind kind;
  uint16_t marks;
  const ValueOps* ops;
  size_t offset;  // of the member within the record

  const void* at(const void* record) const { return static_cast<const char*>(record) + offset; }
  void* atMut(void* record) const { return static_cast<char*>(record) + offset; }
  bool Has(Mark m) const { return (marks & m) != 0; }
};

// Hooks of a record that codes itself where the tables cannot say it.
struct Hooks {
  // Own XML (or JSON, for a JSON record) document of the record.
  cx_common::Result<std::string> (*write)(const void* record) = nullptr;
  // Own reading of a non-empty body.
  cx_common::Status (*read)(void* record, std::string_view body) = nullptr;
  // Own query parameters.
  cx_common::Status (*query)(const void* record, QueryValues& out) = nullptr;
  // Takes the raw body of an answer (beside, or instead of, decoding it).
  cx_common::Status (*sink)(void* record, std::string_view body) = nullptr;
};

struct RecordDesc {
  const char* name;
  const char* root;  // XML root element; "" when the record is never a document root
  std::span<const Field> fields;
  Hooks hooks{};
  // A new record of this table's type (rec::Make<R>), for callers that know a row but not its
  // types (the command line); null when the table does not say.
  std::shared_ptr<void> (*make)() = nullptr;
  // Read from whatever root element the answer has (a record without a root of its own that is
  // yet a whole answer); otherwise the root must be the declared one.
  bool anyRoot = false;
};

template <class R>
void DeleteAs(void* p) {
  delete static_cast<R*>(p);
}
// One shared_ptr<void> with a plain deleter for every type: make_shared<R> would instantiate a
// control block per record type.
template <class R>
std::shared_ptr<void> Make() {
  return std::shared_ptr<void>(static_cast<void*>(new R()), &DeleteAs<R>);
}

// ---- the ops of one member type ----------------------------------------------------------------

// The ops of the scalar and record types (record_form.cpp defines one per scalar type).
template <class T>
constexpr Type TypeOf() {
  if constexpr (std::is_same_v<T, std::string>) return Type::String;
  else if constexpr (std::is_same_v<T, int64_t>) return Type::Int;
  else if constexpr (std::is_same_v<T, int>) return Type::Int32;
  else if constexpr (std::is_same_v<T, uint32_t>) return Type::Uint32;
  else if constexpr (std::is_same_v<T, bool>) return Type::Bool;
  else if constexpr (std::is_same_v<T, float>) return Type::Float;
  else if constexpr (std::is_same_v<T, double>) return Type::Double;
  else if constexpr (std::is_same_v<T, Any>) return Type::Any;
  else if constexpr (std::is_same_v<T, fennic::Headers>) return Type::Headers;
  else return Type::Record;
}

template <class T>
const RecordDesc* RecordOf() {
  if constexpr (TypeOf<T>() == Type::Record) {
    return &Describe(static_cast<const T*>(nullptr));
  } else {
    return nullptr;
  }
}

template <class T>
struct OpsOf {
  static constexpr ValueOps ops{TypeOf<T>(),
                                Shape::Value,
                                &RecordOf<T>,
                                nullptr,
                                nullptr,
                                nullptr,
                                nullptr,
                                nullptr,
                                nullptr,
                                nullptr,
                                [](const void* m) { return m; },
                                [](void* m) { return m; }};
};
template <class T>
struct OpsOf<std::optional<T>> {
  static constexpr ValueOps ops{TypeOf<T>(),
                                Shape::Optional,
                                &RecordOf<T>,
                                [](const void* m) { return static_cast<const std::optional<T>*>(m)->has_value(); },
                                [](void* m) -> void* {
                                  auto* o = static_cast<std::optional<T>*>(m);
                                  if (!o->has_value()) o->emplace();
                                  return &**o;
                                },
                                nullptr,
                                nullptr,
                                nullptr,
                                nullptr,
                                nullptr,
                                [](const void* m) -> const void* { return &**static_cast<const std::optional<T>*>(m); },
                                [](void* m) -> void* { return &**static_cast<std::optional<T>*>(m); }};
};
template <class T>
struct OpsOf<std::vector<T>> {
  static constexpr ValueOps ops{
      TypeOf<T>(),
      Shape::List,
      &RecordOf<T>,
      [](const void* m) { return !static_cast<const std::vector<T>*>(m)->empty(); },
      nullptr,
      [](const void* m) { return static_cast<const std::vector<T>*>(m)->size(); },
      [](const void* m, size_t i) -> const void* { return &(*static_cast<const std::vector<T>*>(m))[i]; },
      [](void* m) -> void* { return &static_cast<std::vector<T>*>(m)->emplace_back(); },
      nullptr,
      nullptr,
      nullptr,
      nullptr};
};
template <class T>
struct OpsOf<std::map<std::string, T>> {
  static constexpr ValueOps ops{
      TypeOf<T>(),
      Shape::Map,
      &RecordOf<T>,
      [](const void* m) { return !static_cast<const std::map<std::string, T>*>(m)->empty(); },
      nullptr,
      [](const void* m) { return static_cast<const std::map<std::string, T>*>(m)->size(); },
      nullptr,
      nullptr,
      [](const void* m, void* cookie, void (*fn)(void*, const std::string&, const void*)) {
        for (const auto& [k, v] : *static_cast<const std::map<std::string, T>*>(m)) fn(cookie, k, &v);
      },
      [](void* m, const std::string& key) -> void* { return &(*static_cast<std::map<std::string, T>*>(m))[key]; },
      nullptr,
      nullptr};
};

template <class T>
constexpr Field MakeField(const char* member, const char* wire, Kind kind, uint16_t marks, size_t offset) {
  return Field{member, wire && *wire ? wire : member, kind, marks, &OpsOf<T>::ops, offset};
}

// One line of a record's table: TK_FIELD(Record, Member, "wire" or "", kind, marks). The member is
// reached by its offset, so a line costs no code of its own.
#define TK_FIELD(R, M, WIRE, KIND, MARKS) \
  ::trelkit::rec::MakeField<decltype(R::M)>(#M, WIRE, KIND, MARKS, offsetof(R, M))

// ---- the codecs ------------------------------------------------------------------------------

// An Any value as XML, handed to `sink` as elements and texts in the value's own order: an object
// is an element holding its members, an array one element per entry, a scalar the element's text,
// null nothing.
struct AnyXmlSink {
  virtual ~AnyXmlSink() = default;
  virtual cx_common::Status Open(std::string_view name) = 0;
  virtual void Text(std::string_view text) = 0;
  virtual void Close(std::string_view name) = 0;
};
cx_common::Status WalkAnyXml(const Any& v, std::string_view name, AnyXmlSink& sink);

// The XML document of a record whose table declares a root (the hook's, when it has one).
cx_common::Result<std::string> WriteXml(const RecordDesc& d, const void* record);
// Fills `record` from a non-empty document: elements the table does not name are skipped, a root
// other than the declared one (or any root, for a table without one) is an error unless the
// table takes any root.
cx_common::Status ReadXml(const RecordDesc& d, void* record, std::string_view body);

struct JsonMode {
  bool nullForAbsent = false;    // every member written, null for absent records, lists and maps
  bool caseInsensitive = false;  // keys matched without regard to letter case when reading
  bool memberNames = false;      // keyed by member names, every kind of field (dumps, the command line)
  bool maskSecrets = false;      // secret members written as "***"
};
cx_common::Result<std::string> WriteJson(const RecordDesc& d, const void* record, JsonMode mode = {});
cx_common::Status ReadJson(const RecordDesc& d, void* record, std::string_view body, JsonMode mode = {});

// The record as a JSON object keyed by member names, secret members masked: what any printing of
// a record shows.
std::string Dump(const RecordDesc& d, const void* record);

// The query parameters (q: fields, nested query records, or the record's own hook).
cx_common::Status EncodeQuery(const RecordDesc& d, const void* record, QueryValues& out);
// The header fields (h: fields, free header sets, nested header records).
cx_common::Status EncodeHeaders(const RecordDesc& d, const void* record, fennic::Headers& out);
// The h: fields of a result record read back from an answer's headers.
cx_common::Status DecodeHeaders(const RecordDesc& d, void* record, const fennic::Headers& in);

// The text of one scalar value (Type other than Record and Headers): decimal numbers, the
// shortest float form, "true"/"false", the JSON text of an Any.
std::string ScalarText(Type t, const void* value);
// Reads one scalar value from its text.
cx_common::Status ParseScalar(Type t, void* value, std::string_view text);
// Whether one value (Shape::Value of that type) is its zero.
bool IsZero(const ValueOps& ops, const void* value);

// Whether the member holds nothing (zero, "", false, an empty list or map, an absent record).
bool IsEmpty(const Field& f, const void* record);

}  // namespace rec
}  // namespace trelkit
