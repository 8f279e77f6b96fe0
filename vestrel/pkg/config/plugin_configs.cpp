/*
 * Keeps plugin settings by plugin name and turns loosely parsed YAML into typed records.
 * Registered factories say which record type belongs to a plugin type and name. FromYaml stores
 * raw values, SetDefault converts them through those factories and fills in defaults, and Verify
 * then checks the finished records. SetPluginConfig is the direct way in for a ready record and
 * runs the same default and check steps before storing it.
 */
#include "vestrel/pkg/config/plugin_configs.h"

#include "vestrel/pkg/model/collected_error.h"

namespace vestrel::config {

PluginConfigRegistry& PluginConfigRegistry::Global() {
  // Allocated once on first use and never deleted, so the reference stays valid even while static
  // objects are being destroyed at exit.
  static PluginConfigRegistry* registry = new PluginConfigRegistry();
  return *registry;
}

void PluginConfigRegistry::Register(PluginType type, const std::string& name, PluginConfigFactory factory) {
  if (!factory) return;
  // One throwaway record is built here to learn its dynamic type and printed name, so the factory
  // must already work at registration time.
  auto sample = factory();
  if (!sample) return;
  // Binding a reference makes typeid look at the object's dynamic type; typeid of the pointer
  // would give the same type for every kind.
  const PluginConfig& ref = *sample;
  kinds_[type][name] = Kind{std::move(factory), std::type_index(typeid(ref)), std::string(sample->KindName())};
}

const PluginConfigRegistry::Kind* PluginConfigRegistry::Find(PluginType type, std::string_view name) const {
  auto t = kinds_.find(type);
  if (t == kinds_.end()) return nullptr;
  auto k = t->second.find(name);
  // The pointer leads into the map, so it stays valid while other kinds are added; registering the
  // same name again changes what it points to.
  return k == t->second.end() ? nullptr : &k->second;
}

const std::map<std::string, PluginConfigRegistry::Kind, std::less<>>* PluginConfigRegistry::KindsOf(PluginType type) const {
  auto t = kinds_.find(type);
  return t == kinds_.end() ? nullptr : &t->second;
}

void PluginConfigs::Init(PluginType type) {
  const auto* kinds = registry_->KindsOf(type);
  if (!kinds) return;
  for (const auto& [name, kind] : *kinds) entries_[name] = kind.make();
}

// Runs in two passes: first drop names without a kind, then give each registered name a record,
// including names the input never mentioned.
void PluginConfigs::SetDefault(PluginType type) {
  const auto* kinds = registry_->KindsOf(type);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!kinds || !kinds->contains(it->first)) it = entries_.erase(it);
    else ++it;
  }
  // With no kinds for this type, the loop above has already emptied the container.
  if (!kinds) return;
  for (const auto& [name, kind] : *kinds) {
    std::shared_ptr<PluginConfig> record;
    auto it = entries_.find(name);
    if (it != entries_.end()) {
      if (auto* r = std::get_if<std::shared_ptr<PluginConfig>>(&it->second)) {
        record = *r;
      } else {
        record = kind.make();
        std::vector<std::string> ignored;
        record->FromYaml(YamlReader(std::get<cx_config::ValuePtr>(it->second), name, &ignored));
      }
    }
    // Reached with null when the name had no entry or its entry held a null record.
    if (!record) record = kind.make();
    // Defaults come after reading so that the record can tell which fields the input left unset.
    record->SetDefault();
    entries_[name] = std::move(record);
  }
}

cx_common::Status PluginConfigs::Verify() const {
  for (const auto& [name, entry] : entries_) {
    const auto* r = std::get_if<std::shared_ptr<PluginConfig>>(&entry);
    // Generic entries are passed over, so they are only checked once SetDefault has converted
    // them.
    if (!r || !*r) continue;
    if (auto s = (*r)->Verify(); !s) {
      return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                             "fail to verify plugin " + name + " config, err is " + s.error().Text());
    }
  }
  return cx_common::Ok();
}

cx_common::Status PluginConfigs::SetPluginConfig(PluginType type, const std::string& name,
                                                 std::shared_ptr<PluginConfig> record) {
  const std::string typeName(model::PluginTypeString(type));
  const auto* kind = registry_->Find(type, name);
  if (!kind) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                           "config not registered for plugin(type " + typeName + ", name " + name + ")");
  }
  if (!record) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                           "type nil not match config type " + kind->name + " for plugin(type " + typeName +
                               ", name " + name + ")");
  }
  const PluginConfig& ref = *record;
  if (std::type_index(typeid(ref)) != kind->type) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                           "type " + std::string(record->KindName()) + " not match config type " + kind->name +
                               " for plugin(type " + typeName + ", name " + name + ")");
  }
  // This changes the caller's object, which keeps the defaults even if the check below rejects it.
  record->SetDefault();
  if (auto s = record->Verify(); !s) {
    return cx_common::Fail(
        model::Prefix(s.error(), "Fail to verify config value of " + typeName + ":" + name + ": "));
  }
  entries_[name] = std::move(record);
  return cx_common::Ok();
}

std::shared_ptr<PluginConfig> PluginConfigs::Get(std::string_view name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return nullptr;
  const auto* r = std::get_if<std::shared_ptr<PluginConfig>>(&it->second);
  return r ? *r : nullptr;
}

void PluginConfigs::FromYaml(const YamlReader& in) {
  if (const auto* members = in.Members()) {
    // Replaces entries of the same name, records included, and leaves other names alone.
    for (const auto& [name, value] : *members) entries_[name] = value;
  }
}

YamlNode ValueToYaml(const cx_config::ValuePtr& v) {
  using K = cx_config::Value::Kind;
  if (!v) return YamlNode::Null();
  switch (v->kind()) {
    case K::Null: return YamlNode::Null();
    case K::Bool: return YamlNode::Bool(v->AsBool());
    case K::Int: return YamlNode::Int(v->AsInt());
    case K::Float: return YamlNode::Float(v->AsFloat());
    case K::Text: return YamlNode::Text(v->AsText());
    case K::List: {
      auto n = YamlNode::List();
      for (const auto& i : v->AsList()) n.Push(ValueToYaml(i));
      return n;
    }
    case K::Map: {
      auto n = YamlNode::Map();
      for (const auto& [k, i] : v->AsMap()) n.Add(k, ValueToYaml(i));
      return n;
    }
  }
  return YamlNode::Null();
}

YamlNode PluginConfigs::ToYaml() const {
  auto n = YamlNode::Map();
  for (const auto& [name, entry] : entries_) {
    if (const auto* r = std::get_if<std::shared_ptr<PluginConfig>>(&entry)) {
      n.Add(name, *r ? (*r)->ToYaml() : YamlNode::Null());
    } else {
      n.Add(name, ValueToYaml(std::get<cx_config::ValuePtr>(entry)));
    }
  }
  return n;
}

}  // namespace vestrel::config
