// The metadata records' lookups, the registry's lookups, the tag syntax, the naming helpers, the
// table hooks and the conversions behind the fields' accessors.
#include "tavesk/components/yelt/models.h"

#include <cctype>
#include <limits>
#include <mutex>

#include "tavesk/components/yelt/orm.h"

namespace tavesk::components::yelt {

using cx_common::ErrorKind;

// ---- fieldInfo ----------------------------------------------------------------------------------

cx_common::Result<sqldb::Value> fieldInfo::GetValue(const void* record) const {
  // Either the accessor table or its getter may be absent; both cases end in an error that names
  // the field instead of a call through a null pointer.
  if (sf == nullptr || sf->get == nullptr) {
    return cx_common::Fail(ErrorKind::kInvalidArgument, "field `" + fullName + "` has no value to read");
  }
  return sf->get(record);
}

cx_common::Status fieldInfo::SetValue(void* record, const sqldb::Value& v) const {
  if (sf == nullptr || sf->set == nullptr) {
    return cx_common::Fail(ErrorKind::kInvalidArgument, "field `" + fullName + "` has no value to write");
  }
  // The setter's own message does not name the field, so it is wrapped with the full name here.
  // The kind becomes kInvalidArgument whatever the setter reported.
  auto st = sf->set(record, v);
  if (!st) return cx_common::Fail(ErrorKind::kInvalidArgument, "field `" + fullName + "`: " + st.error().Text());
  return {};
}

// ---- fields -------------------------------------------------------------------------------------

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Works only for maps whose values are pointers, since a missing key is reported as nullptr.
template <typename Map, typename Key>
typename Map::mapped_type find(const Map& m, const Key& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second;
}

}  // namespace

// Both keys are tested before anything changes, so a refused field leaves every index as it was.
// The name, column, type and flags are read once here and must be final before the call. The
// pointer itself is stored, so the record has to outlive this object.
bool fields::Add(fieldInfo* fi) {
  if (fields.contains(fi->name) || columns.contains(fi->column)) return false;
  columns.emplace(fi->column, fi);
  fields.emplace(fi->name, fi);
  fieldsLow[lower(fi->name)] = fi;  // a later field of the same lower-cased name wins
  fieldsByType[fi->fieldType].push_back(fi);
  orders.push_back(fi->column);
  // dbcols and fieldsDB grow together, so the same position in both belongs to the same field.
  if (fi->dbcol) {
    dbcols.push_back(fi->column);
    fieldsDB.push_back(fi);
  }
  if (fi->rel) fieldsRel.push_back(fi);
  if (fi->reverse) fieldsReverse.push_back(fi);
  return true;
}

fieldInfo* fields::GetByName(std::string_view name) const { return find(fields, name); }

fieldInfo* fields::GetByColumn(std::string_view column) const { return find(columns, column); }

// The order decides ties: exact name, then lower-cased name, then exact column. For a field
// UserName with column user_name, "username" matches at the second step and "user_name" at the
// third, while "USER_NAME" matches nothing.
fieldInfo* fields::GetByAny(std::string_view name) const {
  if (auto* fi = find(fields, name)) return fi;
  if (auto* fi = find(fieldsLow, lower(name))) return fi;
  return find(columns, name);
}

// ---- the registry -------------------------------------------------------------------------------

_modelCache& modelCache = *new _modelCache;

modelInfo* _modelCache::get(std::string_view table) const {
  // Lookups share the lock with each other and exclude clean(). It covers the search only and is
  // released before the caller uses the returned pointer.
  std::shared_lock lock(mux);
  return find(cache, table);
}

modelInfo* _modelCache::getByFullName(std::string_view fullName) const {
  std::shared_lock lock(mux);
  return find(cacheByFullName, fullName);
}

modelInfo* _modelCache::getByType(const void* key) const {
  std::shared_lock lock(mux);
  return find(byType_, key);
}

std::vector<modelInfo*> _modelCache::all() const {
  std::shared_lock lock(mux);
  std::vector<modelInfo*> out;
  out.reserve(orders.size());
  // Results follow the sequence in orders. The free find is used because getByFullName would lock
  // mux a second time on the same thread.
  for (const auto& name : orders) out.push_back(find(cacheByFullName, name));
  return out;
}

void _modelCache::clean() {
  // The exclusive lock spans the whole reset, so a lookup sees either the full registry or an
  // empty one, not maps that disagree.
  std::unique_lock lock(mux);
  orders.clear();
  cache.clear();
  cacheByFullName.clear();
  byType_.clear();
  ownedFields_.clear();
  owned_.clear();
  done = false;
}

