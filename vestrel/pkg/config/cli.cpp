/*
 * Loads a YAML file into a configuration tree and runs it through defaults, checks and printing.
 * LoadConfigurationFile registers the plugin kinds before parsing; RunConfigCommand then fills the
 * defaults before Verify, so settings the file left out are checked with their default values, and
 * the tree is printed only when the steps before it passed.
 */
#include "vestrel/pkg/config/cli.h"

#include <fstream>
#include <sstream>

#include "vestrel/pkg/config/plugin_records.h"
#include "vestrel/pkg/config/sections.h"

namespace vestrel::config {

cx_common::Result<std::unique_ptr<ConfigurationImpl>> LoadConfigurationFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return cx_common::Fail(cx_common::ErrorKind::kNotFound, "cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  // A function-local static runs the registration once per process, however many files are loaded.
  static const bool registered = [] {
    RegisterPluginConfigKinds();
    return true;
  }();
  (void)registered;
  auto config = LoadConfiguration(text.str());
  if (!config) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, path + ": " + config.error().Text());
  return config;
}

int RunConfigCommand(const std::string& path, std::ostream& out, std::ostream& err) {
  auto config = LoadConfigurationFile(path);
  if (!config) {
    err << config.error().Text();
    if (config.error().Text().back() != '\n') err << "\n";
    return 1;
  }
  (*config)->SetDefault();
  if (auto s = (*config)->Verify(); !s) {
    err << s.error().Text();
    return 1;
  }
  out << (*config)->ToYamlText();
  return 0;
}

}  // namespace vestrel::config
