// Declaring a record type as an ORM model. Every model file includes this header, so it holds
// only what a declaration needs: the field kinds, the field value types (Null, Rel, the time
// types, JSON), the Fielder concept of custom field types, and the templates behind YELT_MODEL
// that turn a declaration into a type-erased description (modelDesc). The metadata the engine
// works from (modelInfo, fields, fieldInfo, the registry) is in models.h.
//
//   struct User {
//     int64_t Id = 0;
//     std::string Name;
//     yelt::Rel<Profile> Profile;
//     std::vector<std::shared_ptr<Post>> Posts;
//     std::vector<std::vector<std::string>> TableUnique() const { return {{"Name"}}; }
//   };
//   YELT_MODEL(User, "example.org/app/models",
//              YELT_FIELD(Id, "pk;auto"), YELT_FIELD(Name, "size(100);unique"),
//              YELT_FIELD(Profile, "rel(one)"), YELT_FIELD(Posts, "reverse(many)"))
//
// YELT_MODEL stands at namespace scope in the namespace of the type, after its definition, with
// the type's plain name. Each YELT_FIELD names a member and its tag text (the items of parseStructTag,
// models.h); members without one are not mapped. A member of a type that cannot be a field
// (a char, a pointer, a map...) does not compile. The kind of a field comes from its C++ type:
//
//   bool                                   TypeBooleanField
//   int8_t, int16_t, int32_t, int64_t      TypeBitField ... TypeBigIntegerField (by width)
//   uint8_t ... uint64_t                   TypePositiveBitField ... TypePositiveBigIntegerField
//   float, double                          TypeFloatField (TypeDecimalField with digits/decimals)
//   std::string                            TypeCharField
//   yelt::DateTime, yelt::Date, yelt::TimeOfDay   TypeDateTimeField, TypeDateField, TypeTimeField
//   yelt::JSON                             TypeJSONField
//   std::optional<T>, yelt::Null<T>        as T, holding NULL when empty (T one of the above)
//   a Fielder                              its FieldType()
//   yelt::Rel<T>                           rel(fk), rel(one) or reverse(one)
//   yelt::BackRel<T>                       reverse(one), as a back-reference (below)
//   std::vector<std::shared_ptr<T>>        rel(m2m) or reverse(many)
//
// and the tag's type(...) item chooses another kind where it fits: type(text), type(json),
// type(jsonb) on text fields, type(date), type(time), type(datetime) on time fields,
// type(decimal) on floating-point ones.
//
// A model's optional table hooks are member functions found at compile time:
//   std::string TableEngine()                               its storage engine
//   std::vector<std::vector<std::string>> TableIndex()      its index column sets
//   std::vector<std::vector<std::string>> TableUnique()     its unique column sets
//
// RegisterModel<T...>() enters models in the registry and BootStrap() wires their relations;
// both run at start (from main, not from static initialisers), before any task uses the ORM.
//
// Descriptions are immutable once made and safe to share; the accessors are as safe as access
// to the record they are given.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "framework/cx_common/error.h"
#include "tavesk/components/yelt/sqldb/value.h"