// ---- tags and names -----------------------------------------------------------------------------

const std::map<std::string, int, std::less<>> supportTag = {
    {"-", 1},           {"null", 1},    {"index", 1},    {"unique", 1},       {"pk", 1},
    {"version", 1},     {"auto", 1},    {"auto_now", 1}, {"auto_now_add", 1}, {"size", 2},
    {"column", 2},      {"default", 2}, {"rel", 2},      {"reverse", 2},      {"rel_table", 2},
    {"rel_through", 2}, {"digits", 2},  {"decimals", 2}, {"on_delete", 2},    {"type", 2},
};

namespace {

// Returns a view into s, not a copy, so the result lives no longer than the caller's text. Input
// made only of blanks gives an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

// Returns 1 for a tag that stands alone, 2 for one that takes a value in parentheses, and 0 for an
// unknown name.
int supported(std::string_view name) {
  auto it = supportTag.find(name);
  return it == supportTag.end() ? 0 : it->second;
}

}  // namespace

// Splits at each semicolon, so a value cannot contain one, nor a closing parenthesis before the
// last character. "Null;size(20)" gives the attribute "null" and the tag size = "20". When a tag
// is repeated, the later value replaces the earlier.
structTag parseStructTag(std::string_view data) {
  structTag out;
  while (true) {
    const auto semi = data.find(';');
    const std::string_view piece = data.substr(0, semi);
    // Doubled or trailing semicolons yield empty pieces, which are skipped silently; a piece of
    // blanks alone still reaches the log.
    if (!piece.empty()) {
      const std::string_view v = trim(piece);
      const std::string t = lower(v);
      const auto open = v.find('(');
      if (supported(t) == 1) {
        out.attrs.insert(t);
      } else if (open != std::string_view::npos && open > 0 && v.find(')') == v.size() - 1) {
        // The name is not trimmed again, so a blank before the parenthesis keeps it from matching.
        // Names that do not take a value are dropped here without a log line.
        const std::string name = lower(v.substr(0, open));
        // Blanks at the ends of the value go, those inside it stay: "size( 20 )" is 20.
        if (supported(name) == 2) out.tags[name] = std::string(trim(v.substr(open + 1, v.size() - open - 2)));
      } else {
        DebugLog.Logger->Println("unsupport orm tag " + std::string(v));
      }
    }
    // This must leave before remove_prefix: npos + 1 wraps to 0, which would remove nothing and
    // repeat the last piece forever.
    if (semi == std::string_view::npos) break;
    data.remove_prefix(semi + 1);
  }
  return out;
}

// Each capital after the first non-underscore byte gets its own underscore, so "UserID" becomes
// "user_i_d". Leading underscores gain none: "_UserName" gives "_user_name". An existing one is
// doubled, as in "user_Name" to "user__name".
std::string snakeString(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  bool other = false;  // a byte other than "_" came before
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i > 0 && c >= 'A' && c <= 'Z' && other) out += '_';
    if (c != '_') other = true;
    out += c;
  }
  return lower(out);
}

