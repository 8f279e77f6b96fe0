// Registration: the metadata of a described model (registerModel) and the wiring of relations
// once all are in (BootStrap).
#include <cctype>
#include <mutex>
#include <set>

#include "tavesk/components/yelt/models.h"

namespace tavesk::components::yelt {

using cx_common::ErrorKind;

namespace {

// All refusals of registration and wiring carry this one error kind, so a caller can tell them
// apart only by their text. That is why the callers below put the model's and the field's name
// into it.
cx_common::Error refusal(std::string text) { return cx_common::Error(ErrorKind::kInvalidArgument, std::move(text)); }

// Names are quoted in SQL, never escaped: a quote character of any dialect or a NUL in one would
// end the quoted name early.
bool unsafeName(std::string_view name) {
  // The length 3 is given by hand because the set ends in a NUL: a view built from the bare
  // literal would stop before that byte and let a NUL in a name pass.
  return name.find_first_of(std::string_view("`\"\0", 3)) != std::string_view::npos;
}

// The kind a `type(...)` item gives a field whose C++ type gives `kind`; 0 when it does not fit.
int kindOfTypeItem(int kind, std::string_view item) {
  // A type item may only move a field within its own group: text kinds among each other, time
  // kinds among each other, float to decimal and back. So type(json) on a character field gives
  // TypeJSONField, while type(json) on an integer field falls through to 0, which newFieldInfo
  // turns into an error.
  const bool text = kind == TypeCharField || kind == TypeTextField || kind == TypeJSONField || kind == TypeJsonbField;
  const bool time = kind == TypeDateTimeField || kind == TypeDateField || kind == TypeTimeField;
  if (text && item == "text") return TypeTextField;
  if (text && item == "json") return TypeJSONField;
  if (text && item == "jsonb") return TypeJsonbField;
  if (text && (item == "char" || item == "string")) return TypeCharField;
  if (time && item == "datetime") return TypeDateTimeField;
  if (time && item == "date") return TypeDateField;
  if (time && item == "time") return TypeTimeField;
  if (kind == TypeFloatField && item == "decimal") return TypeDecimalField;
  if (kind == TypeDecimalField && item == "float") return TypeFloatField;
  return 0;
}

// Whether the default text reads as a value of the kind.
bool defaultFits(const StrTo& v, int kind) {
  switch (kind) {
    case TypeBooleanField: return v.Bool().has_value();
    case TypeFloatField:
    case TypeDecimalField: return v.Float64().has_value();
    case TypeBitField: return v.Int8().has_value();
    case TypeSmallIntegerField: return v.Int16().has_value();
    case TypeIntegerField: return v.Int32().has_value();
    case TypeBigIntegerField: return v.Int64().has_value();
    case TypePositiveBitField: return v.Uint8().has_value();
    case TypePositiveSmallIntegerField: return v.Uint16().has_value();
    case TypePositiveIntegerField: return v.Uint32().has_value();
    case TypePositiveBigIntegerField: return v.Uint64().has_value();
    // Text, JSON and relation kinds take any default unchecked. Date and time kinds do not reach
    // this function with a default, since newFieldInfo clears it first.
    default: return true;
  }
}

// The metadata of one declared field; an error text without the field's name.
cx_common::Result<std::unique_ptr<fieldInfo>> newFieldInfo(modelInfo* mi, const fieldDesc& sf, int position,
                                                           const structTag& tag) {
  auto fail = [](std::string text) { return std::unexpected(refusal(std::move(text))); };
  // A missing item and an item with an empty value both come back as an empty string. Where the
  // difference matters, as for default, size, digits and decimals, the code asks tag.tags.contains
  // instead.
  auto value = [&](std::string_view name) -> std::string {
    auto it = tag.tags.find(name);
    return it == tag.tags.end() ? std::string() : it->second;
  };
  auto fi = std::make_unique<fieldInfo>();
  fi->mi = mi;
  // The position counts every declared field, also those skipped by a "-" tag, so it still indexes
  // desc.fields and not the list of mapped fields.
  fi->fieldIndex = {position};
  fi->inModel = true;
  fi->name = std::string(sf.name);
  fi->fullName = mi->fullName + "." + fi->name;
  fi->addrValue = sf.typeName();
  fi->sf = &sf;
  fi->null = tag.attrs.contains("null");
  fi->index = tag.attrs.contains("index");
  fi->unique = tag.attrs.contains("unique");
  fi->pk = tag.attrs.contains("pk");
  fi->auto_ = tag.attrs.contains("auto");
  fi->version = tag.attrs.contains("version");
  // Tested by presence, so an empty default still sets colDefault. The text may be cleared again
  // further down, but colDefault then stays true.
  if (tag.tags.contains("default")) {
    fi->colDefault = true;
    fi->initial.Set(value("default"));
  }
  const std::string rel = value("rel"), reverse = value("reverse"), type = value("type");
  if (!rel.empty() && !reverse.empty()) return fail("a field takes rel or reverse, not both");

  int kind = 0;
  // The shape of the C++ member decides which tags are allowed. A back reference passes its own
  // test first and then runs through the same checks as the other relation shapes, ending as
  // RelReverseOne.
  switch (sf.shape) {
    case fieldShape::relBack:
      if (reverse != "one") return fail("a yelt::BackRel needs reverse(one)");
      [[fallthrough]];
    case fieldShape::relOne:
    case fieldShape::relMany: {
      const bool list = sf.shape == fieldShape::relMany;
      if (rel.empty() && reverse.empty()) {
        return fail(list ? "a list of records needs rel(m2m) or reverse(many)"
                         : "a reference to a record needs rel(fk), rel(one) or reverse(one)");
      }
      if (!rel.empty() && rel != "fk" && rel != "one" && rel != "m2m") {
        return fail("rel only allows fk, one, m2m, not `" + rel + "`");
      }
      if (!reverse.empty() && reverse != "one" && reverse != "many") {
        return fail("reverse only allows one, many, not `" + reverse + "`");
      }
      // Exactly one of rel and reverse is set here and its value is a known one, so the last
      // branch can only mean reverse(many).
      kind = rel == "fk"        ? RelForeignKey
             : rel == "one"     ? RelOneToOne
             : rel == "m2m"     ? RelManyToMany
             : reverse == "one" ? RelReverseOne
                                : RelReverseMany;
      // The member's shape and the kind must agree on being a list. With rel(fk) on a list, list
      // is true but RelForeignKey is not a list kind, so the two sides differ and the field is
      // refused.
      if (list != (kind == RelManyToMany || kind == RelReverseMany)) {
        return fail(list ? "rel(fk), rel(one) and reverse(one) need a yelt::Rel reference"
                         : "rel(m2m) and reverse(many) need a list of records");
      }
      // When both are given, rel_table wins and rel_through is not stored. BootStrap uses these to
      // find or name the link model and, for reverse(many), to pick the matching forward field.
      if (list) {
        if (auto t = value("rel_table"); !t.empty()) {
          fi->relTable = t;
        } else {
          fi->relThrough = value("rel_through");
        }
      }
      break;
    }
    default:
      if (!rel.empty() || !reverse.empty()) {
        return fail("rel and reverse need a relation field (yelt::Rel or a list of std::shared_ptr), not " +
                    fi->addrValue);
      }
      kind = sf.kind();
      fi->isFielder = sf.shape == fieldShape::fielder;
      // Kinds are bits, so masking with IsFieldType and without IsRelField leaves zero for a
      // relation or for no known kind. A Fielder gives its kind at run time, which is why it is
      // tested here; a value with several bits is caught after the switch.
      if (fi->isFielder && (kind & IsFieldType & ~IsRelField) == 0) {
        return fail("a Fielder must give a field kind that is no relation, not " + std::to_string(kind));
      }
      if (!type.empty()) {
        const int k = kindOfTypeItem(kind, type);
        if (k == 0) return fail("type(" + type + ") does not fit a field of type " + fi->addrValue);
        kind = k;
      }
      // This runs after the type item, so digits or decimals also turn a field back to decimal
      // that type(float) had just made a float.
      if (kind == TypeFloatField && (tag.tags.contains("digits") || tag.tags.contains("decimals")))
        kind = TypeDecimalField;
      break;
  }
  // A kind must be exactly one bit. kind & (kind - 1) removes the lowest set bit: 8 & 7 gives 0
  // and passes, 12 & 11 gives 8 and is refused. The switches and comparisons below rely on a
  // single kind.
  if ((kind & IsFieldType) == 0 || (kind & (kind - 1)) != 0) return fail("wrong field type");
  fi->fieldType = kind;

  // The column: column(...) as given; else snakeString of the name, with "_id" for a key to
  // another record; relations without a column keep the name.
  const std::string column = value("column");
  fi->column = column.empty() ? snakeString(fi->name) : column;
  // A foreign key named "Author" gets the column "author_id"; with column(writer) it stays
  // "writer", with nothing added.
  if ((kind == RelForeignKey || kind == RelOneToOne) && column.empty()) fi->column += "_id";
  // These kinds have no column of their own in the table, so a column(...) item is overridden by
  // the field's name, which only serves as the key in the lookup maps.
  if (kind == RelManyToMany || kind == RelReverseMany || kind == RelReverseOne) fi->column = fi->name;
  if (unsafeName(fi->column)) return fail("the column name holds a quote character (` or \") or a NUL");
  if (unsafeName(fi->relTable)) return fail("the rel_table name holds a quote character (` or \") or a NUL");

  // Column flags mean nothing without a column. Clearing pk here also keeps such a field from
  // being taken as the model's key in registerOne.
  if (kind == RelManyToMany || kind == RelReverseMany || kind == RelReverseOne) {
    fi->null = fi->index = fi->auto_ = fi->pk = fi->unique = false;
  } else {
    fi->dbcol = true;
  }
  if (kind == RelForeignKey || kind == RelOneToOne || kind == RelManyToMany) {
    fi->rel = true;
    if (kind == RelOneToOne) fi->unique = true;
  } else if (kind == RelReverseMany || kind == RelReverseOne) {
    fi->reverse = true;
    fi->reverseField = reverse;
  }

  const std::string onDelete = value("on_delete");
  // The rule is checked against the tag as given: set_default needs a default text and set_null
  // needs the null flag. An empty item passes and becomes cascade below.
  if (fi->rel && fi->dbcol) {
    if (onDelete.empty() || onDelete == odCascade || onDelete == odDoNothing) {
    } else if (onDelete == odSetDefault) {
      if (!fi->initial.Exist()) return fail("on_delete(set_default) needs a default value");
    } else if (onDelete == odSetNULL) {
      if (!fi->null) return fail("on_delete(set_null) needs the field to be null");
    } else {
      return fail("on_delete value expected choice in `cascade,set_null,set_default,do_nothing`, unknown `" + onDelete +
                  "`");
    }
    fi->onDelete = onDelete.empty() ? std::string(odCascade) : onDelete;
  } else if (!onDelete.empty()) {
    return fail("on_delete needs a rel(fk) or rel(one) field");
  }

  switch (kind) {
    case TypeCharField:
    case TypeJSONField:
    case TypeJsonbField:
      // Without a size the field gets 255 and is marked toText, so later code can tell a chosen
      // size(255) from the fallback.
      if (tag.tags.contains("size")) {
        auto v = StrTo(value("size")).Int32();
        if (!v || *v <= 0) return fail("wrong size value `" + value("size") + "`");
        fi->size = *v;
      } else {
        fi->size = 255;
        fi->toText = true;
      }
      break;
    // Text columns lose index and unique silently; a tag asking for them is not an error.
    case TypeTextField: fi->index = fi->unique = false; break;
    case TypeDateTimeField:
      // When both flags are given, auto_now wins and autoNowAdd stays false.
      if (tag.attrs.contains("auto_now"))
        fi->autoNow = true;
      else if (tag.attrs.contains("auto_now_add"))
        fi->autoNowAdd = true;
      break;
    // Both numbers must convert, even when only one of the two items made the field a decimal;
    // there is no fallback for the other.
    case TypeDecimalField: {
      auto d1 = StrTo(value("digits")).Int8();
      auto d2 = StrTo(value("decimals")).Int8();
      if (!d1 || !d2) return fail("wrong digits/decimals value " + value("digits") + "/" + value("decimals"));
      fi->digits = *d1;
      fi->decimals = *d2;
      break;
    }
    default: break;
  }
  // The switch above reads these flags only for TypeDateTimeField. Without this test they would be
  // dropped unnoticed on any other kind.
  if ((tag.attrs.contains("auto_now") || tag.attrs.contains("auto_now_add")) && kind != TypeDateTimeField) {
    return fail("auto_now and auto_now_add need a date and time field");
  }
  if (fi->auto_ && (kind & IsIntegerField) == 0) return fail("non-integer type cannot set auto");
  if (fi->version && (kind & IsIntegerField) == 0) return fail("the version field must be an integer");
  // auto implies pk, but pk alone does not imply auto. A key may itself be a foreign key; wire
  // later checks that such keys end at a column with a type.
  if (fi->auto_ || fi->pk) {
    if (fi->auto_) fi->pk = true;
    if (sf.shape == fieldShape::optional || sf.shape == fieldShape::nullable) {
      return fail("the key cannot be an optional or nullable field");
    }
    fi->null = fi->index = fi->unique = false;
  }
  if (fi->unique) fi->index = false;
  // Keys, unique fields and date or time fields keep no default text. This must come before the
  // defaultFits test, so that a default which is dropped anyway is not refused for its form.
  if (fi->auto_ || fi->pk || fi->unique || kind == TypeTimeField || kind == TypeDateField ||
      kind == TypeDateTimeField) {
    fi->initial.Clear();
  }
  if (fi->initial.Exist() && !defaultFits(fi->initial, kind)) {
    return fail("wrong tag format: `default:\"" + value("default") + "\"`, not a value of the field's kind");
  }
  return fi;
}

}  // namespace

// Registration's access to the registry's own records.
struct modelRegistrar {
  // The caller must hold mc.mux alone for as long as this object works. The methods therefore use
  // the Locked lookups here and not those of _modelCache, which take the same mutex: a
  // std::shared_mutex must not be locked again by the thread that holds it.
  _modelCache& mc;

