// The model metadata every ORM operation works from: fieldInfo (one mapped field), fields (the
// fields of one model with their lookups), modelInfo (one model), the registry modelCache, the
// value containers Params and ParamsList, the tag syntax (parseStructTag), the naming helpers and
// the table hooks.
//
// The metadata is built at start by RegisterModel and BootStrap (model.h) and never changes
// afterwards: operations read it without locks, and every modelInfo and fieldInfo lives as long
// as the process. Registration itself is not safe for use beside readers: it runs before any task
// uses an Ormer.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tavesk/components/yelt/model.h"
#include "tavesk/components/yelt/utils.h"

namespace tavesk::components::yelt {

struct modelInfo;

// Values by column or field name, and a list of values (query sets and raw queries).
using Params = std::map<std::string, sqldb::Value, std::less<>>;
using ParamsList = std::vector<sqldb::Value>;

// One mapped field. The accessors reach the field on a record of the model (`record` is such a
// record, as modelDesc::make gives one); fields without a member on the type (inModel false) and
// the fields of generated link models have none.
struct fieldInfo {
  modelInfo* mi = nullptr;
  // The index path from the record type to the field: its position among the declared fields.
  std::vector<int> fieldIndex;
  int fieldType = 0;
  bool dbcol = false;
  bool inModel = false;
  std::string name;
  // "<model's full name>.<name>".
  std::string fullName;
  std::string column;
  // The name of the field's C++ type as written (model.h), for messages.
  std::string addrValue;
  // The member's description (name, tag, type, accessors); null without a member.
  const fieldDesc* sf = nullptr;
  bool auto_ = false;  // `auto`
  bool pk = false;
  bool null = false;
  bool index = false;
  bool unique = false;
  bool version = false;
  bool colDefault = false;
  StrTo initial;
  int size = 0;
  bool toText = false;
  bool autoNow = false;
  bool autoNowAdd = false;
  bool rel = false;
  bool reverse = false;
  std::string reverseField;
  fieldInfo* reverseFieldInfo = nullptr;
  fieldInfo* reverseFieldInfoTwo = nullptr;
  fieldInfo* reverseFieldInfoM2M = nullptr;
  std::string relTable;
  std::string relThrough;
  modelInfo* relThroughModelInfo = nullptr;
  modelInfo* relModelInfo = nullptr;
  int digits = 0;
  int decimals = 0;
  bool isFielder = false;
  std::string onDelete;

  // The field of `record` as a value; an invalid-argument error for a field without one (a
  // relation, or no member).
  cx_common::Result<sqldb::Value> GetValue(const void* record) const;
  // Stores `v` in the field of `record`; an error naming the field's fullName when the field
  // cannot hold it (the field is then unchanged).
  cx_common::Status SetValue(void* record, const sqldb::Value& v) const;
};

// The values of on_delete: the rule for records that point at a deleted one.
inline constexpr std::string_view odCascade = "cascade";
inline constexpr std::string_view odSetNULL = "set_null";
inline constexpr std::string_view odSetDefault = "set_default";
inline constexpr std::string_view odDoNothing = "do_nothing";

// The fields of one model.
struct fields {
  fieldInfo* pk = nullptr;
  fieldInfo* ver = nullptr;
  std::map<std::string, fieldInfo*, std::less<>> columns;
  std::map<std::string, fieldInfo*, std::less<>> fields;
  std::map<std::string, fieldInfo*, std::less<>> fieldsLow;
  std::map<int, std::vector<fieldInfo*>> fieldsByType;
  std::vector<fieldInfo*> fieldsRel;
  std::vector<fieldInfo*> fieldsReverse;
  std::vector<fieldInfo*> fieldsDB;
  std::vector<fieldInfo*> rels;
  std::vector<std::string> orders;
  std::vector<std::string> dbcols;

