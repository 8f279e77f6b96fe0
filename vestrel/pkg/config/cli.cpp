#include "vestrel/pkg/config/cli.h"

#include <fstream>
#include <sstream>

#include "vestrel/pkg/config/plugin_records.h"
#include "vestrel/pkg/config/sections.h"

namespace vestrel::config {

int RunConfigCommand(const std::string& path, std::ostream& out, std::ostream& err) {
  std::ifstream in(path);
  if (!in) {
    err << "cannot read " << path << "\n";
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  static const bool registered = [] {
    RegisterPluginConfigKinds();
    return true;
  }();
  (void)registered;
  auto config = LoadConfiguration(text.str());
  if (!config) {
    err << path << ": " << config.error().Text();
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