namespace tavesk::components::yelt {

// ---- field kinds (fieldType: exactly one bit) -------------------------------------------------

inline constexpr int TypeBooleanField = 1 << 0;
inline constexpr int TypeCharField = 1 << 1;
inline constexpr int TypeTextField = 1 << 2;
inline constexpr int TypeTimeField = 1 << 3;
inline constexpr int TypeDateField = 1 << 4;
inline constexpr int TypeDateTimeField = 1 << 5;
inline constexpr int TypeBitField = 1 << 6;
inline constexpr int TypeSmallIntegerField = 1 << 7;
inline constexpr int TypeIntegerField = 1 << 8;
inline constexpr int TypeBigIntegerField = 1 << 9;
inline constexpr int TypePositiveBitField = 1 << 10;
inline constexpr int TypePositiveSmallIntegerField = 1 << 11;
inline constexpr int TypePositiveIntegerField = 1 << 12;
inline constexpr int TypePositiveBigIntegerField = 1 << 13;
inline constexpr int TypeFloatField = 1 << 14;
inline constexpr int TypeDecimalField = 1 << 15;
inline constexpr int TypeJSONField = 1 << 16;
inline constexpr int TypeJsonbField = 1 << 17;
inline constexpr int RelForeignKey = 1 << 18;
inline constexpr int RelOneToOne = 1 << 19;
inline constexpr int RelManyToMany = 1 << 20;
inline constexpr int RelReverseOne = 1 << 21;
inline constexpr int RelReverseMany = 1 << 22;

// The eight integer kinds, the four unsigned ones, the three time kinds, the four text kinds, the
// five relation kinds, every kind.
inline constexpr int IsIntegerField = TypeBitField | TypeSmallIntegerField | TypeIntegerField | TypeBigIntegerField |
                                      TypePositiveBitField | TypePositiveSmallIntegerField |
                                      TypePositiveIntegerField | TypePositiveBigIntegerField;
inline constexpr int IsPositiveIntegerField =
    TypePositiveBitField | TypePositiveSmallIntegerField | TypePositiveIntegerField | TypePositiveBigIntegerField;
inline constexpr int IsTimeField = TypeTimeField | TypeDateField | TypeDateTimeField;
inline constexpr int IsTextField = TypeCharField | TypeTextField | TypeJSONField | TypeJsonbField;
inline constexpr int IsRelField = RelForeignKey | RelOneToOne | RelManyToMany | RelReverseOne | RelReverseMany;
inline constexpr int IsFieldType = (RelReverseMany << 1) - 1;

// ---- field value types ------------------------------------------------------------------------

// A date and time, a date, and a time of day: each an instant with the zone it is meant in; the
// kind decides which part reaches the column.
using DateTime = sqldb::Time;
struct Date : sqldb::Time {};
struct TimeOfDay : sqldb::Time {};

// JSON text, stored as it is (the ORM does not parse it).
struct JSON {
  std::string text;
  bool operator==(const JSON&) const = default;
};

// A value that may be NULL: Valid false means NULL (and Value is then left as it is).
template <typename T>
struct Null {
  T Value{};
  bool Valid = false;
  bool operator==(const Null&) const = default;
};

// A reference to one related record (rel(fk), rel(one), reverse(one)); empty when not loaded.
template <typename T>
using Rel = std::shared_ptr<T>;

// A reverse(one) field that does not own the record it refers to. When a read with related
// records fills a record's relation, it points the related record's back-reference at the record
// that holds it; an owning reference there would make the two own each other, and neither would
// ever be freed. The back-reference reaches the record while something else keeps the record: a
// list of std::shared_ptr that a read filled does; a record read into a plain record or a list of
// records is moved out of the read's own, and its related records' back-references are then
// expired. Rel<T> reverse(one) fields are left empty by those reads, for the same reason.
template <typename T>
using BackRel = std::weak_ptr<T>;

// A custom field type converts itself: FieldType gives its kind (one that is no relation),
// RawValue the value sent to the database, SetRaw takes a value read from it, String its text.
template <typename T>
concept Fielder = std::default_initializable<T> && requires(T& t, const T& ct, const sqldb::Value& v) {
  { ct.FieldType() } -> std::convertible_to<int>;
  { ct.RawValue() } -> std::convertible_to<sqldb::Value>;
  { t.SetRaw(v) } -> std::same_as<cx_common::Status>;
  { ct.String() } -> std::convertible_to<std::string>;
};

// ---- the type-erased description of a model --------------------------------------------------

// An address that identifies a C++ type; the same in every unit of the program.
template <typename T>
inline constexpr char typeKeyOf = 0;
template <typename T>
constexpr const void* typeKey() {
  return &typeKeyOf<std::remove_cv_t<T>>;
}

// What the C++ type of a field is, beside its kind.
enum class fieldShape : uint8_t {
  plain,     // a value type of the table above
  optional,  // std::optional<T>
  nullable,  // yelt::Null<T>
  fielder,   // a Fielder
  relOne,    // yelt::Rel<T>
  relMany,   // std::vector<std::shared_ptr<T>>
  relBack,   // yelt::BackRel<T>
};

struct fieldDesc {
  std::string_view name;  // the member's name
  std::string_view tag;   // its tag text
  fieldShape shape = fieldShape::plain;
  // The kind the C++ type gives; 0 for relations (their tag gives it).
  int (*kind)() = nullptr;
  // The C++ type as written ("int32_t", "std::optional<std::string>", "yelt::Rel<app::Profile>").
  std::string (*typeName)() = nullptr;
  // Relations: the related type's key (typeKey) and name.
  const void* relKey = nullptr;
  std::string (*relTypeName)() = nullptr;
  // Value fields: read the member as a value (NULL for an empty optional or Null), and store one
  // (NULL empties an optional or Null and gives a plain field its zero value; a value that the
  // member's type cannot hold is an invalid-argument error and leaves the member unchanged).
  sqldb::Value (*get)(const void* record) = nullptr;
  cx_common::Status (*set)(void* record, const sqldb::Value& v) = nullptr;
  // Relations to one record: read and replace the reference (a back-reference keeps a weak one
  // and reads as empty once the record is gone).
  std::shared_ptr<void> (*getRel)(const void* record) = nullptr;
  void (*setRel)(void* record, std::shared_ptr<void> related) = nullptr;
  // Relations to many records: read and replace the list.
  std::vector<std::shared_ptr<void>> (*getRels)(const void* record) = nullptr;
  void (*setRels)(void* record, std::vector<std::shared_ptr<void>> related) = nullptr;
};

struct modelDesc {
  std::string_view name;  // the type's name without namespaces
  std::string_view pkg;   // the package path given to YELT_MODEL
  const void* key = nullptr;
  std::span<const fieldDesc> fields;
  // A new record with every member at its default.
  std::shared_ptr<void> (*make)() = nullptr;
  // Moves the record `from` into the record `to`, replacing it as a whole.
  void (*assign)(void* to, void* from) = nullptr;
  // The table hooks the type has; null where it has none.
  std::string (*tableEngine)(void* record) = nullptr;
  std::vector<std::vector<std::string>> (*tableIndex)(void* record) = nullptr;
  std::vector<std::vector<std::string>> (*tableUnique)(void* record) = nullptr;
};

// Enters one described model in the registry (models.h); see RegisterModel.
cx_common::Status registerModel(const modelDesc& desc);

// Enters the models in the registry in the order given, each under its table name (snakeString
// of the type's name) and its full name ("<pkg>.<name>"). A model that is refused leaves the
// registry as it was, and the models after it are not entered. Refused, with a message naming the
// model and the field: registration after BootStrap; a type, a table or a full name registered
// already; a duplicate field name or column; no key field, or two; a tag whose items do not fit the
// field (a rel or reverse item on a field that is no relation, a relation without one, an unknown
// rel, reverse, type or on_delete value, auto on a field that is not an integer, a default that
// does not read as the field's kind, a size, digits or decimals that is no number); a table or
// column name holding "`", a double quote or a NUL (names are quoted, never escaped).
template <typename... T>
cx_common::Status RegisterModel() {
  for (const modelDesc* desc : {&yeltModelDesc(static_cast<const T*>(nullptr))...}) {
    if (auto st = registerModel(*desc); !st) return st;
  }
  return {};
}

// Wires the relations of every registered model and sets the registry's done; see models.h.
cx_common::Status BootStrap();

// ---- what the templates behind YELT_MODEL are made of ----------------------------------------

namespace model_detail {

// Converting a value to a member's type; each names what it cannot hold.
cx_common::Result<bool> toBool(const sqldb::Value& v);
cx_common::Result<int64_t> toInt(const sqldb::Value& v, int64_t min, int64_t max);
cx_common::Result<uint64_t> toUint(const sqldb::Value& v, uint64_t max);
cx_common::Result<double> toDouble(const sqldb::Value& v);
cx_common::Result<std::string> toText(const sqldb::Value& v);
cx_common::Result<sqldb::Time> toTime(const sqldb::Value& v);
// The type named in the compiler's signature of a function template (for messages only).
std::string typeNameFromSignature(std::string_view signature);

template <typename T>
std::string prettyName() {
  return typeNameFromSignature(__PRETTY_FUNCTION__);
}

template <typename M>
struct member;
template <typename C, typename F>
struct member<F C::*> {
  using klass = C;
  using type = F;
};

// The value types of the table in the header's comment.
template <typename T>
struct plain {
  static constexpr bool ok = false;
};

template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
           !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
           !std::is_same_v<T, char32_t>)
struct plain<T> {
  static constexpr bool ok = true;
  static constexpr int width = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
  static constexpr int kind = (std::is_signed_v<T> ? TypeBitField : TypePositiveBitField) << width;
  static std::string name() {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(8 << width) + "_t";
  }
  static sqldb::Value get(T v) { return sqldb::Value(v); }
  static cx_common::Status set(T& out, const sqldb::Value& v) {
    if constexpr (std::is_signed_v<T>) {
      auto r = toInt(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
      if (!r) return std::unexpected(r.error());
      out = static_cast<T>(*r);
    } else {
      auto r = toUint(v, std::numeric_limits<T>::max());
      if (!r) return std::unexpected(r.error());
      out = static_cast<T>(*r);
    }
    return {};
  }
};

template <>
struct plain<bool> {
  static constexpr bool ok = true;
  static constexpr int kind = TypeBooleanField;
  static std::string name() { return "bool"; }
  static sqldb::Value get(bool v) { return sqldb::Value(v); }
  static cx_common::Status set(bool& out, const sqldb::Value& v) {
    auto r = toBool(v);
    if (!r) return std::unexpected(r.error());
    out = *r;
    return {};
  }
};

template <typename T>
  requires std::is_floating_point_v<T>
struct plain<T> {
  static constexpr bool ok = true;
  static constexpr int kind = TypeFloatField;
  static std::string name() { return sizeof(T) == sizeof(float) ? "float" : "double"; }
  static sqldb::Value get(T v) { return sqldb::Value(v); }
  static cx_common::Status set(T& out, const sqldb::Value& v) {
    auto r = toDouble(v);
    if (!r) return std::unexpected(r.error());
    out = static_cast<T>(*r);
    return {};
  }
};

template <typename T, int Kind, const char* Name>
struct textLike {
  static constexpr bool ok = true;
  static constexpr int kind = Kind;
  static std::string name() { return Name; }
};

inline constexpr char kStringName[] = "std::string";
inline constexpr char kJsonName[] = "yelt::JSON";
inline constexpr char kDateTimeName[] = "yelt::DateTime";
inline constexpr char kDateName[] = "yelt::Date";
inline constexpr char kTimeOfDayName[] = "yelt::TimeOfDay";

template <>
struct plain<std::string> : textLike<std::string, TypeCharField, kStringName> {
  static sqldb::Value get(const std::string& v) { return sqldb::Value(v); }
  static cx_common::Status set(std::string& out, const sqldb::Value& v) {
    auto r = toText(v);
    if (!r) return std::unexpected(r.error());
    out = std::move(*r);
    return {};
  }
};

template <>
struct plain<JSON> : textLike<JSON, TypeJSONField, kJsonName> {
  static sqldb::Value get(const JSON& v) { return sqldb::Value(v.text); }
  static cx_common::Status set(JSON& out, const sqldb::Value& v) {
    auto r = toText(v);
    if (!r) return std::unexpected(r.error());
    out.text = std::move(*r);
    return {};
  }
};

template <typename T, int Kind, const char* Name>
struct timeLike : textLike<T, Kind, Name> {
  static sqldb::Value get(const T& v) { return sqldb::Value(static_cast<const sqldb::Time&>(v)); }
  static cx_common::Status set(T& out, const sqldb::Value& v) {
    auto r = toTime(v);
    if (!r) return std::unexpected(r.error());
    static_cast<sqldb::Time&>(out) = std::move(*r);
    return {};
  }
};
template <>
struct plain<DateTime> : timeLike<DateTime, TypeDateTimeField, kDateTimeName> {};
template <>
struct plain<Date> : timeLike<Date, TypeDateField, kDateName> {};
template <>
struct plain<TimeOfDay> : timeLike<TimeOfDay, TypeTimeField, kTimeOfDayName> {};

// A field's C++ type: its shape and how it is read and written.
template <typename F>
struct field {
  static constexpr bool ok = false;
};

template <typename F>
  requires plain<F>::ok
struct field<F> {
  static constexpr bool ok = true;
  static constexpr fieldShape shape = fieldShape::plain;
  static int kind() { return plain<F>::kind; }
  static std::string name() { return plain<F>::name(); }
  static sqldb::Value get(const F& f) { return plain<F>::get(f); }
  static cx_common::Status set(F& f, const sqldb::Value& v) {
    if (v.IsNull()) {
      f = F{};
      return {};
    }
    return plain<F>::set(f, v);
  }
};

template <typename T>
  requires plain<T>::ok
struct field<std::optional<T>> {
  static constexpr bool ok = true;
  static constexpr fieldShape shape = fieldShape::optional;
  static int kind() { return plain<T>::kind; }
  static std::string name() { return "std::optional<" + plain<T>::name() + ">"; }
  static sqldb::Value get(const std::optional<T>& f) { return f ? plain<T>::get(*f) : sqldb::Value(); }
  static cx_common::Status set(std::optional<T>& f, const sqldb::Value& v) {
    if (v.IsNull()) {
      f.reset();
      return {};
    }
    T t{};
    auto st = plain<T>::set(t, v);
    if (st) f = std::move(t);
    return st;
  }
};

template <typename T>
  requires plain<T>::ok
struct field<Null<T>> {
  static constexpr bool ok = true;
  static constexpr fieldShape shape = fieldShape::nullable;
  static int kind() { return plain<T>::kind; }
  static std::string name() { return "yelt::Null<" + plain<T>::name() + ">"; }
  static sqldb::Value get(const Null<T>& f) { return f.Valid ? plain<T>::get(f.Value) : sqldb::Value(); }
  static cx_common::Status set(Null<T>& f, const sqldb::Value& v) {
    if (v.IsNull()) {
      f.Valid = false;
      return {};
    }
    auto st = plain<T>::set(f.Value, v);
    if (st) f.Valid = true;
    return st;
  }
};

template <typename F>
  requires(!plain<F>::ok && Fielder<F>)
struct field<F> {
  static constexpr bool ok = true;
  static constexpr fieldShape shape = fieldShape::fielder;
  static int kind() { return static_cast<int>(F{}.FieldType()); }
  static std::string name() { return prettyName<F>(); }
  static sqldb::Value get(const F& f) { return f.RawValue(); }
  static cx_common::Status set(F& f, const sqldb::Value& v) { return f.SetRaw(v); }
};

template <typename T>
struct field<std::shared_ptr<T>> {
  static constexpr bool ok = true;
  static constexpr fieldShape shape = fieldShape::relOne;
  using related = T;
  static int kind() { return 0; }
  static std::string name() { return "yelt::Rel<" + prettyName<T>() + ">"; }
};

template <typename T>
struct field<std::weak_ptr<T>> {
  static constexpr bool ok = true;
  static constexpr fieldShape shape = fieldShape::relBack;
  using related = T;
  static int kind() { return 0; }
  static std::string name() { return "yelt::BackRel<" + prettyName<T>() + ">"; }
};

template <typename T>
struct field<std::vector<std::shared_ptr<T>>> {
  static constexpr bool ok = true;
  static constexpr fieldShape shape = fieldShape::relMany;
  using related = T;
  static int kind() { return 0; }
  static std::string name() { return "std::vector<std::shared_ptr<" + prettyName<T>() + ">>"; }
};

template <auto M>
fieldDesc describeField(std::string_view name, std::string_view tag) {
  using C = typename member<decltype(M)>::klass;
  using F = typename member<decltype(M)>::type;
  using traits = field<F>;
  static_assert(traits::ok, "this member's type cannot be an ORM field (see model.h for the types that can)");
  fieldDesc d;
  d.name = name;
  d.tag = tag;
  d.shape = traits::shape;
  d.kind = &traits::kind;
  d.typeName = &traits::name;
  if constexpr (traits::shape == fieldShape::relOne) {
    using R = typename traits::related;
    d.relKey = typeKey<R>();
    d.relTypeName = &prettyName<R>;
    d.getRel = [](const void* r) -> std::shared_ptr<void> { return static_cast<const C*>(r)->*M; };
    d.setRel = [](void* r, std::shared_ptr<void> p) { static_cast<C*>(r)->*M = std::static_pointer_cast<R>(p); };
  } else if constexpr (traits::shape == fieldShape::relBack) {
    using R = typename traits::related;
    d.relKey = typeKey<R>();
    d.relTypeName = &prettyName<R>;
    d.getRel = [](const void* r) -> std::shared_ptr<void> { return (static_cast<const C*>(r)->*M).lock(); };
    d.setRel = [](void* r, std::shared_ptr<void> p) { static_cast<C*>(r)->*M = std::static_pointer_cast<R>(p); };
  } else if constexpr (traits::shape == fieldShape::relMany) {
    using R = typename traits::related;
    d.relKey = typeKey<R>();
    d.relTypeName = &prettyName<R>;
    d.getRels = [](const void* r) {
      const auto& list = static_cast<const C*>(r)->*M;
      return std::vector<std::shared_ptr<void>>(list.begin(), list.end());
    };
    d.setRels = [](void* r, std::vector<std::shared_ptr<void>> ps) {
      auto& list = static_cast<C*>(r)->*M;
      list.clear();
      list.reserve(ps.size());
      for (auto& p : ps) list.push_back(std::static_pointer_cast<R>(std::move(p)));
    };
  } else {
    d.get = [](const void* r) { return traits::get(static_cast<const C*>(r)->*M); };
    d.set = [](void* r, const sqldb::Value& v) { return traits::set(static_cast<C*>(r)->*M, v); };
  }
  return d;
}

template <typename T>
modelDesc describeModel(std::string_view name, std::string_view pkg, std::span<const fieldDesc> fields) {
  static_assert(std::is_default_constructible_v<T>, "a model must be default-constructible");
  if (auto p = name.rfind(':'); p != std::string_view::npos) name.remove_prefix(p + 1);
  modelDesc d;
  d.name = name;
  d.pkg = pkg;
  d.key = typeKey<T>();
  d.fields = fields;
  d.make = [] { return std::static_pointer_cast<void>(std::make_shared<T>()); };
  d.assign = [](void* to, void* from) { *static_cast<T*>(to) = std::move(*static_cast<T*>(from)); };
  if constexpr (requires(T& t) {
                  { t.TableEngine() } -> std::convertible_to<std::string>;
                }) {
    d.tableEngine = [](void* r) { return std::string(static_cast<T*>(r)->TableEngine()); };
  }
  if constexpr (requires(T& t) {
                  { t.TableIndex() } -> std::convertible_to<std::vector<std::vector<std::string>>>;
                }) {
    d.tableIndex = [](void* r) { return std::vector<std::vector<std::string>>(static_cast<T*>(r)->TableIndex()); };
  }
  if constexpr (requires(T& t) {
                  { t.TableUnique() } -> std::convertible_to<std::vector<std::vector<std::string>>>;
                }) {
    d.tableUnique = [](void* r) { return std::vector<std::vector<std::string>>(static_cast<T*>(r)->TableUnique()); };
  }
  return d;
}

}  // namespace model_detail

// ---- records read by raw queries (YELT_RECORD) -------------------------------------------------

struct recordDesc;

// One member of a record: a value, or a nested record.
struct recordField {
  std::string_view name;
  std::string_view tag;
  // A value member: its field kind as a model field of its type would have it, whether NULL
  // empties it (std::optional, yelt::Null), and its store (as fieldDesc::set).
  int kind = 0;
  bool nullable = false;
  cx_common::Status (*set)(void* record, const sqldb::Value& v) = nullptr;
  // A nested record: its description, the member in the record, and its reset to a new record.
  const recordDesc* (*nested)() = nullptr;
  void* (*member)(void* record) = nullptr;
  void (*reset)(void* record) = nullptr;
};

struct recordDesc {
  std::string_view name;
  const void* key = nullptr;
  std::span<const recordField> fields;
  // The column of each field, in field order: column(...) of its tag, else its snake-case name.
  std::vector<std::string> columns;
};

// The columns of `fields` (recordDesc::columns).
std::vector<std::string> recordColumns(std::span<const recordField> fields);

namespace model_detail {

template <typename T>
concept declaredRecord = requires { yeltRecordDesc(static_cast<const T*>(nullptr)); };

template <typename F>
constexpr bool recordValue() {
  if constexpr (field<F>::ok) {
    return field<F>::shape == fieldShape::plain || field<F>::shape == fieldShape::optional ||
           field<F>::shape == fieldShape::nullable;
  } else {
    return false;
  }
}

template <auto M>
recordField describeRecordField(std::string_view name, std::string_view tag) {
  using C = typename member<decltype(M)>::klass;
  using F = typename member<decltype(M)>::type;
  recordField d;
  d.name = name;
  d.tag = tag;
  if constexpr (declaredRecord<F>) {
    d.nested = [] { return &yeltRecordDesc(static_cast<const F*>(nullptr)); };
    d.member = [](void* r) -> void* { return &(static_cast<C*>(r)->*M); };
    d.reset = [](void* r) { static_cast<C*>(r)->*M = F{}; };
  } else {
    static_assert(recordValue<F>(),
                  "a record's member is a value (see the table at the top of model.h) or a record declared with "
                  "YELT_RECORD");
    d.kind = field<F>::kind();
    d.nullable = field<F>::shape != fieldShape::plain;
    d.set = [](void* r, const sqldb::Value& v) { return field<F>::set(static_cast<C*>(r)->*M, v); };
  }
  return d;
}

// What YELT_FIELD gives: a model's field or a record's member, by the list it stands in.
template <auto M>
struct fieldRef {
  std::string_view name;
  std::string_view tag = "";
  operator fieldDesc() const { return describeField<M>(name, tag); }  // NOLINT: implicit by design
  operator recordField() const { return describeRecordField<M>(name, tag); }  // NOLINT
};

template <typename T>
recordDesc describeRecord(std::string_view name, std::span<const recordField> fields) {
  static_assert(std::is_default_constructible_v<T> && std::is_copy_constructible_v<T>,
                "a record must be default-constructible and copyable");
  if (auto p = name.rfind(':'); p != std::string_view::npos) name.remove_prefix(p + 1);
  recordDesc d;
  d.name = name;
  d.key = typeKey<T>();
  d.fields = fields;
  d.columns = recordColumns(fields);
  return d;
}

}  // namespace model_detail

}  // namespace tavesk::components::yelt