  // Enters `fi` under its name and column; false, and nothing changed, when either is taken.
  bool Add(fieldInfo* fi);
  // The field of that name, or of that column; null when none.
  fieldInfo* GetByName(std::string_view name) const;
  fieldInfo* GetByColumn(std::string_view column) const;
  // The field named `name`, else the one whose lower-cased name is `name` lower-cased, else the
  // one whose column is `name`; null when none.
  fieldInfo* GetByAny(std::string_view name) const;
};

// One model.
struct modelInfo {
  std::string pkg;
  std::string name;
  std::string fullName;
  std::string table;
  // A record of the model's type, made at registration; null for a generated link model.
  std::shared_ptr<void> model;
  struct fields fields;
  bool manual = false;
  // The record through which the table hooks are called (the same record as `model`).
  std::shared_ptr<void> addrField;
  std::vector<std::string> uniques;
  bool isThrough = false;
  // The type's description (maker, hooks, members); null for a generated link model.
  const modelDesc* desc = nullptr;
};

// The model registry: models by table name and by full name, their full names in registration
// order, and whether BootStrap has finished. Lookups take the lock shared; registration takes it
// alone.
class _modelCache {
 public:
  mutable std::shared_mutex mux;
  std::vector<std::string> orders;
  std::map<std::string, modelInfo*, std::less<>> cache;
  std::map<std::string, modelInfo*, std::less<>> cacheByFullName;
  bool done = false;

  // The model of that table, full name or C++ type (typeKey); null when none.
  modelInfo* get(std::string_view table) const;
  modelInfo* getByFullName(std::string_view fullName) const;
  modelInfo* getByType(const void* key) const;
  template <typename T>
  modelInfo* getByType() const {
    return getByType(typeKey<T>());
  }
  // Every model in registration order (generated link models after the model that made them).
  std::vector<modelInfo*> all() const;
  // Forgets every model and clears done (for tests, which register their own schemas).
  void clean();

 private:
  friend struct modelRegistrar;
  std::vector<std::unique_ptr<modelInfo>> owned_;
  // The fields as registration made them, before BootStrap changed them, for a BootStrap that
  // fails to put back.
  std::vector<std::unique_ptr<fieldInfo>> ownedFields_;
  std::map<const void*, modelInfo*> byType_;
};

extern _modelCache& modelCache;

// ---- tags and names ---------------------------------------------------------------------------

// The items of an "orm" tag: 1 for a flag, 2 for an item with a value in parentheses.
extern const std::map<std::string, int, std::less<>> supportTag;

struct structTag {
  std::set<std::string, std::less<>> attrs;           // the flags given
  std::map<std::string, std::string, std::less<>> tags;  // the items with a value
};
// Splits a tag at ";" into flags and items with a value. Item names are matched in any case;
// values keep their case and their inner blanks (blanks at their ends go). An item that is
// neither writes "unsupport orm tag <item>" to DebugLog; an item with a value whose name is not
// supported is dropped silently.
structTag parseStructTag(std::string_view data);

// "UserProfile" → "user_profile": "_" before every capital that is not the first byte once
// anything but "_" came before it, then everything lower-cased.
std::string snakeString(std::string_view s);

// "post_tags" → "PostTags": every "_" dropped, the byte after it and the first upper-cased.
std::string camelString(std::string_view s);

// "<package path>.<type name>".
std::string getFullName(const modelDesc& desc);
template <typename T>
std::string getFullName() {
  return getFullName(yeltModelDesc(static_cast<const T*>(nullptr)));
}

// The type a reference type refers to, through every level (pointers, std::shared_ptr,
// references, const).
template <typename T>
struct indirectTypeOf {
  using type = std::remove_cvref_t<T>;
};
template <typename T>
struct indirectTypeOf<T*> : indirectTypeOf<T> {};
template <typename T>
struct indirectTypeOf<T* const> : indirectTypeOf<T> {};
template <typename T>
struct indirectTypeOf<std::shared_ptr<T>> : indirectTypeOf<T> {};
template <typename T>
struct indirectTypeOf<const std::shared_ptr<T>> : indirectTypeOf<T> {};
template <typename T>
using indirectType = typename indirectTypeOf<std::remove_reference_t<T>>::type;

// The model's table hooks called on its record; empty when the model has no such hook (or no
// record type).
std::string getTableEngine(const modelInfo& mi);
std::vector<std::vector<std::string>> getTableIndex(const modelInfo& mi);
std::vector<std::vector<std::string>> getTableUnique(const modelInfo& mi);

}  // namespace tavesk::components::yelt