  modelInfo* byTypeLocked(const void* key) const {
    auto it = mc.byType_.find(key);
    return it == mc.byType_.end() ? nullptr : it->second;
  }
  modelInfo* fullLocked(std::string_view name) const {
    auto it = mc.cacheByFullName.find(name);
    return it == mc.cacheByFullName.end() ? nullptr : it->second;
  }

  // Takes ownership of a finished model and its fields. emplace does not replace an existing
  // entry, so callers check table and full name beforehand. orders and owned_ grow together, so
  // one index means the same model in both, which unwire relies on. A generated link model has no
  // desc and cannot be found by type.
  void enter(std::unique_ptr<modelInfo> mi, std::vector<std::unique_ptr<fieldInfo>> fis) {
    mc.cache.emplace(mi->table, mi.get());
    mc.cacheByFullName.emplace(mi->fullName, mi.get());
    if (mi->desc != nullptr) mc.byType_.emplace(mi->desc->key, mi.get());
    mc.orders.push_back(mi->fullName);
    mc.owned_.push_back(std::move(mi));
    for (auto& fi : fis) mc.ownedFields_.push_back(std::move(fi));
  }

  cx_common::Status registerOne(const modelDesc& desc);
  cx_common::Status bootStrap();
  cx_common::Status wire();
  void unwire(size_t models, size_t fields, const std::vector<fieldInfo>& saved,
              const std::vector<struct fields>& savedFields);
};

// Builds the model and its fields in local owners and hands them to the registry with enter only
// as the last step. Any refusal on the way frees them and leaves the registry as it was.
cx_common::Status modelRegistrar::registerOne(const modelDesc& desc) {
  auto mi = std::make_unique<modelInfo>();
  mi->pkg = std::string(desc.pkg);
  mi->name = std::string(desc.name);
  mi->fullName = getFullName(desc);
  mi->table = snakeString(mi->name);
  mi->desc = &desc;
  const std::string where = "<RegisterModel> model `" + mi->fullName + "`";
  auto failModel = [&](std::string text) { return std::unexpected(refusal(where + ": " + text)); };
  if (mc.done) return failModel("RegisterModel must be run before BootStrap");
  if (byTypeLocked(desc.key) != nullptr) return failModel("the type is registered already");
  if (fullLocked(mi->fullName) != nullptr) return failModel("a model of that full name is registered already");
  // The full names can differ while the tables clash: a type User in package a and another in
  // package b are "a.User" and "b.User", but both map to the table "user".
  if (mc.cache.contains(mi->table)) return failModel("table name `" + mi->table + "` is registered already");
  if (unsafeName(mi->table)) return failModel("the table name holds a quote character (` or \") or a NUL");

  std::vector<std::unique_ptr<fieldInfo>> fis;
  for (size_t i = 0; i < desc.fields.size(); ++i) {
    const fieldDesc& sf = desc.fields[i];
    auto failField = [&](std::string text) {
      return std::unexpected(refusal(where + ": field `" + std::string(sf.name) + "`: " + text));
    };
    const structTag tag = parseStructTag(sf.tag);
    // A field tagged "-" is not mapped at all, so its other tag items are not even checked.
    if (tag.attrs.contains("-")) continue;
    auto fi = newFieldInfo(mi.get(), sf, static_cast<int>(i), tag);
    if (!fi) return failField(fi.error().Text());
    fieldInfo* f = fi->get();
    // Add refuses for a taken name or a taken column without saying which. It changes nothing in
    // that case, so looking the name up afterwards tells the two apart.
    if (!mi->fields.Add(f)) {
      return failField(mi->fields.fields.contains(f->name) ? "the field name is mapped twice"
                                                           : "duplicate column name `" + f->column + "`");
    }
    if (f->pk) {
      if (mi->fields.pk != nullptr) return failField("one model must have one pk field only");
      mi->fields.pk = f;
    }
    if (f->version) {
      if (mi->fields.ver != nullptr) return failField("one model must have one version field only");
      mi->fields.ver = f;
    }
    // mi->fields already holds raw pointers to this field. Moving the unique_ptr keeps the object
    // at its address, so they stay valid.
    fis.push_back(std::move(*fi));
  }
  if (mi->fields.pk == nullptr) return failModel("needs a primary key field (a field tagged pk or auto)");
  mi->model = desc.make();
  mi->addrField = mi->model;
  enter(std::move(mi), std::move(fis));
  return {};
}

// The lock covers the checks and the entering together, so two registrations cannot both find the
// same name free.
cx_common::Status registerModel(const modelDesc& desc) {
  std::unique_lock lock(modelCache.mux);
  return modelRegistrar{modelCache}.registerOne(desc);
}

namespace {

// The link model of a many-to-many relation from m1 to m2 without a declared one: an auto key
// "id" and a foreign key to each side, "<m1 table>_id" and "<m2 table>_id", unique together.
std::unique_ptr<modelInfo> newM2MModelInfo(modelInfo* m1, modelInfo* m2, std::vector<std::unique_ptr<fieldInfo>>& fis) {
  auto mi = std::make_unique<modelInfo>();
  mi->pkg = m1->pkg;
  // For the tables "post" and "tag" this gives the table "post_tags", the name "PostTags" and the
  // key columns "post_id" and "tag_id".
  mi->table = m1->table + "_" + m2->table + "s";
  mi->name = camelString(mi->table);
  mi->fullName = m1->pkg + "." + mi->name;
  auto fa = std::make_unique<fieldInfo>(), f1 = std::make_unique<fieldInfo>(), f2 = std::make_unique<fieldInfo>();
  fa->fieldType = TypeBigIntegerField;
  fa->auto_ = fa->pk = fa->dbcol = true;
  fa->name = "Id";
  fa->column = "id";
  fa->addrValue = "int64_t";
  for (auto* f : {f1.get(), f2.get()}) {
    f->dbcol = f->rel = true;
    f->fieldType = RelForeignKey;
    f->onDelete = std::string(odCascade);
  }
  f1->name = camelString(m1->table);
  f2->name = camelString(m2->table);
  f1->column = m1->table + "_id";
  f2->column = m2->table + "_id";
  f1->relTable = m1->table;
  f2->relTable = m2->table;
  // The related models are set here because these fields have no member description to find them
  // by; the first loop of wire skips fields that have relModelInfo already.
  f1->relModelInfo = m1;
  f2->relModelInfo = m2;
  for (auto* f : {fa.get(), f1.get(), f2.get()}) {
    f->mi = mi.get();
    f->fullName = mi->fullName + "." + f->name;
  }
  mi->fields.Add(fa.get());
  mi->fields.Add(f1.get());
  mi->fields.Add(f2.get());
  mi->fields.pk = fa.get();
  mi->uniques = {f1->column, f2->column};
  fis.push_back(std::move(fa));
  fis.push_back(std::move(f1));
  fis.push_back(std::move(f2));
  return mi;
}

}  // namespace

// The steps, each over the models in registration order:
//  1. every relation's related model; a many-to-many relation's link model (the declared one of
//     rel_through, else one made for it, called rel_table when given);
//  2. a reverse field, not on the record type (inModel false), on every related model that has
//     none pointing back;
//  3. a many-to-many relation's two link fields;
//  4. every reverse field's forward field (for a many-to-many one, through the link).
cx_common::Status modelRegistrar::wire() {
  // The loops run over a copy of the model list, since enter appends to mc.orders while the first
  // loop is still running.
  std::vector<modelInfo*> models;
  auto snapshot = [&] {
    models.clear();
    for (const auto& name : mc.orders) models.push_back(fullLocked(name));
  };
  snapshot();
  for (modelInfo* mi : models) {
    for (const std::string& col : mi->fields.orders) {
      fieldInfo* fi = mi->fields.columns.at(col);
      if (!fi->rel && !fi->reverse) continue;
      if (fi->relModelInfo != nullptr) continue;  // a generated link's own keys
      // Related models are found by C++ type and only once everything is registered, so the order
      // in which models were registered does not matter.
      modelInfo* rmi = fi->sf ? byTypeLocked(fi->sf->relKey) : nullptr;
      if (rmi == nullptr) {
        return std::unexpected(refusal("<BootStrap> field `" + fi->fullName + "`: the related model `" +
                                       fi->sf->relTypeName() + "` is not registered"));
      }
      fi->relModelInfo = rmi;
      if (fi->fieldType != RelManyToMany) continue;
      if (!fi->relThrough.empty()) {
        // rel_through must be a full name with its package, such as "blog.PostTag". A value
        // without a dot, or ending in one, is refused without a lookup.
        const auto dot = fi->relThrough.rfind('.');
        modelInfo* through =
            dot == std::string::npos || dot + 1 == fi->relThrough.size() ? nullptr : fullLocked(fi->relThrough);
        if (through == nullptr) {
          return std::unexpected(refusal("<BootStrap> field `" + fi->fullName + "` wrong rel_through value `" +
                                         fi->relThrough + "` cannot find table"));
        }
        fi->relThroughModelInfo = through;
        fi->relTable = through->table;
      } else {
        std::vector<std::unique_ptr<fieldInfo>> fis;
        auto link = newM2MModelInfo(mi, rmi, fis);
        // Only the table is replaced. The model's full name stays the one built from the two
        // tables, so the check below has to look at both registries.
        if (!fi->relTable.empty()) link->table = fi->relTable;
        if (mc.cache.contains(link->table) || mc.cacheByFullName.contains(link->fullName)) {
          return std::unexpected(refusal("<BootStrap> field `" + fi->fullName + "`: the rel table name `" +
                                         link->table + "` is registered already, cannot be used"));
        }
        fi->relTable = link->table;
        fi->relThroughModelInfo = link.get();
        enter(std::move(link), std::move(fis));
      }
      fi->relThroughModelInfo->isThrough = true;
    }
  }

  // A key that is a relation takes its column type from the key it refers to, and so on down the
  // chain: a chain that comes back to where it began has no type at all.
  for (modelInfo* mi : models) {
    // Example: if A's key refers to B and B's key to A, seen starts as {A}, takes B, and then
    // refuses A. A key referring to its own model fails at the first step. Without the set this
    // walk would not end for such keys.
    std::set<const modelInfo*> seen = {mi};
    for (const fieldInfo* key = mi->fields.pk; key != nullptr && key->rel && key->relModelInfo != nullptr;
         key = key->relModelInfo->fields.pk) {
      if (!seen.insert(key->relModelInfo).second) {
        return std::unexpected(refusal("<BootStrap> field `" + mi->fields.pk->fullName +
                                       "`: the key refers to keys that refer back to `" + key->relModelInfo->fullName +
                                       "`, a column of no type"));
      }
    }
  }

  // Taken again so that the link models made above are included: their foreign keys need reverse
  // fields too.
  snapshot();
  for (modelInfo* mi : models) {
    // The list is copied because a model may be related to itself; Add below then changes the
    // fields of the very model being walked.
    for (fieldInfo* fi : std::vector<fieldInfo*>(mi->fields.fieldsRel)) {
      modelInfo* rmi = fi->relModelInfo;
      bool pointsBack = false;
      // One reverse field per pair of models is enough here. If Post refers to User by two fields,
      // the first gives User a reverse field and the second finds it and adds none.
      for (fieldInfo* ffi : rmi->fields.fieldsReverse) pointsBack = pointsBack || ffi->relModelInfo == mi;
      if (pointsBack) continue;
      auto ffi = std::make_unique<fieldInfo>();
      ffi->reverse = true;
      ffi->reverseField = fi->name;
      ffi->relModelInfo = mi;
      ffi->mi = rmi;
      ffi->fieldType = fi->fieldType == RelOneToOne ? RelReverseOne : RelReverseMany;
      bool added = false;
      // Tries up to six names. For a model Post these are "Post", then "Post0" to "Post4"; name
      // and column are the same, so both must be free on the related model.
      for (int n = -1; n < 5 && !added; ++n) {
        ffi->name = n < 0 ? mi->name : mi->name + std::to_string(n);
        ffi->column = ffi->name;
        ffi->fullName = rmi->fullName + "." + ffi->name;
        added = rmi->fields.Add(ffi.get());
      }
      if (!added) {
        return std::unexpected(refusal("<BootStrap> cannot generate auto reverse field info `" + fi->fullName +
                                       "` to `" + ffi->fullName + "`"));
      }
      // Ownership passes to the registry only after Add succeeded. The field lands behind those
      // made by registration, where unwire cuts it off if a later step fails.
      mc.ownedFields_.push_back(std::move(ffi));
    }
  }

  for (modelInfo* mi : models) {
    for (fieldInfo* fi : mi->fields.fieldsRel) {
      if (fi->fieldType != RelManyToMany) continue;
      for (fieldInfo* ffi : fi->relThroughModelInfo->fields.fieldsRel) {
        if (ffi->fieldType != RelOneToOne && ffi->fieldType != RelForeignKey) continue;
        // On the link model, reverseFieldInfoTwo is the key to the related model and
        // reverseFieldInfo the key to this one. For Post to Tag through PostTags these are the Tag
        // key and the Post key. The step after this one reads both.
        if (ffi->relModelInfo == fi->relModelInfo) fi->reverseFieldInfoTwo = ffi;
        if (ffi->relModelInfo == mi) {
          fi->reverseField = ffi->name;
          fi->reverseFieldInfo = ffi;
        }
      }
      if (fi->reverseFieldInfoTwo == nullptr || fi->reverseFieldInfo == nullptr) {
        return std::unexpected(refusal("<BootStrap> can not find m2m field for m2m model `" +
                                       fi->relThroughModelInfo->fullName + "`, ensure your m2m model defined correct"));
      }
    }
  }

  for (modelInfo* mi : models) {
    for (fieldInfo* fi : mi->fields.fieldsReverse) {
      bool found = false;
      const auto& by = fi->relModelInfo->fields.fieldsByType;
      auto ofKind = [&](int kind) -> const std::vector<fieldInfo*>& {
        // The function returns a reference, so the empty list must outlive the call.
        static const std::vector<fieldInfo*> none;
        auto it = by.find(kind);
        return it == by.end() ? none : it->second;
      };
      // The first forward field of `kind` on the related model that points here; the two point
      // at each other.
      auto linkBack = [&](int kind) {
        for (fieldInfo* ffi : ofKind(kind)) {
          if (ffi->relModelInfo != mi) continue;
          fi->reverseField = ffi->name;
          fi->reverseFieldInfo = ffi;
          ffi->reverseField = fi->name;
          ffi->reverseFieldInfo = fi;
          return true;
        }
        return false;
      };
      if (fi->fieldType == RelReverseOne) {
        found = linkBack(RelOneToOne);
      } else {
        // A foreign key is preferred; a many-to-many field is looked at only when the related
        // model has no foreign key pointing here.
        found = linkBack(RelForeignKey);
        if (!found) {
          for (fieldInfo* ffi : ofKind(RelManyToMany)) {
            // A reverse field that names no link matches any many-to-many field pointing here. One
            // with rel_table is compared with the forward field's table as resolved in the first
            // step, so it also matches a generated or declared link's table.
            const bool sameLink = (!fi->relThrough.empty() && fi->relThrough == ffi->relThrough) ||
                                  (!fi->relTable.empty() && fi->relTable == ffi->relTable) ||
                                  (fi->relThrough.empty() && fi->relTable.empty());
            if (ffi->relModelInfo != mi || !sameLink) continue;
            found = true;
            // Seen from the other side the two link keys swap places: the forward field's key to
            // its related model is this field's key to its own model. This needs the previous step
            // to have filled both pointers.
            fi->reverseField = ffi->reverseFieldInfoTwo->name;
            fi->reverseFieldInfo = ffi->reverseFieldInfoTwo;
            fi->relThroughModelInfo = ffi->relThroughModelInfo;
            fi->reverseFieldInfoTwo = ffi->reverseFieldInfo;
            fi->reverseFieldInfoM2M = ffi;
            ffi->reverseFieldInfoM2M = fi;
            break;
          }
        }
      }
      if (!found) {
        return std::unexpected(refusal("<BootStrap> reverse field `" + fi->fullName + "` not found in model `" +
                                       fi->relModelInfo->fullName + "`"));
      }
    }
  }
  return {};
}

// Takes the registry back to its first `models` models and `fields` fields, the counts from before
// wire ran. The map entries go first, while the link models that hold their keys still exist.
// byType_ needs no cleaning, because models added by wire have no desc.
void modelRegistrar::unwire(size_t models, size_t fields, const std::vector<fieldInfo>& saved,
                            const std::vector<struct fields>& savedFields) {
  for (size_t i = models; i < mc.owned_.size(); ++i) {
    const modelInfo* mi = mc.owned_[i].get();
    mc.cache.erase(mi->table);
    mc.cacheByFullName.erase(mi->fullName);
  }
  mc.orders.resize(models);
  mc.owned_.resize(models);
  mc.ownedFields_.resize(fields);
  // The old values are assigned into the existing objects, not put in new ones, so the raw
  // pointers in the restored lookups and in other fields still point at live fields.
  for (size_t i = 0; i < fields; ++i) *mc.ownedFields_[i] = saved[i];
  for (size_t i = 0; i < models; ++i) {
    mc.owned_[i]->fields = savedFields[i];
    // Safe to reset for every model, as only wire sets this flag and it had not succeeded before.
    mc.owned_[i]->isThrough = false;
  }
}

cx_common::Status modelRegistrar::bootStrap() {
  // A second call after a success does nothing and reports success.
  if (mc.done) return {};
  // What registration made, to put back when the wiring fails half-way: a program may then
  // register what was missing and call BootStrap again.
  const size_t models = mc.owned_.size(), nfields = mc.ownedFields_.size();
  std::vector<fieldInfo> saved;
  saved.reserve(nfields);
  // These are flat copies: pointers inside them refer to the registry's own objects, which keep
  // their addresses during wire.
  for (const auto& fi : mc.ownedFields_) saved.push_back(*fi);
  std::vector<struct fields> savedFields;
  savedFields.reserve(models);
  for (const auto& mi : mc.owned_) savedFields.push_back(mi->fields);
  auto st = wire();
  if (!st) {
    unwire(models, nfields, saved, savedFields);
    return st;
  }
  // Set only after the whole wiring succeeded; from then on registerOne refuses new models.
  mc.done = true;
  return {};
}

cx_common::Status BootStrap() {
  // Held alone through wiring and any undoing, so a lookup that takes the lock shared does not see
  // a half-wired registry.
  std::unique_lock lock(modelCache.mux);
  return modelRegistrar{modelCache}.bootStrap();
}

}  // namespace tavesk::components::yelt