// Underscores vanish and raise the next letter, so "user_name" gives "UserName". Leading and
// repeated underscores are lost, hence this does not always reverse snakeString.
std::string camelString(std::string_view s) {
  std::string out;
  bool up = true;
  for (char c : s) {
    if (c == '_') {
      up = true;
      continue;
    }
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return out;
}

std::string getFullName(const modelDesc& desc) {
  std::string out(desc.pkg);
  out += '.';
  out += desc.name;
  return out;
}

// ---- table hooks --------------------------------------------------------------------------------

std::string getTableEngine(const modelInfo& mi) {
  // The hook runs on the instance in addrField, so without a description, a hook or an instance
  // the answer is empty. The index and unique hooks below follow the same rule.
  if (mi.desc == nullptr || mi.desc->tableEngine == nullptr || !mi.addrField) return {};
  return mi.desc->tableEngine(mi.addrField.get());
}

std::vector<std::vector<std::string>> getTableIndex(const modelInfo& mi) {
  if (mi.desc == nullptr || mi.desc->tableIndex == nullptr || !mi.addrField) return {};
  return mi.desc->tableIndex(mi.addrField.get());
}

std::vector<std::vector<std::string>> getTableUnique(const modelInfo& mi) {
  if (mi.desc == nullptr || mi.desc->tableUnique == nullptr || !mi.addrField) return {};
  return mi.desc->tableUnique(mi.addrField.get());
}

// ---- conversions of the accessors ---------------------------------------------------------------

namespace model_detail {
namespace {

cx_common::Error cannotHold(const sqldb::Value& v, std::string_view what) {
  return cx_common::Error(ErrorKind::kInvalidArgument, "a " + std::string(sqldb::KindName(v.kind())) + " value " +
                                                           v.DebugString() + " cannot be stored as " +
                                                           std::string(what));
}

}  // namespace

// Any nonzero integer counts as true, negative ones included. Text and floating-point values are
// refused, not interpreted.
cx_common::Result<bool> toBool(const sqldb::Value& v) {
  switch (v.kind()) {
    case sqldb::Kind::kBool: return v.AsBool();
    case sqldb::Kind::kInt64: return v.AsInt64() != 0;
    case sqldb::Kind::kUint64: return v.AsUint64() != 0;
    default: return std::unexpected(cannotHold(v, "a boolean"));
  }
}

// Both bounds are inclusive: with -128 and 127, 127 passes and 128 fails. The range must include 0
// and 1, because booleans skip the check and unsigned values are compared with max only.
cx_common::Result<int64_t> toInt(const sqldb::Value& v, int64_t min, int64_t max) {
  const std::string what = "an integer from " + std::to_string(min) + " to " + std::to_string(max);
  switch (v.kind()) {
    case sqldb::Kind::kInt64:
      if (v.AsInt64() < min || v.AsInt64() > max) return std::unexpected(cannotHold(v, what));
      return v.AsInt64();
    case sqldb::Kind::kUint64:
      // The comparison is done unsigned because 2^63 cast to int64_t would turn negative and slip
      // under max. This relies on max not being negative.
      if (v.AsUint64() > static_cast<uint64_t>(max)) return std::unexpected(cannotHold(v, what));
      return static_cast<int64_t>(v.AsUint64());
    case sqldb::Kind::kBool: return v.AsBool() ? 1 : 0;
    default: return std::unexpected(cannotHold(v, what));
  }
}

cx_common::Result<uint64_t> toUint(const sqldb::Value& v, uint64_t max) {
  const std::string what = "an integer from 0 to " + std::to_string(max);
  switch (v.kind()) {
    case sqldb::Kind::kInt64:
      // The sign is tested first, since -1 cast to unsigned becomes 2^64 - 1 and would pass when
      // max is the full 64-bit range.
      if (v.AsInt64() < 0 || static_cast<uint64_t>(v.AsInt64()) > max) return std::unexpected(cannotHold(v, what));
      return static_cast<uint64_t>(v.AsInt64());
    case sqldb::Kind::kUint64:
      if (v.AsUint64() > max) return std::unexpected(cannotHold(v, what));
      return v.AsUint64();
    case sqldb::Kind::kBool: return v.AsBool() ? 1u : 0u;
    default: return std::unexpected(cannotHold(v, what));
  }
}

// Integers beyond 2^53 in magnitude may be rounded: 9007199254740993 becomes 9007199254740992.
// Booleans are refused here, unlike in the integer conversions.
cx_common::Result<double> toDouble(const sqldb::Value& v) {
  switch (v.kind()) {
    case sqldb::Kind::kDouble: return v.AsDouble();
    case sqldb::Kind::kInt64: return static_cast<double>(v.AsInt64());
    case sqldb::Kind::kUint64: return static_cast<double>(v.AsUint64());
    default: return std::unexpected(cannotHold(v, "a number"));
  }
}

cx_common::Result<std::string> toText(const sqldb::Value& v) {
  if (v.kind() == sqldb::Kind::kText || v.kind() == sqldb::Kind::kBytes) return v.AsText();
  return std::unexpected(cannotHold(v, "text"));
}

cx_common::Result<sqldb::Time> toTime(const sqldb::Value& v) {
  if (v.kind() == sqldb::Kind::kTime) return v.AsTime();
  return std::unexpected(cannotHold(v, "a time"));
}

// Without the "T = " marker the whole signature is returned, so the result is not necessarily a
// bare type name.
std::string typeNameFromSignature(std::string_view signature) {
  // clang: "... [T = app::Profile]"; gcc: "... [with T = app::Profile; std::string = ...]".
  const auto at = signature.find("T = ");
  if (at == std::string_view::npos) return std::string(signature);
  signature.remove_prefix(at + 4);
  // Whichever of the two end marks comes first closes the name; for gcc's form that is the
  // semicolon, leaving "app::Profile". If neither occurs, the rest of the text is taken.
  return std::string(signature.substr(0, signature.find_first_of(";]")));
}

}  // namespace model_detail

}  // namespace tavesk::components::yelt