// Declares `Type` (its plain name, in its own namespace) as a model of the package `pkgPath`
// with the fields given by YELT_FIELD. Defines the function the registration finds by the type.
#define YELT_MODEL(Type, pkgPath, ...)                                                                  \
  [[maybe_unused]] inline const ::tavesk::components::yelt::modelDesc& yeltModelDesc(const Type*) {     \
    using yeltSelf [[maybe_unused]] = Type;                                                             \
    static const ::tavesk::components::yelt::fieldDesc yeltFields[] = {__VA_ARGS__};                   \
    static const ::tavesk::components::yelt::modelDesc yeltDesc =                                       \
        ::tavesk::components::yelt::model_detail::describeModel<Type>(#Type, pkgPath, yeltFields);     \
    return yeltDesc;                                                                                    \
  }

// One field of a YELT_MODEL or a YELT_RECORD: the member and its tag text (none: "").
#define YELT_FIELD(member, ...) \
  ::tavesk::components::yelt::model_detail::fieldRef<&yeltSelf::member>{#member __VA_OPT__(, ) __VA_ARGS__}

// Declares `Type` (its plain name, in its own namespace) as a record that raw queries read rows
// into without a model: no table, no key, no registration. Each YELT_FIELD names a member and an
// optional tag whose column(...) item gives the member's column (else the snake-case form of
// its name; other items are not read). A member is a value of a type of the table at the top
// (std::optional of one included, but no relation and no Fielder) or a record declared with
// YELT_RECORD before this one.
//
//   struct Line { std::string UserName; int64_t Total = 0; };
//   YELT_RECORD(Line, YELT_FIELD(UserName), YELT_FIELD(Total, "column(sum_total)"))
#define YELT_RECORD(Type, ...)                                                                           \
  [[maybe_unused]] inline const ::tavesk::components::yelt::recordDesc& yeltRecordDesc(const Type*) {    \
    using yeltSelf [[maybe_unused]] = Type;                                                              \
    static const ::tavesk::components::yelt::recordField yeltFields[] = {__VA_ARGS__};                  \
    static const ::tavesk::components::yelt::recordDesc yeltDesc =                                      \
        ::tavesk::components::yelt::model_detail::describeRecord<Type>(#Type, yeltFields);              \
    return yeltDesc;                                                                                     \
  }
