// Plugin settings: the record every section and plugin setting offers (BaseConfig), a plugin's
// own settings record (PluginConfig), the "plugin" container of a section (PluginConfigs) and the
// registry of settings kinds that plugins declare when they register.
//
// The registry is filled by explicit RegisterPluginConfigType calls while the process starts,
// before any configuration is built, and only read afterwards; it is not locked. A container
// belongs to one configuration tree and is not safe for concurrent changes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include "framework/cx_common/error.h"
#include "framework/cx_config/value.h"
#include "vestrel/pkg/config/yaml_reader.h"
#include "vestrel/pkg/config/yaml_writer.h"
#include "vestrel/pkg/model/types.h"

namespace vestrel::config {

// The plugin types of the sections that carry a container.
using model::PluginType;
inline constexpr PluginType kTypeServerConnector = model::TypeServerConnector;
inline constexpr PluginType kTypeLocalRegistry = model::TypeLocalRegistry;
inline constexpr PluginType kTypeServiceRouter = model::TypeServiceRouter;
inline constexpr PluginType kTypeLoadBalancer = model::TypeLoadBalancer;
inline constexpr PluginType kTypeOutlierDetector = model::TypeOutlierDetector;
inline constexpr PluginType kTypeCircuitBreaker = model::TypeCircuitBreaker;
inline constexpr PluginType kTypeStatReporter = model::TypeStatReporter;
inline constexpr PluginType kTypeRateLimiter = model::TypeRateLimiter;
inline constexpr PluginType kTypeSubScribe = model::TypeSubScribe;

class BaseConfig {
 public:
  virtual ~BaseConfig() = default;
  virtual void SetDefault() = 0;
  virtual cx_common::Status Verify() = 0;
};

// A plugin's settings record. Its kind is its dynamic type; KindName is how messages print it.
class PluginConfig : public BaseConfig {
 public:
  virtual std::string_view KindName() const = 0;
  virtual YamlNode ToYaml() const = 0;
  // Reads the keys it knows; failures go to the reader's error list.
  virtual void FromYaml(const YamlReader& in) = 0;
};

using PluginConfigFactory = std::function<std::shared_ptr<PluginConfig>()>;

// Plugin type → plugin name → kind of settings record.
class PluginConfigRegistry {
 public:
  struct Kind {
    PluginConfigFactory make;
    std::type_index type{typeid(void)};
    std::string name;
  };

  // The process-wide registry that the sections of a configuration tree use.
  static PluginConfigRegistry& Global();

  // Records the kind `factory` makes under (type, name), replacing an earlier one; a null
  // factory records nothing.
  void Register(PluginType type, const std::string& name, PluginConfigFactory factory);
  const Kind* Find(PluginType type, std::string_view name) const;
  // The kinds of one plugin type, by plugin name.
  const std::map<std::string, Kind, std::less<>>* KindsOf(PluginType type) const;

 private:
  std::map<PluginType, std::map<std::string, Kind, std::less<>>> kinds_;
};

inline void RegisterPluginConfigType(PluginType type, const std::string& name, PluginConfigFactory factory) {
  PluginConfigRegistry::Global().Register(type, name, std::move(factory));
}

// A section's "plugin" key: plugin name → its settings record, or the generic map that YAML
// input gave for it until SetDefault turns that into a record.
class PluginConfigs {
 public:
  using Entry = std::variant<std::shared_ptr<PluginConfig>, cx_config::ValuePtr>;

  explicit PluginConfigs(const PluginConfigRegistry* registry = &PluginConfigRegistry::Global())
      : registry_(registry) {}

  // Puts a new empty record of every kind registered for `type` under its plugin name.
  void Init(PluginType type);
  // Drops entries of names with no kind registered for `type`; turns every registered name's
  // entry into a record of its kind (a generic map is read into a new record, unknown keys and
  // reading errors ignored) and gives it its defaults.
  void SetDefault(PluginType type);
  // The first record whose check fails: "fail to verify plugin %s config, err is %v".
  cx_common::Status Verify() const;
  // Stores `record` under `name` when it is of the kind registered for (type, name) and passes
  // its own check after its defaults; the container is unchanged otherwise.
  cx_common::Status SetPluginConfig(PluginType type, const std::string& name, std::shared_ptr<PluginConfig> record);

  // The record of `name`, or null (also while the entry is still a generic map).
  std::shared_ptr<PluginConfig> Get(std::string_view name) const;
  const std::map<std::string, Entry, std::less<>>& Entries() const { return entries_; }

  // Every member of the map becomes a generic entry, read into its record at SetDefault.
  void FromYaml(const YamlReader& in);
  YamlNode ToYaml() const;

 private:
  const PluginConfigRegistry* registry_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// A parsed value in the YAML form (for generic entries).
YamlNode ValueToYaml(const cx_config::ValuePtr& v);

}  // namespace vestrel::config
